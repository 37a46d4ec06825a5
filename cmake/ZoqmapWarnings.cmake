# Warnings are errors for the library's own code; dependencies come in as system headers.
function(zoqmap_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
