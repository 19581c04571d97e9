# QUORREL_EXECUTABLE as given, under GENERATOR: a name is looked up on PATH
# alone, as a shell would, though the folder CMake runs in holds a folder
# of that name and CMAKE_PREFIX_PATH names a prefix whose bin/ holds a
# quorrel; a program with arguments of its own runs the command given.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)
need_generator()

file(COPY ${QUORREL} DESTINATION ${WORK}/path)
file(MAKE_DIRECTORY ${WORK}/here/quorrel)
set(ENV{PATH} "${WORK}/path:$ENV{PATH}")
define(call CALL app ${pngs})
foreach(executable IN ITEMS "quorrel" "env;QUORREL_GIVEN=1;${PREFIX}/bin/quorrel")
  list(GET executable 0 name)
  set(build ${WORK}/build-${name})
  define(given QUORREL_EXECUTABLE ${executable})
  step("configure with ${name}" IN ${WORK}/here COMMAND ${CMAKE_COMMAND}
       -S ${project} -B ${build} ${gen} -DCMAKE_PREFIX_PATH=${PREFIX} ${given}
       ${call})
  step("build with ${name}" OUTPUT log COMMAND ${CMAKE_COMMAND} --build ${build} -v)
  if(name STREQUAL "quorrel")
    made_by("QUORREL_EXECUTABLE=quorrel" "${log}" "${WORK}/path/quorrel"
            ${build}/app.icns)
  else()
    made_by("QUORREL_EXECUTABLE=${executable}" "${log}"
            "env QUORREL_GIVEN=1 ${PREFIX}/bin/quorrel" ${build}/app.icns)
  endif()
  same_icon("build with ${name}" ${build}/app.icns)
endforeach()
