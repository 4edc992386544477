#!/usr/bin/env bash
# Set-up entry point: installs what is missing, builds, and runs the demo or
# the tests.
#
#   ./setup.sh demo    build, then run the local mesh demo: the mesh server
#                      simulator publishing one sequenced quote stream to
#                      eight host programs that each load the library and
#                      check what reaches them (arguments go to
#                      build/tools/velinor_meshdemo; --help lists them)
#   ./setup.sh test    build (Linux plain, with ASan+UBSan and with TSan, the
#                      Windows DLL), then run every test, the Windows ones
#                      under wine; warnings are errors in every build
#   ./setup.sh lab [ARGS]
#                      build, then run the mesh lab (as root): the table of
#                      scenarios in network namespaces, or the arguments
#                      given to tools/meshlab/meshlab.py (run --help lists them)
#   ./setup.sh build   only install and build
#   ./setup.sh dist    build the release packages for host makers under dist/:
#                      velinor-<version>-win32 (folder and .zip) and
#                      velinor-<version>-linux-<machine> (folder and .tar.gz),
#                      each the installed library (stripped, its debug
#                      information in a .debug file beside it; on Windows
#                      also its PDB), header, import libraries, CMake and
#                      pkg-config files, example configuration and host,
#                      README.txt, CHANGELOG.txt, the third-party notices and
#                      the host makers' text
#   ./setup.sh fuzz [SECONDS]
#                      build the fuzz programs with clang and libFuzzer, then
#                      run each for SECONDS (default 60)
#
# VELINOR_JOBS sets the parallel build and test jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")"

# nftables: the demo's and its tests' dropped peer datagrams; pkgconf: the
# package test's pkg-config half.
PACKAGES=(cmake ninja-build g++ libasio-dev liblog4cxx-dev libgtest-dev curl microsocks tinyproxy dante-server nftables
          pkgconf)

# The mesh lab (tools/meshlab, run by "lab" and by its test): vde_switch and
# wirefilter delay the clients' links (the kernel may lack netem).
LAB_PACKAGES=(vde2 python3 iproute2)

# The Windows target: the mingw-w64 cross compiler (posix threads, with its
# binutils), the header-only logging backend, and llvm, whose llvm-dlltool
# writes the MSVC import library.
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-i686-posix libspdlog-dev libfmt-dev llvm)
# Its tests: wine (32-bit) with a virtual display.
# fonts-wqy-microhei: Chinese glyphs for the detail window in the test
# prefix, which has none of its own.
WINDOWS_PACKAGES=("${WINDOWS_BUILD_PACKAGES[@]}" wine wine32 xvfb xauth python3 fonts-wqy-microhei)
# The release packages: both builds, and python3 for the .zip archive.
DIST_PACKAGES=("${WINDOWS_BUILD_PACKAGES[@]}" python3)

# The fuzz programs: clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES=(clang libclang-rt-dev)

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

# Parallel build and test jobs: VELINOR_JOBS, else one per processor.
jobs() { echo "${VELINOR_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# Extra configure arguments of every build ("test" turns warnings into
# errors).
CONFIGURE_ARGS=()

build_linux() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CONFIGURE_ARGS[@]}" >/dev/null
  cmake --build build -j "$(jobs)"
}

build_sanitized() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELINOR_SANITIZE=address -DVELINOR_BUILD_BENCH=OFF \
    "${CONFIGURE_ARGS[@]}" >/dev/null
  cmake --build build-asan -j "$(jobs)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELINOR_SANITIZE=thread -DVELINOR_BUILD_BENCH=OFF \
    "${CONFIGURE_ARGS[@]}" >/dev/null
  cmake --build build-tsan -j "$(jobs)"
}

# ThreadSanitizer (GCC 12) needs a fixed memory layout: where the kernel
# randomises mmap with more bits than it expects, it stops with "unexpected
# memory mapping". Its tests therefore run with address-space randomisation
# off, where this system lets a process turn it off (a container may not).
tsan_launcher() {
  local arch
  arch="$(uname -m)"
  if setarch "$arch" -R true 2>/dev/null; then
    echo "setarch $arch -R"
  elif [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
    echo "warning: mmap randomisation is at $(cat /proc/sys/vm/mmap_rnd_bits) bits and cannot be turned off;" \
         "ThreadSanitizer may fail to start (sysctl vm.mmap_rnd_bits=28 fixes that)" >&2
  fi
}

run_tests() {
  echo "== tests (native build)"
  ctest --test-dir build --output-on-failure -j "$(jobs)"
  echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(jobs)"
  echo "== tests (ThreadSanitizer)"
  # $(tsan_launcher) is empty or a command and its arguments.
  # shellcheck disable=SC2046
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    $(tsan_launcher) ctest --test-dir build-tsan --output-on-failure -j "$(jobs)"
  echo "== tests (Windows build under wine)"
  VELINOR_JOBS="$(jobs)" VELINOR_CMAKE_ARGS="${CONFIGURE_ARGS[*]}" tests/windows/run_wine_tests.sh
}

# Each fuzz program runs for a bounded time on a scratch corpus outside the
# tree, seeded from fuzz/corpus/<name> (which it only reads); what it finds
# goes to the scratch folder's artifacts/. -max_len is what the parser needs
# (a long config line, a full 255-record status report).
run_fuzzers() {
  local seconds="$1"
  local scratch="${VELINOR_FUZZ_DIR:-${TMPDIR:-/tmp}/velinor-fuzz}"
  local failed=()
  local entry name max_len
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELINOR_FUZZ=ON \
    -DVELINOR_BUILD_TESTS=OFF -DVELINOR_BUILD_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "${VELINOR_JOBS:-$(jobs)}" --target velinor_fuzzers
  for entry in config:4096 log4j_config:4096 log4j_pattern:1024 reg_file:4096 pkg_stream:4096 \
              p2s_bodies:8192 socks4_request:64 p2p_datagram:2048 server_tables:4096 \
              stock_framing:4096 data_stream:4096 http_reply:1024 socks_replies:2048; do
    name="${entry%%:*}"
    max_len="${entry#*:}"
    mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
    echo "== fuzz_$name for ${seconds}s (log: $scratch/$name/log)"
    if UBSAN_OPTIONS=print_stacktrace=1 build-fuzz/fuzz/"fuzz_$name" -max_total_time="$seconds" \
         -rss_limit_mb=2048 -max_len="$max_len" -timeout=10 -print_final_stats=1 \
         -artifact_prefix="$scratch/$name/artifacts/" "$scratch/$name/corpus" "fuzz/corpus/$name" \
         >"$scratch/$name/log" 2>&1; then
      grep -E '^Done [0-9]+ runs' "$scratch/$name/log" || true
    else
      failed+=("$name")
      grep -E 'ERROR|check failed|Test unit written' "$scratch/$name/log" || tail -n 5 "$scratch/$name/log"
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $scratch/<name>/artifacts)" >&2
    return 1
  fi
  echo "no faults found; scratch corpus in $scratch"
}

# The version of the project() line, which the packages are named after.
project_version() {
  sed -n 's/^project(Velinor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# Moves a library's debug information into LIBRARY.debug beside it, strips
# the library and leaves in it a debug link to that file (which debuggers
# follow). TOOL_PREFIX picks the binutils of the library's target.
split_debug_info() {
  local tool_prefix="$1" library="$2"
  local dir name
  dir="$(dirname "$library")"
  name="$(basename "$library")"
  (
    cd "$dir"
    "${tool_prefix}objcopy" --only-keep-debug "$name" "$name.debug"
    "${tool_prefix}strip" --strip-unneeded "$name"
    "${tool_prefix}objcopy" --add-gnu-debuglink="$name.debug" "$name"
  )
}

# One release package: a release build (optimised, with debug information
# to split off) of what the install rules install, installed into
# dist/NAME. BUILD_DIR and the configure arguments follow NAME.
stage_package() {
  local name="$1" build_dir="$2"
  shift 2
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELINOR_BUILD_TESTS=OFF \
    -DVELINOR_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$build_dir" -j "$(jobs)" --target velinor_package
  rm -rf "dist/$name"
  cmake --install "$build_dir" --prefix "$PWD/dist/$name" >/dev/null
}

build_dist() {
  local version win linux
  version="$(project_version)"
  if [ -z "$version" ]; then
    echo "no version in the project() line of CMakeLists.txt" >&2
    return 1
  fi
  win="velinor-$version-win32"
  linux="velinor-$version-linux-$(uname -m)"
  mkdir -p dist

  echo "== $win"
  stage_package "$win" build-dist-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-i686.cmake
  split_debug_info i686-w64-mingw32- "dist/$win/bin/Velinor.dll"
  rm -f "dist/$win.zip"
  (cd dist && python3 -m zipfile -c "$win.zip" "$win")

  echo "== $linux"
  stage_package "$linux" build-dist-linux
  # The library file itself, not its links.
  split_debug_info "" "dist/$linux/lib/libVelinor.so.$version"
  rm -f "dist/$linux.tar.gz"
  tar -C dist -czf "dist/$linux.tar.gz" "$linux"

  echo "== packages"
  (cd dist && find "$win" "$linux" -type f -printf '%10s  %p\n' | sort -k2 && ls -l "$win.zip" "$linux.tar.gz")
  echo "Velinor.dll imports: $(i686-w64-mingw32-objdump -p "dist/$win/bin/Velinor.dll" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
}

case "${1:-}" in
  demo)
    install_packages "${PACKAGES[@]}"
    build_linux
    shift
    exec build/tools/velinor_meshdemo "$@"
    ;;
  test)
    CONFIGURE_ARGS=(-DVELINOR_WERROR=ON)
    install_packages "${PACKAGES[@]}" "${LAB_PACKAGES[@]}"
    install_windows_packages
    build_linux
    build_sanitized
    run_tests
    ;;
  lab)
    install_packages "${PACKAGES[@]}" "${LAB_PACKAGES[@]}"
    build_linux
    shift
    if [ $# -eq 0 ]; then set -- table; fi
    exec python3 tools/meshlab/meshlab.py "$@"
    ;;
  build)
    install_packages "${PACKAGES[@]}"
    build_linux
    ;;
  dist)
    install_packages "${PACKAGES[@]}" "${DIST_PACKAGES[@]}"
    build_dist
    ;;
  fuzz)
    if ! [[ "${2:-60}" =~ ^[1-9][0-9]*$ ]]; then
      echo "usage: $0 fuzz [SECONDS]  (seconds per fuzz program, default 60)" >&2
      exit 2
    fi
    install_packages "${PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
    run_fuzzers "${2:-60}"
    ;;
  *)
    echo "usage: $0 demo|test|lab|build|dist|fuzz [SECONDS]" >&2
    exit 2
    ;;
esac
