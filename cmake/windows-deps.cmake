# Third-party libraries of the Windows build. They come from two places:
#  - the prefix that scripts/build-win-deps.sh fills from Debian's source packages (OpenSSL,
#    libcurl on Schannel, the Brotli decoder, the whole cpp-httplib header), named by
#    TARSK_WIN_DEPS_PREFIX (cache variable, or the environment variable of the same name);
#  - Debian's header-only libraries (nlohmann-json, spdlog, fmt), reached through a folder of
#    symbolic links in the build tree, so the cross compiler never sees /usr/include itself
#    (glibc's headers there would shadow mingw's).
# The targets carry the same names as the Linux build's, so the rest of the project links them
# the same way on both platforms.

set(TARSK_WIN_DEPS_PREFIX "$ENV{TARSK_WIN_DEPS_PREFIX}" CACHE PATH
    "Install prefix of the cross-built third-party libraries (scripts/build-win-deps.sh prints it)")
if(NOT TARSK_WIN_DEPS_PREFIX OR NOT EXISTS "${TARSK_WIN_DEPS_PREFIX}/include")
  message(FATAL_ERROR "TARSK_WIN_DEPS_PREFIX is not set to a built prefix: run scripts/build-win-deps.sh")
endif()
set(win_prefix "${TARSK_WIN_DEPS_PREFIX}")
# A build folder configured before against another prefix (a changed source version or build step
# names a new one) looks the libraries up again: the cached paths would go on linking the old ones.
if(NOT "${TARSK_WIN_DEPS_PREFIX}" STREQUAL "${tarsk_libraries_found_in}")
  foreach(var OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY CURL_DIR
              BROTLIDEC_LIB BROTLICOMMON_LIB)
    unset(${var} CACHE)
  endforeach()
  set(tarsk_libraries_found_in "${TARSK_WIN_DEPS_PREFIX}" CACHE INTERNAL "The prefix the cached library paths lie in")
endif()
# The toolchain file searches only below its find roots: the prefix is one of them.
list(APPEND CMAKE_FIND_ROOT_PATH "${win_prefix}")

# Header-only libraries from the host's packages.
set(staged "${PROJECT_BINARY_DIR}/staged-headers")
file(MAKE_DIRECTORY "${staged}")
foreach(dir nlohmann spdlog fmt)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} missing: install nlohmann-json3-dev libspdlog-dev libfmt-dev")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${staged}/${dir}" SYMBOLIC)
endforeach()
# The libraries this build takes from the machine's Debian packages, for the third-party notices
# (scripts/third-party-notices.py: NAME=FILE[:the copyright stanza of what is used]). zlib is
# libcurl's (below); the C runtime and winpthreads come with the posix cross compiler and are
# linked statically (GCC's own runtime libraries are too, under the GCC Runtime Library Exception,
# which asks for no notice).
foreach(lib winpthread mingw32)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${lib}.a
    OUTPUT_VARIABLE ${lib}_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
endforeach()
set(TARSK_WIN_HOST_NOTICES "nlohmann/json=/usr/include/nlohmann" "spdlog=/usr/include/spdlog" "fmt=/usr/include/fmt"
    "zlib=/usr/${TARSK_MINGW_TRIPLE}/lib/libz.a" "mingw-w64 runtime=${mingw32_lib}"
    "mingw-w64 winpthreads=${winpthread_lib}:mingw-w64-libraries/winpthreads/*")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${staged}")
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${staged}" INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
# Debian's spdlog uses the external fmt; without SPDLOG_COMPILED_LIB it is header-only.
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${staged}" INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL=1
  INTERFACE_LINK_LIBRARIES fmt::fmt)

# cpp-httplib, the whole header; Winsock underneath.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${win_prefix}/include" INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

# OpenSSL, static.
set(OPENSSL_ROOT_DIR "${win_prefix}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# libcurl on Schannel, static, through its installed CMake package. Its zlib is the static one:
# Debian's mingw zlib also has an import library, and zlib1.dll is no part of Windows.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(CURL REQUIRED CONFIG PATHS "${win_prefix}/lib/cmake/CURL" NO_DEFAULT_PATH)

# The Brotli decoder, static.
find_library(BROTLIDEC_LIB NAMES brotlidec-static PATHS "${win_prefix}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(BROTLICOMMON_LIB NAMES brotlicommon-static PATHS "${win_prefix}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::BROTLI PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${win_prefix}/include"
  INTERFACE_LINK_LIBRARIES "${BROTLIDEC_LIB};${BROTLICOMMON_LIB}")

# The phone stack (libimobiledevice, libusbmuxd, libplist) as DLLs, when the prefix has it. The
# program links their import libraries by path (with -static, -limobiledevice-1.0 would look for a
# static library only) and carries the DLLs beside itself; TARSK_PHONE_DLLS lists them for the
# installer and the tests.
if(TARSK_WITH_DEVICE)
  set(TARSK_PHONE_DLLS "")
  foreach(lib plist-2.0 usbmuxd-2.0 imobiledevice-1.0)
    set(dll "${win_prefix}/bin/lib${lib}.dll")
    if(NOT EXISTS "${dll}" OR NOT EXISTS "${win_prefix}/lib/lib${lib}.dll.a")
      message(FATAL_ERROR "${dll} or its import library is missing: run scripts/build-win-deps.sh")
    endif()
    list(APPEND TARSK_PHONE_DLLS "${dll}")
  endforeach()
  set(TARSK_PHONE_DLLS "${TARSK_PHONE_DLLS}" CACHE INTERNAL "The phone stack's DLLs")
  add_library(PkgConfig::PLIST SHARED IMPORTED GLOBAL)
  set_target_properties(PkgConfig::PLIST PROPERTIES
    IMPORTED_LOCATION "${win_prefix}/bin/libplist-2.0.dll" IMPORTED_IMPLIB "${win_prefix}/lib/libplist-2.0.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${win_prefix}/include")
  add_library(PkgConfig::IMOBILEDEVICE SHARED IMPORTED GLOBAL)
  set_target_properties(PkgConfig::IMOBILEDEVICE PROPERTIES
    IMPORTED_LOCATION "${win_prefix}/bin/libimobiledevice-1.0.dll"
    IMPORTED_IMPLIB "${win_prefix}/lib/libimobiledevice-1.0.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${win_prefix}/include" INTERFACE_LINK_LIBRARIES PkgConfig::PLIST)
endif()

# GoogleTest from Debian's sources, cross-built with the project.
if(TARSK_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
