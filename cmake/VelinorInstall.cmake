# What `cmake --install` puts in a prefix for host makers: the header, the
# library (on Windows the DLL, its mingw import library, the module
# definition file, an MSVC import library made from it and the PDB), the
# example configuration, the documents (README.txt, the host makers' text,
# CHANGELOG.txt, THIRD-PARTY-NOTICES.txt), the example host, a CMake package
# (find_package(Velinor), target Velinor::Velinor) and, on Linux, a
# pkg-config file. Nothing else of the tree is installed: the static core
# libraries are linked into the library, and tests, tools and benchmarks
# stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELINOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velinor)

# Builds what the rules below install, and nothing else (./setup.sh dist).
add_custom_target(velinor_package)
add_dependencies(velinor_package Velinor)

install(TARGETS Velinor EXPORT VelinorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/dll/Velinor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The example configuration logs to a rolling file (a GUI host has no
# console); the tree's own ./config is the demo's.
install(FILES ${PROJECT_SOURCE_DIR}/doc/example/config DESTINATION ${CMAKE_INSTALL_DATADIR}/velinor)

# The documents: at the package's top level on Windows, where a host maker
# opening the zip sees them first; under share/doc/velinor on Linux. The
# example host lies in example/ beside them.
if(WIN32)
  set(VELINOR_INSTALL_DOCDIR .)
  set(VELINOR_PACKAGE_TARGET "32-bit Windows")
  set(VELINOR_PACKAGE_CONTENTS
"  bin/Velinor.dll         the library: ship it beside the host's program; it
                          imports only Windows system DLLs
  bin/Velinor.pdb         its symbols for Windows debuggers and crash tools
  bin/Velinor.dll.debug   its DWARF debug information, for gdb (release
                          packages; the DLL's debug link names it)
  include/Velinor.h       the header
  lib/Velinor.dll.a       import library for mingw-w64
  lib/Velinor.lib         import library for MSVC
  lib/Velinor.def         the exports and their ordinals
  lib/cmake/Velinor/      the CMake package: find_package(Velinor)
  share/velinor/config    the example configuration
")
  set(VELINOR_NOTICES ${PROJECT_SOURCE_DIR}/doc/notices/THIRD-PARTY-NOTICES-win32.txt)
else()
  set(VELINOR_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/velinor)
  set(VELINOR_PACKAGE_TARGET "Linux ${CMAKE_SYSTEM_PROCESSOR}")
  set(VELINOR_PACKAGE_CONTENTS
"  lib/libVelinor.so.${PROJECT_VERSION}
                          the library, with the links libVelinor.so.${PROJECT_VERSION_MAJOR}
                          (its SONAME) and libVelinor.so; it needs the
                          system's C++ runtime and log4cxx
  lib/libVelinor.so.${PROJECT_VERSION}.debug
                          its debug information (release packages; the
                          library's debug link names it)
  include/Velinor.h       the header
  lib/cmake/Velinor/      the CMake package: find_package(Velinor)
  lib/pkgconfig/velinor.pc
                          the pkg-config file
  share/velinor/config    the example configuration
")
  set(VELINOR_NOTICES ${PROJECT_SOURCE_DIR}/doc/notices/THIRD-PARTY-NOTICES-linux.txt)
endif()
set(VELINOR_README_TITLE "Velinor ${PROJECT_VERSION} (${VELINOR_PACKAGE_TARGET})")
string(REGEX REPLACE "." "=" VELINOR_README_RULE "${VELINOR_README_TITLE}")
configure_file(${PROJECT_SOURCE_DIR}/doc/package/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/doc/HOST_MAKERS.md ${CMAKE_CURRENT_BINARY_DIR}/README.txt
  ${PROJECT_SOURCE_DIR}/doc/CHANGELOG.txt DESTINATION ${VELINOR_INSTALL_DOCDIR})
install(FILES ${VELINOR_NOTICES} DESTINATION ${VELINOR_INSTALL_DOCDIR} RENAME THIRD-PARTY-NOTICES.txt)
install(FILES ${PROJECT_SOURCE_DIR}/doc/example/host.c ${PROJECT_SOURCE_DIR}/doc/example/CMakeLists.txt
  DESTINATION ${VELINOR_INSTALL_DOCDIR}/example)

if(WIN32)
  set(VELINOR_DEF_FILE ${PROJECT_SOURCE_DIR}/dll/win32/Velinor.def)
  install(FILES ${VELINOR_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The DLL's symbols for Windows debuggers, beside it where they look first.
  install(FILES ${VELINOR_PDB} DESTINATION ${CMAKE_INSTALL_BINDIR})
  # MSVC's linker wants an import library in its own format; the exports
  # are cdecl, so their i386 symbols carry the leading underscore.
  find_program(VELINOR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(VELINOR_LLVM_DLLTOOL)
    set(VELINOR_MSVC_IMPLIB ${CMAKE_CURRENT_BINARY_DIR}/Velinor.lib)
    add_custom_command(OUTPUT ${VELINOR_MSVC_IMPLIB}
      COMMAND ${VELINOR_LLVM_DLLTOOL} -m i386 -d ${VELINOR_DEF_FILE} -l ${VELINOR_MSVC_IMPLIB}
      DEPENDS ${VELINOR_DEF_FILE}
      COMMENT "MSVC import library Velinor.lib"
      VERBATIM)
    add_custom_target(velinor_msvc_implib ALL DEPENDS ${VELINOR_MSVC_IMPLIB})
    add_dependencies(velinor_package velinor_msvc_implib)
    install(FILES ${VELINOR_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(STATUS "llvm-dlltool not found: the MSVC import library Velinor.lib is not made (package llvm)")
  endif()
endif()

install(EXPORT VelinorTargets NAMESPACE Velinor:: DESTINATION ${VELINOR_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VelinorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VelinorConfig.cmake
  INSTALL_DESTINATION ${VELINOR_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_DATADIR)
# A 32-bit package is not offered to a 64-bit consumer (nor the reverse):
# the version file compares the pointer size too.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VelinorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VelinorConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/VelinorConfigVersion.cmake
  DESTINATION ${VELINOR_INSTALL_CMAKEDIR})

if(NOT WIN32)
  # The prefix is taken from where the file lies, so an unpacked package
  # works wherever it is put.
  file(RELATIVE_PATH VELINOR_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" VELINOR_PC_TO_PREFIX "${VELINOR_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/velinor.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velinor.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velinor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
