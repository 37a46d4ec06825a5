cmake_minimum_required(VERSION 3.25)
# The DLL's export table names the record's and the queue's members and nothing else of the
# library: no raise helpers, no internals. Run as cmake -DLIB=<dll> -DOBJDUMP=<objdump> -P.
execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${LIB} failed")
endif()
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${LIB} has no export table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
# Each entry is "\t[ ordinal] name"; brackets are taken out first, as a list treats them as
# grouping.
string(REGEX REPLACE "\t\\[ *[0-9]+\\] " "\tname:" table "${table}")
string(REGEX MATCHALL "\tname:[^\n]+" names "${table}")
list(TRANSFORM names REPLACE "^\tname:" "")
set(required _ZN16ZOQ_ErrorHandler16ZOQ_SetLastErrorERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_ii
             _ZN16ZOQ_ErrorHandler15ZOQ_GetErrorNumEv _ZN13ACE_ZOQ_Queue4pushEPv
             _ZN13ACE_ZOQ_QueueC1Ev _ZN13ACE_ZOQ_QueueD1Ev _ZN16ZOQ_ErrorHandler11m_error_numE)
foreach(name IN LISTS required)
    if(NOT name IN_LIST names)
        message(FATAL_ERROR "${LIB} does not export ${name}")
    endif()
endforeach()
foreach(name IN LISTS names)
    if(NOT name MATCHES "^_ZN(16ZOQ_ErrorHandler|13ACE_ZOQ_Queue)")
        message(FATAL_ERROR "${LIB} exports ${name}, which is not part of the interface")
    endif()
endforeach()
list(LENGTH names count)
message(STATUS "${LIB}: ${count} exports, all of ZOQ_ErrorHandler and ACE_ZOQ_Queue")
