#!/usr/bin/env bash
# Set-up entry point: installs what is missing, builds, and runs the demo or
# the tests.
#
#   ./setup.sh demo    build, then run the host program against the library
#   ./setup.sh test    build (Linux plain and sanitized, Windows DLL), then run
#                      every test, the Windows ones under wine
#   ./setup.sh build   only install and build
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config libasio-dev liblog4cxx-dev libgtest-dev libgmock-dev
          libbenchmark-dev curl microsocks)

# The Windows target: the mingw-w64 cross compiler (posix threads), the
# header-only logging backend, and wine (32-bit) with a virtual display.
WINDOWS_PACKAGES=(g++-mingw-w64-i686-posix libspdlog-dev libfmt-dev wine wine32 xvfb xauth python3)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

install_windows_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    as_root apt-get update -qq
  fi
  install_packages "${WINDOWS_PACKAGES[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }

build_linux() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(jobs)"
}

build_sanitized() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELINOR_SANITIZE=ON -DVELINOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$(jobs)"
}

run_tests() {
  echo "== tests (native build)"
  ctest --test-dir build --output-on-failure -j "$(jobs)"
  echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(jobs)"
  echo "== tests (Windows build under wine)"
  VELINOR_JOBS="$(jobs)" tests/windows/run_wine_tests.sh
}

case "${1:-}" in
  demo)
    install_packages "${PACKAGES[@]}"
    build_linux
    shift
    exec build/tools/velinor_host "$@"
    ;;
  test)
    install_packages "${PACKAGES[@]}"
    install_windows_packages
    build_linux
    build_sanitized
    run_tests
    ;;
  build)
    install_packages "${PACKAGES[@]}"
    build_linux
    ;;
  *)
    echo "usage: $0 demo|test|build" >&2
    exit 2
    ;;
esac
