cmake_minimum_required(VERSION 3.25)
# The shared library exports its four interface classes, the version function and the C
# interface (exactly the C names of cmake/zoqmap.def, no more, no fewer), and nothing else: no
# copies of ACE's or the standard library's inline functions, no sanitizer indicators. The
# linker's version script (cmake/zoqmap.map) is what makes that hold in every build type.
include(${CMAKE_CURRENT_LIST_DIR}/c_api/export_list.cmake)
zoqmap_read_export_list(${CMAKE_CURRENT_LIST_DIR}/../cmake/zoqmap.def
                        ${CMAKE_CURRENT_LIST_DIR}/../include/zoqmap/zoqmap.h)
execute_process(COMMAND nm -D --defined-only -C ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(count 0)
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" sym "${line}")
    if(sym MATCHES "^(typeinfo( name)? for |vtable for )?(ACE_MemoryMappedFile|ZOQ_ErrorHandler|ACE_ZOQ_Queue|ZOQ_Malloc_Null)(::|$)"
       OR sym IN_LIST c_functions_posix)
        math(EXPR count "${count} + 1")
    else()
        message(SEND_ERROR "unexpected export: ${line}")
    endif()
endforeach()
# A few that hosts call, one of each kind.
foreach(required "T ACE_MemoryMappedFile::Open(" "T ZOQ_ErrorHandler::ZOQ_GetLastError("
                 "T ZOQ_ErrorHandler::ZOQ_GetErrorSystemError(" "T ACE_ZOQ_Queue::push("
                 "T zoqmap_version\n" "V typeinfo for ZOQ_ErrorHandler\n"
                 "V vtable for ACE_MemoryMappedFile\n")
    string(FIND "${out}" "${required}" at)
    if(at EQUAL -1)
        message(SEND_ERROR "missing export: ${required}")
    endif()
endforeach()
foreach(function IN LISTS c_functions_posix)
    string(FIND "${out}" " T ${function}\n" at)
    if(at EQUAL -1)
        message(SEND_ERROR "missing export: ${function}")
    endif()
endforeach()
message(STATUS "${count} exported symbols, all of the interface")
