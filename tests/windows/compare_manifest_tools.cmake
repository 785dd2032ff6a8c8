# Runs the Linux and the Windows manifest tool on one client folder and asks for the same bytes:
# keys with "/" between folders whatever the system's separator, UTF-8 keys from UTF-16 names,
# the same CRCs, "\n" line ends; and, signed with the same key (Ed25519 signs deterministically),
# the same SHA-256s, sizes and signature. Called by ctest with LINUX_TOOL, WINDOWS_TOOL, WINE_RUN,
# WORK_DIR and SIGNING_KEY.
file(REMOVE_RECURSE ${WORK_DIR})
set(client ${WORK_DIR}/client)
file(MAKE_DIRECTORY ${client}/data/maps ${client}/Ελληνικά ${client}/empty-folder)
file(WRITE ${client}/otclient_dx_x64.exe "MZ not really a program\r\n")
file(WRITE ${client}/data/things.dat "things\n")
file(WRITE ${client}/data/maps/world.otbm "")
file(WRITE "${client}/Ελληνικά/χάρτης δύο.bin" "δεδομένα")
file(WRITE ${client}/config.lua "a = 1\r\nb = 2\n")
string(REPEAT "x" 20000 long_content)
file(WRITE ${client}/data/long.txt "${long_content}")

execute_process(COMMAND ${LINUX_TOOL} ${client} --url http://127.0.0.1:27800/files
  OUTPUT_FILE ${WORK_DIR}/linux.json RESULT_VARIABLE linux_result)
# Wine maps the Unix root to drive Z:, so the same absolute path names the same folder.
execute_process(COMMAND ${WINE_RUN} ${WINDOWS_TOOL} ${client} --url http://127.0.0.1:27800/files
  OUTPUT_FILE ${WORK_DIR}/windows.json RESULT_VARIABLE windows_result)
if(NOT linux_result EQUAL 0 OR NOT windows_result EQUAL 0)
  message(FATAL_ERROR "manifest tools failed: Linux ${linux_result}, Windows ${windows_result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/linux.json ${WORK_DIR}/windows.json
  RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  file(READ ${WORK_DIR}/linux.json linux_text)
  file(READ ${WORK_DIR}/windows.json windows_text)
  message(FATAL_ERROR "the manifests differ\nLinux:\n${linux_text}\nWindows:\n${windows_text}")
endif()
file(READ ${WORK_DIR}/linux.json linux_text)
if(NOT linux_text MATCHES "Ελληνικά/χάρτης δύο.bin" OR NOT linux_text MATCHES "data/maps/world.otbm")
  message(FATAL_ERROR "the manifest lacks a file:\n${linux_text}")
endif()
message(STATUS "both tools wrote:\n${linux_text}")

execute_process(COMMAND ${LINUX_TOOL} ${client} --url http://127.0.0.1:27800/files --sign ${SIGNING_KEY} --release 3
  OUTPUT_FILE ${WORK_DIR}/linux-signed.json RESULT_VARIABLE linux_result)
execute_process(COMMAND ${WINE_RUN} ${WINDOWS_TOOL} ${client} --url http://127.0.0.1:27800/files --sign ${SIGNING_KEY}
  --release 3 OUTPUT_FILE ${WORK_DIR}/windows-signed.json RESULT_VARIABLE windows_result)
if(NOT linux_result EQUAL 0 OR NOT windows_result EQUAL 0)
  message(FATAL_ERROR "signing manifest tools failed: Linux ${linux_result}, Windows ${windows_result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/linux-signed.json ${WORK_DIR}/windows-signed.json
  RESULT_VARIABLE differ)
file(READ ${WORK_DIR}/linux-signed.json linux_signed)
if(NOT differ EQUAL 0)
  file(READ ${WORK_DIR}/windows-signed.json windows_signed)
  message(FATAL_ERROR "the signed manifests differ\nLinux:\n${linux_signed}\nWindows:\n${windows_signed}")
endif()
if(NOT linux_signed MATCHES "\"data/long.txt\": 20000")
  message(FATAL_ERROR "the signed manifest lacks a size:\n${linux_signed}")
endif()
