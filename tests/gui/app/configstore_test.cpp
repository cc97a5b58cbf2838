/*
 * Writes settings through a ConfigStore and checks what comes back, from the same store, from a
 * second store opened on the same path, or from the raw text of the file. Every test works in a
 * temporary directory of its own, made before it and deleted after it, so none sees another's
 * settings. Where the file itself is examined, the store is flushed first, since the file is what
 * the next reader sees.
 */
#include "gui/app/configstore.h"
#include "gui/app/newscheck.h"

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/textfile.h>

#include <filesystem>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace configstore_test {

namespace {

class ConfigStoreTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Process id and test name together keep parallel runs and different tests apart. The test
        // name is available here because SetUp runs while that test is current.
        m_dir = std::filesystem::temp_directory_path() /
                ("quorix-config-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_path = (m_dir / "config.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // A file that can't be opened gives an empty string, so a check that some text is absent also
    // passes when there is no file. Lines are joined with "\n" whatever line ending the file uses.
    wxString FileText() const
    {
        wxTextFile file(m_path);
        if (!file.Open())
            return {};
        wxString text;
        for (auto line = file.GetFirstLine(); !file.Eof(); line = file.GetNextLine())
            text += line + "\n";
        return text;
    }

    std::filesystem::path m_dir;
    wxString m_path;
};

TEST_F(ConfigStoreTest, KeysMatchWithoutRegardToCase)
{
    ConfigStore store(m_path, false);
    store.Write("GUI/FontName", "DejaVu Sans Mono");
    EXPECT_EQ(store.Read("gui/fontname", "x"), "DejaVu Sans Mono");
    EXPECT_EQ(store.Read("/Gui/FONTNAME", "x"), "DejaVu Sans Mono");
    EXPECT_TRUE(store.HasEntry("gui/FontName"));
    EXPECT_TRUE(store.HasGroup("gUi"));

    // Writing through another case replaces the value, not adds a key.
    store.Write("gui/FONTNAME", "Mono");
    EXPECT_EQ(store.Read("GUI/FontName", "x"), "Mono");
    // The store began empty, so a count of one shows that the second spelling reached the existing
    // key.
    EXPECT_EQ(store.GetNumberOfEntries(true), 1u);

    EXPECT_TRUE(store.DeleteEntry("Gui/fontName"));
    EXPECT_FALSE(store.HasEntry("GUI/FontName"));
}

TEST_F(ConfigStoreTest, CaseSurvivesTheFile)
{
    {
        ConfigStore store(m_path, false);
        store.Write("Recent/0/Path", "/tmp/a.bin");
        store.Write("Recent/Entries", 1L);
        ASSERT_TRUE(store.Flush());
    }
    // The first store is gone by now, so these values can only come from the file.
    ConfigStore store(m_path, false);
    EXPECT_EQ(store.Read("recent/0/path", ""), "/tmp/a.bin");
    EXPECT_EQ(store.ReadLong("RECENT/ENTRIES", 0), 1);
    EXPECT_TRUE(store.DeleteGroup("recent"));
    EXPECT_FALSE(store.HasGroup("Recent"));
}

// With an open umask, a new store file (and the news file) is still not
// writable by others; the settings file, which holds keys, is its owner's
// alone.
TEST_F(ConfigStoreTest, NewFilesAreNotWritableByOthersWhateverTheUmask)
{
    // A mask of 0 filters no permission bits, so the modes seen below are those the code itself
    // asked for.
    const mode_t old = ::umask(0);
    const auto mode = [](const std::filesystem::path& path) {
        // Zeroed first, so a failed stat reads as mode 0, which matches none of the expected
        // values.
        struct stat status {};
        ::stat(path.c_str(), &status);
        // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
        return status.st_mode & 07777;
    };
    for (const bool ownerOnly : {false, true}) {
        SCOPED_TRACE(ownerOnly);
        // The second round must create its file anew; one left by the first round would already
        // have a mode. In the first round there is nothing to remove, which is no error.
        std::filesystem::remove(m_path.utf8_string());
        {
            ConfigStore store(m_path, false, ownerOnly);
            store.Write("Service/Key", "SECRET");
            ASSERT_TRUE(store.Flush());
        }
        EXPECT_EQ(mode(m_path.utf8_string()), ownerOnly ? 0600u : 0644u);
    }
    ASSERT_TRUE(StoreNewsFile(wxString((m_dir / "news.txt").string()), "news"));
    EXPECT_EQ(mode(m_dir / "news.txt"), 0644u);
    ::umask(old);
}

TEST_F(ConfigStoreTest, RecordsDefaultsOnlyWhenAsked)
{
    {
        // With true as second argument, reading a missing key also stores the default it was
        // given. A boolean default of true ends up in the file as 1.
        ConfigStore settings(m_path, true);
        EXPECT_EQ(settings.Read("GUI/Theme", "vs"), "vs");
        EXPECT_EQ(settings.ReadLong("GUI/FontSize", 10), 10);
        EXPECT_TRUE(settings.ReadBool("Tips/ShowAtStartup", true));
        settings.Flush();
    }
    const wxString text = FileText();
    EXPECT_NE(text.Find("Theme=vs"), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("FontSize=10"), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("ShowAtStartup=1"), wxNOT_FOUND) << text;

    const wxString cachePath = (m_dir / "cache.ini").string();
    {
        ConfigStore cache(cachePath, false);
        EXPECT_EQ(cache.Read("LastInstall", ""), "");
        cache.Flush();
    }
    // Both outcomes are fine: no file at all, or an empty one.
    EXPECT_FALSE(wxFileName::FileExists(cachePath) && wxFileName::GetSize(cachePath) > 0);
}

TEST_F(ConfigStoreTest, UnparsableValueReadsAsDefault)
{
    ConfigStore store(m_path, false);
    store.Write("GUI/FontSize", "large");
    EXPECT_EQ(store.ReadLong("gui/fontsize", 10), 10);
}

TEST_F(ConfigStoreTest, LookupsCreateNoGroups)
{
    ConfigStore store(m_path, false);
    EXPECT_FALSE(store.HasEntry("Deep/Nested/Key"));
    EXPECT_EQ(store.Read("Deep/Nested/Key", "d"), "d");
    EXPECT_FALSE(store.HasGroup("Deep"));
    // The current path must still be the root after the failed lookups, or later relative keys
    // would land in another group.
    EXPECT_EQ(store.GetPath(), "");
    // Gives the flush something to save, so the search for "Deep" runs over a file with content.
    store.Write("Other/Key", 1L);
    store.Flush();
    EXPECT_EQ(FileText().Find("Deep"), wxNOT_FOUND) << FileText();
}

// Deleting the top-level entries (the ones before any group) of a file that
// was read back, in any order, then writing again used to corrupt the
// toolkit's line list and crash inside it.
TEST_F(ConfigStoreTest, TopLevelEntriesCanBeDeletedAndWrittenAgain)
{
    const std::vector<std::vector<wxString>> orders = {
        {"LastRun", "LastInstall", "LastNewsCheck"},
        {"LastNewsCheck", "LastInstall", "LastRun"},
        {"LastInstall", "LastRun", "LastNewsCheck"},
    };
    // Each order starts from a freshly written file, with a comment line between the top-level
    // entries and groups after them.
    for (const auto& order : orders) {
        {
            wxTextFile file;
            file.Create(m_path);
            for (const char* line : {"LastRun=2026-01-01T00:00:00", "; kept by hand", "LastInstall=0.9.15",
                                     "LastNewsCheck=2026-01-02T00:00:00", "[GUI]", "OptionsDialogPane=3",
                                     "[Recent]", "Entries=0"})
                file.AddLine(line);
            ASSERT_TRUE(file.Write());
        }
        ConfigStore store(m_path, false);
        // The first round deletes entries read from the file, the later ones those the previous
        // round wrote. The three keys in the order are all written again below, so every deletion
        // finds its entry.
        for (int round = 0; round < 3; ++round) {
            // The leading slash and lower case, as in "/lastrun", must still find LastRun.
            for (const wxString& key : order)
                EXPECT_TRUE(store.DeleteEntry("/" + key.Lower(), true)) << key;
            EXPECT_FALSE(store.HasEntry("LastRun"));
            store.Write("LastRun", "2026-02-02T10:00:00");
            store.Write("LastNewsKnown", "2026-02-01");
            store.Write("LastInstall", "0.9.16");
            store.Write("LastNewsCheck", "2026-02-02T10:00:01");
            store.Write("Recent/Entries", 2L);
            store.Write("News/Server", "localhost");
        }
        EXPECT_TRUE(store.DeleteEntry("LastNewsKnown"));
        // The entry went with the call before, so a repeated deletion reports false.
        EXPECT_FALSE(store.DeleteEntry("LastNewsKnown"));
        EXPECT_TRUE(store.DeleteEntry("LastInstall"));
        ASSERT_TRUE(store.Flush());

        // Reads the flushed file back: deleted keys stay gone, rewritten ones have their last
        // value, and OptionsDialogPane, which was never touched, is still 3.
        ConfigStore reread(m_path, false);
        EXPECT_EQ(reread.Read("LastRun", ""), "2026-02-02T10:00:00");
        EXPECT_FALSE(reread.HasEntry("LastInstall"));
        EXPECT_FALSE(reread.HasEntry("LastNewsKnown"));
        EXPECT_EQ(reread.Read("LastNewsCheck", ""), "2026-02-02T10:00:01");
        EXPECT_EQ(reread.ReadLong("GUI/OptionsDialogPane", 0), 3);
        EXPECT_EQ(reread.ReadLong("Recent/Entries", 0), 2);
        EXPECT_EQ(reread.Read("News/Server", ""), "localhost");
        // No file of this name may remain beside the settings.
        EXPECT_FALSE(wxFileName::FileExists(m_path + ".rebuild"));
    }
}

TEST_F(ConfigStoreTest, TopLevelRenameKeepsTheValueAndTheOtherEntries)
{
    ConfigStore store(m_path, false);
    store.Write("First", "1");
    store.Write("Second", "$HOME and %PATH%");
    store.Write("Group/Key", "g");
    ASSERT_TRUE(store.Flush());

    EXPECT_FALSE(store.RenameEntry("first", "SECOND"));  // taken, whatever the case
    // The refused rename above must have left First in place, or this one would have nothing to
    // move.
    EXPECT_TRUE(store.RenameEntry("first", "Third"));
    EXPECT_FALSE(store.HasEntry("First"));
    EXPECT_EQ(store.Read("third", ""), "1");
    // Values are moved as stored, without expanding variables.
    store.SetExpandEnvVars(false);
    // With expansion on, this read could return the value of HOME instead of the stored text.
    EXPECT_EQ(store.Read("Second", ""), "$HOME and %PATH%");
    // A top-level write after the rename must leave the entries inside groups as they were.
    store.Write("Fourth", "4");
    EXPECT_EQ(store.Read("Group/Key", ""), "g");
}

} // namespace

} // namespace configstore_test
