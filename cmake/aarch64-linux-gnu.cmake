# Cross build for arm64 Linux with Debian's g++-aarch64-linux-gnu. Programs
# built here run on an x86-64 machine through qemu-aarch64 (package
# qemu-user), which finds the arm64 loader and libraries under -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(M7_CROSS_TRIPLE aarch64-linux-gnu)
set(M7_CROSS_SYSROOT /usr/${M7_CROSS_TRIPLE})
find_program(CMAKE_C_COMPILER NAMES ${M7_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${M7_CROSS_TRIPLE}-g++ REQUIRED)

# Libraries come from the cross sysroot or from multiarch arm64 packages
# (/usr/lib/aarch64-linux-gnu); the header-only packages' CMake files
# (/usr/share/cmake) are architecture-free and are found where they are.
set(CMAKE_FIND_ROOT_PATH ${M7_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The sysroot's loader also reads the build machine's /etc/ld.so.cache,
# which lists the multiarch arm64 libraries once libc6:arm64 is installed:
# a C library of another build than that loader, with which a program
# hangs as it starts a thread. So the sysroot's own libraries come first.
find_program(M7_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(M7_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${M7_QEMU_AARCH64} -L ${M7_CROSS_SYSROOT}
                                      -E LD_LIBRARY_PATH=${M7_CROSS_SYSROOT}/lib)
endif()

# Installed under /usr, the library goes where an arm64 Debian system keeps
# it, as GNUInstallDirs does for native builds only.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
    set(CMAKE_INSTALL_LIBDIR lib/${M7_CROSS_TRIPLE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
