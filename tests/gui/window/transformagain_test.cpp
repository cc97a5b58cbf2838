// Edit > Transform again (Ctrl+Shift+T) in the main window: the last chain
// accepted with "In Place" applied to a selection writes the same bytes as
// "In Place" did, the zeros after a shorter output included.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/transform/transform.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/views/hexview.h"
#include "gui/markup/bmleditor.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/datainterpreter.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace transformagain_test {

namespace {

namespace fs = std::filesystem;

// 0x44 Base64 characters from 0x8 to 0x4B (51 bytes once decoded), between
// a header and a trailer.
const std::string kText = "UXVvcml4IHRyYW5zZm9ybXMgdGhpcyBCYXNlNjQgdGV4dCBiYWNrIGludG8gaXRzIGJ5dGVz";

TEST(TransformAgain, WritesTheSameBytesAsInPlace)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    testsupport::EnsureDataInterpreter();
    DisasmWindow* window = app.GetWindow();
    guitest::UserInput input;

    const std::string text = kText.substr(0, 0x44);
    ASSERT_EQ(text.size(), 0x44u);
    const std::string original = "HEADER::" + text + std::string(0x20, '-');
    const fs::path path = fs::path(app.GetRoot().utf8_string()) / "transform-again.bin";
    std::ofstream(path, std::ios::binary) << original;
    ProjectPanel* panel = window->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();
    const auto settle = [&] {
        return guitest::WaitFor([&] { return !analysis->IsRunning() && panel->GetWaitingEdits() == 0; },
                                std::chrono::seconds(60));
    };
    ASSERT_TRUE(guitest::WaitForFirstRun(analysis) && settle());
    const auto bytes = [&] { return analysis->GetFile()->ReadCopy(0, original.size()); };
    const zefra::Address first = analysis->GetMapping()->Off2Ea(0x8);
    const zefra::Address end = analysis->GetMapping()->Off2Ea(0x4B) + 1;

    // The text decoded in place: its 51 bytes, then zeros to 0x4B.
    analysis->Select(zefra::SelectedRange(first, end));
    zefra::TransformChain chain;
    chain.Add("base64 decode", {});
    panel->TransformSelection(first, end - first, {}, chain);
    TransformDialog* dialog = panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    wxWindow* inPlace = dialog->FindWindow(TransformDialog::ID_IN_PLACE);
    ASSERT_TRUE(guitest::WaitFor([&] { return inPlace->IsEnabled() && !dialog->IsPreviewRunning(); },
                                 std::chrono::seconds(30)));
    guitest::ClickMiddle(input, inPlace);
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetTransformDialog() == nullptr; }));
    ASSERT_TRUE(settle());
    const std::string inPlaceBytes = bytes();
    ASSERT_EQ(inPlaceBytes.substr(0x8, 5), "Quori");
    ASSERT_EQ(inPlaceBytes.substr(0x8 + 51, 0x44 - 51), std::string(0x44 - 51, '\0'));

    // Ctrl+Z takes it back; the same range selected again, Ctrl+Shift+T.
    panel->SwitchView(VIEW_HEXA, true, true);
    auto* hex = dynamic_cast<HexView*>(panel->GetView(VIEW_HEXA));
    ASSERT_NE(hex, nullptr);
    ASSERT_TRUE(input.Focus(hex->GetBytes()));
    input.Key('Z', wxMOD_CONTROL);
    ASSERT_TRUE(settle());
    ASSERT_EQ(bytes(), original);
    analysis->Select(zefra::SelectedRange(first, end));
    guitest::Flush();
    ASSERT_TRUE(input.Focus(hex->GetBytes()));
    input.Key('T', wxMOD_CONTROL | wxMOD_SHIFT);
    ASSERT_TRUE(settle());
    EXPECT_EQ(bytes(), inPlaceBytes) << "the old text stays behind the output";

    app.CloseAllProjects();
    fs::remove(path);
}

} // namespace

} // namespace transformagain_test
