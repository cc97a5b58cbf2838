// The Yara view's rule editor: the parser's table of rule texts, the change
// marks through edits, saves and undo, the line-number margin, opening files
// (again, over unsaved edits, unreadable ones), saves that fail or are
// refused while the analysis runs, the rescan that follows a save, the
// compile error of a saved file, and pointing at a rule.
#include "engine/signatures/signatures.h"
#include "gui/views/sigview.h"
#include "tests/support/editortext.h"
#include "tests/support/heldrun.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"
#include "tests/support/ruleview.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace sigeditor_test {

namespace {

namespace fs = std::filesystem;
using testsupport::EditorText;
using testsupport::MarkedLines;
using testsupport::ReadFileText;
using testsupport::YaraRulesFolder;
using testsupport::YaraViewWindow;

// Goes through the wide form of the path, so the wxString is built without a narrow-character
// conversion in between.
wxString Wide(const fs::path& path)
{
    return wxString(path.wstring());
}

// The scanned bytes spell "hello yara" and a line feed. The rescan test relies on them holding
// "yara" but not "absent", so changing them changes which rules match.
const std::vector<std::uint8_t> kBytes = {'h', 'e', 'l', 'l', 'o', ' ', 'y', 'a', 'r', 'a', '\n'};

// Three patterns, none of them in kBytes.
const char* const kMarksRule = "rule marks {\n"
                               "    strings:\n"
                               "        $a = \"one\"\n"
                               "        $b = \"two\"\n"
                               "        $c = \"three\"\n"
                               "    condition:\n"
                               "        any of them\n"
                               "}\n";

// Holds one rules folder and, once Open or a test has built it, one window on that folder. Members
// are destroyed in reverse order, so the window goes before the folder it was given. The window is
// optional because the rule files are written first, and because tests that loop over cases drop
// it and build a fresh one for each.
class SignatureEditorTest : public testing::Test
{
protected:
    // A window on kBytes whose editor holds `relative` (written with `text`).
    void Open(const fs::path& relative, const std::string& text)
    {
        // The rule file is written before the window exists, so it is already in the folder when
        // the window is built on it. m_file keeps the full path for later checks against the disk.
        m_file = m_folder.Write(relative, text);
        // emplace destroys a window still held before it builds the next one.
        m_window.emplace(m_folder, kBytes);
        // A failed ASSERT returns from this helper only, not from the test that called it. The
        // macro also requires the helper to return void.
        ASSERT_TRUE(View()->OpenYaraFile(Wide(m_file)));
    }
    // Dereferences m_window, so it may be called only after Open or an emplace, and not after a
    // reset.
    SignatureView* View() const { return m_window->View(); }
    wxStyledTextCtrl* Editor() const { return View()->GetEditor(); }

    // The user types `text` at the end of `line` of the editor.
    void TypeAtEndOf(int line, const wxString& text)
    {
        // Keys go to the window that has the focus, so the editor must get it before anything is
        // typed.
        ASSERT_TRUE(m_input.Focus(Editor()));
        // The line counts from 0. The end position lies before the line break, so the text extends
        // that line and adds no new one.
        Editor()->GotoPos(Editor()->GetLineEndPosition(line));
        m_input.Type(text);
    }
    // The user clicks the editor's Save button.
    void ClickSave()
    {
        wxBitmapButton* save = View()->GetSaveButton();
        ASSERT_TRUE(m_input.Focus(Editor()));
        // The point is in the button's own client coordinates; half its width and height give the
        // centre.
        m_input.Click(save, wxPoint(save->GetClientSize().x / 2, save->GetClientSize().y / 2));
    }

    YaraRulesFolder m_folder;
    std::optional<YaraViewWindow> m_window;
    guitest::UserInput m_input;
    fs::path m_file;
};

// --- the parser ------------------------------------------------------------------------

struct ParserCase
{
    // Shown as the trace of a failing case.
    const char* name;
    const char* text;
    // Serves both as the rule to look up and as the stem of the file name. It must differ between
    // cases: opening the path that is already open does not reload it, so a repeated name could
    // leave the previous text in the editor.
    const char* identifier;
    // Empty when the parser must leave the identifier out of its table altogether.
    std::optional<RulePosition> expected;
};

const ParserCase kParserCases[] = {
    {"tag list after a colon",
     "rule tagged : tool odd\n"
     "{\n"
     "    meta:\n"
     "        author = \"me\"\n"
     "\n"
     "    condition:\n"
     "        true\n"
     "}\n",
     "tagged", RulePosition{0, 7, 3, 4, 8, false}},
    {"private, condition at column 0",
     "// the rules\n"
     "private rule hidden {\n"
     "condition:\n"
     "true\n"
     "}\n",
     "hidden", RulePosition{1, 4, 1, 0, 4, false}},
    {"condition indented by a tab",
     "rule tabbed {\n"
     "\tstrings:\n"
     "\t\t$a = \"x\"\n"
     "\tcondition:\n"
     "\t\t$a\n"
     "}\n",
     "tabbed", RulePosition{0, 5, 2, 1, 2, true}},
    {"\"strings:\" inside a text is no strings section",
     "rule wordy {\n"
     "    meta:\n"
     "        note = \"no strings: here\"\n"
     "    condition:\n"
     "        true\n"
     "}\n"
     "rule later {\n"
     "    strings:\n"
     "        $b = \"y\"\n"
     "    condition:\n"
     "        $b\n"
     "}\n",
     "wordy", RulePosition{0, 5, 2, 4, 8, false}},
    {"the next rule's strings section is not this rule's",
     "rule wordy {\n"
     "    condition:\n"
     "        true\n"
     "}\n"
     "rule later {\n"
     "    strings:\n"
     "        $b = \"y\"\n"
     "    condition:\n"
     "        $b\n"
     "}\n",
     "later", RulePosition{4, 9, 6, 4, 8, true}},
    {"two rules of one identifier: the later one",
     "rule twice {\n"
     "    condition:\n"
     "        true\n"
     "}\n"
     "\n"
     "rule twice {\n"
     "  strings:\n"
     "    $a = \"x\"\n"
     "  condition:\n"
     "    $a\n"
     "}\n",
     "twice", RulePosition{5, 10, 7, 2, 4, true}},
    {"global rule", "global rule g {\n    condition:\n        true\n}\n", "g", std::nullopt},
    {"no condition section", "rule nocond {\n    strings:\n        $a = \"x\"\n}\n", "nocond", std::nullopt},
    {"cut before its closing brace", "rule cut {\n    condition:\n        true\n", "cut", std::nullopt},
};

TEST_F(SignatureEditorTest, ParserFindsRulesByIdentifier)
{
    // An empty file is enough to get a window; the cases below are then opened one after another
    // in that same window. Nothing is typed, so there are no unsaved edits to ask about.
    Open("user/signatures/parse.yar", "");
    for (const ParserCase& c : kParserCases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_folder.Write(std::string("user/signatures/") + c.identifier + ".yar", c.text);
        ASSERT_TRUE(View()->OpenYaraFile(Wide(file)));
        const auto rules = View()->ParseCurrentRuleFile();
        const auto found = rules.find(c.identifier);
        // Compares presence both ways: a rule missing from the table and one that should not be
        // there both fail. Past this line an expected rule is known to be found, which makes the
        // dereference below valid.
        ASSERT_EQ(found != rules.end(), c.expected.has_value());
        // For an identifier that must be absent there is no position left to compare.
        if (!c.expected)
            continue;
        // Fields are compared one at a time, so a failure names the field that differs.
        const RulePosition& got = found->second;
        EXPECT_EQ(got.ruleLine, c.expected->ruleLine);
        EXPECT_EQ(got.endLine, c.expected->endLine);
        EXPECT_EQ(got.lastHeaderLine, c.expected->lastHeaderLine);
        EXPECT_EQ(got.conditionIndent, c.expected->conditionIndent);
        EXPECT_EQ(got.patternIndent, c.expected->patternIndent);
        EXPECT_EQ(got.hasStrings, c.expected->hasStrings);
    }
}

TEST_F(SignatureEditorTest, ParserSurvivesTextThatIsNoRuleFile)
{
    // 4000 pieces: each index divisible by 7 gives a 14-byte line with two bytes that are not
    // UTF-8 and a zero byte, the others an opened "rule x{". The explicit length 14 is needed,
    // since a string built from the bare literal would end at the zero byte. No piece holds a
    // closing brace, so no rule is ever complete and the table must be empty.
    std::string junk;
    for (int i = 0; i < 4000; ++i)
        junk += i % 7 ? std::string("rule x{") : std::string("\xff\xfe\0 condition\n", 14);
    Open("user/signatures/junk.yar", junk);
    EXPECT_TRUE(View()->ParseCurrentRuleFile().empty());
}

// --- change marks and the line-number margin ----------------------------------------------

TEST_F(SignatureEditorTest, MarksFollowEditsSavesAndUndo)
{
    // Marker 0 stands for lines changed and since saved, marker 1 for lines changed but not saved.
    // The test follows lines from one marker to the other.
    Open("user/signatures/marks.yar", kMarksRule);
    m_window->Run();
    EXPECT_TRUE(MarkedLines(Editor(), 0).empty());
    EXPECT_FALSE(View()->GetSaveButton()->IsEnabled());

    // The typed text is a YARA comment, so the rule still compiles when the save scans it again.
    for (int line : {2, 3, 4})
        TypeAtEndOf(line, " // x");
    EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(View()->GetSaveButton()->IsEnabled());

    // Read before the click, so that a rescan which ends quickly still counts as a new run.
    const int runs = m_window->GetFinishedRuns();
    ClickSave();
    ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
    EXPECT_EQ(ReadFileText(m_file), EditorText(Editor()));
    EXPECT_EQ(MarkedLines(Editor(), 0), (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(MarkedLines(Editor(), 1).empty());
    EXPECT_FALSE(View()->GetSaveButton()->IsEnabled());

    TypeAtEndOf(6, " // y");
    EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{6}));
    EXPECT_TRUE(View()->GetSaveButton()->IsEnabled());

    // Ctrl+Z until the text is back at the save point.
    ASSERT_TRUE(m_input.Focus(Editor()));
    // One undo step may take back one character or several, so the loop stops at the save point
    // and not after a fixed count. The limit of 10 ends it if undo never gets there; the assertion
    // after the loop then fails.
    for (int i = 0; i < 10 && Editor()->IsModified(); ++i)
        m_input.Key('Z', wxMOD_CONTROL);
    ASSERT_FALSE(Editor()->IsModified());
    EXPECT_TRUE(MarkedLines(Editor(), 1).empty());
    EXPECT_EQ(MarkedLines(Editor(), 0), (std::vector<int>{2, 3, 4}));
    EXPECT_FALSE(View()->GetSaveButton()->IsEnabled());
}

TEST_F(SignatureEditorTest, LineNumberMarginWidensWhenTheCountGainsADigit)
{
    // 97 line breaks make 98 lines, because the text after the last break counts as a line too.
    Open("user/signatures/long.yar", std::string(97, '\n'));
    ASSERT_EQ(Editor()->GetLineCount(), 98);
    const int at98 = Editor()->GetMarginWidth(0);
    EXPECT_GT(at98, 0);
    ASSERT_TRUE(m_input.Focus(Editor()));
    Editor()->DocumentEnd();
    std::vector<int> widths;
    // Three Returns lead to 99, 100 and 101 lines, so widths[0], widths[1] and widths[2] belong to
    // those counts. Only the step from 99 to 100 adds a digit and must widen the margin; the steps
    // on either side must leave it alone.
    for (int lines = 99; lines <= 101; ++lines) {
        m_input.Key(WXK_RETURN);
        ASSERT_EQ(Editor()->GetLineCount(), lines);
        widths.push_back(Editor()->GetMarginWidth(0));
    }
    EXPECT_EQ(widths[0], at98);
    EXPECT_GT(widths[1], widths[0]);
    EXPECT_EQ(widths[2], widths[1]);
}

// --- opening files ---------------------------------------------------------------------------

TEST_F(SignatureEditorTest, OpeningTheCurrentFileAgainNeitherAsksNorReloads)
{
    Open("user/signatures/same.yar", kMarksRule);
    // A single blank is enough to make the text differ from the file, so a reload would show up as
    // a lost edit.
    TypeAtEndOf(0, " ");
    const std::string edited = EditorText(Editor());
    // If the view did ask, No would refuse the opening and the dialog count would show it.
    guitest::ModalAnswerer answerer(wxID_NO);
    EXPECT_TRUE(View()->OpenYaraFile(Wide(m_file)));
    EXPECT_EQ(answerer.GetDialogCount(), 0);
    EXPECT_EQ(EditorText(Editor()), edited);
    EXPECT_TRUE(Editor()->IsModified());
}

TEST_F(SignatureEditorTest, UnsavedEditsAreDroppedOnlyWhenTheUserSaysYes)
{
    const std::string other = "rule other {\n    condition:\n        false\n}\n";
    // Both answers start from the same state: Open writes first.yar anew and builds a new window
    // in each round.
    for (const int answer : {wxID_NO, wxID_YES}) {
        SCOPED_TRACE(answer == wxID_YES ? "Yes" : "No");
        Open("user/signatures/first.yar", kMarksRule);
        const fs::path second = m_folder.Write("user/signatures/second.yar", other);
        TypeAtEndOf(1, " // edited");
        const std::string edited = EditorText(Editor());

        guitest::ModalAnswerer answerer(answer);
        const bool opened = View()->OpenYaraFile(Wide(second));
        // Exactly one question is expected. The assertion also guards the element access that
        // follows.
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Please confirm");
        EXPECT_EQ(answerer.GetMessages()[0].text,
                  "The current yara file has not been saved... are you sure you want to open another file ?");
        // Holds for both answers: Yes drops the edits without writing them to the first file, and
        // No leaves them in the editor only.
        EXPECT_EQ(ReadFileText(m_file), kMarksRule);
        if (answer == wxID_NO) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(EditorText(Editor()), edited);
            EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
            EXPECT_EQ(View()->GetPathLabel()->GetLabel(), Wide(m_file));
            EXPECT_TRUE(View()->GetSaveButton()->IsEnabled());
        } else {
            EXPECT_TRUE(opened);
            EXPECT_EQ(EditorText(Editor()), other);
            EXPECT_EQ(View()->GetCurrentFilePath(), Wide(second));
            EXPECT_EQ(View()->GetPathLabel()->GetLabel(), Wide(second));
            EXPECT_FALSE(View()->GetSaveButton()->IsEnabled());
            EXPECT_TRUE(MarkedLines(Editor(), 1).empty());
        }
        // The answerer is still in scope while the window closes with, after No, its edits
        // unsaved.
        m_window.reset();
    }
}

TEST_F(SignatureEditorTest, AFileThatCannotBeLoadedChangesNothing)
{
    Open("user/signatures/kept.yar", kMarksRule);
    TypeAtEndOf(2, " // kept");
    const std::string edited = EditorText(Editor());
    // A folder with a rule file's name: the path exists, yet it cannot be read as a file. It
    // covers a failure that a plain existence check would miss.
    fs::create_directories(m_folder.Path() / "user/signatures/folder.yar");
    const fs::path cases[] = {m_folder.Path() / "user/signatures/missing.yar",
                              m_folder.Path() / "user/signatures/folder.yar"};
    for (const fs::path& path : cases) {
        SCOPED_TRACE(path.string());
        // Yes is the answer that would permit dropping the edits. They must survive even so,
        // because the new file cannot be loaded.
        guitest::ModalAnswerer answerer(wxID_YES);
        EXPECT_FALSE(View()->OpenYaraFile(Wide(path)));
        EXPECT_EQ(EditorText(Editor()), edited);
        EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
        EXPECT_EQ(View()->GetPathLabel()->GetLabel(), Wide(m_file));
        EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{2}));
        EXPECT_TRUE(View()->GetSaveButton()->IsEnabled());
    }
}

// --- saving --------------------------------------------------------------------------------

TEST_F(SignatureEditorTest, AFailedSaveKeepsTheFileAndTheText)
{
    struct Case
    {
        const char* name;
        // Makes the file impossible to write; it runs after the edit is typed and before the save.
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
        // The case name becomes a folder name, so each case has a folder of its own. Removing the
        // second one leaves the read-only file of the first alone, and that file does not block
        // the next write.
        Open(fs::path("user/signatures") / c.name / "rules.yar", kMarksRule);
        // This run leaves the annotation that is checked at the end of the case.
        m_window->Run();
        TypeAtEndOf(3, " // unsaved");
        const std::string edited = EditorText(Editor());
        c.spoil(m_file);
        // Tells the cases apart: true for the read-only file, false once its folder is gone.
        const bool existed = fs::exists(m_file);

        guitest::ModalAnswerer answerer(wxID_OK);
        ClickSave();
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
        EXPECT_EQ(answerer.GetMessages()[0].text, "Could not save to file " + Wide(m_file));
        // The read-only file must keep its old content. A vanished folder must stay gone: the save
        // may not create it again.
        if (existed)
            EXPECT_EQ(ReadFileText(m_file), kMarksRule);
        else
            EXPECT_FALSE(fs::exists(m_file.parent_path()));
        EXPECT_EQ(EditorText(Editor()), edited);
        EXPECT_TRUE(Editor()->IsModified());
        EXPECT_TRUE(View()->GetSaveButton()->IsEnabled());
        EXPECT_EQ(MarkedLines(Editor(), 1), (std::vector<int>{3}));
        // No rescan: the results of the last run stand.
        EXPECT_FALSE(m_window->Analysis()->IsRunning());
        EXPECT_TRUE(m_window->Analysis()->HasAnnotation(zefra::Signatures::tag));
        m_window.reset();
    }
}

// A save while the analysis runs writes the file at once; only the rescan
// waits for the run, and starts when it ends.
TEST_F(SignatureEditorTest, ASaveWhileTheAnalysisRunsIsWrittenAndTheRescanFollowsTheRun)
{
    Open("user/signatures/busy.yar", kMarksRule);
    TypeAtEndOf(2, " // later");
    const std::string edited = EditorText(Editor());
    // Declared outside the block because it is set while the run is held and used after the hold
    // has ended.
    int runs = 0;
    {
        // Keeps the analysis running until the end of the block, so the checks inside see the view
        // in the middle of a run.
        HeldRun held(m_window->Analysis());
        guitest::ModalAnswerer answerer(wxID_OK);
        StatusLog status;
        ClickSave();
        // The streamed message is evaluated only when the check fails, and then there is an
        // element 0 to read.
        EXPECT_TRUE(answerer.GetMessages().empty()) << answerer.GetMessages()[0].text;
        EXPECT_EQ(ReadFileText(m_file), edited) << "the edit waited for the run";
        EXPECT_FALSE(View()->GetSaveButton()->IsEnabled());
        EXPECT_TRUE(View()->IsRescanWaiting());
        EXPECT_NE(std::find(status.messages.begin(), status.messages.end(),
                            "The rules are scanned again when the analysis is done"),
                  status.messages.end());
        // Taken while the run is still held, so that run is not counted yet. Two runs must follow,
        // which is why the wait below asks for more than runs + 1: from 0, the held run makes 1
        // and the rescan 2.
        runs = m_window->GetFinishedRuns();
    }
    // The held run ends; the rescan starts then and finishes.
    EXPECT_TRUE(m_window->WaitForRunsAfter(runs + 1));
    EXPECT_FALSE(View()->IsRescanWaiting());
    EXPECT_TRUE(m_window->Analysis()->HasAnnotation(zefra::Signatures::tag));
}

TEST_F(SignatureEditorTest, ASaveRescansAndTheListShowsTheEditedRule)
{
    Open("user/signatures/edit.yar", "rule edited {\n    strings:\n        $a = \"absent\"\n    condition:\n"
                                     "        $a\n}\n");
    // The first run sets the baseline: the rule is known but does not match, so a match later can
    // only come from the edited text.
    m_window->Run();
    ASSERT_TRUE(View()->GetSignatures());
    ASSERT_NE(View()->GetSignatures()->GetRule("edited"), nullptr);
    EXPECT_FALSE(View()->GetSignatures()->GetRule("edited")->matched);

    // "absent" becomes "yara", which the file holds.
    const int start = Editor()->FindText(0, Editor()->GetLength(), "absent");
    // FindText returns -1 when the text is not there.
    ASSERT_GE(start, 0);
    ASSERT_TRUE(m_input.Focus(Editor()));
    // Selects the 6 characters of "absent" between the quotes; typing replaces the selection, so
    // the pattern becomes "yara" with its quotes intact.
    Editor()->SetSelection(start, start + 6);
    m_input.Type("yara");
    StatusLog status;
    const int runs = m_window->GetFinishedRuns();
    ClickSave();
    // The run goes to the job runner: the click returns before it ends.
    ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
    EXPECT_NE(std::find(status.messages.begin(), status.messages.end(), "Yara rule file saved to " + Wide(m_file)),
              status.messages.end());
    // The rule is looked up again after the rescan, so the checks below work on the current
    // results.
    const zefra::ScanRule* rule = View()->GetSignatures()->GetRule("edited");
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(rule->matched);
    ASSERT_NE(View()->GetModel(), nullptr);
    const auto& rows = View()->GetModel()->GetRows();
    ASSERT_EQ(rows.size(), 1u);
    // The row holds a pointer to the very rule in the results, not to a copy of it.
    EXPECT_EQ(rows[0], rule);
    EXPECT_EQ(MarkedLines(Editor(), SignatureView::kRuleMarker), (std::vector<int>{0}));
}

// --- compile errors --------------------------------------------------------------------------

TEST_F(SignatureEditorTest, ACompileErrorAfterASaveIsShownOnItsLine)
{
    // index.yar includes inc/inc.yar; another file's rule keeps the list
    // from going empty. The user saves the file `edited` after typing a
    // blank at the end of its line 4 (" oops" when `breaks`): the fault is
    // always line 4 of inc.yar or broken.yar.
    struct Case
    {
        const char* name;
        const char* edited;
        // True when the typing itself causes the error; false when the fault is on disk from the
        // start.
        bool breaks;
        const char* faulty;
    };
    const Case cases[] = {
        {"the edited file", "broken.yar", true, "broken.yar"},
        {"the edited file, included by another", "inc/inc.yar", true, "inc/inc.yar"},
        {"a file the edited one includes", "index.yar", false, "inc/inc.yar"},
    };
    const std::string good = "rule included {\n    condition:\n        true\n}\n";
    const std::string bad = "rule included {\n    condition:\n        true\n} oops\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path signatures = m_folder.UserSignatures();
        // True for the third case only. There index.yar is saved with a harmless blank, and the
        // error comes from the included file.
        const bool includedBroken = !c.breaks && std::string(c.faulty) == "inc/inc.yar";
        // The files are written anew for each case, which removes what the previous case typed and
        // saved.
        m_folder.Write("user/signatures/inc/inc.yar", includedBroken ? bad : good);
        m_folder.Write("user/signatures/broken.yar",
                       "rule broken {\n    condition:\n        true\n}\n");
        m_folder.Write("user/signatures/index.yar", "include \"inc/inc.yar\"\n\nrule indexed {\n    condition:\n"
                                                    "        true\n}\n");
        m_folder.Write("user/signatures/other.yar", "rule other {\n    condition:\n        true\n}\n");
        // Open is not used here because several files have to exist before the window does; m_file
        // is therefore set by hand.
        m_window.emplace(m_folder, kBytes);
        m_file = signatures / c.edited;
        m_window->Run();
        guitest::ModalAnswerer answerer(wxID_YES);
        ASSERT_TRUE(View()->OpenYaraFile(Wide(m_file)));
        TypeAtEndOf(3, c.breaks ? " oops" : " ");
        StatusLog status;
        const int runs = m_window->GetFinishedRuns();
        ClickSave();
        ASSERT_TRUE(m_window->WaitForRunsAfter(runs));

        ASSERT_TRUE(View()->GetSignatures());
        const auto& errors = View()->GetSignatures()->GetCompileErrors();
        // Just one error, even where the faulty file is also included by index.yar. The healthy
        // other.yar adds none.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].where, signatures / c.faulty);
        EXPECT_EQ(errors[0].line, 4u);
        // The status line names the faulty file, the line and the message.
        const wxString fault = Wide(signatures / c.faulty) + "(4)";
        const auto shown = std::find_if(status.messages.begin(), status.messages.end(),
                                        [&](const wxString& message) { return message.Contains(fault); });
        ASSERT_NE(shown, status.messages.end());
        EXPECT_TRUE(shown->Contains(wxString::FromUTF8(errors[0].message))) << *shown;
        // True for the first two cases. In the third the fault lies in a file that is not open, so
        // the editor may show neither marker nor reason.
        const bool here = std::string(c.faulty) == c.edited;
        EXPECT_EQ(MarkedLines(Editor(), SignatureView::kErrorMarker), here ? std::vector<int>{3} : std::vector<int>{});
        // The status line may be too narrow for the reason: the red marker
        // tells it whole when the pointer rests on it.
        EXPECT_EQ(View()->GetErrorReason(3), here ? wxString::FromUTF8(errors[0].ToString()) : wxString());
        if (here) {
            // The point of a position is at the top of its line; adding half the text height puts
            // the pointer in the middle of the row.
            const int y = Editor()->PointFromPosition(Editor()->PositionFromLine(3)).y + Editor()->TextHeight(3) / 2;
            // Margin 0 holds the line numbers and margin 1 the markers, so its full width plus
            // half of the next one is the centre of the marker margin.
            m_input.MoveTo(Editor(), wxPoint(Editor()->GetMarginWidth(0) + Editor()->GetMarginWidth(1) / 2, y));
            EXPECT_EQ(Editor()->GetToolTipText(), wxString::FromUTF8(errors[0].ToString()));
            // Same height, but over the text: leaving the margin must take the tooltip away.
            m_input.MoveTo(Editor(), wxPoint(Editor()->GetClientSize().x / 2, y));
            EXPECT_EQ(Editor()->GetToolTipText(), "") << "the text has no tooltip";
        }
        // The editor stays on the file whose rules the scan left out.
        EXPECT_EQ(View()->GetCurrentFilePath(), Wide(m_file));
        EXPECT_EQ(ReadFileText(m_file), EditorText(Editor()));
        m_window.reset();
    }
}

// --- pointing at a rule -----------------------------------------------------------------------

TEST_F(SignatureEditorTest, ShowingARulePointsAtItAndScrolls)
{
    std::string text = "rule first {\n    condition:\n        true\n}\n";
    for (int i = 0; i < 120; ++i)
        text += "// filler\n";
    text += "rule second {\n    condition:\n        true\n}\n";
    // Enough text below for the rule to come to the top.
    for (int i = 0; i < 120; ++i)
        text += "// filler\n";
    Open("user/signatures/scroll.yar", text);
    m_window->Run();
    ASSERT_TRUE(View()->GetSignatures());
    const zefra::ScanRule* first = View()->GetSignatures()->GetRule("first");
    const zefra::ScanRule* second = View()->GetSignatures()->GetRule("second");
    ASSERT_TRUE(first && second);

    ASSERT_TRUE(View()->ShowRuleInEditor(*second));
    // The rule's line is 124 and the view starts at 123, which leaves one line of context above
    // it.
    EXPECT_EQ(Editor()->GetFirstVisibleLine(), 123);
    EXPECT_EQ(MarkedLines(Editor(), SignatureView::kRuleMarker), (std::vector<int>{124}));
    EXPECT_EQ(View()->GetCurrentRuleId(), "second");
    // Compared by pointer: the selected rule is the same object that was passed in.
    EXPECT_EQ(View()->GetSelectedRule(), second);

    ASSERT_TRUE(View()->ShowRuleInEditor(*first));
    EXPECT_EQ(Editor()->GetFirstVisibleLine(), 0);
    EXPECT_EQ(MarkedLines(Editor(), SignatureView::kRuleMarker), (std::vector<int>{0}));
    EXPECT_EQ(View()->GetCurrentRuleId(), "first");
}

} // namespace

} // namespace sigeditor_test
