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
find_package(yaml-cpp CONFIG REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_library(TLSH_LIBRARY NAMES tlsh REQUIRED)
find_path(TLSH_INCLUDE_DIR tlsh.h REQUIRED)
add_library(quorix::tlsh UNKNOWN IMPORTED)
set_target_properties(quorix::tlsh PROPERTIES
    IMPORTED_LOCATION "${TLSH_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TLSH_INCLUDE_DIR}")

# Tests and benchmarks
if(QUORIX_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(QUORIX_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
