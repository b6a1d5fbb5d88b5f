# Cross build for 64-bit Windows (x64) with Debian's MinGW-w64 compiler
# (g++-mingw-w64-x86-64-win32, win32 thread model). Programs built here run
# on Linux through scripts/wine-run when 64-bit Wine is installed.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(M7_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw.cmake)
