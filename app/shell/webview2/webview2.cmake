# The Windows window (WebView2), the executable with its Windows resources, the installer, and
# their tests under wine. Included by app/shell/CMakeLists.txt in the Windows build.
#
# The SDK is the NuGet package Microsoft.Web.WebView2, restored by scripts/webview2-sdk.sh with
# the machine's `dotnet` client into a folder outside the repository (TARSK_WEBVIEW2_SDK). Without
# it, nothing here is built and the rest of the Windows build goes on.
# What `make windows-package` hands out (scripts/windows-package.sh reads it): written below when
# the installer is built, so a build without it names none.
set(package_manifest ${PROJECT_BINARY_DIR}/windows-package.txt)
file(REMOVE ${package_manifest})
set(TARSK_WEBVIEW2_SDK "$ENV{TARSK_WEBVIEW2_SDK}" CACHE PATH "The restored Microsoft.Web.WebView2 package (scripts/webview2-sdk.sh)")
if(NOT TARSK_WEBVIEW2_SDK)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/webview2-sdk.sh
    OUTPUT_VARIABLE sdk_out ERROR_VARIABLE sdk_err RESULT_VARIABLE sdk_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT sdk_rc EQUAL 0)
    string(STRIP "${sdk_err}" sdk_err)
    message(STATUS "tarsk-orvel: ${sdk_err}: the WebView2 window, the executable and its installer are not built")
    return()
  endif()
  string(REGEX REPLACE "^.*\n" "" sdk_out "${sdk_out}")
  set(TARSK_WEBVIEW2_SDK "${sdk_out}" CACHE PATH "The restored Microsoft.Web.WebView2 package (scripts/webview2-sdk.sh)" FORCE)
endif()
set(wv2_loader ${TARSK_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS ${TARSK_WEBVIEW2_SDK}/build/native/include/WebView2.h OR NOT EXISTS ${wv2_loader})
  message(FATAL_ERROR "TARSK_WEBVIEW2_SDK (${TARSK_WEBVIEW2_SDK}) holds no WebView2 SDK")
endif()

# WebView2.h includes "EventToken.h"; mingw-w64 ships it as eventtoken.h.
set(wv2_shim ${CMAKE_CURRENT_BINARY_DIR}/webview2-shim)
file(WRITE ${wv2_shim}/EventToken.h "#include <eventtoken.h>\n")
add_library(tarsk_webview2_sdk INTERFACE)
target_include_directories(tarsk_webview2_sdk SYSTEM INTERFACE ${wv2_shim} ${TARSK_WEBVIEW2_SDK}/build/native/include)

# The backend. The loader DLL is loaded at run time from the executable's folder.
add_library(tarsk_shell_webview2 STATIC webview2/webview2_host.cpp webview2/file_stream.cpp webview2/webview2_shell.cpp
  webview2/recovery_policy.cpp)
target_include_directories(tarsk_shell_webview2 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarsk_shell_webview2 PUBLIC tarsk_shell_common tarsk_webview2_sdk ole32 shlwapi shell32 uuid user32)
tarsk_warnings(tarsk_shell_webview2)

# The executable: a GUI program with the version information, icon group 32512 and manifest 1.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/app/config/windows/tarsk-orvel.manifest ${icons_dir}/tarsk-orvel.manifest COPYONLY)
set(rc_file ${PROJECT_SOURCE_DIR}/app/config/windows/tarsk-orvel.rc)
set_source_files_properties(${rc_file} PROPERTIES
  INCLUDE_DIRECTORIES ${icons_dir} OBJECT_DEPENDS "${icons_dir}/icon.ico;${icons_dir}/tarsk-orvel.manifest")
add_executable(tarsk-orvel WIN32 ${PROJECT_SOURCE_DIR}/app/src/main.cpp ${rc_file})
target_link_libraries(tarsk-orvel PRIVATE tarsk_shell_webview2 tarsk_page_assets tarsk_app)
tarsk_warnings(tarsk-orvel)
add_dependencies(tarsk-orvel tarsk_icons)
add_custom_command(TARGET tarsk-orvel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${wv2_loader} $<TARGET_FILE_DIR:tarsk-orvel>/WebView2Loader.dll
  VERBATIM)
# The phone stack's DLLs (cmake/windows-deps.cmake) go beside the program too, as the installer puts them.
set(phone_dll_define "")
if(TARSK_PHONE_DLLS)
  add_custom_command(TARGET tarsk-orvel POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TARSK_PHONE_DLLS} $<TARGET_FILE_DIR:tarsk-orvel>
    VERBATIM)
  list(GET TARSK_PHONE_DLLS 0 first_phone_dll)
  get_filename_component(phone_dll_dir ${first_phone_dll} DIRECTORY)
  set(phone_dll_define -DPHONE_DLL_DIR=${phone_dll_dir})
endif()

# The installer (NSIS, 64-bit): make windows-package builds it.
find_program(MAKENSIS_EXECUTABLE makensis)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(installer ${PROJECT_BINARY_DIR}/installer/tarsk-orvel-${PROJECT_VERSION}-windows-x64.exe)
if(MAKENSIS_EXECUTABLE)
  # The third-party notices and licence texts the installer puts beside the program, made from
  # what the build used: the libraries' kept sources (scripts/build-win-deps.sh lists them in the
  # prefix's SOURCES), the machine's Debian packages, the WebView2 package and the page's
  # dependencies. With the phone stack, the archive of its LGPL libraries' complete source goes
  # beside the installer, to be published with it.
  set(notices_script ${PROJECT_SOURCE_DIR}/scripts/third-party-notices.py)
  set(notices_dir ${PROJECT_BINARY_DIR}/third-party)
  set(notices ${notices_dir}/THIRD-PARTY-NOTICES.txt)
  set(deps_sources ${TARSK_WIN_DEPS_PREFIX}/SOURCES)
  set(lgpl_source_archive ${PROJECT_BINARY_DIR}/installer/tarsk-orvel-${PROJECT_VERSION}-windows-x64-lgpl-source.tar)
  get_filename_component(lgpl_source_archive_name ${lgpl_source_archive} NAME)
  set(host_notice_args "")
  foreach(entry ${TARSK_WIN_HOST_NOTICES})
    list(APPEND host_notice_args --host "${entry}")
  endforeach()
  add_custom_command(OUTPUT ${notices}
    COMMAND ${Python3_EXECUTABLE} ${notices_script} notices --out-dir ${notices_dir} --sources ${deps_sources}
            --page-dir ${PROJECT_SOURCE_DIR}/frontend ${host_notice_args} --nuget WebView2Loader.dll=${TARSK_WEBVIEW2_SDK}
            --source-archive ${lgpl_source_archive_name}
    DEPENDS ${notices_script} ${deps_sources} ${PROJECT_SOURCE_DIR}/frontend/package-lock.json
    COMMENT "Writing the third-party notices"
    VERBATIM)
  set(lgpl_outputs "")
  if(TARSK_PHONE_DLLS)
    # The build script and what it reads, as they lie in the source tree.
    file(GLOB checks_files RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/scripts/win-deps/*)
    set(build_script_args "")
    set(build_scripts "")
    foreach(f scripts/build-win-deps.sh cmake/mingw-w64-x86_64.cmake scripts/wine-run.sh ${checks_files})
      list(APPEND build_script_args --script ${f})
      list(APPEND build_scripts ${PROJECT_SOURCE_DIR}/${f})
    endforeach()
    set(build_script ${PROJECT_SOURCE_DIR}/scripts/build-win-deps.sh)
    add_custom_command(OUTPUT ${lgpl_source_archive}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/installer
      COMMAND ${Python3_EXECUTABLE} ${notices_script} source-archive --out ${lgpl_source_archive}
              --sources ${deps_sources} --root ${PROJECT_SOURCE_DIR} ${build_script_args}
      DEPENDS ${notices_script} ${deps_sources} ${build_scripts}
      COMMENT "Packing the LGPL libraries' source"
      VERBATIM)
    set(lgpl_outputs ${lgpl_source_archive})
  endif()
  set(nsi ${PROJECT_SOURCE_DIR}/app/config/windows/installer.nsi)
  set(makensis_args -V2 -DAPP_EXE=$<TARGET_FILE:tarsk-orvel> -DLOADER_DLL=${wv2_loader}
      -DAPP_ICON=${icons_dir}/icon.ico ${phone_dll_define} -DNOTICES_DIR=${notices_dir})
  set(installer_inputs tarsk-orvel ${nsi} ${icons_dir}/icon.ico ${TARSK_PHONE_DLLS} ${notices})
  add_custom_command(OUTPUT ${installer}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/installer
    COMMAND ${MAKENSIS_EXECUTABLE} ${makensis_args} -DOUT_FILE=${installer} ${nsi}
    DEPENDS ${installer_inputs}
    COMMENT "Building the Windows installer"
    VERBATIM)
  add_custom_target(tarsk_installer ALL DEPENDS ${installer} ${lgpl_outputs})
  # The package: this installer and, with the phone stack, its source archive; nothing else in
  # installer/ (the test-only installers are built into installer-tests/).
  file(RELATIVE_PATH installer_rel ${PROJECT_BINARY_DIR} ${installer})
  set(archive_rel "")
  if(lgpl_outputs)
    file(RELATIVE_PATH archive_rel ${PROJECT_BINARY_DIR} ${lgpl_source_archive})
  endif()
  file(WRITE ${package_manifest} "installer=${installer_rel}\nsource-archive=${archive_rel}\n")
else()
  message(STATUS "tarsk-orvel: makensis not found (Debian package nsis): the installer is not built")
endif()

# Tests under wine: the glue against the stand-in web view, and the resources through the
# Windows API.
if(TARSK_BUILD_TESTS)
  tarsk_add_tests(${CMAKE_CURRENT_SOURCE_DIR}/webview2/tests tarsk_shell_webview2 tarsk_test_page_assets version)
  # The built executable as wine names it (Z: is the Linux root).
  target_compile_definitions(resources_test PRIVATE "TARSK_APP_EXE=\"Z:${CMAKE_CURRENT_BINARY_DIR}/tarsk-orvel.exe\"")
  add_dependencies(resources_test tarsk-orvel)

  add_test(NAME windows_resources_readback
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/webview2/tests/check_resources.py $<TARGET_FILE:tarsk-orvel>)
  # The OpenSSL in the program and in the phone DLL looks for settings, engines and modules only
  # in folders under Program Files, never in the build machine's prefix.
  set(openssl_linking $<TARGET_FILE:tarsk-orvel>)
  set(other_shipped ${wv2_loader})
  foreach(dll ${TARSK_PHONE_DLLS})
    if(dll MATCHES "libimobiledevice")
      list(APPEND openssl_linking ${dll})
    else()
      list(APPEND other_shipped ${dll})
    endif()
  endforeach()
  add_test(NAME windows_openssl_folders
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/webview2/tests/check_openssl_folders.py
            ${TARSK_WIN_DEPS_PREFIX} ${openssl_linking} -- ${other_shipped})
  add_test(NAME third_party_notices_reading COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/test_third_party_notices.py)
  add_test(NAME windows_start_without_runtime
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/webview2/tests/start_without_runtime.sh $<TARGET_FILE_DIR:tarsk-orvel>)
  set_tests_properties(windows_start_without_runtime PROPERTIES TIMEOUT 120)
  if(MAKENSIS_EXECUTABLE)
    # A program that keeps its own file in use, standing in for the running program.
    add_executable(installer_running_stand_in webview2/tests/running_stand_in.c)
    # The same installer with the test's hooks: it holds before its last running-program check
    # until the test lets it go on, and takes the install folder's owner, or a failure of the call
    # that secures it, from the test.
    set(test_installer ${PROJECT_BINARY_DIR}/installer-tests/with-test-hooks.exe)
    add_custom_command(OUTPUT ${test_installer}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/installer-tests
      COMMAND ${MAKENSIS_EXECUTABLE} ${makensis_args} -DHOLD_BEFORE_REPLACING=C:/installer-hold
              -DSECURING_STUBS=C:/installer-test -DOUT_FILE=${test_installer} ${nsi}
      DEPENDS ${installer_inputs}
      COMMENT "Building the Windows installer with the hooks of its test"
      VERBATIM)
    add_custom_target(tarsk_test_installer ALL DEPENDS ${test_installer})
    add_test(NAME windows_installer
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/webview2/tests/installer_test.sh ${installer} $<TARGET_FILE:tarsk-orvel>
              $<TARGET_FILE:installer_running_stand_in> ${test_installer})
    set_tests_properties(windows_installer PROPERTIES TIMEOUT 300)
    if(TARSK_PHONE_DLLS)
      add_test(NAME windows_lgpl_source_archive
        COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/webview2/tests/lgpl_source_archive_test.sh ${lgpl_source_archive}
                ${deps_sources} ${build_script})
    endif()
  endif()
endif()
