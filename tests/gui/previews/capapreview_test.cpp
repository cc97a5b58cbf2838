// The capability-rule preview on a window of its own: the rule's rows and
// its ATT&CK and behaviour-catalogue groups, the description shown only when
// the rule has one, the rows of each match and statement by their hits, the
// cut of long hit lists, names that never repeat; real clicks on rows that
// move the current workspace (address 0 included), "Open rule" with and
// without a workspace; and the public rule collection scanned on the MinGW
// fixture, whose statement trees the preview shows with their hits.
#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/previews/capapreview.h"
#include "gui/previews/xrefpanel.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/capaview.h"
#include "gui/views/view.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/shareddata.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace capapreview_test {

namespace {

namespace fs = std::filesystem;
namespace capa = zefra::capa;

class TextStatement : public capa::Statement
{
public:
    explicit TextStatement(std::string text) : m_text(std::move(text)) {}
    std::string ToString() const override { return m_text; }

private:
    std::string m_text;
};

capa::StatementResult Result(std::string text, bool matched, std::set<std::uint64_t> hits,
                             std::vector<capa::StatementResult> children = {})
{
    capa::StatementResult result;
    result.matched = matched;
    if (!text.empty())
        result.statement = std::make_shared<TextStatement>(std::move(text));
    result.locations = std::move(hits);
    result.children = std::move(children);
    return result;
}

// A rule and its evaluation, alive as long as the test holds them.
struct SampleRule
{
    std::shared_ptr<capa::RuleDefinition> rule = std::make_shared<capa::RuleDefinition>();
    std::shared_ptr<capa::RuleEvaluation> evaluation = std::make_shared<capa::RuleEvaluation>();

    SampleRule()
    {
        rule->name = "create or open mutex";
        rule->nameSpace = "host-interaction/mutex";
        rule->author = "a@example.org, b@example.org";
        rule->staticScope = "function";
        rule->file = "/rules/host-interaction/mutex/create-mutex.yml";
        evaluation->rule = rule.get();
    }
    SampleRule& Match(std::uint64_t address, capa::StatementResult root)
    {
        auto match = std::make_shared<capa::RuleMatch>();
        match->address = address;
        match->result = std::move(root);
        evaluation->matches.push_back(match);
        return *this;
    }
};

// Every row below `row`, depth first, in grid order.
void CollectRows(wxPGProperty* row, std::vector<wxPGProperty*>& out)
{
    for (unsigned i = 0; i < row->GetChildCount(); ++i) {
        out.push_back(row->Item(i));
        CollectRows(row->Item(i), out);
    }
}

std::optional<std::uint64_t> TargetOf(const wxPGProperty* row)
{
    const auto* data = row ? dynamic_cast<const AddressClientData*>(row->GetClientObject()) : nullptr;
    return data ? std::optional<std::uint64_t>(data->GetAddress()) : std::nullopt;
}

class CapaPreviewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "capa preview", wxPoint(0, 0), wxSize(900, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_preview = new CapaPreview(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(m_preview, 1, wxEXPAND);
        m_frame->Show();
        m_frame->Layout();
        guitest::Flush();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    void Show(const std::shared_ptr<zefra::Analysis>& analysis, const SampleRule& sample,
              std::shared_ptr<zefra::CapaScan> scan = nullptr)
    {
        m_preview->Update(analysis, std::move(scan), sample.evaluation.get());
        m_frame->Layout();
        guitest::Flush();
    }

    std::vector<wxPGProperty*> Rows() const
    {
        std::vector<wxPGProperty*> rows;
        CollectRows(m_preview->GetGrid()->GetRoot(), rows);
        return rows;
    }

    // The first row labelled `label` below `under` (the whole grid when null).
    wxPGProperty* Row(const wxString& label, wxPGProperty* under = nullptr) const
    {
        std::vector<wxPGProperty*> rows;
        CollectRows(under ? under : m_preview->GetGrid()->GetRoot(), rows);
        for (wxPGProperty* row : rows)
            if (row->GetLabel() == label)
                return row;
        return nullptr;
    }

    std::vector<wxString> ChildLabels(const wxPGProperty* row) const
    {
        std::vector<wxString> labels;
        for (unsigned i = 0; row && i < row->GetChildCount(); ++i)
            labels.push_back(row->Item(i)->GetLabel());
        return labels;
    }

    std::set<wxString> Names() const
    {
        std::set<wxString> names;
        for (const wxPGProperty* row : Rows())
            EXPECT_TRUE(names.insert(row->GetName()).second) << "repeated row name " << row->GetName();
        return names;
    }

    wxFrame* m_frame = nullptr;
    CapaPreview* m_preview = nullptr;
};

} // namespace

// The rule rows, then "Att&ck" and "MBC" only for a rule that has entries,
// each entry a group of four rows; the description shows exactly while the
// shown rule has one (the cases run in turn on one preview).
TEST_F(CapaPreviewTest, GroupsAndDescriptionFollowTheShownRule)
{
    const auto analysis = testsupport::MakeMappedAnalysis();
    const capa::RuleAttackTechnique attack{"Defense Evasion", "Debugger Evasion", "", "T1622",
                                           "Defense Evasion::Debugger Evasion [T1622]"};
    const capa::RuleMbcBehavior mbc{"Anti-Behavioral Analysis", "Debugger Detection", "Process Environment Block",
                                    "B0001.019",
                                    "Anti-Behavioral Analysis::Debugger Detection::Process Environment Block "
                                    "[B0001.019]"};
    struct Case
    {
        const char* what;
        std::string description;
        std::vector<capa::RuleAttackTechnique> attack;
        std::vector<capa::RuleMbcBehavior> mbc;
    };
    const Case cases[] = {
        {"description, ATT&CK only", "Reads the flag the loader sets.", {attack}, {}},
        {"nothing", "", {}, {}},
        {"MBC only, description again", "Checks the PEB.", {}, {mbc}},
        // A rule may name one entry twice: both groups keep their rows.
        {"repeated entries", "", {attack, attack}, {mbc, mbc}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleRule sample;
        sample.rule->description = c.description;
        sample.rule->attack = c.attack;
        sample.rule->mbc = c.mbc;
        Show(analysis, sample);

        EXPECT_EQ(m_preview->GetDescription()->IsShown(), !c.description.empty());
        if (!c.description.empty()) {
            EXPECT_EQ(m_preview->GetDescription()->GetLabel(), c.description);
        }
        const std::vector<wxString> top = ChildLabels(m_preview->GetGrid()->GetRoot());
        const std::vector<wxString> ruleRows = {"rule name", "namespace", "author(s)", "file", "scope"};
        ASSERT_GE(top.size(), ruleRows.size());
        EXPECT_EQ(std::vector<wxString>(top.begin(), top.begin() + 5), ruleRows);
        EXPECT_EQ(Row("author(s)")->GetValueAsString(), "a@example.org, b@example.org");
        EXPECT_EQ(Row("file")->GetValueAsString(), "/rules/host-interaction/mutex/create-mutex.yml");
        EXPECT_EQ(Row("scope")->GetValueAsString(), "function");

        wxPGProperty* attackGroup = Row("Att&ck");
        wxPGProperty* mbcGroup = Row("Malware Behavior Catalogue");
        ASSERT_EQ(attackGroup != nullptr, !c.attack.empty());
        ASSERT_EQ(mbcGroup != nullptr, !c.mbc.empty());
        if (attackGroup) {
            ASSERT_EQ(attackGroup->GetChildCount(), c.attack.size());
            for (unsigned i = 0; i < attackGroup->GetChildCount(); ++i) {
                const wxPGProperty* entry = attackGroup->Item(i);
                EXPECT_EQ(entry->GetLabel(), attack.text);
                EXPECT_EQ(ChildLabels(entry),
                          (std::vector<wxString>{"ID", "Tactic", "Technique", "Sub-technique"}));
                EXPECT_EQ(entry->Item(0)->GetValueAsString(), "T1622");
                EXPECT_EQ(entry->Item(2)->GetValueAsString(), "Debugger Evasion");
                EXPECT_EQ(entry->Item(3)->GetValueAsString(), "");
            }
        }
        if (mbcGroup) {
            EXPECT_EQ(mbcGroup->GetName(), "MBC");
            ASSERT_EQ(mbcGroup->GetChildCount(), c.mbc.size());
            for (unsigned i = 0; i < mbcGroup->GetChildCount(); ++i) {
                const wxPGProperty* entry = mbcGroup->Item(i);
                EXPECT_EQ(ChildLabels(entry), (std::vector<wxString>{"ID", "Objective", "Behavior", "Method"}));
                EXPECT_EQ(entry->Item(0)->GetValueAsString(), "B0001.019");
                EXPECT_EQ(entry->Item(3)->GetValueAsString(), "Process Environment Block");
            }
        }
        Names();
        for (const wxPGProperty* row : Rows()) {
            EXPECT_FALSE(TargetOf(row)) << row->GetLabel() << " leads somewhere";
            if (!row->IsCategory()) {
                EXPECT_TRUE(row->HasFlag(wxPG_PROP_READONLY)) << row->GetLabel();
            }
        }
    }
}

// Each statement row by its hits: one hit is the row's value; otherwise a
// check box, with the hits listed when their number differs from the
// children's; a result without a statement drops its subtree.
TEST_F(CapaPreviewTest, StatementRowsFollowTheirHits)
{
    const auto analysis = testsupport::MakeMappedAnalysis();
    const auto ppa = [&](std::uint64_t a) { return wxString(analysis->ppa(a, true, false)); };
    SampleRule sample;
    sample.Match(0x1000, Result("and", true, {0x1004, 0x1010, 0x1030},
                                {
                                    Result("api: CreateMutex", true, {0x1004}),
                                    Result("or", true, {0x1010, 0x1020},
                                           {Result("number: 1", true, {0x1010}), Result("number: 2", true, {0x1020})}),
                                    Result("count(mnemonic(xor)): 2 or more", true, {0x1050, 0x1030, 0x1040}),
                                    Result("optional", false, {}, {Result("api: Sleep", false, {})}),
                                    Result("", true, {0x1060}, {Result("api: Hidden", true, {0x1060})}),
                                }));
    Show(analysis, sample);

    struct Expected
    {
        const char* label;
        bool checkBox;
        wxString value;
        std::optional<std::uint64_t> target;
        std::vector<wxString> children;
    };
    const Expected expected[] = {
        {"Match at", false, "", 0x1000, {"and"}},
        // Three hits, five children (one without a statement).
        {"and", true, "True", 0x1004,
         {"hit #0", "hit #1", "hit #2", "api: CreateMutex", "or", "count(mnemonic(xor)): 2 or more", "optional"}},
        {"api: CreateMutex", false, ppa(0x1004), 0x1004, {}},
        {"or", true, "True", 0x1010, {"number: 1", "number: 2"}},
        {"count(mnemonic(xor)): 2 or more", true, "True", 0x1030, {"hit #0", "hit #1", "hit #2"}},
        {"optional", true, "False", std::nullopt, {"api: Sleep"}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.label);
        wxPGProperty* row = nullptr;
        for (wxPGProperty* r : Rows())
            if (r->GetLabel().StartsWith(e.label) && !row)
                row = r;
        ASSERT_NE(row, nullptr);
        if (!row->IsCategory()) {
            EXPECT_EQ(row->GetValue().GetType() == "bool", e.checkBox);
            EXPECT_EQ(row->GetValueAsString(), e.value);
            EXPECT_TRUE(row->HasFlag(wxPG_PROP_READONLY));
        }
        EXPECT_EQ(TargetOf(row), e.target);
        EXPECT_EQ(ChildLabels(row), e.children);
    }
    EXPECT_NE(Row("Match at " + ppa(0x1000)), nullptr);
    // The hits of the count, ascending, each leading to its place.
    const wxPGProperty* count = Row("count(mnemonic(xor)): 2 or more");
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(count->Item(i)->GetValueAsString(), ppa(0x1030 + 0x10 * i));
        EXPECT_EQ(TargetOf(count->Item(i)), 0x1030u + 0x10 * i);
        EXPECT_EQ(count->Item(i)->GetBaseName(), count->GetBaseName() + wxString::Format("_%u", i));
    }
    EXPECT_EQ(Row("api: Hidden"), nullptr);

    // Statement names come from a counter that runs on: a second update of
    // the same rule names its rows anew.
    const std::set<wxString> first = Names();
    Show(analysis, sample);
    const std::set<wxString> second = Names();
    for (const wxString& name : second)
        if (name.StartsWith("stmt")) {
            EXPECT_EQ(first.count(name), 0u) << name;
        }
}

// Whole-file matches are labelled "(file)" and lead nowhere, though their
// statements do; two of them still have rows of their own names.
TEST_F(CapaPreviewTest, WholeFileMatchesLeadNowhere)
{
    const auto analysis = testsupport::MakeMappedAnalysis();
    SampleRule sample;
    sample.Match(zefra::kNoAddress, Result("section: .text", true, {0x1000}))
        .Match(zefra::kNoAddress, Result("string: hello", true, {}))
        .Match(0x1008, Result("mnemonic: xor", true, {0x1008}));
    Show(analysis, sample);

    std::vector<wxPGProperty*> matches;
    for (wxPGProperty* row : Rows())
        if (row->GetLabel().StartsWith("Match"))
            matches.push_back(row);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0]->GetLabel(), "Match (file)");
    EXPECT_EQ(matches[1]->GetLabel(), "Match (file)");
    EXPECT_NE(matches[0]->GetName(), matches[1]->GetName());
    EXPECT_FALSE(TargetOf(matches[0]));
    EXPECT_FALSE(TargetOf(matches[1]));
    EXPECT_EQ(TargetOf(matches[0]->Item(0)), 0x1000u);
    EXPECT_EQ(TargetOf(matches[2]), 0x1008u);
    Names();
}

// A statement that hits at many places lists as many as the cross-references
// do, then says how many more there are.
TEST_F(CapaPreviewTest, LongHitListsArePaged)
{
    const auto analysis = testsupport::MakeMappedAnalysis();
    struct Case
    {
        std::size_t hits;
        std::size_t listed;
        wxString last;
    };
    const std::size_t max = XRefPanel::kMaxListed;
    for (const Case& c : {Case{max, max, wxString::Format("hit #%zu", max - 1)},
                          Case{max + 1, max + 1, "... and 1 more: select to list the next 1"},
                          Case{100000, max + 1,
                               wxString::Format("... and %zu more: select to list the next %zu", 100000 - max, max)}}) {
        SCOPED_TRACE(c.hits);
        std::set<std::uint64_t> hits;
        for (std::size_t i = 0; i < c.hits; ++i)
            hits.insert(0x1000 + i);
        SampleRule sample;
        sample.Match(zefra::kNoAddress, Result("characteristic: nzxor", true, hits));
        Show(analysis, sample);
        const wxPGProperty* row = Row("characteristic: nzxor");
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(row->GetChildCount(), c.listed);
        EXPECT_EQ(row->Last()->GetLabel(), c.last);
        EXPECT_EQ(TargetOf(row), 0x1000u);
        if (c.listed > max) {
            EXPECT_FALSE(TargetOf(row->Last()));
        }
    }
}

// Choosing the "more" row, as the user does, lists the next page in its
// place: the hits stay in order before the statement's own children.
TEST_F(CapaPreviewTest, TheMoreRowListsTheNextPage)
{
    const auto analysis = testsupport::MakeMappedAnalysis();
    const std::size_t max = XRefPanel::kMaxListed;
    std::set<std::uint64_t> hits;
    for (std::size_t i = 0; i < max + 10; ++i)
        hits.insert(0x1000 + i);
    SampleRule sample;
    sample.Match(zefra::kNoAddress, Result("or", true, hits,
                                           {Result("number: 1", true, {0x1010}), Result("number: 2", true, {0x1020})}));
    Show(analysis, sample);
    wxPGProperty* row = Row("or");
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->GetChildCount(), max + 3);
    wxPGProperty* more = row->Item(unsigned(max));
    EXPECT_EQ(more->GetLabel(), "... and 10 more: select to list the next 10");

    wxPropertyGrid* grid = m_preview->GetGrid();
    grid->EnsureVisible(more);
    guitest::Flush();
    m_frame->Raise();
    guitest::Settle();
    guitest::UserInput input;
    const wxPoint top = grid->CalcScrolledPosition(wxPoint(0, more->GetY()));
    input.Click(grid, wxPoint(grid->GetSplitterPosition() / 2, top.y + grid->GetRowHeight() / 2));
    ASSERT_TRUE(guitest::WaitFor([&] { return row->GetChildCount() == max + 12; }, std::chrono::seconds(3)));
    for (unsigned i = 0; i < max + 10; ++i) {
        EXPECT_EQ(row->Item(i)->GetLabel(), wxString::Format("hit #%u", i));
        EXPECT_EQ(TargetOf(row->Item(i)), 0x1000u + i);
    }
    EXPECT_EQ(row->Item(unsigned(max + 10))->GetLabel(), "number: 1");
    EXPECT_EQ(row->Item(unsigned(max + 11))->GetLabel(), "number: 2");
}

// ---- with the main window ----------------------------------------------------------

class CapaPreviewWorkspaceTest : public CapaPreviewTest
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }

    void TearDown() override
    {
        CapaPreviewTest::TearDown();
        GetTestApp().CloseAllProjects();
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove(m_path, ignored);
    }

    // A file of 0x400 bytes in a workspace of the main window; the preview's
    // frame back in front.
    ProjectPanel* OpenBytes()
    {
        m_path = fs::temp_directory_path() / ("quorix-capapreview-" + std::to_string(::getpid()) + ".bin");
        std::ofstream(m_path, std::ios::binary) << std::string(0x400, '\x5A');
        return OpenFile(m_path);
    }

    ProjectPanel* OpenFile(const fs::path& path)
    {
        ProjectPanel* project = OpenAndWaitForFirstRun(wxString(path.wstring()));
        if (project) {
            m_frame->Raise();
            guitest::Settle();
        }
        return project;
    }

    wxPoint LabelPoint(wxPGProperty* row) const
    {
        wxPropertyGrid* grid = m_preview->GetGrid();
        grid->EnsureVisible(row);
        guitest::Flush();
        const wxPoint top = grid->CalcScrolledPosition(wxPoint(0, row->GetY()));
        return wxPoint(grid->GetSplitterPosition() / 2, top.y + grid->GetRowHeight() / 2);
    }

    void ClickRow(wxPGProperty* row)
    {
        // A move focuses the workspace's view; the user's pointer goes back
        // to the preview.
        m_frame->Raise();
        guitest::Settle();
        guitest::UserInput input;
        input.Click(m_preview->GetGrid(), LabelPoint(row));
        guitest::WaitFor([&] { return m_preview->GetGrid()->GetSelection() == row; }, std::chrono::seconds(2));
    }

    void ClickOpenRule()
    {
        wxWindow* button = m_preview->FindWindow(6);
        ASSERT_NE(button, nullptr);
        ASSERT_EQ(dynamic_cast<wxButton*>(button)->GetLabel(), "Open rule");
        guitest::UserInput input;
        input.Click(button, wxPoint(button->GetClientSize().x / 2, button->GetClientSize().y / 2));
    }

    fs::path m_path;
};

// Rows that lead somewhere move the workspace in front, address 0 too; the
// others, and every row without a workspace, leave it where it is.
TEST_F(CapaPreviewWorkspaceTest, SelectingRowsMovesTheCurrentWorkspace)
{
    ProjectPanel* project = OpenBytes();
    ASSERT_NE(project, nullptr);
    const auto analysis = project->GetAnalysis();
    SampleRule sample;
    sample.Match(zefra::kNoAddress, Result("section: .data", true, {}))
        .Match(0x200, Result("and", true, {0x120, 0x180},
                             {Result("api: Sleep", true, {0}), Result("bytes: 5A 5A", true, {0x300}),
                              Result("number: 7", false, {})}));
    Show(analysis, sample);
    const auto matchAt = [&] { return Row("Match at " + wxString(analysis->ppa(0x200, true, false))); };
    ASSERT_NE(matchAt(), nullptr);

    struct Case
    {
        const char* what;
        std::function<wxPGProperty*()> row;
        std::optional<std::uint64_t> target; // none: stays
    };
    const Case cases[] = {
        {"match at an address", matchAt, 0x200},
        {"whole-file match", [&] { return Row("Match (file)"); }, std::nullopt},
        {"rule row", [&] { return Row("rule name"); }, std::nullopt},
        {"single hit at address 0", [&] { return Row("api: Sleep"); }, 0},
        {"check box: its lowest hit", [&] { return Row("and"); }, 0x120},
        {"hit #1", [&] { return Row("hit #1"); }, 0x180},
        {"check box without hits", [&] { return Row("section: .data"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxPGProperty* row = c.row();
        ASSERT_NE(row, nullptr);
        const std::uint64_t before = project->GetCurrentOffset();
        ASSERT_NE(c.target, std::optional<std::uint64_t>(before));
        ClickRow(row);
        ASSERT_EQ(m_preview->GetGrid()->GetSelection(), row);
        if (c.target) {
            EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentOffset() == *c.target; }))
                << std::hex << project->GetCurrentOffset();
        } else {
            EXPECT_EQ(project->GetCurrentOffset(), before);
        }
    }

    // Without a workspace nothing moves, and nothing fails.
    GetTestApp().CloseAllProjects();
    m_frame->Raise();
    ClickRow(Row("hit #0"));
    EXPECT_EQ(m_preview->GetGrid()->GetSelection(), Row("hit #0"));
}

// "Open rule" without a workspace does nothing; with one it brings the capa
// view to the front with the rule in its editor.
TEST_F(CapaPreviewWorkspaceTest, OpenRuleShowsTheRuleInTheCapaView)
{
    SampleRule sample;
    sample.Match(0x10, Result("api: Sleep", true, {0x10}));
    // A rule of the standard set: the editor shows its text.
    sample.rule->readOnly = true;
    sample.rule->text = "rule:\n  meta:\n    name: create or open mutex\n";
    {
        StatusLog status;
        Show(testsupport::MakeMappedAnalysis(), sample);
        ClickOpenRule();
        EXPECT_TRUE(status.messages.empty());
    }
    ProjectPanel* project = OpenBytes();
    ASSERT_NE(project, nullptr);
    ASSERT_NE(project->GetCurrentViewId(), VIEW_CAPA);
    StatusLog status;
    ClickOpenRule();
    EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentViewId() == VIEW_CAPA; }));
    const CapaView* view = project->GetCapaView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetCurrentRuleName(), "create or open mutex");
    ASSERT_NE(view->GetEditor(), nullptr);
    EXPECT_EQ(view->GetEditor()->GetText(), wxString::FromUTF8(sample.rule->text));
    EXPECT_EQ(view->GetPathLabel()->GetLabel(), "Standard Capa ruleset (READ-ONLY)");
}

// ---- the public rule collection ----------------------------------------------------

namespace {

using testsupport::kCapaRules;

// The rows of `result` below `parent`, from its child `index` on: the row's
// kind and value by the number of hits, its hit rows, then its children.
void ExpectStatementRows(const zefra::Analysis& analysis, const wxPGProperty* parent, unsigned& index,
                         const capa::StatementResult& result, int& hitRows)
{
    if (!result.statement)
        return;
    ASSERT_LT(index, parent->GetChildCount()) << parent->GetLabel();
    const wxPGProperty* row = parent->Item(index++);
    const std::string text = result.statement->ToString();
    SCOPED_TRACE(text);
    EXPECT_EQ(row->GetLabel(), wxString::FromUTF8(text));
    const auto& hits = result.locations;
    if (hits.size() == 1)
        EXPECT_EQ(row->GetValueAsString(), wxString(analysis.ppa(*hits.begin(), true, false)));
    else
        EXPECT_EQ(row->GetValue().GetBool(), result.matched);
    EXPECT_EQ(TargetOf(row), hits.empty() ? std::nullopt : std::optional<std::uint64_t>(*hits.begin()));
    unsigned child = 0;
    if (hits.size() > 1 && hits.size() != result.children.size()) {
        for (const std::uint64_t hit : hits) {
            if (child == XRefPanel::kMaxListed)
                break;
            EXPECT_EQ(row->Item(child)->GetLabel(), wxString::Format("hit #%u", child));
            EXPECT_EQ(TargetOf(row->Item(child)), hit);
            ++child;
            ++hitRows;
        }
        child += hits.size() > XRefPanel::kMaxListed ? 1 : 0;
    }
    for (const capa::StatementResult& c : result.children)
        ExpectStatementRows(analysis, row, child, c, hitRows);
    EXPECT_EQ(child, row->GetChildCount());
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// The collection, copied to a user folder of this process, scanned on the
// MinGW fixture: every matching rule shows its file, its entries as the rule
// file writes them and each match's statement tree with its hits; a click on
// a hit of one of them moves a workspace on the same file there.
TEST_F(CapaPreviewWorkspaceTest, RealRulesShowTheirStatementTrees)
{
    const fs::path file = fs::path(buildpaths::FixtureDir()) / "capa-behaviours-x86_64.exe";
    if (!fs::exists(file))
        GTEST_SKIP() << "no MinGW fixture " << file;
    REQUIRE_SHARED_DATA(kCapaRules);
    const fs::path user = fs::temp_directory_path() / ("quorix-capapreview-rules-" + std::to_string(::getpid()));
    fs::remove_all(user);
    fs::create_directories(user / "capa");
    for (const auto& entry : fs::directory_iterator(kCapaRules))
        if (entry.is_directory() && entry.path().filename().string()[0] != '.')
            fs::copy(entry.path(), user / "capa" / entry.path().filename(), fs::copy_options::recursive);
    struct Cleanup
    {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{user};

    auto env = std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data", user, "", "", "");
    auto analysis = env->NewAnalysis(std::make_shared<zefra::CFile>(file.string()));
    for (const char* off : {"anom_disable", "etpy_disable", "cons_disable", "subf_disable", "loop_disable"})
        analysis->SetOptionBool(off, true, true);
    analysis->Annotate(std::make_shared<zefra::CapaScan>(*analysis), true);
    analysis->Run();
    const auto scan = analysis->GetAnnotation<zefra::CapaScan>();
    ASSERT_TRUE(scan && scan->HasRun());
    ASSERT_GE(scan->GetMatchingRules().size(), 10u);

    int hitRows = 0, attackEntries = 0;
    for (const auto& evaluation : scan->GetMatchingRules()) {
        const capa::RuleDefinition& rule = *evaluation->rule;
        SCOPED_TRACE(rule.GetName());
        m_preview->Update(analysis, scan, evaluation.get());
        EXPECT_EQ(Row("rule name")->GetValueAsString(), wxString::FromUTF8(rule.GetName()));
        const wxString path = Row("file")->GetValueAsString();
        // The program's own rules come from its data folder, the others
        // from the copy.
        const auto& folders = scan->GetRuleFolders();
        EXPECT_TRUE(std::any_of(folders.begin(), folders.end(),
                                [&](const fs::path& f) { return path.StartsWith(wxString(f.wstring())); }))
            << path;
        const std::string text = ReadText(path.ToStdWstring());
        EXPECT_NE(text.find(rule.GetName()), std::string::npos) << path;
        // Each ATT&CK group names an entry the rule file writes.
        if (wxPGProperty* group = Row("Att&ck")) {
            for (unsigned i = 0; i < group->GetChildCount(); ++i, ++attackEntries)
                EXPECT_NE(text.find(group->Item(i)->GetLabel().utf8_string()), std::string::npos);
        }
        std::vector<const wxPGProperty*> matchRows;
        for (const wxPGProperty* row : Rows())
            if (row->GetLabel().StartsWith("Match"))
                matchRows.push_back(row);
        ASSERT_EQ(matchRows.size(), evaluation->matches.size());
        for (std::size_t m = 0; m < matchRows.size(); ++m) {
            unsigned index = 0;
            ExpectStatementRows(*analysis, matchRows[m], index, evaluation->matches[m]->result, hitRows);
        }
        Names();
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(attackEntries, 0);
    EXPECT_GT(hitRows, 0);

    // A hit of "create or open mutex on Windows" through a real click.
    const capa::RuleEvaluation* mutex = scan->GetRule("create or open mutex on Windows");
    ASSERT_NE(mutex, nullptr);
    ASSERT_FALSE(mutex->matches.empty());
    ProjectPanel* project = OpenFile(file);
    ASSERT_NE(project, nullptr);
    m_preview->Update(analysis, scan, mutex);
    guitest::Flush();
    wxPGProperty* leading = nullptr;
    for (wxPGProperty* row : Rows())
        if (!row->IsCategory() && TargetOf(row) && TargetOf(row) != project->GetCurrentOffset() && !leading)
            leading = row;
    ASSERT_NE(leading, nullptr);
    ClickRow(leading);
    EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentOffset() == *TargetOf(leading); }))
        << std::hex << project->GetCurrentOffset() << " for " << *TargetOf(leading);
}

} // namespace capapreview_test
