// File > Quit (Ctrl+Q) with unsaved work: it asks each workspace about it as
// the window's close box does, "Cancel" keeps the program running with the
// work, "No" ends it without saving.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/hexview.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
    EXPECT_TRUE(guitest::WaitFor([&] { return !analysis->IsRunning(); }));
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
    ASSERT_TRUE(guitest::WaitFor([&] { return !upper->GetAnalysis()->IsRunning(); }));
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
    ASSERT_TRUE(guitest::WaitFor([&] { return !left->GetAnalysis()->IsRunning(); }));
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

} // namespace

} // namespace quit_test
