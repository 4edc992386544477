#!/bin/sh
# Proves the installed Windows package works for a host maker: installs the
# cross build into a temporary prefix, builds the small host program of
# consumer/ against it with the cross compiler (linked once with each import
# library the package holds, the mingw one and the MSVC one, and once as a
# CMake project that finds the package), puts Velinor.dll beside each
# program and runs it under the emulator (wine).
#
#   win32_package_test.sh CMAKE BUILD_DIR CONSUMER_DIR CC EMULATOR TOOLCHAIN GENERATOR
set -eu
cmake_cmd=$1
build=$2
consumer=$3
cc=$4
emulator=$5
toolchain=$6
generator=$7

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velinor-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
  echo "package test: $*" >&2
  exit 1
}

quiet() {
  log=$scratch/log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# Runs a program of the package's in a folder of its own beside a copy of
# the DLL, as a host ships it.
run_beside_dll() {
  name=$1
  exe=$2
  dir=$scratch/run-$name
  mkdir -p "$dir"
  cp "$exe" "$dir/"
  cp "$prefix/bin/Velinor.dll" "$dir/"
  (cd "$dir" && "$emulator" "./$(basename "$exe")") || fail "the consumer linked with $name failed"
}

quiet "$cmake_cmd" --install "$build" --prefix "$prefix"
for f in include/Velinor.h bin/Velinor.dll lib/Velinor.dll.a lib/Velinor.def share/velinor/config \
         share/doc/velinor/HOST_MAKERS.md lib/cmake/Velinor/VelinorConfig.cmake \
         lib/cmake/Velinor/VelinorConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done

implibs=Velinor.dll.a
if [ -f "$prefix/lib/Velinor.lib" ]; then
  implibs="$implibs Velinor.lib"
else
  echo "no Velinor.lib in the package (llvm-dlltool was missing at configure time): not linked"
fi
for implib in $implibs; do
  echo "-- consumer linked with $implib"
  quiet "$cc" -Wall -Wextra -Werror -I"$prefix/include" "$consumer/consumer.c" "$prefix/lib/$implib" \
    -o "$scratch/consumer-$implib.exe"
  run_beside_dll "$implib" "$scratch/consumer-$implib.exe"
done

echo "-- CMake consumer (find_package)"
# The toolchain searches packages in the target's sysroot only; Velinor_DIR
# names the package's folder outright.
quiet "$cmake_cmd" -S "$consumer" -B "$scratch/cmake-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVelinor_DIR="$prefix/lib/cmake/Velinor"
quiet "$cmake_cmd" --build "$scratch/cmake-build"
run_beside_dll cmake "$scratch/cmake-build/velinor_consumer.exe"
