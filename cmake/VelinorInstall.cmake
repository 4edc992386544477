# What `cmake --install` puts in a prefix for host makers: the header, the
# library (on Windows the DLL, its mingw import library, the module
# definition file and an MSVC import library made from it), the example
# configuration, the host makers' text, a CMake package (find_package(Velinor),
# target Velinor::Velinor) and, on Linux, a pkg-config file. Nothing else of
# the tree is installed: the static core libraries are linked into the
# library, and tests, tools and benchmarks stay in the build tree.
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
install(FILES ${PROJECT_SOURCE_DIR}/config DESTINATION ${CMAKE_INSTALL_DATADIR}/velinor)
install(FILES ${PROJECT_SOURCE_DIR}/doc/HOST_MAKERS.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velinor)

if(WIN32)
  set(VELINOR_DEF_FILE ${PROJECT_SOURCE_DIR}/dll/win32/Velinor.def)
  install(FILES ${VELINOR_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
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
