#!/bin/sh
# Runs the window under a virtual display with a private session bus and the real AT-SPI bus;
# another process turns its wipe option off through the box's Toggle action, then finds its
# encrypt button by name and presses it; the window must then have asked for a folder, with
# the option off in the settings file. Usage: a11y_outside.sh TARGET PRESS_SCRIPT
set -eu
target=$1
press=$2
# A display number of this run's own: xvfb-run does not wait for the server it stops, and a
# server still going away on the number the next run took removes that run's socket.
exec xvfb-run -a -n $((100 + $$ % 5000)) dbus-run-session -- sh -c '
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$1" > "$3" 2>/dev/null &
  pid=$!
  /usr/bin/python3 "$2" || { kill $pid; exit 1; }
  wait $pid || exit 1
  cat "$3"
  grep -q "asked: 選要加密的資料夾" "$3"
  grep -q "wipe in the settings file: off" "$3"
' sh "$target" "$press" "$(mktemp)"
