# An MSVC-ABI host of the installed DLL: this build installed into a scratch prefix, the host of
# tests/windows/msvc_host.c compiled by clang for x86_64-pc-windows-msvc, freestanding, linked by
# lld-link against the installed zoqmap.lib and a kernel32 import library made here, then run
# under Wine from the installed bin/, with no other directory to load DLLs from.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, EMULATOR (Wine), CLANG, LLD_LINK, DLLTOOL, OBJDUMP.
# Wine runs in the WINEPREFIX of the environment.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

macro(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    WORKING_DIRECTORY ${WORK_DIR})
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
endmacro()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file lib/zoqmap.lib lib/zoqmap.def include/zoqmap/zoqmap.h bin/zoqmap.dll)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "the install has no ${file}")
    endif()
endforeach()

file(WRITE ${WORK_DIR}/kernel32.def
     "LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle\n    WriteFile\n    ExitProcess\n    DeleteFileW\n")
run(${DLLTOOL} -m i386:x86-64 -d ${WORK_DIR}/kernel32.def -l ${WORK_DIR}/kernel32.lib)
run(${CLANG} --target=x86_64-pc-windows-msvc -std=c99 -ffreestanding -fno-builtin
    -mno-stack-arg-probe -O2 -Wall -Wextra -Wpedantic -Werror -I${prefix}/include -c
    ${SOURCE_DIR}/tests/windows/msvc_host.c -o ${WORK_DIR}/msvc_host.obj)
set(exe ${prefix}/bin/msvc_host.exe)
run(${LLD_LINK} /nologo /subsystem:console /entry:mainCRTStartup /nodefaultlib /out:${exe}
    ${WORK_DIR}/msvc_host.obj ${prefix}/lib/zoqmap.lib ${WORK_DIR}/kernel32.lib)

# The host imports zoqmap.dll and kernel32.dll and nothing else: no run-time of any compiler.
run(${OBJDUMP} -p ${exe})
string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${out}")
list(SORT dlls)
if(NOT dlls STREQUAL "DLL Name: kernel32.dll;DLL Name: zoqmap.dll")
    message(FATAL_ERROR "${exe} imports ${dlls}")
endif()

run(${CMAKE_COMMAND} -E env WINEDEBUG=-all --unset=WINEPATH ${EMULATOR} ${exe})
if(NOT out MATCHES "msvc_host: every check held")
    message(FATAL_ERROR "${exe}: ${out}\n${err}")
endif()
message(STATUS "${out}")
