# The Windows release artefact: build/<dir>/MOLTERA7-<version>-win32.zip or
# -win64.zip (cmake --build --preset windows-i686 --target release_zip),
# one folder holding the DLL, its header, the .def it was linked with, the
# import library, the API reference, the licence and README.txt (what the
# DLL imports and loads, and its ports; tests/windows/check-zip holds it to
# the DLL's import table).
# Included from MOLTERA7/CMakeLists.txt, with M7_DEF naming the .def.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(M7_RELEASE_SUFFIX win64)
    set(M7_RELEASE_BITS 64)
    set(M7_RELEASE_MACHINE x64)
else()
    set(M7_RELEASE_SUFFIX win32)
    set(M7_RELEASE_BITS 32)
    set(M7_RELEASE_MACHINE x86)
endif()
set(M7_RELEASE_NAME MOLTERA7-${PROJECT_VERSION}-${M7_RELEASE_SUFFIX})
# Off only until the licence is at the root of the tree: then a zip without
# it is an error, not a warning.
option(MOLTERA7_RELEASE_NEEDS_LICENSE "Fail the release zip when LICENSE is missing" ON)

# Always run: whether LICENSE is there is not a dependency CMake can track.
add_custom_target(release_zip
    COMMAND ${CMAKE_COMMAND}
            -DNAME=${M7_RELEASE_NAME}
            -DOUT_DIR=${PROJECT_BINARY_DIR}
            -DDLL=$<TARGET_FILE:moltera7>
            -DIMPORT_LIBRARY=$<TARGET_LINKER_FILE:moltera7>
            -DDEF=${M7_DEF}
            -DHEADER=${PROJECT_SOURCE_DIR}/MOLTERA7/moltera7.h
            -DAPI=${PROJECT_SOURCE_DIR}/docs/api.md
            -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
            -DREADME=${PROJECT_SOURCE_DIR}/cmake/windows-release-readme.txt
            -DVERSION=${PROJECT_VERSION}
            -DBITS=${M7_RELEASE_BITS}
            -DMACHINE=${M7_RELEASE_MACHINE}
            -DNEEDS_LICENSE=${MOLTERA7_RELEASE_NEEDS_LICENSE}
            -P ${CMAKE_CURRENT_LIST_DIR}/windows-release-zip.cmake
    BYPRODUCTS ${PROJECT_BINARY_DIR}/${M7_RELEASE_NAME}.zip
    VERBATIM)
add_dependencies(release_zip moltera7)
