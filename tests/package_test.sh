#!/bin/bash
# Builds the Debian package from this build folder and checks it as a user's system would:
# its dependencies resolve, its files land where the desktop looks for them, the menu entry and
# the AppStream data validate, and the entry starts a program the package installs.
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
         usr/share/icons/hicolor/48x48/apps/$id.png usr/share/icons/hicolor/256x256/apps/$id.png; do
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

# The package installs on this system: apt resolves every dependency (simulated, nothing changes).
apt-get install -s "$deb" > "$out/apt.log" 2>&1 || { cat "$out/apt.log"; fail "apt cannot install the package"; }
grep -q "^Inst zorvan-fennik\|^Conf zorvan-fennik" "$out/apt.log" || { cat "$out/apt.log"; fail "apt would not install it"; }

[ $status = 0 ] && echo "$(basename "$deb"): $(wc -l <<< "$files") paths, depends: $depends"
exit $status
