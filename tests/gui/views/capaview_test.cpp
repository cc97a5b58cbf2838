// The capa view's rule list: the start button before the first scan, the
// rows' order and cells with their palette colours, the filter box and
// "Only matching", copy, the CSV export read back by Python, the filter
// box's keys, the right-click menu, the search that activating a matching
// rule starts, SetFilter; last, the public rule collection on the PE
// fixtures against the engine and zefra_dump.
//
// The editor (ShowRuleInEditor) is not needed here: a scan's selection of
// the first row and everything below hold whatever the editor answers.
#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/data/search.h"
#include "gui/toolkit/theme.h"
#include "gui/views/capaview.h"
#include "gui/views/summary.h"
#include "tests/gui/views/listviews.h"
#include "tests/support/buildpaths.h"
#include "tests/support/clipboard.h"
#include "tests/support/commandoutput.h"
#include "tests/support/popupcatcher.h"
#include "tests/support/ruleview.h"
#include "tests/support/ruleviewinput.h"
#include "tests/support/settingguard.h"
#include "tests/support/shareddata.h"
#include "tests/support/statuslog.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filedlg.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace capaview_test {

namespace {

namespace fs = std::filesystem;
using testsupport::CapaRulesFolder;
using testsupport::CapaViewWindow;
using testsupport::SettingGuard;

constexpr const char* kOnlyMatchingKey = "GUI/Capa/OnlyMatching";

using buildpaths::Fixture;

struct TestRule
{
    std::string name, nameSpace, author, description;
    std::string scope, feature;
    std::vector<std::string> attack, mbc;
};

std::string Yaml(const TestRule& rule)
{
    std::string text = "rule:\n  meta:\n    name: \"" + rule.name + "\"\n    namespace: " + rule.nameSpace +
                       "\n    authors:\n      - " + rule.author + "\n";
    if (!rule.description.empty())
        text += "    description: " + rule.description + "\n";
    text += "    scopes:\n      static: " + rule.scope + "\n      dynamic: unsupported\n";
    const auto list = [&text](const char* key, const std::vector<std::string>& entries) {
        if (entries.empty())
            return;
        text += std::string("    ") + key + ":\n";
        for (const std::string& entry : entries)
            text += "      - " + entry + "\n";
    };
    list("att&ck", rule.attack);
    list("mbc", rule.mbc);
    return text + "  features:\n    - " + rule.feature + "\n";
}

// On the PE fixture: "os: any" matches the file once, "mnemonic: mov" in
// many functions, the made-up APIs nowhere.
const std::vector<TestRule> kRules = {
    {"zeta hit", "anti-analysis/anti-debugging", "a@example.com", "", "file", "os: any",
     {"Defense Evasion::Virtualization/Sandbox Evasion [T1497]", "Discovery::System Information Discovery [T1082]",
      "Defense Evasion::Debugger Evasion [T1622]"},
     {"Anti-Behavioral Analysis::Debugger Detection [B0001]"}},
    {"alpha hit", "/rooted", "jane doe", "", "file", "os: any",
     {"Defense Evasion::Obfuscated Files or Information [T1027]"}, {}},
    {"Zulu hit", "host-interaction/process", "b", "", "function", "mnemonic: mov", {},
     {"Anti-Behavioral Analysis::Emulator Detection [B0004]", "Discovery::Code Discovery [B0046]"}},
    {"=cmd,calc", "nons/x", "e", "", "file", "os: any", {}, {}},
    {"Beta miss", "nons", "c", "finds the SECRET thing", "function", "api: NoSuchApi1234", {}, {}},
    {"alpha miss", "a/b/c", "d", "", "function", "api: NoSuchApi5678",
     {"Execution::Command and Scripting Interpreter [T1059]"},
     {"Defense Evasion::Obfuscated Files or Information [E1027]"}},
    {"alpha", "nons", "f", "", "function", "api: NoSuchApi9", {}, {}},
};
// Matching first, each group by name in byte order (capitals and signs
// before small letters, a prefix first).
const std::vector<std::string> kOrder = {"=cmd,calc", "Zulu hit", "alpha hit", "zeta hit",
                                         "Beta miss", "alpha", "alpha miss"};

wxPoint Centre(const wxWindow* window)
{
    return wxPoint(window->GetClientSize().x / 2, window->GetClientSize().y / 2);
}

class CapaViewTest : public testsupport::RuleViewTest<CapaRulesFolder, CapaViewWindow>
{
protected:
    CapaViewTest() : RuleViewTest(kOnlyMatchingKey) {}

    void WriteRules(const std::vector<TestRule>& rules)
    {
        for (std::size_t i = 0; i < rules.size(); ++i)
            m_folder.Write("user/capa/rule" + std::to_string(i) + ".yml", Yaml(rules[i]));
    }
    // A window on the PE fixture (no scan yet).
    void OpenWindow(const fs::path& file = Fixture("sample-x86_64.exe"))
    {
        m_window = std::make_unique<CapaViewWindow>(m_folder, std::make_shared<zefra::CFile>(file.string()));
        ASSERT_NE(View(), nullptr);
    }
    // The rules written, a window, one capa scan.
    void Open(const std::vector<TestRule>& rules = kRules)
    {
        WriteRules(rules);
        OpenWindow();
        ASSERT_TRUE(m_window->RunCapa());
        ASSERT_TRUE(View()->HasList());
        ASSERT_NE(View()->GetModel(), nullptr);
    }

    const zefra::capa::RuleEvaluation* Rule(const std::string& name) const
    {
        return View()->GetScan()->GetRule(name);
    }
    static std::vector<std::string> NamesOf(const std::vector<const zefra::capa::RuleEvaluation*>& rules)
    {
        std::vector<std::string> names;
        for (const zefra::capa::RuleEvaluation* rule : rules)
            names.push_back(rule->rule->name);
        return names;
    }
    std::vector<std::string> RowNames() const
    {
        const CapaModel* model = View()->GetModel();
        return model ? NamesOf(model->GetRows()) : std::vector<std::string>();
    }
    std::vector<std::string> SelectedNames() const
    {
        wxDataViewItemArray items;
        List()->GetSelections(items);
        std::vector<std::string> names;
        for (const wxDataViewItem& item : items)
            names.push_back(CapaModel::RuleOf(item)->rule->name);
        return names;
    }
    wxString Cell(const std::string& name, unsigned column) const
    {
        wxVariant value;
        View()->GetModel()->GetValue(value, CapaModel::ItemOf(Rule(name)), column);
        return value.GetType() == "bool" ? wxString(value.GetBool() ? "true" : "false") : value.MakeString();
    }
    wxPoint RowPoint(const std::string& name)
    {
        const wxDataViewItem item = CapaModel::ItemOf(Rule(name));
        List()->EnsureVisible(item);
        guitest::Flush();
        const wxRect rect = List()->GetItemRect(item, List()->GetColumn(1));
        EXPECT_FALSE(rect.IsEmpty()) << name;
        return rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2);
    }
};

// ---------------------------------------------------------------------------
// Before and after the first scan

// Before a scan the view holds only the start button; a real click on it
// scans on the job runner, and the finished scan builds the list in its
// place with every rule, the first row selected.
TEST_F(CapaViewTest, TheStartButtonScansAndTheListTakesItsPlace)
{
    WriteRules(kRules);
    OpenWindow();
    ASSERT_FALSE(View()->HasList());
    wxButton* start = View()->GetStartButton();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->GetLabel(), "Start Capa scan");
    EXPECT_EQ(start->GetId(), CapaView::ID_START_SCAN);
    EXPECT_EQ(View()->GetChildren().GetCount(), 1u);
    View()->SetFilter("zeta"); // nothing to filter yet

    const int runs = m_window->GetFinishedRuns();
    m_input.Click(start, Centre(start));
    ASSERT_TRUE(m_window->WaitForRunsAfter(runs));
    guitest::Flush();
    ASSERT_TRUE(View()->HasList());
    EXPECT_EQ(View()->GetStartButton(), nullptr);
    EXPECT_EQ(RowNames(), kOrder);
    EXPECT_EQ(SelectedNames(), std::vector<std::string>{kOrder.front()});
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "4 Capa rules matching / 7 rules total");
    EXPECT_EQ(View()->GetFilter()->GetValue(), "");
}

// A view made after a scan takes its results at once, as a finished scan
// gives them.
TEST_F(CapaViewTest, AViewMadeAfterTheScanTakesItsResults)
{
    Open();
    auto* late = new CapaView(m_window->Panel(), m_window->Frame());
    ASSERT_TRUE(late->HasList());
    ASSERT_NE(late->GetModel(), nullptr);
    EXPECT_EQ(NamesOf(late->GetModel()->GetRows()), kOrder);
    EXPECT_EQ(late->GetScan(), View()->GetScan());
    EXPECT_EQ(late->GetStatusLabel()->GetLabel(), "4 Capa rules matching / 7 rules total");
    late->Destroy();
    guitest::Flush();
}

// ---------------------------------------------------------------------------
// Rows and cells

TEST_F(CapaViewTest, RowsComeMatchingFirstInByteOrderWithTheirCells)
{
    Open();
    ASSERT_EQ(RowNames(), kOrder);
    const std::string movMatches = std::to_string(Rule("Zulu hit")->matches.size());
    ASSERT_GT(Rule("Zulu hit")->matches.size(), 1u) << "mov in several functions";
    const struct
    {
        const char* name;
        const char* attack;
        const char* mbc;
        const char* nameSpace;
        const char* hit;
        std::string matches;
    } rows[] = {
        {"zeta hit", "T1497 (+2)", "B0001", "anti-analysis", "true", "1"},
        {"alpha hit", "T1027", "", "/rooted", "true", "1"},
        {"Zulu hit", "", "B0004 (+1)", "host-interaction", "true", movMatches},
        {"=cmd,calc", "", "", "nons", "true", "1"},
        {"Beta miss", "", "", "nons", "false", "0"},
        {"alpha miss", "T1059", "E1027", "a", "false", "0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Cell(row.name, CapaModel::COLUMN_NAME), row.name);
        EXPECT_EQ(Cell(row.name, CapaModel::COLUMN_ATTACK), row.attack);
        EXPECT_EQ(Cell(row.name, CapaModel::COLUMN_MBC), row.mbc);
        EXPECT_EQ(Cell(row.name, CapaModel::COLUMN_NAMESPACE), row.nameSpace);
        EXPECT_EQ(Cell(row.name, CapaModel::COLUMN_HIT), row.hit);
        EXPECT_EQ(Cell(row.name, CapaModel::COLUMN_MATCHES), row.matches);
    }
    const struct
    {
        const char* nameSpace;
        const char* top;
    } namespaces[] = {{"a/b", "a"}, {"/x", "/x"}, {"/x/y", "/x/y"}, {"nons", "nons"}, {"", ""}, {"a/", "a"}};
    for (const auto& c : namespaces)
        EXPECT_EQ(CapaModel::TopNamespace(c.nameSpace), c.top) << c.nameSpace;
}

// A new theme reaches the view through the hub: the list and the editor
// take its colours.
TEST_F(CapaViewTest, ANewThemeRecoloursTheListAndTheEditor)
{
    Open();
    ExpectThemeFollowed();
}

// The ATT&CK and MBC cells take the palette colours of their first entry's
// tactic or objective: one colour for one tactic, the summary's hash; no
// entry, no colours; the other cells none.
TEST_F(CapaViewTest, TheReferenceCellsTakeThePaletteColoursOfTheirTactic)
{
    Open();
    // 64-bit FNV-1a, low 32 bits, computed by hand in Python.
    EXPECT_EQ(CapaModel::PaletteIndex("Defense Evasion"), 0xa97e24c1u);
    EXPECT_EQ(CapaModel::PaletteIndex("Anti-Behavioral Analysis"), 0x750a69f8u);
    EXPECT_EQ(CapaModel::PaletteIndex("Discovery"), std::uint32_t(CategoryHash("Discovery")));

    const Theme& theme = GetTestApp().GetTheme();
    const auto attr = [this](const std::string& name, unsigned column, wxDataViewItemAttr& out) {
        return View()->GetModel()->GetAttr(CapaModel::ItemOf(Rule(name)), column, out);
    };
    const struct
    {
        const char* name;
        unsigned column;
        const char* category; // null: no colours
    } cells[] = {
        {"zeta hit", CapaModel::COLUMN_ATTACK, "Defense Evasion"},
        {"alpha hit", CapaModel::COLUMN_ATTACK, "Defense Evasion"},
        {"alpha miss", CapaModel::COLUMN_ATTACK, "Execution"},
        {"zeta hit", CapaModel::COLUMN_MBC, "Anti-Behavioral Analysis"},
        {"Zulu hit", CapaModel::COLUMN_MBC, "Anti-Behavioral Analysis"},
        {"alpha miss", CapaModel::COLUMN_MBC, "Defense Evasion"},
        {"alpha hit", CapaModel::COLUMN_MBC, nullptr},
        {"Zulu hit", CapaModel::COLUMN_ATTACK, nullptr},
        {"zeta hit", CapaModel::COLUMN_NAME, nullptr},
        {"zeta hit", CapaModel::COLUMN_NAMESPACE, nullptr},
        {"zeta hit", CapaModel::COLUMN_HIT, nullptr},
    };
    for (const auto& cell : cells) {
        SCOPED_TRACE(std::string(cell.name) + " column " + std::to_string(cell.column));
        wxDataViewItemAttr got;
        ASSERT_EQ(attr(cell.name, cell.column, got), cell.category != nullptr);
        if (!cell.category)
            continue;
        const std::uint32_t entry = CapaModel::PaletteIndex(cell.category);
        EXPECT_EQ(got.GetColour(), theme.GetPaletteForeground(entry));
        EXPECT_EQ(got.GetBackgroundColour(), theme.GetPaletteBackground(entry));
    }
    wxDataViewItemAttr zeta, alpha;
    attr("zeta hit", CapaModel::COLUMN_ATTACK, zeta);
    attr("alpha hit", CapaModel::COLUMN_ATTACK, alpha);
    EXPECT_EQ(zeta.GetBackgroundColour(), alpha.GetBackgroundColour());
    EXPECT_EQ(zeta.GetColour(), alpha.GetColour());
}

// ---------------------------------------------------------------------------
// Filters

// Typed text keeps the rules that hold it, in any case, in the name,
// namespace, author, description or an ATT&CK or MBC entry; the status
// still counts every rule.
TEST_F(CapaViewTest, TheFilterFindsEveryFieldIgnoringCase)
{
    Open();
    const struct
    {
        const char* text;
        std::vector<std::string> names;
    } filters[] = {
        // ATT&CK of two rules, the MBC entry of a third.
        {"defense evasion::", {"alpha hit", "zeta hit", "alpha miss"}},
        {"anti-behavioral analysis::", {"Zulu hit", "zeta hit"}},
        {"JANE", {"alpha hit"}},               // author
        {"secret", {"Beta miss"}},             // description
        {"ROOTED", {"alpha hit"}},             // namespace
        {"t1082", {"zeta hit"}},               // a later ATT&CK entry
        {"ALPHA", {"alpha hit", "alpha", "alpha miss"}},
        {"nothing like it", {}},
        {"", kOrder},
    };
    for (const auto& filter : filters) {
        SCOPED_TRACE(filter.text);
        TypeFilter(filter.text);
        EXPECT_EQ(RowNames(), filter.names);
    }
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "4 Capa rules matching / 7 rules total");
}

// "Only matching" keeps the matching rules and is stored on every change of
// either filter; the status still counts all; a new view starts as stored.
TEST_F(CapaViewTest, OnlyMatchingKeepsTheHitsAndIsStoredOnEveryChange)
{
    Open();
    ClickOnlyMatching();
    ASSERT_TRUE(View()->GetOnlyMatching()->GetValue());
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"=cmd,calc", "Zulu hit", "alpha hit", "zeta hit"}));
    EXPECT_TRUE(OnlyMatchingStored());
    EXPECT_EQ(View()->GetStatusLabel()->GetLabel(), "4 Capa rules matching / 7 rules total");
    TypeFilter("alpha");
    EXPECT_EQ(RowNames(), std::vector<std::string>{"alpha hit"});
    GetTestApp().GetCache()->Write(kOnlyMatchingKey, false);
    TypeFilter("alph");
    EXPECT_TRUE(OnlyMatchingStored()) << "a text change stores the box too";
    ClickOnlyMatching();
    EXPECT_FALSE(OnlyMatchingStored());
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"alpha hit", "alpha", "alpha miss"}));

    GetTestApp().GetCache()->Write(kOnlyMatchingKey, true);
    m_window.reset();
    OpenWindow();
    ASSERT_TRUE(m_window->RunCapa());
    EXPECT_TRUE(View()->GetOnlyMatching()->GetValue());
    EXPECT_EQ(RowNames().size(), 4u);
}

// Tab, Return and Down in the filter box hand the focus to the list; other
// keys type into the box.
TEST_F(CapaViewTest, FilterBoxKeysHandTheFocusToTheList)
{
    Open();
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

// SetFilter (the summary's tactic links) fills the box, filters at once and
// puts the focus in the box; an empty text shows every rule again.
TEST_F(CapaViewTest, SetFilterFiltersAtOnceAndFocusesTheBox)
{
    Open();
    ASSERT_TRUE(m_input.Focus(List()));
    View()->SetFilter("Discovery::");
    EXPECT_EQ(View()->GetFilter()->GetValue(), "Discovery::");
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"Zulu hit", "zeta hit"}));
    EXPECT_TRUE(guitest::WaitForFocusIn(View()->GetFilter()));
    View()->SetFilter("");
    EXPECT_EQ(RowNames(), kOrder);
}

// ---------------------------------------------------------------------------
// Commands

// Copy puts the names of the selected rows on the clipboard, one a line.
TEST_F(CapaViewTest, CopyTakesTheSelectedNames)
{
    Open();
    wxDataViewItemArray items;
    for (const char* name : {"Zulu hit", "alpha hit", "Beta miss"})
        items.push_back(CapaModel::ItemOf(Rule(name)));
    List()->SetSelections(items);
    ASSERT_TRUE(m_input.Focus(List()));
    testsupport::ClearClipboard();
    {
        StatusLog log;
        EXPECT_TRUE(View()->Copy());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back(), "3 rules copied");
    }
    EXPECT_EQ(testsupport::ReadClipboard().text, "Zulu hit\nalpha hit\nBeta miss");
}

// The export writes the rules the filters keep in the engine's order, even
// after a header sort, every field escaped: a "," stays in its field and a
// leading "=" stays text.
TEST_F(CapaViewTest, ExportWritesTheKeptRulesInEngineOrderWithEscapedFields)
{
    Open();
    wxDataViewColumn* name = List()->GetColumn(1);
    name->SetSortOrder(false);
    View()->GetModel()->Resort();
    guitest::Flush();
    ASSERT_TRUE(name->IsSortKey());

    const fs::path path = listtest::TempCsv("capa");
    ASSERT_TRUE(View()->ExportTo(wxString(path.string())));
    std::ifstream raw(path, std::ios::binary);
    std::string header;
    std::getline(raw, header);
    raw.close();
    EXPECT_EQ(header, "Name,Matching,Att&ck1,Att&ck2,Att&ck3,MBC1,MBC2,MBC3,Namespace,Matches");
    const auto rows = listtest::ReadCsvWithPython(path);
    const auto& engine = View()->GetScan()->GetRules();
    ASSERT_EQ(rows.size(), engine.size() + 1);
    for (std::size_t i = 0; i < engine.size(); ++i) {
        const std::wstring wanted = zefra::ConvertFromUtf8(engine[i]->rule->name);
        EXPECT_EQ(rows[i + 1][0], wanted == L"=cmd,calc" ? L"'=cmd,calc" : wanted) << i;
        EXPECT_EQ(rows[i + 1].size(), 10u) << i;
    }
    const auto row = [&rows](const std::wstring& first) {
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r[0] == first; });
        return found == rows.end() ? std::vector<std::wstring>() : *found;
    };
    EXPECT_EQ(row(L"zeta hit"), (std::vector<std::wstring>{L"zeta hit", L"yes",
                                                           L"Defense Evasion::Virtualization/Sandbox Evasion [T1497]",
                                                           L"Discovery::System Information Discovery [T1082]",
                                                           L"Defense Evasion::Debugger Evasion [T1622]",
                                                           L"Anti-Behavioral Analysis::Debugger Detection [B0001]", L"",
                                                           L"", L"anti-analysis/anti-debugging", L"1"}));
    EXPECT_EQ(row(L"alpha miss"),
              (std::vector<std::wstring>{L"alpha miss", L"no", L"Execution::Command and Scripting Interpreter [T1059]",
                                         L"", L"", L"Defense Evasion::Obfuscated Files or Information [E1027]", L"",
                                         L"", L"a/b/c", L"0"}));

    // The filters at export time choose the rules.
    TypeFilter("alpha");
    ClickOnlyMatching();
    ASSERT_TRUE(View()->ExportTo(wxString(path.string())));
    const auto kept = listtest::ReadCsvWithPython(path);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1][0], L"alpha hit");
    fs::remove(path);
}

// The export button asks where to save ("Save capa hits as", "capa.csv");
// a file that cannot be created is reported.
TEST_F(CapaViewTest, TheExportButtonAsksForAFileAndReportsOneThatCannotBeCreated)
{
    Open();
    const fs::path path = listtest::TempCsv("capa-button");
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
    EXPECT_EQ(title, "Save capa hits as");
    EXPECT_EQ(name, "capa.csv");
    EXPECT_EQ(wildcard, "CSV document (*.csv)|*.csv");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(listtest::ReadCsvWithPython(path).size(), kRules.size() + 1);
    fs::remove(path);

    guitest::ModalAnswerer answerer;
    EXPECT_FALSE(View()->ExportTo("/nonexistent-folder/capa.csv"));
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "Cannot save current content in file /nonexistent-folder/capa.csv");
    EXPECT_EQ(answerer.GetMessages()[0].title, "Error");
}

// A right click on a rule pops up the workspace's menu of that rule.
TEST_F(CapaViewTest, ARightClickShowsTheWorkspacesMenuOfTheRule)
{
    Open();
    std::vector<wxString> titles;
    const auto title = [&](wxMenuEvent& event) {
        event.Skip();
        if (event.GetMenu() && !event.GetMenu()->GetParent())
            titles.push_back(event.GetMenu()->GetTitle());
    };
    View()->Bind(wxEVT_MENU_OPEN, title);
    guitest::PopupCatcher catcher(View());
    m_input.Click(List()->GetMainWindow(), RowPoint("alpha miss"), wxMOUSE_BTN_RIGHT);
    guitest::WaitFor([&] { return !catcher.shown.empty(); }, std::chrono::seconds(2));
    View()->Unbind(wxEVT_MENU_OPEN, title);
    ASSERT_EQ(catcher.shown.size(), 1u);
    EXPECT_TRUE(catcher.shown[0].Contains("Open rule in editor")) << catcher.shown[0];
    EXPECT_TRUE(catcher.shown[0].Contains("Find matches in current file")) << catcher.shown[0];
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "alpha miss");
}

// Activating a matching rule searches the file for its matches and runs the
// analysis again; a rule without matches does nothing.
TEST_F(CapaViewTest, ActivatingAMatchingRuleSearchesForItsMatches)
{
    Open();
    const auto& analysis = m_window->Analysis();
    const auto searched = [&](const std::wstring& description) {
        return guitest::WaitFor(
            [&] {
                return !analysis->IsRunning() && analysis->HasAnnotation(zefra::SearchResults::tag) &&
                       analysis->GetAnnotation<zefra::SearchResults>()->GetPattern()->GetDescription() == description;
            },
            std::chrono::seconds(60));
    };
    int runs = m_window->GetFinishedRuns();
    m_input.DoubleClick(List()->GetMainWindow(), RowPoint("Beta miss"));
    guitest::Flush();
    EXPECT_FALSE(guitest::WaitFor([&] { return m_window->GetFinishedRuns() > runs || analysis->IsRunning(); },
                                  std::chrono::milliseconds(500)));
    EXPECT_FALSE(analysis->HasAnnotation(zefra::SearchResults::tag) &&
                 analysis->GetAnnotation<zefra::SearchResults>()->GetPattern()->GetDescription() ==
                     L"capa rule Beta miss");

    runs = m_window->GetFinishedRuns();
    m_input.DoubleClick(List()->GetMainWindow(), RowPoint("Zulu hit"));
    ASSERT_TRUE(searched(L"capa rule Zulu hit"));
    const auto results = analysis->GetAnnotation<zefra::SearchResults>();
    std::set<std::uint64_t> found;
    for (const auto& [start, result] : results->GetElements())
        found.insert(start);
    std::set<std::uint64_t> matches;
    for (const auto& match : Rule("Zulu hit")->matches)
        matches.insert(match->address);
    EXPECT_EQ(found, matches);
}

// ---------------------------------------------------------------------------
// The public rules

// The whole public collection on the PE fixtures: the list holds exactly
// the engine's rules, its counts are the engine's, and the matching rules
// are those zefra_dump reports for the same folders.
TEST_F(CapaViewTest, ThePublicCollectionListsWhatTheEngineAndTheDumpFind)
{
    REQUIRE_SHARED_DATA(buildpaths::SharedData("capa-rules"));
    ASSERT_TRUE(m_folder.CopyCollection());
    const fs::path dump = fs::read_symlink("/proc/self/exe").parent_path() / "zefra_dump";
    for (const char* name : {"sample-x86_64.exe", "capa-behaviours-x86_64.exe"}) {
        SCOPED_TRACE(name);
        if (!fs::exists(Fixture(name)))
            continue;
        OpenWindow(Fixture(name));
        ASSERT_TRUE(m_window->RunCapa());
        const auto& scan = View()->GetScan();
        ASSERT_NE(scan, nullptr);
        ASSERT_GT(scan->GetRules().size(), 500u);
        EXPECT_EQ(RowNames().size(), scan->GetRules().size());
        EXPECT_EQ(View()->GetStatusLabel()->GetLabel(),
                  wxString::Format("%zu Capa rules matching / %zu rules total", scan->GetMatchingRules().size(),
                                   scan->GetRules().size()));
        ClickOnlyMatching();
        const std::vector<std::string> shown = RowNames();
        EXPECT_EQ(shown.size(), scan->GetMatchingRules().size());
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        ClickOnlyMatching();

        if (fs::exists(dump) && std::string(name) == "capa-behaviours-x86_64.exe") {
            const std::string reported = RunCommand(
                "'" + dump.string() + "' --root '" + m_folder.Path().string() + "' --user-data '" +
                (m_folder.Path() / "user").string() + "' '" + Fixture(name).string() +
                "' | /usr/bin/python3 -c \"import json,sys; c=json.load(sys.stdin)['components']['CAPA']; "
                "print('\\n'.join(sorted(m['name'] for m in c['matching'])))\"");
            std::set<std::string> dumped;
            std::istringstream lines(reported);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty())
                    dumped.insert(line);
            EXPECT_FALSE(dumped.empty());
            EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), dumped);
        }
        m_window.reset();
    }
}

} // namespace

} // namespace capaview_test
