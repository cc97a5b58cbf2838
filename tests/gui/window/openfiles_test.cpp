// Opening and closing files in the main window: files that cannot be opened,
// a file run on the job runner, two files compared side by side (and
// compared again), the project file beside a sample, read off the GUI
// thread and kept aside when it is damaged, a modified copy of a file opened
// from the File menu, and the undo history from the Edit menu.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/dialogs/undodialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/hexview.h"
#include "gui/window/disasmwin.h"
#include "gui/window/firstpanel.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <sys/stat.h>

#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>

namespace openfiles_test {

namespace {

namespace fs = std::filesystem;

class AppWindowTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
    }

    void TearDown() override
    {
        GetTestApp().CloseAllProjects();
        GetTestApp().GetWindow()->m_chooseFile = nullptr;
    }

    // Runs a command of a menu from the keyboard: the menu opened by its
    // mnemonic (its title's first letter), the item reached with the arrows,
    // then Return.
    static void RunMenuCommand(guitest::UserInput& input, int id, const wxString& title = "File")
    {
        wxMenuBar* bar = GetTestApp().GetWindow()->GetMenuBar();
        wxMenu* menu = bar->GetMenu(size_t(bar->FindMenu(title)));
        int steps = 0;
        for (wxMenuItem* item : menu->GetMenuItems()) {
            if (item->GetId() == id)
                break;
            if (!item->IsSeparator() && item->IsEnabled())
                ++steps;
        }
        input.Key(int(title.Lower()[0].GetValue()), wxMOD_ALT);
        for (int i = 0; i < steps; ++i)
            input.Key(WXK_DOWN);
        input.Key(WXK_RETURN);
    }

    wxString MakeFile(const std::string& name, size_t size)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7));
        return path.string();
    }

    // A label of the user's, saved with Ctrl+S.
    static void SaveALabel(ProjectPanel* panel)
    {
        ASSERT_TRUE(panel->GetAnalysis()->GetUndoRedoManager().Do(
            std::make_shared<zefra::UserLabelOperation>(0x20, L"mine")));
        guitest::UserInput input;
        ASSERT_TRUE(input.Focus(panel));
        input.Key('S', wxMOD_CONTROL);
        ASSERT_TRUE(guitest::WaitFor([&] { return !panel->GetAnalysis()->IsProjectDirty(); }));
    }
};

TEST_F(AppWindowTest, FilesThatCannotBeOpenedAreReportedAndChangeNothing)
{
    TestApp& app = GetTestApp();
    const size_t before = app.GetWindow()->GetProjects().size();
    const fs::path folder = fs::path(app.GetRoot().utf8_string()) / "a-folder";
    fs::create_directories(folder);
    for (const wxString& path : {wxString(app.GetRoot() + "missing.bin"), wxString(folder.string())}) {
        guitest::ModalAnswerer answerer;
        EXPECT_EQ(app.GetWindow()->StartProject(path, nullptr, nullptr, nullptr, true), nullptr);
        ASSERT_EQ(answerer.GetMessages().size(), 1u) << path;
        EXPECT_TRUE(answerer.GetMessages()[0].text.StartsWith("File ")) << answerer.GetMessages()[0].text;
        EXPECT_TRUE(answerer.GetMessages()[0].text.EndsWith(" does not exist"));
    }
    EXPECT_EQ(app.GetWindow()->GetProjects().size(), before);
    EXPECT_TRUE(app.GetWindow()->IsShown());
}

TEST_F(AppWindowTest, AFileRunsOnTheRunnerAndClosingTheLastShowsTheStartPage)
{
    TestApp& app = GetTestApp();
    std::vector<wxEventType> seen;
    int finishedId = -1;
    auto record = [&](AnalysisEvent& event) {
        event.Skip();
        seen.push_back(event.GetEventType());
        if (event.GetEventType() == EVT_ANALYSIS_FINISHED)
            finishedId = event.GetId();
    };
    for (wxEventType type : {EVT_PROJECT_OPENED, EVT_PROJECT_SWITCHED, EVT_ANALYSIS_STARTED, EVT_ANALYSIS_FINISHED,
                             EVT_PROJECT_CLOSED})
        app.Bind(wxEventTypeTag<AnalysisEvent>(type), record);

    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = app.GetWindow()->StartProject(MakeFile("sample.bin", 4096), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    const int id = panel->GetAnalysisId();
    EXPECT_EQ(app.GetWindow()->FindProject(id), panel);
    EXPECT_EQ(app.GetWindow()->GetCurrentProject(), panel);
    ASSERT_TRUE(guitest::WaitFor([&] { return finishedId == id; }));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], EVT_PROJECT_OPENED);
    EXPECT_EQ(seen[1], EVT_PROJECT_SWITCHED);
    EXPECT_EQ(seen[2], EVT_ANALYSIS_STARTED);
    EXPECT_EQ(seen.back(), EVT_ANALYSIS_FINISHED);
    EXPECT_TRUE(panel->GetTimings().count(0));
    EXPECT_EQ(app.GetRecentFiles().GetEntries().front().path, wxString(GetTestApp().GetRoot() + "sample.bin"));

    ASSERT_TRUE(app.GetWindow()->CloseProject(panel));
    guitest::Flush();
    EXPECT_EQ(app.GetWindow()->FindProject(id), nullptr);
    EXPECT_EQ(app.GetWindow()->GetCurrentProject(), nullptr);
    EXPECT_EQ(seen.back(), EVT_PROJECT_CLOSED);
    ASSERT_NE(app.GetWindow()->GetStartPage(), nullptr);
    EXPECT_TRUE(app.GetWindow()->GetStartPage()->IsShown());
    EXPECT_TRUE(answerer.GetMessages().empty());

    for (wxEventType type : {EVT_PROJECT_OPENED, EVT_PROJECT_SWITCHED, EVT_ANALYSIS_STARTED, EVT_ANALYSIS_FINISHED,
                             EVT_PROJECT_CLOSED})
        app.Unbind(wxEventTypeTag<AnalysisEvent>(type), record);
}

// Closing either side of a comparison closes both and leaves nothing of
// them in the tab (the partner is never on the tab's stack).
TEST_F(AppWindowTest, TwoFilesOpenSideBySideAndCloseTogether)
{
    TestApp& app = GetTestApp();
    for (const bool closePartner : {false, true}) {
        SCOPED_TRACE(closePartner ? "closing the partner" : "closing the first");
        guitest::ModalAnswerer answerer;
        ProjectPanel* first = app.GetWindow()->StartProject(MakeFile("left.bin", 512), nullptr, nullptr, nullptr, true);
        ASSERT_NE(first, nullptr);
        ProjectPanel* second = app.GetWindow()->StartProject(MakeFile("right.bin", 512), nullptr, first, nullptr, false);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->GetPartner(), second);
        EXPECT_EQ(MultiProjectsPanel::Of(second), MultiProjectsPanel::Of(first));
        const int firstId = first->GetAnalysisId(), secondId = second->GetAnalysisId();
        ASSERT_TRUE(app.GetWindow()->CloseProject(closePartner ? second : first));
        guitest::Flush();
        EXPECT_EQ(app.GetWindow()->FindProject(firstId), nullptr);
        EXPECT_EQ(app.GetWindow()->FindProject(secondId), nullptr);
        EXPECT_TRUE(app.GetWindow()->GetProjects().empty());
        EXPECT_EQ(app.GetWindow()->GetCurrentProject(), nullptr);
        ASSERT_NE(app.GetWindow()->GetStartPage(), nullptr);
        EXPECT_TRUE(app.GetWindow()->GetStartPage()->IsShown());
    }
}

// "Compare Against..." twice: the second partner takes the place of the
// first, which is closed like any workspace (announced, unregistered, its
// analysis handed to the janitor and destroyed). Side by side, both hex views
// show whole lines.
TEST_F(AppWindowTest, ComparingAgainClosesTheOldPartnerAndBothSidesKeepTheirBlocks)
{
    TestApp& app = GetTestApp();
    DisasmWindow* window = app.GetWindow();
    std::vector<int> closed;
    auto record = [&](AnalysisEvent& event) {
        event.Skip();
        closed.push_back(event.GetId());
    };
    app.Bind(EVT_PROJECT_CLOSED, record);
    guitest::ModalAnswerer answerer;
    ProjectPanel* left = window->StartProject(MakeFile("cmp-left.bin", 8192), nullptr, nullptr, nullptr, true);
    ASSERT_NE(left, nullptr);
    guitest::UserInput input;
    std::vector<wxString> partners = {MakeFile("cmp-first.bin", 8192), MakeFile("cmp-second.bin", 8192)};
    std::size_t next = 0;
    window->m_chooseFile = [&](const wxString&, const wxString&, const wxString&, bool) {
        return next < partners.size() ? partners[next++] : wxString();
    };

    ASSERT_TRUE(input.Focus(left));
    RunMenuCommand(input, cmd::Compare);
    ProjectPanel* first = left->GetPartner();
    ASSERT_NE(first, nullptr);
    const int firstId = first->GetAnalysisId();
    std::weak_ptr<zefra::Analysis> firstAnalysis = first->GetAnalysis();
    ASSERT_TRUE(guitest::WaitForFirstRun(first->GetAnalysis()));

    ASSERT_TRUE(input.Focus(left));
    RunMenuCommand(input, cmd::Compare);
    ProjectPanel* second = left->GetPartner();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(window->FindProject(firstId), nullptr);
    EXPECT_EQ(window->GetProjects().size(), 2u);
    guitest::Flush();
    EXPECT_NE(std::find(closed.begin(), closed.end(), firstId), closed.end());
    // The janitor destroys it once nothing else holds it.
    EXPECT_TRUE(guitest::WaitFor([&] { return firstAnalysis.expired(); }, std::chrono::seconds(10)));

    // Both hex views side by side, each line at least a pair of blocks
    // (cut at the window's edge when the half is narrow): the columns end
    // before the scroll bar, which stays inside the view.
    ASSERT_TRUE(guitest::WaitForFirstRun(second->GetAnalysis()));
    for (ProjectPanel* panel : {left, second}) {
        panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        auto* view = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->IsShownOnScreen());
        EXPECT_GE(view->GetBytesPerLine(), 16u);
        const wxRect chars = view->GetChars()->GetRect();
        EXPECT_LE(chars.GetRight(), view->GetScrollBar()->GetPosition().x);
        EXPECT_LE(view->GetScrollBar()->GetRect().GetRight(), view->GetClientSize().x);
    }
    app.Unbind(EVT_PROJECT_CLOSED, record);
}

// A damaged project file beside the sample: one message says why it could
// not be restored, the analysis runs anyway, and the first save keeps the
// damaged file aside before it writes the project.
TEST_F(AppWindowTest, ADamagedProjectFileIsReportedOnceAndKeptBeforeASave)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    const wxString sample = MakeFile("damaged.bin", 4096);
    const fs::path project = fs::path(sample.utf8_string() + ".quorix");
    const std::string damaged = "<quorix-project version=\"1\"><labels><label address=\"0x10\" name=\"a\">"
                                "<label address=\"0x11\" name=\"b\"/></label></labels></quorix-project>";
    std::ofstream(project, std::ios::binary) << damaged;

    guitest::WhenModal answers([](wxDialog*) {});
    ProjectPanel* panel = window->StartProject(sample, nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    // Read on another thread: nothing of it is applied before the window
    // gets back to its events.
    EXPECT_TRUE(panel->IsLoadingProject());
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->IsLoadingProject(); }));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetTimings().count(0) != 0; }));
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    const wxString& message = answers.GetMessages()[0];
    EXPECT_TRUE(message.StartsWith("Could not restore project file at " + wxString::FromUTF8(project.string())))
        << message;
    EXPECT_TRUE(message.Contains("unexpected <label>")) << message;

    // A label of the user's, saved with Ctrl+S.
    SaveALabel(panel);
    fs::path kept = project;
    kept += ".damaged";
    ASSERT_TRUE(fs::exists(kept));
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    auto check = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(16), L"x", L""), nullptr);
    EXPECT_NO_THROW(check->Load(project));
    EXPECT_EQ(answers.GetMessages().size(), 1u);
    fs::remove(kept);
    fs::remove(project);
}

// A damaged project file of 4 GB (sparse, as a hostile folder would hold
// it), which the load refuses by its size: the save keeps it under the kept
// name as it is, the same file, without copying a byte of it.
TEST_F(AppWindowTest, AHugeDamagedProjectFileIsKeptWithoutACopy)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    const wxString sample = MakeFile("huge-project.bin", 4096);
    const fs::path project = fs::path(sample.utf8_string() + ".quorix");
    constexpr std::uintmax_t HugeSize = std::uintmax_t(4) << 30;
    std::ofstream(project, std::ios::binary) << "<quorix-project";
    fs::resize_file(project, HugeSize);
    struct stat before {};
    ASSERT_EQ(::stat(project.c_str(), &before), 0);

    guitest::WhenModal answers([](wxDialog*) {});
    ProjectPanel* panel = window->StartProject(sample, nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->IsLoadingProject(); }));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetTimings().count(0) != 0; }));
    ASSERT_EQ(answers.GetMessages().size(), 1u);

    SaveALabel(panel);

    fs::path kept = project;
    kept += ".damaged";
    struct stat after {};
    ASSERT_EQ(::stat(kept.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(std::uintmax_t(after.st_size), HugeSize);
    // Still sparse: nothing was written to it.
    EXPECT_LE(after.st_blocks, before.st_blocks);
    // The project's name holds the new, small project.
    struct stat saved {};
    ASSERT_EQ(::stat(project.c_str(), &saved), 0);
    EXPECT_NE(saved.st_ino, before.st_ino);
    EXPECT_LT(saved.st_size, 1 << 20);
    EXPECT_EQ(answers.GetMessages().size(), 1u);
    fs::remove(kept);
    fs::remove(project);
}

// A load whose result comes after a newer load started, or after its
// workspace closed, is dropped.
TEST_F(AppWindowTest, AStaleProjectLoadIsDropped)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    const wxString sample = MakeFile("stale.bin", 4096);
    auto writeProject = [](const fs::path& path, const char* name) {
        std::ofstream(path, std::ios::binary)
            << "<quorix-project version=\"1\"><labels><label address=\"0x10\" name=\"" << name
            << "\"/></labels></quorix-project>";
    };
    const fs::path older = fs::path(sample.utf8_string() + ".older.quorix");
    const fs::path newer = fs::path(sample.utf8_string() + ".newer.quorix");
    writeProject(older, "older");
    writeProject(newer, "newer");

    guitest::WhenModal answers([](wxDialog*) {});
    ProjectPanel* panel = window->StartProject(sample, nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    panel->LoadProjectInBackground(wxString::FromUTF8(older.string()), false);
    panel->LoadProjectInBackground(wxString::FromUTF8(newer.string()), false);
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->IsLoadingProject(); }));
    wxMilliSleep(100);
    guitest::Flush();
    auto labels = panel->GetAnalysis()->GetOrCreate<zefra::UserLabels>();
    ASSERT_NE(labels->FindAt(0x10), nullptr);
    EXPECT_EQ(labels->FindAt(0x10)->GetName(), L"newer");

    // Closed before its result arrives: nothing is shown, nothing breaks.
    panel->LoadProjectInBackground(wxString::FromUTF8(older.string()), false);
    const std::weak_ptr<zefra::Analysis> analysis = panel->GetAnalysis();
    ASSERT_TRUE(window->CloseProject(panel));
    // The reading thread holds the analysis until it is done: once the
    // analysis is gone, its result has been queued (and is dropped).
    ASSERT_TRUE(guitest::WaitFor([&] { return analysis.expired(); }, std::chrono::seconds(20)));
    guitest::Flush();
    EXPECT_TRUE(answers.GetMessages().empty());
    fs::remove(older);
    fs::remove(newer);
}

// File > Open Copy Of File: four zero bytes put at the beginning of the
// file's bytes, opened as a new workspace of a file without a path; the file
// itself is untouched.
TEST_F(AppWindowTest, AModifiedCopyOpensAsANewWorkspace)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", true);
    ProjectPanel* source = window->StartProject(MakeFile("copy-source.bin", 64), nullptr, nullptr, nullptr, true);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(guitest::WaitForFirstRun(source->GetAnalysis()));
    const auto original = source->GetAnalysis()->GetFile()->ReadCopyVector(0, 64);
    const std::size_t before = window->GetProjects().size();

    guitest::UserInput input;
    guitest::WhenModal act([&](wxDialog* dialog) {
        auto* clone = dynamic_cast<CloneDialog*>(dialog);
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->GetNameField()->GetValue(), "Copy of copy-source.bin");
        input.Type("4");
        guitest::ChooseRadio(input, clone->GetWhereBox(), 0);
        ASSERT_TRUE(input.Focus(clone->FindWindow(wxID_OK)));
        input.Key(WXK_RETURN);
    });
    ASSERT_TRUE(input.Focus(source));
    RunMenuCommand(input, cmd::OpenCopy);
    EXPECT_EQ(act.GetTitles(), std::vector<wxString>{"Open copy of file"});
    ASSERT_EQ(window->GetProjects().size(), before + 1);
    ProjectPanel* copy = window->GetCurrentProject();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, source);
    const auto file = copy->GetAnalysis()->GetFile();
    EXPECT_EQ(file->GetName(), L"Copy of copy-source.bin");
    EXPECT_TRUE(file->GetPath().empty());
    std::vector<std::uint8_t> expected(4, 0);
    expected.insert(expected.end(), original.begin(), original.end());
    EXPECT_EQ(file->ReadCopyVector(0, file->GetSize()), expected);
    EXPECT_EQ(source->GetAnalysis()->GetFile()->ReadCopyVector(0, 64), original);
    ASSERT_TRUE(guitest::WaitFor([&] { return !copy->GetAnalysis()->IsRunning(); }));
}

// A copy too large to make, once the memory question is answered yes, is
// reported and opens nothing.
TEST_F(AppWindowTest, ACopyThatCannotBeMadeIsReported)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", true);
    ProjectPanel* source = window->StartProject(MakeFile("copy-huge.bin", 64), nullptr, nullptr, nullptr, true);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(guitest::WaitForFirstRun(source->GetAnalysis()));
    const std::size_t before = window->GetProjects().size();

    guitest::UserInput input;
    guitest::WhenModal act([&](wxDialog* dialog) {
        input.Type("0x7fffffffffffff00");
        ASSERT_TRUE(input.Focus(dialog->FindWindow(wxID_OK)));
        input.Key(WXK_RETURN);
    });
    ASSERT_TRUE(input.Focus(source));
    RunMenuCommand(input, cmd::OpenCopy);
    ASSERT_EQ(act.GetMessages().size(), 2u);
    EXPECT_TRUE(act.GetMessages()[0].StartsWith("This operation would consume a lot of memory"));
    EXPECT_EQ(act.GetMessages()[1], "Could not create copy of file");
    EXPECT_EQ(window->GetProjects().size(), before);
    EXPECT_EQ(window->GetCurrentProject(), source);
}

// Edit > Show undo history opens the current workspace's history over it.
TEST_F(AppWindowTest, TheUndoHistoryOpensOnTheCurrentWorkspace)
{
    DisasmWindow* window = GetTestApp().GetWindow();
    ProjectPanel* panel = window->StartProject(MakeFile("history.bin", 256), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis()));
    ASSERT_EQ(panel->ApplyEdit(std::make_shared<zefra::UserCommentOperation>(0x10, L"note"), "refused"),
              ViewHost::EditResult::Done);

    guitest::UserInput input;
    guitest::WhenModal act([&](wxDialog* dialog) {
        auto* history = dynamic_cast<UndoDialog*>(dialog);
        ASSERT_NE(history, nullptr);
        EXPECT_EQ(history->GetParent(), panel);
        EXPECT_EQ(history->GetList()->GetItemCount(), 1);
        input.Key(WXK_ESCAPE);
    });
    ASSERT_TRUE(input.Focus(panel));
    RunMenuCommand(input, cmd::UndoHistory, "Edit");
    EXPECT_EQ(act.GetTitles(), std::vector<wxString>{"Undo history"});
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->GetAnalysis()->IsRunning(); }));
}

} // namespace

} // namespace openfiles_test
