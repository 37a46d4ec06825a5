# Warnings for the library's own code; dependencies come in as system headers. They are errors
# only when asked for (the presets and CI do): a host's or a packager's newer compiler must not
# fail the build over a new warning.
function(zoqmap_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${ZOQMAP_WERROR}>:-Werror>)
endfunction()
