# The installed library for Windows, used as a mingw-w64 host uses it: this build installed
# into a scratch prefix, then two hosts configured and built on their own, one through
# find_package(zoqmap), one with the flags of the installed zoqmap.pc, each run under Wine with
# nothing but the prefix's bin/ to load DLLs from.
# The toolchain searches packages in the mingw-w64 sysroot only, so the host names the package's
# directory itself.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, VERSION, TOOLCHAIN, CXX, OBJDUMP, EMULATOR (Wine),
# ACE_ROOT.
# Wine runs in the WINEPREFIX of the environment (the test preset gives one).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

macro(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
endmacro()

# Installed as a release is: stripped.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --strip)
foreach(file bin/zoqmap.dll bin/libACE.dll bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll
             bin/libwinpthread-1.dll lib/zoqmap.dll.a include/zoqmap/ACE_MemoryMappedFile.h
             include/zoqmap/pin.h include/zoqmap/zoqmap_version.h
             lib/cmake/zoqmap/zoqmapConfig.cmake lib/pkgconfig/zoqmap.pc)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the install has no ${file}")
    endif()
endforeach()

# Each DLL shipped is stripped and has its licence beside the documents.
file(GLOB shipped RELATIVE ${prefix}/bin ${prefix}/bin/*.dll)
list(LENGTH shipped n)
if(n LESS 5)
    message(FATAL_ERROR "bin/ holds only ${shipped}")
endif()
foreach(dll IN LISTS shipped)
    set(licence ${prefix}/share/doc/zoqmap/licences/${dll}.txt)
    set(size 0)
    if(EXISTS ${licence})
        file(SIZE ${licence} size)
    endif()
    if(NOT size GREATER 0)
        message(FATAL_ERROR "no licence for ${dll} in share/doc/zoqmap/licences")
    endif()
    run(${OBJDUMP} -h ${prefix}/bin/${dll})
    if(out MATCHES "\\.debug_")
        message(FATAL_ERROR "${dll} is installed unstripped")
    endif()
endforeach()
foreach(doc README.md LICENSE CHANGELOG.md docs/windows.md docs/errors.md)
    if(NOT EXISTS ${prefix}/share/doc/zoqmap/${doc})
        message(FATAL_ERROR "the install has no ${doc}")
    endif()
endforeach()

# dlls: where Wine finds the DLLs besides the program's own directory (none: only those beside
# it).
function(check_host exe dlls)
    if(dlls)
        set(path WINEPATH=Z:${dlls})
    else()
        set(path --unset=WINEPATH)
    endif()
    run(${CMAKE_COMMAND} -E env WINEDEBUG=-all ${path} ${EMULATOR} ${exe})
    if(NOT out MATCHES "^header ${VERSION} [0-9]+, library ${VERSION}\r?\n")
        message(FATAL_ERROR "${exe}: versions disagree with ${VERSION}:\n${out}")
    endif()
    if(NOT out MATCHES "\ncaught 24 File: src/file/[a-z_]+\\.cpp Line: [0-9]+")
        message(FATAL_ERROR "${exe}: the library's exception was not caught as expected:\n${out}")
    endif()
    message(STATUS "${exe}: ${out}")
endfunction()

# Nothing installed points at the build machine's ACE, and no header asks for ACE's.
file(GLOB_RECURSE package_files ${prefix}/lib/cmake/*.cmake ${prefix}/lib/pkgconfig/*.pc
     ${prefix}/include/*.h)
foreach(file IN LISTS package_files)
    file(READ ${file} text)
    string(FIND "${text}" "${ACE_ROOT}" at)
    if(NOT at EQUAL -1 OR text MATCHES "ACE_NO_INLINE|#include [<\"]ace/")
        message(FATAL_ERROR "${file} asks a host for ACE")
    endif()
endforeach()

# The hosts are configured and built as on a machine with neither ACE nor Wine: PATH holds only
# the cross tools, make and pkg-config, and, where a mount namespace can be had (as root), the
# ACE build is hidden under an empty tmpfs as well; the environment names no ACE either.
set(tools ${WORK_DIR}/tools)
file(MAKE_DIRECTORY ${tools} ${WORK_DIR}/no-ace)
get_filename_component(cxx_dir ${CXX} DIRECTORY)
file(GLOB cross_tools ${cxx_dir}/x86_64-w64-mingw32-*)
find_program(make_program make REQUIRED)
find_program(pkg_config_program pkg-config REQUIRED)
foreach(tool IN LISTS cross_tools make_program pkg_config_program CMAKE_COMMAND)
    get_filename_component(name ${tool} NAME)
    file(CREATE_LINK ${tool} ${tools}/${name} SYMBOLIC)
endforeach()
set(bare ${CMAKE_COMMAND} -E env PATH=${tools} ZOQMAP_ACE_PREFIX=${WORK_DIR}/no-ace
    --unset=WINEPREFIX)
set(namespace)
foreach(how "--mount" "--mount;--map-root-user")
    execute_process(COMMAND unshare ${how} true RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0 AND NOT namespace)
        set(namespace ${how})
    endif()
endforeach()
if(namespace AND IS_DIRECTORY "${ACE_ROOT}")
    set(bare unshare ${namespace} sh -c
        "mount -t tmpfs zoqmap-no-ace \"$0\" && exec \"$@\"" ${ACE_ROOT} ${bare})
    message(STATUS "the hosts build with ${ACE_ROOT} hidden")
    run(${bare} /bin/sh -c "! test -e ${ACE_ROOT}/bin")
else()
    message(STATUS "no mount namespace: the hosts build with ACE and Wine off PATH only")
endif()
run(${bare} /bin/sh -c "! command -v wine64 && ! command -v wine")

run(${bare} ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/windows/consumer -B ${WORK_DIR}/find-package
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dzoqmap_DIR=${prefix}/lib/cmake/zoqmap
    -DZOQMAP_EXPECTED_VERSION=${VERSION})
run(${bare} ${CMAKE_COMMAND} --build ${WORK_DIR}/find-package)
# The package named every DLL in bin/, and the program runs with only the copies beside it.
file(READ ${WORK_DIR}/find-package/runtime-dlls.txt listed)
foreach(dll IN LISTS shipped)
    list(FIND listed ${prefix}/bin/${dll} at)
    if(at EQUAL -1)
        message(FATAL_ERROR "$<TARGET_RUNTIME_DLLS> leaves out ${dll}: ${listed}")
    endif()
endforeach()
check_host(${WORK_DIR}/find-package/consumer.exe "")

run(${bare} PKG_CONFIG_PATH=${prefix}/lib/pkgconfig PKG_CONFIG_LIBDIR= pkg-config --cflags
    --libs zoqmap)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${bare} ${CXX} -std=c++20 ${SOURCE_DIR}/tests/windows/consumer/main.cpp ${flags}
    -o ${WORK_DIR}/pkg-config-consumer.exe)
check_host(${WORK_DIR}/pkg-config-consumer.exe ${prefix}/bin)

# The documented lines, as written, on the same bare machine: the CMake host made of the lines of
# "Use it from your project" and the copy of the DLLs from "Windows", configured and built by
# the commands of "Windows", DIR and <zoqmap> replaced; and its pkg-config command.
include(${SOURCE_DIR}/tests/consumer/readme_snippets.cmake)
readme_section(${SOURCE_DIR}/docs/packaging.md "Use it from your project" usage)
readme_section(${SOURCE_DIR}/docs/windows.md "Windows" windows)
readme_block_with("${usage}" cmake "find_package(zoqmap" use)
readme_block_with("${windows}" cmake "TARGET_RUNTIME_DLLS" copy)
readme_block_with("${windows}" sh "cmake -S host" commands)
set(readme ${WORK_DIR}/readme)
file(WRITE ${readme}/host/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(readme_host LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
add_executable(host host.cpp)
${use}${copy}")
configure_file(${SOURCE_DIR}/tests/windows/consumer/main.cpp ${readme}/host/host.cpp COPYONLY)
configure_file(${SOURCE_DIR}/tests/windows/consumer/main.cpp ${readme}/host.cpp COPYONLY)
string(REPLACE "DIR/" "${prefix}/" commands "${commands}")
string(REPLACE "<zoqmap>" "${SOURCE_DIR}" commands "${commands}")
execute_process(COMMAND ${bare} /bin/sh -ec "${commands}" WORKING_DIRECTORY ${readme}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the documented commands failed:\n${commands}\n${out}\n${err}")
endif()
check_host(${readme}/b/host.exe "")
check_host(${readme}/a.exe ${prefix}/bin)
