# PNG paths that hold characters each generator's files must escape, under
# GENERATOR: the icon is made once, and again only when a PNG changes. A
# PNG under a character that the generator cannot write is refused when
# CMake configures.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_generator()

set(hash "${WORK}/mac icons #1")
set(dollar "${WORK}/mac\$icons")
set(bar "${WORK}/mac|icons")
file(MAKE_DIRECTORY "${hash}" "${dollar}" "${bar}")
file(COPY ${png_1x} DESTINATION "${hash}")
file(COPY ${png_2x} DESTINATION "${dollar}")
file(COPY ${png_1x} DESTINATION "${bar}")

define(call CALL app ICON_1X "${bar}/icon_128.png" ICON_2X "${dollar}/icon_256.png")
step("configure with a PNG under |" COMMAND ${CMAKE_COMMAND} -S ${project}
     -B ${WORK}/refused ${gen} -DCMAKE_PREFIX_PATH=${PREFIX} ${call}
     FAILS "quorrel_add_icns: ${bar}/icon_128.png holds \"|\", which the ${GENERATOR} generator cannot write into its build files")

set(build ${WORK}/build)
define(call CALL app ICON_1X "${hash}/icon_128.png" ICON_2X "${dollar}/icon_256.png")
step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
     -DCMAKE_PREFIX_PATH=${PREFIX} ${call})
step("build" COMMAND ${CMAKE_COMMAND} --build ${build})
same_icon("build" ${build}/app.icns)
step("build with nothing changed" OUTPUT unchanged
     COMMAND ${CMAKE_COMMAND} --build ${build})
file(TOUCH "${dollar}/icon_256.png")
step("build with a PNG changed" OUTPUT changed
     COMMAND ${CMAKE_COMMAND} --build ${build})
said(none "${unchanged}" "Packing app.icns")
said(once "${changed}" "Packing app.icns")
if(NOT none EQUAL 0 OR NOT once EQUAL 1)
  fail("the icon was made ${none} times in a build with nothing changed, "
       "then ${once} with a PNG changed; not 0, then 1")
endif()
