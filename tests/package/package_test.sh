#!/bin/sh
# Proves the installed package works for a Linux host maker: installs the
# build tree into a temporary prefix, checks what it holds (the versioned
# library and its links, the documents, no path of the source or build tree in a release
# build), builds the small host program of consumer/ against it, once with
# CMake (find_package(Velinor)) and once with the flags pkg-config gives,
# and runs each; then builds the shipped example host from the prefix and
# runs it through the proxy to an echo server.
#
#   package_test.sh CMAKE BUILD_DIR CONSUMER_DIR GENERATOR VERSION SOURCE_DIR BUILD_TYPE
set -eu
cmake_cmd=$1
build=$2
consumer=$3
generator=$4
version=$5
source_dir=$6
build_type=$7

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velinor-package.XXXXXX")
prefix=$scratch/prefix
docdir=share/doc/velinor
mkdir -p "$scratch/run"
. "$(dirname "$0")/package_common.sh"
trap 'stop_echo_server; rm -rf "$scratch"' EXIT

quiet "$cmake_cmd" --install "$build" --prefix "$prefix"
major=${version%%.*}
for f in include/Velinor.h "lib/libVelinor.so.$version" lib/pkgconfig/velinor.pc share/velinor/config \
         lib/cmake/Velinor/VelinorConfig.cmake lib/cmake/Velinor/VelinorConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
# The usual links: libVelinor.so -> libVelinor.so.MAJOR -> libVelinor.so.VERSION.
[ "$(readlink "$prefix/lib/libVelinor.so")" = "libVelinor.so.$major" ] || fail "lib/libVelinor.so is not a link to libVelinor.so.$major"
[ "$(readlink "$prefix/lib/libVelinor.so.$major")" = "libVelinor.so.$version" ] ||
  fail "lib/libVelinor.so.$major is not a link to libVelinor.so.$version"
soname=$(readelf -d "$prefix/lib/libVelinor.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libVelinor.so.$major" ] || fail "the SONAME is '$soname', not libVelinor.so.$major"
check_documents "Asio" "Apache log4cxx" "GCC runtime libraries"
check_no_source_path "$build_type" "$source_dir" "$build" "$prefix/lib/libVelinor.so.$version"

echo "-- CMake consumer (find_package)"
quiet "$cmake_cmd" -S "$consumer" -B "$scratch/cmake-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
grep -qx "Velinor_DIR:PATH=$prefix/lib/cmake/Velinor" "$scratch/cmake-build/CMakeCache.txt" ||
  fail "find_package did not take the package in $prefix: $(grep '^Velinor_DIR' "$scratch/cmake-build/CMakeCache.txt")"
quiet "$cmake_cmd" --build "$scratch/cmake-build"
(cd "$scratch/run" && "$scratch/cmake-build/velinor_consumer") || fail "the CMake-built consumer failed"

echo "-- example host (shipped source, find_package)"
quiet "$cmake_cmd" -S "$prefix/$docdir/example" -B "$scratch/example-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
quiet "$cmake_cmd" --build "$scratch/example-build"
run_example "" "$scratch/example-build/velinor_example_host"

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
# A host linked with -lVelinor depends on the SONAME, not on the link.
readelf -d "$scratch/pc_consumer" | grep -q "(NEEDED).*\[libVelinor.so.$major\]" ||
  fail "the pkg-config-built consumer does not need libVelinor.so.$major"
