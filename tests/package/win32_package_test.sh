#!/bin/sh
# Proves the installed Windows package works for a host maker: installs the
# cross build into a temporary prefix, checks what it holds (the documents
# at its top level, the PDB the DLL's CodeView entry names, no path of the source or build tree
# in a release build), builds the small host program of consumer/ against
# it with the cross compiler (linked once with each import library the
# package holds, the mingw one and the MSVC one, and once as a CMake project
# that finds the package), puts Velinor.dll beside each program and runs it
# under the emulator (wine); then builds the shipped example host from the
# prefix and runs it under wine through the proxy to an echo server.
#
#   win32_package_test.sh CMAKE BUILD_DIR CONSUMER_DIR CC EMULATOR TOOLCHAIN GENERATOR VERSION SOURCE_DIR BUILD_TYPE
set -eu
cmake_cmd=$1
build=$2
consumer=$3
cc=$4
emulator=$5
toolchain=$6
generator=$7
version=$8
source_dir=$9
build_type=${10}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velinor-package.XXXXXX")
prefix=$scratch/prefix
docdir=.
. "$(dirname "$0")/package_common.sh"
trap 'stop_echo_server; rm -rf "$scratch"' EXIT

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
for f in include/Velinor.h bin/Velinor.dll bin/Velinor.pdb lib/Velinor.dll.a lib/Velinor.def share/velinor/config \
         lib/cmake/Velinor/VelinorConfig.cmake lib/cmake/Velinor/VelinorConfigVersion.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ ! -e "$prefix/share/doc" ] || fail "the documents are under share/doc, not at the top level"
check_documents "GCC runtime libraries" "winpthreads" "mingw-w64 runtime" "Asio" "spdlog" "{fmt}"
check_no_source_path "$build_type" "$source_dir" "$build" "$prefix/bin/Velinor.dll" "$prefix/bin/Velinor.pdb"

# The DLL's CodeView entry names Velinor.pdb with the GUID and age the PDB
# holds (llvm-readobj, llvm-pdbutil: package llvm).
if command -v llvm-readobj >/dev/null 2>&1 && command -v llvm-pdbutil >/dev/null 2>&1; then
  debug_dir=$(llvm-readobj --coff-debug-directory "$prefix/bin/Velinor.dll")
  echo "$debug_dir" | grep -q 'PDBFileName: Velinor.pdb$' || { echo "$debug_dir" >&2; fail "no CodeView entry naming Velinor.pdb"; }
  # PDBGUID: (B0 F0 00 24 25 BC E6 35 ...) is the GUID {2400F0B0-BC25-35E6-...} in its stored byte order.
  set -- $(echo "$debug_dir" | sed -n 's/.*PDBGUID: (\(.*\))/\1/p')
  [ $# -eq 16 ] || fail "no PDB GUID in the debug directory"
  guid="{$4$3$2$1-$6$5-$8$7-$9${10}-${11}${12}${13}${14}${15}${16}}"
  age=$(echo "$debug_dir" | sed -n 's/.*PDBAge: //p')
  summary=$(llvm-pdbutil dump -summary "$prefix/bin/Velinor.pdb")
  echo "$summary" | grep -q "GUID: $guid" || { echo "$summary" >&2; fail "Velinor.pdb is not the one of the DLL ($guid)"; }
  echo "$summary" | grep -q "Age: $age\$" || fail "Velinor.pdb's age is not $age"
  publics=$(llvm-pdbutil dump -publics "$prefix/bin/Velinor.pdb")
  echo "$publics" | grep -q '`_CreateP2PClient`' || fail "Velinor.pdb has no public symbol _CreateP2PClient"
  echo "-- Velinor.pdb matches the DLL ($guid, age $age)"
else
  echo "llvm-readobj or llvm-pdbutil is not installed (package llvm): the PDB is not checked"
fi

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

echo "-- example host (shipped source, find_package)"
quiet "$cmake_cmd" -S "$prefix/example" -B "$scratch/example-build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVelinor_DIR="$prefix/lib/cmake/Velinor" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
quiet "$cmake_cmd" --build "$scratch/example-build"
[ -f "$scratch/example-build/Velinor.dll" ] || fail "the example's build did not put Velinor.dll beside it"
run_example "$emulator" "$scratch/example-build/velinor_example_host.exe"
