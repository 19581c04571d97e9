# A PNG that the build makes is checked once made: one of the wrong size
# fails the build, saying so, and leaves no icon.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

set(build ${WORK}/build)
define(call CALL app ICON_1X ${build}/made.png ICON_2X ${png_2x})
step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build}
     -DCMAKE_PREFIX_PATH=${PREFIX} -DMADE_FROM=${png_2x} ${call})
step("build" COMMAND ${CMAKE_COMMAND} --build ${build}
     FAILS "quorrel_add_icns: ${build}/made.png is 256x256; ICON_1X must be 128x128")
absent("a made PNG of the wrong size left an icon" ${build}/app.icns)
