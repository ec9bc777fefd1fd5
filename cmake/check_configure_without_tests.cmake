# Configures the project afresh with TARSK_BUILD_TESTS=OFF (a build for packaging or running
# only) in a scratch folder of its own and fails when that configure fails.
#   cmake -DSOURCE=<source folder> -DGENERATOR=<generator> -P check_configure_without_tests.cmake
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temp "$ENV{TMPDIR}")
else()
  set(temp "/tmp")
endif()
string(RANDOM LENGTH 10 suffix)
set(scratch "${temp}/tarsk-configure-without-tests-${suffix}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${scratch}" -G "${GENERATOR}" -DTARSK_BUILD_TESTS=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${scratch}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with TARSK_BUILD_TESTS=OFF failed (${result}):\n${output}")
endif()
message(STATUS "configuring with TARSK_BUILD_TESTS=OFF works")
