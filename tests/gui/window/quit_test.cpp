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

namespace {

namespace fs = std::filesystem;

std::string Disk(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(QuitCommand, UnsavedBytesAreAskedAboutAndCancelKeepsTheProgramAndTheEdit)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    DisasmWindow* window = app.GetWindow();
    bool ended = false;
    window->m_endProcess = [&] { ended = true; };

    const fs::path path = fs::path(app.GetRoot().utf8_string()) / "quit.bin";
    const std::string original(0x400, '\x11');
    std::ofstream(path, std::ios::binary) << original;
    ProjectPanel* panel = window->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();
    ASSERT_TRUE(guitest::WaitFor([&] { return !analysis->IsRunning(); }));
    panel->SwitchView(VIEW_HEXA, true, true);
    guitest::Flush();
    auto* view = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    ASSERT_NE(view, nullptr);

    // The user types a digit over the first byte.
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(view->GetBytes()));
    input.Key(WXK_INSERT);
    ASSERT_TRUE(view->GetBytes()->IsEditing());
    input.Type("4");
    input.Key(WXK_INSERT);
    ASSERT_TRUE(guitest::WaitFor([&] { return analysis->GetFile()->ReadCopy(0, 1) == "\x41"; }));
    ASSERT_TRUE(guitest::WaitFor([&] { return !analysis->IsRunning(); }));
    ASSERT_TRUE(analysis->IsFileDirty());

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

} // namespace
