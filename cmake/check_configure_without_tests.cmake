# Configures the project afresh with TARSK_BUILD_TESTS=OFF (a build for packaging or running
# only) into a scratch folder and fails when that configure fails.
#   cmake -DSOURCE=<source folder> -DSCRATCH=<scratch folder> -DGENERATOR=<generator> -P check_configure_without_tests.cmake
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${SCRATCH}" -G "${GENERATOR}" -DTARSK_BUILD_TESTS=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with TARSK_BUILD_TESTS=OFF failed (${result}):\n${output}")
endif()
message(STATUS "configuring with TARSK_BUILD_TESTS=OFF works")
