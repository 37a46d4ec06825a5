# The Windows build while the library's platform layer has only its POSIX side: the error
# record and the queue, which call no system service besides the record's lock, built as a DLL
# (to check what it exports) and as the static archive that their tests link, as on Linux.
#
# The record's source takes its lock and its fork handlers from the POSIX layer. Until it takes
# them through the neutral layer, a copy made at configure time takes the Windows lock instead
# (src/platform/win32/record_lock.h) and drops the fork handlers (Windows has no fork). Each
# replacement is checked, so a change to the source stops the configure instead of building
# something else.
set(zoqmap_record_src ${PROJECT_SOURCE_DIR}/src/ACE_Objects.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zoqmap_record_src})
file(READ ${zoqmap_record_src} zoqmap_text)
function(zoqmap_replace_once what with)
    string(FIND "${zoqmap_text}" "${what}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "zoqmap: src/ACE_Objects.cpp no longer has '${what}'; "
                            "cmake/ZoqmapWindowsProbe.cmake needs updating")
    endif()
    string(REPLACE "${what}" "${with}" zoqmap_text "${zoqmap_text}")
    set(zoqmap_text "${zoqmap_text}" PARENT_SCOPE)
endfunction()
zoqmap_replace_once("#include \"zoq_platform.h\"" "#include \"platform/win32/record_lock.h\"")
zoqmap_replace_once("constinit std::mutex g_record_lock;"
                    "constinit zoq::record_lock g_record_lock;")
string(REGEX REPLACE "\n// fork\\(\\) copies the lock[^\n]*\n.*zoq_sys\\.atfork\\([^;]*;\n" "\n"
       zoqmap_stripped "${zoqmap_text}")
if(zoqmap_stripped STREQUAL zoqmap_text OR zoqmap_stripped MATCHES "atfork")
    message(FATAL_ERROR "zoqmap: the fork handlers of src/ACE_Objects.cpp were not found; "
                        "cmake/ZoqmapWindowsProbe.cmake needs updating")
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/windows-probe/ACE_Objects.cpp
     CONTENT "${zoqmap_stripped}")

add_library(zoqmap_probe_objects OBJECT ${PROJECT_BINARY_DIR}/windows-probe/ACE_Objects.cpp
            src/ACE_ZOQ_Queue.cpp src/zoq_raise.cpp)
target_include_directories(zoqmap_probe_objects
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${zoqmap_gen_include} ${zoqmap_gen_include}/zoqmap
           ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zoqmap_probe_objects PRIVATE ZOQMAP_BUILDING)
target_compile_options(zoqmap_probe_objects PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
zoqmap_warnings(zoqmap_probe_objects)

add_library(zoqmap SHARED $<TARGET_OBJECTS:zoqmap_probe_objects>)
target_include_directories(zoqmap PUBLIC ${PROJECT_SOURCE_DIR}/include ${zoqmap_gen_include})
set_target_properties(zoqmap PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".dll.a")

add_library(zoqmap_internal STATIC $<TARGET_OBJECTS:zoqmap_probe_objects>)
target_include_directories(zoqmap_internal
    PUBLIC ${PROJECT_SOURCE_DIR}/include ${zoqmap_gen_include} ${zoqmap_gen_include}/zoqmap
           ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zoqmap_internal INTERFACE ZOQMAP_STATIC)

if(NOT (ZOQMAP_BUILD_TESTS AND zoqmap_testing))
    return()
endif()
enable_testing()
# GoogleTest from Debian's sources, built with the cross compilers.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
endif()
find_package(Threads REQUIRED)
include(GoogleTest)

add_library(zoqmap_test_main OBJECT tests/test_main.cpp)
target_link_libraries(zoqmap_test_main PUBLIC GTest::gtest zoqmap_internal)

# Discovery runs the program under Wine too; at test time, so that it runs in the prefix the
# tests run in, not in whatever prefix the build's environment names.
function(zoqmap_wine_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE zoqmap_internal zoqmap_test_main GTest::gtest
                                          Threads::Threads)
    zoqmap_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300 LABELS wine)
endfunction()

zoqmap_wine_test(registry_test tests/registry_test.cpp tests/failing_new.cpp)
zoqmap_wine_test(queue_test tests/queue_test.cpp tests/failing_new.cpp)
zoqmap_wine_test(record_lock_test tests/windows/record_lock_test.cpp)

# The DLL exports the two classes and nothing of the library's internals.
add_test(NAME library.dll_exports_the_record_and_the_queue
         COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:zoqmap> -DOBJDUMP=${CMAKE_OBJDUMP} -P
                 ${PROJECT_SOURCE_DIR}/tests/windows/check_dll_exports.cmake)

# The Windows bodies of the platform interface and of the mapping object, compiled and tested
# on their own against the interface headers: the tree's own once it has them, else those in
# ZOQMAP_PLATFORM_HEADERS (a directory with platform/platform.h and mapping/region_map.h).
set(ZOQMAP_PLATFORM_HEADERS "" CACHE PATH
    "Where the platform interface headers are, while the tree has none")
if(EXISTS ${PROJECT_SOURCE_DIR}/src/platform/platform.h)
    set(zoqmap_layer_headers ${PROJECT_SOURCE_DIR}/src)
elseif(ZOQMAP_PLATFORM_HEADERS AND EXISTS ${ZOQMAP_PLATFORM_HEADERS}/platform/platform.h)
    set(zoqmap_layer_headers ${ZOQMAP_PLATFORM_HEADERS})
endif()
if(zoqmap_layer_headers)
    add_library(zoqmap_win32_layer STATIC src/platform/win32/platform.cpp
                                          src/mapping/win32/region_map.cpp)
    target_include_directories(zoqmap_win32_layer PUBLIC ${zoqmap_layer_headers})
    target_link_libraries(zoqmap_win32_layer PUBLIC ${zoqmap_ace})
    zoqmap_warnings(zoqmap_win32_layer)
    zoqmap_wine_test(win32_layer_test tests/windows/win32_layer_test.cpp)
    target_link_libraries(win32_layer_test PRIVATE zoqmap_win32_layer)
else()
    message(STATUS "zoqmap: no platform interface headers; the Windows layer is not built")
endif()
