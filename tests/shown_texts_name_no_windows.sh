#!/usr/bin/env bash
# No text the window or the tool shows names Windows, WinPE or DPAPI, which mean nothing on this
# system: the toolkit's scanner collects every translatable text of the sources (into a copy of
# each catalog), and each one in use is read as written and in English; the string literals of
# the sources are read too, for a text shown without translation. Each hit fails, named.
#   shown_texts_name_no_windows.sh TOP LUPDATE
set -euo pipefail
top=$1
lupdate=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cp "$top/i18n/core_en.ts" "$top/i18n/window_en.ts" "$tmp/"
(cd "$top" && "$lupdate" -silent -locations none fk_core fennik/cli fennik/format.cpp \
  fennik/vault_flow.cpp -ts "$tmp/core_en.ts") >/dev/null
(cd "$top" && "$lupdate" -silent -locations none fennik ui_kit -ts "$tmp/window_en.ts") >/dev/null

python3 - "$top" "$tmp/core_en.ts" "$tmp/window_en.ts" <<'PY'
import pathlib, re, sys, xml.etree.ElementTree as ET
top, catalogs = pathlib.Path(sys.argv[1]), sys.argv[2:]
words = re.compile(r"Windows|WinPE|DPAPI")
bad = []
count = 0
for path in catalogs:
    for ctx in ET.parse(path).getroot().iter("context"):
        for m in ctx.iter("message"):
            t = m.find("translation")
            if t is not None and t.get("type") in ("vanished", "obsolete"):
                continue
            count += 1
            for what, text in (("as written", m.findtext("source") or ""),
                               ("in English", "".join(t.itertext()) if t is not None else "")):
                if words.search(text):
                    bad.append(f"{pathlib.Path(path).name} {ctx.findtext('name')} {what}: {text!r}")
# String literals outside comments: what a source shows without the catalogs.
literal = re.compile(r'"(?:[^"\\\n]|\\.)*"')
comment = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
files = 0
for folder in ("fennik", "fk_core", "ui_kit"):
    for f in sorted((top / folder).rglob("*")):
        if f.suffix not in (".cpp", ".h"):
            continue
        files += 1
        text = f.read_text(encoding="utf-8")
        # Literals first, so that "//" inside one is not taken for a comment.
        code = comment.sub(" ", literal.sub(lambda m: m.group(0).replace("/", "\0"), text))
        for lit in literal.findall(code):
            if words.search(lit):
                bad.append(f"{f.relative_to(top)}: {lit.replace(chr(0), '/')}")
for b in bad:
    print(f"names Windows: {b}")
print(f"{count} texts, {files} source files, {len(bad)} naming Windows, WinPE or DPAPI")
sys.exit(1 if bad or count == 0 or files == 0 else 0)
PY
