# A fixture: this build of quorrel installed into prefix/ beside the cases'
# folders, as the cases that find it installed take it.
include(${CMAKE_CURRENT_LIST_DIR}/case.cmake)

file(REMOVE_RECURSE ${PREFIX})
step("install" COMMAND ${CMAKE_COMMAND} --install ${BINARY} --prefix ${PREFIX})
