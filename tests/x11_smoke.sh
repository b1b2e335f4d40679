#!/bin/bash
# The built program under a real X server, as a user starts it: with a throw-away home whose
# settings list one locked vault, its window must be mapped with the program's title (name and
# build date) in the session's language (a Chinese and an English session), close on the
# window manager's close request, end with 0, and leave the vault as it was.
# Usage: x11_smoke.sh FENNIK FENNIK_CLI X11_WINDOW_PY
set -euo pipefail
fennik=$1 cli=$2 xwin=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/ZorvanFennik"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# In the sanitizer build: what the D-Bus library keeps until exit is not the program's leak.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0"

vault=$work/vault
mkdir -p "$vault/sub"
echo "first" > "$vault/a.txt"
head -c 70000 /dev/urandom > "$vault/sub/b.bin"
printf 'Smoke-pass-1\nSmoke-pass-1\n' | "$cli" create "$vault" --password-stdin > /dev/null
"$cli" lock "$vault" > /dev/null
# The guard option off: with it on, the start would rightly guard the locked vault.
printf '{"vaults": ["%s"], "guard": false}\n' "$vault" > "$XDG_CONFIG_HOME/ZorvanFennik/settings.json"
snapshot() { (cd "$vault" && find . -printf '%p %s %T@ %m\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(snapshot)

# The title the window must carry: the name, the build-date words and the executable's date, in
# the session's language: Chinese as written (an ideographic space, "更新:"), English under an
# English locale.
date=$(date -r "$fennik" '+%Y-%-m-%-d')
status=0
for case in "zh_TW.UTF-8|Zorvan-資料夾加密　更新:$date" "en_US.UTF-8|Zorvan Folder Encryption · updated $date"; do
  lang=${case%%|*} want=${case#*|}
  rm -f "$work/out.txt" "$work/window.txt" "$work/exit.txt"
  LANG=$lang LANGUAGE= LC_ALL= LC_MESSAGES= xvfb-run -a -n $((100 + ($$ + RANDOM) % 5000)) bash -c '
    "$1" > "$4/out.txt" 2>&1 &
    pid=$!
    if ! /usr/bin/python3 "$2" wait 60 $pid > "$4/window.txt"; then kill $pid; exit 1; fi
    /usr/bin/python3 "$2" close $pid
    for _ in $(seq 1 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then
      echo "still running after the close request; its threads:"
      gdb -p $pid -batch -ex "thread apply all bt" 2>&1 | grep -E "^Thread|^#" | head -150
      echo "what it printed:"; cat "$4/out.txt"
      echo "the display:"; /usr/bin/python3 "$2" list
      kill $pid; exit 1
    fi
    wait $pid; echo "exit $?" > "$4/exit.txt"
  ' sh "$fennik" "$xwin" "$want" "$work"

  title=$(sed -n 1p "$work/window.txt")
  wm_class=$(sed -n 3p "$work/window.txt")
  ok=0
  [ "$title" = "$want" ] || { echo "$lang: title: '$title', want '$want'"; ok=1; }
  [ "$wm_class" = "fennik" ] || { echo "$lang: window class: '$wm_class', want 'fennik'"; ok=1; }
  [ "$(cat "$work/exit.txt")" = "exit 0" ] || { echo "$lang: program ended with $(cat "$work/exit.txt")"; ok=1; }
  [ "$(snapshot)" = "$before" ] || { echo "$lang: the vault folder changed:"; diff <(echo "$before") <(snapshot) || true; ok=1; }
  [ "$("$cli" state "$vault" | head -1)" = locked ] || { echo "$lang: the vault is not locked"; ok=1; }
  [ $ok = 0 ] && echo "$lang: window '$title' (class $wm_class) opened, closed with 0, vault untouched"
  [ $ok = 0 ] || { cat "$work/out.txt"; status=1; }
done
exit $status
