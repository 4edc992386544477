# The cross build must not see the build machine's whole /usr/include, only
# the header-only libraries it uses from there. velinor_host_headers(VAR
# entry...) makes a directory in the build tree with one symbolic link per
# entry (a header or a directory below /usr/include) and stores its path in
# VAR.
function(velinor_host_headers var)
  set(dir ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${dir})
  foreach(entry IN LISTS ARGN)
    set(source /usr/include/${entry})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${source} is missing (install the package that provides it)")
    endif()
    if(NOT EXISTS ${dir}/${entry})
      file(CREATE_LINK ${source} ${dir}/${entry} SYMBOLIC)
    endif()
  endforeach()
  set(${var} ${dir} PARENT_SCOPE)
endfunction()
