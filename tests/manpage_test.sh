#!/bin/bash
# The manual pages against the programs, in both languages: every command and option that
# `fennik-cli --help` lists (in that language) is in fennik-cli's page and the page names no
# other; fennik's pages name exactly the options the program takes; every page formats without a
# warning of man or troff at 80 columns, as lintian formats them.
# Usage: manpage_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
cli=$build/fennik/fennik-cli
man_dir=$src/packaging/man
status=0
fail() { echo "FAIL: $*"; status=1; }

# The options a text names: --word, and -h standing alone.
options_in() { grep -oE -- '(^|[^[:alnum:]-])(--[a-z][a-z-]*|-h)\b' | sed 's/^[^-]*//' | sort -u; }
# A page's source with roff's escaped hyphens as hyphens.
page_text() { sed 's/\\-/-/g' "$1"; }
# The commands a page describes: the tags of its .TP items that are lower-case words
# (".BI create \" FOLDER\"", ".BI \"pin set\" \" FOLDER\"", ".B keys").
page_commands() {
  awk 'tag { tag = 0; if ($1 == ".B" || $1 == ".BI") { sub(/^\.BI? +/, ""); print } ; next }
       $1 == ".TP" { tag = 1 }' "$1" |
    sed -n 's/^"\{0,1\}\([a-z][a-z]*\( [a-z][a-z]*\)\{0,1\}\)\("\| \|$\).*/\1/p' | sort -u
}
# The commands a help text lists: a line of two spaces, the command and its second word in
# lower case, then its arguments.
help_commands() {
  sed -n 's/^  \([a-z][a-z]*\( [a-z][a-z]*\)\{0,1\}\)\( .*\)\{0,1\}$/\1/p' | sort -u
}
# same WHAT A_NAME A B_NAME B: the lists A and B are the same, else what is in one only.
same() {
  local what=$1 a_name=$2 a=$3 b_name=$4 b=$5 d
  d=$(comm -3 <(echo "$a") <(echo "$b") |
    sed "s|^\t|  only in $b_name: |; /^  only in /!s|^|  only in $a_name: |")
  [ -z "$d" ] || fail "$what:"$'\n'"$d"
}

for lang in en zh_TW; do
  if [ $lang = en ]; then
    env=(-u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8 LANGUAGE=en)
    page=$man_dir/fennik-cli.1
    window_page=$man_dir/fennik.1
  else
    env=(-u LC_ALL -u LC_MESSAGES LANG=zh_TW.UTF-8 LANGUAGE=zh_TW)
    page=$man_dir/zh_TW/fennik-cli.1
    window_page=$man_dir/zh_TW/fennik.1
  fi
  for p in "$page" "$window_page"; do [ -f "$p" ] || { fail "no manual page $p"; continue 2; }; done
  help=$(env "${env[@]}" "$cli" --help)
  help_opts=$(options_in <<< "$help")
  help_cmds=$(help_commands <<< "$help")
  [ "$(wc -l <<< "$help_cmds")" -ge 5 ] || fail "$lang: too few commands read from --help: $help_cmds"
  same "$lang: fennik-cli's options" "--help" "$help_opts" "${page#"$src"/}" "$(page_text "$page" | options_in)"
  same "$lang: fennik-cli's commands" "--help" "$help_cmds" "${page#"$src"/}" "$(page_commands "$page")"
  # The window has no --help: what it takes are the options its start compares the arguments with.
  takes=$(cat "$src"/fennik/main.cpp "$src"/fennik/start.cpp | grep -oE '"--[a-z][a-z-]*"' | tr -d '"' | sort -u)
  same "$lang: fennik's options" "fennik/start.cpp" "$takes" "${window_page#"$src"/}" \
    "$(page_text "$window_page" | grep -oE -- '--[a-z][a-z-]*' | sort -u)"
done

# Formatted as man formats them for lintian: UTF-8 in, a terminal of 80 columns out, warnings on.
for p in "$man_dir"/*.1 "$man_dir"/zh_TW/*.1; do
  [ -f "$p" ] || continue  # no pages at all: said above
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$p" 2>&1 >/dev/null) ||
    fail "man cannot format ${p#"$src"/}"
  [ -z "$warnings" ] || fail "${p#"$src"/} formats with warnings:"$'\n'"$warnings"
done

[ $status = 0 ] && echo "manual pages: $(wc -l <<< "$help_opts") options and $(wc -l <<< "$help_cmds") commands of fennik-cli, fennik's $(tr '\n' ' ' <<< "$takes")in English and Chinese"
exit $status
