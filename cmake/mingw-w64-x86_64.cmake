# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers and runs what it builds
# under Wine. The posix thread model is used explicitly: its libstdc++ has std::thread and
# std::mutex, and ACE (built by scripts/setup-windows with the same compilers) shares its
# libstdc++-6.dll with the library, whichever variant the system's alternatives point at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZOQMAP_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${ZOQMAP_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${ZOQMAP_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${ZOQMAP_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${ZOQMAP_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB ${ZOQMAP_MINGW_TRIPLE}-ranlib)

# Libraries, headers and packages come from the mingw-w64 sysroot (and the ACE prefix, which
# CMakeLists.txt adds through ZOQMAP_ACE_ROOT); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZOQMAP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test programs (and GoogleTest's discovery). Debian's wine64 package keeps its
# loader out of PATH; the wine wrapper starts it for 64-bit programs. Only zoqmap's own tests
# need it (cmake/ZoqmapWindows.cmake says so when it is missing): a host that uses this file
# to build against an installed zoqmap configures without Wine.
find_program(ZOQMAP_WINE NAMES wine64 wine)
# The run-time DLLs of the compiler (libstdc++-6, libgcc_s_seh-1) and of the sysroot
# (libwinpthread-1), and ACE's, are found through WINEPATH rather than copied beside every
# program: one directory of links to them in the build tree (made by cmake/ZoqmapAceMingw.cmake),
# so that the emulator's command holds no list separator. Wine takes host paths through Z:.
set(ZOQMAP_WINE_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "zoqmap: ${CMAKE_CXX_COMPILER} has no ${dll}")
    endif()
    list(APPEND ZOQMAP_WINE_DLLS "${path}")
endforeach()
set(ZOQMAP_WINE_DLL_DIR ${CMAKE_BINARY_DIR}/wine-dlls)
# WINEPREFIX is taken from the environment (scripts/test-windows and the windows test preset
# give one inside the build tree). Wine's own diagnostics are switched off; a program's output
# is unchanged.
if(ZOQMAP_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPATH=Z:${ZOQMAP_WINE_DLL_DIR} ${ZOQMAP_WINE})
endif()
