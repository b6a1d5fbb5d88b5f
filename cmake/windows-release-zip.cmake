# cmake -P step of the release_zip target (cmake/windows-release.cmake):
# gathers the files into OUT_DIR/release/NAME and zips that folder into
# OUT_DIR/NAME.zip.
set(stage ${OUT_DIR}/release/${NAME})
set(zip ${OUT_DIR}/${NAME}.zip)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${zip})
file(MAKE_DIRECTORY ${stage})

foreach(f DLL HEADER DEF IMPORT_LIBRARY API)
    if(NOT EXISTS "${${f}}")
        message(FATAL_ERROR "release zip: ${${f}} is missing")
    endif()
    file(COPY ${${f}} DESTINATION ${stage})
endforeach()
# Windows line ends: the folder is read on Windows.
configure_file(${README} ${stage}/README.txt @ONLY NEWLINE_STYLE CRLF)
if(EXISTS "${LICENSE}")
    file(COPY ${LICENSE} DESTINATION ${stage})
elseif(NEEDS_LICENSE)
    message(FATAL_ERROR "release zip: no licence at ${LICENSE}; a release goes with its licence")
else()
    message(WARNING "release zip: no licence at ${LICENSE} yet; ${NAME}.zip goes without it")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip ${NAME}
                WORKING_DIRECTORY ${OUT_DIR}/release
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "release zip: cannot write ${zip}")
endif()
message(STATUS "release zip: ${zip}")
