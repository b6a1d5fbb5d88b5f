# Cross build for 32-bit Windows with Debian's MinGW-w64 compiler
# (g++-mingw-w64-i686, win32 thread model). Programs built here run on Linux
# through scripts/wine-run when Wine is installed.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(M7_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw.cmake)
