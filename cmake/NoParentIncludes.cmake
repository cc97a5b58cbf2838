# cmake -DROOT=<source root> -P NoParentIncludes.cmake
# Fails, naming each place, when a source or header of the tree includes a
# file by a path that climbs out of its folder (#include "../..."): such a
# path reaches past the include roots that keep the layers apart.
if(NOT ROOT)
    message(FATAL_ERROR "ROOT (the source root) is required")
endif()
set(_found "")
foreach(_folder engine gui tests bench bindings)
    file(GLOB_RECURSE _files "${ROOT}/${_folder}/*.h" "${ROOT}/${_folder}/*.hpp" "${ROOT}/${_folder}/*.cpp"
         "${ROOT}/${_folder}/*.c" "${ROOT}/${_folder}/*.in")
    foreach(_file IN LISTS _files)
        file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
        foreach(_line IN LISTS _lines)
            file(RELATIVE_PATH _name "${ROOT}" "${_file}")
            list(APPEND _found "${_name}: ${_line}")
        endforeach()
    endforeach()
endforeach()
if(_found)
    list(JOIN _found "\n  " _text)
    message(FATAL_ERROR "includes that climb out of their folder:\n  ${_text}")
endif()
