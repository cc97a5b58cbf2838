// The public rule collections of the shared data beside the repository
// (buildpaths::SharedData). A test that reads one and finds it missing skips
// with a message on a developer's machine; under CI (the environment
// variable CI set to anything but "false") it fails with the same message,
// so that a run there never quietly tests less.
#pragma once

#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace testsupport {

// The public rule collections.
inline const std::filesystem::path kCapaRules = buildpaths::SharedData("capa-rules");
inline const std::filesystem::path kYaraRules = buildpaths::SharedData("yara-rules");

inline bool SharedDataRequired()
{
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string_view(ci) != "false";
}

} // namespace testsupport

// Ends the test (skipped, or failed under CI) unless `needed` exists.
#define REQUIRE_SHARED_DATA(needed)                                                                              \
    do {                                                                                                       \
        const std::filesystem::path required_ = (needed);                                                        \
        if (!std::filesystem::exists(required_)) {                                                             \
            if (testsupport::SharedDataRequired())                                                             \
                FAIL() << "the shared data is missing: " << required_                                          \
                       << " (configure the build with -DQUORIX_SHARED_DIR=<folder holding data/>)";            \
            GTEST_SKIP() << "the shared data is not there: " << required_;                                     \
        }                                                                                                      \
    } while (false)
