// Files of an archive opened from its workspace, as the user meets them: an
// encrypted zip member asks for its password in a masked entry (empty, wrong
// and right password, Cancel), opens in a new tab or in place of the archive
// with the archive as its parent, and a failure says why; the synchronous
// extraction offers the password that failed; a second request while one is
// pending is refused, and closing the workspace during an extraction drops
// the result without a crash or a hang. No password reaches the log.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/undo.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/menu.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace subfiles_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;

// The member of the build's encrypted zip and its content.
const wchar_t* const kMember = L"secret.txt";
const char* const kPassword = "secret";

std::string Hello()
{
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "Hello from inside the archive.\n";
    return text;
}

// Every message logged, at any level, while it lives.
class AllLog : public wxLog
{
public:
    AllLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~AllLog() override { wxLog::SetActiveTarget(m_previous); }
    bool Mentions(const wxString& text) const
    {
        return std::any_of(messages.begin(), messages.end(), [&](const wxString& m) { return m.Contains(text); });
    }
    std::vector<wxString> messages;

protected:
    void DoLogRecord(wxLogLevel, const wxString& text, const wxLogRecordInfo&) override { messages.push_back(text); }

private:
    wxLog* m_previous;
};

// The texts of a dialog's labels, one after the other.
wxString LabelsOf(wxWindow* window)
{
    wxString text;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child))
            text += label->GetLabel();
        text += LabelsOf(child);
    }
    return text;
}

// A file system whose entries unpack only when the test lets them: files
// starting with "QXGATEFS" hold one entry, "held.bin".
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
};
Gate& TheGate()
{
    static Gate gate;
    return gate;
}

class GatedFileSystem : public zefra::VirtualFileSystem
{
public:
    std::string GetFormatName() const override { return "gated"; }
    std::vector<zefra::VirtualFile> GetFiles() const override { return {zefra::VirtualFile(L"held.bin", 4)}; }
    zefra::FileUnpackingResult Open(const zefra::VirtualFile&, const std::wstring&) const override
    {
        Gate& gate = TheGate();
        std::unique_lock<std::mutex> lock(gate.mutex);
        ++gate.waiting;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
        --gate.waiting;
        zefra::FileUnpackingResult result;
        result.status = zefra::FileUnpackingResult::SUCCESS;
        result.file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{1, 2, 3, 4}, L"held.bin", L"");
        return result;
    }
};

class SubFilesTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        static bool registered = false;
        if (!registered) {
            registered = true;
            zefra::RegisterVirtualFileSystem(
                [](const std::shared_ptr<zefra::File>& file) -> std::shared_ptr<zefra::VirtualFileSystem> {
                    const std::uint8_t* magic = file->GetSize() >= 8 ? file->Read(0, 8) : nullptr;
                    if (!magic || std::memcmp(magic, "QXGATEFS", 8) != 0)
                        return nullptr;
                    return std::make_shared<GatedFileSystem>();
                });
        }
    }

    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(TheGate().mutex);
            TheGate().open = false;
        }
        m_window = GetTestApp().GetWindow();
        m_archive = m_window->StartProject(wxString::FromUTF8((fs::path(buildpaths::FixtureDir()) / "archives" /
                                                                "encrypted.zip").string()),
                                           nullptr, nullptr, nullptr, true);
        ASSERT_NE(m_archive, nullptr);
        guitest::WaitForFirstRun(m_archive->GetAnalysis(), std::chrono::seconds(60));
        guitest::Flush();
    }

    void TearDown() override
    {
        OpenGate();
        EXPECT_TRUE(guitest::WaitFor([] { return ProjectPanel::GetUnpackThreadCount() == 0; }));
        guitest::Flush();
        GetTestApp().CloseAllProjects();
    }

    static void OpenGate()
    {
        std::lock_guard<std::mutex> lock(TheGate().mutex);
        TheGate().open = true;
        TheGate().changed.notify_all();
    }

    // A copy: a run may replace the file type that lists it.
    zefra::VirtualFile Member(ProjectPanel* panel, const wchar_t* path) const
    {
        const auto type = panel->GetAnalysis()->GetOrCreate<zefra::FileType>();
        const zefra::VirtualFile* file = type->FindVirtualFile(path);
        EXPECT_NE(file, nullptr) << wxString(path);
        return file ? *file : zefra::VirtualFile();
    }

    // A workspace of a file of the gated file system, its first run done.
    ProjectPanel* OpenGated() const
    {
        std::vector<std::uint8_t> bytes = {'Q', 'X', 'G', 'A', 'T', 'E', 'F', 'S', 0, 0, 0, 0};
        ProjectPanel* gated = m_window->StartProject(
            wxString(), std::make_shared<zefra::FileBuffer>(bytes, L"gated.bin", L""), nullptr, nullptr, true);
        if (gated)
            guitest::WaitForFirstRun(gated->GetAnalysis(), std::chrono::seconds(60));
        return gated;
    }

    std::size_t ProjectCount() const { return m_window->GetProjects().size(); }

    // The workspace opened last (the highest analysis id), other than the
    // archive's.
    ProjectPanel* Newest() const
    {
        ProjectPanel* newest = nullptr;
        for (const auto& [id, panel] : m_window->GetProjects())
            if (panel != m_archive)
                newest = panel;
        return newest;
    }

    static std::string Content(ProjectPanel* panel)
    {
        const auto file = panel->GetAnalysis()->GetFile();
        return file ? file->ReadCopy(0, file->GetSize()) : std::string();
    }

    // Whether an unpacking reached the closed gate within ten seconds.
    static bool WaitHeld()
    {
        std::unique_lock<std::mutex> lock(TheGate().mutex);
        return TheGate().changed.wait_for(lock, std::chrono::seconds(10), [] { return TheGate().waiting > 0; });
    }

    bool WaitUnpacked(ProjectPanel* panel) const
    {
        return guitest::WaitFor([&] { return !panel->IsUnpacking(); });
    }

    UserInput m_input;
    DisasmWindow* m_window = nullptr;
    ProjectPanel* m_archive = nullptr;
};

// The first attempt has no password: the masked entry asks for one with an
// empty field; a wrong one asks again with the new reason; the right one
// opens the member in a new tab, without a parent. No password is logged.
TEST_F(SubFilesTest, APasswordIsAskedUntilItIsRightThenTheMemberOpensInANewTab)
{
    AllLog log;
    struct Prompt
    {
        wxString message, value;
        bool masked;
    };
    std::vector<Prompt> prompts;
    const char* answers[] = {"wrong-pass", kPassword};
    guitest::WhenModal act([&](wxDialog* dialog) {
        auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
        ASSERT_NE(entry, nullptr);
        wxTextCtrl* text = guitest::FindTextEntry(dialog);
        ASSERT_NE(text, nullptr);
        prompts.push_back({LabelsOf(dialog), entry->GetValue(), text->HasFlag(wxTE_PASSWORD)});
        ASSERT_LE(prompts.size(), 2u);
        guitest::Retype(m_input, text, answers[prompts.size() - 1]);
        guitest::ClickOk(m_input, dialog);
    });
    const std::size_t before = ProjectCount();
    m_archive->OpenSubFile(Member(m_archive, kMember), true, std::wstring());
    ASSERT_TRUE(guitest::WaitFor([&] { return ProjectCount() > before; }));
    EXPECT_EQ(act.GetTitles(), std::vector<wxString>(2, "Please enter file password"));
    ASSERT_EQ(prompts.size(), 2u);
    for (const Prompt& prompt : prompts) {
        EXPECT_TRUE(prompt.message.StartsWith("Could not open file secret.txt: ")) << prompt.message;
        EXPECT_TRUE(prompt.message.EndsWith(". Please enter a new password below:")) << prompt.message;
        EXPECT_TRUE(prompt.value.empty());
        EXPECT_TRUE(prompt.masked);
    }
    EXPECT_NE(prompts[0].message, prompts[1].message) << "the wrong password gives its own reason";
    EXPECT_FALSE(m_archive->IsUnpacking());
    ProjectPanel* opened = Newest();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetParentProject(), nullptr);
    EXPECT_EQ(Content(opened), Hello());
    EXPECT_FALSE(log.Mentions("wrong-pass"));
    for (wxString message : log.messages) {
        message.Replace("secret.txt", "");
        EXPECT_FALSE(message.Contains(kPassword)) << message;
    }
}

// Cancel ends quietly: nothing opens and nothing stays pending.
TEST_F(SubFilesTest, CancellingThePasswordOpensNothing)
{
    guitest::WhenModal act([&](wxDialog*) { m_input.Key(WXK_ESCAPE); });
    const std::size_t before = ProjectCount();
    m_archive->OpenSubFile(Member(m_archive, kMember), false, std::wstring());
    ASSERT_TRUE(guitest::WaitFor([&] { return act.GetTitles().size() == 1 && !m_archive->IsUnpacking(); }));
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), before);
    EXPECT_TRUE(act.GetMessages().empty());
}

// "Open" (not independent) puts the member in place of the archive's
// workspace with the archive as its parent; the parent's folder is the
// start folder of its file dialogs.
TEST_F(SubFilesTest, OpenInPlaceKeepsTheArchiveAsParent)
{
    guitest::WhenModal act([](wxDialog*) {});
    ProjectPanel* archive = m_archive;
    archive->OpenSubFile(Member(archive, kMember), false, L"secret");
    ProjectPanel* opened = nullptr;
    ASSERT_TRUE(guitest::WaitFor([&] {
        opened = Newest();
        return opened && opened->GetParentProject() == archive;
    }));
    EXPECT_TRUE(act.GetTitles().empty()) << "the right password asks nothing";
    EXPECT_EQ(Content(opened), Hello());
    EXPECT_EQ(opened->GetDefaultDirectory(), archive->GetDefaultDirectory());
    EXPECT_FALSE(opened->GetDefaultDirectory().empty());

    // Closing the archive closes the member opened over it first (it points
    // to the archive as its parent); the tab is left empty.
    const std::size_t before = ProjectCount();
    ASSERT_TRUE(m_window->CloseProject(archive));
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), before - 2);
    m_archive = nullptr;
}

// A member is an element of its own: the menu built for it offers to open
// it, and "Open (new tab)" unpacks that member (asking its password) into a
// new workspace beside the archive.
TEST_F(SubFilesTest, TheMembersOwnMenuOpensIt)
{
    const auto type = m_archive->GetAnalysis()->GetOrCreate<zefra::FileType>();
    const zefra::VirtualFile* member = type->FindVirtualFile(kMember);
    ASSERT_NE(member, nullptr);
    std::unique_ptr<wxMenu> menu = m_archive->CreateContextMenu(type, member, 0, false);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->GetTitle(), "secret.txt");
    wxMenuItem* open = nullptr;
    for (wxMenuItem* item : menu->GetMenuItems())
        if (item->GetItemLabelText() == "Open (new tab)")
            open = item;
    ASSERT_NE(open, nullptr);

    guitest::WhenModal act([&](wxDialog* dialog) {
        guitest::Retype(m_input, guitest::FindTextEntry(dialog), kPassword);
        guitest::ClickOk(m_input, dialog);
    });
    const std::size_t before = ProjectCount();
    menu->SendEvent(open->GetId());
    ASSERT_TRUE(guitest::WaitFor([&] { return ProjectCount() > before; }));
    EXPECT_EQ(act.GetTitles(), std::vector<wxString>{"Please enter file password"});
    ProjectPanel* opened = Newest();
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetParentProject(), nullptr);
    EXPECT_EQ(Content(opened), Hello());
}

// A member the archive does not hold fails with the engine's reason and
// opens nothing; so does the synchronous extraction, under its own title.
TEST_F(SubFilesTest, FailuresSayWhyAndOpenNothing)
{
    guitest::WhenModal act([](wxDialog*) {});
    const zefra::VirtualFile missing(L"dir/missing.bin", 10);
    const std::size_t before = ProjectCount();
    m_archive->OpenSubFile(missing, true, std::wstring());
    ASSERT_TRUE(WaitUnpacked(m_archive));
    guitest::Flush();
    EXPECT_EQ(m_archive->ExtractSubFile(missing, std::wstring()), nullptr);
    EXPECT_EQ(ProjectCount(), before);
    ASSERT_EQ(act.GetMessages().size(), 2u);
    EXPECT_TRUE(act.GetMessages()[0].Contains("no such file in the archive")) << act.GetMessages()[0];
    EXPECT_EQ(act.GetMessages()[0], act.GetMessages()[1]);
    EXPECT_TRUE(act.GetTitles().empty());
}

// The synchronous extraction offers the password that failed, tries again
// with what the user types, and gives up on Cancel.
TEST_F(SubFilesTest, ExtractionOffersThePasswordThatFailed)
{
    std::vector<wxString> offered;
    bool cancel = false;
    guitest::WhenModal act([&](wxDialog* dialog) {
        auto* entry = dynamic_cast<wxPasswordEntryDialog*>(dialog);
        ASSERT_NE(entry, nullptr) << "a masked entry";
        offered.push_back(entry->GetValue());
        if (cancel) {
            m_input.Key(WXK_ESCAPE);
            return;
        }
        guitest::Retype(m_input, guitest::FindTextEntry(dialog), kPassword);
        guitest::ClickOk(m_input, dialog);
    });
    const auto file = m_archive->ExtractSubFile(Member(m_archive, kMember), L"not-it");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->ReadCopy(0, file->GetSize()), Hello());
    EXPECT_EQ(offered, std::vector<wxString>{"not-it"});

    cancel = true;
    EXPECT_EQ(m_archive->ExtractSubFile(Member(m_archive, kMember), std::wstring()), nullptr);
    EXPECT_EQ(offered.size(), 2u);
    EXPECT_TRUE(offered.back().empty());
}

// While one member unpacks, a second request is refused with a status
// message (no second thread); the first still opens when done.
TEST_F(SubFilesTest, ASecondRequestWhilePendingIsRefused)
{
    ProjectPanel* gated = OpenGated();
    ASSERT_NE(gated, nullptr);
    const zefra::VirtualFile held = Member(gated, L"held.bin");
    StatusLog log;
    gated->OpenSubFile(held, true, std::wstring());
    EXPECT_TRUE(gated->IsUnpacking());
    gated->OpenSubFile(held, true, std::wstring());
    EXPECT_EQ(log.messages, std::vector<wxString>{"Please wait: another file is being opened"});
    {
        std::unique_lock<std::mutex> lock(TheGate().mutex);
        TheGate().changed.wait_for(lock, std::chrono::seconds(10), [] { return TheGate().waiting > 0; });
        EXPECT_EQ(TheGate().waiting, 1);
    }
    EXPECT_EQ(ProjectPanel::GetUnpackThreadCount(), 1);
    const std::size_t before = ProjectCount();
    OpenGate();
    ASSERT_TRUE(WaitUnpacked(gated));
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), before + 1);
}

// The unpacking thread reads the file's bytes like a run: an edit of the
// bytes made meanwhile waits for the outcome, then lands.
TEST_F(SubFilesTest, AnEditWaitsWhileAMemberUnpacks)
{
    ProjectPanel* gated = OpenGated();
    ASSERT_NE(gated, nullptr);
    gated->OpenSubFile(Member(gated, L"held.bin"), true, std::wstring());
    ASSERT_TRUE(WaitHeld());
    const std::string before = Content(gated);
    const auto edit = std::make_shared<zefra::FileWriteOperation>(8, std::vector<std::uint8_t>{0x5A});
    EXPECT_EQ(gated->ApplyEdit(edit, "refused"), ViewHost::EditResult::Waiting);
    guitest::Flush();
    EXPECT_EQ(Content(gated), before) << "nothing written while the member unpacks";
    OpenGate();
    ASSERT_TRUE(WaitUnpacked(gated));
    ASSERT_TRUE(guitest::WaitFor([&] { return gated->GetWaitingEdits() == 0; }));
    EXPECT_EQ(Content(gated)[8], '\x5A');
}

// Closing the workspace while its member unpacks neither waits for the
// unpacking nor crashes when it ends: the result is dropped.
TEST_F(SubFilesTest, ClosingDuringAnExtractionDropsTheResult)
{
    ProjectPanel* gated = OpenGated();
    ASSERT_NE(gated, nullptr);
    gated->OpenSubFile(Member(gated, L"held.bin"), true, std::wstring());
    ASSERT_TRUE(WaitHeld());
    const std::size_t before = ProjectCount();
    {
        guitest::ModalAnswerer answerer(wxID_NO);
        ASSERT_TRUE(m_window->CloseProject(gated));
    }
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), before - 1);
    OpenGate();
    ASSERT_TRUE(guitest::WaitFor([] { return ProjectPanel::GetUnpackThreadCount() == 0; }));
    guitest::Flush();
    EXPECT_EQ(ProjectCount(), before - 1) << "nothing opened for the closed workspace";
}

} // namespace

} // namespace subfiles_test
