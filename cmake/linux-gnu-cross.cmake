# Shared part of the Linux cross toolchain files: set triple first, and
# qemu_cpu where QEMU names the CPU otherwise than CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
# Roots given with -DCMAKE_FIND_ROOT_PATH, such as a system root that holds
# the target's own libraries and packages, are searched too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${triple})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run under user-mode QEMU where it is installed (Debian: qemu-user).
if(NOT qemu_cpu)
  set(qemu_cpu ${CMAKE_SYSTEM_PROCESSOR})
endif()
find_program(QEMU_PROGRAM qemu-${qemu_cpu})
if(QEMU_PROGRAM AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/${triple})
endif()
