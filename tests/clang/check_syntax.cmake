# Runs clang++ -fsyntax-only over one batch of library sources with a target's flags (written
# by CMakeLists.txt here); prints the command when clang refuses the code.
#
#   cmake -DCLANG=<clang++> -DFLAGS=<target flags file> -DOPTIONS=<clang options>
#         -DPROJECT_DIRS=<source and build dir> -DIMPLICIT_DIRS=<the compiler's own include dirs>
#         -DUNIT=<batch source> -P check_syntax.cmake
#
# A batch that passed is not checked again until the command or one of the files it read
# (sources, headers, the flags file, clang, this script) changes: <UNIT>.ok holds the command, and
# <UNIT>.d the files, as clang lists them.
cmake_minimum_required(VERSION 3.25)
include("${FLAGS}")  # include_dirs, definitions, options
list(REMOVE_DUPLICATES include_dirs)

# The project's folders are included as the build includes them; the compiler's own are left
# to clang (naming /usr/include with -I would reorder the standard library's headers); others,
# those of libraries found on the system, are system folders, as for the build.
set(args "")
foreach(dir IN LISTS include_dirs)
  if(dir STREQUAL "" OR dir IN_LIST IMPLICIT_DIRS)
    continue()
  endif()
  set(flag -isystem)
  foreach(project_dir IN LISTS PROJECT_DIRS)
    cmake_path(IS_PREFIX project_dir "${dir}" NORMALIZE inside)
    if(inside)
      set(flag -I)
    endif()
  endforeach()
  list(APPEND args ${flag} "${dir}")
endforeach()
foreach(definition IN LISTS definitions)
  if(NOT definition STREQUAL "")
    list(APPEND args "-D${definition}")
  endif()
endforeach()
list(APPEND args ${options} ${OPTIONS} -fsyntax-only "${UNIT}")
list(JOIN args " " command)
set(command "${CLANG} ${command}")

set(stamp "${UNIT}.ok")
set(deps "${UNIT}.d")
if(EXISTS "${stamp}" AND EXISTS "${deps}")
  file(READ "${stamp}" last_command)
  file(READ "${deps}" text)
  string(ASCII 1 space)
  string(REPLACE "\\\n" " " text "${text}")           # continued lines
  string(REGEX REPLACE "^[^:]*:" "" text "${text}")   # the target
  string(REPLACE "\\ " "${space}" text "${text}")      # escaped spaces in names, kept apart
  string(REGEX MATCHALL "[^ \t\r\n]+" inputs "${text}")
  set(changed NO)
  foreach(input IN LISTS inputs ITEMS "${FLAGS}" "${CLANG}" "${CMAKE_CURRENT_LIST_FILE}")
    string(REPLACE "${space}" " " input "${input}")
    if("${input}" IS_NEWER_THAN "${stamp}")
      set(changed YES)
      break()
    endif()
  endforeach()
  if(last_command STREQUAL command AND NOT changed)
    message(STATUS "Unchanged since it passed")
    return()
  endif()
endif()

# The stamp takes the time before clang reads anything, so an edit made meanwhile counts.
file(REMOVE "${stamp}")
file(WRITE "${stamp}.new" "${command}")
execute_process(COMMAND "${CLANG}" ${args} -MD -MF "${deps}" RESULT_VARIABLE failed)
if(failed)
  file(REMOVE "${stamp}.new")
  message(FATAL_ERROR "clang refuses the library's code:\n${command}")
endif()
file(RENAME "${stamp}.new" "${stamp}")
