# Lays out the application root in the build tree: the data folders of the
# repository are linked beside bin/, so the program runs from the build tree
# and edits to data files take effect without a rebuild.
set(_link "${QUORIX_ROOT_DIR}/bindings")
if(NOT EXISTS "${_link}" OR NOT IS_SYMLINK "${_link}")
    file(REMOVE_RECURSE "${_link}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/bindings" "${_link}" SYMBOLIC)
endif()
file(MAKE_DIRECTORY "${QUORIX_ROOT_DIR}/bin")

# The end-user agreement lies in the root itself.
if(NOT IS_SYMLINK "${QUORIX_ROOT_DIR}/EULA.txt")
    file(REMOVE "${QUORIX_ROOT_DIR}/EULA.txt")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/EULA.txt" "${QUORIX_ROOT_DIR}/EULA.txt" SYMBOLIC)
endif()

# quorix_root_folder(<name> [GENERATED <entries>...]): <root>/<name> is a
# folder of its own holding a link to each entry of the repository's
# <name>/, beside what the build generates there (the GENERATED entries,
# which are never links, so that nothing the build makes lands in the
# source tree).
function(quorix_root_folder name)
    cmake_parse_arguments(ARG "" "" "GENERATED" ${ARGN})
    set(_dir "${QUORIX_ROOT_DIR}/${name}")
    if(IS_SYMLINK "${_dir}")
        file(REMOVE "${_dir}") # an older layout linked the whole folder
    endif()
    file(MAKE_DIRECTORY "${_dir}")
    file(GLOB _entries CONFIGURE_DEPENDS LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${name}/*")
    file(GLOB _links LIST_DIRECTORIES true "${_dir}/*")
    foreach(_link IN LISTS _links)
        get_filename_component(_name "${_link}" NAME)
        if(IS_SYMLINK "${_link}" AND (NOT EXISTS "${CMAKE_SOURCE_DIR}/${name}/${_name}" OR _name IN_LIST ARG_GENERATED))
            file(REMOVE "${_link}")
        endif()
    endforeach()
    foreach(_entry IN LISTS _entries)
        get_filename_component(_name "${_entry}" NAME)
        if(_name IN_LIST ARG_GENERATED)
            continue()
        endif()
        if(NOT IS_SYMLINK "${_dir}/${_name}")
            file(REMOVE_RECURSE "${_dir}/${_name}")
            file(CREATE_LINK "${_entry}" "${_dir}/${_name}" SYMBOLIC)
        endif()
    endforeach()
endfunction()

# data/ holds the shipped data, the library signatures (flirt/) and the
# similarity databases (tilmarex/) made below; static/ the shipped files and
# the icon archive.
quorix_root_folder(data GENERATED flirt tilmarex)
quorix_root_folder(static GENERATED ico.zip icone2.png)
set(QUORIX_STATIC_DIR "${QUORIX_ROOT_DIR}/static")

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
# The logo of the start page and the about box, drawn from the same theme.
set(_logo_source "${QUORIX_ICON_THEME_DIR}/scalable/apps/utilities-system-monitor.svg")
add_custom_command(
    OUTPUT "${QUORIX_STATIC_DIR}/icone2.png"
    COMMAND "${QUORIX_RSVG_CONVERT}" -w 96 -h 96 -o "${QUORIX_STATIC_DIR}/icone2.png" "${_logo_source}"
    DEPENDS "${_logo_source}"
    COMMENT "Rendering the logo icone2.png"
    VERBATIM)
add_custom_target(quorix_icons ALL DEPENDS "${QUORIX_STATIC_DIR}/ico.zip" "${QUORIX_STATIC_DIR}/icone2.png")

# The library signatures of data/flirt/, made by scripts/make-libsigs from the
# static libraries and start-up objects of the MinGW cross compilers (the
# folders of their libgcc and of their C run time); re-made only when a
# library or the script changes. Without a cross compiler there are none for
# its architecture.
set(_signatures "")
foreach(_triplet x86_64 i686)
    find_program(QUORIX_LIBSIG_${_triplet}_GCC ${_triplet}-w64-mingw32-gcc)
    if(NOT QUORIX_LIBSIG_${_triplet}_GCC)
        message(STATUS "No ${_triplet}-w64-mingw32-gcc: no library signatures for ${_triplet}")
        continue()
    endif()
    execute_process(COMMAND "${QUORIX_LIBSIG_${_triplet}_GCC}" -print-libgcc-file-name
        OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND "${QUORIX_LIBSIG_${_triplet}_GCC}" -print-file-name=crt2.o
        OUTPUT_VARIABLE _crt OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_gcc_dir "${_libgcc}" DIRECTORY)
    get_filename_component(_crt_dir "${_crt}" REALPATH)
    get_filename_component(_crt_dir "${_crt_dir}" DIRECTORY)
    file(GLOB _inputs CONFIGURE_DEPENDS "${_gcc_dir}/*.a" "${_gcc_dir}/*.o" "${_crt_dir}/*.a" "${_crt_dir}/*.o")
    if(_triplet STREQUAL "i686")
        set(_arch x86)
    else()
        set(_arch x86_64)
    endif()
    set(_output "${QUORIX_ROOT_DIR}/data/flirt/mingw-${_triplet}.libsig")
    add_custom_command(
        OUTPUT "${_output}"
        COMMAND "${Python_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/scripts/make-libsigs" ${_arch} "${_output}"
                "${_gcc_dir}" "${_crt_dir}"
        DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make-libsigs" ${_inputs}
        COMMENT "Making the library signatures of ${_triplet}-w64-mingw32"
        VERBATIM)
    list(APPEND _signatures "${_output}")
endforeach()
add_custom_target(quorix_libsigs ALL DEPENDS ${_signatures})

# The offline similarity databases of data/tilmarex/, one a cross compiler:
# tilmarex_build analyses a small reference program linked statically
# against the MinGW run time (with its linker map, which names the library
# of every function) and the exports of the run time's libgcc and libstdc++
# DLLs, and records their named functions (a few seconds). Re-made when the
# tool, the reference program or the libraries change.
add_executable(tilmarex_build "${CMAKE_SOURCE_DIR}/engine/lookup/tools/tilmarex_build.cpp")
target_link_libraries(tilmarex_build PRIVATE zefra)
set(_reference "${CMAKE_SOURCE_DIR}/engine/lookup/tools/tilmarex_reference.c")
set(_tilmarex "")
foreach(_triplet x86_64 i686)
    if(NOT QUORIX_LIBSIG_${_triplet}_GCC)
        message(STATUS "No ${_triplet}-w64-mingw32-gcc: no similarity database for ${_triplet}")
        continue()
    endif()
    set(_gcc "${QUORIX_LIBSIG_${_triplet}_GCC}")
    set(_work "${CMAKE_BINARY_DIR}/tilmarex-${_triplet}")
    file(MAKE_DIRECTORY "${_work}")
    set(_dlls "")
    set(_dll_files "")
    foreach(_dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libstdc++-6.dll)
        execute_process(COMMAND "${_gcc}" -print-file-name=${_dll} OUTPUT_VARIABLE _found OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(IS_ABSOLUTE "${_found}" AND EXISTS "${_found}")
            list(APPEND _dlls "--dll=${_found}")
            list(APPEND _dll_files "${_found}")
        endif()
    endforeach()
    execute_process(COMMAND "${_gcc}" -print-libgcc-file-name OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_output "${QUORIX_ROOT_DIR}/data/tilmarex/mingw-${_triplet}.tdb")
    add_custom_command(
        OUTPUT "${_output}"
        COMMAND "${_gcc}" -O1 -c -o "${_work}/reference.o" "${_reference}"
        COMMAND "${_gcc}" -static -o "${_work}/reference.exe" "${_work}/reference.o"
                "-Wl,-Map=${_work}/reference.map"
        COMMAND $<TARGET_FILE:tilmarex_build> "${_output}" "--program=${_work}/reference.exe"
                "--map=${_work}/reference.map" --own=reference.o ${_dlls}
        DEPENDS tilmarex_build "${_reference}" "${_libgcc}" ${_dll_files}
        COMMENT "Making the similarity database of ${_triplet}-w64-mingw32"
        VERBATIM)
    list(APPEND _tilmarex "${_output}")
endforeach()
add_custom_target(quorix_tilmarex ALL DEPENDS ${_tilmarex})
