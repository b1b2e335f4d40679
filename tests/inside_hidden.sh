#!/usr/bin/env bash
# The core's inside headers are no name for the other targets: with the include folders every
# target outside the core has (the source view and the core's public folder), each inside
# header is not found, while every public header is found and compiles on its own.
#   inside_hidden.sh CXX SOURCE_VIEW PUBLIC_DIR SOURCE_DIR
set -uo pipefail
cxx=$1 view=$2 public=$3 src=$4
flags=(-std=c++20 -fsyntax-only -x c++ -I"$view" -I"$public"
       $(pkg-config --cflags nlohmann_json 2>/dev/null))
# Read from standard input in an empty folder: a quoted name is looked up there first.
cd "$(mktemp -d)" || exit 1
status=0
for h in "$src"/fk_core/*.h "$src"/fk_core/platform/*.h; do
  name=fk_core/${h#"$src"/fk_core/}
  out=$(echo "#include \"$name\"" | "$cxx" "${flags[@]}" - 2>&1)
  if ! grep -q "$name: No such file" <<<"$out"; then
    echo "inside header $name is reachable from outside the core" >&2
    status=1
  fi
done
n=0
for h in "$public"/fk_core/*.h "$public"/fk_core/platform/*.h; do
  name=fk_core/${h#"$public"/fk_core/}
  if ! out=$(echo "#include \"$name\"" | "$cxx" "${flags[@]}" - 2>&1); then
    echo "public header $name does not compile with the public folders alone:" >&2
    echo "$out" | head -5 >&2
    status=1
  fi
  n=$((n + 1))
done
[ "$n" -gt 0 ] || { echo "no public headers found in $public" >&2; status=1; }
[ $status -eq 0 ] && echo "inside headers hidden; $n public headers compile on their own"
exit $status
