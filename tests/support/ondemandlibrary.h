// Tests of libraries the engine loads only when it first needs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <dlfcn.h>

namespace testsupport {

// Whether the library is loaded into this process (it is not loaded here).
inline bool IsLibraryLoaded(const char* file)
{
    void* library = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (library)
        dlclose(library);
    return library != nullptr;
}

// Checks, in a process of its own that no earlier test loaded anything
// into, that the library `file` is loaded by `loading` and neither before
// nor by `notLoading`. Each step returns what went wrong, empty when it did
// its work.
inline void ExpectLoadedOnlyBy(const char* file, const std::function<std::string()>& notLoading,
                               const std::function<std::string()>& loading)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [&] {
        auto fail = [](int code, const std::string& why) {
            std::fprintf(stderr, "%s\n", why.c_str());
            std::exit(code);
        };
        if (IsLibraryLoaded(file))
            fail(1, "loaded before anything was read");
        if (const std::string why = notLoading(); !why.empty())
            fail(2, why);
        if (IsLibraryLoaded(file))
            fail(3, "loaded by work that does not need it");
        if (const std::string why = loading(); !why.empty())
            fail(4, why);
        if (!IsLibraryLoaded(file))
            fail(5, "not loaded by work that needs it");
        std::exit(0);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0), "") << file;
}

} // namespace testsupport
