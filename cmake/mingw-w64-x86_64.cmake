# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads flavour).
# The posix compilers are named explicitly: installing the win32 flavour moves the plain
# x86_64-w64-mingw32-g++ alternative to it, and that flavour has no std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARSK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARSK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARSK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARSK_MINGW_TRIPLE}-windres)

# Only the mingw sysroot and our cross-built third-party prefix are searched for libraries
# and headers; host programs (gperf, python3) still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TARSK_MINGW_TRIPLE})
if(DEFINED ENV{TARSK_WIN_DEPS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{TARSK_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables and build-time discovery run through wine, by a wrapper that starts a program
# once more when wine failed to start it at all (scripts/wine-run.sh).
find_program(TARSK_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
