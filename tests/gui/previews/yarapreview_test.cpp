// The Yara match preview on a window of its own: the rule's rows and their
// names, the tags colour of each level, the pattern counts and occurrence
// rows (with their cut), the matched bytes as text, rows chosen with the
// mouse and the keyboard, "Open rule", and the crypto rules of the public
// collection on Debian's libcrypto against the yara tool.
#include "engine/code/assembly.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/signatures/signatures.h"
#include "gui/previews/xrefpanel.h"
#include "gui/previews/yarapreview.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/sigview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/guitest.h"
#include "tests/support/shareddata.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace yarapreview_test {

namespace {

namespace fs = std::filesystem;
using testsupport::AnalysisBuilder;
using zefra::ScanRule;
using Matches = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// 0x200 file bytes: "abc" at 0x10, 01 02 at 0x20, 'x' elsewhere. One region
// at 0x1000 maps the first 0x100 bytes; the rest have no address.
std::shared_ptr<zefra::Analysis> SmallAnalysis()
{
    // The filler is printable on purpose of the expected texts: a one-byte match outside the
    // planted bytes reads as "x", as the one at 0x1a0 does, while 01 02 is not printable and has
    // to come out as "{ 01 02 }".
    std::vector<std::uint8_t> bytes(0x200, 'x');
    bytes[0x10] = 'a';
    bytes[0x11] = 'b';
    bytes[0x12] = 'c';
    bytes[0x20] = 0x01;
    bytes[0x21] = 0x02;
    // Within the region an address is the file offset plus 0x1000, so a match at offset 0x10 is
    // expected at 0x1010. Offset 0x150 lies in the file but past the mapped 0x100 bytes, which
    // gives the tests a readable match without an address.
    return AnalysisBuilder(std::move(bytes), L"yara.bin")
        .Mapping(0x400000, {zefra::Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".data")})
        .Build();
}

// Builds a rule without running a scan. Its values reappear in the expected rows of
// RuleRowsInOrderEveryRowReadOnlyAndNamedOnce, where file and line join to "/rules/test.yar:12"
// and the reliability 70 becomes "70/100", so a change here needs the same change there. Metadata
// stays empty unless a test sets it.
std::shared_ptr<ScanRule> MakeRule(std::vector<ScanRule::Pattern> patterns, ScanRule::ScanRuleCategory level = ScanRule::INFO)
{
    auto rule = std::make_shared<ScanRule>();
    rule->file = "/rules/test.yar";
    rule->line = 12;
    rule->id = "test_rule";
    rule->name = "Test rule";
    rule->tags = {"odd", "packer"};
    rule->category = L"Packer";
    rule->reliability = 70;
    rule->level = level;
    rule->description = L"Finds the test bytes";
    rule->patterns = std::move(patterns);
    // Set even for a rule whose patterns have no matches; such a rule is still expected to show
    // "0/2 patterns matching", so the count has to come from the patterns and not from this flag.
    rule->matched = true;
    return rule;
}

// The rows of the grid, depth first, as the grid holds them.
std::vector<wxPGProperty*> Rows(wxPropertyGrid* grid)
{
    std::vector<wxPGProperty*> rows;
    // The iteration takes in category rows and the children of collapsed rows as well, so a row
    // the user cannot see at the moment is still in the list.
    for (wxPropertyGridIterator it = grid->GetIterator(wxPG_ITERATE_ALL); !it.AtEnd(); ++it)
        rows.push_back(*it);
    return rows;
}

std::vector<wxString> Labels(wxPGProperty* parent)
{
    // Direct children only: for the patterns category this gives the pattern rows without the
    // occurrences below them.
    std::vector<wxString> labels;
    for (unsigned i = 0; i < parent->GetChildCount(); ++i)
        labels.push_back(parent->Item(i)->GetLabel());
    return labels;
}

const MatchClientData* MatchOf(wxPGProperty* row)
{
    // Null both for a row without client data and for one whose data is of another type. The tests
    // use this to tell rows that stand for a match from the others, such as the "more" row at the
    // end of a cut list.
    return dynamic_cast<const MatchClientData*>(row->GetClientObject());
}

wxPGProperty* Category(wxPropertyGrid* grid)
{
    // The first category in grid order, which the tests take to be the "n/m patterns matching" row
    // with the pattern rows as its children. Null when the grid has no category. The tests look it
    // up again after an Update and do not carry the pointer over.
    for (wxPGProperty* row : Rows(grid))
        if (row->IsCategory())
            return row;
    return nullptr;
}

// Gives each test its own frame with one preview filling it. Tests call Update directly and read
// the grid back; those about choosing rows go through ClickRow, which sends real mouse input and
// therefore needs the frame shown, laid out and raised.
class YaraPreviewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "preview", wxPoint(0, 0), wxSize(900, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_preview = new YaraPreview(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(m_preview, 1, wxEXPAND);
        m_frame->Show();
        m_frame->Layout();
        // Pending size and paint events are handled here, so that the first test step meets a grid
        // with its final geometry; LabelPoint computes click positions from it.
        guitest::Flush();
    }
    void TearDown() override
    {
        // Destroying the frame also destroys the preview, its child. For a top-level window
        // wxWidgets only queues the deletion, so the flush that follows lets it happen before the
        // next test makes its own frame.
        m_frame->Destroy();
        guitest::Flush();
    }

    wxPropertyGrid* Grid() const { return m_preview->GetGrid(); }

    // A point in the middle of the row's label, in the grid's window coordinates. Scrolling has to
    // come first, because the conversion depends on the scroll position. With the splitter at 200,
    // a row height of 20 and the row's top at 40 after scrolling, the point is (100, 50).
    wxPoint LabelPoint(wxPGProperty* row) const
    {
        Grid()->EnsureVisible(row);
        const wxPoint top = Grid()->CalcScrolledPosition(wxPoint(0, row->GetY()));
        return wxPoint(Grid()->GetSplitterPosition() / 2, top.y + Grid()->GetRowHeight() / 2);
    }

    // The user clicks the row's label, as they choose a row.
    void ClickRow(guitest::UserInput& input, wxPGProperty* row)
    {
        // The click is delivered by screen position, so another window lying above the frame would
        // receive it. Raising the frame and letting it settle comes before the position is
        // computed.
        m_frame->Raise();
        guitest::Settle();
        input.Click(Grid(), LabelPoint(row));
        // The outcome of this wait is not reported; the callers assert the selection or the effect
        // of the click themselves.
        guitest::WaitFor([&] { return Grid()->GetSelection() == row; }, std::chrono::seconds(2));
    }

    wxFrame* m_frame = nullptr;
    YaraPreview* m_preview = nullptr;
};

// ---- the rule's rows ----------------------------------------------------------------------------

TEST_F(YaraPreviewTest, RuleRowsInOrderEveryRowReadOnlyAndNamedOnce)
{
    auto rule = MakeRule({{"$a", {{0x10, 3}}}});
    // Keys that repeat a fixed row's name, and one written twice.
    rule->metadata = {{"author", L"me"}, {"tags", L"meta tags"}, {"rid", L"meta rid"}, {"author", L"you"}};
    // No Signatures are passed: the rule alone is enough to fill the rows.
    m_preview->Update(SmallAnalysis(), nullptr, rule);

    EXPECT_EQ(m_preview->GetDescription()->GetLabel(), "Finds the test bytes");
    struct Row
    {
        const char* label;
        const char* value;
    };
    // Grid order: six fixed rows, then the metadata in the rule's own order with repeated keys
    // kept, then the category and its single pattern. The label "#10" is the match's file offset
    // 0x10 in hexadecimal.
    const Row expected[] = {
        {"tags", "odd, packer"},      {"rule id", "test_rule"},   {"rule name", "Test rule"},
        {"rule file", "/rules/test.yar:12"}, {"category", "Packer"}, {"reliability", "70/100"},
        {"author", "me"},             {"tags", "meta tags"},      {"rid", "meta rid"},
        {"author", "you"},            {"1/1 patterns matching", ""}, {"#10", "abc"},
    };
    const std::vector<wxPGProperty*> rows = Rows(Grid());
    // Fatal, because the loop below uses the row index for the expected table too.
    ASSERT_EQ(rows.size(), std::size(expected));
    std::set<wxString> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(rows[i]->GetLabel(), expected[i].label);
        if (!rows[i]->IsCategory()) {
            EXPECT_EQ(rows[i]->GetValueAsString(), expected[i].value);
            EXPECT_TRUE(rows[i]->HasFlag(wxPG_PROP_READONLY));
        }
        // The insertion fails for a name seen before. The lookup that follows checks the same from
        // the grid's side: with two rows under one name it could return only one of them, and the
        // comparison would fail for the other.
        EXPECT_TRUE(names.insert(rows[i]->GetName()).second) << rows[i]->GetName();
        EXPECT_EQ(Grid()->GetPropertyByName(rows[i]->GetName()), rows[i]);
    }
    // The fixed rows keep their plain names although metadata keys repeat them, and the first
    // "author" keeps its key as name. It is the later repeats, rows 7 to 9, that have to be named
    // differently, so lookups such as GetPropertyByName("rid") still reach the fixed row.
    EXPECT_EQ(rows[0]->GetName(), "tags");
    EXPECT_EQ(rows[1]->GetName(), "rid");
    EXPECT_EQ(rows[6]->GetName(), "author");
}

TEST_F(YaraPreviewTest, TagsRowColouredByLevel)
{
    const Theme& theme = GetTestApp().GetTheme();
    struct Case
    {
        int level;
        wxColour background;
        wxColour foreground;
    };
    // ODD and TOOL share the neutral colours. The bare numbers 7 and 0 are expected to look like
    // INFO, which pins what the preview does with a level it has no colour of its own for.
    const Case table[] = {
        {ScanRule::INFO, theme.GetInfoBackground(), theme.GetInfoForeground()},
        {ScanRule::ODD, theme.GetNeutralBackground(), theme.GetNeutralForeground()},
        {ScanRule::SUSPICIOUS, theme.GetWarningBackground(), theme.GetWarningForeground()},
        {ScanRule::TOOL, theme.GetNeutralBackground(), theme.GetNeutralForeground()},
        {ScanRule::MALICIOUS, theme.GetErrorBackground(), theme.GetErrorForeground()},
        {7, theme.GetInfoBackground(), theme.GetInfoForeground()},
        {0, theme.GetInfoBackground(), theme.GetInfoForeground()},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.level);
        auto rule = MakeRule({}, static_cast<ScanRule::ScanRuleCategory>(c.level));
        // Without tags the row must still exist, with an empty value, because it carries the
        // colour of the level.
        rule->tags.clear();
        m_preview->Update(SmallAnalysis(), nullptr, rule);
        wxPGProperty* tags = Grid()->GetPropertyByName("tags");
        ASSERT_NE(tags, nullptr);
        EXPECT_EQ(tags->GetValueAsString(), "");
        // Column 0 is the label and column 1 the value; the colour has to cover both.
        for (unsigned column : {0u, 1u}) {
            EXPECT_EQ(tags->GetCell(column).GetBgCol(), c.background);
            EXPECT_EQ(tags->GetCell(column).GetFgCol(), c.foreground);
        }
        // The colour is the tags row's alone.
        EXPECT_NE(Grid()->GetPropertyByName("rid")->GetCell(1).GetBgCol(), c.background);
    }
}

// ---- patterns and occurrences -------------------------------------------------------------------

TEST_F(YaraPreviewTest, PatternCountsRowsAndRunningNames)
{
    struct Case
    {
        const char* what;
        std::vector<ScanRule::Pattern> patterns;
        const char* category;
        std::vector<wxString> labels;          // the pattern rows
        std::vector<wxString> names;           // pattern and occurrence rows, in order
        std::vector<std::size_t> occurrences;  // children of each pattern row
    };
    // In the last case the names run through groups and occurrences alike: the group of $a is "0",
    // its three occurrences are "1" to "3", and the row of $c is "4". $b has no match, so it takes
    // neither a row nor a number, yet it counts in the total of "2/3".
    const Case table[] = {
        {"no patterns", {}, "0/0 patterns matching", {}, {}, {}},
        {"no matches", {{"$a", {}}, {"$b", {}}}, "0/2 patterns matching", {}, {}, {}},
        {"one match", {{"$a", {{0x10, 3}}}}, "1/1 patterns matching", {"#10"}, {"0"}, {0}},
        {"three then one",
         {{"$a", {{0x10, 3}, {0x20, 2}, {0x1a0, 1}}}, {"$b", {}}, {"$c", {{0xab, 1}}}},
         "2/3 patterns matching",
         {"(3 occurrences)", "#ab"},
         {"0", "1", "2", "3", "4"},
         {3, 0}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        m_preview->Update(SmallAnalysis(), nullptr, MakeRule(c.patterns));
        wxPGProperty* category = Category(Grid());
        ASSERT_NE(category, nullptr);
        EXPECT_EQ(category->GetLabel(), c.category);
        EXPECT_EQ(category->GetName(), c.category);
        EXPECT_EQ(Labels(category), c.labels);
        std::vector<wxString> names;
        for (unsigned i = 0; i < category->GetChildCount(); ++i) {
            wxPGProperty* pattern = category->Item(i);
            // The base name leaves out the parent's. GetName() would put the group's name and a
            // dot before an occurrence's own name, as in "0.1", and the running number could not
            // be compared directly.
            names.push_back(pattern->GetBaseName());
            ASSERT_NE(MatchOf(pattern), nullptr);
            EXPECT_TRUE(pattern->HasFlag(wxPG_PROP_READONLY));
            // A pattern with one match has no children, since its own row is the match. Only from
            // two matches on does the row become a group, and that group starts collapsed.
            EXPECT_EQ(pattern->GetChildCount(), c.occurrences[i]);
            if (pattern->GetChildCount()) {
                EXPECT_FALSE(pattern->IsExpanded());
            }
            for (unsigned j = 0; j < pattern->GetChildCount(); ++j)
                names.push_back(pattern->Item(j)->GetBaseName());
        }
        EXPECT_EQ(names, c.names);
    }
    // The three occurrences, the first included, each with its own bytes.
    wxPGProperty* group = Category(Grid())->Item(0);
    // The grid still shows the last case of the table here, so the group is the one of $a.
    EXPECT_EQ(Labels(group), (std::vector<wxString>{"#10", "#20", "#1a0"}));
    // The group row shows the bytes of its first occurrence beside the count in its label.
    EXPECT_EQ(group->GetValueAsString(), "abc");
    const std::tuple<const char*, std::uint64_t, std::uint64_t> occurrences[] = {
        {"abc", 0x10, 3}, {"{ 01 02 }", 0x20, 2}, {"x", 0x1a0, 1}};
    for (unsigned i = 0; i < 3; ++i) {
        const auto& [text, offset, size] = occurrences[i];
        EXPECT_EQ(group->Item(i)->GetValueAsString(), text);
        ASSERT_NE(MatchOf(group->Item(i)), nullptr);
        EXPECT_EQ(MatchOf(group->Item(i))->GetOffset(), offset);
        EXPECT_EQ(MatchOf(group->Item(i))->GetSize(), size);
        EXPECT_TRUE(group->Item(i)->HasFlag(wxPG_PROP_READONLY));
    }
}

TEST_F(YaraPreviewTest, MatchedBytesAsText)
{
    struct Case
    {
        const char* what;
        std::uint64_t offset;
        std::uint64_t size;
        const char* text;
    };
    // A match has to lie in the file completely. The third one starts on the last byte, 0x1ff, and
    // would end at 0x203 in a file of 0x200 bytes: the expected text is "error!" and not the
    // single "x" that could be read.
    const Case table[] = {
        {"text", 0x10, 3, "abc"},
        {"bytes", 0x20, 2, "{ 01 02 }"},
        {"past the end", 0x1ff, 4, "error!"},
        {"beyond the file", 0x5000, 1, "error!"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        m_preview->Update(SmallAnalysis(), nullptr, MakeRule({{"$a", {{c.offset, c.size}}}}));
        wxPGProperty* row = Category(Grid())->Item(0);
        EXPECT_EQ(row->GetValueAsString(), c.text);
        // Unreadable bytes still lead to their place.
        ASSERT_NE(MatchOf(row), nullptr);
        EXPECT_EQ(MatchOf(row)->GetOffset(), c.offset);
    }
}

// A page of occurrences at a time: after 257 rows a "more" row says how many
// are left, and choosing it, as the user does, lists the next page in its
// place, until every occurrence is there in order.
TEST_F(YaraPreviewTest, OccurrencesAreListedAPageAtATime)
{
    const std::size_t kMax = XRefPanel::kMaxListed;
    // Exactly one page, which needs no "more" row; one match over, where the row announces 1 more
    // and offers the next 1; and a count far beyond a page, where what is left and what comes next
    // differ.
    for (const std::size_t count : {kMax, kMax + 1, std::size_t{100000}}) {
        SCOPED_TRACE(count);
        Matches matches;
        // The offsets wrap at the file size, so each match is readable, and they repeat once there
        // are more than 0x200 matches. Row names therefore cannot be unique by offset alone.
        for (std::size_t i = 0; i < count; ++i)
            matches.emplace_back(i % 0x200, 1);
        m_preview->Update(SmallAnalysis(), nullptr, MakeRule({{"$a", matches}, {"$b", {{0x10, 3}}}}));
        wxPGProperty* group = Category(Grid())->Item(0);
        EXPECT_EQ(group->GetLabel(), wxString::Format("(%zu occurrences)", count));
        const bool cut = count > kMax;
        // The "more" row comes on top of a full page and does not replace its last match, which is
        // checked just below.
        ASSERT_EQ(group->GetChildCount(), kMax + (cut ? 1 : 0));
        EXPECT_NE(MatchOf(group->Item(kMax - 1)), nullptr);
        if (cut) {
            wxPGProperty* more = group->Item(kMax);
            EXPECT_EQ(more->GetLabel(), wxString::Format("... and %zu more: select to list the next %zu",
                                                         count - kMax, std::min(count - kMax, kMax)));
            EXPECT_EQ(MatchOf(more), nullptr);
            EXPECT_TRUE(more->HasFlag(wxPG_PROP_READONLY));
        }
        // The next pattern still comes, its name after every match row
        // before it.
        wxPGProperty* next = Category(Grid())->Item(1);
        EXPECT_EQ(next->GetLabel(), "#10");
        // The group of $a takes number 0 and its listed occurrences 1 to kMax, which leaves 1 +
        // kMax for the next pattern. The "more" row uses up no number, and the occurrences not
        // listed yet do not either.
        EXPECT_EQ(next->GetName(), wxString::Format("%zu", 1 + kMax));
    }

    // Two full pages and a rest of five. The rest has to be larger than one: the "more" row counts
    // as a child, so with 2 * kMax + 1 matches the second page would already have that many
    // children and the loop below would stop before the last page.
    const std::size_t count = 2 * kMax + 5;
    Matches matches;
    for (std::size_t i = 0; i < count; ++i)
        matches.emplace_back(i % 0x200, 1);
    m_preview->Update(SmallAnalysis(), nullptr, MakeRule({{"$a", matches}, {"$b", {{0x10, 3}}}}));
    wxPGProperty* group = Category(Grid())->Item(0);
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(Grid()));
    // The child count goes from kMax + 1 to 2 * kMax + 1 to 2 * kMax + 5, so two clicks are
    // enough. The limit inside the loop ends the test if the "more" row keeps coming back.
    for (std::size_t pages = 1; group->GetChildCount() < count; ++pages) {
        ASSERT_LE(pages, 3u) << "the pages do not end";
        // Fetched anew in each round, because a chosen "more" row gives its place to the next page
        // and a new one may follow at the end.
        wxPGProperty* more = group->Last();
        ASSERT_EQ(MatchOf(more), nullptr) << more->GetLabel();
        const std::size_t before = group->GetChildCount();
        m_frame->Raise();
        guitest::Settle();
        input.Click(Grid(), LabelPoint(more));
        // The next click waits for the new rows; a click sent too early would aim at the old
        // "more" row.
        ASSERT_TRUE(guitest::WaitFor([&] { return group->GetChildCount() != before; }, std::chrono::seconds(3)));
    }
    ASSERT_EQ(group->GetChildCount(), count);
    // The offsets repeat after 0x200 rows, so this set of names is what shows that rows added by a
    // later page do not reuse the name of an earlier one.
    std::set<wxString> names;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* match = MatchOf(group->Item(unsigned(i)));
        ASSERT_NE(match, nullptr) << i;
        EXPECT_EQ(match->GetOffset(), i % 0x200) << i;
        names.insert(group->Item(unsigned(i))->GetName());
    }
    EXPECT_EQ(names.size(), count) << "each row named once";
    EXPECT_EQ(Category(Grid())->Item(1)->GetLabel(), "#10") << "the next pattern stays after the pages";
}

// The preview holds the rule it shows: the caller (a pattern match, a re-run
// of the scan) may let go of it, and the next update lets it go.
TEST_F(YaraPreviewTest, HoldsTheShownRuleUntilTheNextUpdate)
{
    auto rule = MakeRule({{"$a", {{0x10, 3}}}});
    // A weak pointer watches the rule without keeping it alive. The test's own reference is moved
    // into the call below, so if the rule still exists afterwards, it is because the preview holds
    // it.
    const std::weak_ptr<ScanRule> held = rule;
    m_preview->Update(SmallAnalysis(), nullptr, std::move(rule));
    EXPECT_FALSE(held.expired());
    m_preview->Update(SmallAnalysis(), nullptr, MakeRule({}));
    EXPECT_TRUE(held.expired());
    // No rule at all leaves an empty preview.
    m_preview->Update(SmallAnalysis(), nullptr, nullptr);
    EXPECT_TRUE(Rows(Grid()).empty());
    EXPECT_EQ(m_preview->GetDescription()->GetLabel(), "");
}

// ---- choosing rows ----------------------------------------------------------------------------

// Without a workspace: a match row selects its bytes; rows without a match,
// and a match whose offset has no address, change nothing. The keyboard
// opens the group and walks its occurrences.
TEST_F(YaraPreviewTest, ChosenRowsSelectTheirBytes)
{
    // An earlier test in the same process may have left a project open, and a chosen match would
    // then have a workspace to act on.
    if (GetTestApp().GetWindow())
        GetTestApp().CloseAllProjects();
    auto analysis = SmallAnalysis();
    m_preview->Update(analysis, nullptr,
                      MakeRule({{"$a", {{0x10, 3}}}, {"$b", {{0x20, 2}, {0x30, 4}}}, {"$c", {{0x150, 1}}}}));
    // Asks the analysis again on each call, so that the wait below sees a selection made after it
    // began.
    auto selection = [&] { return analysis->GetOrCreate<zefra::Selected>()->GetLastSelection(); };
    auto expectSelection = [&](zefra::Address start, zefra::Address end) {
        // The end is exclusive: three bytes at offset 0x10 give 0x1010 to 0x1013.
        EXPECT_TRUE(guitest::WaitFor([&] { return selection().GetStart() == start && selection().GetEnd() == end; },
                                     std::chrono::seconds(2)))
            << std::hex << selection().GetStart() << ".." << selection().GetEnd();
    };
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(Grid()));
    wxPGProperty* category = Category(Grid());
    ClickRow(input, category->Item(0));
    expectSelection(0x1010, 0x1013);

    struct Case
    {
        const char* what;
        wxPGProperty* row;
    };
    for (const Case& c : {Case{"category", category}, Case{"metadata", Grid()->GetPropertyByName("rname")},
                          Case{"no address", category->Item(2)}}) {
        SCOPED_TRACE(c.what);
        ClickRow(input, c.row);
        // The grid must have taken the click. Otherwise an unchanged selection in the analysis
        // would only mean that the click missed the row.
        ASSERT_EQ(Grid()->GetSelection(), c.row);
        expectSelection(0x1010, 0x1013);
    }

    wxPGProperty* group = category->Item(1);
    // Choosing the group stands for its first occurrence: offset 0x20 with two bytes, hence 0x1020
    // to 0x1022.
    ClickRow(input, group);
    expectSelection(0x1020, 0x1022);
    // The key opens the group, and the test waits for that before it goes on: from a closed group
    // the down key would lead to the next pattern. The first press then reaches the occurrence at
    // 0x20, whose range equals the group's, and the second the one at 0x30, four bytes long.
    input.Key(WXK_RIGHT);
    ASSERT_TRUE(guitest::WaitFor([&] { return group->IsExpanded(); }, std::chrono::seconds(2)));
    input.Key(WXK_DOWN);
    input.Key(WXK_DOWN);
    EXPECT_EQ(Grid()->GetSelection(), group->Item(1));
    expectSelection(0x1030, 0x1034);
}

// With a workspace: a chosen match moves it; "Open rule" shows the signature
// view with the rule's file in its editor, at the rule; without a workspace
// the button does nothing.
TEST_F(YaraPreviewTest, ChosenMatchMovesTheWorkspaceAndOpenRuleShowsTheSignatureView)
{
    guitest::UserInput input;
    // The button is found by its window id, 6; the cast gives null if that id belongs to another
    // kind of control.
    auto* button = dynamic_cast<wxButton*>(m_preview->FindWindow(6));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetLabel(), "Open rule");
    if (GetTestApp().GetWindow())
        GetTestApp().CloseAllProjects();
    {
        // The log lives only in this block, so it covers the click made without a workspace and
        // not the opening of the project that follows.
        StatusLog log;
        m_frame->Raise();
        guitest::Settle();
        input.Click(button, wxPoint(button->GetClientSize().x / 2, button->GetClientSize().y / 2));
        EXPECT_TRUE(log.messages.empty());
    }

    const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
    ASSERT_TRUE(fs::exists(path)) << path;
    GetTestApp().EnsureMainWindow();
    ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
    ASSERT_NE(project, nullptr);
    auto analysis = project->GetAnalysis();
    // An instruction past the entry point, so that the move is seen in any
    // code view.
    auto assembly = analysis->GetAnnotation<zefra::Assembly>();
    ASSERT_NE(assembly, nullptr);
    // Stays at this value if no instruction lies far enough past the entry point, which the
    // assertion after the loop catches.
    zefra::Address target = zefra::kNoAddress;
    for (const zefra::Instruction& insn : assembly->GetInstructions())
        if (insn.GetStart() > analysis->GetEntryPoint() + 0x10) {
            target = insn.GetStart();
            break;
        }
    ASSERT_NE(target, zefra::kNoAddress);
    // Not the entry point, but the address 0x10 before the chosen instruction: for a target of
    // 0x401050 it is 0x401040. The checks below add 0x10 again and so refer to the target itself.
    const zefra::Address entry = target - 0x10;
    // Matches hold file offsets, not addresses, so the target has to be converted. A failed
    // conversion also shows as kNoAddress.
    const std::uint64_t offset = analysis->GetMapping()->Ea2Off(entry + 0x10);
    ASSERT_NE(offset, zefra::kNoAddress);
    m_preview->Update(analysis, nullptr, MakeRule({{"$a", {{offset, 4}}}}));
    // The workspace must not be at the target yet, or the wait after the click would succeed
    // without any move.
    ASSERT_NE(project->GetCurrentOffset(), entry + 0x10);
    ASSERT_TRUE(input.Focus(Grid()));
    ClickRow(input, Category(Grid())->Item(0));
    EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentOffset() == entry + 0x10; }))
        << std::hex << project->GetCurrentOffset();
    const zefra::SelectedRange selected = analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    EXPECT_EQ(selected.GetStart(), entry + 0x10);
    EXPECT_EQ(selected.GetEnd(), entry + 0x14);

    // A rule of the workspace's own scan, with its file.
    const auto signatures = analysis->GetAnnotation<zefra::Signatures>();
    ASSERT_TRUE(signatures && !signatures->GetRules().empty()) << "no shipped Yara rule was scanned";
    // The last rule of the scan, whether it matched or not; "Open rule" depends on its file and
    // id, which are compared at the end.
    const std::shared_ptr<const ScanRule> rule = signatures->GetRules().back();
    m_preview->Update(analysis, signatures, rule);
    m_frame->Raise();
    guitest::Settle();
    input.Click(button, wxPoint(button->GetClientSize().x / 2, button->GetClientSize().y / 2));
    // View 8 is the signature view, as the cast below confirms. The click only starts the change,
    // so the view id is polled before the view is examined.
    EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentViewId() == 8; }, std::chrono::seconds(2)))
        << project->GetCurrentViewId();
    const auto* view = dynamic_cast<SignatureView*>(project->GetView(8));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetCurrentFilePath(), wxString::FromUTF8(rule->file.string()));
    EXPECT_EQ(view->GetCurrentRuleId(), wxString::FromUTF8(rule->id));
    GetTestApp().CloseAllProjects();
}

// ---- the public crypto rules on libcrypto -------------------------------------------------------

// rule id -> (string identifier, file offset, length, printed data), as the
// yara tool reports them (it prints at most 512 bytes of a match).
using ToolMatch = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;
// Runs the tool and sorts its output by rule. A line that names a rule and the file opens an
// entry, and the match lines after it belong to that entry. A rule without match lines still gets
// an empty one.
std::map<std::string, std::vector<ToolMatch>> ToolReport(const fs::path& rules, const fs::path& file)
{
    std::map<std::string, std::vector<ToolMatch>> report;
    std::istringstream lines(RunCommand("yara -w -s -L '" + rules.string() + "' '" + file.string() + "' 2>/dev/null"));
    // Points into the map. Elements of a std::map keep their place when others are inserted, so
    // the pointer stays valid until the next rule line replaces it.
    std::vector<ToolMatch>* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0x", 0) == 0 && current) {
            // 0x<offset>:<length>:<identifier>: <data>
            const auto a = line.find(':');
            const auto b = line.find(':', a + 1);
            const auto c = line.find(':', b + 1);
            if (a == std::string::npos || b == std::string::npos || c == std::string::npos)
                continue;
            // For "0x10:3:$a: abc" the colons are at 4, 6 and 9: the identifier is "$a", the
            // offset 0x10 is read as hexadecimal, the length 3 as decimal, and the data starts at
            // 11, after the colon and a space. Only the first three colons are looked for, so the
            // data may contain more.
            current->emplace_back(line.substr(b + 1, c - b - 1), std::stoull(line.substr(2, a - 2), nullptr, 16),
                                  std::stoull(line.substr(a + 1, b - a - 1)), line.substr(c + 2));
        } else if (const auto space = line.find(' '); space != std::string::npos) {
            current = &report[line.substr(0, space)];
        }
    }
    return report;
}

// The text that the tool's hexadecimal pairs spell when every byte is
// printable ASCII; empty otherwise.
wxString PrintableOf(const wxString& pairs)
{
    wxString text;
    for (const wxString& pair : wxSplit(pairs, ' ')) {
        unsigned long byte = 0;
        // One unprintable byte or one word that is not a pair of digits rejects the whole text:
        // "61 62 63" gives "abc", but "61 01" gives nothing.
        if (pair.length() != 2 || !pair.ToULong(&byte, 16) || byte < 0x20 || byte > 0x7e)
            return wxString();
        text += static_cast<char>(byte);
    }
    return text;
}

// A data folder of this process with the rules in its "signatures" folder.
class RulesFolder
{
public:
    RulesFolder()
        : m_path(fs::temp_directory_path() / ("quorix-yarapreview-" + std::to_string(getpid())))
    {
        const fs::path source = buildpaths::SharedData("yara-rules");
        // A folder left by an earlier process with the same id has to go first, since the copies
        // below throw when a target file exists.
        fs::remove_all(m_path);
        fs::create_directories(m_path / "signatures");
        fs::copy_file(source / "crypto_index.yar", m_path / "signatures/crypto_index.yar");
        fs::copy(source / "crypto", m_path / "signatures/crypto", fs::copy_options::recursive);
    }
    ~RulesFolder()
    {
        // The overload with an error code does not throw, and an exception leaving a destructor
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

TEST_F(YaraPreviewTest, CryptoRulesOnLibcryptoShowWhatTheYaraToolFinds)
{
    const fs::path library = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
    if (!fs::exists(library))
        GTEST_SKIP() << "Debian's libcrypto is not there";
    // Checked before the RulesFolder is made, because its constructor throws when the source files
    // are not there.
    REQUIRE_SHARED_DATA(buildpaths::SharedData("yara-rules") / "crypto_index.yar");
    if (RunCommand("command -v yara").empty())
        GTEST_SKIP() << "the yara tool is missing (Debian package yara, scripts/deps.txt)";
    // Declared before the environment and the analysis, so it is destroyed after them and the rule
    // files exist for as long as those may use them.
    const RulesFolder folder;
    const auto tool = ToolReport(folder.Path() / "signatures/crypto_index.yar", library);
    // Keeps the comparison from succeeding on an empty report. The number belongs to this pairing
    // of rules and library, and an update of either may change it.
    ASSERT_EQ(tool.size(), 15u);

    auto env = std::make_shared<zefra::AnalysisEnvironment>("", folder.Path(), "", "", "", "");
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::CFile>(library.string()), env);
    // Only the rules are wanted here.
    for (const char* option : {"func_disable", "cfg_disable", "xref_disable", "str_disable", "flirt_disable",
                               "cons_disable", "loop_disable", "stack_disable", "dbg_disable", "anom_disable",
                               "etpy_disable", "subf_disable", "web_disable"})
        analysis->SetOption(option, true, true);
    analysis->Run();
    auto signatures = analysis->GetAnnotation<zefra::Signatures>();
    ASSERT_NE(signatures, nullptr);

    std::set<std::string> shown;
    for (const auto& rule : signatures->GetRules()) {
        if (!rule->matched)
            continue;
        SCOPED_TRACE(rule->id);
        shown.insert(rule->id);
        m_preview->Update(analysis, signatures, rule);
        EXPECT_EQ(Grid()->GetPropertyByName("rid")->GetValueAsString(), rule->id);
        const auto found = tool.find(rule->id);
        ASSERT_NE(found, tool.end());
        // The tool's matches of each string, in its order.
        std::map<std::string, std::vector<ToolMatch>> byString;
        for (const ToolMatch& match : found->second)
            byString[std::get<0>(match)].push_back(match);

        // The pattern rows stand for the rule's matching strings in order;
        // each lists the tool's matches of that string.
        wxPGProperty* category = Category(Grid());
        // Counts only patterns that matched, as the others have no row. It is compared with the
        // number of children at the end, so an additional row is noticed too.
        std::size_t row = 0;
        for (const auto& pattern : rule->patterns) {
            if (pattern.matches.empty()) {
                // Asks with count() because operator[] would add an empty entry, and the size of
                // this map is later taken as the number of matching strings.
                EXPECT_EQ(byString.count(pattern.name), 0u) << pattern.name;
                continue;
            }
            ASSERT_LT(row, category->GetChildCount());
            wxPGProperty* patternRow = category->Item(row++);
            // The tool's matches of this string by offset.
            std::map<std::uint64_t, std::pair<std::uint64_t, wxString>> theirs;
            for (const ToolMatch& match : byString[pattern.name])
                theirs[std::get<1>(match)] = {std::get<2>(match), wxString::FromUTF8(std::get<3>(match))};
            // Keyed by offset, the tool's matches can be looked up from a row in whatever order
            // the rows come. The sizes must agree first, or the lookups would compare different
            // sets.
            ASSERT_EQ(pattern.matches.size(), theirs.size()) << pattern.name;
            std::vector<wxPGProperty*> places;
            // A single match is on the pattern row itself; several are on its children, where the
            // "more" row is passed over because it carries no match.
            if (theirs.size() == 1)
                places.push_back(patternRow);
            for (unsigned i = 0; i < patternRow->GetChildCount(); ++i)
                if (MatchOf(patternRow->Item(i)))
                    places.push_back(patternRow->Item(i));
            EXPECT_EQ(places.size(), std::min(theirs.size(), XRefPanel::kMaxListed)) << pattern.name;
            for (wxPGProperty* place : places) {
                const MatchClientData* data = MatchOf(place);
                ASSERT_NE(data, nullptr);
                const auto match = theirs.find(data->GetOffset());
                ASSERT_NE(match, theirs.end()) << pattern.name << " " << place->GetLabel();
                EXPECT_EQ(place->GetLabel(), wxString::Format("#%llx", static_cast<unsigned long long>(match->first)));
                // The preview's size is cut to the tool's limit before the comparison: a match of
                // 1000 bytes counts as 512.
                EXPECT_EQ(std::min<std::uint64_t>(data->GetSize(), 512), match->second.first);
                // The tool prints a text string as it is and the bytes of a
                // hexadecimal string as pairs of digits; the preview shows
                // text as text and other bytes as pairs in braces.
                const wxString& printed = match->second.second;
                const wxString value = place->GetValueAsString();
                // Three forms are accepted: the printed text itself, the printed pairs in braces,
                // and, for a hexadecimal string of printable bytes, the text they spell, so "61 62
                // 63" may be shown as "abc".
                EXPECT_TRUE(value == printed || value == "{ " + printed + " }" || value == PrintableOf(printed))
                    << value << " / " << printed;
            }
            if (theirs.size() > XRefPanel::kMaxListed) {
                EXPECT_EQ(patternRow->Item(patternRow->GetChildCount() - 1)->GetLabel(),
                          wxString::Format("... and %zu more: select to list the next %zu",
                                           theirs.size() - XRefPanel::kMaxListed,
                                           std::min(theirs.size() - XRefPanel::kMaxListed, XRefPanel::kMaxListed)));
            }
        }
        EXPECT_EQ(row, category->GetChildCount());
        EXPECT_EQ(category->GetLabel(), wxString::Format("%zu/%zu patterns matching", byString.size(),
                                                         rule->patterns.size()));
    }
    std::set<std::string> toolRules;
    for (const auto& [id, matches] : tool)
        toolRules.insert(id);
    // The loop above finds a rule shown without the tool reporting it; this comparison also finds
    // one that the tool reports and the scan did not match.
    EXPECT_EQ(shown, toolRules);
}

} // namespace

} // namespace yarapreview_test
