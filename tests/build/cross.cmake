# Cross builds for 64-bit Arm Linux and for macOS, with toolchains that
# find packages in the target's system root only, as VARIANT says:
#
# aarch64_package_dir, macos_package_dir: the build machine's quorrel,
#   named with quorrel_DIR, packs the icon of a program of the other CPU.
# aarch64_path: ... found on PATH by a project that looks for it outside
#   the root.
# aarch64_library_refused, macos_library_refused: the build machine's
#   library, refused once, when a program that links it is built; the
#   icon alone is made.
# aarch64_target_command, macos_target_command: the target's quorrel in its
#   system root: its command refused when CMake configures.
# macos_target_root: ... the build machine's command named in its place:
#   the icon made alone, and the project's own Info.plist template, which
#   CMake fills when it configures, names it.
# macos_within_refused: quorrel built within the project for macOS, which
#   no emulator runs, refused unless QUORREL_EXECUTABLE names the build
#   machine's command.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_generator()

set(build ${WORK}/build)
set(package ${PREFIX}/lib/cmake/quorrel)
cmake_host_system_information(RESULT cpu QUERY OS_PLATFORM)
define(call CALL app ${pngs})
if(VARIANT MATCHES "^aarch64")
  need_aarch64()
  set(toolchain ${arm})
  set(target "aarch64 Linux")
else()
  need_zig()
  set(toolchain ${macos})
  set(target "arm64 Darwin")
endif()
string(REGEX REPLACE "_.*" "" system ${VARIANT})
set(root ${cases}/root-${system})

# Fails the case unless the build's log shows the icon made right by the
# installed command, and unless a macOS bundle's Info.plist, where CMake
# wrote one, names it.
function(icon_made_here log)
  made_by("the build machine's quorrel" "${log}" "${PREFIX}/bin/quorrel"
          ${build}/app.icns)
  same_icon("the build machine's quorrel" ${build}/app.icns)
  set(plist ${build}/app.app/Contents/Info.plist)
  if(EXISTS ${plist})
    file(READ ${plist} text)
    if(NOT text MATCHES "<key>CFBundleIconFile</key>[ \t\n]*<string>app.icns</string>")
      fail("the bundle's Info.plist does not name app.icns" "${text}")
    endif()
  endif()
endfunction()

if(VARIANT MATCHES "_package_dir$")
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
       ${toolchain} -Dquorrel_DIR=${package} ${call})
  if(system STREQUAL "aarch64")
    step("build" OUTPUT log COMMAND ${CMAKE_COMMAND} --build ${build} -v)
    # An ELF program's machine, little-endian, at byte 18: 183 is aarch64.
    file(READ ${build}/app machine OFFSET 18 LIMIT 2 HEX)
    if(NOT machine STREQUAL "b700")
      fail("app is no aarch64 program (ELF machine ${machine})")
    endif()
  else()
    step("build app_icns" OUTPUT log
         COMMAND ${CMAKE_COMMAND} --build ${build} --target app_icns -v)
    if(NOT EXISTS ${build}/app.app/Contents/Info.plist)
      fail("CMake wrote no Info.plist for the macOS bundle")
    endif()
  endif()
  icon_made_here("${log}")
elseif(VARIANT STREQUAL "aarch64_path")
  set(ENV{PATH} "${PREFIX}/bin:$ENV{PATH}")
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
       ${toolchain} -DFIND_ARGS=NO_CMAKE_FIND_ROOT_PATH ${call})
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^quorrel_DIR:PATH=")
  if(NOT found STREQUAL "quorrel_DIR:PATH=${package}")
    fail("a project looking outside the root did not find quorrel on PATH: "
         "${found}")
  endif()
  step("build app_icns" OUTPUT log
       COMMAND ${CMAKE_COMMAND} --build ${build} --target app_icns -v)
  icon_made_here("${log}")
elseif(VARIANT MATCHES "_library_refused$")
  set(message "quorrel::UserPseudoRand from ${package} is built for ${cpu} Linux and cannot be linked into this build for ${target}")
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
       ${toolchain} -Dquorrel_DIR=${package} -DLINK=ON ${call})
  step("build" OUTPUT log FAILS "${message}"
       COMMAND ${CMAKE_COMMAND} --build ${build} -v)
  said(n "${log}" "${message}")
  if(NOT n EQUAL 1)
    fail("the build said \"${message}\" ${n} times, not once" "${log}")
  endif()
  step("build app_icns" COMMAND ${CMAKE_COMMAND} --build ${build}
       --target app_icns)
  same_icon("build app_icns" ${build}/app.icns)
elseif(VARIANT MATCHES "_target_command$")
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
       ${toolchain} -DCMAKE_FIND_ROOT_PATH=${root} -DLINK=ON ${call}
       FAILS "quorrel_add_icns: quorrel::quorrel, ${root}/usr/bin/quorrel, is built for ${target} and cannot run on this build machine (${cpu} Linux); set QUORREL_EXECUTABLE")
elseif(VARIANT STREQUAL "macos_target_root")
  file(COPY ${examples}/cmake ${png_1x} ${png_2x} DESTINATION ${WORK}/example)
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${WORK}/example/cmake
       -B ${build} ${gen} ${toolchain} -DCMAKE_FIND_ROOT_PATH=${root}
       -DQUORREL_EXECUTABLE=${QUORREL})
  file(STRINGS ${build}/CMakeCache.txt found REGEX "^quorrel_DIR:PATH=")
  if(NOT found STREQUAL "quorrel_DIR:PATH=${root}/usr/lib/cmake/quorrel")
    fail("the target's quorrel was not found in its root: ${found}")
  endif()
  step("build dice_icns" COMMAND ${CMAKE_COMMAND} --build ${build}
       --target dice_icns)
  same_icon("build dice_icns" ${build}/dice.icns)
  file(READ ${build}/dice.app/Contents/Info.plist text)
  if(NOT text MATCHES "<key>CFBundleIconFile</key>[ \t\n]*<string>dice.icns</string>")
    fail("the bundle's Info.plist does not name dice.icns" "${text}")
  endif()
elseif(VARIANT STREQUAL "macos_within_refused")
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${examples}/cmake -B ${build}
       ${gen} ${toolchain} -DQUORREL_SOURCE_DIR=${SOURCE}
       FAILS "quorrel_add_icns: quorrel::quorrel is built here for arm64 Darwin, which cannot run on this build machine (${cpu} Linux); set QUORREL_EXECUTABLE to a quorrel command that runs here, such as a build of quorrel for this machine (-DQUORREL_EXECUTABLE=quorrel for the one on PATH)")
else()
  fail("no variant ${VARIANT}")
endif()
