# The libraries of the Windows build, as scripts/windows-deps builds them from Debian's source
# packages into a cache folder (run here when DUSKMIRE_WINDOWS_DEPS does not name one), and the
# targets the rest of the build links, under the names the Linux build gives them.
set(DUSKMIRE_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the mingw-w64 libraries; empty: build or reuse them with scripts/windows-deps")
# A prefix from before libsodium joined the libraries is made again.
if(NOT DUSKMIRE_WINDOWS_DEPS OR NOT EXISTS ${DUSKMIRE_WINDOWS_DEPS}/include/sodium.h)
  message(STATUS "Windows libraries: scripts/windows-deps (a few minutes the first time, then cached)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-deps
    OUTPUT_VARIABLE deps_output
    RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed (${deps_result})")
  endif()
  string(STRIP "${deps_output}" deps_output)
  string(REGEX REPLACE ".*\n" "" deps_prefix "${deps_output}")
  set(DUSKMIRE_WINDOWS_DEPS "${deps_prefix}" CACHE PATH
      "Prefix of the mingw-w64 libraries; empty: build or reuse them with scripts/windows-deps" FORCE)
endif()
set(deps ${DUSKMIRE_WINDOWS_DEPS})
if(NOT EXISTS ${deps}/.complete)
  message(FATAL_ERROR "no finished Windows libraries at ${deps}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${deps})
set(mingw_root /usr/x86_64-w64-mingw32)

# Static zlib from Debian's libz-mingw-w64-dev: no zlib1.dll to carry along.
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION ${mingw_root}/lib/libz.a
  INTERFACE_INCLUDE_DIRECTORIES ${mingw_root}/include)

add_library(duskmire_nghttp2 STATIC IMPORTED)
set_target_properties(duskmire_nghttp2 PROPERTIES
  IMPORTED_LOCATION ${deps}/lib/libnghttp2.a
  INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)

# libcurl with Schannel: TLS and certificates are the system's; the Windows libraries it needs.
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${deps}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "duskmire_nghttp2;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;secur32;advapi32;normaliz;wldap32")

add_library(PkgConfig::ISAL STATIC IMPORTED)
set_target_properties(PkgConfig::ISAL PROPERTIES
  IMPORTED_LOCATION ${deps}/lib/libisal.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)

# libsodium, static: SODIUM_STATIC keeps its header from asking for a DLL.
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION ${deps}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)

# The test portal: plain HTTP only (no OpenSSL for this target), with gzip.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
  INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_ZLIB_SUPPORT
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32")

set(GTest_DIR ${deps}/lib/cmake/GTest CACHE PATH "GoogleTest built for Windows" FORCE)

# Tests, and the test discovery after each build, run under Wine, headless (scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run)
