# Installs the build into a fresh prefix and checks what lands there: the two
# programs, the desktop entry and its icon, their manual pages, and nothing of
# the demo.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -P install_layout_test.cmake
foreach(var BUILD_DIR PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(expected
  bin/BrenvoDrive
  bin/brenvo-sync
  share/applications/brenvodrive.desktop
  share/icons/hicolor/scalable/apps/brenvodrive.svg
  share/man/man1/BrenvoDrive.1
  share/man/man1/brenvo-sync.1)
foreach(path ${expected})
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
foreach(program BrenvoDrive brenvo-sync)
  execute_process(COMMAND test -x ${PREFIX}/bin/${program} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "not executable: bin/${program}")
  endif()
endforeach()

file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
foreach(path ${installed})
  if(path MATCHES "demo")
    message(FATAL_ERROR "the demo must never be installed: ${path}")
  endif()
endforeach()

# The entry starts the program by the name it is installed under and names
# the icon by its file name.
file(READ ${PREFIX}/share/applications/brenvodrive.desktop entry)
foreach(line "Exec=BrenvoDrive" "Icon=brenvodrive" "Type=Application")
  if(NOT entry MATCHES "(^|\n)${line}\n")
    message(FATAL_ERROR "the desktop entry lacks the line ${line}")
  endif()
endforeach()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${PREFIX}/share/applications/brenvodrive.desktop
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate: ${out}")
  endif()
endif()
file(READ ${PREFIX}/share/icons/hicolor/scalable/apps/brenvodrive.svg icon)
if(NOT icon MATCHES "<svg[^>]*viewBox=")
  message(FATAL_ERROR "the icon is not a scalable SVG")
endif()
file(REMOVE_RECURSE ${PREFIX})
