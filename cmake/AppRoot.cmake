# Lays out the application root in the build tree: the data folders of the
# repository are linked beside bin/, so the program runs from the build tree
# and edits to data files take effect without a rebuild.
foreach(_dir data bindings)
    set(_link "${QUORIX_ROOT_DIR}/${_dir}")
    set(_target "${CMAKE_SOURCE_DIR}/${_dir}")
    if(NOT EXISTS "${_link}" OR NOT IS_SYMLINK "${_link}")
        file(REMOVE_RECURSE "${_link}")
        file(CREATE_LINK "${_target}" "${_link}" SYMBOLIC)
    endif()
endforeach()
file(MAKE_DIRECTORY "${QUORIX_ROOT_DIR}/bin")

# The end-user agreement lies in the root itself.
if(NOT IS_SYMLINK "${QUORIX_ROOT_DIR}/EULA.txt")
    file(REMOVE "${QUORIX_ROOT_DIR}/EULA.txt")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/EULA.txt" "${QUORIX_ROOT_DIR}/EULA.txt" SYMBOLIC)
endif()

# static/ is a folder of its own: links to each entry of the repository's
# static/ plus what the build generates there (the icon archive).
set(QUORIX_STATIC_DIR "${QUORIX_ROOT_DIR}/static")
if(IS_SYMLINK "${QUORIX_STATIC_DIR}")
    file(REMOVE "${QUORIX_STATIC_DIR}") # an older layout linked the whole folder
endif()
file(MAKE_DIRECTORY "${QUORIX_STATIC_DIR}")
file(GLOB _static_entries CONFIGURE_DEPENDS LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/static/*")
file(GLOB _static_links LIST_DIRECTORIES true "${QUORIX_STATIC_DIR}/*")
foreach(_link IN LISTS _static_links)
    get_filename_component(_name "${_link}" NAME)
    if(IS_SYMLINK "${_link}" AND NOT EXISTS "${CMAKE_SOURCE_DIR}/static/${_name}")
        file(REMOVE "${_link}")
    endif()
endforeach()
foreach(_entry IN LISTS _static_entries)
    get_filename_component(_name "${_entry}" NAME)
    if(_name STREQUAL "ico.zip")
        continue() # generated below
    endif()
    if(NOT IS_SYMLINK "${QUORIX_STATIC_DIR}/${_name}")
        file(REMOVE_RECURSE "${QUORIX_STATIC_DIR}/${_name}")
        file(CREATE_LINK "${_entry}" "${QUORIX_STATIC_DIR}/${_name}" SYMBOLIC)
    endif()
endforeach()

# The icon archive, rendered from the Tango icon theme by scripts/make-icons;
# re-made only when the table, the script or our own drawings change.
set(QUORIX_ICON_THEME_DIR "/usr/share/icons/Tango" CACHE PATH "Tango icon theme folder")
find_program(QUORIX_RSVG_CONVERT rsvg-convert REQUIRED)
if(NOT EXISTS "${QUORIX_ICON_THEME_DIR}/scalable")
    message(FATAL_ERROR "The Tango icon theme is missing (${QUORIX_ICON_THEME_DIR}): install tango-icon-theme")
endif()
file(GLOB _own_icons CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/scripts/icons/*.svg")
add_custom_command(
    OUTPUT "${QUORIX_STATIC_DIR}/ico.zip"
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/make-icons"
            "${CMAKE_SOURCE_DIR}/scripts/icons/table.txt" "${QUORIX_ICON_THEME_DIR}"
            "${QUORIX_STATIC_DIR}/ico.zip"
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make-icons" "${CMAKE_SOURCE_DIR}/scripts/icons/table.txt" ${_own_icons}
    COMMENT "Rendering the icon archive ico.zip"
    VERBATIM)
add_custom_target(quorix_icons ALL DEPENDS "${QUORIX_STATIC_DIR}/ico.zip")
