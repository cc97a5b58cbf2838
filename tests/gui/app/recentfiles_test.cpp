/*
 * Checks the recent-file list through its public calls: adding real files, loading from and saving
 * to a ConfigStore, and changing an entry's file type. The fixture gives each test its own
 * temporary folder, which holds both the sample files and the store's cache.ini. Entry order
 * matters throughout, since index 0 stands for the file added last, or for the group Recent/0
 * after a load.
 */
#include "gui/app/configstore.h"
#include "gui/app/recentfiles.h"

#include <gtest/gtest.h>
#include <wx/ffile.h>

#include <filesystem>
#include <fstream>

namespace recentfiles_test {

namespace {

namespace fs = std::filesystem;

class RecentFilesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Process id plus test name keeps test processes that run at the same time out of each
        // other's folders.
        m_dir = fs::temp_directory_path() / ("quorix-recent-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    wxString MakeFile(const std::string& name, size_t size)
    {
        const fs::path path = m_dir / name;
        // The temporary stream closes at the end of the statement, so the full size is on disk
        // before the path is returned.
        std::ofstream(path) << std::string(size, 'x');
        return path.string();
    }

    fs::path m_dir;
};

TEST_F(RecentFilesTest, ReopeningMovesToTheFrontWithNewSize)
{
    RecentFileList list;
    const wxString a = MakeFile("a", 10);
    const wxString b = MakeFile("b", 20);
    list.Add(a);
    list.Add(b);
    // Appends 4 bytes to the 10 already there; the second Add must read the size again to give 14
    // rather than keep the stored 10.
    std::ofstream(a.ToStdString(), std::ios::app) << "more";
    list.Add(a);
    ASSERT_EQ(list.GetEntries().size(), 2u);
    EXPECT_EQ(list.GetEntries()[0].path, a);
    EXPECT_EQ(list.GetEntries()[0].size, 14);
    EXPECT_EQ(list.GetEntries()[1].path, b);
}

TEST_F(RecentFilesTest, KeepsSixteenNewestFirst)
{
    RecentFileList list;
    // Seventeen adds, f0 to f16, are one more than the list holds: f0 drops out and f1 becomes the
    // last entry.
    for (int i = 0; i < 17; ++i)
        list.Add(MakeFile("f" + std::to_string(i), 1));
    ASSERT_EQ(list.GetEntries().size(), 16u);
    EXPECT_TRUE(list.GetEntries().front().path.EndsWith("f16"));
    EXPECT_TRUE(list.GetEntries().back().path.EndsWith("f1"));
}

TEST_F(RecentFilesTest, RoundTripKeepsLargeSizesAndClampsCodes)
{
    const wxString storePath = (m_dir / "cache.ini").string();
    {
        ConfigStore store(storePath, false);
        // The count rules, not the keys present: entries 0 and 1 are written below, entry 2 has no
        // keys and still loads.
        store.Write("Recent/Entries", 3L);
        store.Write("Recent/0/Path", "/big.bin");
        // Above 4294967295, so a size cut to 32 bits anywhere on the way would show.
        store.Write("Recent/0/Size", static_cast<wxLongLong_t>(5'000'000'000LL));
        store.Write("Recent/0/LastOpen", "2024-03-01T09:05:00");
        // Category 9 loads as 0. For the architecture 29 is still kept, while 30 in the next entry
        // becomes 0.
        store.Write("Recent/0/Category", 9L);
        store.Write("Recent/0/Architecture", 29L);
        store.Write("Recent/1/Path", "/other.bin");
        store.Write("Recent/1/LastOpen", "2024-03-01T09:05");  // incomplete: present time
        store.Write("Recent/1/Architecture", 30L);
        // The second store opens the same path, so the values have to be in the file by then.
        store.Flush();
    }
    ConfigStore store(storePath, false);
    RecentFileList list;
    list.Load(store);
    ASSERT_EQ(list.GetEntries().size(), 3u);
    const RecentFile& big = list.GetEntries()[0];
    EXPECT_EQ(big.size, 5'000'000'000LL);
    EXPECT_EQ(big.category, 0);
    EXPECT_EQ(big.architecture, 29);
    EXPECT_EQ(FormatStoredTime(big.lastOpened), "2024-03-01T09:05:00");
    EXPECT_EQ(list.GetEntries()[1].architecture, 0);
    EXPECT_GT(list.GetEntries()[1].lastOpened.GetYear(), 2024);
    EXPECT_EQ(list.GetEntries()[2].path, "");  // missing keys: an empty entry stays

    list.Save(store);
    RecentFileList again;
    again.Load(store);
    ASSERT_EQ(again.GetEntries().size(), 3u);
    EXPECT_EQ(again.GetEntries()[0].size, 5'000'000'000LL);
    EXPECT_EQ(again.GetEntries()[0].path, "/big.bin");
}

TEST_F(RecentFilesTest, NoGroupMeansEmptyAndFileTypeUpdates)
{
    ConfigStore store((m_dir / "cache.ini").string(), false);
    RecentFileList list;
    // Added before the load so that the empty result proves Load discards what the list held, even
    // when the store has no group.
    list.Add(MakeFile("x", 1));
    list.Load(store);
    EXPECT_TRUE(list.GetEntries().empty());

    const wxString path = MakeFile("y", 1);
    list.Add(path);
    EXPECT_TRUE(list.SetFileType(path, 2, 5));
    // The same values again change nothing, hence false; a path that is not listed gives false
    // too.
    EXPECT_FALSE(list.SetFileType(path, 2, 5));
    EXPECT_FALSE(list.SetFileType("/not/listed", 1, 1));
    EXPECT_EQ(list.GetEntries()[0].category, 2);
}

} // namespace

} // namespace recentfiles_test
