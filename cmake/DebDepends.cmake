# Run by cpack on the staged files (CPACK_PRE_BUILD_SCRIPTS). The command
# needs the C library alone, and of it the highest GLIBC_ symbol version it
# references: read from the binary, so that no dpkg-shlibdeps is needed.
set(bin
    ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QUORREL_BINARY})
execute_process(
  COMMAND ${CPACK_QUORREL_OBJDUMP} -p ${bin}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE headers)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CPACK_QUORREL_OBJDUMP} -p ${bin} failed")
endif()
# The dynamic loader is part of libc6 too; some CPUs' stack protector
# reads its guard from there.
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
foreach(lib IN LISTS needed)
  string(REGEX REPLACE "^NEEDED +" "" lib "${lib}")
  if(NOT lib MATCHES "^(libc\\.so\\.6|ld(64|-linux(-[a-z0-9_-]+)?)\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "${bin} needs more than the C library: ${lib}")
  endif()
endforeach()
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" versions "${headers}")
set(highest 0)
foreach(v IN LISTS versions)
  string(REPLACE "GLIBC_" "" v ${v})
  if(v VERSION_GREATER highest)
    set(highest ${v})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${highest})")
