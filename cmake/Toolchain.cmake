# Compiler launcher, warnings and link speed-ups shared by every target.

# The compiler cache serves a build of the same sources in any folder: paths
# below the repository (the build tree included) are hashed relative to it,
# and the debug information names the repository as ".".
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    # Precompiled headers need these relaxations to be cached at all.
    set(_launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")

# Debug information of the builds that have it: line tables by default, so
# that backtraces and a debugger's steps keep their files and lines, at a
# fraction of the compile and link time of full information (variables and
# types, QUORIX_DEBUG_INFO=full).
set(QUORIX_DEBUG_INFO "lines" CACHE STRING "Debug information of Debug and RelWithDebInfo builds: full, lines or none")
set_property(CACHE QUORIX_DEBUG_INFO PROPERTY STRINGS full lines none)
if(QUORIX_DEBUG_INFO STREQUAL "lines")
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(QUORIX_DEBUG_INFO STREQUAL "none")
    add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g0>)
elseif(NOT QUORIX_DEBUG_INFO STREQUAL "full")
    message(FATAL_ERROR "QUORIX_DEBUG_INFO is full, lines or none, not '${QUORIX_DEBUG_INFO}'")
endif()

# gold links the large test programs noticeably faster than bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" QUORIX_HAVE_GOLD)
if(QUORIX_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
endif()

# Tags are written as multi-character constants ('SYMS') throughout.
add_compile_options(-Wno-multichar)

function(quorix_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
