# Cross-build for 64-bit big-endian IBM Z Linux (Debian: g++-s390x-linux-gnu); tests run
# under qemu-s390x.
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(triple s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
