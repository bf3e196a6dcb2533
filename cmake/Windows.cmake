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
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# (It names its targets GTest::gtest, GTest::gtest_main, GTest::gmock.)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
