# The Windows build's dependencies. OpenSSL and libcurl come from the prefix
# that scripts/setup.d/30-windows-deps.sh cross-built (third_party/
# win-deps.prefix names it), GoogleTest from Debian's source copy, compiled
# here with the cross compiler. Every executable links the C and C++ runtimes
# and winpthreads statically: nothing has to be shipped beside it.

set(_tw_prefix_file "${PROJECT_SOURCE_DIR}/third_party/win-deps.prefix")
if(NOT EXISTS "${_tw_prefix_file}")
  message(FATAL_ERROR "The Windows dependencies are missing: run scripts/setup.sh "
                      "(scripts/setup.d/30-windows-deps.sh cross-builds OpenSSL and libcurl).")
endif()
file(STRINGS "${_tw_prefix_file}" TW_WIN_DEPS LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tw_prefix_file}")
if(NOT EXISTS "${TW_WIN_DEPS}/.complete")
  message(FATAL_ERROR "The Windows dependency prefix ${TW_WIN_DEPS} is incomplete: run scripts/setup.sh.")
endif()
message(STATUS "Windows dependencies: ${TW_WIN_DEPS}")

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${TW_WIN_DEPS}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TW_WIN_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${TW_WIN_DEPS}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TW_WIN_DEPS}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${TW_WIN_DEPS}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TW_WIN_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;iphlpapi")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# GoogleTest from Debian's source package copy (libgtest-dev ships it).
# (It names its targets GTest::gtest, GTest::gtest_main, GTest::gmock.)
if(TW_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The WebView2 SDK (scripts/setup.d/35-webview2-sdk.sh fetches it; third_party/
# webview2.dir names its build/native folder): its header for the window, and
# its loader DLL, which the program loads at run time from its own folder.
# The header includes "EventToken.h", which MinGW-w64 spells eventtoken.h.
set(_tw_wv2_file "${PROJECT_SOURCE_DIR}/third_party/webview2.dir")
if(NOT EXISTS "${_tw_wv2_file}")
  message(FATAL_ERROR "The WebView2 SDK is missing: run scripts/setup.sh "
                      "(scripts/setup.d/35-webview2-sdk.sh fetches it).")
endif()
file(STRINGS "${_tw_wv2_file}" TW_WEBVIEW2_SDK LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tw_wv2_file}")
if(NOT EXISTS "${TW_WEBVIEW2_SDK}/include/WebView2.h" OR NOT EXISTS "${TW_WEBVIEW2_SDK}/x64/WebView2Loader.dll")
  message(FATAL_ERROR "The WebView2 SDK at ${TW_WEBVIEW2_SDK} is incomplete: run scripts/setup.sh.")
endif()
set(_tw_wv2_shim "${CMAKE_BINARY_DIR}/webview2-shim")
file(WRITE "${_tw_wv2_shim}/EventToken.h" "#include <eventtoken.h>\n")
add_library(tw_webview2 INTERFACE)
target_include_directories(tw_webview2 SYSTEM INTERFACE "${TW_WEBVIEW2_SDK}/include" "${_tw_wv2_shim}")
set(TW_WEBVIEW2_LOADER "${TW_WEBVIEW2_SDK}/x64/WebView2Loader.dll")

# MinGW-w64 finds an interface's IID through __uuidof only when the interface
# is declared with __CRT_UUID_DECL; the SDK's header gives each one as
# MIDL_INTERFACE("<iid>") before its name. webview2_uuids.h declares them all.
set(_tw_wv2_uuids "${_tw_wv2_shim}/webview2_uuids.h")
if(NOT EXISTS "${_tw_wv2_uuids}" OR "${TW_WEBVIEW2_SDK}/include/WebView2.h" IS_NEWER_THAN "${_tw_wv2_uuids}")
  file(READ "${TW_WEBVIEW2_SDK}/include/WebView2.h" _tw_wv2_header)
  string(REGEX MATCHALL "MIDL_INTERFACE\\(\"[0-9a-fA-F-]+\"\\)[ \t\r\n]+[A-Za-z0-9_]+" _tw_wv2_ifaces "${_tw_wv2_header}")
  set(_tw_out "// Made by the build from WebView2.h.\n#pragma once\n#include \"WebView2.h\"\n")
  foreach(_m IN LISTS _tw_wv2_ifaces)
    string(REGEX REPLACE "MIDL_INTERFACE\\(\"([0-9a-fA-F-]+)\"\\)[ \t\r\n]+([A-Za-z0-9_]+)" "\\1;\\2" _pair "${_m}")
    list(GET _pair 0 _g)
    list(GET _pair 1 _name)
    string(SUBSTRING "${_g}" 0 8 _a)
    string(SUBSTRING "${_g}" 9 4 _b)
    string(SUBSTRING "${_g}" 14 4 _c)
    set(_bytes "")
    foreach(_i 19 21 24 26 28 30 32 34)
      string(SUBSTRING "${_g}" ${_i} 2 _x)
      string(APPEND _bytes ", 0x${_x}")
    endforeach()
    string(APPEND _tw_out "__CRT_UUID_DECL(${_name}, 0x${_a}, 0x${_b}, 0x${_c}${_bytes})\n")
  endforeach()
  file(WRITE "${_tw_wv2_uuids}" "${_tw_out}")
  unset(_tw_wv2_header)
endif()

# The program's resources and its installer (tw_windows_resources,
# tw_windows_installer).
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackaging.cmake)
