# A build without the built page fails at once with a message that says how to build it (there is
# no stand-in page). Configures the project in a scratch folder with an empty page folder.
#   cmake -DSOURCE=<project> -DSCRATCH=<folder> -P build_needs_page.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/empty-page)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH}/build -G Ninja -DTARSK_PAGE_DIR=${SCRATCH}/empty-page
          -DTARSK_BUILD_TESTS=OFF -DTARSK_BUILD_BENCH=OFF
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${SCRATCH})
if(code EQUAL 0)
  message(FATAL_ERROR "configuring without the page succeeded:\n${out}")
endif()
string(REPLACE "\n" " " text "${err}")
string(REGEX REPLACE " +" " " text "${text}")
if(NOT text MATCHES "The page is not built: .*/empty-page/index.html is missing" OR NOT text MATCHES "make build")
  message(FATAL_ERROR "configuring without the page failed without the expected message:\n${err}")
endif()
message(STATUS "without the page the build stops: ok")
