# Shared part of the Linux cross toolchain files: set triple first, and
# CMAKE_CROSSCOMPILING_EMULATOR where the target runs otherwise than under
# user-mode QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run under user-mode QEMU where it is installed (Debian: qemu-user).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QEMU_PROGRAM qemu-${CMAKE_SYSTEM_PROCESSOR})
  if(QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_PROGRAM} -L /usr/${triple})
  endif()
endif()
