# Cross-build for 64-bit big-endian IBM Z Linux (Debian: g++-s390x-linux-gnu).
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
# Tests run under user-mode QEMU where it is installed (Debian: qemu-user).
find_program(QEMU_S390X qemu-s390x)
if(QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_S390X} -L /usr/${triple})
endif()
