#!/bin/bash
# The built program under a real X server with a tray host (trayer, an XEmbed tray that needs no
# desktop): its icon must be docked in the host; its menu, opened with a right click and used
# with the keyboard through the X server, must lock the open vault; with "keep_in_tray" on,
# closing the window must only unmap it, the program going on with its locks on the system's
# signs (SIGTERM then locks the vault opened again and ends the program with 0).
# Usage: tray_x11.sh FENNIK FENNIK_CLI TRAY_X11_PY
set -euo pipefail
fennik=$1 cli=$2 tray=$3
command -v trayer > /dev/null || { echo "trayer is not installed (tools/dev.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/ZorvanFennik"
chmod 700 "$XDG_RUNTIME_DIR"
# No desktop bus: the tray is the X one (XEmbed), and no logind of the machine locks anything.
export DBUS_SESSION_BUS_ADDRESS= DBUS_SYSTEM_BUS_ADDRESS=
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"

vault=$work/vault
mkdir -p "$vault"
echo "first" > "$vault/a.txt"
printf 'Tray-pass-1\nTray-pass-1\n' | "$cli" create "$vault" --password-stdin > /dev/null
[ "$("$cli" state "$vault" | head -1)" = open ] || { echo "the new vault is not open"; exit 1; }
printf '{"vaults": ["%s"], "guard": false, "wipe": false, "keep_in_tray": true}\n' "$vault" \
  > "$XDG_CONFIG_HOME/ZorvanFennik/settings.json"

export vault cli
xvfb-run -a -n $((100 + ($$ + RANDOM) % 5000)) bash -c '
  set -u
  fennik=$1 tray=$2 work=$3
  fail() { echo "$*"; kill $pid 2>/dev/null; kill $host 2>/dev/null; exit 1; }
  trayer --edge top --align right --widthtype request --height 32 > "$work/trayer.txt" 2>&1 &
  host=$!
  pid=
  /usr/bin/python3 "$tray" host 20 || fail "the tray host did not start"
  QT_QPA_PLATFORM=xcb "$fennik" > "$work/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do [ "$(/usr/bin/python3 "$tray" mapped)" = 1 ] && break; sleep 0.1; done
  [ "$(/usr/bin/python3 "$tray" mapped)" = 1 ] || fail "no window"
  where=$(/usr/bin/python3 "$tray" icon 30) || fail "no icon in the tray"
  echo "icon docked at $where"
  /usr/bin/python3 "$tray" lock_all || fail "the tray menu could not be used"
  for _ in $(seq 1 600); do [ "$("$cli" state "$vault" | head -1)" = locked ] && break; sleep 0.1; done
  [ "$("$cli" state "$vault" | head -1)" = locked ] || fail "lock all from the tray left the vault $("$cli" state "$vault" | head -1)"
  echo "lock all from the tray menu locked the vault"

  /usr/bin/python3 "$tray" close || fail "no window to close"
  for _ in $(seq 1 100); do [ "$(/usr/bin/python3 "$tray" mapped)" = 0 ] && break; sleep 0.1; done
  [ "$(/usr/bin/python3 "$tray" mapped)" = 0 ] || fail "the window is still mapped after closing"
  sleep 1
  kill -0 $pid 2>/dev/null || fail "closing the window ended the program"
  /usr/bin/python3 "$tray" icon 5 > /dev/null || fail "the icon went with the window"
  echo "closed: the window is unmapped, the program and its icon stay"

  printf "Tray-pass-1\n" | "$cli" open "$vault" --password-stdin > /dev/null
  [ "$("$cli" state "$vault" | head -1)" = open ] || fail "the vault did not open again"
  kill -TERM $pid
  for _ in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "still running 60 s after SIGTERM"
  status=0; wait $pid || status=$?
  kill $host 2>/dev/null
  [ $status = 0 ] || fail "the program ended with $status"
  [ "$("$cli" state "$vault" | head -1)" = locked ] || fail "SIGTERM behind the hidden window left the vault $("$cli" state "$vault" | head -1)"
  echo "SIGTERM behind the hidden window locked the vault and ended the program with 0"
' sh "$fennik" "$tray" "$work" || { cat "$work/out.txt" 2>/dev/null; exit 1; }
