#!/bin/sh
# Runs the target under a virtual display with a private session bus and the real AT-SPI bus;
# a listener in another process hears every event while the target types a plain text and
# secrets and announces a message. Usage: a11y_bus.sh TARGET LISTENER
set -eu
target=$1
listen=$2
plain="public-名稱"
# A display number of this run's own: xvfb-run does not wait for the server it stops, and a
# server still going away on the number the next run took removes that run's socket.
exec xvfb-run -a -n $((100 + $$ % 5000)) dbus-run-session -- sh -c '
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb "$1" "$3" "$4" "$5" 2>"${A11Y_TARGET_ERR:-/dev/null}" &
  pid=$!
  status=0
  /usr/bin/python3 "$2" "$3" "$4" "$5" || status=1
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  exit $status
' sh "$target" "$listen" "$plain" "Wr0ng-Pa55!ǂ" "R1ght#Ωλz"
