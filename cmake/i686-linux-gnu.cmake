# Cross-build for 32-bit x86 Linux (Debian: g++-i686-linux-gnu).
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-linux-gnu)
# An x86-64 kernel runs 32-bit programs itself; the target's own loader and
# libraries stand in for a 32-bit system, which the host need not have.
set(loader /usr/${triple}/lib/ld-linux.so.2)
if(EXISTS ${loader})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${loader} --library-path /usr/${triple}/lib)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
