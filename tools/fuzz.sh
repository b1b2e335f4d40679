#!/usr/bin/env bash
# Runs the libFuzzer programs of fuzz/ (built with -DFK_FUZZ=ON, see fuzz/README.md), each on a
# working copy of its seed corpus in tests/fuzz_corpus.
#   tools/fuzz.sh [--seconds S] [--runs N] [--jobs J] [--build DIR] [TARGET...]
# Default: every target for 60 seconds, two at a time, from build-fuzz; with both limits a
# target stops at whichever comes first. Prints one line per
# target with its executions and executions per second, then "fuzz: N passed, N failed". A
# crash, a sanitizer report or a failed check fails the target: its input is kept in
# DIR/fuzz-findings/ and printed (base64) here, so that it can be turned into a corpus case.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

limit=()
jobs=2
build="$top/build-fuzz"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) limit+=(-max_total_time="$2"); shift 2 ;;
    --runs) limit+=(-runs="$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    -*) echo "usage: tools/fuzz.sh [--seconds S] [--runs N] [--jobs J] [--build DIR] [TARGET...]" >&2; exit 3 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#limit[@]} -eq 0 ] && limit=(-max_total_time=60)
[ ${#targets[@]} -eq 0 ] && targets=(entry_sealed entry_raw vault pin keyfile settings recorded_path base64)

# The throw-away folders live in memory where the machine has a tmpfs: forcing files to disk is
# then free, and the disk is spared. Allocation stacks are not recorded (the reports still name
# the place of a fault), which more than doubles the executions per second.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

findings="$build/fuzz-findings"
work="$build/fuzz-work"
mkdir -p "$findings" "$work"

run_one() {  # run_one TARGET: the libFuzzer log goes to $work/TARGET.log
  local t=$1 exe="$build/fuzz/fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "missing $exe (configure with CXX=clang++ -DFK_FUZZ=ON and build fuzz_all)" > "$work/$t.log"
    return 1
  fi
  mkdir -p "$work/$t"
  # The working corpus (kept from run to run in the build folder) gathers what the runs find;
  # the seed folder in the repository is only read.
  "$exe" "${limit[@]}" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/$t-" "$work/$t" "$top/tests/fuzz_corpus/$t" > "$work/$t.log" 2>&1
}

report() {  # report TARGET STATUS
  local t=$1 status=$2 runs secs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$' | tail -1)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$work/$t.log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz_$t: ${runs:-?} executions in ${secs:-?} s ($(( ${runs:-0} / (${secs:-0} > 0 ? ${secs:-1} : 1) )) per second), no finding"
  else
    echo "fuzz_$t: FAILED after ${runs:-?} executions; the end of its log:"
    tail -n 40 "$work/$t.log" | sed 's/^/    /'
    for f in "$findings/$t-"*; do
      [ -e "$f" ] || continue
      echo "    input kept in $f (base64):"
      base64 -w 76 "$f" | sed 's/^/      /'
    done
  fi
}

passed=0
failed=0
pending=("${targets[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  batch=("${pending[@]:0:$jobs}")
  pending=("${pending[@]:$jobs}")
  pids=()
  for t in "${batch[@]}"; do
    run_one "$t" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    wait "${pids[$i]}"
    status=$?
    report "${batch[$i]}" "$status"
    if [ "$status" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
