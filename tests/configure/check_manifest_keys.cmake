# Configures the project as an operator would, with DUSKMIRE_MANIFEST_KEY in each of its forms, and
# checks what the configure says and what the launcher is built with; then with texts that are no
# keys, which must stop the configure with the reason.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P check_manifest_keys.cmake

file(READ ${SOURCE_DIR}/tests/e2e/signing/test.pub test_key)
string(STRIP "${test_key}" test_key)
file(READ ${SOURCE_DIR}/tests/e2e/signing/next.pub next_key)
string(STRIP "${next_key}" next_key)
# By hand: base64 -d test.pub | od -An -tx1 | tr -d ' \n', and printf %s HEX | sha256sum | cut -c1-16.
set(test_hex "0df43d6fba602944b61ce77f0f141185d6aced0fc31e1bbf343433a03224a3ed")
set(test_fingerprint "8775bdbd1fd890cd")
set(next_hex "5cbd92680f807afdea3e7a8eb35cd2b4409ee34887b953acda151a5b4aa2bcaf")
set(next_fingerprint "13458df2123f7e7d")

set(failures 0)
function(configure key result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR} -DBUILD_TESTING=OFF
            -DDUSKMIRE_PORTAL_BASE=http://127.0.0.1:1 "-DDUSKMIRE_MANIFEST_KEY=${key}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${output}${errors}" PARENT_SCOPE)
endfunction()

function(expect_taken name key line definition)
  configure("${key}" result output)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${name}: the configure failed:\n${output}")
    return()
  endif()
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${name}: the configure does not say \"${line}\":\n${output}")
  endif()
  file(READ ${WORK_DIR}/launcher-settings.txt settings)
  if(NOT settings STREQUAL "${line}\n")
    message(SEND_ERROR "${name}: launcher-settings.txt holds \"${settings}\", not \"${line}\"")
  endif()
  # The launcher's own compile line: the keys as 64 lowercase hexadecimal digits each.
  file(GLOB_RECURSE build_files ${WORK_DIR}/build.ninja ${WORK_DIR}/Makefile ${WORK_DIR}/CMakeFiles/duskmire.dir/flags.make)
  set(found FALSE)
  foreach(build_file IN LISTS build_files)
    file(READ ${build_file} text)
    string(FIND "${text}" "DUSKMIRE_MANIFEST_KEY=\\\"${definition}\\\"" at)
    if(NOT at EQUAL -1)
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(SEND_ERROR "${name}: the launcher is not built with DUSKMIRE_MANIFEST_KEY=\"${definition}\"")
  endif()
endfunction()

function(expect_refused name key)
  configure("${key}" result output)
  if(result EQUAL 0)
    message(SEND_ERROR "${name}: the configure took \"${key}\"")
    return()
  endif()
  # CMake wraps its messages: the words are looked for with the line breaks taken out.
  string(REGEX REPLACE "[ \n]+" " " words "${output}")
  string(FIND "${words}" "is no public key. Give the text of NAME.pub" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${name}: the configure failed without saying why the key is refused:\n${output}")
  endif()
endfunction()

set(prefix "Duskmire launcher: portal http://127.0.0.1:1; ")
expect_taken("the text of NAME.pub, line end included" "${test_key}\n"
  "${prefix}manifest key ${test_fingerprint}; 1 file in flight" "${test_hex}")
string(TOUPPER "${test_hex}" upper_hex)
expect_taken("64 hexadecimal digits in capitals" "${upper_hex}"
  "${prefix}manifest key ${test_fingerprint}; 1 file in flight" "${test_hex}")
expect_taken("two keys, a comma and blanks between" " ${test_key} ,\t${next_key} "
  "${prefix}manifest keys ${test_fingerprint}, ${next_fingerprint}; 1 file in flight"
  "${test_hex},${next_hex}")
expect_taken("two keys, a blank between" "${test_hex} ${next_key}"
  "${prefix}manifest keys ${test_fingerprint}, ${next_fingerprint}; 1 file in flight" "${test_hex},${next_hex}")
expect_taken("no key" "" "${prefix}unsigned; 1 file in flight" "")

string(SUBSTRING "${test_key}" 0 43 short_key)
string(SUBSTRING "${test_hex}" 1 63 short_hex)
# The last character before "=" carries two bits more than the key has: they must be 0.
string(SUBSTRING "${test_key}" 0 42 stem)
expect_refused("base64 one character short" "${short_key}")
expect_refused("63 hexadecimal digits" "${short_hex}")
expect_refused("base64 whose spare bits are not 0" "${stem}1=")
expect_refused("a secret key in place of the public one" "6McUuINzeLBdLZCWqAbp12MXPvShVCCH2mQbzeP59YoN9D1vumApRLYc538PFBGF1qztD8MeG780NDOgMiSj7Q==")
expect_refused("a good key and a bad one" "${test_key},nonsense")
expect_refused("a hexadecimal text with a letter past f" "g${short_hex}")
