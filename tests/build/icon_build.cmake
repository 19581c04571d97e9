# The project's program, which links quorrel's module, and its icon, built
# with quorrel found as VARIANT says: in a moved copy of the installed
# prefix (prefix) or of the unpacked Debian package (deb); built within
# (subdir); the installed one with QUORREL_EXECUTABLE naming another
# command (executable); in an aarch64 system root, the build machine's
# command named (root_aarch64); built within for aarch64 and run under the
# toolchain's emulator (within_aarch64). Checks that the icon has the
# expected bytes and was made by the command meant; that the program rolls
# a die; that the icon is made again, right, when either PNG changes, and
# when the command does; that a PNG changed to the other slot's size fails
# the build, saying so, and removes the icon; and that a PNG gone missing
# fails the build, which names it.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

set(build ${WORK}/build)
set(runner)
set(options)
if(VARIANT STREQUAL "prefix" OR VARIANT STREQUAL "deb")
  if(VARIANT STREQUAL "prefix")
    set(tree ${PREFIX})
  else()
    need_env(deb QUORREL_TEST_DEB_TREE "unpacked Debian package of quorrel")
    set(tree ${deb}/usr)
  endif()
  # Found from any prefix: nothing in the package names the folders it was
  # built from, and a copy elsewhere is taken whole.
  file(GLOB package_files ${tree}/lib/cmake/quorrel/*)
  foreach(file IN LISTS package_files)
    file(READ ${file} text)
    foreach(folder IN ITEMS "${SOURCE}" "${BINARY}")
      string(FIND "${text}" "${folder}" at)
      if(NOT at EQUAL -1)
        fail("${file} names ${folder}, where it was built")
      endif()
    endforeach()
  endforeach()
  file(COPY ${tree}/ DESTINATION ${WORK}/moved)
  set(tree ${WORK}/moved)
  set(program ${tree}/bin/quorrel)
  set(options -DCMAKE_PREFIX_PATH=${tree})
elseif(VARIANT STREQUAL "subdir")
  need_program(ninja ninja)
  set(program ${build}/quorrel/quorrel)
  set(options -G Ninja -DQUORREL_SOURCE_DIR=${SOURCE})
elseif(VARIANT STREQUAL "executable")
  file(COPY ${QUORREL} DESTINATION ${WORK}/bin)
  set(program ${WORK}/bin/quorrel)
  set(options -DCMAKE_PREFIX_PATH=${PREFIX} -DQUORREL_EXECUTABLE=${program})
elseif(VARIANT STREQUAL "root_aarch64")
  need_aarch64()
  set(root ${cases}/root-aarch64)
  file(COPY ${QUORREL} DESTINATION ${WORK}/bin)
  set(program ${WORK}/bin/quorrel)
  set(runner ${qemu_aarch64} -L /usr/aarch64-linux-gnu)
  set(options ${arm} -DCMAKE_FIND_ROOT_PATH=${root}
              -DQUORREL_EXECUTABLE=${program})
elseif(VARIANT STREQUAL "within_aarch64")
  need_aarch64()
  need_program(ninja ninja)
  set(program ${build}/quorrel/quorrel)
  set(runner ${qemu_aarch64} -L /usr/aarch64-linux-gnu)
  set(options -G Ninja ${arm} -DQUORREL_SOURCE_DIR=${SOURCE})
else()
  fail("no variant ${VARIANT}")
endif()

copy_pngs(${WORK}/pngs)
set(one ${WORK}/pngs/icon_128.png)
set(two ${WORK}/pngs/icon_256.png)
set(icon ${build}/app.icns)
define(call CALL app ICON_1X ${one} ICON_2X ${two})
step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build}
     ${options} -DLINK=ON ${call}
     "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror")
if(VARIANT MATCHES "^(prefix|deb|root_aarch64)$")
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^quorrel_DIR:PATH=")
  set(want ${tree}/lib/cmake/quorrel)
  if(VARIANT STREQUAL "root_aarch64")
    set(want ${root}/usr/lib/cmake/quorrel)
  endif()
  if(NOT found STREQUAL "quorrel_DIR:PATH=${want}")
    fail("quorrel was not found in ${want}: ${found}")
  endif()
endif()
step("build" OUTPUT log COMMAND ${CMAKE_COMMAND} --build ${build} -v)
made_by("build" "${log}" "${program}" "${icon}")
same_icon("build" ${icon})
step("roll" OUTPUT rolled COMMAND ${runner} ${build}/app)
if(NOT rolled MATCHES "^[1-6]\n$")
  fail("the program rolled \"${rolled}\", not a number from 1 to 6")
endif()

# Made again, right, when either PNG changes.
foreach(png IN ITEMS ${one} ${two})
  file(READ ${icon} before HEX)
  file(APPEND ${png} "changed")
  step("build after a change" COMMAND ${CMAKE_COMMAND} --build ${build})
  step("pack" COMMAND ${QUORREL} ${WORK}/changed.icns ${one} ${two})
  file(READ ${icon} after HEX)
  file(READ ${WORK}/changed.icns want HEX)
  if(after STREQUAL before OR NOT after STREQUAL want)
    fail("the icon was not made again, right, when ${png} changed")
  endif()
endforeach()

# A PNG of the other slot's size fails the build and removes the icon.
file(COPY_FILE ${png_2x} ${one})
step("build with a 256x256 PNG as 1x" COMMAND ${CMAKE_COMMAND} --build ${build}
     FAILS "quorrel_add_icns: ${one} is 256x256; ICON_1X must be 128x128")
absent("a PNG of the wrong size left the icon it would have replaced" ${icon})

# Made again when the command changes.
file(COPY_FILE ${png_1x} ${one})
step("build" COMMAND ${CMAKE_COMMAND} --build ${build})
file(TOUCH ${program})
step("build after the command changed" OUTPUT log
     COMMAND ${CMAKE_COMMAND} --build ${build} -v)
made_by("build after the command changed" "${log}" "${program}" "${icon}")

# A PNG gone missing fails the build, which names it.
file(REMOVE ${two})
step("build without ${two}" FAILS "${two}"
     COMMAND ${CMAKE_COMMAND} --build ${build})
