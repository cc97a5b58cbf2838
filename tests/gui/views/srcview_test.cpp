// The source text view: each language's lexer really styles its text, long
// texts, the language choice, change markers and the save button, saving
// (twice, cancelled, failed, and the closing check after a failure), the
// transform command and the right-click menu, search without wrap, and the
// cases where the view must keep the user's unsaved edits.
#include "engine/code/decompiler.h"
#include "engine/core/analysis.h"
#include "gui/app/events.h"
#include "gui/app/pymodule.h"
#include "gui/dialogs/transformchain.h"
#include "gui/dialogs/transformdialog.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/theme.h"
#include "gui/views/srcview.h"
#include "gui/workspace/projectpanel.h"
#include "engine/transform/transform.h"
#include "tests/support/dialoginput.h"
#include "tests/support/editortext.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <Python.h>
#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/clntdata.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace srcview_test {

namespace {

namespace fs = std::filesystem;
using testsupport::EditorText;
using testsupport::MarkedLines;
using testsupport::ReadFileText;
using testsupport::AnalysisBuilder;

const zefra::Tag DecompilerTag = zefra::MakeTag("DCMP");

class SrcViewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "source", wxDefaultPosition, wxSize(900, 600));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_frame->Show();
        m_dir = fs::temp_directory_path() / ("srcview-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }

    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
        fs::remove_all(m_dir);
    }

    // A view of an analysis whose text decompiler gives `text` in
    // `language`, loaded as when the analysis finishes 'DCMP'.
    SrcView* NewView(const std::wstring& text, const std::string& language)
    {
        m_analysis = AnalysisBuilder(std::vector<std::uint8_t>{'x'}, L"script.txt")
                         .Build(GetTestApp().GetAnalysisEnvironment());
        m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
        m_panel->Hide();
        m_view = new SrcView(m_panel, m_frame);
        m_frame->GetSizer()->Add(m_view, 1, wxEXPAND);
        m_frame->Layout();
        guitest::Flush();
        Offer(text, language);
        return m_view;
    }

    // The analysis publishes a new text, as a run that ends does.
    void Offer(const std::wstring& text, const std::string& language)
    {
        m_analysis->Annotate(std::make_shared<zefra::TextDecompiler>(*m_analysis, text, language), false);
        PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, m_analysis->GetId(), DecompilerTag));
        guitest::Flush();
    }

    wxStyledTextCtrl* Editor() const { return m_view->GetEditor(); }

    // Keys typed by the user into the editor at `position`.
    void TypeAt(int position, const wxString& text)
    {
        guitest::UserInput input;
        ASSERT_TRUE(input.Focus(Editor()));
        Editor()->GotoPos(position);
        input.Type(text);
    }

    // A language picked in the tool bar's choice (the pick as the choice
    // posts it).
    void PickLanguage(const wxString& name)
    {
        MyChoice* choice = m_view->GetLanguageChoice();
        int index = -1;
        for (unsigned i = 0; i < choice->GetCount(); ++i)
            if (choice->GetString(int(i)) == name)
                index = int(i);
        ASSERT_GE(index, 0) << name;
        choice->SetSelection(index);
        wxCommandEvent pick(wxEVT_CHOICE, choice->GetId());
        pick.SetEventObject(choice);
        choice->GetEventHandler()->ProcessEvent(pick);
        guitest::Flush();
    }

    wxFrame* m_frame = nullptr;
    ProjectPanel* m_panel = nullptr;
    SrcView* m_view = nullptr;
    std::shared_ptr<zefra::Analysis> m_analysis;
    fs::path m_dir;
};

// Each language's lexer styles its text (the style of one token), and its
// styles take the theme's colours; names of no language, and a language
// named in another case, leave the text unstyled.
TEST_F(SrcViewTest, EachLanguageStylesItsText)
{
    struct Case
    {
        const char* language;
        const wchar_t* text;
        int lexer;
        int at;      // a token's position
        int style;   // its style
        int palette; // the palette entry of that style, -1: not checked
    };
    const Case cases[] = {
        {"Python", L"def f(self):\n    return 1\n", 2, 0, 5, 0},
        {"Python", L"def f(self):\n    return 1\n", 2, 6, 14, 1},
        {"VBA", L"Dim x As Integer\n", 8, 0, 3, 0},
        {"AutoIT", L"Func Main()\nEndFunc\n", 60, 0, 5, 0},
        {"Bash", L"if true; then echo \"x\"; fi\n", 62, 0, 4, 0},
        {"Bash", L"if true; then echo \"x\"; fi\n", 62, 19, 5, 3},
        {"Excel", L"echo \"x\"\n", 62, 5, 5, 3},
        {"Batch", L"goto end\n", 12, 0, 2, -1},
        {"Batch", L"rem a remark\n", 12, 0, 1, 4},
        {"Javascript", L"var x = 1; console.log(x)\n", 3, 0, 5, 0},
        {"Javascript", L"var x = 1; console.log(x)\n", 3, 11, 16, 1},
        {"C++", L"int main() { return 0; }\n", 3, 0, 5, 0},
        {"Json", L"{\"key\": 12}\n", 120, 1, 4, 1},
        {"Json", L"{\"key\": 12}\n", 120, 8, 1, 2},
        {"Xml", L"<a b=\"c\"/>\n", 5, 1, 1, 4},
        {"Html", L"<html><body></body></html>\n", 4, 1, 1, 4},
        {"Html", L"<html><foo></foo></html>\n", 4, 7, 2, -1},
    };
    NewView(L"", "");
    const Theme& theme = GetTestApp().GetTheme();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " at " + std::to_string(c.at));
        Offer(c.text, c.language);
        Editor()->Colourise(0, -1);
        EXPECT_EQ(m_view->GetCurrentLanguage(), c.language);
        EXPECT_EQ(m_view->GetLanguageChoice()->GetValue(), c.language);
        EXPECT_EQ(Editor()->GetLexer(), c.lexer);
        EXPECT_EQ(Editor()->GetStyleAt(c.at), c.style);
        if (c.palette >= 0) {
            EXPECT_EQ(Editor()->StyleGetForeground(c.style), theme.GetPaletteBorder(unsigned(c.palette)));
        }
        EXPECT_EQ(Editor()->StyleGetBackground(wxSTC_STYLE_LINENUMBER), theme.GetNormalBackgroundAlt());
    }

    for (const char* name : {"Powershell", "python", "", "<None>"}) {
        SCOPED_TRACE(name);
        Offer(L"def f():\n    return \"x\" # note\n", name);
        Editor()->Colourise(0, -1);
        EXPECT_EQ(m_view->GetCurrentLanguage(), name);
        EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_NULL);
        for (int at : {0, 13, 24})
            EXPECT_EQ(Editor()->GetStyleAt(at), 0) << at;
        EXPECT_EQ(Editor()->StyleGetForeground(5), theme.GetNormalForeground());
    }
}

// Up to 1,000,000 characters a text gets word wrap and its language; one
// more and it gets neither, and the choice keeps what it showed.
TEST_F(SrcViewTest, LongTextsGoWithoutWrapAndLexer)
{
    std::wstring text(SrcView::kStyledTextLimit, L'a');
    for (std::size_t i = 79; i < text.size(); i += 80)
        text[i] = L'\n';
    NewView(text, "Python");
    EXPECT_EQ(Editor()->GetLength(), int(SrcView::kStyledTextLimit));
    EXPECT_EQ(Editor()->GetWrapMode(), wxSTC_WRAP_WORD);
    EXPECT_TRUE(m_view->GetWordwrapBox()->GetValue());
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_PYTHON);
    EXPECT_EQ(m_view->GetLanguageChoice()->GetValue(), "Python");

    Offer(text + L"b", "Json");
    EXPECT_EQ(Editor()->GetLength(), int(SrcView::kStyledTextLimit) + 1);
    EXPECT_EQ(Editor()->GetWrapMode(), wxSTC_WRAP_NONE);
    EXPECT_FALSE(m_view->GetWordwrapBox()->GetValue());
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_NULL);
    EXPECT_EQ(m_view->GetCurrentLanguage(), "");
    EXPECT_EQ(m_view->GetLanguageChoice()->GetValue(), "Python");
    EXPECT_FALSE(Editor()->CanUndo()) << "loading is no step to undo";

    // The user can still switch both on.
    guitest::UserInput input;
    wxCheckBox* wrap = m_view->GetWordwrapBox();
    input.Click(wrap, wxPoint(8, wrap->GetClientSize().y / 2));
    EXPECT_TRUE(wrap->GetValue());
    EXPECT_EQ(Editor()->GetWrapMode(), wxSTC_WRAP_WORD);
    PickLanguage("Json");
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_JSON);
}

// The choice: a language applies at once; "<None>" goes back to the
// decompiler's own language, not to plain text; "Powershell" has no lexer.
TEST_F(SrcViewTest, TheChoiceSetsOrClearsTheLanguage)
{
    NewView(L"import os\nprint(os.name)\n", "Python");
    PickLanguage("Powershell");
    EXPECT_EQ(m_view->GetCurrentLanguage(), "Powershell");
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_NULL);
    PickLanguage("C++");
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_CPP);
    PickLanguage("<None>");
    EXPECT_EQ(m_view->GetCurrentLanguage(), "Python");
    EXPECT_EQ(m_view->GetLanguageChoice()->GetValue(), "Python");
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_PYTHON);

    // A chosen language holds over a new text of the analysis.
    PickLanguage("Bash");
    Offer(L"echo hi\n", "Python");
    EXPECT_EQ(m_view->GetCurrentLanguage(), "Bash");
    EXPECT_EQ(EditorText(Editor()), "echo hi\n");

    // A theme change colours anew and keeps the keywords.
    PickLanguage("Python");
    GetTestApp().LoadTheme("dark", true);
    guitest::Flush();
    Editor()->SetText("def f():\n");
    Editor()->Colourise(0, -1);
    EXPECT_EQ(Editor()->GetStyleAt(0), 5);
    EXPECT_EQ(Editor()->StyleGetForeground(5), GetTestApp().GetTheme().GetPaletteBorder(0));
    EXPECT_EQ(Editor()->StyleGetBackground(wxSTC_STYLE_DEFAULT), GetTestApp().GetTheme().GetNormalBackground());
    GetTestApp().LoadTheme("vs", true);
    guitest::Flush();
}

// Typed changes mark their lines and enable the save button; undoing back
// to the saved text clears both; saving turns the marks into saved ones.
TEST_F(SrcViewTest, ChangeMarkersFollowEditsUndoAndSave)
{
    NewView(L"one\ntwo\nthree\nfour\n", "Python");
    EXPECT_FALSE(m_view->GetSaveButton()->IsEnabled());
    EXPECT_EQ(m_view->GetStatusText(), "");
    EXPECT_TRUE(MarkedLines(Editor(), 1).empty());

    TypeAt(5, "x");
    EXPECT_EQ(EditorText(Editor()), "one\ntxwo\nthree\nfour\n");
    EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{1}));
    EXPECT_TRUE(m_view->GetSaveButton()->IsEnabled());
    EXPECT_EQ(m_view->GetStatusText(), " ");

    EXPECT_TRUE(m_view->Undo());
    EXPECT_EQ(EditorText(Editor()), "one\ntwo\nthree\nfour\n");
    EXPECT_TRUE(MarkedLines(Editor(), 1).empty());
    EXPECT_FALSE(m_view->GetSaveButton()->IsEnabled());
    EXPECT_EQ(m_view->GetStatusText(), "");
    EXPECT_TRUE(m_view->Redo());
    EXPECT_TRUE(m_view->GetSaveButton()->IsEnabled());

    // A pasted block of lines marks each of them.
    Editor()->GotoPos(Editor()->PositionFromLine(3));
    Editor()->AddText("a\nb\n");
    EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{1, 3, 4, 5}));

    // A save turns changed lines into saved lines; the save button, clicked
    // later, saves to the same file without asking.
    const fs::path path = m_dir / "saved.py";
    EXPECT_TRUE(m_view->SaveTo(wxString::FromUTF8(path.string())));
    EXPECT_TRUE(MarkedLines(Editor(), 1).empty());
    EXPECT_EQ(MarkedLines(Editor(), 0), (std::vector<int>{1, 3, 4, 5}));
    wxBitmapButton* save = m_view->GetSaveButton();
    EXPECT_FALSE(save->IsEnabled());
    EXPECT_EQ(m_view->GetStatusText(), "");
    TypeAt(0, "z");
    ASSERT_TRUE(save->IsEnabled());
    guitest::ModalAnswerer answers(wxID_CANCEL);
    guitest::UserInput().Click(save, wxPoint(save->GetClientSize().x / 2, save->GetClientSize().y / 2));
    EXPECT_EQ(answers.GetDialogCount(), 0);
    EXPECT_EQ(ReadFileText(path), "zone\ntxwo\nthree\na\nb\nfour\n");
    EXPECT_EQ(MarkedLines(Editor(), 0), (std::vector<int>{0, 1, 3, 4, 5}));
}

// The first save asks where; the second writes there again without asking.
// The file holds the text as UTF-8, NUL characters included, and no
// temporary file stays behind. A cancelled dialog writes nothing.
TEST_F(SrcViewTest, SavingTwiceAsksOnce)
{
    NewView(std::wstring(L"caf\u00e9 \u4e2d\n", 7) + std::wstring(1, L'\0') + L"end\n", "Python");
    {
        guitest::ModalAnswerer answers(wxID_CANCEL);
        EXPECT_FALSE(m_view->Save()) << "a cancelled dialog";
        EXPECT_EQ(answers.GetDialogCount() > 0, true);
    }
    EXPECT_TRUE(m_view->GetSavePath().empty());

    TypeAt(0, "#");
    const fs::path path = m_dir / "text.py";
    ASSERT_TRUE(m_view->SaveTo(wxString::FromUTF8(path.string())));
    const std::string first = "#caf\xc3\xa9 \xe4\xb8\xad\n" + std::string(1, '\0') + "end\n";
    EXPECT_EQ(ReadFileText(path), first);
    EXPECT_FALSE(Editor()->IsModified());

    TypeAt(Editor()->GetLength(), "more");
    {
        guitest::ModalAnswerer answers(wxID_CANCEL);
        EXPECT_TRUE(m_view->Save());
        EXPECT_EQ(answers.GetDialogCount(), 0) << "no second question";
    }
    EXPECT_EQ(ReadFileText(path), first + "more");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(m_dir))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file left";
}

// A save that fails is told, leaves the text unsaved (markers, button) and
// asks for a place again next time; the closing check then does not close.
// No file can be made in /proc, whoever runs the test.
TEST_F(SrcViewTest, AFailedSaveIsToldAndDoesNotCountAsSaved)
{
    // The workspace's own view, which its closing check asks.
    m_analysis = AnalysisBuilder(std::vector<std::uint8_t>{'x'}, L"script.txt")
                     .Build(GetTestApp().GetAnalysisEnvironment());
    m_panel = new ProjectPanel(&GetTestApp(), m_analysis, m_frame, nullptr, wxDefaultSize, false);
    m_frame->GetSizer()->Add(m_panel, 1, wxEXPAND);
    m_panel->CreateViews({VIEW_SOURCE});
    Offer(L"print(1)\n", "Python");
    m_view = dynamic_cast<SrcView*>(m_panel->GetView(VIEW_SOURCE));
    ASSERT_NE(m_view, nullptr);
    m_panel->SwitchView(VIEW_SOURCE, true, true);
    m_frame->Layout();
    guitest::Flush();

    TypeAt(0, "#");
    {
        guitest::ModalAnswerer answers(wxID_OK);
        EXPECT_FALSE(m_view->SaveTo("/proc/a.py"));
        ASSERT_EQ(answers.GetMessages().size(), 1u);
        EXPECT_EQ(answers.GetMessages()[0].title, "Error");
        EXPECT_TRUE(answers.GetMessages()[0].text.StartsWith("Could not save to file /proc/a.py"))
            << answers.GetMessages()[0].text;
    }
    EXPECT_FALSE(fs::exists("/proc/a.py"));
    EXPECT_TRUE(Editor()->IsModified());
    EXPECT_EQ(m_view->GetStatusText(), " ");
    EXPECT_TRUE(m_view->GetSaveButton()->IsEnabled());
    EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{0}));
    EXPECT_TRUE(MarkedLines(Editor(), 0).empty());
    EXPECT_TRUE(m_view->GetSavePath().empty()) << "the next save asks again";

    // Closing: Yes to saving, to a file whose folder is gone: the save fails
    // and the workspace stays open.
    const fs::path folder = m_dir / "folder";
    fs::create_directories(folder);
    ASSERT_TRUE(m_view->SaveTo(wxString::FromUTF8((folder / "a.py").string())));
    TypeAt(0, "#");
    fs::remove_all(folder);
    guitest::ModalAnswerer answers(wxID_YES);
    EXPECT_FALSE(m_panel->CanClose(true));
    const auto& told = answers.GetMessages();
    ASSERT_EQ(told.size(), 3u);
    EXPECT_TRUE(told[0].text.StartsWith("The document")) << told[0].text;
    EXPECT_TRUE(told[1].text.StartsWith("Could not save to file")) << told[1].text;
    EXPECT_TRUE(told[2].text.Contains("could not be saved")) << told[2].text;
    EXPECT_EQ(m_view->GetStatusText(), " ");
}

// Transform works on the selection, or the whole text when nothing is
// selected; until the transform dialog exists the command says so. The
// right-click menu is the workspace's string menu with the transform last.
TEST_F(SrcViewTest, TransformTakesTheWholeTextWithoutSelection)
{
    // The transforms are Python classes.
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    NewView(L"alpha beta\ngamma\n", "Python");
    Editor()->SetEmptySelection(3);
    wxBitmapButton* button = m_view->GetTransformButton();
    guitest::UserInput input;
    input.Click(button, wxPoint(button->GetClientSize().x / 2, button->GetClientSize().y / 2));
    EXPECT_EQ(m_view->GetTransformStart(), 0);
    EXPECT_EQ(m_view->GetTransformEnd(), Editor()->GetLength());
    EXPECT_EQ(Editor()->GetSelectedText(), "alpha beta\ngamma\n");
    TransformDialog* dialog = m_view->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->IsTextMode());
    EXPECT_EQ(dialog->GetOutput()->GetSize(), std::uint64_t(Editor()->GetLength()));

    // A second transform replaces the first dialog; "In Place" puts the
    // output in place of the selected text.
    Editor()->SetSelection(6, 10);
    EXPECT_TRUE(m_view->Transform());
    EXPECT_EQ(m_view->GetTransformStart(), 6);
    EXPECT_EQ(m_view->GetTransformEnd(), 10);
    dialog = m_view->GetTransformDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->GetOutput()->GetSize(), 4u);
    dialog->GetChainControl()->InsertTransform(dialog->GetChainControl()->GetTransformer()->GetTransform("rot13"), 0,
                                               {});
    wxWindow* inPlace = dialog->FindWindow(TransformDialog::ID_IN_PLACE);
    ASSERT_TRUE(guitest::WaitFor([&] { return inPlace->IsEnabled() && !dialog->IsPreviewRunning(); },
                                 std::chrono::seconds(30)));
    guitest::ClickMiddle(input, inPlace);
    EXPECT_TRUE(guitest::WaitFor([&] { return m_view->GetTransformDialog() == nullptr; }));
    EXPECT_EQ(Editor()->GetText(), "alpha orgn\ngamma\n");
    EXPECT_EQ(Editor()->GetSelectedText(), "orgn");

    Editor()->SetSelection(6, 10);
    std::unique_ptr<wxMenu> menu = m_view->BuildContextMenu();
    ASSERT_NE(menu, nullptr);
    auto* data = dynamic_cast<wxStringClientData*>(menu->GetClientObject());
    ASSERT_NE(data, nullptr) << "the workspace's string menu";
    EXPECT_EQ(data->GetData(), "orgn");
    ASSERT_GT(menu->GetMenuItemCount(), 0u);
    const wxMenuItem* last = menu->FindItemByPosition(menu->GetMenuItemCount() - 1);
    EXPECT_EQ(last->GetItemLabelText(), "Transform string ...");
    EXPECT_EQ(last->GetId(), m_view->GetTransformStringId());
    wxCommandEvent chosen(wxEVT_MENU, last->GetId());
    m_view->GetEventHandler()->ProcessEvent(chosen);
    ASSERT_NE(m_view->GetTransformDialog(), nullptr);
    guitest::ClickMiddle(input, m_view->GetTransformDialog()->FindWindow(wxID_CANCEL));
    EXPECT_TRUE(guitest::WaitFor([&] { return m_view->GetTransformDialog() == nullptr; }));
    EXPECT_EQ(Editor()->GetText(), "alpha orgn\ngamma\n") << "Cancel changes nothing";
    Editor()->SetEmptySelection(2);
    EXPECT_EQ(m_view->BuildContextMenu(), nullptr) << "no menu without selected text";

    Editor()->SetSavePoint(); // the edit counts as saved: the next text comes in without a question
    Offer(L"", "Python");
    ASSERT_EQ(Editor()->GetLength(), 0);
    guitest::ModalAnswerer answers(wxID_OK);
    EXPECT_TRUE(m_view->Transform());
    ASSERT_EQ(answers.GetMessages().size(), 1u);
    EXPECT_EQ(answers.GetMessages()[0].text, "Nothing selected !");
}

// Search steps from match to match in either direction and stops at the
// end of the text ("Text not found", no wrap); the next step finds the last
// match again.
TEST_F(SrcViewTest, SearchStopsAtTheEndsWithoutWrap)
{
    NewView(L"one two\nTwo one two\n", "Python");
    StatusLog log;
    m_view->GetFindData().SetFindString("two");
    m_view->GetFindData().SetFlags(wxFR_DOWN | wxFR_MATCHCASE);
    Editor()->SetEmptySelection(0);
    const auto selection = [&] { return std::make_pair(Editor()->GetSelectionStart(), Editor()->GetSelectionEnd()); };
    struct Step
    {
        bool next;
        std::pair<int, int> selected;
        const char* status;
    };
    const Step steps[] = {
        {true, {4, 7}, ""},
        {true, {16, 19}, ""},
        {true, {16, 16}, "Text not found"},
        {true, {16, 19}, ""},
        {false, {4, 7}, ""},
        {false, {7, 7}, "Text not found"},
        {false, {4, 7}, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << (s.next ? "next " : "previous ") << s.selected.first);
        log.messages.clear();
        EXPECT_TRUE(s.next ? m_view->FindNext() : m_view->FindPrevious());
        EXPECT_EQ(selection(), s.selected);
        EXPECT_EQ(log.messages, (std::vector<wxString>{s.status}));
    }

    // Without match case "Two" counts; the find dialog takes the selected
    // text and searches from the selection.
    Editor()->SetSelection(0, 3);
    guitest::UserInput input;
    guitest::WhenModal dialogs([&](wxDialog* dialog) {
        input.Key(WXK_RETURN);
        guitest::WaitFor([&] { return !dialog->IsModal(); }, std::chrono::seconds(5));
    });
    m_view->GetFindData().SetFlags(wxFR_DOWN);
    EXPECT_TRUE(m_view->Find());
    EXPECT_EQ(m_view->GetFindData().GetFindString(), "one");
    EXPECT_EQ(selection(), std::make_pair(0, 3));
    m_view->GetFindData().SetFindString("two");
    EXPECT_TRUE(m_view->FindNext());
    EXPECT_TRUE(m_view->FindNext());
    EXPECT_EQ(selection(), std::make_pair(8, 11));
}

// Unsaved edits: a language change only colours the text; a new text of
// the analysis asks before it replaces them (No keeps them and says so,
// Yes loads it); the same text again asks nothing; without edits a new text
// simply replaces the old one.
TEST_F(SrcViewTest, UnsavedEditsAreKeptUnlessTheUserSaysOtherwise)
{
    NewView(L"x = 1\n", "Python");
    TypeAt(0, "y");
    const std::string edited = "yx = 1\n";
    ASSERT_EQ(EditorText(Editor()), edited);

    PickLanguage("Json");
    EXPECT_EQ(EditorText(Editor()), edited);
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_JSON);
    EXPECT_TRUE(Editor()->IsModified());
    PickLanguage("<None>");
    EXPECT_EQ(EditorText(Editor()), edited);
    EXPECT_EQ(Editor()->GetLexer(), wxSTC_LEX_PYTHON);

    struct Case
    {
        const char* name;
        const wchar_t* offered;
        int answer;
        std::size_t questions;
        std::string after;
        bool modified;
    };
    const Case cases[] = {
        {"same text again", L"x = 1\n", wxID_YES, 0, edited, true},
        {"new text, No", L"x = 2\n", wxID_NO, 1, edited, true},
        {"new text, Yes", L"x = 3\n", wxID_YES, 1, "x = 3\n", false},
        {"no edits", L"x = 4\n", wxID_NO, 0, "x = 4\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusLog log;
        guitest::ModalAnswerer answers(c.answer);
        Offer(c.offered, "Python");
        EXPECT_EQ(answers.GetMessages().size(), c.questions);
        EXPECT_EQ(EditorText(Editor()), c.after);
        EXPECT_EQ(Editor()->IsModified(), c.modified);
        EXPECT_EQ(m_view->GetSaveButton()->IsEnabled(), c.modified);
        if (c.answer == wxID_NO && c.questions) {
            EXPECT_EQ(answers.GetMessages()[0].title, "Source text changed");
            ASSERT_FALSE(log.messages.empty());
            EXPECT_TRUE(log.messages.back().Contains("keeps your edits")) << log.messages.back();
        }
    }
    EXPECT_FALSE(Editor()->CanUndo()) << "a loaded text starts a new history";
}

} // namespace

} // namespace srcview_test
