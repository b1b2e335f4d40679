#!/usr/bin/env bash
# The project's two entry points on a Debian 12 machine:
#   tools/dev.sh run [ARGS...]   install what is missing, build, open the program's window
#   tools/dev.sh test            install what is missing, build (normal, address and undefined
#                                sanitizers, thread sanitizer, fuzz), run every fuzz target for a
#                                minute (FK_FUZZ_SECONDS), then every test, and the tests that
#                                start threads (the core's and the window's) under the thread
#                                sanitizer
#   tools/dev.sh tsan            only the thread sanitizer's build and tests
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

packages=(
  g++ cmake make pkg-config
  libssl-dev nlohmann-json3-dev libgtest-dev
  libblkid-dev libsecret-1-dev
  qt6-base-dev libx11-dev qt6-svg-dev qt6-translations-l10n qt6-tools-dev qt6-l10n-tools fonts-noto-cjk fonts-noto-color-emoji
  xvfb xauth at-spi2-core python3-pyatspi python3-xlib python3-dbus python3-gi trayer
  desktop-file-utils appstream dpkg-dev file lintian man-db bash-completion
  e2fsprogs attr util-linux mount exfatprogs exfat-fuse
  libfuse3-dev fuse3 btrfs-progs dmsetup
  dbus gnome-keyring libsecret-tools
  syncthing
  clang libclang-rt-14-dev
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 2)

# One line after each step of `test`, so that a slow step shows in the run's log.
step_done() { echo "== $1: done at $((SECONDS / 60)) min $((SECONDS % 60)) s" >&2; }

# The steps of `test` that failed, said again at the very end of the run with the tests each
# ctest run failed, so that the last lines of a long log name them.
failed_steps=()
failed() {  # failed STEP [BUILD_DIR]
  failed_steps+=("$1")
  local log="${2:-}/Testing/Temporary/LastTestsFailed.log"
  if [ -n "${2:-}" ] && [ -s "$log" ]; then
    failed_steps+=("$(sed 's/^/    failed test /' "$log")")
  fi
}
say_failed() {
  if [ ${#failed_steps[@]} -eq 0 ]; then
    echo "== every step passed" >&2
  else
    echo "== failed:" >&2
    printf '  %s\n' "${failed_steps[@]}" >&2
  fi
}

# Optimised, with line tables only: enough for a sanitizer's or a debugger's backtrace to name
# files and lines, and about a fifth less compiling than full debug information (the tests' files
# most). Configure a folder of your own with -DCMAKE_BUILD_TYPE=Debug to step through locals.
build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

build() {  # build DIR [cmake args...]; FK_TARGETS (words) builds only those targets
  local dir=$1
  shift
  cmake -S "$top" -B "$top/$dir" "${build_type[@]}" "$@" >/dev/null
  local targets=()
  for t in ${FK_TARGETS:-}; do targets+=(--target "$t"); done
  cmake --build "$top/$dir" -j "$jobs" "${targets[@]}"
}

# What starts threads, under ThreadSanitizer: the core's folder operations (the batch pipeline,
# the read-ahead, the key pool, a lock and an open of one folder at once).
tsan_tests() {
  local filter='FolderTest.*:EntryTest.*:SparseFiles.*:FolderDiskFull.*:HazardTest.*'
  filter+=':-HazardTest.ATreeDeeperThanTheDescriptorLimitLocksAndOpens'
  (cd build-tsan && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" &&
    ./tests/fk_core_tests --gtest_filter="$filter" --gtest_brief=1)
}

# The suppressions themselves checked: a race planted between two functions of ours under Qt's
# event loop must still be reported with them (a suppression matching Qt anywhere in a stack
# would hide it, and every race of the window's own code with it).
tsan_suppressions_check() {
  local out
  out=$(cd build-tsan && QT_QPA_PLATFORM=offscreen \
    TSAN_OPTIONS="halt_on_error=0 exitcode=0 suppressions=$top/tools/tsan-qt.supp" \
    ./tests/tsan_planted_race 2>&1) || true
  if grep -q "planted_writer" <<<"$out" && grep -q "planted_reader" <<<"$out"; then
    echo "tsan suppressions: the planted race is reported"
  else
    echo "tsan suppressions: the planted race went unreported; tools/tsan-qt.supp hides our races" >&2
    echo "$out" | tail -20 >&2
    return 1
  fi
}

# The window's tests under ThreadSanitizer too: the job runner, the workers and the key scans;
# reports inside Qt's own locking are suppressed (see tools/tsan-qt.supp). The two tests that
# start other processes of the program are left out. On this project's 2-core machine the build
# adds about 3.5 minutes to `test` and the run about 1.5.
tsan_window_tests() {
  (cd build-tsan && export QT_QPA_PLATFORM=offscreen \
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tools/tsan-qt.supp" &&
    ./tests/fennik_tests --gtest_brief=1 \
      --gtest_filter='-AppTest.SecondStartIsRefusedWhileTheFirstRuns:SelfCheckElsewhere.*')
}

# The libFuzzer programs of fuzz/: clang with its fuzzer, address and undefined sanitizers.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" "${build_type[@]}" \
    -DFK_FUZZ=ON -DFK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$top/build-fuzz" -j "$jobs" --target fuzz_all
}

case "${1:-}" in
  run)
    shift
    install_missing
    build build
    # The window needs a display; without one the program says so, names how to get one
    # (xvfb-run -a tools/dev.sh run) and ends with code 4.
    exec "$top/build/fennik/fennik" "$@"
    ;;
  test)
    install_missing
    step_done "dependencies"
    build build
    step_done "build"
    build build-asan -DFK_SANITIZE=ON -DFK_BUILD_BENCH=OFF
    step_done "build-asan"
    FK_TARGETS="fk_core_tests fennik_tests tsan_planted_race" build build-tsan -DFK_TSAN=ON \
      -DFK_BUILD_BENCH=OFF
    step_done "build-tsan"
    build_fuzz
    step_done "build-fuzz"
    status=0
    # The tests compare the program's own texts, written in Chinese: the session's language
    # must not turn the real program they start into English (the language tests set their own).
    export LANG=C.UTF-8
    unset LANGUAGE LC_ALL LC_MESSAGES
    # Each fuzz target for its bounded time; a finding fails the run and its input is kept in
    # build-fuzz/fuzz-findings/ and printed.
    tools/fuzz.sh --build build-fuzz --seconds "${FK_FUZZ_SECONDS:-60}" || { status=1; failed fuzz; }
    step_done "fuzz"
    (cd build && ctest --output-on-failure -j "$jobs") || { status=1; failed tests build; }
    step_done "tests"
    # Leaks of the system's libraries that they keep to the end on purpose are suppressed by
    # tests/lsan.supp (each line says which and why); ours still fail the run.
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0" \
      ctest --output-on-failure -j "$jobs") || { status=1; failed "sanitizer tests" build-asan; }
    step_done "tests, address and undefined sanitizers"
    tsan_tests || { status=1; failed "thread sanitizer, core"; }
    tsan_suppressions_check || { status=1; failed "thread sanitizer, planted race"; }
    tsan_window_tests || { status=1; failed "thread sanitizer, window"; }
    step_done "tests, thread sanitizer"
    say_failed
    exit $status
    ;;
  tsan)
    install_missing
    FK_TARGETS="fk_core_tests fennik_tests tsan_planted_race" build build-tsan -DFK_TSAN=ON \
      -DFK_BUILD_BENCH=OFF
    status=0
    tsan_tests || status=1
    tsan_suppressions_check || status=1
    tsan_window_tests || status=1
    exit $status
    ;;
  *)
    echo "usage: tools/dev.sh run [ARGS...] | test | tsan" >&2
    exit 3
    ;;
esac
