# Two icons of one program under GENERATOR: a document's icon, through an
# alias, from a PNG that the build makes, then the bundle's, into a folder
# of the build tree, with a name and a variable of its own. The program's
# <target>_icns makes both icons and nothing else; the whole build makes
# the program too.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_generator()

set(build ${WORK}/build)
define(call CALL app_alias ICON_1X ${build}/made.png ICON_2X ${png_2x}
       NO_BUNDLE_ICON OUTPUT doc.icns)
define(call2 CALL2 app ICON_1X ${png_1x} ICON_2X ${png_2x}
       OUTPUT icons/app.icns OUTPUT_VARIABLE icon_path)
step("configure" OUTPUT log COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build}
     ${gen} -DCMAKE_PREFIX_PATH=${PREFIX} ${call} ${call2})
string(REGEX MATCHALL "-- (app|icon_path): [^\n]*" set "${log}")
string(JOIN "\n" set ${set})
string(JOIN "\n" want
  "-- app: MACOSX_BUNDLE_ICON_FILE app.icns, doc.icns in Resources"
  "-- app: MACOSX_BUNDLE_ICON_FILE app.icns, icons/app.icns in Resources"
  "-- icon_path: ${build}/icons/app.icns")
if(NOT set STREQUAL want)
  fail("not the icons, bundle icon and path asked for:\n${set}\nbut:\n${want}")
endif()
step("build app_icns" COMMAND ${CMAKE_COMMAND} --build ${build} --target app_icns)
same_icon("app_icns" ${build}/doc.icns)
same_icon("app_icns" ${build}/icons/app.icns)
absent("the target app_icns built the program app too" ${build}/app)
step("build" COMMAND ${CMAKE_COMMAND} --build ${build})
if(NOT EXISTS ${build}/app)
  fail("the whole build did not make the program app")
endif()
