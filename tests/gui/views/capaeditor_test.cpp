// The capa view's rule editor: change marks through typing, pasting, saves
// and undo; the line-number margin; standard rules shown read-only; the
// questions over unsaved edits and over files outside the rule folders;
// saves that fail or are refused; the rescan a save starts; rule files the
// scan could not read; and the browser deleting the edited file.
#include "engine/capa/capa.h"
#include "engine/core/file.h"
#include "gui/toolkit/changemarks.h"
#include "gui/views/capaview.h"
#include "tests/support/dialoginput.h"
#include "tests/support/editortext.h"
#include "tests/support/heldrun.h"
#include "tests/support/ruleview.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/clipbrd.h>
#include <wx/dirctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace capaeditor_test {

namespace {

namespace fs = std::filesystem;
using testsupport::CapaRulesFolder;
using testsupport::CapaViewWindow;
using testsupport::EditorText;
using testsupport::MarkedLines;
using testsupport::ReadFileText;

// The view takes and returns paths as wxString, so each comparison with a path of the tests goes
// through this one conversion.
wxString Wide(const fs::path& path)
{
    return wxString(path.wstring());
}

// Rules in these tests match or miss by this text: "marker" and "marker text" occur in it,
// "absent" does not. Changing the wording can turn a matching rule into a missing one, which the
// rescan test would notice.
const std::string kBytes = "capa editor test: a marker text in the file\n";
// The two questions differ in a single word, capa or yaml. ShowRuleInEditor is expected to ask
// this one, OpenYamlFile and the browser's delete the other, so a test can tell which path raised
// the dialog.
const wxString kRuleQuestion =
    "The current capa file has not been saved... are you sure you want to open another file ?";
const wxString kYamlQuestion =
    "The current yaml file has not been saved... are you sure you want to open another file ?";

// A file-scope rule on a substring of the analysed bytes, or not.
std::string Rule(const std::string& name, const std::string& substring)
{
    // Tests address the lines of this text by number, counted from 0 as the editor does: 0 is
    // "rule:", 1 "meta:", 2 the name, 3 the namespace, 5 the author and 10 the substring. Adding
    // or moving a line here shifts the expected marks. Both arguments go in unescaped, so a quote
    // in the substring would end the YAML string early.
    return "rule:\n"
           "  meta:\n"
           "    name: " + name + "\n"
           "    namespace: test/editor\n"
           "    authors:\n"
           "      - tester\n"
           "    scopes:\n"
           "      static: file\n"
           "      dynamic: file\n"
           "  features:\n"
           "    - substring: \"" + substring + "\"\n";
}

// A rule entry made by the caller, as the workspace's commands make them.
struct Entry
{
    Entry(const std::string& name, const fs::path& file)
    {
        definition.name = name;
        definition.file = file;
        // The evaluation points at the definition beside it in the same object. A copied Entry
        // would still point at the definition it was copied from, so the tests build each Entry in
        // place and keep it while the view uses it.
        evaluation.rule = &definition;
    }
    zefra::capa::RuleDefinition definition;
    zefra::capa::RuleEvaluation evaluation;
};

class CapaEditorTest : public testing::Test
{
protected:
    // Replaces any window still open, since emplace destroys the old value first. The helpers
    // return void because the fatal ASSERT macros need that; such a failure ends the helper, not
    // the test that called it.
    void OpenWindow()
    {
        m_window.emplace(m_folder, std::make_shared<zefra::FileBuffer>(
                                       std::vector<std::uint8_t>(kBytes.begin(), kBytes.end()), L"capa.bin", L""));
        View()->BuildControls();
        guitest::Flush();
        ASSERT_NE(Editor(), nullptr);
    }
    // A window whose editor holds `relative` (written with `text`).
    void Open(const fs::path& relative, const std::string& text)
    {
        // The file has to be on disk before the view is asked to load it. Its path is kept in
        // m_file, against which the tests later check the file's content and the path the view
        // reports.
        m_file = m_folder.Write(relative, text);
        OpenWindow();
        ASSERT_TRUE(View()->OpenYamlFile(Wide(m_file)));
    }
    CapaView* View() const { return m_window->View(); }
    wxStyledTextCtrl* Editor() const { return View()->GetEditor(); }
    bool SaveEnabled() const { return View()->GetSaveButton()->IsEnabled(); }

    // Counts lines from 0. The focus comes first because typed keys go to the focused control, and
    // GotoPos leaves no selection, so the text is inserted before the line break and replaces
    // nothing.
    void TypeAtEndOf(int line, const wxString& text)
    {
        ASSERT_TRUE(m_input.Focus(Editor()));
        Editor()->GotoPos(Editor()->GetLineEndPosition(line));
        m_input.Type(text);
    }
    // The editor has the focus before the click, as it would for a user who has just typed, so the
    // save goes through the button's own event and not through a direct call.
    void ClickSave()
    {
        ASSERT_TRUE(m_input.Focus(Editor()));
        guitest::ClickMiddle(m_input, View()->GetSaveButton());
    }

    // Declared before the window, so it is destroyed after it: the view never outlives the folder
    // its rules come from. One folder serves all rounds of a test, while the window is made anew
    // for each.
    CapaRulesFolder m_folder;
    std::optional<CapaViewWindow> m_window;
    guitest::UserInput m_input;
    fs::path m_file;
};

// --- change marks and the line-number margin ----------------------------------------------

TEST_F(CapaEditorTest, MarksFollowTypingPastingSavingAndUndo)
{
    Open("user/capa/marks.yml", Rule("marks", "absent"));
    EXPECT_TRUE(MarkedLines(Editor(), changemarks::kUnsaved).empty());
    EXPECT_FALSE(SaveEnabled());

    TypeAtEndOf(1, " ");
    EXPECT_EQ(MarkedLines(Editor(), changemarks::kUnsaved), (std::vector<int>{1}));
    EXPECT_TRUE(SaveEnabled());

    // Three lines pasted at the end of line 3 mark the lines they span.
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object, so it is not deleted here.
        wxTheClipboard->SetData(new wxTextDataObject("# one\n# two\n# three"));
        wxTheClipboard->Close();
    }
    ASSERT_TRUE(m_input.Focus(Editor()));
    Editor()->GotoPos(Editor()->GetLineEndPosition(3));
    m_input.Key('V', wxMOD_CONTROL);
    EXPECT_EQ(MarkedLines(Editor(), changemarks::kUnsaved), (std::vector<int>{1, 3, 4, 5}));

    // The count is read before the click. Read afterwards, it could already include the run the
    // save started, and the wait would then look for one that never comes.
    const int runs = m_window->GetFinishedRuns();
    ClickSave();
    ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
    EXPECT_EQ(ReadFileText(m_file), EditorText(Editor()));
    // A save turns the unsaved marks into saved ones on the same lines and does not clear them.
    EXPECT_EQ(MarkedLines(Editor(), changemarks::kSaved), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_TRUE(MarkedLines(Editor(), changemarks::kUnsaved).empty());
    EXPECT_FALSE(SaveEnabled());

    // A line without a mark so far: the paste pushed the author's line from 5 to 7.
    TypeAtEndOf(7, " ");
    EXPECT_EQ(MarkedLines(Editor(), changemarks::kUnsaved), (std::vector<int>{7}));
    ASSERT_TRUE(m_input.Focus(Editor()));
    // Undo stops as soon as the editor is back at its save point, where IsModified turns false.
    // Further steps would undo the paste that was already saved. The limit of ten keeps a failure
    // from looping forever.
    for (int i = 0; i < 10 && Editor()->IsModified(); ++i)
        m_input.Key('Z', wxMOD_CONTROL);
    ASSERT_FALSE(Editor()->IsModified());
    EXPECT_TRUE(MarkedLines(Editor(), changemarks::kUnsaved).empty());
    EXPECT_EQ(MarkedLines(Editor(), changemarks::kSaved), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_FALSE(SaveEnabled());
}

TEST_F(CapaEditorTest, LineNumberMarginWidensAtAHundredLines)
{
    // The line count is one more than the number of line breaks, so 98 breaks give 99 lines, the
    // last count with two digits.
    Open("user/capa/long.yml", std::string(98, '\n'));
    ASSERT_EQ(Editor()->GetLineCount(), 99);
    // The margin is as wide as the highest line number with one more digit as padding: "990" for
    // 99 lines, "1000" for 100. The width is measured in the margin's own style, so the check
    // holds for any font.
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "990"));
    ASSERT_TRUE(m_input.Focus(Editor()));
    Editor()->DocumentEnd();
    m_input.Key(WXK_RETURN);
    ASSERT_EQ(Editor()->GetLineCount(), 100);
    EXPECT_EQ(Editor()->GetMarginWidth(0), Editor()->TextWidth(wxSTC_STYLE_LINENUMBER, "1000"));
}

// --- showing rules and opening files --------------------------------------------------------

TEST_F(CapaEditorTest, AStandardRuleIsReadOnlyAndAUserRuleWritableAgain)
{
    // The folder decides the kind of rule: one under data/capa is loaded as read-only, one under
    // user/capa stays writable. The checks on IsReadOnly below make sure of this before the editor
    // is tested.
    const fs::path standard = m_folder.Write("data/capa/standard.yml", Rule("standard rule", "marker"));
    m_file = m_folder.Write("user/capa/mine.yml", Rule("my rule", "absent"));
    OpenWindow();
    ASSERT_TRUE(m_window->RunCapa());
    // Both evaluations below are looked up in this scan, so it is kept in a variable for as long
    // as they are used.
    const auto scan = m_window->Analysis()->GetAnnotation<zefra::CapaScan>();
    ASSERT_TRUE(scan);
    const zefra::capa::RuleEvaluation* shipped = scan->GetRule("standard rule");
    const zefra::capa::RuleEvaluation* mine = scan->GetRule("my rule");
    ASSERT_TRUE(shipped && mine);
    ASSERT_TRUE(shipped->rule->IsReadOnly());
    ASSERT_FALSE(mine->rule->IsReadOnly());

    // No dialog is expected in this test. Should one appear, it is answered with No and counted,
    // so the test fails on the count and does not hang on an open dialog.
    guitest::ModalAnswerer answerer(wxID_NO);
    ASSERT_TRUE(View()->ShowRuleInEditor(*shipped));
    // A standard rule leaves the current path empty, so there is no file a save could go to; the
    // label shows a fixed text in place of the path.
    EXPECT_TRUE(View()->GetCurrentFilePath().empty());
    EXPECT_EQ(View()->GetPathLabel()->GetLabel(), "Standard Capa ruleset (READ-ONLY)");
    EXPECT_EQ(EditorText(Editor()), shipped->rule->GetRuleText());
    EXPECT_EQ(View()->GetCurrentRuleName(), "standard rule");
    EXPECT_TRUE(Editor()->GetReadOnly());
    EXPECT_FALSE(Editor()->IsModified());
    // Loading the text must not be an undoable step, or Ctrl+Z would bring back what the editor
    // held before.
    EXPECT_FALSE(Editor()->CanUndo());
    EXPECT_TRUE(MarkedLines(Editor(), changemarks::kUnsaved).empty());
    // Typing changes nothing, and there is nothing to save.
    TypeAtEndOf(0, "x");
    EXPECT_EQ(EditorText(Editor()), shipped->rule->GetRuleText());
    EXPECT_FALSE(SaveEnabled());
    EXPECT_EQ(ReadFileText(standard), Rule("standard rule", "marker"));

    // Going from a read-only rule to a writable one has to lift the editor's read-only state
    // again. No question comes, since the typing above changed nothing.
    ASSERT_TRUE(View()->ShowRuleInEditor(*mine));
    EXPECT_EQ(answerer.GetDialogCount(), 0);
    EXPECT_FALSE(Editor()->GetReadOnly());
    EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
    EXPECT_EQ(View()->GetPathLabel()->GetLabel(), Wide(m_file));
    EXPECT_EQ(EditorText(Editor()), Rule("my rule", "absent"));
    TypeAtEndOf(0, " ");
    EXPECT_TRUE(SaveEnabled());

    // The rule shown again: nothing happens, not even a question, though
    // the file changed on disk.
    m_folder.Write("user/capa/mine.yml", Rule("my rule", "changed"));
    const std::string edited = EditorText(Editor());
    EXPECT_TRUE(View()->ShowRuleInEditor(*mine));
    EXPECT_EQ(answerer.GetDialogCount(), 0);
    EXPECT_EQ(EditorText(Editor()), edited);
}

// Runs four rounds, each of the two ways to open something with each of the two answers. Every
// round starts from fresh files and a new window, so no edit or answer carries over.
TEST_F(CapaEditorTest, UnsavedEditsAreDroppedOnlyWhenTheUserSaysYes)
{
    struct Case
    {
        const char* name;
        wxString question;
        std::function<bool(CapaView*, const Entry&)> open;
    };
    const Case cases[] = {
        {"a file", kYamlQuestion,
         [](CapaView* view, const Entry& other) { return view->OpenYamlFile(Wide(other.definition.file)); }},
        {"a rule", kRuleQuestion,
         [](CapaView* view, const Entry& other) { return view->ShowRuleInEditor(other.evaluation); }},
    };
    for (const Case& c : cases) {
        for (const int answer : {wxID_NO, wxID_YES}) {
            SCOPED_TRACE(std::string(c.name) + (answer == wxID_YES ? ", Yes" : ", No"));
            m_file = m_folder.Write("user/capa/first.yml", Rule("first", "absent"));
            // Entries made by hand are enough here: the view needs only the rule's name and file
            // to show it, so no scan has to run.
            const Entry first("first", m_file);
            const Entry second("second", m_folder.Write("user/capa/second.yml", Rule("second", "absent")));
            OpenWindow();
            ASSERT_TRUE(View()->ShowRuleInEditor(first.evaluation));
            TypeAtEndOf(2, "  # edited");
            const std::string edited = EditorText(Editor());

            // Created after the first rule is shown and edited, so that it records only the
            // question raised by opening the second one.
            guitest::ModalAnswerer answerer(answer);
            const bool opened = c.open(View(), second);
            ASSERT_EQ(answerer.GetMessages().size(), 1u);
            EXPECT_EQ(answerer.GetMessages()[0].title, "Please confirm");
            EXPECT_EQ(answerer.GetMessages()[0].text, c.question);
            // Holds for both answers: Yes drops the edits and does not save them.
            EXPECT_EQ(ReadFileText(m_file), Rule("first", "absent"));
            EXPECT_EQ(opened, answer == wxID_YES);
            if (answer == wxID_NO) {
                EXPECT_EQ(EditorText(Editor()), edited);
                EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
                EXPECT_EQ(View()->GetCurrentRuleName(), "first");
                EXPECT_TRUE(SaveEnabled());
            } else {
                EXPECT_EQ(EditorText(Editor()), Rule("second", "absent"));
                EXPECT_EQ(View()->GetCurrentFilePath(), Wide(second.definition.file));
                EXPECT_EQ(View()->GetPathLabel()->GetLabel(), Wide(second.definition.file));
                EXPECT_FALSE(SaveEnabled());
                EXPECT_TRUE(MarkedLines(Editor(), changemarks::kUnsaved).empty());
            }
            // The window goes before the entries do, as these were handed to the view by reference
            // and end with the round.
            m_window.reset();
        }
    }
}

// One path does not exist; the other exists but is a directory, so a mere test for existence would
// not catch it.
TEST_F(CapaEditorTest, AFileThatCannotBeLoadedChangesNothing)
{
    Open("user/capa/kept.yml", Rule("kept", "absent"));
    TypeAtEndOf(2, "  # kept");
    const std::string edited = EditorText(Editor());
    fs::create_directories(m_folder.UserRules() / "folder.yml");
    for (const fs::path& path : {m_folder.UserRules() / "missing.yml", m_folder.UserRules() / "folder.yml"}) {
        SCOPED_TRACE(path.string());
        // Yes would allow the edits to be dropped. That they survive therefore shows that the
        // failed load protects them, not the user's answer.
        guitest::ModalAnswerer answerer(wxID_YES);
        const Entry entry("elsewhere", path);
        EXPECT_FALSE(View()->OpenYamlFile(Wide(path)));
        EXPECT_FALSE(View()->ShowRuleInEditor(entry.evaluation));
        EXPECT_EQ(EditorText(Editor()), edited);
        EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
        EXPECT_EQ(View()->GetPathLabel()->GetLabel(), Wide(m_file));
        // The text was opened as a file, which sets no rule name. The failed ShowRuleInEditor must
        // not leave "elsewhere" behind as the current rule.
        EXPECT_TRUE(View()->GetCurrentRuleName().empty());
        EXPECT_EQ(MarkedLines(Editor(), changemarks::kUnsaved), (std::vector<int>{2}));
        EXPECT_TRUE(SaveEnabled());
    }
}

// --- saving --------------------------------------------------------------------------------

TEST_F(CapaEditorTest, SavingOutsideTheRuleFoldersAsksFirst)
{
    // The paths probe how the folder is compared. "user/capa2" begins with the same letters as
    // "user/capa" but is another folder, and "user/capa/../capa2" lies outside only once the ".."
    // is resolved. Subfolders such as "user/capa/sub" count as inside.
    const struct
    {
        const char* file;
        bool asks;
    } cases[] = {
        {"user/capa2/r.yml", true},       {"elsewhere/r.yml", true},      {"user/r.yml", true},
        {"user/capa/../capa2/r.yml", true}, {"user/capa/sub/r.yml", false}, {"data/capa/r.yml", false},
    };
    for (const auto& c : cases) {
        for (const int answer : {wxID_NO, wxID_YES}) {
            SCOPED_TRACE(std::string(c.file) + (answer == wxID_YES ? ", Yes" : ", No"));
            Open(c.file, Rule("outside", "absent"));
            TypeAtEndOf(1, " ");
            const std::string edited = EditorText(Editor());
            guitest::ModalAnswerer answerer(answer);
            const int runs = m_window->GetFinishedRuns();
            // Called directly and not through the button, because the return value is checked too.
            const bool saved = View()->OnSaveRule();
            // Where no question is asked the answer has no effect: "user/capa/sub/r.yml" is
            // written even in the round prepared with No.
            const bool writes = !c.asks || answer == wxID_YES;
            // Where a rescan is expected the wait may last up to a minute and ends with the run.
            // Where none is, 300 ms must pass without one, which keeps the refused cases short.
            EXPECT_EQ(m_window->WaitForRunsAfter(runs, std::chrono::milliseconds(writes ? 60000 : 300)), writes);
            ASSERT_EQ(answerer.GetMessages().size(), c.asks ? 1u : 0u);
            if (c.asks) {
                EXPECT_EQ(answerer.GetMessages()[0].title, "Please confirm");
                EXPECT_EQ(answerer.GetMessages()[0].text,
                          "The current yaml is not saved in data/capa dir and will be ignored, continue saving?");
            }
            EXPECT_EQ(saved, writes);
            EXPECT_EQ(ReadFileText(m_file), writes ? edited : Rule("outside", "absent"));
            EXPECT_EQ(SaveEnabled(), !writes);
            m_window.reset();
            // A case that asks nothing would run the same way with the second answer, so one round
            // is enough.
            if (!c.asks)
                break;
        }
    }
}

// Each case has a folder of its own, named after it, so that removing the parent folder in the
// second case takes nothing else with it.
TEST_F(CapaEditorTest, AFailedSaveKeepsTheFileAndTheText)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"read-only file",
         [](const fs::path& file) {
             fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         }},
        {"vanished folder", [](const fs::path& file) { fs::remove_all(file.parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(fs::path("user/capa") / c.name / "rule.yml", Rule("failing", "absent"));
        TypeAtEndOf(3, "  # unsaved");
        const std::string edited = EditorText(Editor());
        // Spoiled only after the file was opened and edited, so that the save is the first step to
        // fail.
        c.spoil(m_file);
        // Noted before the save, since the two cases are checked differently: an existing file
        // must keep its old text, and a vanished folder must not be created again by the failed
        // save.
        const bool existed = fs::exists(m_file);

        guitest::ModalAnswerer answerer(wxID_OK);
        const int runs = m_window->GetFinishedRuns();
        ClickSave();
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
        EXPECT_EQ(answerer.GetMessages()[0].text, "Could not save to file " + Wide(m_file));
        if (existed)
            EXPECT_EQ(ReadFileText(m_file), Rule("failing", "absent"));
        else
            EXPECT_FALSE(fs::exists(m_file.parent_path()));
        EXPECT_EQ(EditorText(Editor()), edited);
        // A failed save must not move the editor's save point. Otherwise the text would count as
        // saved and could be lost without a question.
        EXPECT_TRUE(Editor()->IsModified());
        EXPECT_TRUE(SaveEnabled());
        EXPECT_EQ(MarkedLines(Editor(), changemarks::kUnsaved), (std::vector<int>{3}));
        EXPECT_FALSE(m_window->WaitForRunsAfter(runs, std::chrono::milliseconds(300))) << "no rescan";
        m_window.reset();
    }
}

// A save while the analysis runs writes the file at once; the capa scan
// waits for the run and starts when it ends.
TEST_F(CapaEditorTest, ASaveWhileTheAnalysisRunsIsWrittenAndTheScanFollowsTheRun)
{
    Open("user/capa/busy.yml", Rule("busy", "absent"));
    TypeAtEndOf(2, "  # later");
    const std::string edited = EditorText(Editor());
    int runs = 0;
    {
        // Keeps an analysis running until the end of this block. The checks inside it see the
        // state during the run, those after it the state once the run has ended.
        HeldRun held(m_window->Analysis());
        guitest::ModalAnswerer answerer(wxID_OK);
        ClickSave();
        // The message is only evaluated when the check fails, so the first element is not read
        // from an empty list.
        EXPECT_TRUE(answerer.GetMessages().empty()) << answerer.GetMessages()[0].text;
        EXPECT_EQ(ReadFileText(m_file), edited) << "the edit waited for the run";
        EXPECT_FALSE(SaveEnabled());
        EXPECT_TRUE(View()->IsRescanWaiting());
        // Read while the held run is still going, so that run is not counted yet. It adds one when
        // it ends and the scan adds another: from 1 the count goes to 2 and then 3, which is why
        // the wait below starts from runs + 1.
        runs = m_window->GetFinishedRuns();
    }
    EXPECT_TRUE(m_window->WaitForRunsAfter(runs + 1));
    EXPECT_FALSE(View()->IsRescanWaiting());
    ASSERT_TRUE(m_window->Analysis()->HasAnnotation(zefra::MakeTag("CAPA")));
}

TEST_F(CapaEditorTest, ASaveRescansWithTheEditedRule)
{
    Open("user/capa/edit.yml", Rule("edited rule", "absent"));
    ASSERT_TRUE(m_window->RunCapa());
    ASSERT_TRUE(View()->GetScan());
    // Used only up to the save. The rescan gives a new result, in which the rule is looked up
    // again by its new name.
    const zefra::capa::RuleEvaluation* before = View()->GetScan()->GetRule("edited rule");
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(before->matches.empty());

    // The substring becomes one of the file's, and the rule is renamed.
    ASSERT_TRUE(m_input.Focus(Editor()));
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"absent", "marker text"},
                                   std::pair<const char*, const char*>{"edited rule", "renamed rule"}}) {
        // The search takes the first occurrence from the start of the text and returns -1 if there
        // is none. Typing over the selection replaces it, so for "absent" exactly the six
        // characters from start are exchanged.
        const int start = Editor()->FindText(0, Editor()->GetLength(), from);
        ASSERT_GE(start, 0);
        Editor()->SetSelection(start, start + static_cast<int>(std::string(from).size()));
        m_input.Type(to);
    }
    // Has to exist before the click to catch the message the save reports.
    StatusLog status;
    const int runs = m_window->GetFinishedRuns();
    ClickSave();
    ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
    EXPECT_NE(std::find(status.messages.begin(), status.messages.end(), "Capa rule file saved to " + Wide(m_file)),
              status.messages.end());
    ASSERT_TRUE(View()->GetScan());
    // The old name must be gone: the new scan replaces the earlier results and does not add to
    // them.
    EXPECT_EQ(View()->GetScan()->GetRule("edited rule"), nullptr);
    const zefra::capa::RuleEvaluation* after = View()->GetScan()->GetRule("renamed rule");
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(after->matches.empty());
}

// --- rule files the scan could not read -------------------------------------------------------

TEST_F(CapaEditorTest, RuleFilesThatCannotBeReadAreNamedWithTheirLine)
{
    // Line 5 of the YAML file breaks its syntax; the other is YAML, but no
    // rule (no name).
    const std::string yaml = "rule:\n  meta:\n    name: broken yaml\n    namespace: test\n    scopes: static: file\n";
    const std::string noName = "rule:\n  meta:\n    namespace: test\n  features:\n    - substring: \"x\"\n";
    // A readable rule beside the two broken files: it must not be counted among those left out.
    m_folder.Write("user/capa/good.yml", Rule("good", "marker"));
    const fs::path broken = m_folder.Write("user/capa/broken.yml", yaml);
    const fs::path nameless = m_folder.Write("user/capa/nameless.yml", noName);
    OpenWindow();
    for (const fs::path& edited : {broken, nameless}) {
        SCOPED_TRACE(edited.filename().string());
        ASSERT_TRUE(View()->OpenYamlFile(Wide(edited)));
        StatusLog status;
        ASSERT_TRUE(m_window->RunCapa());
        ASSERT_TRUE(View()->GetScan());
        const auto& errors = View()->GetScan()->GetLoadErrors();
        // Both files stay broken in each round, so both are reported whichever one is open in the
        // editor.
        ASSERT_EQ(errors.size(), 2u);
        const auto mine = std::find_if(errors.begin(), errors.end(), [&](const auto& e) { return e.file == edited; });
        ASSERT_NE(mine, errors.end());
        EXPECT_EQ(mine->line, edited == broken ? 5u : 1u);

        const wxString label = View()->GetStatusLabel()->GetLabel();
        EXPECT_TRUE(label.EndsWith(" (2 rule files left out: they could not be read)")) << label;
        const wxString tip = View()->GetStatusLabel()->GetToolTipText();
        // The tooltip names both files, while the marker checked below belongs only to the file in
        // the editor.
        for (const auto& error : errors)
            EXPECT_TRUE(tip.Contains(wxString::Format("%s(%u): %s", Wide(error.file), error.line,
                                                      wxString::FromUTF8(error.message))))
                << tip;
        const wxString said = wxString::Format("%s(%u): %s", Wide(edited), mine->line,
                                               wxString::FromUTF8(mine->message));
        EXPECT_NE(std::find(status.messages.begin(), status.messages.end(), said), status.messages.end()) << said;
        EXPECT_EQ(MarkedLines(Editor(), CapaView::kErrorMarker), (std::vector<int>{static_cast<int>(mine->line) - 1}));
        EXPECT_EQ(View()->GetErrorReason(static_cast<int>(mine->line) - 1), said);
    }

    // Mended: the note, the tooltip and the marker go.
    ASSERT_TRUE(View()->OpenYamlFile(Wide(broken)));
    m_folder.Write("user/capa/broken.yml", Rule("mended", "absent"));
    m_folder.Write("user/capa/nameless.yml", Rule("named", "absent"));
    ASSERT_TRUE(m_window->RunCapa());
    EXPECT_FALSE(View()->GetStatusLabel()->GetLabel().Contains("left out"));
    EXPECT_TRUE(View()->GetStatusLabel()->GetToolTipText().empty());
    EXPECT_TRUE(MarkedLines(Editor(), CapaView::kErrorMarker).empty());
    EXPECT_EQ(View()->GetErrorReason(4), "");
}

// --- the browser --------------------------------------------------------------------------------

TEST_F(CapaEditorTest, TheBrowserSpeaksOfCapaFilesAndStartsInTheCapaFolder)
{
    OpenWindow();
    guitest::ClickMiddle(m_input, View()->GetToggleBrowserButton());
    wxGenericDirCtrl* browser = View()->GetBrowser();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->GetPath(), Wide(m_window->Analysis()->GetEnvironment()->ResolveDataPath("capa")));
    EXPECT_EQ(browser->GetFilter(), "YAML files (*.yml; *.yaml)|*.yml;*.yaml|All files (*.*)|*.*");
    const std::pair<int, const char*> tips[] = {
        {CapaView::ID_USER_DIRECTORY, "Select the capa folder inside your USER data dir"},
        {CapaView::ID_ADD_FILE, "Create a new empty Capa yaml file in the selected directory"},
        {CapaView::ID_ADD_DIRECTORY, "Create a new directory"},
        {CapaView::ID_DELETE_FILE, "Delete selected Yaml file"},
    };
    for (const auto& [id, tip] : tips) {
        ASSERT_NE(View()->GetBrowserButton(id), nullptr) << id;
        EXPECT_EQ(View()->GetBrowserButton(id)->GetToolTipText(), tip);
    }
    // The title has no accessor used here, so it is looked for among the siblings of one of the
    // buttons. The cast gives null for the children that are not static texts, and these are
    // skipped.
    const wxWindowList& children = View()->GetBrowserButton(CapaView::ID_ADD_FILE)->GetParent()->GetChildren();
    EXPECT_TRUE(std::any_of(children.begin(), children.end(), [](wxWindow* child) {
        auto* text = dynamic_cast<wxStaticText*>(child);
        return text && text->GetLabel() == "Capa files browser";
    }));
}

// The third case answers the second question with No, which calls off the whole deletion although
// the first question was answered with Yes.
TEST_F(CapaEditorTest, DeletingTheEditedFileLetsGoOfIt)
{
    struct Case
    {
        const char* name;
        bool edited;
        int leave; // the answer to leaving the unsaved edits
    };
    const Case cases[] = {{"no edits", false, wxID_YES}, {"edits left", true, wxID_YES}, {"edits kept", true, wxID_NO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open("user/capa/doomed.yml", Rule("doomed", "absent"));
        guitest::ClickMiddle(m_input, View()->GetToggleBrowserButton());
        ASSERT_NE(View()->GetBrowser(), nullptr);
        // The delete button acts on the browser's selection, so the edited file has to be selected
        // there first.
        View()->RevealInBrowser(Wide(m_file));
        if (c.edited)
            TypeAtEndOf(1, " ");
        const std::string text = EditorText(Editor());

        std::vector<wxString> questions;
        // Chooses the answer by the text of the question: Yes to the deletion itself, the case's
        // own answer to the one over unsaved edits. A dialog of another kind is recorded as an
        // empty text, so the comparison with the expected questions fails.
        guitest::ModalAnswerer answers([&](wxDialog* dialog) {
            auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
            questions.push_back(box ? box->GetMessage() : wxString());
            return box && box->GetMessage().StartsWith("Really delete") ? int(wxID_YES) : c.leave;
        });
        const int runs = m_window->GetFinishedRuns();
        guitest::ClickMiddle(m_input, View()->GetBrowserButton(CapaView::ID_DELETE_FILE));
        // The order counts: the deletion is confirmed first, and the unsaved edits are asked about
        // only if there are any.
        std::vector<wxString> expected{"Really delete " + Wide(m_file) + " ?"};
        if (c.edited)
            expected.push_back(kYamlQuestion);
        EXPECT_EQ(questions, expected);
        if (c.leave == wxID_NO) {
            EXPECT_EQ(ReadFileText(m_file), Rule("doomed", "absent"));
            EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
            EXPECT_EQ(EditorText(Editor()), text);
            m_window.reset();
            continue;
        }
        EXPECT_TRUE(m_window->WaitForRunsAfter(runs)) << "a rescan";
        EXPECT_FALSE(fs::exists(m_file));
        EXPECT_TRUE(View()->GetCurrentFilePath().empty());
        EXPECT_TRUE(View()->GetPathLabel()->GetLabel().empty());
        EXPECT_TRUE(EditorText(Editor()).empty());
        EXPECT_FALSE(SaveEnabled());

        // Typed into afterwards, a save writes nowhere.
        TypeAtEndOf(0, "rule:");
        // Even a user who agrees to everything gets no file: with no current path the save returns
        // false and the typed text stays modified.
        guitest::ModalAnswerer later(wxID_YES);
        EXPECT_FALSE(View()->OnSaveRule());
        EXPECT_FALSE(fs::exists(m_file));
        EXPECT_TRUE(Editor()->IsModified());
        m_window.reset();
    }
}

} // namespace

} // namespace capaeditor_test
