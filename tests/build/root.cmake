# A fixture: quorrel for SYSTEM (aarch64, or macos on arm64) installed into
# root-SYSTEM/usr beside the cases' folders, the target's system root that
# cross builds find the target's quorrel in. It is built here from the
# source, or taken from the build folder that QUORREL_TEST_AARCH64_BUILD or
# QUORREL_TEST_MACOS_BUILD names (CI's, made for its own stages).
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

set(root ${cases}/root-${SYSTEM})
file(REMOVE_RECURSE ${root})
if(SYSTEM STREQUAL "aarch64")
  need_aarch64()
  set(toolchain ${arm})
else()
  need_zig()
  set(toolchain ${macos} -DQUORREL_MACOS_ARCH=aarch64)
endif()
string(TOUPPER "QUORREL_TEST_${SYSTEM}_BUILD" given)
set(build "$ENV{${given}}")
if(NOT EXISTS "${build}/CMakeCache.txt")
  set(build ${WORK}/build)
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build}
       ${toolchain} -DCMAKE_BUILD_TYPE=Release -DQUORREL_TESTS=OFF)
endif()
step("build" COMMAND ${CMAKE_COMMAND} --build ${build}
     --target quorrel UserPseudoRand docs)
step("install" COMMAND ${CMAKE_COMMAND} --install ${build}
     --prefix ${root}/usr)
