// Opening and saving bytes of the analysed file from the right-click menus:
// file names made from hostile names stay inside the chosen folder; dumps
// never replace nor follow what the folder holds and tell their write
// errors; a range or a named element opens as an in-memory file in this tab
// or a new one (the new-tab request never outlives its command); "Dump to
// file ..." proposes its name in the real save dialog and writes exactly the
// range; "Dump all to ..." counts only the files it wrote.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/user.h"
#include "engine/formats/components.h"
#include "gui/app/configstore.h"
#include "gui/window/disasmwin.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/workspace/dumpfiles.h"
#include "tests/gui/workspace/menutesting.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/filedlg.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace dumps_test {

namespace {

namespace fs = std::filesystem;
using menutest::RunCommand;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Utf8(const wxString& text)
{
    return text.utf8_string();
}

class DumpNamesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("quorix-dumps-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "chosen");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

// Names found in a file become names of one entry of the folder: no
// separator, no character that file systems refuse, no control character,
// no name of the folder itself or its parent, and a bounded length cut at
// a character boundary.
TEST_F(DumpNamesTest, HostileNamesBecomeOneEntryOfTheFolder)
{
    const wxString nul(wxUniChar(0));
    struct Case
    {
        wxString name;
        wxString clean;
    };
    const Case cases[] = {
        {"vfs_x:y", "vfs_x_y"},
        {"carved_../../etc/passwd", "carved_.._.._etc_passwd"},
        {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
        {"tab\there\nline\rend", "tab_here_line_end"},
        {"nul" + nul + "after", "nul_after"},
        {wxString::FromUTF8("del\x7f" "c1\xc2\x85" "caf\xc3\xa9"), wxString::FromUTF8("del_c1_caf\xc3\xa9")},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"/", "_"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(DumpFileName(c.name)), Utf8(c.clean)) << Utf8(c.name);

    // Long names are cut, also in the middle of multi-byte text, and stay
    // valid UTF-8 text.
    for (const wxString& piece : {wxString("a"), wxString::FromUTF8("\xc3\xa9"), wxString::FromUTF8("\xe2\x82\xac")}) {
        wxString longName;
        for (int i = 0; i < 400; ++i)
            longName += piece;
        const std::string clean = Utf8(DumpFileName(longName));
        EXPECT_LE(clean.size(), MaxDumpNameBytes);
        EXPECT_GT(clean.size(), MaxDumpNameBytes - 4);
        EXPECT_EQ(wxString::FromUTF8(clean).utf8_string(), clean);
        EXPECT_TRUE(wxString::FromUTF8(clean).StartsWith(piece));
    }
}

// A taken name gets " (1)", " (2)", ...; a folder, a file and a dangling link
// of that name are all taken; the link is not followed. Write failures are
// told and leave nothing behind.
TEST_F(DumpNamesTest, NewFilesNeverReplaceNorFollowWhatIsThere)
{
    const fs::path folder = m_dir / "chosen";
    const std::string bytes = "MZ-bytes";
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_EQ(WriteNewDumpFile(folder, "carved_a.exe", data, bytes.size()), folder / "carved_a.exe");
    EXPECT_EQ(WriteNewDumpFile(folder, "carved_a.exe", data, 2), folder / "carved_a.exe (1)");
    EXPECT_EQ(WriteNewDumpFile(folder, "carved_a.exe", data, 0), folder / "carved_a.exe (2)");
    EXPECT_EQ(ReadAll(folder / "carved_a.exe"), bytes);
    EXPECT_EQ(ReadAll(folder / "carved_a.exe (1)"), "MZ");
    EXPECT_EQ(ReadAll(folder / "carved_a.exe (2)"), "");

    fs::create_directory(folder / "vfs_dir");
    fs::create_symlink(m_dir / "outside", folder / "vfs_link");
    EXPECT_EQ(WriteNewDumpFile(folder, "vfs_dir", data, 2), folder / "vfs_dir (1)");
    EXPECT_EQ(WriteNewDumpFile(folder, "vfs_link", data, 2), folder / "vfs_link (1)");
    EXPECT_FALSE(fs::exists(m_dir / "outside")) << "the link was followed";
    EXPECT_TRUE(fs::is_directory(folder / "vfs_dir"));

    try {
        WriteNewDumpFile(m_dir / "missing", "x", data, 2);
        ADD_FAILURE() << "no error for a folder that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open file");
    }
    // /dev/full takes the open and refuses the bytes.
    try {
        WriteWholeFile("/dev/full", data, bytes.size());
        ADD_FAILURE() << "no error for a full device";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot save current contents in file /dev/full");
    }
    try {
        WriteWholeFile(wxString::FromUTF8((m_dir / "missing" / "f").string()), data, 2);
        ADD_FAILURE() << "no error for a file that cannot be created";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot save current contents in file "));
    }
}

// The workspace of a plain file in the main window; the commands run on it.
class DumpCommandsTest : public DumpNamesTest
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void SetUp() override
    {
        DumpNamesTest::SetUp();
        m_bytes.resize(m_fileSize);
        for (std::size_t i = 0; i < m_bytes.size(); ++i)
            m_bytes[i] = char(i * 13 + i / 256);
        const fs::path path = m_dir / "sample.bin";
        std::ofstream(path, std::ios::binary) << m_bytes;
        m_panel = Window()->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
        ASSERT_NE(m_panel, nullptr);
        ASSERT_TRUE(guitest::WaitForFirstRun(m_panel->GetAnalysis()));
        guitest::Flush();
    }

    void TearDown() override
    {
        menutest::CloseAllTopDown();
        DumpNamesTest::TearDown();
    }

    static DisasmWindow* Window() { return GetTestApp().GetWindow(); }

    std::set<ProjectPanel*> Projects() const
    {
        std::set<ProjectPanel*> projects;
        for (const auto& [id, panel] : Window()->GetProjects())
            projects.insert(panel);
        return projects;
    }

    // The workspace opened since `before`, or null; at most one.
    ProjectPanel* Opened(const std::set<ProjectPanel*>& before) const
    {
        ProjectPanel* opened = nullptr;
        for (ProjectPanel* panel : Projects())
            if (!before.count(panel)) {
                EXPECT_EQ(opened, nullptr) << "more than one workspace opened";
                opened = panel;
            }
        return opened;
    }

    static std::string Contents(ProjectPanel* panel)
    {
        const auto file = panel->GetAnalysis()->GetFile();
        return file->ReadCopy(0, file->GetSize());
    }

    std::size_t m_fileSize = 0x2000;
    std::string m_bytes;
    ProjectPanel* m_panel = nullptr;
};

// "Open" puts the range's bytes above this workspace in its tab, "Open (new
// tab)" in a tab of their own, named after the range's file offsets or the
// element's own name.
TEST_F(DumpCommandsTest, OpenNamesTheBytesAndChoosesTheTab)
{
    MultiProjectsPanel* tab = MultiProjectsPanel::Of(m_panel);
    auto before = Projects();
    RunCommand(m_panel, &ProjectPanel::OnContextOpen, new RangeClientData(0x400, 0x100));
    ProjectPanel* same = Opened(before);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->GetLabel(), "selection #400-4ff");
    EXPECT_EQ(Contents(same), m_bytes.substr(0x400, 0x100));
    EXPECT_EQ(same->GetParentProject(), m_panel);
    EXPECT_EQ(MultiProjectsPanel::Of(same), tab);

    before = Projects();
    zefra::UserHighlight named(0x10, 0x20, zefra::NoteCategory::DATA, L"a/../hostile name", L"");
    RunCommand(m_panel, &ProjectPanel::OnContextOpenNewTab, new NoteClientData(nullptr, &named, 0x10, 0x20));
    ProjectPanel* other = Opened(before);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GetLabel(), "a/../hostile name");
    EXPECT_EQ(Contents(other), m_bytes.substr(0x10, 0x20));
    EXPECT_EQ(other->GetParentProject(), nullptr);
    EXPECT_NE(MultiProjectsPanel::Of(other), tab);

    // Past the end of the file, or of another class: nothing opens.
    before = Projects();
    RunCommand(m_panel, &ProjectPanel::OnContextOpen, new RangeClientData(m_fileSize, 0x10));
    RunCommand(m_panel, &ProjectPanel::OnContextOpen, new AddressClientData(0x400));
    RunCommand(m_panel, &ProjectPanel::OnContextOpenNewTab, nullptr);
    EXPECT_EQ(Projects(), before);
}

// A file larger than the memory prompt's smallest threshold (1 MB).
class BigDumpCommandsTest : public DumpCommandsTest
{
protected:
    BigDumpCommandsTest() { m_fileSize = 0x120000; }
};

// A new-tab request declined at the memory prompt does not stay behind: the
// next "Open" opens in this tab.
TEST_F(BigDumpCommandsTest, ADeclinedNewTabRequestDoesNotOutliveItsCommand)
{
    ConfigStore* config = GetTestApp().GetConfig();
    const long threshold = config->ReadLong("Analysis/BigFileThreshold", 256);
    config->Write("Analysis/BigFileThreshold", 1L);
    auto before = Projects();
    {
        guitest::ModalAnswerer no(wxID_NO);
        RunCommand(m_panel, &ProjectPanel::OnContextOpenNewTab, new RangeClientData(0, 0x100000));
        ASSERT_EQ(no.GetMessages().size(), 1u);
        EXPECT_EQ(no.GetMessages()[0].title, "Memory allocation");
    }
    config->Write("Analysis/BigFileThreshold", threshold);
    EXPECT_EQ(Projects(), before);
    RunCommand(m_panel, &ProjectPanel::OnContextOpen, new RangeClientData(0x400, 0x100));
    ProjectPanel* opened = Opened(before);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetParentProject(), m_panel);
    EXPECT_EQ(MultiProjectsPanel::Of(opened), MultiProjectsPanel::Of(m_panel));
}

// "Dump to file ..." proposes selection_400-4ff in the save dialog and
// writes exactly the 256 bytes; a hostile element name is proposed cleaned;
// Cancel writes nothing.
TEST_F(DumpCommandsTest, DumpToFileProposesTheNameAndWritesTheRange)
{
    guitest::UserInput input;
    wxString proposed, title;
    // Typing a path saves there; an empty path accepts the proposed name;
    // null cancels.
    auto save = [&](wxClientData* data, const char* path) {
        proposed.clear();
        bool acted = false;
        guitest::WhenModal dialogs([&](wxDialog* dialog) {
            // The native dialog reports itself modal twice: act once.
            auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
            if (!chooser || acted)
                return;
            acted = true;
            title = chooser->GetMessage();
            proposed = chooser->GetFilename();
            if (path && *path)
                guitest::TypeFileDialogPath(input, chooser, wxString::FromUTF8(path));
            else
                input.Key(path ? WXK_RETURN : WXK_ESCAPE);
            guitest::WaitFor([&] { return !chooser->IsModal(); }, std::chrono::seconds(5));
        });
        RunCommand(m_panel, &ProjectPanel::OnContextDumpToFile, data);
        return dialogs.GetMessages();
    };

    const fs::path target = m_dir / "chosen" / "range.bin";
    EXPECT_TRUE(save(new RangeClientData(0x400, 0x100), target.c_str()).empty());
    EXPECT_EQ(title, "Save to file");
    EXPECT_EQ(proposed, "selection_400-4ff");
    EXPECT_EQ(ReadAll(target), m_bytes.substr(0x400, 0x100));

    // The element's name, cleaned, saved in the start folder (the file's).
    zefra::UserHighlight named(0x10, 0x20, zefra::NoteCategory::DATA, L"../../x:y", L"");
    EXPECT_TRUE(save(new NoteClientData(nullptr, &named, 0x10, 0x20), "").empty());
    EXPECT_EQ(ReadAll(m_dir / ".._.._x_y"), m_bytes.substr(0x10, 0x20));

    const auto before = std::distance(fs::directory_iterator(m_dir), fs::directory_iterator());
    EXPECT_TRUE(save(new RangeClientData(0x500, 0x10), nullptr).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), before);
}

// "Dump all to ..." writes carved files under cleaned names next to each
// other, reports each failed write, and counts only the files written.
TEST_F(DumpCommandsTest, DumpAllCountsOnlyTheFilesWritten)
{
    auto carved = [](const wchar_t* name, std::string bytes) {
        auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                        name, std::wstring());
        return std::make_shared<const zefra::SubFile>(0, bytes.size(), name, file, nullptr);
    };
    const std::vector<std::shared_ptr<const zefra::Note>> files = {
        carved(L"a.exe", "one"), carved(L"a.exe", "two"), carved(L"a.exe", "three"),
        carved(L"../../escape", "up"), std::make_shared<const zefra::SubFile>(0, 0, L"nofile", nullptr, nullptr)};
    const fs::path folder = m_dir / "chosen";
    {
        guitest::ModalAnswerer answers;
        EXPECT_EQ(m_panel->DumpFilesTo(files, wxString::FromUTF8(folder.string())), 4u);
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].text, "Saved 4 files successfully");
    }
    EXPECT_EQ(ReadAll(folder / "carved_a.exe"), "one");
    EXPECT_EQ(ReadAll(folder / "carved_a.exe (1)"), "two");
    EXPECT_EQ(ReadAll(folder / "carved_a.exe (2)"), "three");
    EXPECT_EQ(ReadAll(folder / "carved_.._.._escape"), "up");
    EXPECT_FALSE(fs::exists(m_dir / "escape"));

    guitest::ModalAnswerer answers;
    EXPECT_EQ(m_panel->DumpFilesTo({files[0], files[1]}, wxString::FromUTF8((m_dir / "missing").string())), 0u);
    std::vector<wxString> texts;
    for (const auto& message : answers.GetMessages())
        texts.push_back(message.text);
    EXPECT_EQ(texts, (std::vector<wxString>{"Could not dump carved_a.exe: Cannot open file",
                                            "Could not dump carved_a.exe: Cannot open file",
                                            "Saved 0 files successfully"}));

    // The command itself: an empty list or another class asks nothing.
    guitest::ModalAnswerer none;
    RunCommand(m_panel, &ProjectPanel::OnContextDumpFiles, new MultiFilesClientData({}));
    RunCommand(m_panel, &ProjectPanel::OnContextDumpFiles, new RangeClientData(0, 4));
    EXPECT_EQ(none.GetDialogCount(), 0);
}

} // namespace

} // namespace dumps_test
