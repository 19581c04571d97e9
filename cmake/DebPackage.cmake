# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(CPACK_QUORREL_PROCESSOR AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  message(FATAL_ERROR "No Debian architecture is known for "
          "${CPACK_QUORREL_PROCESSOR}: configure with "
          "-DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=<arch>")
endif()

# Every time stamp in the package is the commit's, so that two builds of one
# commit give the same bytes; sources outside git take a fixed one.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch 1796947200) # 2026-12-11, the first release
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${CPACK_QUORREL_SOURCE_DIR}
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^[0-9]+$")
      set(epoch ${out})
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebDepends.cmake)
