#!/usr/bin/env bash
# The project's two entry points on a Debian 12 machine:
#   tools/dev.sh run [ARGS...]   install what is missing, build, open the program's window
#   tools/dev.sh test            install what is missing, build (normal and sanitizer), run every test
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

packages=(
  g++ cmake make pkg-config
  libssl-dev nlohmann-json3-dev libgtest-dev
  libblkid-dev libsecret-1-dev
  qt6-base-dev qt6-svg-dev fonts-noto-cjk fonts-noto-color-emoji
  xvfb xauth at-spi2-core python3-pyatspi python3-xlib
  desktop-file-utils appstream dpkg-dev file
  e2fsprogs attr util-linux mount
  dbus gnome-keyring libsecret-tools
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

build() {  # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$top/$dir" -j "$jobs"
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
    build build
    build build-asan -DFK_SANITIZE=ON
    status=0
    (cd build && ctest --output-on-failure -j "$jobs") || status=1
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --output-on-failure -j "$jobs") || status=1
    exit $status
    ;;
  *)
    echo "usage: tools/dev.sh run [ARGS...] | test" >&2
    exit 3
    ;;
esac
