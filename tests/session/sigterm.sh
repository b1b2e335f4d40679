#!/bin/bash
# The built program under a real X server, ended by SIGTERM as a session without a session
# manager ends it: with one open vault listed, the vault must be locked when the process has
# ended, and the program must end by itself with 0. Usage: sigterm.sh FENNIK FENNIK_CLI
# X11_WINDOW_PY
set -euo pipefail
fennik=$1 cli=$2 xwin=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/ZorvanFennik"
chmod 700 "$XDG_RUNTIME_DIR"
# No desktop here: no bus to listen to, on purpose.
export DBUS_SESSION_BUS_ADDRESS= DBUS_SYSTEM_BUS_ADDRESS=
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")/.." && pwd)/lsan.supp:print_suppressions=0"

vault=$work/vault
mkdir -p "$vault/sub"
echo "first" > "$vault/a.txt"
head -c 300000 /dev/urandom > "$vault/sub/b.bin"
printf 'Term-pass-1\nTerm-pass-1\n' | "$cli" create "$vault" --password-stdin > /dev/null
[ "$("$cli" state "$vault" | head -1)" = open ] || { echo "the new vault is not open"; exit 1; }
printf '{"vaults": ["%s"], "guard": false}\n' "$vault" > "$XDG_CONFIG_HOME/ZorvanFennik/settings.json"

xvfb-run -a -n $((100 + ($$ + RANDOM) % 5000)) bash -c '
  "$1" > "$3/out.txt" 2>&1 &
  pid=$!
  if ! /usr/bin/python3 "$2" wait 60 $pid > "$3/window.txt"; then kill $pid; exit 1; fi
  kill -TERM $pid
  for _ in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "still running 60 s after SIGTERM"; kill -KILL $pid; fi
  status=0; wait $pid || status=$?; echo "exit $status" > "$3/exit.txt"
' sh "$fennik" "$xwin" "$work"

status=0
state=$("$cli" state "$vault" | head -1)
[ "$state" = locked ] || { echo "the vault is $state after the program ended"; status=1; }
[ "$(cat "$work/exit.txt")" = "exit 0" ] || { echo "program ended with $(cat "$work/exit.txt")"; status=1; }
[ -e "$vault/a.txt" ] && { echo "a plain file is left: a.txt"; status=1; }
[ $status = 0 ] && echo "SIGTERM: the vault was locked and the program ended with 0"
[ $status = 0 ] || cat "$work/out.txt"
exit $status
