// Transforming bytes of the analysed file from the workspace: the dialog
// opened on a string with the step that decodes it, its output written back
// within the string's bytes as one undoable edit, copied, refused when it
// would not fit, and the last accepted chain applied again, writing the
// same bytes as "In Place".
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/data/components.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/transformchain.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/clipboard.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <Python.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <algorithm>
#include <string>

namespace transformselection_test {

namespace {

using guitest::ClickMiddle;
using guitest::UserInput;

// Strings a scan tags by kind, each alone between runs of 0x01 bytes: a
// Base64 text, a UTF-16 text and a plain one.
constexpr char kBase64[] = "aGVsbG8gd29ybGQgZnJvbSBiYXNlNjQ="; // "hello world from base64"
constexpr char kPlain[] = "plain text that stays";

std::vector<std::uint8_t> SampleFile()
{
    std::vector<std::uint8_t> bytes(64, 0x01);
    const auto add = [&](const std::string& text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.resize(bytes.size() + 64, 0x01);
    };
    add(kBase64);
    add(kPlain);
    for (char c : std::string("wide string here")) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.resize(bytes.size() + 64, 0x01);
    return bytes;
}

class TransformSelectionTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        GetTestApp().EnsureMainWindow();
        // The transforms are Python classes.
        if (!Py_IsInitialized())
            SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    }

    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "transforms", wxDefaultPosition, wxSize(900, 600));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
        m_analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::FileBuffer>(SampleFile(), L"sample.bin", L""));
        ASSERT_NE(m_analysis, nullptr);
        m_analysis->Run();
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
    }

    void TearDown() override
    {
        WaitForRuns();
        if (m_frame)
            m_frame->Destroy();
        guitest::Flush();
    }

    void WaitForRuns()
    {
        for (int i = 0; i < 2; ++i) {
            guitest::WaitFor([&] { return !m_analysis->IsRunning() && m_panel->GetWaitingEdits() == 0; },
                             std::chrono::seconds(60));
            guitest::Flush();
        }
    }

    // Undoes the last edit. Under load a run can still be reading the file
    // (the edit's own run, started late): the undo then waits in the
    // workspace and is made when the run ends, as it is for the user.
    void Undo()
    {
        const ViewHost::EditResult result = m_panel->StepHistory(ViewHost::HistoryStep::Undo);
        EXPECT_TRUE(result == ViewHost::EditResult::Done || result == ViewHost::EditResult::Waiting)
            << "the undo was refused";
    }

    // The string of the scan whose text starts with `text`.
    const zefra::String* FindString(const std::wstring& text)
    {
        m_strings = m_analysis->GetAnnotation<zefra::Strings>();
        if (!m_strings)
            return nullptr;
        for (const auto& string : m_strings->GetStrings())
            if (string->GetText().rfind(text, 0) == 0)
                return string.get();
        return nullptr;
    }

    std::string FileText(std::uint64_t offset, std::uint64_t size)
    {
        const auto bytes = m_analysis->GetFile()->ReadCopyVector(offset, size);
        return std::string(bytes.begin(), bytes.end());
    }

    // Waits until the dialog's preview has produced an output, as the user
    // waits for the output buttons to light up.
    bool WaitForOutput(TransformDialog* dialog, int buttonId = TransformDialog::ID_NEW_FILE)
    {
        auto* button = dialog->FindWindow(buttonId);
        return guitest::WaitFor([&] { return button && button->IsEnabled() && !dialog->IsPreviewRunning(); },
                                std::chrono::seconds(30));
    }

    wxFrame* m_frame = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::shared_ptr<zefra::Strings> m_strings;
    ProjectPanel* m_panel = nullptr;
    UserInput m_input;
};

TEST_F(TransformSelectionTest, ABase64StringIsDecodedInPlaceWithinItsBytesAndUndoneInOneStep)
{
    const zefra::String* string = FindString(L"aGVsbG8");
    ASSERT_NE(string, nullptr);
    ASSERT_TRUE(string->GetTag() && *string->GetTag() == "BASE64");
    const zefra::Address start = string->GetStart();
    const std::uint64_t size = string->GetSize();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(start);
    const std::string before = FileText(0, m_analysis->GetFile()->GetSize());
    const std::size_t operations = m_analysis->GetUndoRedoManager().GetOperations().size();

    m_panel->DecodeSelection(string);
    TransformDialog* dialog = m_panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    const zefra::TransformChain chain = dialog->GetChainControl()->GetChain();
    ASSERT_EQ(chain.GetLinks().size(), 1u);
    EXPECT_EQ(chain.GetLinks()[0].name, "base64 decode");
    ASSERT_TRUE(WaitForOutput(dialog, TransformDialog::ID_IN_PLACE));

    ClickMiddle(m_input, dialog->FindWindow(TransformDialog::ID_IN_PLACE));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetTransformDialog() == nullptr; }));
    WaitForRuns();

    const std::string decoded = "hello world from base64";
    EXPECT_EQ(FileText(offset, decoded.size()), decoded);
    EXPECT_EQ(FileText(offset + decoded.size(), size - decoded.size()), std::string(size - decoded.size(), '\0'));
    EXPECT_EQ(FileText(offset + size, 1), "\x01") << "nothing is written past the string";
    const zefra::SelectedRange selected = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    EXPECT_EQ(selected.GetStart(), start);
    EXPECT_EQ(selected.GetSize(), decoded.size()) << "the zeros after the output stay unselected";
    EXPECT_TRUE(m_panel->HasLastTransform());

    EXPECT_EQ(m_analysis->GetUndoRedoManager().GetOperations().size(), operations + 1);
    Undo();
    WaitForRuns();
    EXPECT_EQ(FileText(0, m_analysis->GetFile()->GetSize()), before);
}

TEST_F(TransformSelectionTest, AUtf16StringOpensWithTheTextEncodingStep)
{
    const zefra::String* string = FindString(L"wide string");
    ASSERT_NE(string, nullptr);
    m_panel->DecodeSelection(string);
    TransformDialog* dialog = m_panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    const zefra::TransformChain chain = dialog->GetChainControl()->GetChain();
    ASSERT_EQ(chain.GetLinks().size(), 1u);
    EXPECT_EQ(chain.GetLinks()[0].name, "change text encoding");
    const std::vector<zefra::TransformValue> expected = {std::wstring(L"utf-16le"), std::wstring(L"utf-8"),
                                                         std::wstring(L"strict")};
    EXPECT_EQ(chain.GetLinks()[0].values, expected);
    ASSERT_TRUE(WaitForOutput(dialog));
    const auto output = dialog->GetOutput();
    ASSERT_NE(output, nullptr);
    const auto bytes = output->ReadCopyVector(0, output->GetSize());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "wide string here");
    ClickMiddle(m_input, dialog->FindWindow(wxID_CANCEL));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetTransformDialog() == nullptr; }));
    EXPECT_FALSE(m_panel->HasLastTransform()) << "Cancel keeps no chain";
}

TEST_F(TransformSelectionTest, DecodedTextGoesToTheClipboardAsText)
{
    const zefra::String* string = FindString(L"plain text");
    ASSERT_NE(string, nullptr);
    // "YWJj" is "abc" in Base64: the plain string's first four bytes.
    zefra::TransformChain chain;
    chain.Add("base64 decode", {});
    auto input = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{'Y', 'W', 'J', 'j'}, L"input", L"");
    m_panel->TransformSelection(string->GetStart(), 4, input, chain);
    TransformDialog* dialog = m_panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitForOutput(dialog, TransformDialog::ID_CLIPBOARD));
    testsupport::ClearClipboard();
    ClickMiddle(m_input, dialog->FindWindow(TransformDialog::ID_CLIPBOARD));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetTransformDialog() == nullptr; }));
    const testsupport::Clipboard clipboard = testsupport::ReadClipboard();
    EXPECT_EQ(clipboard.text, "abc");
    EXPECT_EQ(clipboard.bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(FileText(m_analysis->GetMapping()->Ea2Off(string->GetStart()), 5), "plain") << "the file is unchanged";
}

TEST_F(TransformSelectionTest, ALongerOutputIsNeverWrittenPastTheSelection)
{
    const zefra::String* string = FindString(L"plain text");
    ASSERT_NE(string, nullptr);
    const zefra::Address start = string->GetStart();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(start);
    const std::string before = FileText(0, m_analysis->GetFile()->GetSize());

    // "hex encode" doubles its input: "In Place" stays off in the dialog.
    zefra::TransformChain chain;
    chain.Add("hex encode", {});
    m_panel->TransformSelection(start, 5, {}, chain);
    TransformDialog* dialog = m_panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitForOutput(dialog));
    EXPECT_FALSE(dialog->FindWindow(TransformDialog::ID_IN_PLACE)->IsEnabled());
    // Accepted as a new file, the chain becomes the last one.
    ClickMiddle(m_input, dialog->FindWindow(TransformDialog::ID_NEW_FILE));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetTransformDialog() == nullptr; }));
    ASSERT_TRUE(m_panel->HasLastTransform());

    // Applied again, it is refused with the reason and writes nothing.
    guitest::WhenModal answer([](wxDialog*) {});
    const auto output = m_panel->TransformAgain(start, 5);
    ASSERT_EQ(answer.GetMessages().size(), 1u);
    EXPECT_EQ(answer.GetMessages()[0], "Output bigger than input, use 'New File' option from transform dialog");
    EXPECT_EQ(output, std::make_pair(offset, offset + 5));
    WaitForRuns();
    EXPECT_EQ(FileText(0, m_analysis->GetFile()->GetSize()), before);
}

TEST_F(TransformSelectionTest, TransformAgainPadsTheRangeWithZerosAsInPlaceDoes)
{
    const zefra::String* string = FindString(L"plain text");
    ASSERT_NE(string, nullptr);
    const zefra::Address start = string->GetStart();
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Off(start);

    // Accept "hex decode" once through the dialog (as a copy), then apply it
    // to eight bytes written as hexadecimal digits.
    zefra::TransformChain chain;
    chain.Add("hex decode", {});
    auto input = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{'4', '1'}, L"input", L"");
    m_panel->TransformSelection(start, 2, input, chain);
    TransformDialog* dialog = m_panel->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitForOutput(dialog, TransformDialog::ID_CLIPBOARD));
    ClickMiddle(m_input, dialog->FindWindow(TransformDialog::ID_CLIPBOARD));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_panel->GetTransformDialog() == nullptr; }));

    const std::vector<std::uint8_t> digits = {'4', '1', '4', '2', '4', '3', '4', '4'};
    ASSERT_EQ(m_panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(offset, std::vector<std::uint8_t>(digits)),
                                 wxString()),
              ViewHost::EditResult::Done);
    WaitForRuns();
    const auto written = m_panel->TransformAgain(start, digits.size());
    EXPECT_EQ(written, std::make_pair(offset, offset + 4)) << "the output's own bytes";
    WaitForRuns();
    EXPECT_EQ(FileText(offset, 8), std::string("ABCD\0\0\0\0", 8)) << "no old byte is left behind the output";
    EXPECT_EQ(FileText(offset + 8, 1), "x") << "nothing is written past the selection";
    // One undo takes the transform back.
    Undo();
    WaitForRuns();
    EXPECT_EQ(FileText(offset, 8), "41424344");
}

TEST_F(TransformSelectionTest, NothingSelectedIsNothingToDo)
{
    EXPECT_EQ(m_panel->TransformAgain(0, 0), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    // A range without file bytes opens no dialog.
    guitest::WhenModal answer([](wxDialog*) {});
    const zefra::Address end = m_analysis->GetMapping()->GetEnd();
    EXPECT_EQ(m_panel->TransformSelection(end + 0x1000, 4), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    ASSERT_EQ(answer.GetMessages().size(), 1u);
    EXPECT_EQ(answer.GetMessages()[0], "Cannot compute file interval");
    EXPECT_EQ(m_panel->GetTransformDialog(), nullptr);
}

} // namespace

} // namespace transformselection_test
