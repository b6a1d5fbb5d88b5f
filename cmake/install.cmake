# Install rules, the CMake package and the pkg-config file.
#
# The version comes from project(VERSION) in the top CMakeLists.txt and from
# nowhere else: the SONAME, moltera7_version.h, moltera7.pc and the package
# config version file take it from there, and debian/changelog must agree.
#
# By hand: cmake -S . -B build/rel -G Ninja && cmake --build build/rel &&
# sudo cmake --install build/rel (under /usr/local). The Debian packages are
# built by debian/rules (dpkg-buildpackage), which runs these same rules with
# -DCMAKE_INSTALL_PREFIX=/usr, so that GNUInstallDirs picks the multiarch
# library folder and the paths in moltera7.pc are those the packages hold.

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
# A Linux cross build installs as a native one does. A host that embeds
# MOLTERA7 without MOLTERA7_INSTALL gets nothing of it in its prefix.
if(WIN32 OR NOT MOLTERA7_INSTALL)
    return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(M7_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/moltera7)
set(M7_SCENARIO_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/moltera7/scenarios)
# The tools' imported targets name files in bin/ only, the same for every
# architecture: they live outside the multiarch folder.
set(M7_TOOLS_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/moltera7/cmake)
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
# The tools have an export set of their own: the Debian packages put them
# apart from the development files, and a find_package without the tools
# installed must still work.
macro(m7_install_tool folder binary export_name)
    set(M7_TOOL "")
    if(MOLTERA7_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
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
        install(TARGETS ${M7_TOOL} EXPORT moltera7ToolsTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
        set(M7_HAVE_TOOLS ON)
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

# Documents (a Debian package leaves this folder out: debhelper puts the
# documents, licence and changelogs in each package's own).
foreach(doc README.md CHANGELOG.md LICENSE docs/api.md)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
        install(FILES ${PROJECT_SOURCE_DIR}/${doc} DESTINATION ${M7_DOC_INSTALL_DIR})
    endif()
endforeach()
# The udev rule that gives a terminal's adapter a name of its own, for the
# administrator to copy into /etc/udev/rules.d (debian/moltera7-tools.examples
# ships it in the tools package).
if(M7_HAVE_TOOLS)
    install(FILES ${PROJECT_SOURCE_DIR}/udev/70-moltera7.rules DESTINATION ${M7_DOC_INSTALL_DIR}/examples)
endif()

# CMake package: moltera7Config.cmake, its version file and the targets.
install(EXPORT moltera7Targets NAMESPACE moltera7:: DESTINATION ${M7_CMAKE_INSTALL_DIR})
if(M7_HAVE_TOOLS)
    install(EXPORT moltera7ToolsTargets NAMESPACE moltera7:: DESTINATION ${M7_TOOLS_CMAKE_INSTALL_DIR})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/moltera7Config.cmake.in
    ${PROJECT_BINARY_DIR}/moltera7Config.cmake
    INSTALL_DESTINATION ${M7_CMAKE_INSTALL_DIR}
    PATH_VARS M7_SCENARIO_INSTALL_DIR M7_TOOLS_CMAKE_INSTALL_DIR)
# Before 1.0 a minor release may change the interface, so 0.1 satisfies no
# request for 0.2 nor 0.2 one for 0.1; from 1.0 on the major version decides.
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(m7_compatibility SameMinorVersion)
else()
    set(m7_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/moltera7ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY ${m7_compatibility})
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
