# The installed library for Windows, used as a mingw-w64 host uses it: this build installed
# into a scratch prefix, then two hosts configured and built on their own, one through
# find_package(zoqmap), one with the flags of the installed zoqmap.pc, each run under Wine with
# nothing but the prefix's bin/ to load DLLs from.
# The toolchain searches packages in the mingw-w64 sysroot only, so the host names the package's
# directory itself.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, VERSION, TOOLCHAIN, CXX, EMULATOR (Wine).
# Wine runs in the WINEPREFIX of the environment (the test preset gives one).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

macro(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
endmacro()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file bin/zoqmap.dll bin/libACE.dll bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll
             bin/libwinpthread-1.dll lib/zoqmap.dll.a include/zoqmap/ACE_MemoryMappedFile.h
             include/zoqmap/pin.h include/zoqmap/zoqmap_version.h
             lib/cmake/zoqmap/zoqmapConfig.cmake lib/pkgconfig/zoqmap.pc)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the install has no ${file}")
    endif()
endforeach()

function(check_host exe)
    run(${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPATH=Z:${prefix}/bin
        ${EMULATOR} ${exe})
    if(NOT out MATCHES "^header ${VERSION} [0-9]+, library ${VERSION}\r?\n")
        message(FATAL_ERROR "${exe}: versions disagree with ${VERSION}:\n${out}")
    endif()
    if(NOT out MATCHES "\ncaught 24 File: src/file/[a-z_]+\\.cpp Line: [0-9]+")
        message(FATAL_ERROR "${exe}: the library's exception was not caught as expected:\n${out}")
    endif()
    message(STATUS "${exe}: ${out}")
endfunction()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/windows/consumer -B ${WORK_DIR}/find-package
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dzoqmap_DIR=${prefix}/lib/cmake/zoqmap
    -DZOQMAP_EXPECTED_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/find-package)
check_host(${WORK_DIR}/find-package/consumer.exe)

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig PKG_CONFIG_LIBDIR=
    pkg-config --cflags --libs zoqmap)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++20 ${SOURCE_DIR}/tests/windows/consumer/main.cpp ${flags}
    -o ${WORK_DIR}/pkg-config-consumer.exe)
check_host(${WORK_DIR}/pkg-config-consumer.exe)
