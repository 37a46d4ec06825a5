# ACE for 64-bit Windows, as scripts/setup-windows builds it from Debian's source package and
# installs it: headers under include/, libACE.dll under bin/, its import library under lib/.
# Debian ships no ACE for mingw-w64, so there is no pkg-config file to ask.
set(ZOQMAP_ACE_ROOT "" CACHE PATH
    "ACE built for x86_64-w64-mingw32 (the prefix scripts/setup-windows prints)")
if(NOT ZOQMAP_ACE_ROOT)
    # Where scripts/setup-windows puts it by default: beside the version of libace-dev.
    execute_process(COMMAND dpkg-query -W -f=\${Version} libace-dev OUTPUT_VARIABLE zoqmap_ace_version
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT "$ENV{ZOQMAP_ACE_PREFIX}" STREQUAL "")
        set(ZOQMAP_ACE_ROOT "$ENV{ZOQMAP_ACE_PREFIX}" CACHE PATH "" FORCE)
    elseif(zoqmap_ace_version)
        set(ZOQMAP_ACE_ROOT "/var/cache/zoqmap/ace-mingw-${zoqmap_ace_version}" CACHE PATH "" FORCE)
    endif()
endif()
if(NOT EXISTS "${ZOQMAP_ACE_ROOT}/include/ace/config.h"
   OR NOT EXISTS "${ZOQMAP_ACE_ROOT}/bin/libACE.dll"
   OR NOT EXISTS "${ZOQMAP_ACE_ROOT}/lib/libACE.dll.a")
    message(FATAL_ERROR "zoqmap: no ACE for Windows in ZOQMAP_ACE_ROOT='${ZOQMAP_ACE_ROOT}'; "
                        "run scripts/setup-windows and pass the prefix it prints")
endif()
add_library(zoqmap::ACE SHARED IMPORTED)
# ACE's GNU make builds a DLL without ACE's inline functions (inline = 0 for shared builds on
# mingw), so its users must not expect them inline either.
set_target_properties(zoqmap::ACE PROPERTIES
    IMPORTED_LOCATION "${ZOQMAP_ACE_ROOT}/bin/libACE.dll"
    IMPORTED_IMPLIB "${ZOQMAP_ACE_ROOT}/lib/libACE.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${ZOQMAP_ACE_ROOT}/include"
    INTERFACE_COMPILE_DEFINITIONS ACE_NO_INLINE)

# Programs run under Wine find the run-time DLLs and libACE.dll through links in one directory
# (see the toolchain file).
if(DEFINED ZOQMAP_WINE_DLL_DIR)
    file(MAKE_DIRECTORY ${ZOQMAP_WINE_DLL_DIR})
    foreach(dll IN LISTS ZOQMAP_WINE_DLLS ITEMS ${ZOQMAP_ACE_ROOT}/bin/libACE.dll)
        get_filename_component(name ${dll} NAME)
        file(CREATE_LINK ${dll} ${ZOQMAP_WINE_DLL_DIR}/${name} SYMBOLIC)
    endforeach()
endif()
