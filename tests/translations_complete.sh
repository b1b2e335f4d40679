#!/usr/bin/env bash
# Every text the program shows has a finished English translation: the toolkit's scanner is run
# over the sources into a copy of each catalog, and a text it finds without a finished
# translation (new in the sources, or marked unfinished), or one whose %1…%9 marks are not the
# source's, fails the test, named.
#   translations_complete.sh TOP LUPDATE
set -euo pipefail
top=$1
lupdate=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

check() {  # CATALOG SOURCES...
  local ts=$1
  shift
  cp "$top/i18n/$ts" "$tmp/$ts"
  (cd "$top" && "$lupdate" -silent -locations none "$@" -ts "$tmp/$ts") >/dev/null
  python3 - "$tmp/$ts" "$ts" <<'PY' || status=1
import re, sys, xml.etree.ElementTree as ET
path, name = sys.argv[1], sys.argv[2]
marks = lambda text: sorted(re.findall(r"%[1-9]", text))
bad = []
count = 0
for ctx in ET.parse(path).getroot().iter("context"):
    cname = ctx.findtext("name")
    for m in ctx.iter("message"):
        t = m.find("translation")
        kind = t.get("type") if t is not None else "missing"
        if kind in ("vanished", "obsolete"):
            continue
        count += 1
        if kind == "unfinished" or t is None or not "".join(t.itertext()).strip():
            bad.append(f"{cname}: {m.findtext('source')!r}")
        elif marks(m.findtext("source")) != marks("".join(t.itertext())):
            # A value left out (or one more asked for) would be lost from the shown text.
            bad.append(f"{cname}: {m.findtext('source')!r}: not the same %1…%9 marks")
for b in bad:
    print(f"{name}: no finished translation: {b}")
print(f"{name}: {count} texts, {len(bad)} without a finished translation")
sys.exit(1 if bad or count == 0 else 0)
PY
}

# The core's texts and what the window and the tool share.
check core_en.ts fk_core fk_view fennik/cli fennik/format.cpp fennik/vault_flow.cpp
# The window's own texts and the widget kit's.
window=()
for f in "$top"/fennik/*.cpp "$top"/fennik/*.h; do
  case "$(basename "$f")" in
    format.cpp | vault_flow.cpp | selftest.cpp | shots_main.cpp | samples.cpp | icon_main.cpp) ;;
    *) window+=("fennik/$(basename "$f")") ;;
  esac
done
check window_en.ts "${window[@]}" ui_kit
exit $status
