#!/usr/bin/env bash
# Builds the Windows target (Velinor.dll, the host program and the test
# executables) and runs its tests under wine, in a wine prefix of its own in
# a temporary folder that is removed afterwards.
#
#   tests/windows/run_wine_tests.sh [ctest arguments...]
#
# VELINOR_WIN32_BUILD  build directory (default: build-win32 in the tree)
# VELINOR_JOBS         parallel build and test jobs (default: nproc)
# VELINOR_CMAKE_ARGS   further configure arguments, e.g. -DVELINOR_WERROR=ON
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${VELINOR_WIN32_BUILD:-$root/build-win32}"
jobs="${VELINOR_JOBS:-$(nproc)}"

# Second stage, under the display and in the prefix set up below.
if [ "${VELINOR_WINE_STAGE:-}" = tests ]; then
  echo "-- initialising the wine prefix $WINEPREFIX"
  t0=$(date +%s)
  wineboot -i >/dev/null 2>&1
  wineserver -w
  echo "-- wine prefix ready in $(( $(date +%s) - t0 ))s"
  "$root/tests/windows/prepare_wine_prefix.sh"
  # One server for the whole run instead of one per test program.
  wineserver -p
  cd "$build"
  exec ctest --output-on-failure -j "$jobs" "$@"
fi

start=$(date +%s)
# shellcheck disable=SC2086  # VELINOR_CMAKE_ARGS is a list of arguments
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-i686.cmake" \
  ${VELINOR_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/velinor-wine.XXXXXX")"
export WINEPREFIX="$scratch/prefix"
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko installer on the first start.
export WINEDLLOVERRIDES="mscoree,mshtml="
export VELINOR_WINE_STAGE=tests VELINOR_WIN32_BUILD="$build" VELINOR_JOBS="$jobs"

cleanup() {
  wineserver -k >/dev/null 2>&1 || true  # the server of this prefix only
  rm -rf "$scratch"
}
trap cleanup EXIT

# Where it may (as root), the test stage runs in a network namespace of its
# own, wine's server included (it opens the programs' sockets): the group
# traffic of the multicast tests reaches nobody else, and the tests say so
# through VELINOR_PRIVATE_NETWORK. Elsewhere those tests are skipped.
private=()
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare -n true 2>/dev/null; then
  private=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
  export VELINOR_PRIVATE_NETWORK=1
fi

rc=0
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
  # Windows and dialogs need a display; a private X server stands in.
  "${private[@]}" xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@" || rc=$?
else
  "${private[@]}" "$0" "$@" || rc=$?
fi
echo "-- Windows build and test run: $(( $(date +%s) - start ))s, exit code $rc"
exit $rc
