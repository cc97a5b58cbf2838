# Lays out the application root in the build tree: the data folders of the
# repository are linked beside bin/, so the program runs from the build tree
# and edits to data files take effect without a rebuild.
foreach(_dir data static bindings)
    set(_link "${QUORIX_ROOT_DIR}/${_dir}")
    set(_target "${CMAKE_SOURCE_DIR}/${_dir}")
    if(NOT EXISTS "${_link}" OR NOT IS_SYMLINK "${_link}")
        file(REMOVE_RECURSE "${_link}")
        file(CREATE_LINK "${_target}" "${_link}" SYMBOLIC)
    endif()
endforeach()
file(MAKE_DIRECTORY "${QUORIX_ROOT_DIR}/bin")
