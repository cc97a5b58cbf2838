// The file manager's "Open with" entry, written into a temporary data home.
#include "gui/app/openwithentry.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/ffile.h>
#include <wx/utils.h>

#include <cstdlib>
#include <filesystem>

namespace openwithentry_test {

namespace {

namespace fs = std::filesystem;

// Points XDG_DATA_HOME at a fresh temporary folder for each test, so entries are written there and
// not into the user's own data home. The variable is process-wide and has to be put back
// afterwards.
class OpenWithEntry : public testing::Test
{
protected:
    void SetUp() override
    {
        // A writable array, because `mkdtemp` replaces the six X characters in place.
        char pattern[] = "/tmp/quorix-xdg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_home = pattern;
        // Remembers whether the variable was set at all, so that `TearDown` can tell restoring a
        // value from unsetting it.
        m_hadHome = wxGetEnv("XDG_DATA_HOME", &m_oldHome);
        wxSetEnv("XDG_DATA_HOME", wxString::FromUTF8(m_home.string()));
    }
    void TearDown() override
    {
        if (m_hadHome)
            wxSetEnv("XDG_DATA_HOME", m_oldHome);
        else
            wxUnsetEnv("XDG_DATA_HOME");
        fs::remove_all(m_home);
    }
    static wxString Read(const wxString& path)
    {
        wxString text;
        wxFFile file(path);
        file.ReadAll(&text);
        return text;
    }

    fs::path m_home;
    wxString m_oldHome;
    bool m_hadHome = false;
};

TEST_F(OpenWithEntry, IsWrittenIntoTheDataHomeAndRemoved)
{
    const wxString path = GetOpenWithEntryPath("Quorix");
    // The program name is lowercased in the file name: "Quorix" gives quorix-open-with.desktop.
    EXPECT_EQ(path, wxString::FromUTF8((m_home / "applications" / "quorix-open-with.desktop").string()));
    WriteOpenWithEntry("Quorix", "/opt/my tools/quorix", "");
    const wxString text = Read(path);
    EXPECT_TRUE(text.StartsWith("[Desktop Entry]\n"));
    EXPECT_NE(text.Find("\nName=Open with Quorix\n"), wxNOT_FOUND);
    // The executable stays one quoted argument; the file is the second.
    EXPECT_NE(text.Find("\nExec=\"/opt/my tools/quorix\" %f\n"), wxNOT_FOUND);
    EXPECT_NE(text.Find("\nMimeType="), wxNOT_FOUND);
    // An empty icon path leaves the Icon line out altogether.
    EXPECT_EQ(text.Find("Icon="), wxNOT_FOUND);

    // Twice: the same entry, overwritten.
    WriteOpenWithEntry("Quorix", "/usr/bin/quorix", "/icons/q.png");
    const wxString again = Read(path);
    EXPECT_NE(again.Find("\nExec=\"/usr/bin/quorix\" %f\n"), wxNOT_FOUND);
    EXPECT_NE(again.Find("\nIcon=/icons/q.png\n"), wxNOT_FOUND);
    // Nothing of the first entry survives, so the second write replaces the file instead of adding
    // to it.
    EXPECT_EQ(again.Find("my tools"), wxNOT_FOUND);

    EXPECT_TRUE(RemoveOpenWithEntry("Quorix"));
    EXPECT_FALSE(fs::exists(path.utf8_string()));
    // An entry that is already absent counts as removed.
    EXPECT_TRUE(RemoveOpenWithEntry("Quorix")) << "nothing left to remove";
}

TEST_F(OpenWithEntry, ExecArgumentsAreQuotedAndEscaped)
{
    // Two escapings add up here: one for the quoted argument, then one doubling each backslash for
    // the desktop file's string value. A quote, dollar sign or backtick therefore gets two
    // backslashes in front, and a single backslash becomes four. A percent sign is doubled because
    // it would otherwise start a field code such as %f. A space needs only the surrounding quotes.
    const struct
    {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/a b/q", "\"/a b/q\""},
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/cost$5/`x`", "\"/cost\\\\$5/\\\\`x\\\\`\""},
        {"/back\\slash", "\"/back\\\\\\\\slash\""},
        {"/100%/q", "\"/100%%/q\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuoteExecArgument(c.path), c.exec) << c.path;
    // A line break would end the Exec line, and it is refused with an exception rather than
    // escaped.
    EXPECT_THROW(QuoteExecArgument("/a\nb"), std::runtime_error);
}

TEST_F(OpenWithEntry, TheButtonReportsSuccessAndFailure)
{
    {
        // Limited to this block, so that each of the two answerers counts only the messages of its
        // own call.
        guitest::ModalAnswerer answers(wxID_OK);
        RegisterExplorerMenu(nullptr);
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].title, "Success");
        EXPECT_EQ(answers.GetMessages()[0].text, "Entry created successfully");
        EXPECT_TRUE(fs::exists((m_home / "applications" / "quorix-open-with.desktop")));
    }
    // A file where the folder should be: the entry cannot be created.
    fs::remove_all(m_home / "applications");
    { std::FILE* f = std::fopen((m_home / "applications").c_str(), "w"); std::fclose(f); }
    guitest::ModalAnswerer answers(wxID_OK);
    RegisterExplorerMenu(nullptr);
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].title, "Error");
    // With a plain file named "applications" in the way, the failure reaches the user as a message
    // box and not as an exception from `RegisterExplorerMenu`.
    EXPECT_EQ(answers.GetMessages()[0].text, "Error while creating entry: cannot create key");
}

} // namespace

} // namespace openwithentry_test
