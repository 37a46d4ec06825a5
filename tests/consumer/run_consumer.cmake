# Hosts of the library, built the three ways a host can take it:
#  1. this build installed into a scratch prefix (its own library directory, lib/ or
#     lib/<multiarch>), then a host through find_package and one through pkg-config; the
#     same after the installed tree is moved, the .pc relocated by pkg-config's options;
#  2. ACE's pkg-config file or pkg-config itself out of reach: find_package (QUIET and
#     REQUIRED) finds the library all the same, zoqmap.pc requires nothing, and the hosts
#     build and run; so does a host built from the documented snippets as written;
#  3. a host that adds the source tree with add_subdirectory, configured for /usr and staged
#     with DESTDIR as a package build does; then hosts of that staged copy through
#     find_package and through pkg-config, the .pc relocated with --define-variable.
# Each host reports the version of the headers and of the loaded library, and both, with the
# SONAME it was linked against, must agree with the project's version. Last, the Debian
# packaging must name the same version and SONAME.
# Inputs: BUILD_DIR, SOURCE_DIR (the source tree), WORK_DIR, LIBDIR, VERSION, ARCH
# (CMAKE_LIBRARY_ARCHITECTURE), CXX, CXX_FLAGS.
file(REMOVE_RECURSE ${WORK_DIR})
set(consumer ${SOURCE_DIR}/tests/consumer)
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ ${VERSION})
if(CMAKE_MATCH_1 EQUAL 0)
    set(soname libzoqmap.so.${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
else()
    set(soname libzoqmap.so.${CMAKE_MATCH_1})
endif()

macro(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
endmacro()

# The host is built with the same compiler and flags as the library, sanitizers included.
set(host_flags -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")

function(check_soname lib)
    run(readelf -d ${lib})
    if(NOT out MATCHES "Library soname: \\[${soname}\\]")
        message(FATAL_ERROR "${lib}: SONAME is not ${soname}\n${out}")
    endif()
endfunction()

# Runs a host executable and checks what it reports.
function(check_host exe libdir)
    run(readelf -d ${exe})
    if(NOT out MATCHES "Shared library: \\[${soname}\\]")
        message(FATAL_ERROR "${exe} does not need ${soname}\n${out}")
    endif()
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${exe})
    if(NOT out MATCHES "^header ${VERSION} ([0-9]+), library ${VERSION}\n")
        message(FATAL_ERROR "${exe}: versions disagree with ${VERSION}:\n${out}")
    endif()
    set(reported ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[0-9]+" parts ${VERSION})
    list(GET parts 0 major)
    list(GET parts 1 minor)
    list(GET parts 2 patch)
    math(EXPR number "${major} * 10000 + ${minor} * 100 + ${patch}")
    if(NOT reported EQUAL number)
        message(FATAL_ERROR "${exe}: ZOQMAP_VERSION is ${reported}, not ${number}")
    endif()
    # Error reports name the source relative to the tree it was built from.
    if(NOT out MATCHES "\n24 File: src/[A-Za-z_/]+\\.cpp Line: [0-9]+\n")
        message(FATAL_ERROR "${exe}: unexpected error report:\n${out}")
    endif()
    message(STATUS "${exe}: ${out}")
endfunction()

function(host_with_find_package name prefix libdir)
    run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/${name} -DZOQMAP_CONSUMER=package
        -DZOQMAP_EXPECTED_VERSION=${VERSION} -DCMAKE_PREFIX_PATH=${prefix} ${host_flags})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/${name})
    check_host(${WORK_DIR}/${name}/consumer ${libdir})
endfunction()

function(host_with_pkg_config name pcdir)
    if(NOT DEFINED pc_env)
        set(pc_env PKG_CONFIG_PATH=${pcdir})
    endif()
    run(${CMAKE_COMMAND} -E env ${pc_env} pkg-config --cflags --libs ${ARGN} zoqmap)
    string(STRIP "${out}" flags)
    if(flags MATCHES "\\.\\.")
        message(FATAL_ERROR "pkg-config flags hold a relative path: ${flags}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(cxxflags UNIX_COMMAND "${CXX_FLAGS}")
    run(${CXX} -std=c++20 ${cxxflags} ${consumer}/main.cpp ${flags} -o ${WORK_DIR}/${name})
    run(${CMAKE_COMMAND} -E env ${pc_env} pkg-config --variable=libdir ${ARGN}
        zoqmap)
    string(STRIP "${out}" libdir)
    check_host(${WORK_DIR}/${name} ${libdir})
endfunction()

# The documents go to CMAKE_INSTALL_DOCDIR, or nowhere when ZOQMAP_INSTALL_DOCS is off (a
# distribution package installs them its own way).
function(check_docs root docdir wanted)
    set(docs README.md LICENSE CHANGELOG.md)
    if(wanted)
        foreach(doc IN LISTS docs)
            if(NOT EXISTS ${root}/${docdir}/${doc})
                message(FATAL_ERROR "${doc} is not installed in ${docdir}")
            endif()
        endforeach()
        # The installed README leads into docs/: each document it links is installed beside it.
        file(READ ${root}/${docdir}/README.md readme)
        string(REGEX MATCHALL "\\(docs/[^)#]+" links "${readme}")
        foreach(link IN LISTS links)
            string(SUBSTRING "${link}" 1 -1 target)
            if(NOT EXISTS ${root}/${docdir}/${target})
                message(FATAL_ERROR "README.md links ${target}, which is not installed in ${docdir}")
            endif()
        endforeach()
    else()
        list(TRANSFORM docs PREPEND ${root}/*)
        file(GLOB_RECURSE found ${docs})
        if(found)
            message(FATAL_ERROR "ZOQMAP_INSTALL_DOCS=OFF, yet installed: ${found}")
        endif()
    endif()
endfunction()

# 1. This build, installed, then moved.
load_cache(${BUILD_DIR} READ_WITH_PREFIX build_ ZOQMAP_INSTALL_DOCS CMAKE_INSTALL_DOCDIR
           CMAKE_INSTALL_BINDIR ZOQMAP_BUILD_EXAMPLES)
if(NOT build_CMAKE_INSTALL_DOCDIR)
    set(build_CMAKE_INSTALL_DOCDIR share/doc/zoqmap)
endif()
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
check_soname(${prefix}/${LIBDIR}/${soname})
check_docs(${prefix} ${build_CMAKE_INSTALL_DOCDIR} ${build_ZOQMAP_INSTALL_DOCS})
# The demo comes only with its own component, and runs installed.
if(build_ZOQMAP_BUILD_EXAMPLES)
    set(demo ${prefix}/${build_CMAKE_INSTALL_BINDIR}/zoqmap-demo)
    if(EXISTS ${demo})
        message(FATAL_ERROR "a plain install brought ${demo}")
    endif()
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component demo)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${demo} --version)
    if(NOT out STREQUAL "zoqmap-demo ${VERSION} (libzoqmap ${VERSION})\n")
        message(FATAL_ERROR "installed demo: ${out}")
    endif()
endif()
host_with_find_package(installed-find-package ${prefix} ${prefix}/${LIBDIR})
host_with_pkg_config(installed-pkg-config ${prefix}/${LIBDIR}/pkgconfig)
# The documents' own snippets, as a user copies them, against the installed tree: the CMake lines
# of "Use it from your project" in a host's CMakeLists.txt, its pkg-config command run by the
# shell as written (its c++ is this build's compiler with this build's flags, sanitizers included).
include(${consumer}/readme_snippets.cmake)
file(GLOB docs ${SOURCE_DIR}/docs/*.md)
readme_check_versions("${SOURCE_DIR}/README.md;${docs}" ${VERSION})
readme_section(${SOURCE_DIR}/docs/packaging.md "Use it from your project" usage)
readme_block_with("${usage}" cmake "find_package(zoqmap" snippet)
set(readme_host ${WORK_DIR}/readme-cmake)
file(WRITE ${readme_host}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(readme_host LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
add_executable(host host.cpp)
${snippet}")
configure_file(${consumer}/main.cpp ${readme_host}/host.cpp COPYONLY)
run(${CMAKE_COMMAND} -S ${readme_host} -B ${readme_host}/build -DCMAKE_PREFIX_PATH=${prefix}
    ${host_flags})
run(${CMAKE_COMMAND} --build ${readme_host}/build)
check_host(${readme_host}/build/host ${prefix}/${LIBDIR})
readme_block_with("${usage}" sh "pkg-config --cflags --libs zoqmap" snippet)
set(readme_host ${WORK_DIR}/readme-sh)
configure_file(${consumer}/main.cpp ${readme_host}/host.cpp COPYONLY)
file(WRITE ${WORK_DIR}/readme-bin/c++ "#!/bin/sh\nexec ${CXX} ${CXX_FLAGS} \"$@\"\n")
file(CHMOD ${WORK_DIR}/readme-bin/c++ PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${WORK_DIR}/readme-bin:$ENV{PATH}"
                        PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig sh -ec "${snippet}"
                WORKING_DIRECTORY ${readme_host} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the documented command failed:\n${snippet}\n${err}")
endif()
check_host(${readme_host}/host ${prefix}/${LIBDIR})

# Moved, the old place gone: nothing may still point there. pkg-config's --define-prefix takes
# the directory two above the .pc for the prefix, which is right for lib/pkgconfig but not for
# lib/<multiarch>/pkgconfig; --define-variable works for both.
set(moved ${WORK_DIR}/moved)
file(RENAME ${prefix} ${moved})
set(prefix ${moved})
host_with_find_package(moved-find-package ${prefix} ${prefix}/${LIBDIR})
host_with_pkg_config(moved-pkg-config-define-variable ${prefix}/${LIBDIR}/pkgconfig
                     --define-variable=prefix=${prefix})
if(NOT LIBDIR MATCHES "/")
    host_with_pkg_config(moved-pkg-config-define-prefix ${prefix}/${LIBDIR}/pkgconfig
                         --define-prefix)
endif()

# 2. ACE out of reach, by cause: an empty pkg-config search path, or no pkg-config at all. The
# package asks a host for nothing of ACE (the shared library links it itself): QUIET and
# REQUIRED both find it, and the host builds and runs. Through pkg-config, with only zoqmap.pc
# on the search path, the .pc requires nothing, and its flags alone link the host.
file(MAKE_DIRECTORY ${WORK_DIR}/no-pc)
set(no_ace_pc_env --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${WORK_DIR}/no-pc)
set(no_ace_pc_args "")
set(no_pkg_config_env --unset=PKG_CONFIG)
set(no_pkg_config_args -DPKG_CONFIG_EXECUTABLE=${WORK_DIR}/no-pc/pkg-config)
foreach(cause no_ace_pc no_pkg_config)
    foreach(mode quiet package)
        set(host ${WORK_DIR}/${cause}-${mode})
        run(${CMAKE_COMMAND} -E env ${${cause}_env}
            ${CMAKE_COMMAND} -S ${consumer} -B ${host} -DZOQMAP_CONSUMER=${mode}
            -DZOQMAP_EXPECTED_VERSION=${VERSION} -DCMAKE_PREFIX_PATH=${prefix} ${${cause}_args}
            ${host_flags})
        run(${CMAKE_COMMAND} --build ${host})
        check_host(${host}/consumer ${prefix}/${LIBDIR})
    endforeach()
endforeach()
set(only_zoqmap_pc --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig)
foreach(requires --print-requires --print-requires-private)
    run(${CMAKE_COMMAND} -E env ${only_zoqmap_pc} pkg-config ${requires} zoqmap)
    if(NOT out STREQUAL "")
        message(FATAL_ERROR "zoqmap.pc: ${requires} gives ${out}")
    endif()
endforeach()
set(pc_env ${only_zoqmap_pc})
host_with_pkg_config(pkg-config-without-ace ${prefix}/${LIBDIR}/pkgconfig
                     --define-variable=prefix=${prefix})
unset(pc_env)
message(STATUS "without ACE's .pc or pkg-config: found, QUIET and REQUIRED; zoqmap.pc requires nothing")

# 3. add_subdirectory, a /usr package staged with DESTDIR, its documents left to the packaging.
set(host ${WORK_DIR}/subdirectory)
run(${CMAKE_COMMAND} -S ${consumer} -B ${host} -DZOQMAP_CONSUMER=subdirectory
    -DZOQMAP_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_INSTALL_PREFIX=/usr -DZOQMAP_INSTALL_DOCS=OFF
    ${host_flags})
run(${CMAKE_COMMAND} --build ${host} -j 4)
file(READ ${host}/libdir.txt usr_libdir)
if(EXISTS /etc/debian_version AND ARCH AND NOT usr_libdir STREQUAL "lib/${ARCH}")
    message(FATAL_ERROR "a /usr install puts the library in ${usr_libdir}, not lib/${ARCH}")
endif()
check_host(${host}/consumer ${host}/zoqmap)
set(stage ${WORK_DIR}/stage)
run(${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${host})
check_soname(${stage}/usr/${usr_libdir}/${soname})
check_docs(${stage} "" OFF)
# The .pc names the prefix it is installed to, not the staging directory.
file(READ ${stage}/usr/${usr_libdir}/pkgconfig/zoqmap.pc pc)
if(NOT pc MATCHES "^prefix=/usr\nlibdir=\\\${prefix}/${usr_libdir}\n")
    message(FATAL_ERROR "zoqmap.pc for /usr:\n${pc}")
endif()
host_with_find_package(staged-find-package ${stage}/usr ${stage}/usr/${usr_libdir})
host_with_pkg_config(staged-pkg-config ${stage}/usr/${usr_libdir}/pkgconfig
                     --define-variable=prefix=${stage}/usr)

# 4. The Debian packaging names this version and the runtime package after the SONAME, with a
# symbols file for it: a release that moves one must move the others.
if(EXISTS ${SOURCE_DIR}/debian/changelog)
    string(REPLACE "." "\\." version_re ${VERSION})
    file(STRINGS ${SOURCE_DIR}/debian/changelog top LIMIT_COUNT 1)
    if(NOT top MATCHES "^zoqmap \\(${version_re}-[0-9]+\\) ")
        message(FATAL_ERROR "debian/changelog is not at ${VERSION}: ${top}")
    endif()
    string(REPLACE ".so." "" runtime ${soname})
    string(REPLACE "." "\\." runtime_re ${runtime})
    file(READ ${SOURCE_DIR}/debian/control control)
    if(NOT control MATCHES "\nPackage: ${runtime_re}\n"
       OR NOT control MATCHES "\nDepends: ${runtime_re} \\(= \\\${binary:Version}\\),")
        message(FATAL_ERROR "debian/control: no package ${runtime} that libzoqmap-dev needs")
    endif()
    foreach(file ${runtime}.install ${runtime}.symbols)
        if(NOT EXISTS ${SOURCE_DIR}/debian/${file})
            message(FATAL_ERROR "debian/${file} is missing")
        endif()
    endforeach()
    file(STRINGS ${SOURCE_DIR}/debian/${runtime}.symbols top LIMIT_COUNT 1)
    if(NOT top STREQUAL "${soname} ${runtime} #MINVER#")
        message(FATAL_ERROR "debian/${runtime}.symbols is for another library: ${top}")
    endif()
    message(STATUS "debian/: ${VERSION}, ${runtime}")
endif()
