# The Windows build: the core and the unit tests that need no window, from the same test
# sources as the Linux build, run under Wine. Included from the top level when cross-compiling.

# The WebView2 SDK's headers, restored from NuGet by quillmark.sh. As system headers: their
# pragmas are the Microsoft compiler's.
set(QM_WEBVIEW2_INCLUDE "${CMAKE_SOURCE_DIR}/build/windows-deps/webview2/include" CACHE PATH
    "The include folder of NuGet's Microsoft.Web.WebView2 package")
if(NOT EXISTS "${QM_WEBVIEW2_INCLUDE}/WebView2.h")
    message(FATAL_ERROR "No WebView2.h in ${QM_WEBVIEW2_INCLUDE}: ./quillmark.sh test-windows restores it")
endif()
# mingw-w64 spells EventToken.h in lower case: a header of that name beside the SDK's.
add_library(qm-webview2-sdk INTERFACE)
target_include_directories(qm-webview2-sdk SYSTEM INTERFACE ${QM_WEBVIEW2_INCLUDE}
                           ${CMAKE_SOURCE_DIR}/cmake/windows/webview2)
target_link_libraries(qm-webview2-sdk INTERFACE ole32 oleaut32 uuid)

# Before the host's folder: a test added where testing is not yet enabled never reaches ctest.
if(QUILLMARK_BUILD_TESTS)
    enable_testing()
endif()
add_subdirectory(${CMAKE_SOURCE_DIR}/win32 ${CMAKE_BINARY_DIR}/win32)

# Test sources that still need POSIX or GLib directly, the packer's commands, which run on the
# build machine only, and the GTK host's page scripts, which run in JavaScriptCore.
set(QM_WINDOWS_SKIPPED_TESTS
    "/tests/unit/(AsyncPlugProto|GioShell|GstSoundPlayer|IEBrowserFix|MediaServer)Test\\.cpp$"
    "/tests/unit/(BridgeSocket|RegistryStore|SysUtils|ZipWriter)Test\\.cpp$"
    "/tests/unit/(Check|BookIdentityPack|HistoryScript)Test\\.cpp$")

if(QUILLMARK_BUILD_TESTS)
    find_package(GTest REQUIRED)
    enable_testing()
    file(GLOB QM_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp
         ${CMAKE_SOURCE_DIR}/tests/win32/*Test.cpp)
    foreach(pattern ${QM_WINDOWS_SKIPPED_TESTS})
        list(FILTER QM_UNIT_TESTS EXCLUDE REGEX "${pattern}")
    endforeach()
    add_executable(quillmark-unit-tests ${QM_UNIT_TESTS})
    # The tests build their archives with the packer's writer.
    add_library(qm_pack STATIC ${CMAKE_SOURCE_DIR}/tools/pack/ZipWriter.cpp
                ${CMAKE_SOURCE_DIR}/tools/pack/PeResource.cpp
                ${CMAKE_SOURCE_DIR}/tools/pack/MarkupScan.cpp)
    target_link_libraries(qm_pack PUBLIC qm_system)
    # mingw-w64 declares localtime_r only when asked.
    target_compile_definitions(qm_pack PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)
    target_link_libraries(quillmark-unit-tests PRIVATE qm_system qm_win32 qm_pack GTest::gmock
                          GTest::gtest_main)
    # A runtime without a window that prints back the publication it carries.
    enable_language(RC)
    add_executable(quillmark-archive-probe ${CMAKE_SOURCE_DIR}/tests/win32/ArchiveProbe.cpp
                   ${CMAKE_SOURCE_DIR}/tests/win32/ArchiveProbe.rc)
    target_link_libraries(quillmark-archive-probe PRIVATE qm_system)
    add_dependencies(quillmark-unit-tests quillmark-archive-probe)
    # A stand-in for the WebView2 runtime's engine DLL, in a folder laid out as an installed
    # runtime's: fake-webview2/VERSION/EBWebView/x64/EmbeddedBrowserWebView.dll.
    set(QM_FAKE_WEBVIEW2_VERSION 120.0.2210.91)
    set(QM_FAKE_WEBVIEW2_ROOT ${CMAKE_BINARY_DIR}/fake-webview2)
    add_library(fake-webview2 SHARED ${CMAKE_SOURCE_DIR}/tests/win32/fakewebview2/FakeWebView2.cpp
                ${CMAKE_SOURCE_DIR}/tests/win32/fakewebview2/FakeWebView2.rc)
    target_link_libraries(fake-webview2 PRIVATE qm-webview2-sdk shlwapi)
    target_link_options(fake-webview2 PRIVATE -static)
    set_target_properties(fake-webview2 PROPERTIES OUTPUT_NAME EmbeddedBrowserWebView PREFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${QM_FAKE_WEBVIEW2_ROOT}/${QM_FAKE_WEBVIEW2_VERSION}/EBWebView/x64)
    add_dependencies(quillmark-unit-tests fake-webview2)
    # Runs a book to its end, confirming and printing its message boxes.
    add_executable(quillmark-engine-driver ${CMAKE_SOURCE_DIR}/tests/win32/EngineDriver.cpp)
    target_link_options(quillmark-engine-driver PRIVATE -municode)
    # Wine shows the Linux file system as drive Z:.
    target_compile_definitions(quillmark-unit-tests PRIVATE
        QM_TEST_DATA_DIR="Z:${CMAKE_SOURCE_DIR}/tests/data"
        QM_BINARY_DIR="Z:${CMAKE_BINARY_DIR}"
        QM_FAKE_WEBVIEW2_ROOT="Z:${QM_FAKE_WEBVIEW2_ROOT}"
        QM_FAKE_WEBVIEW2_VERSION="${QM_FAKE_WEBVIEW2_VERSION}")
    # One test entry: a Wine start for every test would cost more than the tests.
    add_test(NAME windows.unit COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR}
             $<TARGET_FILE:quillmark-unit-tests>)
    set_tests_properties(windows.unit PROPERTIES TIMEOUT 900)
endif()

# The packer of the build machine attaches a publication to the cross-built runtime.
set(QM_HOST_PACKER "" CACHE FILEPATH "quillmark-pack built for the build machine")
if(QUILLMARK_BUILD_TESTS AND QM_HOST_PACKER)
    add_test(NAME windows.pack
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/pack.sh ${QM_HOST_PACKER}
                     $<TARGET_FILE:quillmark-archive-probe> ${CMAKE_SOURCE_DIR})
    set_tests_properties(windows.pack PROPERTIES TIMEOUT 300)
endif()

# The host with the stand-in engine; 3 is the host's kNoEngineExitCode.
if(QUILLMARK_BUILD_TESTS AND QM_HOST_PACKER AND TARGET quillmark-runtime)
    add_test(NAME windows.engine
             COMMAND sh ${CMAKE_SOURCE_DIR}/tests/win32/engine.sh ${QM_HOST_PACKER}
                     $<TARGET_FILE:quillmark-runtime> $<TARGET_FILE:quillmark-engine-driver>
                     ${QM_FAKE_WEBVIEW2_ROOT} ${QM_FAKE_WEBVIEW2_VERSION} ${CMAKE_SOURCE_DIR} 3)
    set_tests_properties(windows.engine PROPERTIES TIMEOUT 600)
endif()
