# The folders the tests and benchmarks read (tests/support/buildpaths.h),
# written into one generated source of the build tree. No other object file
# carries a folder of this build, so a build of the same sources in another
# folder takes them all from the compiler cache.

# The shared data beside the repository: its data/ holds the public rule
# collections (capa-rules, yara-rules) that tests and benchmarks read.
set(QUORIX_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH
    "Folder of the shared data (data/capa-rules, data/yara-rules) the tests read")
get_filename_component(_shared "${QUORIX_SHARED_DIR}" ABSOLUTE)
if(IS_DIRECTORY "${_shared}/data")
    message(STATUS "Shared data: ${_shared}/data")
else()
    message(WARNING "No shared data at ${_shared}/data: the tests of the public rule collections are skipped, "
        "and fail under CI. Set QUORIX_SHARED_DIR to the folder that holds data/.")
endif()

set(QUORIX_FIXTURE_DIR "${CMAKE_BINARY_DIR}/tests/fixtures")
set(QUORIX_LAYOUT_PROBE "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ctypes_layout_probe")
set(QUORIX_SHARED_DIR_RESOLVED "${_shared}")
configure_file("${PROJECT_SOURCE_DIR}/tests/support/buildpaths.cpp.in"
    "${CMAKE_BINARY_DIR}/buildpaths/buildpaths.cpp" @ONLY)
add_library(quorix_buildpaths STATIC "${CMAKE_BINARY_DIR}/buildpaths/buildpaths.cpp")
target_include_directories(quorix_buildpaths PRIVATE "${PROJECT_SOURCE_DIR}")
