# The layering check: every include of a project header under src/ must name the file's own
# layer or one below it. The layers, lowest first (text is used by every layer):
#
#   text <- io <- core <- schema <- semantic <- {edit, handlers} <- ffi,   io <- bsa <- ffi
#
# edit and handlers are siblings: neither includes the other. Only ffi (and the shared library's
# own source) includes the public header orvex.h. Run as `cmake -DSOURCE_DIR=<src> -P
# check_layers.cmake`; each offending include is printed as file:line and the check fails.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(below_text "")
set(below_io text)
set(below_core io text)
set(below_schema core io text)
set(below_semantic schema core io text)
set(below_edit semantic schema core io text)
set(below_handlers semantic schema core io text)
set(below_bsa io text)
set(below_ffi text io core schema semantic edit handlers bsa)
set(layers text io core schema semantic edit handlers bsa ffi)

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.h")
set(failures 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+/" folder "${source}")
  string(REGEX REPLACE "/$" "" layer "${folder}")
  if(NOT layer)
    set(layer ffi)  # the shared library's own source links the ffi layer whole
  endif()
  if(NOT layer IN_LIST layers)
    message(SEND_ERROR "${SOURCE_DIR}/${source}: folder `${layer}` is no layer")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    if(included STREQUAL "orvex.h")
      set(target ffi)
    elseif(included MATCHES "^([a-z_]+)/")
      set(target "${CMAKE_MATCH_1}")
    else()
      continue()  # a header beside the file, of its own layer
    endif()
    if(target STREQUAL layer OR target IN_LIST below_${layer})
      continue()
    endif()
    message(SEND_ERROR "${SOURCE_DIR}/${source}:${number}: layer `${layer}` includes \"${included}\" of layer `${target}`")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) break the layering")
endif()
