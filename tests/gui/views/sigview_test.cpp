// The Yara view's rule list: its order and cells, the filter box and "Only
// matching", the rule the list keeps after a new scan, copy, the CSV export
// read back by Python, the filter box's keys, the right-click menu and the
// search that activating a rule starts; last, the public crypto rules on
// the system's libcrypto against what the yara command reports.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/data/search.h"
#include "engine/signatures/signatures.h"
#include "gui/toolkit/theme.h"
#include "gui/views/sigview.h"
#include "gui/window/disasmwin.h"
#include "gui/window/previewpanel.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/clipboard.h"
#include "tests/support/commandoutput.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/shareddata.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"
#include "tests/support/ruleview.h"
#include "tests/support/ruleviewinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace sigview_test {

namespace {

namespace fs = std::filesystem;
using testsupport::SettingGuard;
using testsupport::YaraRulesFolder;
using testsupport::YaraViewWindow;

constexpr const char* kOnlyMatchingKey = "GUI/Yara/OnlyMatching";

// Rules that cover every sort key on the bytes "ALPHA BRAVO": match state,
// level from the tags, patterns hit; names that differ from their
// identifier; metadata for the filter.
// Each condition on a line of its own, as the editor's parser wants it.
constexpr const char* kRules = R"(
rule info_hit { meta: description = "Second Description" strings: $a = "ALPHA"
    condition: $a }
rule mal_one : malware {
    meta: name = "Malware One" category = "trojan" reliability = 80
    strings: $a = "ALPHA" $b = "NOPE1"
    condition: any of them
}
rule mal_two : trojan { meta: reliability = 90 strings: $a = "ALPHA" $b = "BRAVO"
    condition: all of them }
rule tool_hit : hacktool { meta: category = "Lateral Movement" strings: $a = "BRAVO"
    condition: $a }
rule mal_miss : malware { strings: $a = "NOPE2"
    condition: $a }
rule odd_miss : odd { meta: name = "Odd Miss"
    condition: false }
)";
const std::vector<std::uint8_t> kBytes = {'A', 'L', 'P', 'H', 'A', ' ', 'B', 'R', 'A', 'V', 'O'};

wxPoint Centre(const wxWindow* window)
{
    return wxPoint(window->GetClientSize().x / 2, window->GetClientSize().y / 2);
}

class SignatureViewTest : public testsupport::RuleViewTest<YaraRulesFolder, YaraViewWindow>
{
protected:
    SignatureViewTest() : RuleViewTest(kOnlyMatchingKey) {}

    // A window on `bytes` whose user rule file "test.yar" holds `rules`,
    // scanned once.
    void Open(const std::string& rules, std::vector<std::uint8_t> bytes = kBytes)
    {
        m_folder.Write("user/signatures/test.yar", rules);
        m_window = std::make_unique<YaraViewWindow>(m_folder, std::move(bytes));
        m_window->Run();
        ASSERT_NE(View(), nullptr);
        ASSERT_NE(View()->GetModel(), nullptr);
    }
    // Writes the rule file anew and scans again.
    void Rescan(const std::string& rules)
    {
        m_folder.Write("user/signatures/test.yar", rules);
        m_window->Analysis()->Invalidate(zefra::Signatures::tag);
        m_window->Run();
    }


    // The identifiers of the list's rows, in the model's order.
    std::vector<std::string> RowIds() const
    {
        std::vector<std::string> ids;
        if (const SignatureModel* model = View()->GetModel())
            for (const zefra::ScanRule* rule : model->GetRows())
                ids.push_back(rule->id);
        return ids;
    }
    // The identifiers of the selected rows.
    std::vector<std::string> SelectedIds() const
    {
        wxDataViewItemArray items;
        List()->GetSelections(items);
        std::vector<std::string> ids;
        for (const wxDataViewItem& item : items)
            ids.push_back(SignatureModel::RuleOf(item)->id);
        return ids;
    }
    const zefra::ScanRule* Rule(const std::string& id) const { return View()->GetSignatures()->GetRule(id); }
    wxString Cell(const std::string& id, unsigned column) const
    {
        wxVariant value;
        View()->GetModel()->GetValue(value, SignatureModel::ItemOf(Rule(id)), column);
        return value.GetType() == "bool" ? wxString(value.GetBool() ? "true" : "false") : value.MakeString();
    }

    // Where the list draws a rule's row (in its main window), scrolled into
    // view first.
    wxPoint RowPoint(const std::string& id)
    {
        const wxDataViewItem item = SignatureModel::ItemOf(Rule(id));
        List()->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = List()->GetItemRect(item, List()->GetColumn(1));
        EXPECT_FALSE(rect.IsEmpty()) << id;
        return rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2);
    }
    void ClickRow(const std::string& id, int button = wxMOUSE_BTN_LEFT)
    {
        const wxPoint at = RowPoint(id);
        m_input.Click(List()->GetMainWindow(), at, button);
        guitest::Flush();
    }
};

// ---------------------------------------------------------------------------
// Rows and cells

// Matching rules first, then the higher level, then more patterns hit; each
// row's cells as the list draws them: the name with the identifier when they
// differ, the level's text, the tick, hit/total and the reliability bar.
TEST_F(SignatureViewTest, RowsComeInOrderOfMatchLevelAndPatternsHitWithTheirCells)
{
    Open(kRules);
    const struct
    {
        const char* id;
        const char* name;
        const char* level;
        const char* hit;
        const char* patterns;
        const char* reliability;
        const char* category;
    } rows[] = {
        {"mal_two", "mal_two", "MALICIOUS", "true", "2/2", "90", ""},
        {"mal_one", "Malware One (mal_one)", "MALICIOUS", "true", "1/2", "80", "trojan"},
        {"tool_hit", "tool_hit", "TOOL", "true", "1/1", "0", "Lateral Movement"},
        {"info_hit", "info_hit", "INFO", "true", "1/1", "0", ""},
        {"mal_miss", "mal_miss", "MALICIOUS", "false", "0/1", "0", ""},
        {"odd_miss", "Odd Miss (odd_miss)", "ODD", "false", "0/0", "0", ""},
    };
    std::vector<std::string> expected;
    for (const auto& row : rows)
        expected.push_back(row.id);
    ASSERT_EQ(RowIds(), expected);
    const Theme& theme = GetTestApp().GetTheme();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(Cell(row.id, SignatureModel::COLUMN_NAME), row.name);
        EXPECT_EQ(Cell(row.id, SignatureModel::COLUMN_LEVEL), row.level);
        EXPECT_EQ(Cell(row.id, SignatureModel::COLUMN_HIT), row.hit);
        EXPECT_EQ(Cell(row.id, SignatureModel::COLUMN_PATTERNS), row.patterns);
        EXPECT_EQ(Cell(row.id, SignatureModel::COLUMN_RELIABILITY), row.reliability);
        EXPECT_EQ(Cell(row.id, SignatureModel::COLUMN_CATEGORY), row.category);
        // The level cell in the theme's colours of the level; the tick bold
        // on a matching rule only; no other cell decorated.
        const wxDataViewItem item = SignatureModel::ItemOf(Rule(row.id));
        wxDataViewItemAttr level, hit, name;
        ASSERT_TRUE(View()->GetModel()->GetAttr(item, SignatureModel::COLUMN_LEVEL, level));
        EXPECT_EQ(level.GetBackgroundColour(), theme.GetLevelBackground(Rule(row.id)->GetLevelByte()));
        EXPECT_EQ(level.GetColour(), theme.GetLevelForeground(Rule(row.id)->GetLevelByte()));
        EXPECT_EQ(View()->GetModel()->GetAttr(item, SignatureModel::COLUMN_HIT, hit), wxString(row.hit) == "true");
        EXPECT_EQ(hit.GetBold(), wxString(row.hit) == "true");
        EXPECT_FALSE(View()->GetModel()->GetAttr(item, SignatureModel::COLUMN_NAME, name));
    }
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "4 Yara rules matching / 6 rules total");
    // A scan picks the first row and the preview pane shows its rule.
    EXPECT_EQ(SelectedIds(), std::vector<std::string>{"mal_two"});
    if (DisasmWindow* window = GetTestApp().GetWindow()) {
        EXPECT_EQ(window->GetPreviewPanel()->GetTitle()->GetLabel(), "mal_two");
    }
}

// A rule file that does not compile is named in the status label, with
// the reason in its tooltip, so that its rules never leave the list
// unnoticed.
TEST_F(SignatureViewTest, RuleFilesLeftOutAreCounted)
{
    const fs::path broken = m_folder.Write("user/signatures/broken.yar", "rule broken {\n    condition:\n}\n");
    Open(kRules);
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(),
              "4 Yara rules matching / 6 rules total (1 rule files left out: they do not compile)");
    const wxString why = View()->GetStatusLabel()->GetToolTipText();
    EXPECT_NE(why.Find(wxString(broken.wstring())), wxNOT_FOUND) << why;
    EXPECT_NE(why.Find("syntax error"), wxNOT_FOUND) << why;
    fs::remove(broken);
    Rescan(kRules);
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "4 Yara rules matching / 6 rules total");
    EXPECT_EQ(View()->GetStatusLabel()->GetToolTipText(), "");
}

// A new theme reaches the view through the hub: the list and the editor
// take its colours.
TEST_F(SignatureViewTest, ANewThemeRecoloursTheListAndTheEditor)
{
    Open(kRules);
    ExpectThemeFollowed();
}

// A view made after the scan shows its results at once, as a finished
// scan would.
TEST_F(SignatureViewTest, AViewMadeAfterTheScanTakesItsResults)
{
    Open(kRules);
    auto* late = new SignatureView(m_window->Panel(), m_window->Frame());
    ASSERT_NE(late->GetModel(), nullptr);
    EXPECT_EQ(late->GetModel()->GetRows().size(), 6u);
    EXPECT_EQ(late->GetSignatures(), View()->GetSignatures());
    EXPECT_EQ(late->GetStatusLabel()->GetLabel(), "4 Yara rules matching / 6 rules total");
    late->Destroy();
    guitest::Flush();
}

// An analysis that ends without results empties the list and forgets the
// rule; the filters then wait for the next scan.
TEST_F(SignatureViewTest, ARunWithoutResultsEmptiesTheList)
{
    Open(kRules);
    ASSERT_EQ(RowIds().size(), 6u);
    m_window->Analysis()->SetOptionBool("sign_disable", true, false);
    m_window->Analysis()->Invalidate(zefra::Signatures::tag);
    m_window->Run();
    ASSERT_FALSE(m_window->Analysis()->HasAnnotation(zefra::Signatures::tag));
    EXPECT_EQ(View()->GetModel(), nullptr);
    EXPECT_EQ(View()->GetSignatures(), nullptr);
    EXPECT_TRUE(View()->GetCurrentRuleId().empty());
    EXPECT_TRUE(View()->GetCurrentFilePath().empty());
    TypeFilter("mal");
    ClickOnlyMatching();
    EXPECT_EQ(View()->GetModel(), nullptr);
    EXPECT_FALSE(OnlyMatchingStored()) << "the check box does nothing without results";
}

// ---------------------------------------------------------------------------
// Filters

// Text typed in the filter box keeps the rules that hold it, whatever its
// case, in their name, identifier, description or category.
TEST_F(SignatureViewTest, TheFilterFindsNameIdentifierDescriptionAndCategoryIgnoringCase)
{
    Open(kRules);
    const wxString status = View()->GetStatusLabel()->GetLabel();
    const struct
    {
        const char* text;
        std::vector<std::string> ids;
    } filters[] = {
        {"TROJAN", {"mal_one"}},                  // category only (mal_two's tag does not count)
        {"second desc", {"info_hit"}},            // description only
        {"malware ONE", {"mal_one"}},             // name
        {"MAL_TW", {"mal_two"}},                  // identifier
        {"lateral", {"tool_hit"}},                // category
        {"_miss", {"mal_miss", "odd_miss"}},      // identifiers, in the list's order
        {"nothing like it", {}},
        {"", {"mal_two", "mal_one", "tool_hit", "info_hit", "mal_miss", "odd_miss"}},
    };
    for (const auto& filter : filters) {
        SCOPED_TRACE(filter.text);
        TypeFilter(filter.text);
        EXPECT_EQ(RowIds(), filter.ids);
    }
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), status) << "the status counts every rule";
}

// Letters beyond ASCII match whatever their case in every field; the
// identifier counts as well as the name.
TEST_F(SignatureViewTest, TheFilterFoldsTheCaseOfLettersBeyondAscii)
{
    Open(R"(
rule fr : odd { meta: name = "Évasion Nommée" category = "Écriture" description = "Déjà vu" condition: true }
)");
    const zefra::ScanRule& rule = *Rule("fr");
    const struct
    {
        const char* filter; // UTF-8
        bool onlyMatching;
        bool keeps;
    } cases[] = {
        {"évasion", false, true}, {"ÉCRITURE", false, true}, {"DÉJÀ", false, true}, {"FR", false, true},
        {"evasion", false, false}, {"", true, true}, {"nommée", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignatureModel::Keeps(rule, c.filter, c.onlyMatching), c.keeps) << c.filter;
}

// "Only matching" with nothing matching empties the list while the status
// still counts every rule; each change of either filter stores the check
// box, also while text filters the list; a new view starts as stored.
TEST_F(SignatureViewTest, OnlyMatchingEmptiesTheListAndIsStoredOnEveryChange)
{
    Open(kRules, {'n', 'o', 'n', 'e'});
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "0 Yara rules matching / 6 rules total");
    ASSERT_EQ(RowIds().size(), 6u);
    ClickOnlyMatching();
    ASSERT_TRUE(View()->GetOnlyMatching()->GetValue());
    EXPECT_TRUE(RowIds().empty());
    EXPECT_TRUE(OnlyMatchingStored());
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "0 Yara rules matching / 6 rules total");

    // With text in the filter box the box is still stored.
    TypeFilter("mal");
    ClickOnlyMatching();
    EXPECT_FALSE(OnlyMatchingStored());
    EXPECT_EQ(RowIds(), (std::vector<std::string>{"mal_one", "mal_two", "mal_miss"}));
    GetTestApp().GetCache()->Write(kOnlyMatchingKey, true);
    TypeFilter("odd");
    EXPECT_FALSE(OnlyMatchingStored()) << "a text change stores the box too";

    // A window opened now starts with the box as stored.
    GetTestApp().GetCache()->Write(kOnlyMatchingKey, true);
    m_window.reset();
    Open(kRules);
    EXPECT_TRUE(View()->GetOnlyMatching()->GetValue());
    EXPECT_EQ(RowIds(), (std::vector<std::string>{"mal_two", "mal_one", "tool_hit", "info_hit"}));
}

// Tab, Return and Down in the filter box hand the focus to the list; other
// keys type into the box. Find puts the focus back in the box.
TEST_F(SignatureViewTest, FilterBoxKeysHandTheFocusToTheList)
{
    Open(kRules);
    for (const int key : {WXK_TAB, WXK_RETURN, WXK_DOWN}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(View()->Find());
        ASSERT_TRUE(guitest::WaitForFocusIn(View()->GetFilter()));
        m_input.Key(key);
        EXPECT_TRUE(guitest::WaitForFocusIn(List()));
    }
    EXPECT_TRUE(View()->Find());
    ASSERT_TRUE(guitest::WaitForFocusIn(View()->GetFilter()));
    m_input.Type("q");
    guitest::Flush();
    EXPECT_EQ(View()->GetFilter()->GetValue(), "q");
    EXPECT_TRUE(guitest::WaitForFocusIn(View()->GetFilter()));
}

// ---------------------------------------------------------------------------
// Selection across scans

// A new scan selects the rule the editor is on again, found by its
// identifier; when the rule is gone, the first row, and the editor follows.
TEST_F(SignatureViewTest, ANewScanSelectsTheEditedRuleAgainOrTheFirstRow)
{
    Open(kRules);
    ClickRow("tool_hit");
    ASSERT_EQ(View()->GetCurrentRuleId(), "tool_hit");
    const fs::path file = m_folder.UserSignatures() / "test.yar";
    EXPECT_EQ(View()->GetCurrentFilePath(), wxString(file.wstring()));

    // The same rules again: a new set of records, the same rule selected.
    const zefra::ScanRule* before = View()->GetSelectedRule();
    Rescan(kRules);
    EXPECT_EQ(SelectedIds(), std::vector<std::string>{"tool_hit"});
    EXPECT_EQ(View()->GetCurrentRuleId(), "tool_hit");
    ASSERT_NE(View()->GetSelectedRule(), nullptr);
    EXPECT_NE(View()->GetSelectedRule(), before);
    EXPECT_EQ(View()->GetSelectedRule()->id, "tool_hit");

    // The rule gone: the first row, and the editor on it.
    std::string without = kRules;
    without.replace(without.find("rule tool_hit"), std::string("rule tool_hit").size(), "rule tool_new");
    Rescan(without);
    EXPECT_EQ(SelectedIds(), std::vector<std::string>{"mal_two"});
    EXPECT_EQ(View()->GetCurrentRuleId(), "mal_two");
}

// ---------------------------------------------------------------------------
// Commands

// Copy puts the names (not the identifiers) of the selected rows on the
// clipboard, one a line; with the editor focused, the editor's selection.
TEST_F(SignatureViewTest, CopyTakesTheSelectedNamesOrTheEditorsText)
{
    Open(kRules);
    ClickRow("mal_one");
    ASSERT_TRUE(m_input.Focus(List()));
    m_input.Key(WXK_DOWN, wxMOD_SHIFT);
    ASSERT_EQ(SelectedIds(), (std::vector<std::string>{"mal_one", "tool_hit"}));
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(View()->Copy());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "2 signatures copied");
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "Malware One\ntool_hit");

    // Nothing selected: nothing copied, nothing said.
    List()->UnselectAll();
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(View()->Copy());
        EXPECT_TRUE(log.messages.empty());
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "(before)");

    // The editor focused: its own selection, never rule names.
    ClickRow("mal_one");
    wxStyledTextCtrl* editor = View()->GetEditor();
    ASSERT_TRUE(m_input.Focus(editor));
    editor->SetText("rule picked { condition: true }");
    editor->SetSelection(5, 11);
    {
        StatusLog log;
        EXPECT_TRUE(View()->Copy());
        for (const wxString& message : log.messages)
            EXPECT_FALSE(message.EndsWith("signatures copied")) << message;
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "picked");
    // Select all follows the focus too.
    EXPECT_TRUE(View()->SelectAll());
    EXPECT_EQ(editor->GetSelectedText(), editor->GetText());
    ASSERT_TRUE(m_input.Focus(List()));
    EXPECT_TRUE(View()->SelectAll());
    EXPECT_EQ(SelectedIds().size(), 6u);
}

// Save belongs to the editor: with the list focused the main window saves
// its own document; the status names the edited file only while it has
// unsaved edits.
TEST_F(SignatureViewTest, SaveAndTheStatusTextBelongToTheEditor)
{
    Open(kRules);
    ASSERT_TRUE(m_input.Focus(List()));
    EXPECT_FALSE(View()->Save());
    EXPECT_TRUE(View()->GetStatusText().empty());
    ASSERT_TRUE(m_input.Focus(View()->GetEditor()));
    EXPECT_TRUE(View()->Save()) << "an unmodified file: nothing to do, but handled";
}

// The export writes the rules the filters keep in the engine's order, even
// after a column sorted the list; fields are escaped so that commas, quotes
// and formulas come back as the text they were.
TEST_F(SignatureViewTest, ExportWritesTheKeptRulesInEngineOrderWithEscapedFields)
{
    Open(kRules + std::string(R"(
rule tricky : suspicious {
    meta: name = "=cmd|' /C calc'!A0" category = "a, \"quoted\" one" reliability = 42
    strings: $a = "ALPHA" condition: $a
}
)"));
    // Sorted by name, descending order or not: the export keeps the engine's.
    wxDataViewColumn* name = List()->GetColumn(1);
    name->SetSortOrder(true);
    View()->GetModel()->Resort();
    guitest::Flush();
    ASSERT_TRUE(name->IsSortKey());

    const fs::path path = listtest::TempCsv("yara");
    ASSERT_TRUE(View()->ExportTo(wxString(path.string())));
    std::ifstream raw(path, std::ios::binary);
    std::string header;
    std::getline(raw, header);
    EXPECT_EQ(header, "Name,Matching,Level,Category,Number of patterns hit,Number of patterns total,Reliability");
    raw.close();
    const std::vector<std::vector<std::wstring>> expected = {
        {L"Name", L"Matching", L"Level", L"Category", L"Number of patterns hit", L"Number of patterns total",
         L"Reliability"},
        {L"info_hit", L"yes", L"INFO", L"", L"1", L"1", L"0"},
        {L"Malware One", L"yes", L"MALICIOUS", L"trojan", L"1", L"2", L"80"},
        {L"mal_two", L"yes", L"MALICIOUS", L"", L"2", L"2", L"90"},
        {L"tool_hit", L"yes", L"TOOL", L"Lateral Movement", L"1", L"1", L"0"},
        {L"mal_miss", L"no", L"MALICIOUS", L"", L"0", L"1", L"0"},
        {L"Odd Miss", L"no", L"ODD", L"", L"0", L"0", L"0"},
        // A leading "=" stays text behind an apostrophe.
        {L"'=cmd|' /C calc'!A0", L"yes", L"SUSPICIOUS", L"a, \"quoted\" one", L"1", L"1", L"42"},
    };
    EXPECT_EQ(listtest::ReadCsvWithPython(path), expected);

    // The filters at export time choose the rules.
    TypeFilter("mal");
    ClickOnlyMatching();
    ASSERT_TRUE(View()->ExportTo(wxString(path.string())));
    const auto rows = listtest::ReadCsvWithPython(path);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], L"Malware One");
    EXPECT_EQ(rows[2][0], L"mal_two");
    fs::remove(path);
}

// The export button asks where to save ("Save yara hits as", "yara.csv"); a
// file that cannot be created is reported and nothing else happens.
TEST_F(SignatureViewTest, TheExportButtonAsksForAFileAndReportsOneThatCannotBeCreated)
{
    Open(kRules);
    const fs::path path = listtest::TempCsv("yara-button");
    wxString title, name, wildcard;
    {
        guitest::FileDialogAnswer answer(m_input, wxString::FromUTF8(path.string()), [&](wxFileDialog* chooser) {
            title = chooser->GetMessage();
            name = chooser->GetFilename();
            wildcard = chooser->GetWildcard();
        });
        m_input.Click(View()->GetExportButton(), Centre(View()->GetExportButton()));
        guitest::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(5));
        guitest::Flush();
    }
    EXPECT_EQ(title, "Save yara hits as");
    EXPECT_EQ(name, "yara.csv");
    EXPECT_EQ(wildcard, "CSV document (*.csv)|*.csv");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(listtest::ReadCsvWithPython(path).size(), 7u);
    fs::remove(path);

    guitest::ModalAnswerer answerer;
    EXPECT_FALSE(View()->ExportTo("/nonexistent-folder/yara.csv"));
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "Cannot save current content in file /nonexistent-folder/yara.csv");
    EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
    EXPECT_FALSE(fs::exists("/nonexistent-folder/yara.csv"));
}

// A right click on a rule pops up the workspace's menu of that rule.
TEST_F(SignatureViewTest, ARightClickShowsTheWorkspacesMenuOfTheRule)
{
    Open(kRules);
    std::vector<wxString> titles;
    const auto title = [&](wxMenuEvent& event) {
        event.Skip();
        if (event.GetMenu() && !event.GetMenu()->GetParent())
            titles.push_back(event.GetMenu()->GetTitle());
    };
    View()->Bind(wxEVT_MENU_OPEN, title);
    guitest::PopupCatcher catcher(View());
    ClickRow("mal_one", wxMOUSE_BTN_RIGHT);
    guitest::WaitFor([&] { return !catcher.shown.empty(); }, std::chrono::seconds(2));
    View()->Unbind(wxEVT_MENU_OPEN, title);
    ASSERT_EQ(catcher.shown.size(), 1u);
    EXPECT_TRUE(catcher.shown[0].Contains("Open rule in editor*")) << catcher.shown[0];
    EXPECT_TRUE(catcher.shown[0].Contains("Find matching patterns in current file*")) << catcher.shown[0];
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "Malware One");
}

// Activating a rule (a double click) searches the file for the matches of
// every rule of that name, and runs the analysis again on the job runner.
TEST_F(SignatureViewTest, ActivatingARuleSearchesForTheMatchesOfItsName)
{
    Open(kRules);
    const auto& analysis = m_window->Analysis();
    // The run may end before the input is done: wait for its search.
    const auto searched = [&](const std::wstring& description) {
        return guitest::WaitFor(
            [&] {
                return !analysis->IsRunning() && analysis->HasAnnotation(zefra::SearchResults::tag) &&
                       analysis->GetAnnotation<zefra::SearchResults>()->GetPattern()->GetDescription() == description;
            },
            std::chrono::seconds(60));
    };
    const wxPoint at = RowPoint("mal_two");
    m_input.DoubleClick(List()->GetMainWindow(), at);
    ASSERT_TRUE(searched(L"Yara rule mal_two"));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    for (const auto& [start, result] : analysis->GetAnnotation<zefra::SearchResults>()->GetElements())
        found.emplace_back(start, result.GetSize());
    EXPECT_EQ(found, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5}, {6, 5}}));

    // The name searched is the rule's name, not its identifier; Return
    // activates too.
    ClickRow("mal_one");
    ASSERT_TRUE(m_input.Focus(List()));
    m_input.Key(WXK_RETURN);
    EXPECT_TRUE(searched(L"Yara rule Malware One"));
}

// ---------------------------------------------------------------------------
// The public rules

// The crypto rules of the public collection on the system's libcrypto: the
// matching rules the list shows are exactly those the yara command reports,
// and the export lists the same rules with their texts intact.
TEST_F(SignatureViewTest, CryptoRulesOnLibcryptoMatchWhatYaraReports)
{
    const fs::path library = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
    if (!fs::exists(library))
        GTEST_SKIP() << "needs libcrypto.so.3";
    REQUIRE_SHARED_DATA(buildpaths::SharedData("yara-rules") / "crypto_index.yar");
    ASSERT_TRUE(m_folder.CopyCollection("crypto_index.yar", {"crypto"}));
    const fs::path index = m_folder.UserSignatures() / "crypto_index.yar";
    std::set<std::string> reported;
    std::istringstream lines(RunCommand("yara -w '" + index.string() + "' '" + library.string() + "'"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            reported.insert(line.substr(0, line.find(' ')));
    ASSERT_EQ(reported.size(), 15u) << "yara reports the same matches as when the test was written";

    m_window = std::make_unique<YaraViewWindow>(m_folder, std::make_shared<zefra::FileMapped>(library));
    m_window->Analysis()->RestrictRuns({zefra::Signatures::tag});
    m_window->Run();
    ASSERT_NE(View()->GetModel(), nullptr);
    ClickOnlyMatching();
    const std::vector<std::string> shown = RowIds();
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), reported);
    EXPECT_EQ(shown.size(), reported.size());
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(),
              wxString::Format("15 Yara rules matching / %zu rules total", View()->GetSignatures()->GetRules().size()));

    const fs::path path = listtest::TempCsv("yara-crypto");
    ASSERT_TRUE(View()->ExportTo(wxString(path.string())));
    const auto rows = listtest::ReadCsvWithPython(path);
    fs::remove(path);
    ASSERT_EQ(rows.size(), 16u);
    std::size_t row = 1;
    for (const zefra::ScanRule* rule : View()->GetSignatures()->GetMatchingRules()) {
        SCOPED_TRACE(rule->id);
        ASSERT_EQ(rows[row].size(), 7u);
        EXPECT_EQ(rows[row][0], zefra::ConvertFromUtf8(rule->name));
        EXPECT_EQ(rows[row][1], L"yes");
        EXPECT_EQ(rows[row][3], rule->category);
        EXPECT_EQ(rows[row][5], std::to_wstring(rule->patterns.size()));
        ++row;
    }
}

} // namespace

} // namespace sigview_test
