#!/bin/bash
# Builds the Debian package from this build folder and checks it as a user's system would:
# its dependencies resolve, its files land where the desktop looks for them, the menu entry and
# the AppStream data validate, the entry starts a program the package installs, bash-completion
# finds the tool's completion where the package puts it, and lintian reports no error and no
# warning (a tag of lintian's own "I:" level is left to the build's flags).
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
status=0
fail() { echo "$*"; status=1; }

depends=$(dpkg-deb -f "$deb" Depends)
for need in libqt6widgets6 libssl3 libblkid1 libsecret-1-0 fonts-noto-cjk fonts-noto-color-emoji qt6-qpa-plugins; do
  grep -q "\b$need\b" <<< "$depends" || fail "Depends lacks $need: $depends"
done

id=io.github.zorvan.fennik
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/fennik usr/bin/fennik-cli usr/share/applications/$id.desktop \
         usr/share/metainfo/$id.metainfo.xml usr/share/icons/hicolor/scalable/apps/$id.svg \
         usr/share/icons/hicolor/48x48/apps/$id.png usr/share/icons/hicolor/256x256/apps/$id.png \
         usr/share/man/man1/fennik.1.gz usr/share/man/man1/fennik-cli.1.gz \
         usr/share/man/zh_TW/man1/fennik.1.gz usr/share/man/zh_TW/man1/fennik-cli.1.gz \
         usr/share/bash-completion/completions/fennik-cli \
         usr/share/doc/zorvan-fennik/copyright usr/share/doc/zorvan-fennik/changelog.gz; do
  grep -qx "\./$f" <<< "$files" || fail "package lacks /$f"
done

root=$out/root
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop entry invalid"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" > "$out/as.log" 2>&1 ||
  { cat "$out/as.log"; fail "AppStream data invalid"; }
exec_bin=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/usr/share/applications/$id.desktop")
[ -x "$root/usr/bin/$exec_bin" ] || fail "Exec=$exec_bin is not a program of the package"
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/$id.desktop")
[ "$icon" = "$id" ] || fail "Icon=$icon is not the installed icon's name"
file "$root/usr/share/icons/hicolor/48x48/apps/$id.png" | grep -q "48 x 48" || fail "48x48 icon has another size"

# The changelog's latest entry is this version of the package.
version=$(dpkg-deb -f "$deb" Version)
changelog=$root/usr/share/doc/zorvan-fennik/changelog.gz
if [ -f "$changelog" ]; then
  if logged=$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version 2>&1); then
    [ "$logged" = "$version" ] || fail "the changelog's latest entry is $logged, the package is $version"
  else
    fail "the changelog does not parse: $logged"
  fi
fi
# The manual pages are the programs' own, in each language.
for page in man1/fennik.1.gz man1/fennik-cli.1.gz zh_TW/man1/fennik.1.gz zh_TW/man1/fennik-cli.1.gz; do
  [ -f "$root/usr/share/man/$page" ] || continue  # said above
  name=$(basename "$page" .1.gz)
  head=$(MANWIDTH=80 man -l "$root/usr/share/man/$page" 2>/dev/null | head -1) || true
  grep -qi "^$name(1)" <<< "$head" || fail "/usr/share/man/$page is not the page of $name: $head"
  section=NAME
  [[ $page == zh_TW/* ]] && section=名稱
  MANWIDTH=80 man -l "$root/usr/share/man/$page" 2>/dev/null | grep -qx "$section" ||
    fail "/usr/share/man/$page has no section $section: not the page of its language"
done
# bash-completion loads the completion from where the package puts it, when fennik-cli is typed.
if [ -f /usr/share/bash-completion/bash_completion ]; then
  spec=$(XDG_DATA_DIRS=$root/usr/share bash --norc --noprofile -c \
    'source /usr/share/bash-completion/bash_completion && __load_completion fennik-cli && complete -p fennik-cli' 2>&1) ||
    true
  grep -q -- "-F _fennik_cli fennik-cli" <<< "$spec" || fail "bash-completion does not load fennik-cli's completion: $spec"
else
  fail "bash-completion is not installed (tools/dev.sh installs it): cannot check that it finds the completion"
fi

# lintian, as Debian's archive checks a package: every error and every warning fails.
if command -v lintian > /dev/null; then
  if lintian --fail-on none --tag-display-limit 0 "$deb" > "$out/lintian.log" 2>&1; then
    if grep -q "^[EW]: " "$out/lintian.log"; then
      grep "^[EW]: " "$out/lintian.log"
      fail "lintian reports errors or warnings"
    fi
  else
    cat "$out/lintian.log"
    fail "lintian did not run through"
  fi
else
  fail "lintian is not installed (tools/dev.sh installs it)"
fi

# The package installs on this system: apt resolves every dependency (simulated, nothing changes).
apt-get install -s "$deb" > "$out/apt.log" 2>&1 || { cat "$out/apt.log"; fail "apt cannot install the package"; }
grep -q "^Inst zorvan-fennik\|^Conf zorvan-fennik" "$out/apt.log" || { cat "$out/apt.log"; fail "apt would not install it"; }

[ $status = 0 ] && echo "$(basename "$deb"): $(wc -l <<< "$files") paths, depends: $depends"
exit $status
