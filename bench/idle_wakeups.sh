#!/usr/bin/env bash
# bench/idle_wakeups.sh FENNIK [SECONDS]: how often the idle window wakes. Starts the program
# under a throw-away X server with empty settings and nothing plugged, lets it settle for five
# seconds, then counts the context switches of all its threads over SECONDS (60), from
# /proc/PID/task/*/status. Prints the wake-ups per second, each thread's share and its name.
set -euo pipefail
exe=$1
secs=${2:-60}
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data DBUS_SESSION_BUS_ADDRESS=
xvfb-run -a "$exe" >"$tmp/out" 2>&1 &
sleep 1
# xvfb-run's child is the program.
pid=""
for _ in $(seq 50); do
  pid=$(pgrep -n -f "^$exe" || true)
  [ -n "$pid" ] && break
  sleep 0.1
done
[ -n "$pid" ] || { echo "the program did not start" >&2; cat "$tmp/out" >&2; exit 1; }
sleep 5

count() {  # per thread: "tid name switches"
  for t in /proc/"$pid"/task/*; do
    local tid=${t##*/} name v n
    name=$(cat "$t/comm" 2>/dev/null || echo "?")
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)
    n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)
    echo "$tid $name $((v + n))"
  done
}
count >"$tmp/before"
sleep "$secs"
count >"$tmp/after"
join "$tmp/before" "$tmp/after" | awk -v s="$secs" '
  { d = $5 - $3; total += d; printf "  thread %-16s %8.2f per second\n", $2, d / s }
  END { printf "idle wake-ups: %.2f per second over %d s\n", total / s, s }'
