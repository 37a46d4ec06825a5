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
list(TRANSFORM ZOQMAP_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/
     OUTPUT_VARIABLE zoqmap_win_headers)
install(FILES ${zoqmap_win_headers} ${zoqmap_gen_include}/zoqmap/zoqmap_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoqmap)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zoqmap/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zoqmap FILES_MATCHING PATTERN "*.h")
install(EXPORT zoqmapTargets NAMESPACE zoqmap:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zoqmap)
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
