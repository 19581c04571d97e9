# Cross-build for 32-bit x86 Linux (Debian: g++-i686-linux-gnu).
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
#
# Tests run through the target's own loader and libraries where this kernel
# runs 32-bit programs itself (the host needs no 32-bit system), and under
# qemu-i386 where it refuses them (Exec format error). Found by trying: the
# loader must run the target's C library, which prints its banner, under an
# address-space limit, so that a kernel that hands 32-bit programs to QEMU
# (binfmt_misc) does not count. The cache or environment variable
# QUORREL_I686_RUNNER, set to loader or qemu, takes that one instead; the
# environment wins.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-linux-gnu)
set(qemu_cpu i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)

if(DEFINED ENV{QUORREL_I686_RUNNER})
  set(QUORREL_I686_RUNNER "$ENV{QUORREL_I686_RUNNER}")
endif()
if(NOT "${QUORREL_I686_RUNNER}" MATCHES "^(loader|qemu)?$")
  message(FATAL_ERROR
          "QUORREL_I686_RUNNER is ${QUORREL_I686_RUNNER}: loader, qemu or empty")
endif()
set(loader /usr/${triple}/lib/ld-linux.so.2 --library-path /usr/${triple}/lib)
set(runner qemu)
if(NOT "${QUORREL_I686_RUNNER}" STREQUAL "qemu")
  execute_process(
    COMMAND sh -c "ulimit -v 262144 && exec \"$@\"" sh ${loader}
            /usr/${triple}/lib/libc.so.6
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 60)
  string(STRIP "${err}" err)
  if(rc STREQUAL "0" AND out MATCHES "^GNU C Library")
    set(runner loader)
  elseif("${QUORREL_I686_RUNNER}" STREQUAL "loader")
    message(FATAL_ERROR "QUORREL_I686_RUNNER is loader, but the target's "
                        "loader does not run here (${rc}: ${err})")
  else()
    message(STATUS "The target's loader does not run here (${rc}: ${err}): "
                   "i686 programs run under QEMU")
  endif()
endif()

if(runner STREQUAL "loader")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${loader})
elseif(NOT QEMU_PROGRAM)
  message(FATAL_ERROR "i686 programs need qemu-i386 here (Debian: qemu-user)")
else()
  # Under qemu-i386 (Debian 12's 7.2) the child of a fork in a dynamically
  # linked program spins for ever. So cli_test never ends there, and the
  # native one runs the command's cases through QEMU instead; the other
  # tests fork too, and are linked statically, which forks fine.
  set(QUORREL_NATIVE_CLI_TEST ON)
  set(QUORREL_STATIC_TESTS ON)
endif()
