# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (the posix-thread variant: the
# win32-thread one has no std::thread). KELO_WINDOWS_DEPS names the folder where
# tools/build-windows.sh installs SDL 2 and GoogleTest built with this same file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KELO_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KELO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KELO_MINGW}-windres)

if(NOT KELO_WINDOWS_DEPS AND DEFINED ENV{KELO_WINDOWS_DEPS})
    set(KELO_WINDOWS_DEPS $ENV{KELO_WINDOWS_DEPS})
endif()
# Try-compile projects run with a fresh cache; hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${KELO_MINGW} ${KELO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
