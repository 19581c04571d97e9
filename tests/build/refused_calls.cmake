# Calls that quorrel_add_icns refuses when CMake configures, a row each:
#   refused(<name> CALL <arguments>... MESSAGE <what CMake says>
#           [EXECUTABLE <QUORREL_EXECUTABLE>...] [CALL2 <a second call>...])
# The project (project/) makes the targets; quorrel is the installed one.
# In the rows, ${ex} is the examples' folder, ${png} tests/build/png/,
# ${project} the project's source folder, ${build} its build folder and
# ${work} the case's own.
set(both ICON_1X ${ex}/icon_128.png ICON_2X ${ex}/icon_256.png)

refused(no_1x CALL app ICON_2X a.png
  MESSAGE "quorrel_add_icns: ICON_1X <png> is missing")
refused(no_2x_value CALL app ICON_1X a.png ICON_2X
  MESSAGE "quorrel_add_icns: ICON_2X <png> is missing")
refused(no_output_variable_value
  CALL app ICON_1X a.png ICON_2X b.png OUTPUT_VARIABLE
  MESSAGE "quorrel_add_icns: OUTPUT_VARIABLE has no value")
refused(unknown_arguments CALL app ICON_1X a.png ICON_2X b.png SIZE 3
  MESSAGE "quorrel_add_icns: unknown arguments \"SIZE;3\"")
refused(no_target CALL nosuch ICON_1X a.png ICON_2X b.png
  MESSAGE "quorrel_add_icns: no target \"nosuch\"")
refused(imported_target CALL quorrel::UserPseudoRand ICON_1X a.png ICON_2X b.png
  MESSAGE "quorrel_add_icns: \"quorrel::UserPseudoRand\" is imported")
refused(target_of_another_directory CALL other ICON_1X a.png ICON_2X b.png
  MESSAGE "quorrel_add_icns: \"other\" was not made in this directory but in ${build}/other; call quorrel_add_icns there")

refused(executable_absent CALL app ICON_1X a.png ICON_2X b.png
  EXECUTABLE /nonexistent/quorrel
  MESSAGE "quorrel_add_icns: QUORREL_EXECUTABLE is \"/nonexistent/quorrel\": /nonexistent/quorrel is no program that this build machine can run")
refused(executable_a_folder CALL app ICON_1X a.png ICON_2X b.png
  EXECUTABLE ${work}
  MESSAGE "quorrel_add_icns: QUORREL_EXECUTABLE is \"${work}\": ${work} is no program that this build machine can run")
refused(executable_not_on_path CALL app ICON_1X a.png ICON_2X b.png
  EXECUTABLE quorrel-nowhere
  MESSAGE "quorrel_add_icns: QUORREL_EXECUTABLE is \"quorrel-nowhere\": no program quorrel-nowhere on this build machine's PATH")
refused(executable_relative_path CALL app ICON_1X a.png ICON_2X b.png
  EXECUTABLE build/quorrel
  MESSAGE "quorrel_add_icns: QUORREL_EXECUTABLE is \"build/quorrel\": no program build/quorrel on this build machine's PATH; name one there, or give an absolute path")
refused(executable_command_absent CALL app ICON_1X a.png ICON_2X b.png
  EXECUTABLE env -i /nonexistent/quorrel
  MESSAGE "quorrel_add_icns: QUORREL_EXECUTABLE is \"env;-i;/nonexistent/quorrel\": no file /nonexistent/quorrel")

refused(second_bundle_icon CALL app ${both} CALL2 app ${both} OUTPUT doc.icns
  MESSAGE "quorrel_add_icns: \"app\" has its bundle icon already, app.icns (MACOSX_BUNDLE_ICON_FILE); add NO_BUNDLE_ICON to make doc.icns another icon of it")
refused(icon_name_taken CALL app ${both}
  CALL2 app ${both} NO_BUNDLE_ICON OUTPUT icons/app.icns
  MESSAGE "quorrel_add_icns: \"app\" has an icon named app.icns already, ${build}/app.icns; give this one another OUTPUT")

refused(both_too_large
  CALL app ICON_1X ${png}/512x512.png ICON_2X ${png}/512x512.png
  MESSAGE "quorrel_add_icns: ${png}/512x512.png is 512x512; ICON_1X must be 128x128 quorrel_add_icns: ${png}/512x512.png is 512x512; ICON_2X must be 256x256")
refused(slots_swapped
  CALL app ICON_1X ${ex}/icon_256.png ICON_2X ${ex}/icon_128.png
  MESSAGE "quorrel_add_icns: ${ex}/icon_256.png is 256x256; ICON_1X must be 128x128 quorrel_add_icns: ${ex}/icon_128.png is 128x128; ICON_2X must be 256x256")
refused(height_of_the_other_slot
  CALL app ICON_1X ${png}/128x256.png ICON_2X ${ex}/icon_256.png
  MESSAGE "quorrel_add_icns: ${png}/128x256.png is 128x256; ICON_1X must be 128x128")
refused(header_cut_short CALL app ICON_1X ${ex}/icon_128.png ICON_2X ${png}/cut.png
  MESSAGE "quorrel_add_icns: ${png}/cut.png is not a PNG file (no PNG signature and IHDR chunk at its start); ICON_2X must be a 256x256 PNG")
refused(not_a_png CALL app ICON_1X CMakeLists.txt ICON_2X ${ex}/icon_256.png
  MESSAGE "quorrel_add_icns: ${project}/CMakeLists.txt is not a PNG file")
refused(png_absent CALL app ICON_1X absent.png ICON_2X ${ex}/icon_256.png
  MESSAGE "quorrel_add_icns: ${project}/absent.png does not exist; ICON_1X must be a 128x128 PNG")
refused(png_a_folder CALL app ICON_1X ${ex}/icon_128.png ICON_2X ${ex}
  MESSAGE "quorrel_add_icns: ${ex} is a folder; ICON_2X must be a 256x256 PNG")
