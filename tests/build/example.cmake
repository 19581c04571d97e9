# The README's example call and examples/cmake make the icon for Apple
# targets only: on Linux their programs are built, with no icon, and
# nothing of quorrel is built that they do not link.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

# The README's lines, in a project of their own, as a user copies them:
# CMake looks for no quorrel, which it needs only for Apple targets.
file(READ ${SOURCE}/README.md readme)
string(REGEX MATCH "\n    add_executable\\(MyApp MACOSX_BUNDLE main.cpp\\)\n(    [^\n]*\n)*"
       lines "${readme}")
if(NOT lines MATCHES "if\\(APPLE\\)")
  fail("README.md: the example is not for Apple targets only" "${lines}")
endif()
string(REPLACE "\n    " "\n" lines "${lines}")
file(WRITE ${WORK}/readme/main.cpp "int main() { return 0; }\n")
file(COPY ${png_1x} ${png_2x} DESTINATION ${WORK}/readme)
file(WRITE ${WORK}/readme/CMakeLists.txt "cmake_minimum_required(VERSION 3.21)
project(MyApp LANGUAGES CXX)
${lines}")
step("configure the README's example" COMMAND ${CMAKE_COMMAND}
     -S ${WORK}/readme -B ${WORK}/readme-build)
step("build the README's example" COMMAND ${CMAKE_COMMAND}
     --build ${WORK}/readme-build)
absent("the README's example made an icon on Linux"
       ${WORK}/readme-build/MyApp.icns)

# examples/cmake, with quorrel installed and built within.
foreach(variant IN ITEMS installed within)
  set(build ${WORK}/${variant})
  if(variant STREQUAL "installed")
    set(options -DCMAKE_PREFIX_PATH=${PREFIX})
    set(want "")
  else()
    set(options -DQUORREL_SOURCE_DIR=${SOURCE})
    set(want quorrel/libUserPseudoRand.a)
  endif()
  step("configure examples/cmake (${variant})" COMMAND ${CMAKE_COMMAND}
       -S ${examples}/cmake -B ${build} ${options})
  step("build examples/cmake (${variant})" COMMAND ${CMAKE_COMMAND}
       --build ${build})
  step("roll" OUTPUT rolled COMMAND ${build}/dice)
  if(NOT rolled MATCHES "^[1-6]\n$")
    fail("the program rolled \"${rolled}\", not a number from 1 to 6")
  endif()
  absent("examples/cmake made an icon on Linux" ${build}/dice.icns)
  files_named(built ${build} "(quorrel|libUserPseudoRand[^/]*)")
  if(NOT "${built}" STREQUAL "${want}")
    fail("built of quorrel (${variant}): \"${built}\"; not \"${want}\"")
  endif()
endforeach()
