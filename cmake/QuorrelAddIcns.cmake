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
  size its slot takes; nothing more of it is read.  A PNG that the build
  does not make, one outside the build tree and not marked ``GENERATED``,
  must exist when CMake configures the project, and is checked then.
  Every PNG is checked again each time the icon is made, so one that the
  build makes, or that changed since, fails the build, and the icon it
  would have replaced is removed.  A PNG missing when the icon is to be
  made stops the build, which names it.  A PNG's path may hold any
  character but one that the generator cannot write into its build files:
  ``|`` with Ninja, ``:`` or ``|`` with Makefiles on Unix, refused when
  CMake configures.

  A project's own ``Info.plist`` template (``MACOSX_BUNDLE_INFO_PLIST``)
  names the bundle icon as CMake's does with ``${MACOSX_BUNDLE_ICON_FILE}``;
  one that spells out a name, such as ``<string>MyApp</string>``, must
  agree with the icon's: give ``OUTPUT MyApp.icns``.

  The custom target ``<target>_icns`` makes the target's icons alone:
  ``cmake --build <dir> --target <target>_icns``; for an Apple bundle it
  also puts them into the bundle's ``Resources``, which a build of
  ``<target>`` does only once the program is linked.  ``<target>``
  depends on it.

  The call makes the icon for any system: a project whose icon is only
  for its macOS bundle calls it under ``if(APPLE)``.

  The command run is ``QUORREL_EXECUTABLE`` where that is set, else
  ``quorrel::quorrel``, which must run on the build machine: a cross
  build's configuration stops where it cannot, naming
  ``QUORREL_EXECUTABLE``.

Cache Variables
^^^^^^^^^^^^^^^

.. variable:: QUORREL_EXECUTABLE

  The quorrel command that ``quorrel_add_icns`` runs in place of
  ``quorrel::quorrel``: one that runs on the build machine, for a cross
  build whose ``quorrel::quorrel`` does not.  A string, taken as given:
  the program, or a list of the program and its arguments, such as an
  emulator, its options, then the command.  A program named without a
  folder is looked up on the build machine's ``PATH`` when CMake
  configures, as a shell would, and nowhere else (not in
  ``CMAKE_PREFIX_PATH``, nor in a cross build's system root); a path must
  be absolute.  The configuration stops, naming
  the value, where the program is not found or cannot be run, or where
  the list's last item is an absolute path to no file.

  A build folder first configured when this was a ``FILEPATH`` holds the
  value as CMake rewrote it then, a name made a path in the folder CMake
  ran in: give ``-DQUORREL_EXECUTABLE=<command>`` once more to set it
  right.
#]=======================================================================]

include_guard(GLOBAL)
cmake_policy(PUSH)
# The function keeps these policies whatever its caller's.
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

# Sets out to both PNGs' problems, a line each, as the command reports both
# inputs; an empty PNG path is not checked.
function(_quorrel_check_pngs out icon_1x icon_2x)
  set(problems)
  foreach(slot IN ITEMS ICON_1X ICON_2X)
    if(slot STREQUAL "ICON_1X")
      set(png "${icon_1x}")
      set(want 128x128)
    else()
      set(png "${icon_2x}")
      set(want 256x256)
    endif()
    set(problem "")
    if("${png}" STREQUAL "")
    elseif(NOT EXISTS "${png}")
      set(problem "${png} does not exist; ${slot} must be a ${want} PNG")
    elseif(IS_DIRECTORY "${png}")
      set(problem "${png} is a folder; ${slot} must be a ${want} PNG")
    else()
      _quorrel_png_problem(problem ${slot} "${png}")
    endif()
    if(problem)
      string(APPEND problems "\nquorrel_add_icns: ${problem}")
    endif()
  endforeach()
  string(REGEX REPLACE "^\n" "" problems "${problems}")
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

# Run as a script, just before the command packs the icon:
#   cmake -DQUORREL_ICON_1X=<png> -DQUORREL_ICON_2X=<png>
#         -DQUORREL_OUTPUT=<icns> -P <this file>
# A PNG refused leaves no icon, as the command's own failures do: a stale
# one would pass for the new.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _quorrel_check_pngs(problems "${QUORREL_ICON_1X}" "${QUORREL_ICON_2X}")
  if(problems)
    file(REMOVE "${QUORREL_OUTPUT}")
    message(FATAL_ERROR "${problems}")
  endif()
  cmake_policy(POP)
  return()
endif()

set(QUORREL_EXECUTABLE "" CACHE STRING
    "The quorrel command that quorrel_add_icns runs in place of quorrel::quorrel, one that runs on the build machine: a program on PATH or an absolute path, or a list of an emulator, its arguments and the command")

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
    _quorrel_executable(command program_depends)
  elseif(TARGET quorrel::quorrel)
    set(command quorrel::quorrel)
    set(program_depends quorrel::quorrel)
    _quorrel_command_runs_here()
  else()
    message(FATAL_ERROR "quorrel_add_icns: no quorrel::quorrel target: "
            "find_package(quorrel) or add_subdirectory its source first, "
            "or set QUORREL_EXECUTABLE")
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

  # Characters that the generator's build files cannot hold in a file's
  # name: refused here, where the build tool would only fail on its own
  # files, naming none of them.
  set(unwritable "")
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(unwritable "|")
  elseif(CMAKE_GENERATOR MATCHES "Makefiles" AND NOT CMAKE_HOST_WIN32)
    set(unwritable ":|")
  endif()
  foreach(png IN ITEMS "${icon_1x}" "${icon_2x}")
    if(NOT unwritable STREQUAL "" AND png MATCHES "[${unwritable}]")
      message(FATAL_ERROR "quorrel_add_icns: ${png} holds \"${CMAKE_MATCH_0}\", "
              "which the ${CMAKE_GENERATOR} generator cannot write into its "
              "build files; move or rename it")
    endif()
  endforeach()

  # A PNG in the build tree is made by the build, and checked once made.
  foreach(slot IN ITEMS 1x 2x)
    set(png "${icon_${slot}}")
    set(check_${slot} "${png}")
    get_source_file_property(generated "${png}" GENERATED)
    file(RELATIVE_PATH from_build "${CMAKE_BINARY_DIR}" "${png}")
    if(generated OR NOT (from_build MATCHES "^\\.\\./"
                         OR IS_ABSOLUTE "${from_build}"))
      set(check_${slot} "")
    endif()
  endforeach()
  _quorrel_check_pngs(problems "${check_1x}" "${check_2x}")
  if(problems)
    if(problems MATCHES " does not exist; ")
      string(APPEND problems "\n(A PNG that the build makes is in the "
             "build tree, or marked GENERATED.)")
    endif()
    message(FATAL_ERROR "${problems}")
  endif()

  # The command makes no folder.
  file(MAKE_DIRECTORY "${output_dir}")

  # The PNGs are plain dependencies, which each generator writes out for
  # any character a path may hold; a PNG gone missing since stops the build
  # tool, which names it. The sizes are checked again each time, as a PNG
  # may have changed since CMake looked at it.
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DQUORREL_ICON_1X=${icon_1x}"
            "-DQUORREL_ICON_2X=${icon_2x}" "-DQUORREL_OUTPUT=${output}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMAND ${command} "${output}" "${icon_1x}" "${icon_2x}"
    DEPENDS "${icon_1x}" "${icon_2x}" ${program_depends}
            "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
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
  # The bundle gets its icons when the program is linked; <target>_icns
  # puts them there too, for a build that makes no program (a macOS build
  # from another system that has none of the app's libraries, say).
  if(APPLE)
    set(bundle "$<BOOL:$<TARGET_PROPERTY:${target},MACOSX_BUNDLE>>")
    set(resources "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/Resources")
    add_custom_command(TARGET "${icons_target}" POST_BUILD
      COMMAND "$<${bundle}:${CMAKE_COMMAND};-E;make_directory;${resources}>"
      COMMAND "$<${bundle}:${CMAKE_COMMAND};-E;copy_if_different;${output};${resources}/${output_name}>"
      COMMAND_EXPAND_LISTS
      VERBATIM)
  endif()

  if(arg_OUTPUT_VARIABLE)
    set(${arg_OUTPUT_VARIABLE} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# Sets out_command to QUORREL_EXECUTABLE with its program found on the
# build machine, and out_depends to the files whose change remakes the
# icon: that program, and the list's last item where that is a path.
function(_quorrel_executable out_command out_depends)
  set(command ${QUORREL_EXECUTABLE})
  list(GET command 0 program)
  set(given "quorrel_add_icns: QUORREL_EXECUTABLE is \"${QUORREL_EXECUTABLE}\"")
  # A variable of that name, here or in a caller, would end the search.
  unset(found)
  if(IS_ABSOLUTE "${program}")
    find_program(found NAMES "${program}" NO_CACHE NO_CMAKE_FIND_ROOT_PATH)
  elseif(NOT program MATCHES "[/\\]")
    # On PATH alone, as a shell looks: the prefixes that find_program()
    # searches first may hold the target's quorrel in a cross build.
    find_program(found NAMES "${program}" NO_DEFAULT_PATH PATHS ENV PATH
                 NO_CACHE NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT found)
    if(IS_ABSOLUTE "${program}")
      message(FATAL_ERROR "${given}: ${program} is no program that this "
              "build machine can run")
    endif()
    message(FATAL_ERROR "${given}: no program ${program} on this build "
            "machine's PATH; name one there, or give an absolute path")
  endif()
  list(REMOVE_AT command 0)
  list(PREPEND command "${found}")
  set(depends "${found}")
  list(LENGTH command length)
  if(length GREATER 1)
    list(GET command -1 last)
    if(IS_ABSOLUTE "${last}")
      if(NOT EXISTS "${last}" OR IS_DIRECTORY "${last}")
        message(FATAL_ERROR "${given}: no file ${last}")
      endif()
      list(APPEND depends "${last}")
    endif()
  endif()
  set(${out_command} "${command}" PARENT_SCOPE)
  set(${out_depends} "${depends}" PARENT_SCOPE)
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
    string(CONCAT use_another "set QUORREL_EXECUTABLE to a quorrel command "
           "that runs here, such as a build of quorrel for this machine "
           "(-DQUORREL_EXECUTABLE=quorrel for the one on PATH)")
    # No emulator runs Apple's systems' programs elsewhere.
    if(NOT emulator AND APPLE
       AND NOT CMAKE_HOST_SYSTEM_NAME STREQUAL "Darwin")
      message(FATAL_ERROR "quorrel_add_icns: quorrel::quorrel is built here "
              "for ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_SYSTEM_NAME}, which "
              "cannot run on this build machine "
              "(${CMAKE_HOST_SYSTEM_PROCESSOR} ${CMAKE_HOST_SYSTEM_NAME}); "
              "${use_another}")
    elseif(NOT emulator)
      message(FATAL_ERROR "quorrel_add_icns: quorrel::quorrel is built here "
              "for ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_SYSTEM_NAME}, which "
              "this build machine (${CMAKE_HOST_SYSTEM_PROCESSOR} "
              "${CMAKE_HOST_SYSTEM_NAME}) runs only under an emulator, and "
              "CMAKE_CROSSCOMPILING_EMULATOR names none; ${use_another}")
    endif()
  endif()
endfunction()

cmake_policy(POP)
