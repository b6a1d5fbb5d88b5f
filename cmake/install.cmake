# Install rules, the CMake package, the pkg-config file and the Debian package.
#
# The version comes from project(VERSION) in the top CMakeLists.txt and from
# nowhere else: the SONAME, moltera7_version.h, moltera7.pc, the package
# config version file and the .deb all take it from there.
#
# For the Debian package configure with -DCMAKE_INSTALL_PREFIX=/usr, so that
# GNUInstallDirs picks the multiarch library folder and the absolute paths in
# moltera7.pc are those the package installs to:
#   cmake -S . -B build/deb -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DMOLTERA7_TESTS=OFF
#   cmake --build build/deb --target package_contents && (cd build/deb && cpack)

# moltera7_version.h: for hosts (installed beside moltera7.h) and for the
# tools, which see it through the library targets. Cross builds get it too.
set(M7_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/moltera7_version.h.in
               ${M7_GENERATED_INCLUDE_DIR}/moltera7_version.h @ONLY)
foreach(lib moltera7 moltera7_core)
    if(TARGET ${lib})
        target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${M7_GENERATED_INCLUDE_DIR}>)
    endif()
endforeach()

# The Windows DLL ships as a file of its own; nothing below applies to it.
# A Linux cross build installs as a native one does.
if(WIN32)
    return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(M7_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/moltera7)
set(M7_SCENARIO_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/moltera7/scenarios)
set(M7_DOC_INSTALL_DIR ${CMAKE_INSTALL_DOCDIR})

# The library, its header and the version header.
install(TARGETS moltera7 EXPORT moltera7Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/MOLTERA7/moltera7.h
              ${M7_GENERATED_INCLUDE_DIR}/moltera7_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Tools that load libmoltera7 find it in the system's library folders; under
# any other prefix they look beside themselves, so an installed tree can move.
set(M7_TOOL_RPATH "")
set(m7_system_lib_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
# The target's multiarch folder, which a cross compiler does not link from.
list(APPEND m7_system_lib_dirs /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST m7_system_lib_dirs)
    file(RELATIVE_PATH m7_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(M7_TOOL_RPATH "$ORIGIN/${m7_bin_to_lib}")
endif()

# m7_install_tool(<folder> <binary> <export name>): installs the executable
# target in <folder> whose file is named <binary>, exported as
# moltera7::<export name>, and sets M7_TOOL to it ("" when there is none yet).
set(M7_PACKAGE_CONTENTS moltera7)
macro(m7_install_tool folder binary export_name)
    set(M7_TOOL "")
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
        get_property(m7_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(m7_t ${m7_targets})
            get_target_property(m7_type ${m7_t} TYPE)
            get_target_property(m7_name ${m7_t} OUTPUT_NAME)
            if(NOT m7_name)
                set(m7_name ${m7_t})
            endif()
            if(m7_type STREQUAL "EXECUTABLE" AND m7_name STREQUAL "${binary}")
                set(M7_TOOL ${m7_t})
            endif()
        endforeach()
    endif()
    if(M7_TOOL)
        set_target_properties(${M7_TOOL} PROPERTIES EXPORT_NAME ${export_name})
        if(M7_TOOL_RPATH)
            set_target_properties(${M7_TOOL} PROPERTIES INSTALL_RPATH "${M7_TOOL_RPATH}")
        endif()
        install(TARGETS ${M7_TOOL} EXPORT moltera7Targets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        list(APPEND M7_PACKAGE_CONTENTS ${M7_TOOL})
    endif()
endmacro()

# The tools, exported as moltera7::cli and moltera7::sim so that a host's own
# tests can start the simulator through find_package.
m7_install_tool(tools moltera7 cli)
m7_install_tool(sim moltera7-sim sim)
set(M7_SIM_TARGET ${M7_TOOL})
if(M7_SIM_TARGET AND IS_DIRECTORY ${PROJECT_SOURCE_DIR}/sim/scenarios)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/scenarios/
            DESTINATION ${M7_SCENARIO_INSTALL_DIR}
            FILES_MATCHING PATTERN "*.json")
endif()

# Manual pages the tools' folders carry or generate (section 1).
foreach(folder tools sim)
    file(GLOB pages ${PROJECT_SOURCE_DIR}/${folder}/*.1 ${PROJECT_BINARY_DIR}/${folder}/*.1)
    if(pages)
        install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endforeach()

# Documents.
foreach(doc README.md CHANGELOG.md docs/api.md)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
        install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${M7_DOC_INSTALL_DIR})
    endif()
endforeach()

# Everything the install rules above take from the build, and nothing else:
# a package build builds this instead of `all` (no tests, benchmarks, fuzzers).
add_custom_target(package_contents DEPENDS ${M7_PACKAGE_CONTENTS})

# CMake package: moltera7Config.cmake, its version file and the targets.
install(EXPORT moltera7Targets NAMESPACE moltera7:: DESTINATION ${M7_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/moltera7Config.cmake.in
    ${PROJECT_BINARY_DIR}/moltera7Config.cmake
    INSTALL_DESTINATION ${M7_CMAKE_INSTALL_DIR}
    PATH_VARS M7_SCENARIO_INSTALL_DIR)
# The SONAME changes with the major version, and so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/moltera7ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/moltera7Config.cmake ${PROJECT_BINARY_DIR}/moltera7ConfigVersion.cmake
        DESTINATION ${M7_CMAKE_INSTALL_DIR})

# pkg-config. Paths are written as ${prefix}/... where GNUInstallDirs gave a
# relative folder, so --define-prefix and sysroot handling keep working.
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(M7_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(M7_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/moltera7.pc.in ${PROJECT_BINARY_DIR}/moltera7.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/moltera7.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian package: one package, moltera7, holding all of the above.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME moltera7)
set(CPACK_PACKAGE_VENDOR "MOLTERA7 developers")
set(CPACK_PACKAGE_CONTACT "MOLTERA7 developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "MOLTERA7 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library for a desktop card terminal on a serial line")
# CPack puts the summary on the Description line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libmoltera7 drives a card terminal on an RS-232 line (contact smart-card
reader, magnetic stripe reader/writer and PIN pad) through 19 C functions,
with two more that give its version and the words of every result.
The package holds the shared library, its C header, the CMake package and
pkg-config file, the command-line tool moltera7 and the terminal simulator
moltera7-sim with its scenarios.")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the ELF files (libc6, libstdc++6, libgcc-s1), and a shlibs
# file so that packages linking libmoltera7 get their Depends the same way.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The package installs where the build was configured to install, so the
# paths written into moltera7.pc hold.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")
include(CPack)
