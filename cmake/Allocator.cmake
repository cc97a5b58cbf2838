# The allocator of every program: jemalloc, with the settings of
# cmake/allocator.c compiled in. The analyses allocate and free hundreds of
# megabytes in large temporary arrays on many threads; with the C library's
# allocator the whole analysis of a large executable spends about a fifth of
# its time in the page faults of memory it touches fresh, and more CPU time
# in the allocator itself.
#
# QUORIX_TUNED_ALLOCATOR=OFF keeps the C library's allocator; the
# sanitizers' builds (QUORIX_LIBFUZZER) bring allocators of their own and
# always do.

option(QUORIX_TUNED_ALLOCATOR "Link every program with jemalloc and its tuned settings" ON)
if(QUORIX_LIBFUZZER)
    set(QUORIX_TUNED_ALLOCATOR OFF)
endif()

if(QUORIX_TUNED_ALLOCATOR)
    pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
    # Compiled once; a program that links it gets the object itself, and so
    # the settings, with the library.
    add_library(quorix_allocator OBJECT "${CMAKE_CURRENT_LIST_DIR}/allocator.c")
    # The programs' own sources know that they run on it (the tests check
    # the settings through it).
    target_compile_definitions(quorix_allocator PUBLIC QUORIX_TUNED_ALLOCATOR)
    target_link_libraries(quorix_allocator PUBLIC PkgConfig::JEMALLOC)
    # The settings of the programs that keep their results open while the
    # user works (their target property QUORIX_ALLOCATOR is "window").
    add_library(quorix_allocator_window OBJECT "${CMAKE_CURRENT_LIST_DIR}/allocator.c")
    target_compile_definitions(quorix_allocator_window PUBLIC QUORIX_TUNED_ALLOCATOR
                               PRIVATE QUORIX_ALLOCATOR_KEEPS_RESULTS)
    target_link_libraries(quorix_allocator_window PUBLIC PkgConfig::JEMALLOC)
endif()

# quorix_use_allocator(<folder>): links the allocator into every program
# defined in <folder> and the folders below it. Called once at the end of the
# top-level list, so that no program can be left out.
function(quorix_use_allocator folder)
    if(NOT TARGET quorix_allocator)
        return()
    endif()
    get_property(_targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
        get_target_property(_type ${_target} TYPE)
        if(_type STREQUAL "EXECUTABLE")
            get_target_property(_kind ${_target} QUORIX_ALLOCATOR)
            if(_kind STREQUAL "window")
                target_link_libraries(${_target} PRIVATE quorix_allocator_window)
            else()
                target_link_libraries(${_target} PRIVATE quorix_allocator)
            endif()
        endif()
    endforeach()
    get_property(_folders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    foreach(_sub IN LISTS _folders)
        quorix_use_allocator("${_sub}")
    endforeach()
endfunction()
