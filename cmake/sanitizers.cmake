# TARSK_SANITIZE: every target of this project compiled and linked with AddressSanitizer (with
# LeakSanitizer) and UndefinedBehaviorSanitizer. Undefined behaviour stops the program like a
# memory error does, so a test cannot pass over it. The libraries we link (GLib, curl, OpenSSL,
# GoogleTest, ...) stay as the system ships them. scripts/run-tests-sanitized.sh builds and runs
# the tests this way, in build-san, with clang.
option(TARSK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(TARSK_SANITIZE)
  if(WIN32)
    message(FATAL_ERROR "TARSK_SANITIZE is for the Linux build (the Windows build has no sanitizer runtimes here)")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang|GNU")
    message(FATAL_ERROR "TARSK_SANITIZE needs clang or gcc, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(tarsk_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # -O1 (after the build type's -O2) keeps the stack traces close to the source and builds faster.
  add_compile_options(${tarsk_sanitize_flags} -O1 -g)
  add_link_options(${tarsk_sanitize_flags})
endif()
