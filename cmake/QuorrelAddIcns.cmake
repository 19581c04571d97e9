#[=======================================================================[.rst:
QuorrelAddIcns
--------------

Packs a macOS app's icon at build time with the ``quorrel`` command.
Brought by ``find_package(quorrel)``, and by quorrel's own
``CMakeLists.txt`` for projects that build quorrel within theirs
(``add_subdirectory``, ``FetchContent``).

Commands
^^^^^^^^

.. command:: quorrel_add_icns

  .. code-block:: cmake

    quorrel_add_icns(<target> ICON_1X <png> ICON_2X <png>
                     [OUTPUT <name.icns>] [NO_BUNDLE_ICON]
                     [OUTPUT_VARIABLE <var>])

  Packs two PNG files into an icon at build time, before ``<target>`` is
  built, and adds the icon to the target's sources, bound for an Apple
  bundle's ``Resources`` folder.  The icon is made again when either PNG or
  the command changes.  Call it in the directory that made ``<target>``.

  ``ICON_1X <png>``
    The 128x128 image.  A relative path is taken from the current source
    folder; in a file brought in with ``include()``, name it from
    ``${CMAKE_CURRENT_LIST_DIR}``.

  ``ICON_2X <png>``
    The 256x256 image, likewise.

  ``OUTPUT <name.icns>``
    The icon, relative to the current binary folder, whose folder is made;
    ``<target>.icns`` by default.

  ``NO_BUNDLE_ICON``
    Makes the icon, and puts it in ``Resources`` all the same, without
    setting the target's ``MACOSX_BUNDLE_ICON_FILE``: for a document's icon,
    say.  A target has one bundle icon: a call without this option on a
    target whose ``MACOSX_BUNDLE_ICON_FILE`` names another icon is an error.

  ``OUTPUT_VARIABLE <var>``
    Sets ``<var>`` to the icon's absolute path, for a project's own
    ``Info.plist`` template or install rules.

  Each PNG must begin with the PNG signature and an ``IHDR`` chunk of the
  size its slot takes; nothing more of it is read.  A PNG that exists when
  CMake configures the project, and that the build does not make, is
  checked then; every PNG is checked again each time the icon is made, so
  one that the build makes, or that changed since, fails the build.  A
  PNG that is missing or cannot be read when the icon is made fails the
  build with the command's own message.

  The custom target ``<target>_icns`` makes the target's icons alone:
  ``cmake --build <dir> --target <target>_icns``.  ``<target>`` depends on
  it.

  The command run is ``QUORREL_EXECUTABLE`` where that is set, else
  ``quorrel::quorrel``, which must run on the build machine: a cross
  build's configuration stops where it cannot, naming
  ``QUORREL_EXECUTABLE``.

Cache Variables
^^^^^^^^^^^^^^^

.. variable:: QUORREL_EXECUTABLE

  A quorrel command, run by ``quorrel_add_icns`` in place of
  ``quorrel::quorrel``: one that runs on the build machine, for a cross
  build whose ``quorrel::quorrel`` does not.  May be a list: an emulator
  and its arguments, then the command.
#]=======================================================================]

include_guard(GLOBAL)
cmake_policy(PUSH)
# The function keeps these policies whatever its caller's. Under CMP0116
# the Ninja generators rewrite the depfile's absolute paths as ninja names
# the files; without it ninja remakes the icon on every build.
cmake_policy(VERSION 3.21...3.28)

# The reason that PNG falls short of its slot, or nothing. Reads the 24
# bytes that hold the signature and the IHDR chunk's width and height.
function(_quorrel_png_problem out slot png)
  if(slot STREQUAL "ICON_1X")
    set(want 128)
  else()
    set(want 256)
  endif()
  file(READ "${png}" head LIMIT 24 HEX)
  set(problem "")
  if(NOT head MATCHES "^89504e470d0a1a0a........49484452(........)(........)$")
    string(CONCAT problem "${png} is not a PNG file (no PNG signature and "
           "IHDR chunk at its start); ${slot} must be a ${want}x${want} PNG")
  else()
    math(EXPR width "0x${CMAKE_MATCH_1}")
    math(EXPR height "0x${CMAKE_MATCH_2}")
    if(NOT (width EQUAL want AND height EQUAL want))
      string(CONCAT problem "${png} is ${width}x${height}; ${slot} must be "
             "${want}x${want}")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Both PNGs' problems in one message, as the command reports both inputs.
function(_quorrel_check_pngs icon_1x icon_2x)
  set(problems)
  foreach(slot IN ITEMS ICON_1X ICON_2X)
    if(slot STREQUAL "ICON_1X")
      set(png "${icon_1x}")
    else()
      set(png "${icon_2x}")
    endif()
    # A missing PNG, or a folder, is the command's to report.
    if(NOT "${png}" STREQUAL "" AND EXISTS "${png}"
       AND NOT IS_DIRECTORY "${png}")
      _quorrel_png_problem(problem ${slot} "${png}")
      if(problem)
        string(APPEND problems "\nquorrel_add_icns: ${problem}")
      endif()
    endif()
  endforeach()
  if(problems)
    string(SUBSTRING "${problems}" 1 -1 problems)
    message(FATAL_ERROR "${problems}")
  endif()
endfunction()

# Run as a script, just before the command packs the icon:
#   cmake -DQUORREL_ICON_1X=<png> -DQUORREL_ICON_2X=<png> -P <this file>
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _quorrel_check_pngs("${QUORREL_ICON_1X}" "${QUORREL_ICON_2X}")
  cmake_policy(POP)
  return()
endif()

set(QUORREL_EXECUTABLE "" CACHE FILEPATH
    "The quorrel command that quorrel_add_icns runs, in place of quorrel::quorrel (one that runs on the build machine, for cross builds)")

function(quorrel_add_icns target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_BUNDLE_ICON"
                        "ICON_1X;ICON_2X;OUTPUT;OUTPUT_VARIABLE" "")
  string(CONCAT usage "quorrel_add_icns(<target> ICON_1X <png> ICON_2X <png> "
         "[OUTPUT <name.icns>] [NO_BUNDLE_ICON] [OUTPUT_VARIABLE <var>])")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorrel_add_icns: unknown arguments "
            "\"${arg_UNPARSED_ARGUMENTS}\"; usage: ${usage}")
  endif()
  foreach(key IN ITEMS ICON_1X ICON_2X OUTPUT OUTPUT_VARIABLE)
    if(key MATCHES "^ICON_" AND "${arg_${key}}" STREQUAL "")
      message(FATAL_ERROR "quorrel_add_icns: ${key} <png> is missing; "
              "usage: ${usage}")
    elseif(key IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "quorrel_add_icns: ${key} has no value; "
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
            "this directory but in ${target_dir}; call quorrel_add_icns "
            "there")
  endif()

  if(NOT "${QUORREL_EXECUTABLE}" STREQUAL "")
    set(command ${QUORREL_EXECUTABLE})
  elseif(TARGET quorrel::quorrel)
    set(command quorrel::quorrel)
    _quorrel_command_runs_here()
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

  # Resources is one folder: two icons of one name would be one file there.
  get_target_property(icons "${target}" QUORREL_ICONS)
  foreach(icon IN LISTS icons)
    get_filename_component(name "${icon}" NAME)
    if(name STREQUAL output_name)
      message(FATAL_ERROR "quorrel_add_icns: \"${target}\" has an icon "
              "named ${output_name} already, ${icon}; give this one "
              "another OUTPUT")
    endif()
  endforeach()
  if(NOT arg_NO_BUNDLE_ICON)
    get_target_property(bundle_icon "${target}" MACOSX_BUNDLE_ICON_FILE)
    if(bundle_icon AND NOT bundle_icon STREQUAL output_name)
      message(FATAL_ERROR "quorrel_add_icns: \"${target}\" has its bundle "
              "icon already, ${bundle_icon} (MACOSX_BUNDLE_ICON_FILE); add "
              "NO_BUNDLE_ICON to make ${output_name} another icon of it")
    endif()
  endif()

  # A PNG in the build tree is made by the build, and checked once made.
  set(made_pngs)
  foreach(slot IN ITEMS 1x 2x)
    set(png "${icon_${slot}}")
    set(check_${slot} "${png}")
    get_source_file_property(generated "${png}" GENERATED)
    file(RELATIVE_PATH from_build "${CMAKE_BINARY_DIR}" "${png}")
    if(generated OR NOT (from_build MATCHES "^\\.\\./"
                         OR IS_ABSOLUTE "${from_build}"))
      list(APPEND made_pngs "${png}")
      set(check_${slot} "")
    endif()
  endforeach()
  _quorrel_check_pngs("${check_1x}" "${check_2x}")

  # The command makes no folder.
  file(MAKE_DIRECTORY "${output_dir}")

  # A PNG named in DEPENDS that has gone missing stops the build tool before
  # the command runs, with no word of what the command would say about it.
  # So the PNGs are dependencies through a depfile, which the command's run
  # rewrites: the tools remake an output whose depfile lists a changed or
  # missing file, and the command then reports it. A PNG that the build
  # makes is in DEPENDS, so that it is made first.
  set(depends ${program_depends})
  set(depfile_args)
  if(CMAKE_GENERATOR MATCHES "^Green Hills")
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
    list(APPEND depends ${made_pngs})
    file(WRITE "${depfile}.in" "${rule}\n")
    set(depfile_args
        COMMAND "${CMAKE_COMMAND}" -E copy "${depfile}.in" "${depfile}"
        DEPFILE "${depfile}")
  endif()

  # The sizes are checked again each time, as a PNG may have changed since
  # CMake looked at it.
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DQUORREL_ICON_1X=${icon_1x}"
            "-DQUORREL_ICON_2X=${icon_2x}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMAND ${command} "${output}" "${icon_1x}" "${icon_2x}"
    ${depfile_args}
    DEPENDS ${depends} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Packing ${output_name} for ${target}"
    VERBATIM)
  target_sources("${target}" PRIVATE "${output}")
  set_source_files_properties("${output}" PROPERTIES
                              MACOSX_PACKAGE_LOCATION Resources)
  set_property(TARGET "${target}" APPEND PROPERTY QUORREL_ICONS "${output}")
  if(NOT arg_NO_BUNDLE_ICON)
    set_target_properties("${target}" PROPERTIES
                          MACOSX_BUNDLE_ICON_FILE "${output_name}")
  endif()

  # The target depends on its icons' target, so that a generator that keeps
  # a rule per target (Makefiles, Xcode) makes each icon once, there.
  set(icons_target "${target}_icns")
  if(NOT TARGET "${icons_target}")
    add_custom_target("${icons_target}")
    set_target_properties("${icons_target}" PROPERTIES
                          QUORREL_ICONS_OF "${target}")
    add_dependencies("${target}" "${icons_target}")
  else()
    get_target_property(icons_of "${icons_target}" QUORREL_ICONS_OF)
    if(NOT icons_of STREQUAL target)
      message(FATAL_ERROR "quorrel_add_icns: a target \"${icons_target}\" "
              "exists already, where the icons of \"${target}\" would be "
              "made")
    endif()
  endif()
  target_sources("${icons_target}" PRIVATE "${output}")

  if(arg_OUTPUT_VARIABLE)
    set(${arg_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration where quorrel::quorrel cannot run on the build
# machine. The imported command's package says what it is built for; a
# command built here runs in a cross build only under an emulator.
function(_quorrel_command_runs_here)
  get_target_property(imported quorrel::quorrel IMPORTED)
  if(imported)
    get_target_property(foreign quorrel::quorrel QUORREL_FOREIGN)
    if(foreign)
      get_target_property(location quorrel::quorrel LOCATION)
      message(FATAL_ERROR "quorrel_add_icns: quorrel::quorrel, ${location}, "
              "is built for ${foreign} and cannot run on this build machine "
              "(${CMAKE_HOST_SYSTEM_PROCESSOR} ${CMAKE_HOST_SYSTEM_NAME}); "
              "set QUORREL_EXECUTABLE to a quorrel command that can, such as "
              "a build of quorrel for this machine")
    endif()
  elseif(CMAKE_CROSSCOMPILING)
    get_target_property(real quorrel::quorrel ALIASED_TARGET)
    if(NOT real)
      set(real quorrel::quorrel)
    endif()
    get_target_property(emulator "${real}" CROSSCOMPILING_EMULATOR)
    if(NOT emulator)
      message(FATAL_ERROR "quorrel_add_icns: quorrel::quorrel is built here "
              "for ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_SYSTEM_NAME}, which "
              "this build machine (${CMAKE_HOST_SYSTEM_PROCESSOR} "
              "${CMAKE_HOST_SYSTEM_NAME}) runs only under an emulator, and "
              "CMAKE_CROSSCOMPILING_EMULATOR names none; set "
              "QUORREL_EXECUTABLE to a quorrel command that runs here, such "
              "as a build of quorrel for this machine")
    endif()
  endif()
endfunction()

cmake_policy(POP)
