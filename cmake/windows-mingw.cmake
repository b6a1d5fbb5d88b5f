# What both Windows toolchains share: Debian's MinGW-w64 compiler for
# M7_MINGW_TRIPLE, win32 thread model. Included by windows-i686.cmake and
# windows-x86_64.cmake after they name the triple and the processor.
set(CMAKE_SYSTEM_NAME Windows)

# The win32 thread model by name, whatever the alternatives point to: the
# posix one would make the DLL import libwinpthread-1.dll.
find_program(CMAKE_C_COMPILER NAMES ${M7_MINGW_TRIPLE}-gcc-win32 ${M7_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${M7_MINGW_TRIPLE}-g++-win32 ${M7_MINGW_TRIPLE}-g++ REQUIRED)
set(CMAKE_RC_COMPILER ${M7_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${M7_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${M7_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs need no compiler run-time DLLs next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
