# Every library Quorix builds on, all from Debian 12 (see scripts/deps.txt).
# Each one is an imported target named quorix::<name> or the package's own.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# User interface
find_package(wxWidgets 3.2 REQUIRED COMPONENTS propgrid stc aui qa xml net core base)

# Embedded Python: always the system interpreter, never one that happens to
# come first on the PATH (a pyenv or venv python has other headers).
if(EXISTS /usr/bin/python3 AND NOT Python_EXECUTABLE)
    set(Python_EXECUTABLE /usr/bin/python3)
endif()
set(PYBIND11_FINDPYTHON ON)
find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 CONFIG REQUIRED)

# Graph layout and regular expressions
pkg_check_modules(GRAPHVIZ REQUIRED IMPORTED_TARGET libcgraph libgvc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

# Engine
find_package(zydis CONFIG REQUIRED)
# capstone decodes only the code of processors other than x86: the engine
# loads it when it first needs it (engine/code/capstoneloader.cpp), so
# programs take its headers and the dynamic loader's functions, not the
# library, whose relocations would slow every start.
pkg_check_modules(CAPSTONE REQUIRED capstone)
add_library(quorix::capstone_headers INTERFACE IMPORTED)
set_target_properties(quorix::capstone_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CAPSTONE_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")
# libyara likewise: the engine loads it the first time it compiles or reads
# back a Yara rule set (engine/signatures/yaraloader.cpp).
pkg_check_modules(YARA REQUIRED yara)
add_library(quorix::yara_headers INTERFACE IMPORTED)
set_target_properties(quorix::yara_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${YARA_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${YARA_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")
# libcrypto likewise: the engine loads it the first time it takes a digest
# (engine/core/cryptoloader.cpp); programs take its headers alone.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# libarchive reads archives, never executables: the engine loads it the
# first time it looks at another file as an archive
# (engine/formats/libarchiveloader.cpp), so programs take its headers and
# the dynamic loader's functions, not the library and the many it brings.
find_package(LibArchive REQUIRED)
add_library(quorix::libarchive_headers INTERFACE IMPORTED)
set_target_properties(quorix::libarchive_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${LibArchive_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")
find_package(ZLIB REQUIRED)
# yaml-cpp, pugixml and TLSH are linked from their static archives where
# the system has them: no other library of the process uses them, and as
# shared libraries every program's start paid for mapping them and for
# resolving their C++ symbols (about 2.5 ms of CPU before main, a tenth of
# a small file's whole dump). QUORIX_STATIC_LEAF_LIBRARIES=OFF links the
# shared ones.
option(QUORIX_STATIC_LEAF_LIBRARIES "Link yaml-cpp, pugixml and TLSH statically where the archives exist" ON)
# quorix_leaf_library(<target> <header> <name>...): an imported target of
# the library's static archive (or, without one or with the option off, its
# shared library) and the folder of its header.
function(quorix_leaf_library target header)
    set(names)
    foreach(name IN LISTS ARGN)
        if(QUORIX_STATIC_LEAF_LIBRARIES)
            list(APPEND names "lib${name}.a")
        endif()
        list(APPEND names "${name}")
    endforeach()
    string(MAKE_C_IDENTIFIER "${target}" variable)
    find_library(${variable}_LIBRARY NAMES ${names} NAMES_PER_DIR REQUIRED)
    find_path(${variable}_INCLUDE_DIR "${header}" REQUIRED)
    add_library(${target} UNKNOWN IMPORTED)
    set_target_properties(${target} PROPERTIES
        IMPORTED_LOCATION "${${variable}_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${${variable}_INCLUDE_DIR}")
endfunction()
quorix_leaf_library(quorix::yaml_cpp yaml-cpp/yaml.h yaml-cpp)
quorix_leaf_library(quorix::pugixml pugixml.hpp pugixml)
quorix_leaf_library(quorix::tlsh tlsh.h tlsh)

# Tests and benchmarks
if(QUORIX_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(QUORIX_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
