# examples/meson, with quorrel as a subproject through the README's wrap,
# its source archive quorrel's own, as VARIANT says:
#
# subproject: no quorrel on PATH: the subproject builds the command; the
#   icon has the expected bytes and is made by that command through
#   quorrel-icns; the program, linked with the subproject's module, rolls
#   a die. A PNG changed to the other slot's size fails the build, naming
#   it and its size, and removes the icon; a project set up with it stops,
#   saying so.
# installed: the installed command on PATH is taken, and none is built.
# aarch64: a cross build: the command is built for the build machine, the
#   program for aarch64, run under QEMU.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_program(meson meson)
need_program(ninja ninja)
need_archive()

set(options)
set(runner)
set(program ${WORK}/build/subprojects/${archive_folder}/quorrel)
if(VARIANT STREQUAL "installed")
  set(ENV{PATH} "${PREFIX}/bin:$ENV{PATH}")
  set(program ${PREFIX}/bin/quorrel)
elseif(VARIANT STREQUAL "aarch64")
  need_aarch64()
  file(WRITE ${WORK}/aarch64.ini "[binaries]
c = 'aarch64-linux-gnu-gcc'
cpp = 'aarch64-linux-gnu-g++'
ar = 'aarch64-linux-gnu-ar'
strip = 'aarch64-linux-gnu-strip'
exe_wrapper = ['${qemu_aarch64}', '-L', '/usr/aarch64-linux-gnu']

[host_machine]
system = 'linux'
cpu_family = 'aarch64'
cpu = 'aarch64'
endian = 'little'
")
  set(options --cross-file ${WORK}/aarch64.ini)
  set(runner ${qemu_aarch64} -L /usr/aarch64-linux-gnu)
endif()
# Where a quorrel is on PATH already, the subproject would take it: it is
# made to build its own.
find_program(on_path quorrel NO_CACHE)
if(on_path AND NOT VARIANT STREQUAL "installed")
  list(APPEND options --wrap-mode=forcefallback)
endif()

# The README's wrap, but for the archive's address and its hash.
file(STRINGS ${SOURCE}/README.md readme)
set(wrap "")
set(in_wrap FALSE)
foreach(line IN LISTS readme)
  if(line STREQUAL "    [wrap-file]")
    set(in_wrap TRUE)
  elseif(in_wrap AND NOT line MATCHES "^(    |$)")
    break()
  endif()
  if(in_wrap)
    string(REGEX REPLACE "^    " "" line "${line}")
    string(APPEND wrap "${line}\n")
  endif()
endforeach()
file(SHA256 ${archive} hash)
string(REGEX REPLACE "source_url = [^\n]*" "source_url = file://${archive}"
       wrap "${wrap}")
string(REGEX REPLACE "source_hash = [^\n]*" "source_hash = ${hash}"
       wrap "${wrap}")
if(NOT wrap MATCHES "directory = ${archive_folder}\n")
  fail("README.md: the wrap is not one for ${archive_folder}" "${wrap}")
endif()
file(COPY ${examples}/ DESTINATION ${WORK}/examples)
set(example ${WORK}/examples/meson)
file(WRITE ${example}/subprojects/quorrel.wrap "${wrap}")

set(build ${WORK}/build)
step("meson setup" OUTPUT log COMMAND ${meson} setup ${build} ${example}
     ${options})
step("ninja" OUTPUT log COMMAND ${ninja} -C ${build} -v)
made_by("ninja" "${log}" "${program}" "dice.icns")
same_icon("ninja" ${build}/dice.icns)
step("roll" OUTPUT rolled COMMAND ${runner} ${build}/dice)
if(NOT rolled MATCHES "^[1-6]\n$")
  fail("the program rolled \"${rolled}\", not a number from 1 to 6")
endif()
if(VARIANT STREQUAL "installed")
  absent("the subproject built a quorrel, though one is on PATH"
         ${build}/subprojects/${archive_folder}/quorrel)
elseif(VARIANT STREQUAL "aarch64")
  # An ELF program's machine, little-endian, at byte 18: 183 is aarch64.
  file(READ ${build}/dice machine OFFSET 18 LIMIT 2 HEX)
  file(READ ${program} native OFFSET 18 LIMIT 2 HEX)
  if(NOT machine STREQUAL "b700" OR native STREQUAL "b700")
    fail("the program is not for aarch64 (${machine}), or the command not "
         "for the build machine (${native})")
  endif()
endif()

set(one ${WORK}/examples/icon_128.png)
set(message "quorrel-icns: ${one} is 256x256; ICON_1X must be 128x128")
file(COPY_FILE ${png_2x} ${one})
step("ninja with a 256x256 PNG as 1x" FAILS "${message}"
     COMMAND ${ninja} -C ${build})
absent("a PNG of the wrong size left the icon it would have replaced"
       ${build}/dice.icns)
step("meson setup with a 256x256 PNG as 1x" FAILS "${message}"
     COMMAND ${meson} setup ${WORK}/refused ${example} ${options})

# As the icon is made, for a PNG that the build makes: the same check, the
# old icon removed; with the PNGs right, the command run.
need_program(python3 python3)
set(script ${SOURCE}/meson/quorrel-icns.py)
file(COPY_FILE ${expected} ${WORK}/old.icns)
step("quorrel-icns with a 256x256 PNG as 1x" FAILS "${message}"
     COMMAND ${python3} ${script} ${QUORREL} ${WORK}/old.icns ${one} ${png_2x})
absent("quorrel-icns left the icon it would have replaced" ${WORK}/old.icns)
step("quorrel-icns" COMMAND ${python3} ${script} ${QUORREL} ${WORK}/new.icns
     ${png_1x} ${png_2x})
same_icon("quorrel-icns" ${WORK}/new.icns)
