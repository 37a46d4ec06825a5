# The C host (tests/c_api/c_host_test.c) built against this build installed into a scratch
# prefix, twice, as C hosts take the library: by a C project through find_package(zoqmap), and
# by gcc -std=c99 -pedantic on the command line with the flags of zoqmap.pc; each run with the
# installed library.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR, CC, C_FLAGS (the library's sanitizers).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)
set(prefix ${WORK_DIR}/prefix)
set(host ${SOURCE_DIR}/tests/c_api/c_host_test.c)

macro(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    WORKING_DIRECTORY ${WORK_DIR}/run)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
endmacro()
macro(check_host exe)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${exe})
    if(NOT out MATCHES "every check held")
        message(FATAL_ERROR "${exe}: ${out}\n${err}")
    endif()
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ldd ${exe})
    if(NOT out MATCHES "libzoqmap[^\n]*=> ${prefix}/")
        message(FATAL_ERROR "${exe} did not load the installed library:\n${out}")
    endif()
endmacro()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/c_api/installed_host -B ${WORK_DIR}/cmake-host
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    -DHOST_SOURCE=${host})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
check_host(${WORK_DIR}/cmake-host/c_host)

run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig
    pkg-config --cflags --libs zoqmap)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run(${CC} -std=c99 -pedantic -Wall -Wextra -Werror ${c_flags} ${host} -o ${WORK_DIR}/pc_host
    ${flags} -pthread)
check_host(${WORK_DIR}/pc_host)
message(STATUS "the C host passed against ${prefix}, through the package and the .pc")
