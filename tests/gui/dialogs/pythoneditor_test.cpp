// The Python code editor and its buttons, driven with real keys and clicks:
// the syntax check after each change (through the data module calc), also
// while a script holds the interpreter, read-only mode, the line-number
// margin, change marks, the file button's labels, its whole-word search, and
// what the buttons save and post.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "gui/app/pymodule.h"
#include "gui/app/pyrunner.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/toolkit/theme.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/dialoginput.h"
#include "tests/support/guitest.h"
#include "tests/support/heldinterpreter.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace pythoneditor_test {

namespace {

namespace fs = std::filesystem;

const wxColour kErrorBackground(255, 235, 235);

fs::path TestDir()
{
    return fs::temp_directory_path() / ("quorix-pyedit-" + std::to_string(getpid()));
}

fs::path WriteFile(const std::string& name, const std::string& text)
{
    fs::create_directories(TestDir());
    const fs::path path = TestDir() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file open in the main window, so that the check has an analysis (and
// with it the Python interpreter) to run on.
void EnsureWorkspace()
{
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    GetTestApp().EnsureMainWindow();
    if (GetTestApp().GetWindow()->GetCurrentProject())
        return;
    const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
    ASSERT_NE(OpenAndWaitForFirstRun(wxString::FromUTF8(path.string())), nullptr) << path;
}

class PythonEditorTest : public testing::Test
{
protected:
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(TestDir(), ignored);
    }

    void TearDown() override
    {
        if (m_dialog)
            m_dialog->Destroy();
        guitest::Flush();
    }

    // A dialog shown without its modal loop, so that the test types into it.
    ScintillaEditorDialog* Open(const wxString& text, bool readOnly = false)
    {
        m_dialog = new ScintillaEditorDialog(GetTestApp(), [] { return GetTestApp().GetCurrentAnalysis(); }, nullptr, wxPoint(0, 0),
                                             wxSize(1024, 768), "Edit", text, readOnly);
        m_dialog->Show();
        EXPECT_TRUE(guitest::WaitFor([&] { return m_dialog->IsShownOnScreen(); }));
        guitest::Settle();
        EXPECT_TRUE(m_input.Focus(m_dialog->GetEditor()));
        return m_dialog;
    }

    wxStyledTextCtrl* Editor() const { return m_dialog->GetEditor(); }
    wxStyledTextCtrl* Output() const { return m_dialog->GetOutput(); }

    void ExpectError(const char* what) const
    {
        SCOPED_TRACE(what);
        EXPECT_NE(Output()->GetText(), "# no error");
        EXPECT_FALSE(Output()->GetText().empty());
        EXPECT_EQ(Output()->StyleGetBackground(wxSTC_STYLE_DEFAULT), kErrorBackground);
        EXPECT_EQ(Output()->StyleGetForeground(wxSTC_STYLE_DEFAULT), *wxBLACK);
        EXPECT_FALSE(m_dialog->GetApplyButton()->IsEnabled());
    }

    std::vector<int> MarkedLines() const
    {
        std::vector<int> lines;
        for (int line = 0; line < Editor()->GetLineCount(); ++line)
            if (Editor()->MarkerGet(line) & (1 << 1))
                lines.push_back(line);
        return lines;
    }

    ScintillaEditorDialog* m_dialog = nullptr;
    guitest::UserInput m_input;
};

// Without a file open the check cannot run: its message on the red
// background, and no way to apply.
TEST_F(PythonEditorTest, WithoutAWorkspaceTheCheckSaysSo)
{
    if (GetTestApp().GetWindow())
        GetTestApp().CloseAllProjects();
    Open("x = 1\n");
    EXPECT_EQ(Output()->GetText(), "no analysis loaded");
    ExpectError("no workspace");
}

// A function header whose parenthesis stays open is an error; finished into
// valid code it shows "# no error" in the theme's colours and "Save &&
// Apply" comes back.
TEST_F(PythonEditorTest, TypingShowsTheCheckOfEachChange)
{
    EnsureWorkspace();
    Open("");
    m_input.Type("def f(a");
    EXPECT_EQ(Editor()->GetText(), "def f(a");
    EXPECT_TRUE(Output()->GetText().Contains("never closed")) << Output()->GetText();
    ExpectError("open parenthesis");
    m_input.Type("):");
    ExpectError("no body");
    m_input.Key(WXK_RETURN);
    m_input.Type("    return a");
    ASSERT_EQ(Editor()->GetText(), "def f(a):\n    return a");
    const Theme& theme = GetTestApp().GetTheme();
    EXPECT_EQ(Output()->GetText(), "# no error");
    EXPECT_EQ(Output()->StyleGetBackground(wxSTC_STYLE_DEFAULT), theme.GetNormalBackground());
    EXPECT_EQ(Output()->StyleGetForeground(wxSTC_STYLE_DEFAULT), theme.GetNormalForeground());
    EXPECT_TRUE(m_dialog->GetApplyButton()->IsEnabled());
}

// While a script holds the interpreter the check says so in the theme's
// colours, keeps "Save && Apply" disabled, and runs again once the script
// is done, on the text as it then stands.
TEST_F(PythonEditorTest, ABusyInterpreterIsCheckedAgainLater)
{
    EnsureWorkspace();
    const auto analysis = GetTestApp().GetWindow()->GetCurrentAnalysis();
    ASSERT_NE(analysis, nullptr);
    HeldInterpreter held(*analysis->GetPyEnv());
    Open("");
    m_input.Type("def f(a");
    EXPECT_EQ(Output()->GetText(), kInterpreterBusy);
    EXPECT_EQ(Output()->StyleGetBackground(wxSTC_STYLE_DEFAULT), GetTestApp().GetTheme().GetNormalBackground());
    EXPECT_FALSE(m_dialog->GetApplyButton()->IsEnabled());
    held.Release();
    ASSERT_TRUE(guitest::WaitFor([&] { return Output()->GetText() != kInterpreterBusy; }));
    EXPECT_TRUE(Output()->GetText().Contains("never closed")) << Output()->GetText();
    ExpectError("checked after the script");
    m_input.Type("):");
    m_input.Key(WXK_RETURN);
    m_input.Type("    pass");
    EXPECT_EQ(Output()->GetText(), "# no error");
    EXPECT_TRUE(m_dialog->GetApplyButton()->IsEnabled());
}

// Read-only: "Close" alone, no output pane, and keys change nothing.
TEST_F(PythonEditorTest, ReadOnlyHasOnlyClose)
{
    Open("x = 1\n", true);
    EXPECT_EQ(m_dialog->GetApplyButton(), nullptr);
    EXPECT_EQ(m_dialog->FindWindow(wxID_OK), nullptr);
    auto* close = dynamic_cast<wxButton*>(m_dialog->FindWindow(wxID_CANCEL));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->GetLabel(), "Close");
    EXPECT_FALSE(Output()->IsShown());
    m_input.Type("y");
    m_input.Key(WXK_DELETE);
    EXPECT_EQ(Editor()->GetText(), "x = 1\n");
}

// The line-number margin holds one digit more than the line count: "90"
// for 9 lines, "100" once a tenth line is added.
TEST_F(PythonEditorTest, LineNumberMarginGrowsWithTheLineCount)
{
    EnsureWorkspace();
    Open("a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\nh = 8\ni = 9");
    ASSERT_EQ(Editor()->GetLineCount(), 9);
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "90"));
    m_input.Key(WXK_END, wxMOD_CONTROL);
    m_input.Key(WXK_RETURN);
    ASSERT_EQ(Editor()->GetLineCount(), 10);
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "100"));
    EXPECT_GT(Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "100"), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "90"));
}

// A loaded text: a typed character marks its line, a pasted three-line
// text marks its three lines, and undoing back to the loaded text removes
// every mark.
TEST_F(PythonEditorTest, ChangeMarksFollowTheSavePoint)
{
    EnsureWorkspace();
    const fs::path path = WriteFile("marks.py", "a = 1\nb = 2\n\nc = 3\nd = 4\n");
    Open("");
    Editor()->LoadFile(wxString::FromUTF8(path.string()));
    for (int marker = 0; marker <= 9; ++marker)
        Editor()->MarkerDeleteAll(marker);
    ASSERT_FALSE(Editor()->IsModified());
    ASSERT_TRUE(MarkedLines().empty());

    m_input.Key(WXK_HOME, wxMOD_CONTROL);
    m_input.Key(WXK_DOWN);
    m_input.Type("#");
    EXPECT_EQ(MarkedLines(), std::vector<int>({1}));

    ASSERT_TRUE(wxTheClipboard->Open());
    wxTheClipboard->SetData(new wxTextDataObject("p = 1\nq = 2\nr = 3"));
    wxTheClipboard->Close();
    m_input.Key(WXK_DOWN);
    m_input.Key(WXK_HOME);
    m_input.Key('V', wxMOD_CONTROL);
    ASSERT_EQ(Editor()->GetText(), "a = 1\n#b = 2\np = 1\nq = 2\nr = 3\nc = 3\nd = 4\n");
    EXPECT_EQ(MarkedLines(), std::vector<int>({1, 2, 3, 4}));

    m_input.Key('Z', wxMOD_CONTROL);
    m_input.Key('Z', wxMOD_CONTROL);
    ASSERT_EQ(Editor()->GetText(), "a = 1\nb = 2\n\nc = 3\nd = 4\n");
    EXPECT_FALSE(Editor()->IsModified());
    EXPECT_TRUE(MarkedLines().empty());
}

// ---- the file button ----------------------------------------------------------

// A frame holding one of the editor buttons, and the clicks on it.
class EditorButtonTest : public PythonEditorTest
{
protected:
    // Shows `button` (a panel of the frame) and counts the events of `type`
    // that it posts to itself.
    void ShowButton(wxPanel* button, const wxEventTypeTag<wxCommandEvent>& type)
    {
        m_panel = button;
        m_frame->GetSizer()->Add(button, 0, wxEXPAND | wxALL, 10);
        button->Bind(type, [this](wxCommandEvent& event) {
            ++m_saved;
            EXPECT_EQ(event.GetId(), m_panel->GetId());
            EXPECT_EQ(event.GetEventObject(), m_panel);
        });
        m_frame->Show();
        ASSERT_TRUE(guitest::WaitFor([&] { return m_frame->IsShownOnScreen(); }));
        m_frame->Layout();
        guitest::Flush();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        PythonEditorTest::TearDown();
    }

    // Clicks the button; `act` works in the editor dialog it opens.
    void ClickAndAct(wxButton* button, const std::function<void(ScintillaEditorDialog&)>& act)
    {
        guitest::WhenModal answer([&](wxDialog* dialog) {
            auto* editor = dynamic_cast<ScintillaEditorDialog*>(dialog);
            ASSERT_NE(editor, nullptr);
            act(*editor);
        });
        m_frame->Raise();
        guitest::Settle();
        guitest::ClickMiddle(m_input, button);
        EXPECT_TRUE(guitest::WaitFor([&] { return !answer.GetTitles().empty(); }));
        guitest::Flush();
        if (!answer.GetTitles().empty())
            m_title = answer.GetTitles()[0];
    }

    wxFrame* m_frame = MakeFrame();
    wxPanel* m_panel = nullptr;
    int m_saved = 0; // events posted by the button
    wxString m_title;

private:
    static wxFrame* MakeFrame()
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "button", wxPoint(20, 20), wxSize(400, 120));
        frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        return frame;
    }
};

class PythonFileButtonTest : public EditorButtonTest
{
protected:
    void SetUp() override
    {
        m_button = new PythonFileEditorButton(wxString(), GetTestApp(), [] { return GetTestApp().GetCurrentAnalysis(); }, m_frame,
                                              wxDefaultPosition, wxDefaultSize, wxString());
        ShowButton(m_button, EVT_PYTHON_FILE_SAVED);
    }
    void ClickAndAct(const std::function<void(ScintillaEditorDialog&)>& act)
    {
        EditorButtonTest::ClickAndAct(m_button->GetButton(), act);
    }

    PythonFileEditorButton* m_button = nullptr;
};

// Labels name the file only, titles the whole path, "Edit" or "View" after
// the read-only flag; an empty path leaves the button disabled and blank.
TEST_F(PythonFileButtonTest, LabelsAndTitlesFollowTheFlag)
{
    const fs::path path = WriteFile("x.py", "x = 1\n");
    const wxString full = wxString::FromUTF8(path.string());
    EXPECT_FALSE(m_button->IsEnabled());
    EXPECT_EQ(m_button->GetButton()->GetLabel(), "");
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        const wxString verb = readOnly ? "View" : "Edit";
        m_button->SetReadOnly(readOnly);
        m_button->SetFile(full);
        EXPECT_TRUE(m_button->IsEnabled());
        EXPECT_EQ(m_button->GetButton()->GetLabel(), verb + " python file x.py");
        bool editable = false;
        ClickAndAct([&](ScintillaEditorDialog& dialog) {
            EXPECT_EQ(dialog.GetEditor()->GetText(), "x = 1\n");
            editable = !dialog.GetEditor()->GetReadOnly();
        });
        EXPECT_EQ(m_title, verb + " python file " + full);
        EXPECT_EQ(editable, !readOnly);
    }
    m_button->SetFile(wxString());
    EXPECT_FALSE(m_button->IsEnabled());
    EXPECT_EQ(m_button->GetButton()->GetLabel(), "");
}

// The search text is selected at its first whole-word, case-sensitive
// occurrence; inside a longer name or in another case it is not found.
TEST_F(PythonFileButtonTest, SearchSelectsTheFirstWholeWord)
{
    const fs::path path = WriteFile("scanner.py", "class Foobar:\n    pass\nclass foo:\n    pass\nclass Foo:\n    pass\n");
    m_button->SetReadOnly(true);
    m_button->SetFile(wxString::FromUTF8(path.string()));
    struct Case
    {
        const char* search;
        wxString selected;
        int start;
    };
    for (const Case& c : {Case{"class Foo", "class Foo", 43}, Case{"class Foob", "", 0}}) {
        SCOPED_TRACE(c.search);
        m_button->SetSearchText(c.search);
        wxString selected;
        int start = -1;
        ClickAndAct([&](ScintillaEditorDialog& dialog) {
            selected = dialog.GetEditor()->GetSelectedText();
            start = dialog.GetEditor()->GetSelectionStart();
        });
        EXPECT_EQ(selected, c.selected);
        EXPECT_EQ(start, c.start);
    }
}

// "Save && Apply" on the unchanged text writes nothing and posts nothing;
// after an edit it saves the text to the file and posts the event once.
TEST_F(PythonFileButtonTest, SavesAndPostsOnlyAChangedText)
{
    EnsureWorkspace();
    const std::string original = "x = 1\n";
    const fs::path path = WriteFile("edit.py", original);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(path, old);
    m_button->SetFile(wxString::FromUTF8(path.string()));

    ClickAndAct([&](ScintillaEditorDialog& dialog) {
        ASSERT_TRUE(dialog.GetApplyButton()->IsEnabled());
        guitest::ClickOk(m_input, &dialog);
    });
    guitest::Flush();
    EXPECT_EQ(m_saved, 0);
    EXPECT_EQ(fs::last_write_time(path), old);
    EXPECT_EQ(ReadFile(path), original);

    ClickAndAct([&](ScintillaEditorDialog& dialog) {
        ASSERT_TRUE(m_input.Focus(dialog.GetEditor()));
        m_input.Key(WXK_HOME, wxMOD_CONTROL);
        m_input.Type("# more");
        m_input.Key(WXK_RETURN);
        ASSERT_TRUE(guitest::WaitFor([&] { return dialog.GetApplyButton()->IsEnabled(); }));
        guitest::ClickOk(m_input, &dialog);
    });
    guitest::Flush();
    EXPECT_EQ(m_saved, 1);
    EXPECT_EQ(ReadFile(path), "# more\n" + original);
}

// ---- the code button ----------------------------------------------------------

class PythonCodeButtonTest : public EditorButtonTest
{
protected:
    void SetUp() override
    {
        m_button = new PythonEditorButton("x = 1", GetTestApp(), [] { return GetTestApp().GetCurrentAnalysis(); }, m_frame, "Edit python code",
                                          wxDefaultPosition, wxDefaultSize);
        ShowButton(m_button, EVT_PYTHON_CODE_EDITED);
    }

    PythonEditorButton* m_button = nullptr;
};

// The button edits the code it holds: every "Save && Apply" takes the
// editor's text and posts the event, changed or not; Cancel keeps both.
TEST_F(PythonCodeButtonTest, EveryApplyTakesTheTextAndPosts)
{
    EnsureWorkspace();
    EXPECT_EQ(m_button->GetButton()->GetLabel(), "Edit python code");
    auto clickOk = [&](ScintillaEditorDialog& dialog) {
        ASSERT_TRUE(guitest::WaitFor([&] { return dialog.GetApplyButton()->IsEnabled(); }));
        guitest::ClickOk(m_input, &dialog);
    };
    ClickAndAct(m_button->GetButton(), [&](ScintillaEditorDialog& dialog) {
        EXPECT_EQ(dialog.GetEditor()->GetText(), "x = 1");
        clickOk(dialog);
    });
    guitest::Flush();
    EXPECT_EQ(m_title, "Edit python code");
    EXPECT_EQ(m_saved, 1);
    EXPECT_EQ(m_button->GetCode(), "x = 1");

    ClickAndAct(m_button->GetButton(), [&](ScintillaEditorDialog& dialog) {
        ASSERT_TRUE(m_input.Focus(dialog.GetEditor()));
        m_input.Key(WXK_END, wxMOD_CONTROL);
        m_input.Type("2");
        clickOk(dialog);
    });
    guitest::Flush();
    EXPECT_EQ(m_saved, 2);
    EXPECT_EQ(m_button->GetCode(), "x = 12");

    ClickAndAct(m_button->GetButton(), [&](ScintillaEditorDialog& dialog) {
        ASSERT_TRUE(m_input.Focus(dialog.GetEditor()));
        m_input.Type("y");
        guitest::ClickMiddle(m_input, dialog.FindWindow(wxID_CANCEL));
    });
    guitest::Flush();
    EXPECT_EQ(m_saved, 2);
    EXPECT_EQ(m_button->GetCode(), "x = 12");
}

// ---- the data module -----------------------------------------------------------

// calc.verify_syntax of the data folder: empty for code that compiles, else
// the error with its line where Python gives one; the code never runs.
TEST(CalcModule, VerifySyntaxAnswersForEachText)
{
    const fs::path data(GetTestApp().GetDataDir().utf8_string());
    ASSERT_TRUE(fs::exists(data / "calc.py"));
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    zefra::ZScript interpreter("", "");
    interpreter.SetModuleDirectories({data});
    struct Case
    {
        std::string text;
        std::string mode;
        std::string contains; // empty: the answer is empty
    };
    const Case cases[] = {
        {"x = 1\nraise SystemExit(3)\n", "exec", ""},
        {"def f(a", "exec", "line 1: SyntaxError: '(' was never closed"},
        {"if x:\npass\n", "exec", "line 2: IndentationError"},
        {std::string("x = 1\0", 6), "exec", "null bytes"},
        {"x = 1", "eval", "line 1: SyntaxError"},
        {"1 + 2", "eval", ""},
    };
    std::lock_guard<std::recursive_mutex> lock(interpreter.GetPybindLock());
    pybind11::gil_scoped_acquire gil;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string answer = "(failed)";
        try {
            answer = RunPythonFunction(interpreter, "calc", "verify_syntax", c.text, c.mode).cast<std::string>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        if (c.contains.empty())
            EXPECT_EQ(answer, "");
        else
            EXPECT_NE(answer.find(c.contains), std::string::npos) << answer;
    }
}

} // namespace

} // namespace pythoneditor_test
