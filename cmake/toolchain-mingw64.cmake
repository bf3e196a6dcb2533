# Cross-compiling for Windows x86-64 with Debian's MinGW-w64, posix thread
# flavour (its libstdc++ has std::thread). Tests run under Wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_tw_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tw_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tw_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_tw_host}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_tw_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests (and try_run) run under Wine, through our wrapper (its own prefix,
# a missing DLL said out loud).
find_program(TW_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
