# Layers of the source tree. Each layer is one folder and one static library,
# and its headers are reachable only from the layers that link it.
#
# Sources include headers by their path from the repository root
# ("engine/code/cfg.h"), but the root itself is on no include path. Instead a
# layer's include root is a folder of the build tree that holds one link, to
# the layer's own source folder. Linking a layer brings its include root
# along, so an include against the direction of the layers names a file that
# the compiler cannot find, and the build fails.

set(QUORIX_LAYER_ROOTS "${CMAKE_BINARY_DIR}/layers")

# quorix_layer(<target> DIR <folder> [LINKS <targets>...] [PRIVATE_LINKS <targets>...]
#              [SOURCES <extra sources>...])
# Builds <folder>/*.cpp (not its sub-folders, which are layers of their own)
# into the static library <target>. LINKS are the layers and libraries whose
# headers this layer's headers include; PRIVATE_LINKS are needed by its
# sources only.
function(quorix_layer target)
    cmake_parse_arguments(ARG "" "DIR" "LINKS;PRIVATE_LINKS;SOURCES" ${ARGN})
    if(NOT ARG_DIR)
        message(FATAL_ERROR "quorix_layer(${target}): DIR is required")
    endif()
    file(GLOB _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
    list(APPEND _sources ${ARG_SOURCES})

    set(_root "${QUORIX_LAYER_ROOTS}/${target}")
    set(_link "${_root}/${ARG_DIR}")
    get_filename_component(_parent "${_link}" DIRECTORY)
    file(MAKE_DIRECTORY "${_parent}")
    if(NOT IS_SYMLINK "${_link}")
        file(REMOVE_RECURSE "${_link}")
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${ARG_DIR}" "${_link}" SYMBOLIC)
    endif()

    add_library(${target} STATIC ${_sources})
    target_include_directories(${target} PUBLIC "${_root}")
    target_link_libraries(${target} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
    quorix_warnings(${target})
    # Every layer and its folder, for the refusals of every pair.
    set_property(TARGET ${target} PROPERTY QUORIX_LAYER_DIR "${ARG_DIR}")
    set_property(GLOBAL APPEND PROPERTY QUORIX_LAYERS ${target})
endfunction()

# quorix_layer_refuses(<name> <target> <header>)
# A test that a source of <target>'s layer cannot include <header>: the
# preprocessor, given exactly the include paths <target> compiles with, must
# fail to find it.
function(quorix_layer_refuses name target header)
    set(_probe "${CMAKE_CURRENT_BINARY_DIR}/layer_probes/${name}.cpp")
    file(WRITE "${_probe}" "#include \"${header}\"\n")
    set(_includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    add_test(NAME layer_refuses_${name}
        COMMAND ${CMAKE_CXX_COMPILER} -E -o /dev/null
                "$<$<BOOL:${_includes}>:-I$<JOIN:${_includes},;-I>>" "${_probe}"
        COMMAND_EXPAND_LISTS)
    get_filename_component(_header_name "${header}" NAME)
    set_tests_properties(layer_refuses_${name} PROPERTIES
        LABELS layers
        PASS_REGULAR_EXPRESSION "${_header_name}: No such file or directory")
endfunction()

# The libraries a list of link items names, with what a wrapper such as
# $<LINK_LIBRARY:WHOLE_ARCHIVE,x> holds; items that bring no headers along
# ($<LINK_ONLY:x>, other expressions, the scope markers "::@(...)") are left
# out.
function(_quorix_linked_names out)
    set(_names "")
    foreach(_item IN LISTS ARGN)
        if(_item MATCHES "^\\$<LINK_LIBRARY:[^,]*,(.*)>$")
            string(REPLACE "," ";" _inner "${CMAKE_MATCH_1}")
            list(APPEND _names ${_inner})
        elseif(NOT _item MATCHES "^(\\$<|::@)")
            list(APPEND _names ${_item})
        endif()
    endforeach()
    set(${out} ${_names} PARENT_SCOPE)
endfunction()

# The targets whose headers the sources of <target> reach: what it links,
# and on from each of them what they link publicly.
function(_quorix_reached_targets target out)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_links ${target} INTERFACE_LINK_LIBRARIES)
    else()
        get_target_property(_links ${target} LINK_LIBRARIES)
    endif()
    if(NOT _links)
        set(_links "")
    endif()
    _quorix_linked_names(_queue ${_links})
    set(_seen "")
    while(_queue)
        list(POP_FRONT _queue _next)
        if(NOT TARGET ${_next} OR _next IN_LIST _seen)
            continue()
        endif()
        list(APPEND _seen ${_next})
        get_target_property(_more ${_next} INTERFACE_LINK_LIBRARIES)
        if(_more)
            _quorix_linked_names(_more ${_more})
            list(APPEND _queue ${_more})
        endif()
    endwhile()
    set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# quorix_refuse_every_pair()
# For every pair of layers where the first does not link the second, the
# test layer_refuses_pair_<first>_<second>: a source of the first cannot
# include the first header (by name) of the second's folder. Called once
# every layer of the tree is made.
function(quorix_refuse_every_pair)
    get_property(_layers GLOBAL PROPERTY QUORIX_LAYERS)
    foreach(_from IN LISTS _layers)
        _quorix_reached_targets(${_from} _reached)
        foreach(_to IN LISTS _layers)
            if(_to STREQUAL _from OR _to IN_LIST _reached)
                continue()
            endif()
            get_target_property(_dir ${_to} QUORIX_LAYER_DIR)
            file(GLOB _headers RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${_dir}/*.h")
            if(NOT _headers)
                message(FATAL_ERROR "layer ${_to} (${_dir}) has no header to refuse")
            endif()
            list(SORT _headers)
            list(GET _headers 0 _header)
            quorix_layer_refuses(pair_${_from}_${_to} ${_from} ${_header})
        endforeach()
    endforeach()
endfunction()
