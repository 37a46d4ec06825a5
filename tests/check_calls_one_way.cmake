cmake_minimum_required(VERSION 3.25)
# Calls between the files of src/ go one way: no file calls into a file that calls it back,
# directly (A calls B, B calls A) or round a longer loop (A calls B, B calls C, C calls A).
#
# The graph is read from the compiled objects, not from the sources: a file refers to another
# when its object leaves undefined (nm's U) a symbol that the other's object defines (functions
# and data alike). So nothing of C++ is parsed, and what counts is what the compiler really
# emitted:
# - A symbol several objects define (an inline function or template a header holds, a class's
#   tables emitted wherever it is used) is the header's, and links no two files: a header
#   belongs to its own concern.
# - A class whose virtual tables one file emits (where its constructor is) refers to every
#   virtual function of the class: that file binds them all.
# - A class's type information (its typeinfo, where its virtual table is emitted) is read by
#   whoever catches, casts or checks the class (the sanitizers' checks of a virtual call do):
#   a use of the type, no call into the file that holds it.
# - A call through a virtual function or a pointer leaves no symbol and is not seen; what
#   binds the pointer is.
# Every set of files that reach each other is reported, with the symbols of each call in it.
#
#   cmake -DOBJECTS=<object>|<object>|... -DNM=<nm> -P check_calls_one_way.cmake
# Each object's file is its path below the target's object directory (<target>.dir/).
if(NOT OBJECTS OR NOT NM)
    message(FATAL_ERROR "OBJECTS (the objects, |-separated) and NM must be given")
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")

function(zoqmap_object_file object out)
    string(REGEX REPLACE "^.*\\.dir/" "" name "${object}")
    string(REGEX REPLACE "\\.(o|obj)$" "" name "${name}")
    set(${out} "${name}" PARENT_SCOPE)
endfunction()

# One pass over every object: what each defines, what each leaves undefined. nm -p keeps the
# symbol table's order, so its demangled listing matches the plain one line by line (the
# plain names key the tables; the demangled ones are for the report).
set(files "")
foreach(object IN LISTS objects)
    zoqmap_object_file("${object}" file)
    list(APPEND files "${file}")
    execute_process(COMMAND ${NM} -p ${object} OUTPUT_VARIABLE plain RESULT_VARIABLE rc)
    execute_process(COMMAND ${NM} -p -C ${object} OUTPUT_VARIABLE shown RESULT_VARIABLE rc2)
    if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
        message(FATAL_ERROR "nm failed on ${object}")
    endif()
    string(REPLACE ";" "\\;" plain "${plain}")
    string(REPLACE ";" "\\;" shown "${shown}")
    string(REPLACE "\n" ";" plain "${plain}")
    string(REPLACE "\n" ";" shown "${shown}")
    set(undefined_${file} "")
    set(i 0)
    foreach(line IN LISTS plain)
        # Defined and seen outside the object: upper case (but U), unique (u) or indirect (i).
        if(line MATCHES "^[0-9a-fA-F]* *([A-TV-Zui]) (.+)$")
            set(symbol "${CMAKE_MATCH_2}")
            list(APPEND defined_${symbol} "${file}")
        elseif(line MATCHES "^ *U (.+)$")
            set(symbol "${CMAKE_MATCH_1}")
            if(symbol MATCHES "^_?_ZT[IS]")
                math(EXPR i "${i} + 1")
                continue()
            endif()
            list(APPEND undefined_${file} "${symbol}")
            list(GET shown ${i} readable)
            string(REGEX REPLACE "^ *U " "" readable "${readable}")
            set(readable_${symbol} "${readable}")
        endif()
        math(EXPR i "${i} + 1")
    endforeach()
endforeach()

# The edges: B -> A when B leaves undefined what only A defines.
foreach(b IN LISTS files)
    set(calls_${b} "")
    foreach(symbol IN LISTS undefined_${b})
        list(REMOVE_DUPLICATES defined_${symbol})
        list(LENGTH defined_${symbol} n)
        if(NOT n EQUAL 1)
            continue()
        endif()
        set(a "${defined_${symbol}}")
        if(a STREQUAL b)
            continue()
        endif()
        list(APPEND calls_${b} "${a}")
        list(APPEND why_${b}_${a} "${readable_${symbol}}")
    endforeach()
    list(REMOVE_DUPLICATES calls_${b})
endforeach()

# What each file reaches, by a walk over the edges.
foreach(start IN LISTS files)
    set(reached "")
    set(todo ${calls_${start}})
    while(todo)
        list(POP_FRONT todo next)
        if(next IN_LIST reached)
            continue()
        endif()
        list(APPEND reached "${next}")
        list(APPEND todo ${calls_${next}})
    endwhile()
    set(reaches_${start} "${reached}")
endforeach()

# A file that reaches itself is in a loop: the loop's files are those it reaches that reach it.
set(seen "")
set(loops 0)
foreach(start IN LISTS files)
    if(start IN_LIST seen OR NOT start IN_LIST reaches_${start})
        continue()
    endif()
    set(loop "")
    foreach(other IN LISTS reaches_${start})
        if(start IN_LIST reaches_${other})
            list(APPEND loop "${other}")
        endif()
    endforeach()
    list(SORT loop)
    list(APPEND seen ${loop})
    math(EXPR loops "${loops} + 1")
    # One call a line, so that the report keeps its lines as they are.
    set(report "these files call each other round:")
    foreach(b IN LISTS loop)
        foreach(a IN LISTS calls_${b})
            if(a IN_LIST loop)
                list(REMOVE_DUPLICATES why_${b}_${a})
                list(JOIN why_${b}_${a} "; " what)
                string(APPEND report "\n  ${b} calls ${a}: ${what}")
            endif()
        endforeach()
    endforeach()
    message(SEND_ERROR "${report}")
endforeach()
list(LENGTH files n)
if(loops EQUAL 0)
    message(STATUS "the calls between the ${n} files of src/ go one way")
endif()
