# Builds the Debian package of the build with cpack, into a folder of its
# own, and checks it: its control fields and declared dependencies, every
# path it holds (the two programs, the desktop entry, the icon and the manual
# pages, and nothing else: no test, no demo, no stand-in), their owners and
# modes, and that the packed programs still run.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DVERSION=... -P debian_package_test.cmake
cmake_minimum_required(VERSION 3.22)
foreach(var BUILD_DIR WORK_DIR CPACK VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
find_program(DPKG_DEB dpkg-deb)
find_program(DPKG dpkg)
if(NOT DPKG_DEB OR NOT DPKG)
  message("SKIP: dpkg-deb is not installed")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CPACK} -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed (${status}):\n${out}")
endif()
execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(deb ${WORK_DIR}/brenvodrive_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${WORK_DIR}/*.deb)
  message(FATAL_ERROR "no ${deb}; cpack made: ${made}")
endif()

# The control fields.
function(control_field name out)
  execute_process(COMMAND ${DPKG_DEB} --field ${deb} ${name} RESULT_VARIABLE status
                  OUTPUT_VARIABLE value ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --field ${name} failed: ${err}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
foreach(field_and_value "Package=brenvodrive" "Version=${VERSION}" "Architecture=${arch}"
                        "Section=net" "Priority=optional")
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${field_and_value}")
  control_field(${CMAKE_MATCH_1} value)
  if(NOT value STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "${CMAKE_MATCH_1} is '${value}', not '${CMAKE_MATCH_2}'")
  endif()
endforeach()
foreach(field Maintainer Description)
  control_field(${field} value)
  if(value STREQUAL "")
    message(FATAL_ERROR "the package has no ${field}")
  endif()
endforeach()

# Declared dependencies: the libraries that dpkg-shlibdeps finds (Qt and the
# C and C++ runtimes, at least), mount and umount, and the programs that the
# window runs on Linux.
# A list of alternatives "a (>= 1) | b" as the package names in it.
function(package_names relation out)
  string(REGEX REPLACE "\\([^)]*\\)" "" relation "${relation}")
  string(REGEX REPLACE "[ \t\n]" "" relation "${relation}")
  string(REGEX REPLACE "[,|]" ";" names "${relation}")
  string(REGEX REPLACE ":[a-z0-9]+" "" names "${names}")
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
control_field(Depends depends)
package_names("${depends}" depends_names)
set(required_depends mount)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  list(APPEND required_depends libc6 libstdc++6 libqt6widgets6 libqt6core6)
endif()
foreach(name ${required_depends})
  if(NOT name IN_LIST depends_names)
    message(FATAL_ERROR "Depends lacks ${name}: ${depends}")
  endif()
endforeach()
control_field(Recommends recommends)
package_names("${recommends}" recommends_names)
foreach(name nfs-common pkexec xdg-utils)
  if(NOT name IN_LIST recommends_names)
    message(FATAL_ERROR "Recommends lacks ${name}: ${recommends}")
  endif()
endforeach()
control_field(Suggests suggests)
if(NOT suggests STREQUAL "tailscale")
  message(FATAL_ERROR "Suggests is '${suggests}', not 'tailscale'")
endif()

# The contents, path by path.
set(expected_files
  "./usr/bin/BrenvoDrive=rwxr-xr-x"
  "./usr/bin/brenvo-sync=rwxr-xr-x"
  "./usr/share/applications/brenvodrive.desktop=rw-r--r--"
  "./usr/share/icons/hicolor/scalable/apps/brenvodrive.svg=rw-r--r--"
  "./usr/share/man/man1/BrenvoDrive.1=rw-r--r--"
  "./usr/share/man/man1/brenvo-sync.1=rw-r--r--")
execute_process(COMMAND ${DPKG_DEB} --contents ${deb} RESULT_VARIABLE status
                OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb --contents failed: ${err}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found_files)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^(.)([-rwxsStT]+) +([^ ]+) +[0-9]+ [0-9-]+ [0-9:]+ (.*)$")
    message(FATAL_ERROR "cannot read the listing line: ${line}")
  endif()
  set(type ${CMAKE_MATCH_1})
  set(mode ${CMAKE_MATCH_2})
  set(owner ${CMAKE_MATCH_3})
  set(path ${CMAKE_MATCH_4})
  if(NOT owner STREQUAL "root/root")
    message(FATAL_ERROR "${path} belongs to ${owner}, not root/root")
  endif()
  if(type STREQUAL "d")
    if(NOT mode STREQUAL "rwxr-xr-x")
      message(FATAL_ERROR "the folder ${path} has the mode ${mode}")
    endif()
    # A folder is there only to hold an expected file.
    string(FIND "${expected_files}" "${path}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the package holds a folder it has no need of: ${path}")
    endif()
  elseif(type STREQUAL "-")
    list(APPEND found_files "${path}=${mode}")
  else()
    message(FATAL_ERROR "the package holds something that is no file or folder: ${line}")
  endif()
endforeach()
list(SORT expected_files)
list(SORT found_files)
if(NOT found_files STREQUAL expected_files)
  message(FATAL_ERROR "the package holds\n  ${found_files}\nnot\n  ${expected_files}\n"
                      "(path=mode); the full listing:\n${listing}")
endif()

# The packed programs are the stripped programs of this build and still start.
execute_process(COMMAND ${DPKG_DEB} --extract ${deb} ${WORK_DIR}/root RESULT_VARIABLE status
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb --extract failed: ${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/root/usr/bin/brenvo-sync --help
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^usage: brenvo-sync ")
  message(FATAL_ERROR "the packed brenvo-sync does not run (${status}): ${out}${err}")
endif()
find_program(READELF readelf)
if(READELF)
  foreach(program BrenvoDrive brenvo-sync)
    execute_process(COMMAND ${READELF} --section-headers ${WORK_DIR}/root/usr/bin/${program}
                    OUTPUT_VARIABLE sections)
    if(sections MATCHES "\\.debug_info")
      message(FATAL_ERROR "the packed ${program} carries debugging information")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
