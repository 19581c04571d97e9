# What every build case begins with. CTest runs a case as
#   cmake -DCASE=<name> -DSOURCE=<quorrel's source> -DQUORREL=<its command>
#         -DWORK=<folder> [-DGENERATOR=<generator>] [-DPREFIX=<install>]
#         [-D<the case's own>=...] -P <case>.cmake
# and the case's script includes this file first. WORK is emptied; it then
# holds the case's projects, builds and logs, and expected.icns, the
# examples packed by QUORREL, the bytes that every icon must have.
#
# A case that needs what this machine lacks (Ninja, Meson, Qt, a cross
# compiler, zig, the unpacked Debian package) is skipped, saying why. Where
# QUORREL_BUILD_CASES is "all" in the environment, as CI sets it, it fails
# instead: there nothing may be missing.
cmake_minimum_required(VERSION 3.21)

set(examples ${SOURCE}/examples)
# The folder of every case's folder, where fixtures leave what cases share.
get_filename_component(cases ${WORK} DIRECTORY)
set(project ${CMAKE_CURRENT_LIST_DIR}/project)
set(png_1x ${examples}/icon_128.png)
set(png_2x ${examples}/icon_256.png)
set(pngs ICON_1X ${png_1x} ICON_2X ${png_2x})
set(gen)
if(GENERATOR)
  set(gen -G "${GENERATOR}")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(expected ${WORK}/expected.icns)
execute_process(COMMAND "${QUORREL}" "${expected}" "${png_1x}" "${png_2x}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${QUORREL} does not pack the examples: ${rc}")
endif()

# Skips the rest of the case, saying why; where every case must run, fails
# it. A macro, so that it ends the script: call it at the top level only.
macro(skip why)
  if("$ENV{QUORREL_BUILD_CASES}" STREQUAL "all")
    message(FATAL_ERROR "${CASE} cannot run here: ${why} (QUORREL_BUILD_CASES "
            "is \"all\": every build case must run)")
  endif()
  message("build case skipped: ${why}")
  return()
endmacro()

# Sets var to the program found on PATH by name, or skips the case.
macro(need_program var name)
  find_program(${var} ${name} NO_CACHE)
  if(NOT ${var})
    skip("no ${name} on PATH")
  endif()
endmacro()

# Sets var to the path that the environment variable names, or skips the
# case, saying what that variable is for.
macro(need_env var name what)
  set(${var} "$ENV{${name}}")
  if("${${var}}" STREQUAL "" OR NOT EXISTS "${${var}}")
    skip("${name} names no ${what}")
  endif()
endmacro()

# Skips the case where GENERATOR's build tool is missing.
macro(need_generator)
  if(GENERATOR STREQUAL "Ninja")
    need_program(ninja ninja)
  elseif(GENERATOR STREQUAL "Unix Makefiles")
    need_program(make make)
  endif()
endmacro()

# zig 0.11, from QUORREL_TEST_ZIG, with its caches in ZIG_GLOBAL_CACHE_DIR
# where that is set, else in a folder beside the cases' that later runs
# take up again.
macro(need_zig)
  need_env(zig QUORREL_TEST_ZIG "zig 0.11 program")
  if("$ENV{ZIG_GLOBAL_CACHE_DIR}" STREQUAL "")
    set(ENV{ZIG_GLOBAL_CACHE_DIR} ${cases}/zig-cache)
    set(ENV{ZIG_LOCAL_CACHE_DIR} ${cases}/zig-cache)
  endif()
  set(macos --toolchain ${SOURCE}/cmake/zig-macos.cmake -DQUORREL_ZIG=${zig})
endmacro()

# The aarch64 cross toolchain, and QEMU to run its programs.
macro(need_aarch64)
  need_program(aarch64_gxx aarch64-linux-gnu-g++)
  need_program(qemu_aarch64 qemu-aarch64)
  set(arm --toolchain ${SOURCE}/cmake/aarch64-linux-gnu.cmake)
endmacro()

# Ends the case as failed, saying why, after the output that shows it.
function(fail why)
  if(ARGC GREATER 1)
    message("${ARGV1}")
  endif()
  message(FATAL_ERROR "${CASE}: ${why}")
endfunction()

# step(<what> [IN <dir>] [FAILS <text>] [OUTPUT <var>] COMMAND <command>...)
# Runs the command, from <dir> if given, its output and errors in
# WORK/<what>.log and in <var>. Without FAILS the case fails unless the
# command succeeds; with it, unless the command fails saying <text>, where a
# run of blanks and line breaks in the output counts as one space.
function(step what)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IN;FAILS;OUTPUT" "COMMAND")
  set(dir "${WORK}")
  if(arg_IN)
    set(dir "${arg_IN}")
  endif()
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[^A-Za-z0-9_.-]+" "-" log "${what}")
  file(WRITE "${WORK}/${log}.log" "${out}")
  if(NOT DEFINED arg_FAILS)
    if(NOT rc STREQUAL "0")
      fail("${what}: ended with ${rc}" "${out}")
    endif()
  else()
    if(rc STREQUAL "0")
      fail("${what}: succeeded, though it should fail saying "
           "\"${arg_FAILS}\"" "${out}")
    endif()
    said(n "${out}" "${arg_FAILS}")
    if(n EQUAL 0)
      fail("${what}: ended with ${rc}, without \"${arg_FAILS}\"" "${out}")
    endif()
  endif()
  if(arg_OUTPUT)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# Sets n to the times that output says text, a run of blanks and line
# breaks counting as one space.
function(said n output text)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(LENGTH "${text}" length)
  set(count 0)
  string(FIND "${output}" "${text}" at)
  while(at GREATER -1 AND length GREATER 0)
    math(EXPR count "${count} + 1")
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${output}" ${at} -1 output)
    string(FIND "${output}" "${text}" at)
  endwhile()
  set(${n} ${count} PARENT_SCOPE)
endfunction()

# Fails the case unless file holds the bytes of expected.icns.
function(same_icon what file)
  if(NOT EXISTS "${file}")
    fail("${what}: no ${file}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${expected}"
                          "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${what}: ${file} is not the icon that quorrel packs of the examples")
  endif()
endfunction()

# Fails the case unless the build's log shows the icon made by program.
function(made_by what log program icon)
  said(n "${log}" "${program} ${icon} ")
  if(n EQUAL 0)
    fail("${what}: ${icon} was not made by ${program}" "${log}")
  endif()
endfunction()

# Fails the case where a path exists.
function(absent what path)
  if(EXISTS "${path}")
    fail("${what}: ${path} exists")
  endif()
endfunction()

# Sets out to the list of files under dir, relative to it, whose names
# match the regular expression, sorted.
function(files_named out dir regex)
  file(GLOB_RECURSE all RELATIVE "${dir}" "${dir}/*")
  list(FILTER all INCLUDE REGEX "(^|/)${regex}$")
  list(SORT all)
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

# Sets out to the argument -D<name>=<list>, its semicolons kept within one
# argument when the list of arguments is expanded.
function(define out name)
  string(REPLACE ";" "\\;" value "${ARGN}")
  set(${out} "-D${name}=${value}" PARENT_SCOPE)
endfunction()

# Copies the example PNGs, which a case may change, into dir.
function(copy_pngs dir)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY "${png_1x}" "${png_2x}" DESTINATION "${dir}")
endfunction()

# Makes WORK/quorrel.tar.gz, quorrel's source archive as a release has it:
# the files that git keeps, as they are in the source folder now, in a
# folder quorrel-<version>. Sets archive to its path, and archive_folder to
# that folder's name. Skips the case where the source is no git checkout.
macro(need_archive)
  need_program(git git)
  execute_process(COMMAND ${git} ls-files --cached --others --exclude-standard
                  WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE listed ERROR_QUIET)
  if(NOT rc EQUAL 0)
    skip("quorrel's source is no git checkout, of which an archive is made")
  endif()
  file(STRINGS ${SOURCE}/CMakeLists.txt version REGEX "^project\\(quorrel VERSION ")
  string(REGEX REPLACE ".* VERSION ([0-9.]+).*" "\\1" version "${version}")
  set(archive_folder quorrel-${version})
  string(REGEX REPLACE "\n$" "" listed "${listed}")
  string(REPLACE "\n" ";" listed "${listed}")
  foreach(file IN LISTS listed)
    if(EXISTS ${SOURCE}/${file})
      get_filename_component(folder ${archive_folder}/${file} DIRECTORY)
      file(COPY ${SOURCE}/${file} DESTINATION ${WORK}/stage/${folder})
    endif()
  endforeach()
  set(archive ${WORK}/quorrel.tar.gz)
  step("archive" IN ${WORK}/stage COMMAND ${CMAKE_COMMAND} -E tar czf ${archive}
       ${archive_folder})
  file(REMOVE_RECURSE ${WORK}/stage)
endmacro()
