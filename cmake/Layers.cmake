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
