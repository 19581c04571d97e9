# One row of refused_calls.cmake, ROW: CMake configures the project with
# the installed quorrel and stops, saying the row's message.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

set(ex ${examples})
set(png ${CMAKE_CURRENT_LIST_DIR}/png)
set(build ${WORK}/build)
set(work ${WORK})
function(refused name)
  if(NOT name STREQUAL ROW)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MESSAGE" "CALL;CALL2;EXECUTABLE")
  define(call CALL ${arg_CALL})
  define(call2 CALL2 ${arg_CALL2})
  define(executable QUORREL_EXECUTABLE ${arg_EXECUTABLE})
  step("configure" FAILS "${arg_MESSAGE}" COMMAND
       ${CMAKE_COMMAND} -S ${project} -B ${build} -DCMAKE_PREFIX_PATH=${PREFIX}
       ${call} ${call2} ${executable})
  set(found TRUE PARENT_SCOPE)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/refused_calls.cmake)
if(NOT found)
  fail("no row ${ROW} in refused_calls.cmake")
endif()
