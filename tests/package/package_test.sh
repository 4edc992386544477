#!/bin/sh
# Proves the installed package works for a Linux host maker: installs the
# build tree into a temporary prefix, then builds the small host program of
# consumer/ against it, once with CMake (find_package(Velinor)) and once with
# the flags pkg-config gives, and runs each.
#
#   package_test.sh CMAKE BUILD_DIR CONSUMER_DIR GENERATOR
set -eu
cmake_cmd=$1
build=$2
consumer=$3
generator=$4

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velinor-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
mkdir -p "$scratch/run"

fail() {
  echo "package test: $*" >&2
  exit 1
}

# Runs a command with its output in a log that is shown only on failure.
quiet() {
  log=$scratch/log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

quiet "$cmake_cmd" --install "$build" --prefix "$prefix"
for f in include/Velinor.h lib/libVelinor.so lib/pkgconfig/velinor.pc share/velinor/config \
         share/doc/velinor/HOST_MAKERS.md lib/cmake/Velinor/VelinorConfig.cmake \
         lib/cmake/Velinor/VelinorConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done

echo "-- CMake consumer (find_package)"
quiet "$cmake_cmd" -S "$consumer" -B "$scratch/cmake-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -qx "Velinor_DIR:PATH=$prefix/lib/cmake/Velinor" "$scratch/cmake-build/CMakeCache.txt" ||
  fail "find_package did not take the package in $prefix: $(grep '^Velinor_DIR' "$scratch/cmake-build/CMakeCache.txt")"
quiet "$cmake_cmd" --build "$scratch/cmake-build"
(cd "$scratch/run" && "$scratch/cmake-build/velinor_consumer") || fail "the CMake-built consumer failed"

echo "-- pkg-config consumer"
if ! command -v pkg-config >/dev/null 2>&1; then
  echo "pkg-config is not installed (package pkg-config): that half is skipped"
  exit 0
fi
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs velinor) ||
  fail "pkg-config does not find velinor"
echo "pkg-config --cflags --libs velinor: $flags"
includes="" libdirs=""
for flag in $flags; do
  case $flag in
    -I*) includes="$includes $(realpath "${flag#-I}")" ;;
    -L*) libdirs="$libdirs $(realpath "${flag#-L}")" ;;
  esac
done
[ "$includes" = " $(realpath "$prefix/include")" ] || fail "include directories:$includes"
[ "$libdirs" = " $(realpath "$prefix/lib")" ] || fail "library directories:$libdirs"
case " $flags " in *" -lVelinor "*) ;; *) fail "no -lVelinor in: $flags" ;; esac
# shellcheck disable=SC2086  # the flags are a list of arguments
quiet "${CC:-cc}" -Wall -Wextra -Werror "$consumer/consumer.c" $flags -o "$scratch/pc_consumer"
(cd "$scratch/run" && LD_LIBRARY_PATH="$prefix/lib" "$scratch/pc_consumer") || fail "the pkg-config-built consumer failed"
