// The engine's reader of config.ini (engine/core/settings.h) reads what the
// program's store writes, and reads a hand-edited file as the store does.
#include "engine/core/settings.h"
#include "gui/app/configstore.h"

#include <gtest/gtest.h>
#include <wx/ffile.h>

#include <cstring>
#include <filesystem>

namespace settingsfile_test {

namespace {

// Each test gets a fresh folder and a config.ini path in it; the file itself does not exist until
// the test writes it, through the store or by hand.
class SettingsFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("quorix-settingsfile-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        m_path = (m_dir / "config.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
    wxString m_path;
};

// Texts that the store has to escape or quote.
const char* const Values[] = {
    "plain",
    "",
    "  leading and trailing  ",
    "\"quoted\"",
    "back\\slash\\",
    "line\nbreak\r\ttab",
    "a=b; c # d [e]",
    "$HOME and ${HOME} stay",
    "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x94\x8d",
};

// Writes through the store, then reads the file with the engine's reader. Each text must come back
// byte for byte as UTF-8, whatever escaping or quoting the store used in between.
TEST_F(SettingsFileTest, ReadsWhatTheStoreWrites)
{
    {
        ConfigStore store(m_path, false);
        // A key without a group, so the reader must also accept entries that stand before the
        // first section header.
        store.Write("TopLevel", 5L);
        for (std::size_t i = 0; i < std::size(Values); ++i)
            store.Write(wxString::Format("Group/Value%zu", i), wxString::FromUTF8(Values[i]));
        store.Write("GUI/DecompilerView/HideCast", false);
        store.Write("Analysis/Strings", false);
        store.Write("Analysis/StringsMinSize", 11L);
        // The engine reads the file and not the store's memory, so a failed flush ends the test
        // here.
        ASSERT_TRUE(store.Flush());
    }
    const auto settings = zefra::SettingsFile::Load(m_path.utf8_string());
    for (std::size_t i = 0; i < std::size(Values); ++i) {
        SCOPED_TRACE(Values[i]);
        const std::string* value = settings.Find("Group/Value" + std::to_string(i));
        // Find tells a missing key (null) from an empty value, which matters for the "" entry of
        // the list.
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, Values[i]);
    }
    EXPECT_EQ(settings.ReadLong("TopLevel", 0), 5);
    // The defaults differ from the stored values, here 1 against a stored false read as 0, so a
    // key that was not found cannot pass for a correct read.
    EXPECT_EQ(settings.ReadLong("GUI/DecompilerView/HideCast", 1), 0);
    EXPECT_EQ(settings.ReadLong("Analysis/Strings", 1), 0);
    EXPECT_EQ(settings.ReadLong("Analysis/StringsMinSize", 0), 11);
}

TEST_F(SettingsFileTest, ReadsAHandEditedFileAsTheStoreDoes)
{
    const char* text = "; settings\n"
                       "Top = 1\n"
                       "[Analysis]\n"
                       "  Strings =   0\n"
                       "Quoted=\"  x \\\"y\\\" \"\n"
                       "Escaped=a\\tb\\\\c\\qd\n"
                       "Spaced=trailing   \n"
                       "strings=1\n"
                       "# a comment\n"
                       "[gui/DecompilerView]\r\n"
                       "HideCast=0\r\n"
                       "[GUI]\n"
                       "Font\\ Name=Mono\n";
    {
        // Binary mode keeps the mixed LF and CRLF line ends exactly as written in the text.
        wxFFile file(m_path, "wb");
        ASSERT_TRUE(file.IsOpened());
        ASSERT_TRUE(file.Write(text, std::strlen(text)));
    }
    ConfigStore store(m_path, false);
    const auto settings = zefra::SettingsFile::Load(m_path.utf8_string());
    for (const char* key : {"Top", "Analysis/Strings", "Analysis/Quoted", "Analysis/Escaped", "Analysis/Spaced",
                            "GUI/DecompilerView/HideCast", "GUI/Font Name"}) {
        SCOPED_TRACE(key);
        wxString expected;
        // The expected value comes from the store, not from a literal: the rule is that both
        // readers agree, whatever the store makes of a line.
        ASSERT_TRUE(store.Read(key, &expected));
        const std::string* value = settings.Find(key);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, expected.utf8_string());
    }
    // Strings and strings differ in case alone. Whichever the store picks for the lower-case path,
    // the engine has to pick too.
    EXPECT_EQ(settings.ReadLong("analysis/strings", -1), store.ReadLong("analysis/strings", -1));
}

} // namespace

} // namespace settingsfile_test
