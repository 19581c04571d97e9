# Cross-build for macOS with zig 0.11, whose clang carries the macOS headers
# and libSystem's stubs; no test is built, as nothing here runs Mach-O.
#   cmake -S . -B build-macos-aarch64 --toolchain cmake/zig-macos.cmake \
#     -DQUORREL_MACOS_ARCH=aarch64 -DQUORREL_TESTS=OFF
# QUORREL_MACOS_ARCH is x86_64 or aarch64 (the default); QUORREL_ZIG is the
# zig program, else zig on PATH.
#
# zig is reached through wrapper scripts made in the build folder, not as
# CMAKE_CXX_COMPILER "zig;c++" (the rest going to CMAKE_CXX_COMPILER_ARG1):
# CMake 3.25 detects an Apple compiler's ABI with -Wl,-v, which zig refuses
# even when only compiling, and without that detection the pointer size
# stays unknown. The wrappers drop that argument, and give CMAKE_AR and
# CMAKE_RANLIB the single program they must be.
#
# Installed with quorrel's CMake package, it configures any project for
# macOS: --toolchain <prefix>/lib/cmake/quorrel/zig-macos.cmake.
set(CMAKE_SYSTEM_NAME Darwin)

if(NOT QUORREL_MACOS_ARCH)
  set(QUORREL_MACOS_ARCH aarch64)
endif()
if(QUORREL_MACOS_ARCH STREQUAL "aarch64")
  # As uname -m says on the Mac.
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(QUORREL_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR
          "QUORREL_MACOS_ARCH is ${QUORREL_MACOS_ARCH}: x86_64 or aarch64")
endif()

# try_compile reads this file again, in a folder of its own: it takes the
# wrappers already made.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORREL_MACOS_ARCH
     QUORREL_ZIG_WRAPPERS)
if(NOT QUORREL_ZIG_WRAPPERS)
  find_program(QUORREL_ZIG zig)
  if(NOT QUORREL_ZIG)
    message(FATAL_ERROR "zig 0.11 is needed: put it on PATH or give "
                        "-DQUORREL_ZIG=<path to zig>")
  endif()
  set(QUORREL_ZIG_WRAPPERS ${CMAKE_BINARY_DIR}/zig)
  foreach(tool cc c++ ar ranlib)
    file(CONFIGURE OUTPUT ${QUORREL_ZIG_WRAPPERS}/${tool} @ONLY CONTENT [=[
#!/bin/sh
for a do
    shift
    [ "$a" = -Wl,-v ] || set -- "$@" "$a"
done
exec '@QUORREL_ZIG@' @tool@ "$@"
]=])
  endforeach()
  # zig has none, and CMake stops without one once a second language is
  # enabled (a C project that builds quorrel, say). A build never runs it;
  # an install that would change a program's install names or RPATHs
  # fails, saying why.
  file(WRITE ${QUORREL_ZIG_WRAPPERS}/install_name_tool [=[
#!/bin/sh
echo "install_name_tool: zig 0.11 has none, so install names and RPATHs cannot be changed in this macOS build" >&2
exit 1
]=])
  foreach(tool cc c++ ar ranlib install_name_tool)
    file(CHMOD ${QUORREL_ZIG_WRAPPERS}/${tool} PERMISSIONS OWNER_READ
         OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
         WORLD_EXECUTE)
  endforeach()
endif()
set(CMAKE_C_COMPILER ${QUORREL_ZIG_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${QUORREL_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${QUORREL_ZIG_WRAPPERS}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${QUORREL_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "" FORCE)
set(CMAKE_INSTALL_NAME_TOOL ${QUORREL_ZIG_WRAPPERS}/install_name_tool
    CACHE FILEPATH "" FORCE)

# Given a target (--target= on every line), CMake identifies the compiler
# by compiling an object, and its checks build a library: linking a
# program, zig would first build its own libc++, minutes on two cores.
set(CMAKE_C_COMPILER_TARGET ${QUORREL_MACOS_ARCH}-macos)
set(CMAKE_CXX_COMPILER_TARGET ${QUORREL_MACOS_ARCH}-macos)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Nothing of this machine's is for the target: its headers and libraries
# are zig's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
