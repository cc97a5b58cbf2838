// File > Quit (Ctrl+Q) with unsaved work: it asks each workspace about it as
// the window's close box does, "Cancel" keeps the program running with the
// work, "No" ends it without saving. Files that exist only in memory (a
// transform's new file, a file opened by path or URL) are unsaved work too.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/undo.h"
#include "engine/transform/transform.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/downloaddialog.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/hexview.h"
#include "gui/views/scriptedit.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/datainterpreter.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <Python.h>
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <wx/weakref.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace quit_test {

namespace {

namespace fs = std::filesystem;

std::string Disk(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path MakeSample(const std::string& name, const std::string& bytes)
{
    const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Waits for the panel's run, shows its hex view and types "4" over the
// first byte in typing mode, as the user does; returns the hex view.
HexView* TypeOverFirstByte(guitest::UserInput& input, ProjectPanel* panel)
{
    const auto analysis = panel->GetAnalysis();
    EXPECT_TRUE(guitest::WaitForFirstRun(analysis));
    panel->SwitchView(VIEW_HEXA, true, true);
    guitest::Flush();
    auto* view = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    if (!view || !input.Focus(view->GetBytes()))
        return nullptr;
    input.Key(WXK_INSERT);
    EXPECT_TRUE(view->GetBytes()->IsEditing());
    input.Type("4");
    input.Key(WXK_INSERT);
    EXPECT_TRUE(guitest::WaitFor([&] { return analysis->GetFile()->ReadCopy(0, 1) == "\x41"; }));
    EXPECT_TRUE(guitest::WaitFor([&] { return !analysis->IsRunning(); }));
    EXPECT_TRUE(analysis->IsFileDirty());
    return view;
}

// The interpreter with the data folder on its path: transforms and the
// download module are Python of the data folder. A stand-in "download"
// module of another suite goes.
void EnsurePython()
{
    testsupport::EnsureDataInterpreter();
    const auto python = GetTestApp().GetAnalysisEnvironment()->GetPython();
    std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
    pybind11::gil_scoped_acquire gil;
    pybind11::module_::import("sys").attr("modules").attr("pop")("download", pybind11::none());
}

ProjectPanel* FindByName(DisasmWindow* window, const std::wstring& name)
{
    for (const auto& [id, panel] : window->GetProjects())
        if (panel->GetAnalysis()->GetFile()->GetName() == name)
            return panel;
    return nullptr;
}

TEST(QuitCommand, UnsavedBytesAreAskedAboutAndCancelKeepsTheProgramAndTheEdit)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    bool ended = false;
    window->m_endProcess = [&] { ended = true; };

    const std::string original(0x400, '\x11');
    const fs::path path = MakeSample("quit.bin", original);
    ProjectPanel* panel = window->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();

    // The user types a digit over the first byte.
    guitest::UserInput input;
    HexView* view = TypeOverFirstByte(input, panel);
    ASSERT_NE(view, nullptr);

    // Ctrl+Q, answered "Cancel": the program and the edit stay.
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        input.Key('Q', wxMOD_CONTROL);
        guitest::Flush();
        ASSERT_FALSE(ended) << "Quit ended the program without asking";
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Unsaved file");
    }
    EXPECT_TRUE(window->IsShown());
    ASSERT_EQ(window->GetProjects().size(), 1u);
    EXPECT_EQ(window->GetCurrentProject(), panel);
    EXPECT_EQ(analysis->GetFile()->ReadCopy(0, 1), "\x41");
    EXPECT_TRUE(analysis->IsFileDirty());

    // Ctrl+Q again, answered "No": the program ends as at the window's
    // close, and nothing reaches the disk.
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    wxWeakRef<DisasmWindow> ref(window);
    {
        guitest::ModalAnswerer answerer(wxID_NO);
        input.Key('Q', wxMOD_CONTROL);
        guitest::Flush();
        EXPECT_EQ(answerer.GetMessages().size(), 1u);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(guitest::WaitFor([&] { return !ref; }));
    EXPECT_EQ(Disk(path), original);
}

// Unsaved work behind the workspace in front of a tab is asked about too:
// the file below a workspace opened in place from it (Quit), and a compared
// partner (Close, which closes both sides).
TEST(QuitCommand, WorkBehindTheWorkspaceInFrontIsAskedAbout)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    bool ended = false;
    window->m_endProcess = [&] { ended = true; };
    guitest::UserInput input;

    // The edited file below, a clean one opened in place above it.
    const wxString lowerPath = wxString::FromUTF8(MakeSample("lower.bin", std::string(0x400, '\x11')).string());
    ProjectPanel* lower = window->StartProject(lowerPath, nullptr, nullptr, nullptr, true);
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(TypeOverFirstByte(input, lower), nullptr);
    ProjectPanel* upper = window->StartProject(wxString::FromUTF8(MakeSample("upper.bin", "clean").string()),
                                               nullptr, nullptr, lower, false);
    ASSERT_NE(upper, nullptr);
    ASSERT_TRUE(guitest::WaitForFirstRun(upper->GetAnalysis()));
    ASSERT_EQ(window->GetCurrentProject(), upper);
    ASSERT_TRUE(input.Focus(upper));
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        input.Key('Q', wxMOD_CONTROL);
        guitest::Flush();
        ASSERT_FALSE(ended) << "Quit dropped the edits of the file below the one in front";
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Unsaved file");
        EXPECT_NE(answerer.GetMessages()[0].text.Find(lowerPath), wxNOT_FOUND);
    }
    EXPECT_TRUE(lower->GetAnalysis()->IsFileDirty());

    // An edited partner: Ctrl+W on the other side asks about it, and
    // "Cancel" keeps both.
    ProjectPanel* left = window->StartProject(wxString::FromUTF8(MakeSample("left.bin", std::string(0x400, 'L')).string()),
                                              nullptr, nullptr, nullptr, true);
    ASSERT_NE(left, nullptr);
    ASSERT_TRUE(guitest::WaitForFirstRun(left->GetAnalysis()));
    const wxString rightPath = wxString::FromUTF8(MakeSample("right.bin", std::string(0x400, '\x11')).string());
    ProjectPanel* right = window->StartProject(rightPath, nullptr, left, nullptr, false);
    ASSERT_NE(right, nullptr);
    ASSERT_NE(TypeOverFirstByte(input, right), nullptr);
    ASSERT_TRUE(input.Focus(left));
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        input.Key('W', wxMOD_CONTROL);
        guitest::Flush();
        ASSERT_EQ(answerer.GetMessages().size(), 1u) << "the partner's edits were closed without a question";
        EXPECT_NE(answerer.GetMessages()[0].text.Find(rightPath), wxNOT_FOUND);
    }
    EXPECT_EQ(left->GetPartner(), right);
    EXPECT_TRUE(right->GetAnalysis()->IsFileDirty());

    // "No" to every question lets the program end.
    {
        guitest::ModalAnswerer answerer(wxID_NO);
        ASSERT_TRUE(input.Focus(left));
        input.Key('Q', wxMOD_CONTROL);
        guitest::Flush();
        EXPECT_EQ(answerer.GetMessages().size(), 2u);
    }
    EXPECT_TRUE(ended);
}

// Closing a workspace (Ctrl+W) while its script runs is refused, also after
// the user answered "No" about its unsaved bytes: the run would go on over
// a closed workspace.
TEST(QuitCommand, ClosingUnderARunningScriptIsRefusedAfterTheAnswers)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    EnsurePython();
    DisasmWindow* window = app.GetWindow();
    guitest::UserInput input;
    const fs::path path = MakeSample("busy.bin", std::string(0x400, '\x11'));
    ProjectPanel* panel = window->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    HexView* view = TypeOverFirstByte(input, panel);
    ASSERT_NE(view, nullptr);

    auto* script = dynamic_cast<ScriptEdit*>(panel->GetView(VIEW_SCRIPT));
    ASSERT_NE(script, nullptr);
    const fs::path endless = MakeSample("endless.py", "import time\ngui.print('started')\nwhile True:\n"
                                                      "    gui.idle()\n    time.sleep(0.02)\n");
    ASSERT_TRUE(script->RunScriptFile(wxString::FromUTF8(endless.string())));
    ASSERT_TRUE(guitest::WaitFor([&] { return script->GetOutput()->GetText().Contains("started"); }));

    for (const int answer : {wxID_NO, wxID_YES}) {
        SCOPED_TRACE(answer == wxID_NO ? "no" : "yes");
        std::vector<guitest::ModalAnswerer::Message> asked;
        {
            const fs::path copy = fs::path(app.GetRoot().utf8_string()) / "busy-copy.bin";
            guitest::FileDialogAnswer where(input, wxString::FromUTF8(copy.string()));
            guitest::ModalAnswerer answerer([&](wxDialog* shown) {
                auto* box = dynamic_cast<wxMessageDialogBase*>(shown);
                if (!box)
                    return int(wxID_NONE);
                asked.push_back({box->GetTitle(), box->GetMessage()});
                return (box->GetMessageDialogStyle() & wxYES_NO) ? answer : int(wxID_OK);
            });
            panel->SwitchView(VIEW_HEXA, true, true);
            ASSERT_TRUE(input.Focus(view->GetBytes()));
            input.Key('W', wxMOD_CONTROL);
            guitest::Flush();
        }
        ASSERT_EQ(asked.size(), 2u) << "closed under a running script";
        EXPECT_EQ(asked[0].title, "Unsaved file");
        EXPECT_EQ(asked[1].title, "Busy");
        EXPECT_TRUE(asked[1].text.StartsWith("A python script is still running")) << asked[1].text;
        EXPECT_EQ(window->FindProject(panel->GetAnalysisId()), panel);
        EXPECT_EQ(panel->GetCurrentViewId(), VIEW_SCRIPT);
    }
    EXPECT_FALSE(panel->GetAnalysis()->IsFileDirty()) << "Yes saved the file";

    // Stopped, the workspace closes.
    guitest::ClickMiddle(input, script->FindWindow(5));
    ASSERT_TRUE(guitest::WaitFor([&] { return !script->IsRunning(); }, std::chrono::seconds(20)));
    app.CloseAllProjects();
    EXPECT_TRUE(window->GetProjects().empty());
}

// A transform's "New File" and a file opened with Open Path/Url/Hash have no
// path: Ctrl+Q asks about each by its name. Cancel keeps them; then Yes
// saves the transform's output where the user types, No lets the other go,
// and the program ends.
TEST(QuitCommand, FilesHeldOnlyInMemoryAreAskedAboutByName)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    EnsurePython();
    DisasmWindow* window = app.GetWindow();
    bool ended = false;
    window->m_endProcess = [&] { ended = true; };
    guitest::UserInput input;

    // A file on disk whose first eight bytes are Base64 text.
    const fs::path source = MakeSample("memory-source.bin", "aGVsbG8=" + std::string(0x100, '\x11'));
    ProjectPanel* panel = window->StartProject(wxString::FromUTF8(source.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis(), std::chrono::seconds(60)));

    // Its first eight bytes decoded into a new file.
    zefra::TransformChain chain;
    chain.Add("base64 decode", {});
    const zefra::Address start = panel->GetAnalysis()->GetMapping()->Off2Ea(0);
    panel->TransformSelection(start, 8, {}, chain);
    TransformDialog* dialog = panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    wxWindow* newFile = dialog->FindWindow(TransformDialog::ID_NEW_FILE);
    ASSERT_TRUE(guitest::WaitFor([&] { return newFile->IsEnabled() && !dialog->IsPreviewRunning(); },
                                 std::chrono::seconds(30)));
    guitest::ClickMiddle(input, newFile);
    const std::wstring transformed = L"transformed [#0-#8[";
    ASSERT_TRUE(guitest::WaitFor([&] { return FindByName(window, transformed) != nullptr; }));

    // A file opened by its path with File > Open Path/Url/Hash.
    const fs::path fetched = MakeSample("fetched-by-path.bin", "fetched bytes");
    {
        guitest::WhenModal act([&](wxDialog* shown) {
            auto* download = dynamic_cast<DownloadDialog*>(shown);
            ASSERT_NE(download, nullptr);
            guitest::Retype(input, download->GetText(), wxString::FromUTF8(fetched.string()));
            input.Key(WXK_RETURN);
            guitest::WaitFor([&] { return !download->IsModal(); }, std::chrono::seconds(20));
        });
        ASSERT_TRUE(input.Focus(window));
        input.Key('X', wxMOD_CONTROL | wxMOD_SHIFT);
        guitest::Flush();
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return FindByName(window, L"fetched-by-path.bin") != nullptr; }));
    EXPECT_TRUE(FindByName(window, L"fetched-by-path.bin")->GetAnalysis()->GetFile()->GetPath().empty());
    for (const auto& [id, open] : window->GetProjects())
        ASSERT_TRUE(guitest::WaitFor([&] { return !open->GetAnalysis()->IsRunning(); }, std::chrono::seconds(60)));
    const std::size_t open = window->GetProjects().size();

    // Ctrl+Q, Cancel: everything stays.
    ASSERT_TRUE(input.Focus(window));
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        input.Key('Q', wxMOD_CONTROL);
        guitest::Flush();
        ASSERT_FALSE(ended) << "Quit dropped files that exist only in memory";
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Unsaved file");
        const wxString text = answerer.GetMessages()[0].text;
        EXPECT_TRUE(text.Contains(wxString(transformed)) || text.Contains("fetched-by-path.bin")) << text;
        EXPECT_TRUE(text.Contains("exists only in memory")) << text;
    }
    EXPECT_EQ(window->GetProjects().size(), open);

    // Ctrl+Q again: Yes for the transform's output (saved where the user
    // types), No for the other; each question names its file.
    const fs::path saved = fs::path(app.GetRoot().utf8_string()) / "decoded.bin";
    fs::remove(saved);
    std::vector<wxString> asked;
    {
        guitest::FileDialogAnswer where(input, wxString::FromUTF8(saved.string()));
        guitest::ModalAnswerer answerer([&](wxDialog* shown) {
            auto* box = dynamic_cast<wxMessageDialogBase*>(shown);
            if (!box)
                return int(wxID_NONE); // the file dialog: typed into by the user
            asked.push_back(box->GetMessage());
            return int(box->GetMessage().Contains(wxString(transformed)) ? wxID_YES : wxID_NO);
        });
        ASSERT_TRUE(input.Focus(window));
        input.Key('Q', wxMOD_CONTROL);
        guitest::Flush();
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(asked.size(), 2u);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked[0], "The file fetched-by-path.bin exists only in memory... do you want to save it?");
    EXPECT_EQ(asked[1], wxString::Format("The file %s exists only in memory... do you want to save it?",
                                         wxString(transformed)));
    EXPECT_EQ(Disk(saved), "hello");
    fs::remove(saved);
}

// A file held in memory that was saved is not asked about again, until its
// bytes change; the question about unsaved annotations names its file.
TEST(QuitCommand, ASavedMemoryFileIsAskedAboutAgainOnlyAfterAChange)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    ProjectPanel* panel = window->StartProject(
        wxString(), std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(0x40, 0x11), L"buffer.bin", L""),
        nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();
    ASSERT_TRUE(guitest::WaitForFirstRun(analysis));
    EXPECT_TRUE(panel->HasUnsavedBytes());

    const fs::path saved = fs::path(app.GetRoot().utf8_string()) / "buffer-saved.bin";
    ASSERT_TRUE(panel->SaveAs(saved));
    EXPECT_FALSE(panel->HasUnsavedBytes());
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        EXPECT_TRUE(panel->CanClose(false));
        EXPECT_TRUE(answerer.GetMessages().empty());
    }

    // A label: the question names the file it belongs to.
    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(std::make_shared<zefra::UserLabelOperation>(8, L"x")));
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        EXPECT_FALSE(panel->CanClose(false));
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Unsaved user changes");
        EXPECT_EQ(answerer.GetMessages()[0].text,
                  "Some user changes to buffer.bin have not been saved ... do you want to save the project?");
    }

    // A changed byte: the copy on disk no longer holds the bytes.
    ASSERT_EQ(panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(0, std::vector<std::uint8_t>{0x22}),
                               wxString()),
              ViewHost::EditResult::Done);
    ASSERT_TRUE(guitest::WaitFor([&] { return !analysis->IsRunning() && panel->GetWaitingEdits() == 0; }));
    EXPECT_TRUE(panel->HasUnsavedBytes());
    {
        guitest::ModalAnswerer answerer(wxID_CANCEL);
        EXPECT_FALSE(panel->CanClose(false));
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].text, "The file buffer.bin has been modified... do you want to save it?");
    }
    app.CloseAllProjects();
    fs::remove(saved);
    fs::remove(saved.string() + ".quorix");
}

} // namespace

} // namespace quit_test
