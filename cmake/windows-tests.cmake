# Unit suite for the cross build: GoogleTest compiled from Debian's sources
# (package googletest) for the target, the suites run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR.

# GoogleTest and the suites' own code build at -O1 in an optimised build:
# most of their compile time goes to GoogleTest's templates, which -O3 only
# slows down. The commands under test (moltera7_objs, made before this file
# is included) keep the build type's flags, as the DLL has them.
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-O1>)
set(M7_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${M7_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources at ${M7_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# The win32 thread model has no pthreads; GoogleTest uses Win32 threads instead.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${M7_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GCC 12's win32 thread model has no std::mutex, of which GoogleTest makes
# its Notification: bring one that needs none, into GoogleTest and the suites.
target_compile_options(gtest PUBLIC -include ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/gtest_notification.h)
