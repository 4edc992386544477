# Checks that the network core's folders include only folders below them.
#
#   cmake -DSOURCE_DIR=<the core's src folder> -P CheckLayers.cmake
#
# The order, lowest first. A folder may include itself and any folder before
# it; a quoted include naming a later folder is an upward or sideways
# dependency and fails the check, as does a folder missing from the order
# (a new layer has to be placed before it can be used).
set(VELINOR_LAYERS
  wire          # pure codecs and byte layouts
  log           # the logging facade and its backends
  config        # the configuration file and its keys
  net           # socket helpers
  metrics       # the rate counter
  proxyfilter   # upstream connectors that open the server link
  link          # the server link
  proxy         # the local SOCKS4 listener and host connections
  mesh          # the peer protocol, its tables and the datagram service
  channel       # the data channel: glue of streams, timers, link and hosts
  engine        # the controller, the channel table, the loop
  status)       # figures the host polls, the detail window's model

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(faults 0)
file(GLOB folders RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${folder}")
    continue()
  endif()
  list(FIND VELINOR_LAYERS "${folder}" rank)
  if(rank LESS 0)
    message(SEND_ERROR "${folder}/: a folder not in the layer order")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
      list(FIND VELINOR_LAYERS "${target}" targetRank)
      if(targetRank LESS 0)
        # Not one of ours (a third-party header written with quotes).
        continue()
      endif()
      if(targetRank GREATER rank)
        string(STRIP "${line}" line)
        message(SEND_ERROR "${file}: ${line}: ${folder}/ may not include ${target}/ (above it)")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "CheckLayers: ${faults} include(s) against the layer order")
endif()
message(STATUS "CheckLayers: every include points down")
