// The rules the Yara view writes: a rule from the template (its
// placeholders, the file and folder it creates, what stops it), patterns
// added before a rule's condition, and the proof that every rule text the
// view writes compiles under the Yara tools and matches the bytes it was
// taken from, there and in the view's own rescan.
#include "engine/code/assembly.h"
#include "engine/code/instruction.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"
#include "gui/dialogs/newyaradialog.h"
#include "gui/toolkit/choice.h"
#include "engine/signatures/yaratext.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/dialoginput.h"
#include "tests/support/heldrun.h"
#include "tests/support/userinput.h"
#include "tests/support/ruleview.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/bmpcbox.h>
#include <wx/combobox.h>
#include <wx/datetime.h>
#include <wx/filepicker.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sigrules_test {

namespace {

namespace fs = std::filesystem;
using guitest::UserInput;
using testsupport::YaraRulesFolder;
using testsupport::YaraViewWindow;

// What the user answers in "Add new Yara rule". Metadata with line breaks
// cannot be typed into a one-line field: it is pasted (set) instead.
struct Answers
{
    wxString file;
    wxString name;
    wxString author;
    wxString tag;
    wxString category;
    wxString description;
    // Index into the dialog's list of levels, not a text: 0 gives WHITE and 2 gives AMBER in the
    // template test.
    int tlp = 0;
    // Applies to author, category and description only; file, name and tag are typed in both
    // modes, so they must stay on one line.
    bool paste = false;
};

// Runs inside the dialog's modal loop, called by the WhenModal hook. It returns void because
// ASSERT_NE leaves the function with a bare return. The click on Create has to stay last, since it
// sends off whatever the fields hold at that moment.
void Answer(UserInput& input, wxDialog* shown, const Answers& answers)
{
    auto* dialog = dynamic_cast<NewYaraDialog*>(shown);
    ASSERT_NE(dialog, nullptr);
    guitest::Retype(input, dialog->GetFilePicker()->GetTextCtrl(), answers.file);
    guitest::Retype(input, dialog->GetNameField(), answers.name);
    if (answers.paste) {
        dialog->GetAuthorField()->SetValue(answers.author);
        dialog->GetCategoryBox()->SetValue(answers.category);
        dialog->GetDescriptionField()->SetValue(answers.description);
    } else {
        guitest::Retype(input, dialog->GetAuthorField(), answers.author);
        guitest::Retype(input, dialog->GetCategoryBox(), answers.category);
        guitest::Retype(input, dialog->GetDescriptionField(), answers.description);
    }
    guitest::Retype(input, dialog->GetTagBox(), answers.tag);
    dialog->GetTlpChoice()->SetSelection(answers.tlp);
    guitest::ClickMiddle(input, dialog->GetCreateButton());
}

// A rule through the view's dialog, answered as `answers` says; the name
// the view returns.
wxString NewRule(SignatureView* view, const Answers& answers, const wxString& condition, bool save,
                 std::vector<wxString>* messages = nullptr)
{
    UserInput input;
    // The hook must exist before NewRuleFromTemplate is called: that call opens a modal dialog and
    // comes back only after it is answered. The lambda borrows input and answers by reference, so
    // both have to outlive act.
    guitest::WhenModal act([&](wxDialog* dialog) { Answer(input, dialog, answers); });
    const wxString name = view->NewRuleFromTemplate(condition, save);
    // The hook gathers the message texts while it lives, so they are copied out before act goes
    // away at the end of the function.
    if (messages)
        *messages = act.GetMessages();
    return name;
}

// Reads in binary mode, so line breaks and zero bytes arrive unchanged. A file that can't be
// opened gives an empty string, the same as an empty file.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so another process can read
// the whole content once this returns. Streaming a std::string writes by its length, and zero
// bytes inside it are kept.
void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---------------------------------------------------------------------------
// The template

TEST(SignatureRulesTest, TheTemplatesPlaceholdersAreFilledLineByLine)
{
    // Declared before the window so that it is destroyed after it: the window works on files in
    // this folder.
    YaraRulesFolder folder;
    // A template under user/signatures is the one the view fills here, not the project's own under
    // data/signatures; the expected text below is built from these lines.
    folder.Write("user/signatures/new_yara_rule.tpl",
                 "a line without placeholders, 100% kept\n"
                 "N=%RULE_NAME% A=%RULE_AUTHOR%\n"
                 "C=%RULE_CATEGORY% D=%RULE_DESCRIPTION% R=%RULE_RELIABILITY%\n"
                 "T=[%RULE_TAG%]\n"
                 "U=%RULE_TLP_UPPER% L=%RULE_TLP%\n"
                 "%DATE% %DATE_YEAR%/%DATE_MONTH%/%DATE_DAY%\n"
                 "S=%SHA256% %SHA256_UPPER%\n"
                 "X=%RULE_CONDITION%\n");
    YaraViewWindow window(folder, std::vector<std::uint8_t>{'M', 'Z', 0, 1, 2});
    window.Run();
    SignatureView* view = window.View();
    const std::string sha = window.Analysis()->GetOrCreate<zefra::Entropy>()->GetSha256();
    ASSERT_EQ(sha.size(), 64u);
    const wxString shaUpper = wxString(sha).Upper();
    // A hash made of digits alone would read the same in both cases, and the check of
    // %SHA256_UPPER% would then prove nothing.
    ASSERT_NE(wxString(sha), shaUpper);

    struct Case
    {
        const char* tag;
        int tlp;
        const char* tagText;
        const char* tlpText;
    };
    const Case cases[] = {
        {"tool", 2, "T=[: tool ]", "U=AMBER L=amber"},
        {"", 0, "T=[]", "U=WHITE L=white"},
    };
    // Gives each case a path of its own, new0.yar and then new1.yar, so that the file's existence
    // and zero size are tested afresh each time.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const fs::path file = folder.UserSignatures() / ("new" + std::to_string(round++) + ".yar");
        Answers answers;
        answers.file = file.string();
        answers.name = "fresh_rule";
        // Typed text that looks like a placeholder stays as typed.
        answers.author = "say \"hi\" \\ %RULE_CATEGORY%";
        answers.category = "cat";
        answers.description = "what it finds";
        answers.tag = c.tag;
        answers.tlp = c.tlp;
        EXPECT_EQ(NewRule(view, answers, "uint8(0) == 0x4D", false), "fresh_rule");

        const wxDateTime now = wxDateTime::Now();
        const wxString expected =
            wxString("\na line without placeholders, 100% kept\n") +
            "N=fresh_rule A=say \\\"hi\\\" \\\\ %RULE_CATEGORY%\n" + "C=cat D=what it finds R=50\n" + c.tagText +
            "\n" + c.tlpText + "\n" + now.Format("%Y-%m-%d %Y/%m/%d") + "\n" + "S=" + sha + " " + shaUpper + "\n" +
            "X=uint8(0) == 0x4D\n";
        EXPECT_EQ(view->GetEditor()->GetText(), expected);
        // The file was made for the rule; the rule waits unsaved in the editor.
        EXPECT_TRUE(fs::exists(file));
        // NewRule was called with save off, so only the empty file is on disk while the rule's
        // text is in the editor.
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(view->GetCurrentFilePath(), wxString(file.string()));
        EXPECT_EQ(view->GetCurrentRuleId(), "fresh_rule");
        EXPECT_TRUE(view->GetEditor()->IsModified());
        // One undo takes the whole rule away.
        view->GetEditor()->Undo();
        EXPECT_EQ(view->GetEditor()->GetText(), "");
    }
}

// The project's own template: with every placeholder filled the rule
// compiles, and the engine reads its name, category, reliability,
// description and level back.
TEST(SignatureRulesTest, TheProjectsTemplateMakesARuleTheEngineReads)
{
    YaraRulesFolder folder;
    // The test does not write this file: the folder has to bring the project's template along, and
    // without it the checks below would fail for an unrelated reason.
    ASSERT_TRUE(fs::exists(folder.Path() / "data/signatures/new_yara_rule.tpl"));
    // The first two bytes are 0x4D and 0x5A. Yara's uint16 reads little-endian, which gives
    // 0x5A4D, so the condition used below holds and the rule must match.
    YaraViewWindow window(folder, std::vector<std::uint8_t>{'M', 'Z', 0x90, 0x90});
    window.Run();
    SignatureView* view = window.View();
    Answers answers;
    answers.file = (folder.UserSignatures() / "mine.yar").string();
    answers.name = "mz_start";
    answers.author = "me";
    answers.category = "exe header";
    answers.description = "starts with MZ";
    answers.tag = "hacktool";
    // Counted before the rule is saved. Read afterwards, the number could already include the
    // rescan, and the wait would be for a run that never comes.
    const int runs = window.GetFinishedRuns();
    ASSERT_EQ(NewRule(view, answers, "uint16(0) == 0x5A4D", true), "mz_start");
    ASSERT_TRUE(window.WaitForRunsAfter(runs));

    const std::string text = ReadText(folder.UserSignatures() / "mine.yar");
    // Prefixes are enough to cover the whole family: %DATE also finds a leftover %DATE_YEAR%, and
    // %SHA256 finds %SHA256_UPPER%.
    for (const char* placeholder : {"%RULE_", "%DATE", "%SHA256"})
        EXPECT_EQ(text.find(placeholder), std::string::npos) << text;
    const auto signatures = view->GetSignatures();
    ASSERT_TRUE(signatures);
    const zefra::ScanRule* rule = signatures->GetRule("mz_start");
    ASSERT_NE(rule, nullptr) << text;
    EXPECT_TRUE(rule->matched);
    EXPECT_EQ(rule->name, "mz_start");
    EXPECT_EQ(rule->category, L"exe header");
    EXPECT_EQ(rule->description, L"starts with MZ");
    EXPECT_EQ(rule->reliability, 50);
    // The level is derived from the rule's tag: the answer was hacktool, and the engine reads it
    // as TOOL.
    EXPECT_EQ(rule->level, zefra::ScanRule::TOOL);
    EXPECT_EQ(view->GetCurrentRuleId(), "mz_start");
}

TEST(SignatureRulesTest, AFileInAFolderThatDoesNotExistIsCreatedWithIt)
{
    YaraRulesFolder folder;
    YaraViewWindow window(folder, std::vector<std::uint8_t>{1, 2, 3});
    window.Run();
    SignatureView* view = window.View();
    // Two levels are missing, deep and er inside it, so creating just the last folder would not be
    // enough.
    const fs::path file = folder.UserSignatures() / "deep/er/rules.yar";
    Answers answers;
    answers.file = file.string();
    answers.name = "deep_rule";
    answers.tag = "odd";
    EXPECT_EQ(NewRule(view, answers, "true", false), "deep_rule");
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(view->GetCurrentFilePath(), wxString(file.string()));
    // The file was made but not saved to, so the rule's text is looked for in the editor. The tag
    // follows the name after a colon.
    EXPECT_NE(view->GetEditor()->GetText().Find("rule deep_rule : odd"), wxNOT_FOUND);
}

// What stops a new rule before anything is written: the message, and no
// file, folder or text made.
TEST(SignatureRulesTest, WhatStopsANewRuleSaysWhyAndWritesNothing)
{
    YaraRulesFolder folder;
    // A regular file, so that no folder can be created beneath its path in the first case.
    folder.Write("user/signatures/plain.file", "x");
    // 300 letters and the extension make 304 characters, above the 255 that common file systems
    // allow for one name. The folder exists, so creating the file itself is what fails.
    const fs::path longName = folder.UserSignatures() / (std::string(300, 'n') + ".yar");
    struct Case
    {
        const char* what;
        fs::path file;
        wxString message; // empty: none
        bool removeTemplate = false;
    };
    const Case cases[] = {
        {"folder under a file", folder.UserSignatures() / "plain.file/sub/b.yar",
         "Cannot create directory " + (folder.UserSignatures() / "plain.file/sub").string()},
        {"name too long", longName, "Cannot create file " + longName.string()},
        // Last: the template stays away.
        {"missing template", folder.UserSignatures() / "a.yar", "Could not read new_yara_rule.tpl", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.removeTemplate)
            fs::remove(folder.Path() / "data/signatures/new_yara_rule.tpl");
        // Each case gets a new window, so the empty editor and empty current path checked at the
        // end can't be leftovers or losses from the case before.
        YaraViewWindow window(folder, std::vector<std::uint8_t>{1, 2, 3});
        window.Run();
        SignatureView* view = window.View();
        Answers answers;
        answers.file = c.file.string();
        answers.name = "stopped";
        std::vector<wxString> messages;
        // Save is on here, so a rule that got past the obstacle would reach the disk and not just
        // the editor.
        EXPECT_EQ(NewRule(view, answers, "true", true, &messages), "");
        // Comparing the whole list also proves that one message was shown and no second one
        // followed.
        EXPECT_EQ(messages, std::vector<wxString>{c.message});
        // The overload with an error code is needed for the 304-character name: asking for its
        // status is itself an error, which the plain overload would throw. With the code passed
        // in, the answer is simply false.
        std::error_code ec;
        EXPECT_FALSE(fs::exists(c.file, ec));
        EXPECT_EQ(view->GetEditor()->GetText(), "");
        EXPECT_EQ(view->GetCurrentFilePath(), "");
    }
}

// A new rule while the analysis runs: the dialog opens, the rule is written
// to its file at once and the rescan follows the run.
TEST(SignatureRulesTest, ANewRuleWhileTheAnalysisRunsIsWrittenAndScannedAfterTheRun)
{
    YaraRulesFolder folder;
    YaraViewWindow window(folder, std::vector<std::uint8_t>{1, 2, 3});
    window.Run();
    const fs::path file = folder.UserSignatures() / "busy.yar";
    Answers answers;
    answers.file = file.string();
    answers.name = "while_busy";
    answers.tag = "tool";
    UserInput input;
    std::vector<wxString> shown;
    int runs = 0;
    {
        // Keeps the analysis busy until the block ends. Everything checked inside the block
        // therefore happens during the run, and the rescan can start only after the closing brace.
        HeldRun held(window.Analysis());
        guitest::WhenModal act([&](wxDialog* dialog) {
            shown.push_back(dialog->GetTitle());
            Answer(input, dialog, answers);
        });
        EXPECT_EQ(window.View()->NewRuleFromTemplate("true", true), "while_busy");
        // The streamed part is evaluated only when the check fails, that is when the list has an
        // element, so front() is not called on an empty list.
        EXPECT_TRUE(act.GetMessages().empty()) << act.GetMessages().front();
        EXPECT_NE(ReadText(file).find("rule while_busy : tool"), std::string::npos);
        EXPECT_TRUE(window.View()->IsRescanWaiting());
        // Taken while the run is still held, so that run is not in the count yet.
        runs = window.GetFinishedRuns();
    }
    EXPECT_EQ(shown.size(), 1u);
    // Two runs must end: the held one, then the rescan that was waiting for it. If runs is 1, the
    // held run makes it 2 and the rescan 3; waiting after plain runs could stop at the held run,
    // before the new rule is scanned.
    ASSERT_TRUE(window.WaitForRunsAfter(runs + 1));
    ASSERT_TRUE(window.View()->GetSignatures());
    EXPECT_NE(window.View()->GetSignatures()->GetRule("while_busy"), nullptr);
}

// The view's New-rule button: the dialog, one save of the file with the
// filter cleared, one rescan, and the new rule in the list.
TEST(SignatureRulesTest, TheNewRuleButtonSavesOnceAndTheListShowsTheRule)
{
    YaraRulesFolder folder;
    YaraViewWindow window(folder, std::vector<std::uint8_t>{'A', 'B', 'C'});
    window.Run();
    SignatureView* view = window.View();
    // A filter that the new rule's name does not fit. Left in place it would hide the rule, so the
    // button has to clear it for the last check to hold.
    view->GetFilter()->SetValue("nothing like it");
    const fs::path file = folder.UserSignatures() / "button.yar";
    Answers answers;
    answers.file = file.string();
    answers.name = "from_button";
    answers.tag = "tool";
    UserInput input;
    std::vector<wxString> messages;
    {
        const int runs = window.GetFinishedRuns();
        // The hook is set before the click, because the click is what opens the dialog. Its
        // messages are copied at the end of the block, while act still exists.
        guitest::WhenModal act([&](wxDialog* dialog) { Answer(input, dialog, answers); });
        guitest::ClickMiddle(input, view->GetNewRuleButton());
        ASSERT_TRUE(window.WaitForRunsAfter(runs));
        messages = act.GetMessages();
    }
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(view->GetFilter()->GetValue(), "");
    EXPECT_FALSE(view->GetEditor()->IsModified());
    EXPECT_NE(ReadText(file).find("rule from_button : tool"), std::string::npos);
    ASSERT_TRUE(view->GetSignatures());
    const zefra::ScanRule* rule = view->GetSignatures()->GetRule("from_button");
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(rule->matched);
    // Compares addresses: the list must have selected the very rule object of the current
    // signatures, not one with an equal name from an earlier scan.
    EXPECT_EQ(view->GetSelectedRule(), rule);
}

// ---------------------------------------------------------------------------
// Patterns

TEST(SignatureRulesTest, StringPatternValuesAreEscapedLatin1)
{
    struct Case
    {
        const wchar_t* text;
        bool wide;
        // No value means the text is refused as a pattern, which is different from an empty
        // pattern.
        std::optional<std::string> value;
    };
    // Characters up to U+00FF become one byte each: printable ASCII stays, and U+00E9 is written
    // as \xE9. U+0100 is the first that does not fit into a byte, and one such character refuses
    // the whole text. The empty text is refused too.
    const Case cases[] = {
        {L"plain", false, "\"plain\""},
        {L"plain", true, "\"plain\" wide"},
        {L"say \"hi\" \\ there", false, "\"say \\\"hi\\\" \\\\ there\""},
        {L"line\nbreak\ttab", false, "\"line\\nbreak\\ttab\""},
        {L"caf\u00e9", false, "\"caf\\xE9\""},
        {L"\u00ff", true, "\"\\xFF\" wide"},
        {L"\u0100", false, std::nullopt},
        {L"ok\u20ac", false, std::nullopt},
        {L"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wxString(c.text));
        EXPECT_EQ(SignatureView::StringPatternValue(c.text, c.wide), c.value);
    }
}

// Where each pattern goes and what comes with it; the caret ends right
// after the value; one undo takes the whole insertion back.
TEST(SignatureRulesTest, PatternsGoBeforeTheConditionOfTheirRule)
{
    YaraRulesFolder folder;
    YaraViewWindow window(folder, std::vector<std::uint8_t>{1, 2, 3});
    SignatureView* view = window.View();
    // The window is not run in this test: adding a pattern works on the editor's text alone and
    // needs no scan result.
    wxStyledTextCtrl* editor = view->GetEditor();

    const std::string noStrings = "rule first\n"
                                  "{\n"
                                  "    meta:\n"
                                  "        author = \"x\"\n"
                                  "    condition:\n"
                                  "        true\n"
                                  "}\n";
    // Indented by two spaces where the first rule uses four, and with an empty line before the
    // condition. A new pattern must land directly after $a, ahead of that empty line.
    const std::string withStrings = "rule second : tool\n"
                                    "{\n"
                                    "  strings:\n"
                                    "    $a = \"abc\"\n"
                                    "\n"
                                    "  condition:\n"
                                    "    any of them\n"
                                    "}\n";
    struct Case
    {
        const char* what;
        std::string before;
        const char* rule;
        bool text; // a string pattern, else a hexadecimal one
        const wchar_t* value;
        std::vector<wxString> comments;
        bool added;
        std::string after;
        // Null where the pattern is refused; the loop skips to the next case before it would be
        // read.
        const char* caretAfter; // the text before the caret ends with it
    };
    const Case cases[] = {
        {"no strings section", noStrings, "first", false, L"{ 41 42 }", {}, true,
         "rule first\n{\n    meta:\n        author = \"x\"\n\n    strings:\n        $ = { 41 42 }\n"
         "    condition:\n        true\n}\n",
         "$ = { 41 42 }"},
        {"no comment", withStrings, "second", false, L"{ 00 ?? }", {}, true,
         "rule second : tool\n{\n  strings:\n    $a = \"abc\"\n    $ = { 00 ?? }\n\n  condition:\n"
         "    any of them\n}\n",
         "$ = { 00 ?? }"},
        {"one comment", withStrings, "second", false, L"{ 90 }", {"nop"}, true,
         "rule second : tool\n{\n  strings:\n    $a = \"abc\"\n    $ = { 90 }    // nop\n\n  condition:\n"
         "    any of them\n}\n",
         "$ = { 90 }"},
        {"two comments", withStrings, "second", false, L"{ 90 C3 }", {"nop", "ret */ x"}, true,
         "rule second : tool\n{\n  strings:\n    $a = \"abc\"\n    /*\n     * nop\n     * ret * / x\n    */\n"
         "    $ = { 90 C3 }\n\n  condition:\n    any of them\n}\n",
         "$ = { 90 C3 }"},
        {"wide text", withStrings, "second", true, L"wide", {}, true,
         "rule second : tool\n{\n  strings:\n    $a = \"abc\"\n    $ = \"wide\" wide\n\n  condition:\n"
         "    any of them\n}\n",
         "$ = \"wide\" wide"},
        {"U+00E9 accepted", withStrings, "second", true, L"\u00e9t\u00e9", {}, true,
         "rule second : tool\n{\n  strings:\n    $a = \"abc\"\n    $ = \"\\xE9t\\xE9\"\n\n  condition:\n"
         "    any of them\n}\n",
         "$ = \"\\xE9t\\xE9\""},
        {"U+0100 refused", withStrings, "second", true, L"a\u0100", {}, false, withStrings, nullptr},
        {"rule not found", withStrings, "third", false, L"{ 90 }", {}, false, withStrings, nullptr},
        {"second rule of two", noStrings + withStrings, "second", false, L"{ 90 }", {}, true,
         noStrings + "rule second : tool\n{\n  strings:\n    $a = \"abc\"\n    $ = { 90 }\n\n  condition:\n"
                     "    any of them\n}\n",
         "$ = { 90 }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters. SetText is itself an undoable edit, so the save point marks the text
        // as unmodified and the undo buffer is emptied afterwards; otherwise the single Undo below
        // could reach back beyond the insertion.
        editor->SetText(wxString::FromUTF8(c.before));
        editor->SetSavePoint();
        editor->EmptyUndoBuffer();
        // Only the case with this name asks for a wide string, so renaming it changes what is
        // tested. The other two text cases expect a value without the wide modifier.
        const bool wide = std::string(c.what) == "wide text";
        const bool added = c.text ? view->AddStringPattern(c.rule, c.value, wide, c.comments)
                                  : view->AddPattern(c.rule, wxString(c.value).utf8_string(), c.comments);
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(editor->GetText().utf8_string(), c.after);
        // A refused pattern must leave the editor unmodified, not merely with the same text.
        EXPECT_EQ(editor->IsModified(), c.added);
        if (!c.added)
            continue;
        const std::string beforeCaret = editor->GetTextRange(0, editor->GetCurrentPos()).utf8_string();
        // For the case with one comment the text up to the caret ends with $ = { 90 }, so the
        // comment behind it lies after the caret.
        EXPECT_TRUE(beforeCaret.ends_with(c.caretAfter)) << beforeCaret;
        editor->Undo();
        EXPECT_EQ(editor->GetText().utf8_string(), c.before);
    }
}

// ---------------------------------------------------------------------------
// The rule texts under the Yara tools

struct Taken
{
    // Raw bytes, zeros included; they are later put into a sample file that the rule must match.
    std::string bytes;   // what the pattern was made from
    std::string value;   // the pattern
    std::vector<wxString> comments;
    // Serves as the rule's name, as the key to look it up after the scan, and as the stem of its
    // sample file's name.
    const char* rule;
};

// The first instructions of the fixture's code, as the workspace's
// instruction command builds them, with the bytes they stand for.
std::optional<Taken> Instructions(YaraViewWindow& window)
{
    const auto assembly =
        std::dynamic_pointer_cast<zefra::Assembly>(window.Analysis()->GetAnnotation(zefra::Assembly::tag));
    if (!assembly)
        return std::nullopt;
    // Copies: an element of the walk lasts only while the walk stands on it.
    std::vector<zefra::Instruction> found;
    // Collects six instructions that touch each other. Elements that are not instructions are
    // passed over, and a gap between the end of the last one and the start of the next empties the
    // list, so that counting restarts with the current instruction.
    for (auto it = assembly->begin(); !it.AtEnd() && found.size() < 6; ++it) {
        const auto* insn = dynamic_cast<const zefra::Instruction*>(it.Get());
        if (!insn)
            continue;
        // Six instructions one after the other.
        if (!found.empty() && found.back().GetStart() + found.back().GetSize() != insn->GetStart())
            found.clear();
        found.push_back(*insn);
    }
    if (found.size() < 6)
        return std::nullopt;
    const std::uint64_t start = found.front().GetStart();
    // The sixth instruction only marks where the fifth ends. If the six start at 0, 1, 4, 6, 9 and
    // 11, the size is 11 and the pattern covers the first five.
    const std::uint64_t size = found.back().GetStart() - start;
    const auto pattern = window.Panel()->BuildOpcodesPattern(start, size);
    if (!pattern)
        return std::nullopt;
    // The pattern was built from addresses, whereas the file is read by offset, hence the
    // conversion through the mapping. The same size is used for both, so the bytes and the pattern
    // describe one range.
    const std::vector<std::uint8_t> bytes = window.Analysis()->GetFile()->ReadCopyVector(
        window.Analysis()->GetMapping()->Ea2Off(start), size);
    Taken taken{std::string(bytes.begin(), bytes.end()), pattern->value, {}, "from_code"};
    for (const std::wstring& comment : pattern->comments)
        taken.comments.push_back(comment);
    return taken;
}

// Bytes of the file's middle as the hexadecimal pattern of the byte
// commands.
Taken FileBytes(const fs::path& fixture)
{
    // The file must have at least 24 bytes from its middle on, because the range below is not
    // checked against the end.
    const std::vector<std::uint8_t> all = ReadAll(fixture);
    const std::size_t at = all.size() / 2;
    const std::string bytes(all.begin() + long(at), all.begin() + long(at) + 24);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return {bytes, zefra::yara::HexPattern(zefra::yara::HexTokens(data, bytes.size(), 0, nullptr)),
            {"bytes at the middle", "of the file */ rule x {"}, "from_bytes"};
}

bool Compiles(const fs::path& rules, const fs::path& scratch, std::string& errors)
{
    // The command's output is all that comes back, so the exit status is printed as its last line
    // and the error output is merged in. The -w switch turns warnings off, and the quotes keep
    // paths with spaces whole.
    errors = RunCommand("yarac -w '" + rules.string() + "' '" + (scratch / "compiled.yarc").string() +
                        "' 2>&1; echo rc=$?");
    // Testing for rc=0 and not just a final 0 keeps a status such as 10 from passing as success.
    return errors.ends_with("rc=0\n");
}

TEST(SignatureRulesTest, EveryRuleTheViewWritesCompilesAndMatchesWhatItWasMadeFrom)
{
    // The Yara tools are a dependency of the project (scripts/deps.txt).
    ASSERT_NE(RunCommand("command -v yara"), "");
    ASSERT_NE(RunCommand("command -v yarac"), "");
    const fs::path fixture = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    ASSERT_TRUE(fs::exists(fixture)) << fixture;
    YaraRulesFolder folder;
    YaraViewWindow window(folder, std::make_shared<zefra::CFile>(fixture.string()));
    window.Run();
    SignatureView* view = window.View();
    const fs::path rules = folder.UserSignatures() / "written.yar";
    const fs::path scratch = folder.Path();

    // Four sources, each with its own rule: instructions, bytes of the file, a quoted text and a
    // wide text. All four rules go into one file, so a broken one would spoil the compilation for
    // all.
    std::vector<Taken> taken;
    const auto code = Instructions(window);
    ASSERT_TRUE(code);
    taken.push_back(*code);
    taken.push_back(FileBytes(fixture));
    // Ends with a backslash on purpose: unescaped, it would swallow the closing quote of the
    // pattern.
    const std::string quoted = "say \"hi\" \\ C:\\temp\\";
    taken.push_back({quoted, *SignatureView::StringPatternValue(quoted, false), {"quoted"}, "from_text"});
    // The length is given because the constructor would otherwise stop at the first zero. A wide
    // pattern matches each character followed by a zero byte, so four characters make 8 bytes.
    const std::string wideBytes("w\0i\0d\0\xe9\0", 8);
    taken.push_back({wideBytes, *SignatureView::StringPatternValue(L"wid\u00e9", true), {}, "from_wide"});

    for (const Taken& t : taken) {
        SCOPED_TRACE(t.rule);
        Answers answers;
        answers.file = rules.string();
        answers.name = t.rule;
        answers.tag = "suspicious";
        // The category below contains line breaks, which only the pasting path can bring into the
        // field.
        answers.paste = true;
        answers.author = "\"quoted\" \\back\\slash\\";
        answers.category = "line\nbreak\r\nand\ttab";
        answers.description = "ends with a backslash \\";
        ASSERT_EQ(NewRule(view, answers, "any of them", false), t.rule);
        // The condition any of them needs a pattern to refer to, so the rule is complete only
        // after this call. Nothing is saved in the loop; the rules pile up in the editor.
        ASSERT_TRUE(view->AddPattern(t.rule, t.value, t.comments));
    }
    // Writes the editor's text directly, so the tools judge exactly what the view composed, before
    // its own save below. The temporary stream has closed the file by the time yarac reads it.
    std::ofstream(rules, std::ios::binary | std::ios::trunc) << view->GetEditor()->GetText().utf8_string();

    std::string errors;
    EXPECT_TRUE(Compiles(rules, scratch, errors)) << errors << ReadText(rules);
    for (const Taken& t : taken) {
        SCOPED_TRACE(t.rule);
        const fs::path sample = scratch / (std::string(t.rule) + ".bin");
        // Bytes before and after the taken ones show that the match does not depend on the start
        // or end of the sample.
        WriteBytes(sample, "padding " + t.bytes + " padding");
        const std::string found = RunCommand("yara -w '" + rules.string() + "' '" + sample.string() + "' 2>&1");
        // Yara prints the name of a matching rule, a space and the path. The space matters: the
        // sample's path also contains the rule's name, but with .bin after it, so a path in an
        // error message does not count as a match.
        EXPECT_NE(found.find(std::string(t.rule) + " "), std::string::npos) << found;
    }

    // The view's own rescan: the file's patterns match the file itself.
    const int runs = window.GetFinishedRuns();
    view->ClearFilterAndSave();
    ASSERT_TRUE(window.WaitForRunsAfter(runs));
    ASSERT_TRUE(view->GetSignatures());
    // Only these two were taken from the fixture, so only they must match when the view scans it.
    // The rules made from texts have their proof in the sample files; for from_wide it is enough
    // that it was loaded.
    for (const char* id : {"from_code", "from_bytes"}) {
        const zefra::ScanRule* rule = view->GetSignatures()->GetRule(id);
        ASSERT_NE(rule, nullptr) << id;
        EXPECT_TRUE(rule->matched) << id;
    }
    EXPECT_NE(view->GetSignatures()->GetRule("from_wide"), nullptr);
    EXPECT_TRUE(view->GetSignatures()->GetCompileErrors().empty());
}

} // namespace

} // namespace sigrules_test
