// Reading what a cache folder holds, for tests of the caches of compiled
// rule sets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of a file, empty when it cannot be read.
inline std::string FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The one file of the folder (with that extension, when one is given); a
// failure of the test when there is not exactly one.
inline std::filesystem::path OnlyFileIn(const std::filesystem::path& folder, const std::string& extension = "")
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (extension.empty() || entry.path().extension() == extension)
            files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? std::filesystem::path() : files.front();
}

} // namespace testsupport
