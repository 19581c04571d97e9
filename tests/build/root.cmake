# A fixture: quorrel built from its source for SYSTEM (aarch64, or macos on
# arm64) and installed into root-SYSTEM/usr beside the cases' folders, the
# target's system root that cross builds find the target's quorrel in.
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
step("configure" COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build
     ${toolchain} -DCMAKE_BUILD_TYPE=Release -DQUORREL_TESTS=OFF)
step("build" COMMAND ${CMAKE_COMMAND} --build ${WORK}/build
     --target quorrel UserPseudoRand docs)
step("install" COMMAND ${CMAKE_COMMAND} --install ${WORK}/build
     --prefix ${root}/usr)
