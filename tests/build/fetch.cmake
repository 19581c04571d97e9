# quorrel fetched from its source archive with the README's lines and built
# within a project, as VARIANT says.
#
# qt: by a Qt project whose minimum CMake is older than the policy on
# archives' times, everything in ALL: no warning; the project's AUTOMOC and
# the like stay out of quorrel's targets, which get no _autogen target;
# quorrel's tests and install rules stay out unless asked for, its CPack
# always.
#
# folders, folders_aarch64: by a project with folders of its own for its
# programs and libraries, under GENERATOR: quorrel's command is built, in
# quorrel's build folder, and not its library, which nothing links; in an
# aarch64 cross build whose QUORREL_EXECUTABLE is the build machine's
# command, nothing of quorrel is built.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_generator()
need_archive()

set(build ${WORK}/build)
define(call CALL app ${pngs})
if(VARIANT STREQUAL "qt")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
                  -DQT=ON -DQUORREL_URL=file://${archive} ${call}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0 AND log MATCHES "provided by \"Qt5\"")
    skip("no Qt 5 for CMake here")
  elseif(NOT rc EQUAL 0)
    fail("CMake stopped" "${log}")
  endif()
  if(log MATCHES "Warning" OR NOT log MATCHES "\n-- quorrel: AUTOMOC OFF, AUTOUIC OFF, AUTORCC OFF, MACOSX_BUNDLE OFF, WIN32_EXECUTABLE OFF\n")
    fail("fetching quorrel warned, or quorrel's targets took the Qt "
         "project's settings" "${log}")
  endif()
  step("build" COMMAND ${CMAKE_COMMAND} --build ${build})
  same_icon("build" ${build}/app.icns)
  if(NOT IS_DIRECTORY ${build}/app_autogen)
    fail("the Qt project ran no moc for its app")
  endif()
  absent("quorrel got an _autogen target"
         ${build}/_deps/quorrel-build/quorrel_autogen)
  step("build quorrel_autogen" FAILS "quorrel_autogen"
       COMMAND ${CMAKE_COMMAND} --build ${build} --target quorrel_autogen)
  step("install" COMMAND ${CMAKE_COMMAND} --install ${build}
       --prefix ${WORK}/installed-unasked)
  absent("quorrel installed unasked" ${WORK}/installed-unasked)
  absent("quorrel's tests were built" ${build}/_deps/quorrel-build/tests)
  absent("quorrel's CPack came along" ${build}/CPackConfig.cmake)
  step("configure, install asked for" COMMAND ${CMAKE_COMMAND} ${build}
       -DQUORREL_INSTALL=ON)
  step("build, install asked for" COMMAND ${CMAKE_COMMAND} --build ${build})
  step("install, asked for" COMMAND ${CMAKE_COMMAND} --install ${build}
       --prefix ${WORK}/installed)
  if(NOT EXISTS ${WORK}/installed/lib/cmake/quorrel/quorrelConfig.cmake)
    fail("quorrel's install rules, asked for, installed no CMake package")
  endif()
  absent("quorrel's CPack came along" ${build}/CPackConfig.cmake)
elseif(VARIANT MATCHES "^folders")
  set(cross)
  set(want _deps/quorrel-build/quorrel)
  if(VARIANT STREQUAL "folders_aarch64")
    need_aarch64()
    set(cross ${arm} -DQUORREL_EXECUTABLE=${QUORREL})
    set(want)
  endif()
  step("configure" COMMAND ${CMAKE_COMMAND} -S ${project} -B ${build} ${gen}
       ${cross} -DQUORREL_URL=file://${archive} ${call}
       -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${build}/bin
       -DCMAKE_LIBRARY_OUTPUT_DIRECTORY=${build}/lib
       -DCMAKE_ARCHIVE_OUTPUT_DIRECTORY=${build}/lib)
  step("build" COMMAND ${CMAKE_COMMAND} --build ${build})
  if(NOT EXISTS ${build}/bin/app)
    fail("the project's program is not in its own folder, ${build}/bin")
  endif()
  same_icon("build" ${build}/app.icns)
  files_named(built ${build} "(quorrel|libUserPseudoRand[^/]*)")
  if(NOT "${built}" STREQUAL "${want}")
    fail("built of quorrel: \"${built}\"; not \"${want}\"")
  endif()
else()
  fail("no variant ${VARIANT}")
endif()
