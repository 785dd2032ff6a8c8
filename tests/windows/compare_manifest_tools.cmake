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

# --delta: the same manifest and, byte for byte, the same chunk indexes and block hashes beside it,
# for a file of more than 1 MiB (the small ones get none), unsigned and signed. Each tool writes
# into a folder of its own, under the same name, so that the manifests' references are alike.
string(RANDOM LENGTH 1500000 RANDOM_SEED 33 large_content)
file(WRITE "${client}/Ελληνικά/μεγάλο αρχείο.pak" "${large_content}")
foreach(form unsigned signed)
  set(sign_arguments "")
  if(form STREQUAL "signed")
    set(sign_arguments --sign ${SIGNING_KEY} --release 4)
  endif()
  foreach(side linux windows)
    file(MAKE_DIRECTORY ${WORK_DIR}/${form}-${side})
  endforeach()
  execute_process(COMMAND ${LINUX_TOOL} ${client} --url http://127.0.0.1:47800/files ${sign_arguments}
    -o ${WORK_DIR}/${form}-linux/updater.json --delta RESULT_VARIABLE linux_result ERROR_VARIABLE linux_error)
  execute_process(COMMAND ${WINE_RUN} ${WINDOWS_TOOL} ${client} --url http://127.0.0.1:47800/files ${sign_arguments}
    -o ${WORK_DIR}/${form}-windows/updater.json --delta RESULT_VARIABLE windows_result ERROR_VARIABLE windows_error)
  if(NOT linux_result EQUAL 0 OR NOT windows_result EQUAL 0)
    message(FATAL_ERROR "--delta (${form}) failed: Linux ${linux_result} ${linux_error}, Windows ${windows_result} ${windows_error}")
  endif()
  file(GLOB_RECURSE linux_files RELATIVE ${WORK_DIR}/${form}-linux ${WORK_DIR}/${form}-linux/*)
  file(GLOB_RECURSE windows_files RELATIVE ${WORK_DIR}/${form}-windows ${WORK_DIR}/${form}-windows/*)
  list(SORT linux_files)
  list(SORT windows_files)
  set(expected_files "updater.json;updater.json.delta/Ελληνικά/μεγάλο αρχείο.pak.dmci;updater.json.delta/Ελληνικά/μεγάλο αρχείο.pak.dmci.blocks")
  if(NOT linux_files STREQUAL expected_files OR NOT windows_files STREQUAL expected_files)
    message(FATAL_ERROR "--delta (${form}) wrote\nLinux: ${linux_files}\nWindows: ${windows_files}\nnot ${expected_files}")
  endif()
  foreach(written IN LISTS expected_files)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK_DIR}/${form}-linux/${written}"
      "${WORK_DIR}/${form}-windows/${written}" RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "--delta (${form}): the tools' ${written} differ")
    endif()
  endforeach()
  file(READ ${WORK_DIR}/${form}-linux/updater.json delta_manifest)
  if(NOT delta_manifest MATCHES "\"index\": \"updater.json.delta/%CE%95%CE%BB%CE%BB%CE%B7%CE%BD%CE%B9%CE%BA%CE%AC/%CE%BC%CE%B5%CE%B3%CE%AC%CE%BB%CE%BF%20%CE%B1%CF%81%CF%87%CE%B5%CE%AF%CE%BF.pak.dmci\"")
    message(FATAL_ERROR "--delta (${form}): the manifest names no index of the large file:\n${delta_manifest}")
  endif()
  # Each tool's verify takes the other's indexes.
  execute_process(COMMAND ${WINE_RUN} ${WINDOWS_TOOL} verify ${client} ${WORK_DIR}/${form}-linux/updater.json
    OUTPUT_VARIABLE verified RESULT_VARIABLE verify_result ERROR_VARIABLE verify_error)
  if(NOT verify_result EQUAL 0 OR NOT verified MATCHES "and its chunk index describes its file")
    message(FATAL_ERROR "--delta (${form}): the Windows verify of the Linux indexes: ${verify_result} ${verified} ${verify_error}")
  endif()
  message(STATUS "--delta (${form}): both tools wrote the same manifest and indexes:\n${delta_manifest}")
endforeach()
