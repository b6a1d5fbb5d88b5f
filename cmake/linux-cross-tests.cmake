# Tests of a Linux cross build (cmake/aarch64-linux-gnu.cmake), run on the
# build machine through CMAKE_CROSSCOMPILING_EMULATOR.
#
# GoogleTest is compiled from Debian's sources (package googletest) with the
# cross compiler, as for the Windows build: it needs no foreign architecture
# in dpkg. A GoogleTest of the target's own (multiarch libgtest-dev:arm64)
# is taken instead when find_package sees one.
find_package(GTest CONFIG QUIET)
if(NOT TARGET GTest::gtest)
    set(M7_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
    if(NOT EXISTS ${M7_GOOGLETEST_SOURCE}/CMakeLists.txt)
        message(FATAL_ERROR "No GoogleTest sources at ${M7_GOOGLETEST_SOURCE} (Debian package googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${M7_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# A test program cannot exec a program of the target's architecture itself
# (no binfmt handler is assumed): the simulator and the CLI it starts are
# scripts that hand them to the emulator.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" m7_emulator)
foreach(m7_run SIM:moltera7-sim CLI:moltera7_cli)
    string(REPLACE ":" ";" m7_run ${m7_run})
    list(GET m7_run 0 m7_var)
    list(GET m7_run 1 m7_target)
    set(M7_RUN_${m7_var} ${CMAKE_BINARY_DIR}/emulated/${m7_target})
    file(GENERATE OUTPUT ${M7_RUN_${m7_var}}
         CONTENT "#!/bin/sh\nexec \"${m7_emulator}\" \"$<TARGET_FILE:${m7_target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# The test programs' own code and GoogleTest at -O1: half the compile time
# of the suites, which are most of the build. What they test (the library's
# objects, the CLI, the simulator) keeps the build type's flags. Applied
# once every folder has made its targets.
function(m7_cross_test_options dir)
    file(RELATIVE_PATH in_project ${PROJECT_SOURCE_DIR} ${dir})
    string(FIND "${dir}/" "${M7_GOOGLETEST_SOURCE}/" in_googletest)
    if(in_project MATCHES "^([^.][^/]*/)*tests(/|$)" OR in_googletest EQUAL 0)
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(t ${targets})
            get_target_property(type ${t} TYPE)
            if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
                target_compile_options(${t} PRIVATE -O1)
            endif()
        endforeach()
    endif()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(d ${subdirs})
        m7_cross_test_options(${d})
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL m7_cross_test_options ${PROJECT_SOURCE_DIR})
