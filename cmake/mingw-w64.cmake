# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model,
# for <thread>). QVK_MINGW_PREFIX is the folder scripts/windows-deps.sh
# built expat, ICU, GoogleTest and nlohmann-json into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QVK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QVK_MINGW_HOST}-windres)

if(NOT QVK_MINGW_PREFIX AND DEFINED ENV{QVK_MINGW_PREFIX})
  set(QVK_MINGW_PREFIX $ENV{QVK_MINGW_PREFIX})
endif()
set(QVK_MINGW_PREFIX "${QVK_MINGW_PREFIX}" CACHE PATH "Libraries built for MinGW-w64")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QVK_MINGW_PREFIX)

# Only the cross prefixes are searched for libraries and headers, never the
# build machine's /usr/include; programs (the build tools) come from the host.
set(CMAKE_FIND_ROOT_PATH ${QVK_MINGW_PREFIX} /usr/${QVK_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static throughout: the program folder holds no DLL beyond Windows' own.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine.
find_program(QVK_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QVK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVK_WINE})
endif()
