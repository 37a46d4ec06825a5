# The Windows build, cross-compiled with cmake/mingw-w64-x86_64.cmake: zoqmap.dll with its
# import library, the static archive the library's own tests link (as on Linux), and the
# tests that run under Wine.
#
# The sources are the neutral ones of src/ with the Windows body under src/platform/win32 in
# place of the Linux one.
file(GLOB zoqmap_win_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/error/*.cpp ${PROJECT_SOURCE_DIR}/src/queue/*.cpp
     ${PROJECT_SOURCE_DIR}/src/file/*.cpp ${PROJECT_SOURCE_DIR}/src/mapping/*.cpp
     ${PROJECT_SOURCE_DIR}/src/platform/*.cpp ${PROJECT_SOURCE_DIR}/src/platform/win32/*.cpp
     ${PROJECT_SOURCE_DIR}/src/c_api/*.cpp)
list(APPEND zoqmap_win_sources ${PROJECT_SOURCE_DIR}/src/version.cpp)

add_library(zoqmap_objects OBJECT ${zoqmap_win_sources})
zoqmap_usage(zoqmap_objects PUBLIC)
target_include_directories(zoqmap_objects PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zoqmap_objects PRIVATE ZOQMAP_BUILDING)
# Reports name source files relative to the tree, as on Linux.
target_compile_options(zoqmap_objects PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
zoqmap_warnings(zoqmap_objects)

# zoqmap.dll and its import library zoqmap.dll.a, named as mingw-w64 hosts link them (-lzoqmap
# finds the import library). Only what the headers mark for export is exported.
add_library(zoqmap SHARED $<TARGET_OBJECTS:zoqmap_objects>)
add_library(zoqmap::zoqmap ALIAS zoqmap)
zoqmap_usage(zoqmap PRIVATE)
set_target_properties(zoqmap PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".dll.a")

# zoqmap.lib, the import library of the C interface in the format MSVC's linker (and lld-link)
# reads, made from the export list by llvm-dlltool; it names only the C functions, which is all
# a host of another C++ ABI can call.
find_program(ZOQMAP_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(ZOQMAP_DLLTOOL)
    add_custom_command(TARGET zoqmap POST_BUILD
        COMMAND ${ZOQMAP_DLLTOOL} -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/cmake/zoqmap.def
                -l ${PROJECT_BINARY_DIR}/zoqmap.lib -D zoqmap.dll
        COMMENT "MSVC import library zoqmap.lib" VERBATIM)
    set_property(TARGET zoqmap APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/zoqmap.def)
else()
    message(WARNING "zoqmap: no llvm-dlltool (Debian's llvm): zoqmap.lib is not made")
endif()

if(ZOQMAP_INSTALL)
    include(${CMAKE_CURRENT_LIST_DIR}/ZoqmapWindowsInstall.cmake)
    # Beside the mingw-w64 import library: the MSVC one and the export list it was made from.
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/zoqmap.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(ZOQMAP_DLLTOOL)
        install(FILES ${PROJECT_BINARY_DIR}/zoqmap.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
endif()

add_library(zoqmap_internal STATIC $<TARGET_OBJECTS:zoqmap_objects>)
zoqmap_usage(zoqmap_internal PUBLIC)
target_include_directories(zoqmap_internal PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(zoqmap_internal INTERFACE ZOQMAP_STATIC)

# The demo, a host of the DLL like any other, with zlib from the mingw-w64 sysroot
# (libz-mingw-w64-dev); what it takes from POSIX comes from examples/demo_platform_win32.h.
# Built beside zoqmap.dll, where Windows looks for a program's DLLs first; zlib1.dll joins the
# run-time DLLs that Wine finds through WINEPATH.
if(ZOQMAP_BUILD_EXAMPLES)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    add_subdirectory(examples)
    unset(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    find_file(ZOQMAP_ZLIB_DLL zlib1.dll PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES bin lib
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(CREATE_LINK ${ZOQMAP_ZLIB_DLL} ${ZOQMAP_WINE_DLL_DIR}/zlib1.dll SYMBOLIC)
endif()

if(NOT (ZOQMAP_BUILD_TESTS AND zoqmap_testing))
    return()
endif()
if(NOT ZOQMAP_WINE)
    message(FATAL_ERROR "zoqmap: the tests run under Wine, and no wine64 or wine was found "
                        "(scripts/setup-windows installs it; BUILD_TESTING=OFF builds without)")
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

add_library(zoqmap_test_main OBJECT tests/support/test_main.cpp)
target_link_libraries(zoqmap_test_main PUBLIC GTest::gtest zoqmap_internal)
target_include_directories(zoqmap_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)

# Discovery runs the program under Wine too; at test time, so that it runs in the prefix the
# tests run in, not in whatever prefix the build's environment names.
# RESOURCE_LOCK names what its tests must not share with others running at the same time.
function(zoqmap_wine_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "RESOURCE_LOCK" "")
    set(lock)
    if(arg_RESOURCE_LOCK)
        set(lock RESOURCE_LOCK ${arg_RESOURCE_LOCK})
    endif()
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE zoqmap_internal zoqmap_test_main GTest::gtest
                                          Threads::Threads psapi)
    zoqmap_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 300 LABELS wine ${lock})
endfunction()

# The demo's default run: a 64 MiB catalogue written, closed, verified and removed.
if(ZOQMAP_BUILD_EXAMPLES)
    add_test(NAME demo.default_catalogue_under_wine COMMAND zoqmap-demo)
    set_tests_properties(demo.default_catalogue_under_wine PROPERTIES LABELS wine TIMEOUT 300)
endif()

zoqmap_wine_test(registry_test tests/error/registry_test.cpp tests/support/failing_new.cpp)
zoqmap_wine_test(queue_test tests/queue/queue_test.cpp tests/support/failing_new.cpp)
# The suites that test the library through its interface, built from the same sources as on
# Linux. Their cases that need POSIX (the system-call table of tests/support/fault_plan.h, /proc,
# fork, RLIMIT_*, a tmpfs) are left out at build time, under #ifndef _WIN32, beside the cases.
foreach(suite file/file_object file/direct_region file/window_cache file/durability
                  file/statistics error/pin file/hit_hint file/recycle file/access_pattern file/bad_input
                  mapping/unmapped_regions error/build error/registry_concurrency)
    set(extra)
    if(suite STREQUAL "file/statistics")
        set(extra tests/support/failing_new.cpp)
    endif()
    get_filename_component(name ${suite} NAME)
    zoqmap_wine_test(${name}_test tests/${suite}_test.cpp ${extra})
endforeach()
zoqmap_wine_test(record_lock_test tests/windows/record_lock_test.cpp)
# The table of primitives under its fault plan, as on Linux.
zoqmap_wine_test(os_calls_test tests/platform/os_calls_test.cpp)

# The DLL exports the classes of the interface and nothing of the library's internals.
set(zoqmap_exported ACE_MemoryMappedFile ZOQ_Malloc_Null ZOQ_ErrorHandler ACE_ZOQ_Queue)
include(${PROJECT_SOURCE_DIR}/tests/c_api/export_list.cmake)
zoqmap_read_export_list(${PROJECT_SOURCE_DIR}/cmake/zoqmap.def
                        ${PROJECT_SOURCE_DIR}/include/zoqmap/zoqmap.h)
set(zoqmap_exported_functions ${c_functions})
list(JOIN zoqmap_exported_functions "," zoqmap_exported_functions)
list(JOIN zoqmap_exported "," zoqmap_exported)
add_test(NAME library.dll_exports_only_the_interface
         COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:zoqmap> -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DCLASSES=${zoqmap_exported} "-DFUNCTIONS=${zoqmap_exported_functions}" -P
                 ${PROJECT_SOURCE_DIR}/tests/windows/check_dll_exports.cmake)
# The calls between the files go one way here too, the Windows body among them.
add_test(NAME library.calls_go_one_way
         COMMAND ${CMAKE_COMMAND} "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:zoqmap_objects>,|>"
                 -DNM=${CMAKE_NM} -P ${PROJECT_SOURCE_DIR}/tests/check_calls_one_way.cmake)

# The Windows bodies of the platform interface and of the mapping object, tested on their own.
# Its full-disk case and the host's fill the prefix's small drive: one at a time, or the other's
# file takes the space each counts on.
zoqmap_wine_test(win32_layer_test tests/windows/win32_layer_test.cpp RESOURCE_LOCK
                 zoqmap_small_drive)
# Names outside ASCII through the interface, under the default locale and the OEM one.
zoqmap_wine_test(names_test tests/windows/names_test.cpp)
# A host of its own, linked with the DLL as a host links it: wide names in, the library's
# exception caught across the DLL's boundary.
add_executable(dll_host_test tests/windows/dll_host_test.cpp)
target_link_libraries(dll_host_test PRIVATE zoqmap)
zoqmap_warnings(dll_host_test)
add_test(NAME library.host_uses_the_dll COMMAND dll_host_test)
set_tests_properties(library.host_uses_the_dll PROPERTIES LABELS wine TIMEOUT 300 RESOURCE_LOCK
                                                      zoqmap_small_drive)
# The record read from another module's static initialisers, before the DLL's own code.
add_executable(static_init_test tests/error/static_init_test.cpp)
target_link_libraries(static_init_test PRIVATE zoqmap)
zoqmap_warnings(static_init_test)
add_test(NAME registry.readable_from_static_initialisers COMMAND static_init_test)
set_tests_properties(registry.readable_from_static_initialisers PROPERTIES LABELS wine
                     TIMEOUT 300)
# Hosts built on their own against the installed DLL and import library, one through the
# CMake package, one through the .pc file, run under Wine from the installed bin/.
if(ZOQMAP_INSTALL)
    add_test(NAME package.windows_host_of_the_installed_dll
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                     -DWORK_DIR=${PROJECT_BINARY_DIR}/consumer-work -DVERSION=${PROJECT_VERSION}
                     -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DCXX=${CMAKE_CXX_COMPILER}
                     -DOBJDUMP=${CMAKE_OBJDUMP}
                     -DEMULATOR=${ZOQMAP_WINE} -DACE_ROOT=${ZOQMAP_ACE_ROOT} -P
                     ${PROJECT_SOURCE_DIR}/tests/windows/run_consumer.cmake)
    set_tests_properties(package.windows_host_of_the_installed_dll PROPERTIES
                         LABELS wine TIMEOUT 300 RUN_SERIAL ON)
endif()

# The C interface from C hosts: the one of the Linux build, compiled by mingw-w64's gcc as C99
# with every warning an error, against the DLL; and a freestanding MSVC-ABI host of the
# installed zoqmap.lib, built by clang and lld-link.
enable_language(C)
add_executable(c_host_test tests/c_api/c_host_test.c)
target_link_libraries(c_host_test PRIVATE zoqmap)
set_target_properties(c_host_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                             C_EXTENSIONS OFF)
target_compile_options(c_host_test PRIVATE -Wall -Wextra -Wpedantic -Werror)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/c_api-work)
add_test(NAME c_api.c_host_under_wine COMMAND c_host_test
         WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/c_api-work)
set_tests_properties(c_api.c_host_under_wine PROPERTIES LABELS wine TIMEOUT 300)
find_program(ZOQMAP_CLANG NAMES clang clang-14)
find_program(ZOQMAP_LLD_LINK NAMES lld-link lld-link-14)
if(ZOQMAP_INSTALL AND ZOQMAP_DLLTOOL AND ZOQMAP_CLANG AND ZOQMAP_LLD_LINK)
    add_test(NAME c_api.msvc_abi_host_of_the_installed_dll
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/msvc-host
                     -DEMULATOR=${ZOQMAP_WINE} -DCLANG=${ZOQMAP_CLANG}
                     -DLLD_LINK=${ZOQMAP_LLD_LINK} -DDLLTOOL=${ZOQMAP_DLLTOOL}
                     -DOBJDUMP=${CMAKE_OBJDUMP} -P
                     ${PROJECT_SOURCE_DIR}/tests/windows/run_msvc_host.cmake)
    set_tests_properties(c_api.msvc_abi_host_of_the_installed_dll PROPERTIES
                         LABELS wine TIMEOUT 300 RUN_SERIAL ON)
else()
    message(WARNING "zoqmap: no clang, lld-link or llvm-dlltool: the MSVC-ABI host is not tested")
endif()
# The C++ layer over the C interface, as a host of the DLL uses it.
add_executable(cxx_over_c_test tests/c_api/cxx_over_c_test.cpp)
target_link_libraries(cxx_over_c_test PRIVATE zoqmap gtest_main)
zoqmap_warnings(cxx_over_c_test)
gtest_discover_tests(cxx_over_c_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300 LABELS wine)
