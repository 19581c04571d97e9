# What cmake --install and cpack -G DEB put in place: the command, the
# pseudo-random module and its header, the CMake package that finds them,
# and on Unix the man page, changelog and copyright file. Included from the
# top-level CMakeLists.txt when QUORREL_INSTALL is on.

# Folders made by the install are 755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
install(TARGETS quorrel UserPseudoRand EXPORT quorrelTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# In a folder of its own, as its imported target's include path says: the
# module's name is too plain for the shared include folder.
install(FILES src/UserPseudoRand.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorrel)

# The CMake package, found by find_package(quorrel) under any prefix: every
# path in it is relative to its own folder. In the library folder, since
# the targets are built for one CPU.
include(CMakePackageConfigHelpers)
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/quorrel)
install(EXPORT quorrelTargets NAMESPACE quorrel:: DESTINATION ${package_dir})
# What the package is built for, for quorrelConfig.cmake to weigh against
# the build machine and the target of the project that finds it.
if(APPLE AND CMAKE_OSX_ARCHITECTURES)
  set(QUORREL_CPUS "${CMAKE_OSX_ARCHITECTURES}")
else()
  set(QUORREL_CPUS "${CMAKE_SYSTEM_PROCESSOR}")
endif()
configure_package_config_file(
  cmake/quorrelConfig.cmake.in ${PROJECT_BINARY_DIR}/quorrelConfig.cmake
  INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/quorrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion
  # A cross build takes the build machine's command whatever the target's
  # pointer size; the config refuses the library where it does not fit.
  ARCH_INDEPENDENT)
# With the toolchain file that configures a project for macOS from Linux.
install(FILES ${PROJECT_BINARY_DIR}/quorrelConfig.cmake
              ${PROJECT_BINARY_DIR}/quorrelConfigVersion.cmake
              cmake/QuorrelAddIcns.cmake cmake/zig-macos.cmake
        DESTINATION ${package_dir})
if(NOT WIN32)
  # Debian's way: documentation gzip'd without name or time, so that the
  # same sources always give the same bytes.
  find_program(GZIP gzip REQUIRED)
  # The changelog's top entry is the version being packed.
  file(STRINGS packaging/changelog latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^quorrel \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog begins with no entry for "
                        "${PROJECT_VERSION}: ${latest}")
  endif()
  set(docs)
  foreach(doc man/quorrel.1 packaging/changelog)
    get_filename_component(name ${doc} NAME)
    set(gz ${PROJECT_BINARY_DIR}/${name}.gz)
    add_custom_command(
      OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${doc} ${name}
      COMMAND ${GZIP} -9nf ${name}
      DEPENDS ${doc}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      VERBATIM)
    list(APPEND docs ${gz})
  endforeach()
  add_custom_target(docs ALL DEPENDS ${docs})
  install(FILES ${PROJECT_BINARY_DIR}/quorrel.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# CPack writes its configuration into the top build folder: a project that
# builds quorrel within its own keeps its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# cpack -G DEB in the build folder makes a Debian package of the above.
set(CPACK_PACKAGE_NAME quorrel)
set(CPACK_PACKAGE_VENDOR "quorrel developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "\
quorrel copies a 128x128 PNG image and its 256x256 double-density twin,
byte for byte, into an Apple icon container (icns) as its ic07 and ic13
elements, for building the icons of macOS applications on other systems.
It decodes nothing; it refuses an output path that names one of its inputs
and sizes that do not fit the container, and it writes the container beside
the output and renames it into place, so no partial icon is ever left.
.
For CMake builds, find_package(quorrel) gives the command as an imported
target and quorrel_add_icns(), which packs an application's icon at build
time, beside a toolchain file that configures a project for macOS with
zig; with them come a small pseudo-random module, the static library
UserPseudoRand, and its header.")
set(CPACK_PACKAGE_CONTACT "quorrel developers <quorrel@users.noreply.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# CPack names the build machine's CPU; a cross build's package names the
# target's. A native build keeps CPack's answer (dpkg's), which knows a
# 32-bit system on a 64-bit kernel.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  include(DebArchitecture)
  deb_architecture(${CMAKE_SYSTEM_PROCESSOR} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  # Refused when packing (cmake/DebPackage.cmake), not when building.
  set(CPACK_QUORREL_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
endif()
# The package's time stamps and its libc6 dependency are set at packaging
# time, from the commit and from the staged binary (cmake/DebPackage.cmake).
set(CPACK_QUORREL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_QUORREL_OBJDUMP ${CMAKE_OBJDUMP})
set(CPACK_QUORREL_BINARY ${CMAKE_INSTALL_BINDIR}/quorrel)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/DebPackage.cmake)
include(CPack)
