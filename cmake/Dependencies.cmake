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

# A program started once per file (zefra_dump) can take the interpreter from
# its static archive instead of libpython's shared library: linked into a
# position-dependent executable, its 26,000 relative relocations are
# resolved by the linker, not at every start by the dynamic loader, which
# wrote to (and so copied) some 370 pages of the library's data before main
# whether the run used Python or not. The interpreter's functions are
# exported from the executable, as the system's own python3 does, for the
# extension modules that scripts import (they link no libpython). Such a
# program sets the property QUORIX_STATIC_PYTHON (quorix_static_python);
# every other program keeps the shared library.
option(QUORIX_STATIC_PYTHON "Link the programs that ask for it with the interpreter's static archive" ON)
if(QUORIX_STATIC_PYTHON)
    execute_process(
        COMMAND "${Python_EXECUTABLE}" -c
                "import sysconfig as s; print(s.get_config_var('LIBPL') or ''); print(s.get_config_var('LIBRARY') or ''); print(' '.join(s.get_config_var(k) or '' for k in ('LIBS', 'SYSLIBS', 'MODLIBS')))"
        OUTPUT_VARIABLE _python_static RESULT_VARIABLE _python_static_result OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" _python_static "${_python_static}")
    list(LENGTH _python_static _python_static_length)
    if(_python_static_result EQUAL 0 AND _python_static_length EQUAL 3)
        list(GET _python_static 0 _python_static_folder)
        list(GET _python_static 1 _python_static_name)
        list(GET _python_static 2 _python_static_libraries)
        separate_arguments(_python_static_libraries UNIX_COMMAND "${_python_static_libraries}")
        list(REMOVE_DUPLICATES _python_static_libraries)
        find_library(QUORIX_PYTHON_ARCHIVE NAMES "${_python_static_name}"
                     PATHS "${_python_static_folder}" NO_DEFAULT_PATH)
    endif()
    if(QUORIX_PYTHON_ARCHIVE AND _python_static_name MATCHES "\\.a$")
        add_library(quorix::python_archive STATIC IMPORTED)
        set_target_properties(quorix::python_archive PROPERTIES
            IMPORTED_LOCATION "${QUORIX_PYTHON_ARCHIVE}"
            INTERFACE_LINK_LIBRARIES "${_python_static_libraries};Threads::Threads")
        add_library(quorix::python_static INTERFACE IMPORTED)
        set_target_properties(quorix::python_static PROPERTIES
            # Whole: an extension module may call any of the interpreter's
            # functions, not only those the program calls itself.
            INTERFACE_LINK_LIBRARIES "$<LINK_LIBRARY:WHOLE_ARCHIVE,quorix::python_archive>"
            # The archive's code is not position-independent.
            INTERFACE_LINK_OPTIONS "-no-pie;-Wl,--export-dynamic")
        # pybind11::embed brings the interpreter: the shared library, or the
        # archive to the programs that ask for it.
        get_target_property(_embed pybind11::embed INTERFACE_LINK_LIBRARIES)
        list(REMOVE_ITEM _embed Python::Python)
        list(APPEND _embed "$<IF:$<BOOL:$<TARGET_PROPERTY:QUORIX_STATIC_PYTHON>>,quorix::python_static,Python::Python>")
        set_target_properties(pybind11::embed PROPERTIES INTERFACE_LINK_LIBRARIES "${_embed}")
    else()
        message(STATUS "The interpreter's static archive was not found: every program links libpython")
    endif()
endif()
# quorix_static_python(<target>): <target> takes the interpreter from its
# static archive where the build has it.
function(quorix_static_python target)
    if(TARGET quorix::python_static)
        set_target_properties(${target} PROPERTIES QUORIX_STATIC_PYTHON ON)
    endif()
endfunction()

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
