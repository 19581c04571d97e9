# quorrel_add_icns(<target> ICON_1X <png> ICON_2X <png> [OUTPUT <name.icns>])
#
# Packs the two PNG files (relative paths from the current source folder)
# into <target>.icns, or OUTPUT (relative to the current binary folder), at
# build time, before <target> is built; made again when either PNG or the
# command changes. A PNG that cannot be read fails the build with the
# command's message.
# The icon becomes a source of <target>, bound for an Apple bundle's
# Resources folder, and the bundle's icon file. Runs quorrel::quorrel, or
# QUORREL_EXECUTABLE where that is set.
#
# Included by quorrelConfig.cmake, and by quorrel's own CMakeLists.txt for
# projects that build quorrel with add_subdirectory or FetchContent.
include_guard(GLOBAL)
# The function keeps the policies set here, whatever its caller's. Under
# this one the Ninja generators rewrite the depfile's absolute paths as
# ninja names the files; without it ninja remakes the icon on every build.
if(POLICY CMP0116)
  cmake_policy(SET CMP0116 NEW)
endif()

# A cross build's imported quorrel::quorrel is for the other CPU: this names
# a command that runs on the build machine instead.
set(QUORREL_EXECUTABLE "" CACHE FILEPATH
    "The quorrel command that quorrel_add_icns runs, in place of quorrel::quorrel (a host build, for cross builds)")

function(quorrel_add_icns target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ICON_1X;ICON_2X;OUTPUT" "")
  set(usage "quorrel_add_icns(<target> ICON_1X <png> ICON_2X <png> [OUTPUT <name.icns>])")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorrel_add_icns: unknown arguments "
            "\"${arg_UNPARSED_ARGUMENTS}\"; usage: ${usage}")
  endif()
  foreach(key IN ITEMS ICON_1X ICON_2X)
    if("${arg_${key}}" STREQUAL "")
      message(FATAL_ERROR "quorrel_add_icns: ${key} <png> is missing; "
              "usage: ${usage}")
    endif()
  endforeach()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "quorrel_add_icns: no target \"${target}\"")
  endif()
  get_target_property(aliased "${target}" ALIASED_TARGET)
  if(aliased)
    set(target "${aliased}")
  endif()
  get_target_property(imported "${target}" IMPORTED)
  if(imported)
    message(FATAL_ERROR "quorrel_add_icns: \"${target}\" is imported; "
            "only a target built here can carry the icon")
  endif()
  # A custom command's output becomes a rule only for targets of its own
  # directory.
  get_target_property(target_dir "${target}" SOURCE_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "quorrel_add_icns: \"${target}\" was not made in "
            "this directory; call quorrel_add_icns where it is made")
  endif()

  if(NOT "${QUORREL_EXECUTABLE}" STREQUAL "")
    set(command ${QUORREL_EXECUTABLE})
  elseif(TARGET quorrel::quorrel)
    set(command quorrel::quorrel)
  else()
    message(FATAL_ERROR "quorrel_add_icns: no quorrel::quorrel target: "
            "find_package(quorrel) or add_subdirectory its source first, "
            "or set QUORREL_EXECUTABLE")
  endif()
  # A rebuilt command remakes the icon too; a name looked up on PATH at
  # build time is no file to depend on.
  list(GET command 0 program)
  set(program_depends)
  if(TARGET "${program}")
    set(program_depends "${program}")
  elseif(IS_ABSOLUTE "${program}")
    if(NOT EXISTS "${program}")
      message(FATAL_ERROR "quorrel_add_icns: QUORREL_EXECUTABLE names no "
              "file: ${program}")
    endif()
    set(program_depends "${program}")
  endif()

  if("${arg_OUTPUT}" STREQUAL "")
    set(arg_OUTPUT "${target}.icns")
  endif()
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(icon_1x "${arg_ICON_1X}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(icon_2x "${arg_ICON_2X}" ABSOLUTE
                         BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)
  get_filename_component(output_name "${output}" NAME)
  # The command makes no folder.
  file(MAKE_DIRECTORY "${output_dir}")

  # A PNG named in DEPENDS that has gone missing stops the build tool before
  # the command runs, with no word of what the command would say about it.
  # So the PNGs are dependencies through a depfile, which the command's run
  # rewrites: the tools remake an output whose depfile lists a changed or
  # missing file, and the command then reports it. A PNG in the build tree
  # is made by the build: DEPENDS makes sure that happens first.
  set(depends ${program_depends})
  set(depfile_args)
  if(CMAKE_VERSION VERSION_LESS 3.21 OR CMAKE_GENERATOR MATCHES "^Green Hills")
    list(APPEND depends "${icon_1x}" "${icon_2x}") # no DEPFILE here
  else()
    set(depfile_dir "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/quorrel_add_icns")
    set(depfile "${depfile_dir}/${target}-${output_name}.d")
    set(rule)
    foreach(path IN ITEMS "${output}" "${icon_1x}" "${icon_2x}")
      string(REPLACE "$" "$$" path "${path}")
      string(REGEX REPLACE "([ #])" "\\\\\\1" path "${path}")
      if("${rule}" STREQUAL "")
        set(rule "${path}:")
      else()
        string(APPEND rule " ${path}")
      endif()
    endforeach()
    foreach(png IN ITEMS "${icon_1x}" "${icon_2x}")
      get_source_file_property(generated "${png}" GENERATED)
      file(RELATIVE_PATH from_build "${CMAKE_BINARY_DIR}" "${png}")
      if(generated OR NOT (from_build MATCHES "^\\.\\./"
                           OR IS_ABSOLUTE "${from_build}"))
        list(APPEND depends "${png}")
      endif()
    endforeach()
    file(WRITE "${depfile}.in" "${rule}\n")
    set(depfile_args
        COMMAND "${CMAKE_COMMAND}" -E copy "${depfile}.in" "${depfile}"
        DEPFILE "${depfile}")
  endif()

  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${command} "${output}" "${icon_1x}" "${icon_2x}"
    ${depfile_args}
    DEPENDS ${depends}
    COMMENT "Packing ${output_name} for ${target}"
    VERBATIM)
  target_sources("${target}" PRIVATE "${output}")
  set_source_files_properties("${output}" PROPERTIES
                              MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties("${target}" PROPERTIES
                        MACOSX_BUNDLE_ICON_FILE "${output_name}")
endfunction()
