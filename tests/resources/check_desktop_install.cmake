# Installs the desktop component into a fresh prefix, as a packager would, and checks what arrives:
# exactly the menu entry, the script it runs and one icon per size, each icon really of its folder's
# size, a script anyone may run, and an entry that still validates where it lands.
#   cmake -DBUILD_DIR=<build tree> -DPREFIX=<scratch folder> -DVALIDATE=<desktop-file-validate> -P ...
foreach(variable IN ITEMS BUILD_DIR PREFIX VALIDATE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component desktop --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

set(sizes 256 128 64 48 32 16)
set(expected bin/duskmire-desktop share/applications/duskmire.desktop)
foreach(size IN LISTS sizes)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/duskmire.png)
endforeach()
list(SORT expected)
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed_lines "${installed}")
  string(REPLACE ";" "\n  " expected_lines "${expected}")
  message(FATAL_ERROR "installed:\n  ${installed_lines}\nexpected:\n  ${expected_lines}")
endif()

file(READ ${PREFIX}/bin/duskmire-desktop script LIMIT 10)
file(STRINGS ${PREFIX}/share/applications/duskmire.desktop exec_line REGEX "^Exec=")
if(NOT exec_line STREQUAL "Exec=duskmire-desktop" OR NOT script MATCHES "^#!/bin/sh\n")
  message(FATAL_ERROR "the menu entry does not run the installed script: ${exec_line}, ${script}")
endif()
execute_process(COMMAND sh -c "test -x \"$0\"" ${PREFIX}/bin/duskmire-desktop RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PREFIX}/bin/duskmire-desktop is not executable")
endif()

# A PNG's width and height are the two big-endian words after the signature and the IHDR header.
foreach(size IN LISTS sizes)
  set(icon ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/duskmire.png)
  file(READ ${icon} header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    message(FATAL_ERROR "${icon}: expected a ${size}x${size} PNG, found ${width}x${height} (${signature})")
  endif()
endforeach()

execute_process(
  COMMAND ${VALIDATE} ${PREFIX}/share/applications/duskmire.desktop
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "the installed desktop entry does not validate:\n${output}")
endif()
