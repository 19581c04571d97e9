# The README's lines that configure quorrel's source for a user (to try the
# examples, to install, to make the Debian package) build no test, even
# where GoogleTest is installed.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

file(READ ${SOURCE}/README.md readme)
string(REGEX MATCHALL "cmake -S \\. -B build[^&`\n]*" lines "${readme}")
list(FILTER lines EXCLUDE REGEX "^cmake -S \\. -B build-")
list(LENGTH lines n)
if(n LESS 3)
  fail("README.md: not the lines that configure quorrel: ${lines}")
endif()
set(i 0)
foreach(line IN LISTS lines)
  math(EXPR i "${i} + 1")
  string(REPLACE "cmake -S . -B build" "" line "${line}")
  separate_arguments(args UNIX_COMMAND "${line}")
  set(build ${WORK}/build-${i})
  step("cmake -S . -B build${line}" COMMAND ${CMAKE_COMMAND} -S ${SOURCE}
       -B ${build} ${args})
  step("ctest -N" OUTPUT listed COMMAND ${CMAKE_CTEST_COMMAND} --test-dir
       ${build} -N)
  if(NOT listed MATCHES "Total Tests: 0\n" OR EXISTS ${build}/tests)
    fail("cmake -S . -B build${line}: tests are built" "${listed}")
  endif()
endforeach()
