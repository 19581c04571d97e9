# A C project that builds quorrel within its own, for macOS, under
# GENERATOR: CMake finds each tool it asks for once quorrel's C++ is
# enabled; the icon is made by the build machine's command, the program is
# an arm64 one, and nothing of quorrel is built.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_generator()
need_zig()

set(app ${WORK}/app)
file(WRITE ${app}/main.c "int main(void) { return 0; }\n")
file(WRITE ${app}/CMakeLists.txt "cmake_minimum_required(VERSION 3.21)
project(app LANGUAGES C)
add_subdirectory([[${SOURCE}]] quorrel)
add_executable(app MACOSX_BUNDLE main.c)
quorrel_add_icns(app ICON_1X [[${png_1x}]] ICON_2X [[${png_2x}]])
")
set(build ${WORK}/build)
step("configure" COMMAND ${CMAKE_COMMAND} -S ${app} -B ${build} ${gen}
     ${macos} -DQUORREL_EXECUTABLE=${QUORREL})
step("build" COMMAND ${CMAKE_COMMAND} --build ${build})
same_icon("build" ${build}/app.icns)
# A 64-bit Mach-O program's magic and CPU, little-endian: arm64 is 0x100000c.
file(READ ${build}/app.app/Contents/MacOS/app head LIMIT 8 HEX)
if(NOT head STREQUAL "cffaedfe0c000001")
  fail("app.app/Contents/MacOS/app is no arm64 Mach-O program: ${head}")
endif()
files_named(built ${build} "(quorrel|libUserPseudoRand[^/]*)")
if(built)
  fail("built of quorrel: ${built}")
endif()
