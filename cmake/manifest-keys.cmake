# The operator's public keys (DUSKMIRE_MANIFEST_KEY) as the launcher is built with them, and the
# settings line each build prints. Written for CMake 3.25 (Debian 12's), whose regular expressions
# know no "{n}" counts: lengths are checked with string(LENGTH).

# Reads `text`: one or more public keys, each as keygen writes it into NAME.pub (44 characters of
# standard base64 ending in "=") or as 64 hexadecimal digits, separated by commas, blanks or both.
# Sets `hex_var` to the keys' 64 lowercase hexadecimal digits, separated by commas (the launcher's
# DUSKMIRE_MANIFEST_KEY definition), and `fingerprints_var` to their fingerprints, a list: the
# first 16 hexadecimal digits of the SHA-256 of each key's 64 lowercase hexadecimal digits, as the
# launcher and duskmire-manifest name keys. An empty text gives empty results (unsigned updates);
# any item that is no key stops the configure, naming it.
function(duskmire_manifest_keys text hex_var fingerprints_var)
  string(REGEX REPLACE "[, \t\r\n]+" ";" items "${text}")
  set(hex_keys "")
  set(fingerprints "")
  foreach(item IN LISTS items)
    if(item STREQUAL "")
      continue()
    endif()
    _duskmire_manifest_key_hex("${item}" hex)
    if(hex STREQUAL "")
      message(FATAL_ERROR
        "DUSKMIRE_MANIFEST_KEY: \"${item}\" is no public key. Give the text of NAME.pub as "
        "duskmire-manifest keygen NAME writes it (44 characters of base64 ending in \"=\") or the key "
        "as 64 hexadecimal digits; several keys are separated by commas or blanks.")
    endif()
    string(SHA256 digest "${hex}")
    string(SUBSTRING "${digest}" 0 16 fingerprint)
    list(APPEND hex_keys "${hex}")
    list(APPEND fingerprints "${fingerprint}")
  endforeach()
  list(JOIN hex_keys "," hex_text)
  set(${hex_var} "${hex_text}" PARENT_SCOPE)
  set(${fingerprints_var} "${fingerprints}" PARENT_SCOPE)
endfunction()

# One key in either form as 64 lowercase hexadecimal digits; empty when it is no key.
function(_duskmire_manifest_key_hex key out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(LENGTH "${key}" length)
  if(length EQUAL 64 AND key MATCHES "^[0-9a-fA-F]+$")
    string(TOLOWER "${key}" hex)
    set(${out_var} "${hex}" PARENT_SCOPE)
    return()
  endif()
  if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    return()
  endif()
  # 43 characters of 6 bits: 32 bytes and 2 bits, which must be 0 (as libsodium reads base64).
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits "0123456789abcdef")
  set(hex "")
  set(bits 0)
  set(held 0)
  foreach(at RANGE 0 42)
    string(SUBSTRING "${key}" ${at} 1 character)
    string(FIND "${alphabet}" "${character}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 16383")
    math(EXPR held "${held} + 6")
    if(held GREATER_EQUAL 8)
      math(EXPR held "${held} - 8")
      math(EXPR high "(${bits} >> (${held} + 4)) & 15")
      math(EXPR low "(${bits} >> ${held}) & 15")
      string(SUBSTRING "${digits}" ${high} 1 high_digit)
      string(SUBSTRING "${digits}" ${low} 1 low_digit)
      string(APPEND hex "${high_digit}${low_digit}")
    endif()
  endforeach()
  math(EXPR left "${bits} & ((1 << ${held}) - 1)")
  if(NOT left EQUAL 0)
    return()
  endif()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# Builds `target` as the launcher with the operator's settings: the portal base and the keys of
# `keys_text` (read as above), so that a test launcher built with keys goes the operator's way.
function(duskmire_launcher_settings target keys_text)
  duskmire_manifest_keys("${keys_text}" hex_keys fingerprints)
  target_compile_definitions(${target} PRIVATE DUSKMIRE_PORTAL_BASE="${DUSKMIRE_PORTAL_BASE}"
                                               DUSKMIRE_MANIFEST_KEY="${hex_keys}")
endfunction()

# The one line that says what a launcher build holds: its portal, its keys' fingerprints or
# "unsigned", its files in flight.
function(duskmire_settings_line keys_text streams out_var)
  duskmire_manifest_keys("${keys_text}" hex_keys fingerprints)
  list(LENGTH fingerprints key_count)
  if(key_count EQUAL 0)
    set(keys_note "unsigned")
  elseif(key_count EQUAL 1)
    set(keys_note "manifest key ${fingerprints}")
  else()
    list(JOIN fingerprints ", " joined)
    set(keys_note "manifest keys ${joined}")
  endif()
  if(streams EQUAL 1)
    set(streams_note "1 file in flight")
  else()
    set(streams_note "${streams} files in flight")
  endif()
  set(${out_var} "Duskmire launcher: portal ${DUSKMIRE_PORTAL_BASE}; ${keys_note}; ${streams_note}" PARENT_SCOPE)
endfunction()
