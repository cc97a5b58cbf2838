// The script editor view apart from its runs: the change marks through
// typing, saving and undo; the line-number margin; the save button; a new
// blank script; the default script; saving a script and the output; links in
// the output pane; the analysis log; copying from the pane; theme changes.
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/tag.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/changemarks.h"
#include "gui/toolkit/theme.h"
#include "gui/views/scriptedit.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/clipboard.h"
#include "tests/support/dialoginput.h"
#include "tests/support/editortext.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/ruleview.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scriptedit_test {

namespace {

namespace fs = std::filesystem;
using testsupport::EditorText;
using testsupport::MarkedLines;
using testsupport::ReadFileText;

constexpr int kSaveButton = 8;
constexpr int kBlankButton = 11;
constexpr int kSaveOutputButton = 10;

/// A workspace that records the moves its views ask for.
class MovesPanel : public testsupport::RecordingPanel
{
public:
    using RecordingPanel::RecordingPanel;
    struct Move
    {
        std::uint64_t address;
        int viewId;
        bool record;
        bool fallback;
    };
    void ViewAs(std::uint64_t address, int viewId, bool record, bool fallback) override
    {
        moves.push_back({address, viewId, record, fallback});
    }
    std::vector<Move> moves;
};

/// The script view of an analysis of 0x800 bytes: one region of 0x200
/// bytes at address 0x1000, file offset 0x400 and virtual address 0x402000
/// (image base 0x400000), with the environment of a folder of this test.
class ScriptEditTest : public testing::Test
{
protected:
    void SetUp() override { GetTestApp().EnsureMainWindow(); }
    void TearDown() override
    {
        if (m_frame) {
            m_frame->Destroy();
            guitest::Flush();
        }
    }

    void OpenWindow()
    {
        m_analysis = testsupport::AnalysisBuilder(testsupport::SteppedBytes(0x800, 3), L"script.bin")
                         .Mapping(0x400000, {zefra::Region(0x1000, 0x200, 0x400, 0x200, 0x402000, true, L".text")})
                         .Build(m_folder.Environment());
        ASSERT_NE(m_analysis, nullptr);
        m_frame = new wxFrame(nullptr, wxID_ANY, "script", wxPoint(0, 0), wxSize(1200, 800));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_panel = new MovesPanel(m_analysis, m_frame);
        m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
        m_frame->Show();
        m_panel->CreateViews({VIEW_SCRIPT});
        m_panel->SwitchView(VIEW_SCRIPT, false, true);
        m_frame->Layout();
        guitest::Flush();
        ASSERT_NE(View(), nullptr);
    }

    ScriptEdit* View() const { return dynamic_cast<ScriptEdit*>(m_panel->GetView(VIEW_SCRIPT)); }
    wxStyledTextCtrl* Editor() const { return View()->GetEditor(); }
    BinaryMarkupEditor* Output() const { return View()->GetOutput(); }
    wxWindow* Button(int id) const { return View()->FindWindow(id); }
    bool SaveEnabled() const { return Button(kSaveButton)->IsEnabled(); }
    std::vector<int> Unsaved() const { return MarkedLines(Editor(), changemarks::kUnsaved); }
    std::vector<int> Saved() const { return MarkedLines(Editor(), changemarks::kSaved); }

    void TypeAtEndOf(int line, const wxString& text)
    {
        ASSERT_TRUE(m_input.Focus(Editor()));
        Editor()->GotoPos(Editor()->GetLineEndPosition(line));
        m_input.Type(text);
    }
    // Saves through the view's save operation (the main window's command),
    // answering the file dialog with `path`; the dialog's title, start
    // folder and filter are kept.
    bool SaveAs(const fs::path& path)
    {
        guitest::FileDialogAnswer answer(m_input, wxString(path.wstring()), [&](wxFileDialog* chooser) {
            m_dialogTitle = chooser->GetMessage();
            m_dialogFolder = chooser->GetDirectory();
            m_dialogFilter = chooser->GetWildcard();
        });
        EXPECT_TRUE(View()->Save());
        return guitest::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(5));
    }
    // The output pane with `markup` text, as a flush leaves it.
    void Print(const wxString& markup)
    {
        Output()->AppendMarkupText(markup, 0);
        Output()->Commit(true);
        guitest::Flush();
    }
    void FinishAnalysis()
    {
        PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, m_analysis->GetId()));
        guitest::Flush();
    }
    // The first element showing `text` (a word keeps the blank after it).
    std::optional<std::uint32_t> ElementOf(const wxString& text) const
    {
        for (std::uint32_t i = 0; i < Output()->GetElementCount(); ++i)
            if (wxString(Output()->GetElementText(i)).Trim() == text)
                return i;
        return std::nullopt;
    }
    wxPoint Centre(std::uint32_t element) const
    {
        const wxRect r = Output()->GetElements()[element].Rect();
        return Output()->CalcScrolledPosition(wxPoint(r.x + r.width / 2, r.y + r.height / 2));
    }

    testsupport::RulesFolder m_folder{"scripts", {}};
    std::shared_ptr<zefra::Analysis> m_analysis;
    wxFrame* m_frame = nullptr;
    MovesPanel* m_panel = nullptr;
    guitest::UserInput m_input;
    wxString m_dialogTitle, m_dialogFolder, m_dialogFilter;
};

// --- construction, the default script and saving ------------------------------------------------

TEST_F(ScriptEditTest, NewViewHoldsTheImportLineAsAnUnnamedBuffer)
{
    OpenWindow();
    EXPECT_EQ(EditorText(Editor()), "import quorix\n\n");
    EXPECT_EQ(Editor()->GetCurrentPos(), Editor()->GetLength());
    EXPECT_TRUE(Unsaved().empty());
    EXPECT_TRUE(View()->GetScriptPath().empty());
    EXPECT_EQ(Output()->GetId(), 14);
    EXPECT_EQ(Editor()->GetName(), "stcwindow");

    // Typing in a buffer without a file leaves the save button off and
    // names no unsaved document.
    TypeAtEndOf(2, "x = 1");
    EXPECT_EQ(Unsaved(), (std::vector<int>{2}));
    EXPECT_FALSE(SaveEnabled());
    EXPECT_TRUE(View()->GetStatusText().empty());
}

TEST_F(ScriptEditTest, DefaultScriptLoadsAsNewBufferAndSavingAsksForAName)
{
    const fs::path script = m_folder.Write("mine/default.py", "print('default')\n");
    testsupport::SettingGuard guard(GetTestApp().GetConfig(), "GUI/DefaultScript");
    GetTestApp().GetConfig()->Write("GUI/DefaultScript", wxString(script.wstring()));
    OpenWindow();
    EXPECT_EQ(EditorText(Editor()), "print('default')\n");
    EXPECT_TRUE(View()->GetScriptPath().empty());
    EXPECT_TRUE(Unsaved().empty());

    TypeAtEndOf(1, "# more");
    EXPECT_FALSE(SaveEnabled());
    const fs::path target = m_folder.Path() / "user" / "scripts" / "saved.py";
    StatusLog status;
    ASSERT_TRUE(SaveAs(target));
    EXPECT_EQ(m_dialogTitle, "Save current script as");
    EXPECT_EQ(m_dialogFilter, "Python files (*.py)|*.py");
    EXPECT_EQ(fs::path(m_dialogFolder.ToStdWstring()), m_folder.Path() / "user" / "scripts");
    EXPECT_EQ(ReadFileText(target), "print('default')\n# more");
    EXPECT_EQ(ReadFileText(script), "print('default')\n");
    EXPECT_EQ(View()->GetScriptPath(), wxString(target.wstring()));
    ASSERT_FALSE(status.messages.empty());
    EXPECT_EQ(status.messages.back(), "Script saved to " + wxString(target.wstring()));
}

TEST_F(ScriptEditTest, CancelledSaveWritesNothingAndKeepsTheBufferUnnamed)
{
    OpenWindow();
    guitest::FileDialogAnswer answer(m_input, wxString());
    EXPECT_TRUE(View()->Save());
    guitest::Flush();
    EXPECT_TRUE(View()->GetScriptPath().empty());
    EXPECT_TRUE(fs::is_empty(m_folder.Path() / "user" / "scripts"));
}

TEST_F(ScriptEditTest, MarksAndSaveButtonFollowTypingSavingAndUndo)
{
    OpenWindow();
    const fs::path file = m_folder.Path() / "user" / "scripts" / "marks.py";
    TypeAtEndOf(0, " as q");
    ASSERT_TRUE(SaveAs(file));
    // Saving turns the unsaved marks into saved ones.
    EXPECT_EQ(Saved(), (std::vector<int>{0}));
    EXPECT_TRUE(Unsaved().empty());
    EXPECT_FALSE(SaveEnabled());

    TypeAtEndOf(2, "a = 1");
    EXPECT_EQ(Unsaved(), (std::vector<int>{2}));
    EXPECT_TRUE(SaveEnabled());
    EXPECT_EQ(View()->GetStatusText(), wxString(file.wstring()));
    // Return on the empty line 1 adds a line: both lines of the change are
    // marked, and the mark of "a = 1" moves down with it.
    Editor()->GotoPos(Editor()->PositionFromLine(1));
    m_input.Key(WXK_RETURN);
    EXPECT_EQ(Unsaved(), (std::vector<int>{1, 2, 3}));

    // The view's undo (the main window's command) takes the line break back;
    // the first line, which no step touched, stays unmarked.
    ASSERT_TRUE(View()->Undo());
    EXPECT_EQ(EditorText(Editor()), "import quorix as q\n\na = 1");
    EXPECT_EQ(Unsaved(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(SaveEnabled());
    // Ctrl+Z in the editor reaches the save point: no unsaved mark is left.
    ASSERT_TRUE(m_input.Focus(Editor()));
    for (int i = 0; i < 10 && Editor()->IsModified(); ++i)
        m_input.Key('Z', wxMOD_CONTROL);
    ASSERT_FALSE(Editor()->IsModified());
    EXPECT_TRUE(Unsaved().empty());
    EXPECT_EQ(Saved(), (std::vector<int>{0}));
    EXPECT_FALSE(SaveEnabled());
    EXPECT_TRUE(View()->GetStatusText().empty());

    // Redo brings the edit back, and the save button saves without asking.
    ASSERT_TRUE(View()->Redo());
    EXPECT_TRUE(SaveEnabled());
    guitest::ModalAnswerer noDialog(wxID_CANCEL);
    guitest::ClickMiddle(m_input, Button(kSaveButton));
    EXPECT_EQ(noDialog.GetDialogCount(), 0);
    EXPECT_EQ(ReadFileText(file), EditorText(Editor()));
    EXPECT_FALSE(SaveEnabled());
}

TEST_F(ScriptEditTest, FailedSaveSaysSoAndKeepsTheText)
{
    OpenWindow();
    const fs::path folder = m_folder.Path() / "user" / "scripts" / "gone";
    fs::create_directories(folder);
    ASSERT_TRUE(SaveAs(folder / "lost.py"));
    TypeAtEndOf(2, "y = 2");
    const std::string text = EditorText(Editor());
    fs::remove_all(folder);

    guitest::ModalAnswerer answers;
    guitest::ClickMiddle(m_input, Button(kSaveButton));
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].text, "Could not save file");
    EXPECT_EQ(answers.GetMessages()[0].title, "Message");
    EXPECT_EQ(EditorText(Editor()), text);
    EXPECT_TRUE(Editor()->IsModified());
    EXPECT_EQ(Unsaved(), (std::vector<int>{2}));
    EXPECT_TRUE(SaveEnabled());
}

TEST_F(ScriptEditTest, LineNumberMarginWidensAtTheHundredthLine)
{
    OpenWindow();
    ASSERT_TRUE(m_input.Focus(Editor()));
    Editor()->DocumentEnd();
    // From the three lines of the new buffer to 99 lines.
    for (int i = 0; i < 96; ++i)
        Editor()->NewLine();
    ASSERT_EQ(Editor()->GetLineCount(), 99);
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "990"));
    m_input.Key(WXK_RETURN);
    ASSERT_EQ(Editor()->GetLineCount(), 100);
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "1000"));
    m_input.Key(WXK_BACK);
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "990"));
}

TEST_F(ScriptEditTest, BlankScriptForgetsTheFileAndMarksItsLines)
{
    OpenWindow();
    const fs::path file = m_folder.Path() / "user" / "scripts" / "old.py";
    ASSERT_TRUE(SaveAs(file));
    TypeAtEndOf(2, "z = 3");
    ASSERT_TRUE(SaveEnabled());

    StatusLog status;
    guitest::ClickMiddle(m_input, Button(kBlankButton));
    EXPECT_EQ(EditorText(Editor()), "import quorix\n\n");
    EXPECT_TRUE(View()->GetScriptPath().empty());
    EXPECT_EQ(Unsaved(), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(SaveEnabled());
    ASSERT_FALSE(status.messages.empty());
    EXPECT_EQ(status.messages.back(), "New blank script");
    // The file keeps what was saved.
    EXPECT_EQ(ReadFileText(file), "import quorix\n\n");
}

// --- the output pane ---------------------------------------------------------------------------------

TEST_F(ScriptEditTest, SaveOutputWritesThePaneAsUtf8)
{
    OpenWindow();
    {
        guitest::ModalAnswerer answers;
        guitest::ClickMiddle(m_input, Button(kSaveOutputButton));
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].text, "Nothing to save");
    }
    Print(L"first line \u00e9t\u00e9\n[error]second[/error]");
    const fs::path target = m_folder.Path() / "output.txt";
    testsupport::SettingGuard guard(GetTestApp().GetCache(), "LastCwd");
    GetTestApp().GetCache()->Write("LastCwd", wxString(m_folder.Path().wstring()));
    wxString title, folder, filter;
    {
        guitest::FileDialogAnswer answer(m_input, wxString(target.wstring()), [&](wxFileDialog* chooser) {
            title = chooser->GetMessage();
            folder = chooser->GetDirectory();
            filter = chooser->GetWildcard();
        });
        guitest::ClickMiddle(m_input, Button(kSaveOutputButton));
        guitest::WaitFor([&] { return fs::exists(target); }, std::chrono::seconds(5));
    }
    EXPECT_EQ(title, "Save text output as");
    EXPECT_EQ(filter, "Text files (*.txt)|*.txt");
    EXPECT_EQ(fs::path(folder.ToStdWstring()), m_folder.Path());
    EXPECT_EQ(ReadFileText(target), "first line \xc3\xa9t\xc3\xa9\nsecond");
}

TEST_F(ScriptEditTest, LinksNavigateThroughTheMapping)
{
    OpenWindow();
    Print("[rva]2010[/rva] [va]402020[/va] [fa]0x430[/fa] [ea]5[/ea]\n"
          "[rva]999999[/rva] [rva]100002010[/rva] [va]10[/va] [fa]10000[/fa] [ea]zz[/ea] [info]1000[/info]");
    const struct
    {
        const char* text;
        std::optional<std::uint64_t> address;
    } cases[] = {
        {"2010", 0x1010},       // an RVA, through the image base
        {"402020", 0x1020},     // a virtual address
        {"0x430", 0x1030},      // a file offset
        {"5", 5},               // an address, as it is
        {"999999", std::nullopt},    // an RVA outside every region
        {"100002010", std::nullopt}, // wider than an RVA
        {"10", std::nullopt},        // a virtual address outside every region
        {"10000", std::nullopt},     // a file offset past the regions
        {"zz", std::nullopt},        // no number
        {"1000", std::nullopt},      // no link
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto element = ElementOf(c.text);
        ASSERT_TRUE(element);
        m_panel->moves.clear();
        m_input.Click(Output(), Centre(*element));
        if (!c.address) {
            EXPECT_TRUE(m_panel->moves.empty());
            continue;
        }
        ASSERT_EQ(m_panel->moves.size(), 1u);
        EXPECT_EQ(m_panel->moves[0].address, *c.address);
        EXPECT_EQ(m_panel->moves[0].viewId, VIEW_AUTOMATIC);
        EXPECT_TRUE(m_panel->moves[0].record);
        EXPECT_TRUE(m_panel->moves[0].fallback);
    }
}

TEST_F(ScriptEditTest, AnalysisLogReplacesThePaneUnlessAScriptRan)
{
    OpenWindow();
    m_analysis->Error(1, "careful", zefra::MakeTag("TEST"), 0);
    m_analysis->Error(3, "missing", zefra::MakeTag("TEST"), 0x10);
    m_analysis->Error(0, "noted", zefra::MakeTag("TEST"), 0);
    wxString log;
    for (const zefra::AnalysisError& entry : m_analysis->GetLog())
        log += (log.empty() ? "" : "\n") + wxString::FromUTF8(entry.ToString());
    ASSERT_TRUE(log.EndsWith("noted"));

    // On its own the log replaces the pane.
    Print("old output");
    FinishAnalysis();
    EXPECT_EQ(Output()->GetText(), log);
    const std::map<wxString, std::uint8_t> looks = {
        {"careful", View()->GetMarkupId("warning")},
        {"missing", View()->GetMarkupId("error")},
        {"noted", View()->GetMarkupId("info")},
    };
    for (const auto& [word, markup] : looks) {
        const auto element = ElementOf(word);
        ASSERT_TRUE(element) << word;
        EXPECT_EQ(Output()->GetElements()[*element].markup, markup) << word;
    }

    // After a script the log follows its output, on a line of its own.
    Output()->Clear();
    Print("script said");
    m_analysis->SetOptionBool("run_from_script", true, false);
    FinishAnalysis();
    EXPECT_EQ(Output()->GetText(), "script said\n" + log);
}

TEST_F(ScriptEditTest, CopyTakesTheOutputSelectionOnlyWhenThePaneHasTheFocus)
{
    OpenWindow();
    Print("[normal]alpha beta[/normal]\n[normal]gamma[/normal]");
    StatusLog status;
    testsupport::ClearClipboard();

    // No selection: nothing copied, nothing said.
    ASSERT_TRUE(m_input.Focus(Output()));
    EXPECT_TRUE(View()->Copy());
    EXPECT_EQ(testsupport::ReadClipboard().text, "(before)");
    EXPECT_TRUE(status.messages.empty());

    // A drag over "alpha beta" selects it.
    const auto alpha = ElementOf("alpha");
    const auto beta = ElementOf("beta");
    ASSERT_TRUE(alpha && beta);
    const BmlElement& last = Output()->GetElements()[*beta];
    m_input.Drag(Output(), Centre(*alpha) - wxPoint(Output()->GetElements()[*alpha].width / 2 - 1, 0),
                 Output()->CalcScrolledPosition(wxPoint(last.Right() - 1, last.y + last.height / 2)));
    ASSERT_TRUE(m_input.Focus(Output()));
    EXPECT_TRUE(View()->Copy());
    EXPECT_EQ(testsupport::ReadClipboard().text, "alpha beta");
    ASSERT_EQ(status.messages.size(), 1u);
    EXPECT_EQ(status.messages[0], "10 bytes copied from script output");

    // Select all from the pane takes the whole output.
    EXPECT_TRUE(View()->SelectAll());
    EXPECT_TRUE(View()->Copy());
    EXPECT_EQ(testsupport::ReadClipboard().text, "alpha beta\ngamma");

    // With the focus on a button neither the editor nor the pane copies,
    // and the command still counts as handled.
    testsupport::ClearClipboard();
    ASSERT_TRUE(m_input.Focus(Button(kBlankButton)));
    EXPECT_TRUE(View()->Copy());
    EXPECT_EQ(testsupport::ReadClipboard().text, "(before)");
}

TEST_F(ScriptEditTest, ThemeChangeKeepsTheMarkupIds)
{
    OpenWindow();
    const char* names[] = {"normal", "error", "warning", "odd", "info", "clean", "ea", "va", "fa", "rva", "url"};
    std::map<std::string, std::uint8_t> before;
    for (const char* name : names) {
        before[name] = View()->GetMarkupId(name);
        EXPECT_NE(before[name], 0) << name;
        EXPECT_EQ(Output()->FindMarkup(name), before[name]) << name;
    }
    EXPECT_EQ(View()->GetMarkupId("dim"), 0);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_GE(Output()->FindMarkup(wxString::Format("block%u", i)), 0);
        EXPECT_GE(Output()->FindMarkup(wxString::Format("color%u", i)), 0);
    }
    Print("[error]kept[/error]");
    const std::size_t count = Output()->GetMarkupCount();

    PostToHub(wxCommandEvent(EVT_THEME_CHANGED, 0));
    guitest::Flush();
    for (const char* name : names)
        EXPECT_EQ(View()->GetMarkupId(name), before[name]) << name;
    EXPECT_EQ(Output()->GetMarkupCount(), count);
    const auto kept = ElementOf("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(Output()->GetElements()[*kept].markup, before["error"]);
    EXPECT_EQ(Output()->GetMarkup(before["error"]).normal.text, GetTestApp().GetTheme().GetErrorForeground());
}

} // namespace

} // namespace scriptedit_test
