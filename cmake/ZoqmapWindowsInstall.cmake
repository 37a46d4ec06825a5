# What a mingw-w64 host needs, installed: zoqmap.dll in bin/ with the run-time DLLs it was
# linked against beside it (libstdc++-6, libgcc_s_seh-1, libwinpthread-1 and ACE's libACE.dll,
# so that the installed bin/ runs as it is), the import library zoqmap.dll.a in lib/, the
# public headers, a CMake package and a .pc file.
#
# ACE is the DLL's own run-time dependency: the public headers include nothing of it, so its
# headers and import library are not installed and neither the package nor the .pc names them;
# a host builds from this tree alone.
install(TARGETS zoqmap EXPORT zoqmapTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${ZOQMAP_WINE_DLLS} ${ZOQMAP_ACE_ROOT}/bin/libACE.dll
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# A release install (Release, MinSizeRel, or cmake --install --strip) strips every DLL it ships,
# the run-time's too: 31 MB of DLLs unstripped, about 8 MB stripped. The exports stay.
set(zoqmap_shipped_dlls zoqmap.dll libACE.dll)
foreach(dll IN LISTS ZOQMAP_WINE_DLLS)
    get_filename_component(name ${dll} NAME)
    list(APPEND zoqmap_shipped_dlls ${name})
endforeach()
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP OR CMAKE_INSTALL_CONFIG_NAME MATCHES \"^(Release|MinSizeRel)$\")
        foreach(dll IN ITEMS ${zoqmap_shipped_dlls})
            execute_process(COMMAND [[${CMAKE_STRIP}]] --strip-unneeded
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${dll}\"
                COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()")

# The licence of everything shipped: zoqmap's, ACE's (its Debian copyright file, which
# scripts/setup-windows keeps beside the build), and for each run-time DLL the copyright file of
# the Debian package that provides it (GCC's run-time library exception for libstdc++ and
# libgcc, with the GPL it refers to; mingw-w64's for winpthreads). Each DLL in bin/ has its
# licence in licences/<dll>.txt.
set(zoqmap_licences ${CMAKE_INSTALL_DOCDIR}/licences)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(ZOQMAP_INSTALL_DOCS)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${zoqmap_licences} RENAME zoqmap.dll.txt)
if(NOT EXISTS ${ZOQMAP_ACE_ROOT}/COPYING.ACE)
    message(FATAL_ERROR "zoqmap: ${ZOQMAP_ACE_ROOT} has no COPYING.ACE, which the install ships; "
                        "run scripts/setup-windows again")
endif()
install(FILES ${ZOQMAP_ACE_ROOT}/COPYING.ACE DESTINATION ${zoqmap_licences} RENAME libACE.dll.txt)
foreach(dll IN LISTS ZOQMAP_WINE_DLLS)
    get_filename_component(name ${dll} NAME)
    execute_process(COMMAND dpkg-query -S ${dll} OUTPUT_VARIABLE owner ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(NOT owner OR NOT EXISTS /usr/share/doc/${owner}/copyright)
        message(FATAL_ERROR "zoqmap: no licence found for ${dll}, which the install ships")
    endif()
    install(FILES /usr/share/doc/${owner}/copyright DESTINATION ${zoqmap_licences}
            RENAME ${name}.txt)
endforeach()
if(EXISTS /usr/share/common-licenses/GPL-3)
    install(FILES /usr/share/common-licenses/GPL-3 DESTINATION ${zoqmap_licences}
            RENAME GPL-3.txt)
endif()
list(TRANSFORM ZOQMAP_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/
     OUTPUT_VARIABLE zoqmap_win_headers)
install(FILES ${zoqmap_win_headers} ${zoqmap_gen_include}/zoqmap/zoqmap_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoqmap)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zoqmap/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoqmap FILES_MATCHING PATTERN "*.h")
install(EXPORT zoqmapTargets NAMESPACE zoqmap:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zoqmap)
# The DLLs zoqmap.dll loads that Windows doesn't bring, in bin/ beside it, become imported
# targets the library depends on at run time (never linked), so that $<TARGET_RUNTIME_DLLS:host>
# lists them with zoqmap.dll and a host can copy all of them beside its program. zoqmap::ACE is
# the name the exported target already gives ACE's.
set(zoqmap_runtime_pairs "ACE=libACE.dll")
foreach(dll IN LISTS ZOQMAP_WINE_DLLS)
    get_filename_component(name ${dll} NAME)
    string(REGEX REPLACE "(-[0-9]+)?\\.dll$" "" stem ${name})
    list(APPEND zoqmap_runtime_pairs "${stem}=${name}")
endforeach()
list(JOIN zoqmap_runtime_pairs " " zoqmap_runtime_pairs)
set(ZOQMAP_CONFIG_RUNTIME "
function(_zoqmap_runtime_dlls)
    set(targets)
    foreach(pair IN ITEMS ${zoqmap_runtime_pairs})
        string(REPLACE \"=\" \";\" pair \"\${pair}\")
        list(GET pair 0 name)
        list(GET pair 1 dll)
        if(NOT TARGET zoqmap::\${name})
            add_library(zoqmap::\${name} SHARED IMPORTED)
            set_target_properties(zoqmap::\${name} PROPERTIES
                IMPORTED_LOCATION \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_BINDIR}/\${dll}\")
        endif()
        list(APPEND targets zoqmap::\${name})
    endforeach()
    get_target_property(configs zoqmap::zoqmap IMPORTED_CONFIGURATIONS)
    foreach(config IN LISTS configs)
        set_property(TARGET zoqmap::zoqmap
                     PROPERTY IMPORTED_LINK_DEPENDENT_LIBRARIES_\${config} \${targets})
    endforeach()
endfunction()
_zoqmap_runtime_dlls()")
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zoqmapConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zoqmapConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zoqmap)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zoqmapConfigVersion.cmake
    COMPATIBILITY ${zoqmap_compat})
install(FILES ${PROJECT_BINARY_DIR}/zoqmapConfig.cmake
              ${PROJECT_BINARY_DIR}/zoqmapConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zoqmap)
# The .pc is written at install time with the prefix installed to, as on Linux.
set(ZOQMAP_PC_PREFIX "@ZOQMAP_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zoqmap-mingw.pc.in ${PROJECT_BINARY_DIR}/zoqmap.pc.in
               @ONLY)
install(CODE "
    set(ZOQMAP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file([[${PROJECT_BINARY_DIR}/zoqmap.pc.in]] [[${PROJECT_BINARY_DIR}/pc/zoqmap.pc]]
                   @ONLY)
    file(INSTALL [[${PROJECT_BINARY_DIR}/pc/zoqmap.pc]]
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
