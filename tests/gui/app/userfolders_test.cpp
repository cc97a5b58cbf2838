/*
 * Runs EnsureDefaultYaraFile on a new folder, on one already in use and on a path where nothing
 * can be created, and checks the disk after each call.
 */
#include "gui/app/userfolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace userfolders_test {

namespace {

namespace fs = std::filesystem;

TEST(UserFolders, CreatesEveryFolderAndKeepsExistingRules)
{
    // Neither "nested" nor its parent exists yet, so the call has to create the whole chain.
    const fs::path dir = fs::temp_directory_path() / ("quorix-user-" + std::to_string(::getpid())) / "nested";
    ASSERT_TRUE(EnsureDefaultYaraFile(dir.string()));
    for (const char* name : {"anomalies", "capa", "constants", "filetypes", "flirt", "intelligence", "tilmarex",
                             "scripts", "signatures", "strings", "templates", "themes", "transforms", "usertypes"})
        EXPECT_TRUE(fs::is_directory(dir / name)) << name;
    const fs::path rules = dir / "signatures" / "my_rules.yar";
    ASSERT_TRUE(fs::is_regular_file(rules));
    EXPECT_EQ(fs::file_size(rules), 0u);

    std::ofstream(rules) << "rule mine { condition: true }\n";
    // With one folder gone and the rules edited, the second call must restore the folder and leave
    // the text alone.
    fs::remove_all(dir / "capa");
    EXPECT_TRUE(EnsureDefaultYaraFile(dir.string()));
    EXPECT_TRUE(fs::is_directory(dir / "capa"));
    std::stringstream text;
    text << std::ifstream(rules).rdbuf();
    EXPECT_EQ(text.str(), "rule mine { condition: true }\n");
    fs::remove_all(dir.parent_path());
}

TEST(UserFolders, UnwritableDirectoryIsSkippedQuietly)
{
    // The proc file system refuses new folders; the result is still true.
    EXPECT_TRUE(EnsureDefaultYaraFile("/proc/quorix-cannot-exist"));
    EXPECT_FALSE(fs::exists("/proc/quorix-cannot-exist"));
}

} // namespace

} // namespace userfolders_test
