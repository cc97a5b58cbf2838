# quorix_test_suites(<target> [ALONE <suite>...] [LABELS <label>...]
#                    [SECONDS_PER_TEST <n>])
# Registers the GoogleTest program <target> with ctest as one test per test
# suite, each running the suite's tests in one process (--gtest_filter=
# "Suite.*"), so that a suite pays the program's start once. The suites are
# listed when ctest runs (the program's --gtest_list_tests), as
# gtest_discover_tests does. ALONE names suites ("Suite") or tests
# ("Suite.Test") that run one process a test instead: tests that end the
# program, or that need a process where no earlier test started something
# (the main window and its job runner, say).
# Each suite's time limit is SECONDS_PER_TEST (default 120) times its
# number of tests; its cost, which ctest uses to start the longest first
# where it has no times of earlier runs, is its number of tests.
function(quorix_test_suites target)
    cmake_parse_arguments(ARG "" "SECONDS_PER_TEST" "ALONE;LABELS" ${ARGN})
    if(NOT ARG_SECONDS_PER_TEST)
        set(ARG_SECONDS_PER_TEST 120)
    endif()
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    file(GENERATE OUTPUT "${_script}" CONTENT "set(_program \"$<TARGET_FILE:${target}>\")
set(_alone \"${ARG_ALONE}\")
set(_labels \"${ARG_LABELS}\")
set(_seconds ${ARG_SECONDS_PER_TEST})
set(_directory \"${CMAKE_CURRENT_BINARY_DIR}\")
cmake_policy(SET CMP0011 NEW)
include(\"${PROJECT_SOURCE_DIR}/cmake/TestSuitesList.cmake\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
endfunction()
