// The structure-properties preview: the tree it builds (windows of long
// aggregates, bit masks, string targets of pointers, anomaly marks), the
// rows it selects by itself, what a double-click selects, its rebuilds and
// edits, and the values it shows for the headers of real executables.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structure.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/previews/fieldproperty.h"
#include "gui/previews/proppreview.h"
#include "gui/toolkit/theme.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/guitest.h"
#include "tests/support/settingguard.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace proppreview_test {

namespace {

using namespace zefra;
using testsupport::AnalysisBuilder;

// The mapping built by MakeSample is the identity, so `At + n` is both the address and the file
// offset of byte n of the element. Byte lists that give the element a content therefore start with
// sixteen zeros.
constexpr Address At = 0x10;

// A structure element at `At` (address = file offset) of a 0x400-byte file
// holding `bytes` from offset 0.
struct Sample {
    std::shared_ptr<Analysis> analysis;
    StructAccess element;
};

// Builds an analysis with one mapping over the whole file and one structure, shown under the name
// HEADER. `at` has to lie inside the mapped bytes.
Sample MakeSample(FieldPtr field, std::vector<std::uint8_t> bytes = {}, Address at = At)
{
    // Content is padded with zeros to 0x400 bytes, and longer content keeps its length. A field
    // without given bytes thus reads as 0, which is why so many expected rows end in "=0".
    bytes.resize(std::max<std::size_t>(bytes.size(), 0x400));
    auto analysis = AnalysisBuilder(bytes)
                        .Mapping(0, {Region(0, bytes.size(), 0, bytes.size(), 0, true, L"all")})
                        .Structure(at, field, L"HEADER")
                        .Build(GetTestApp().GetAnalysisEnvironment());
    // The lookup result is dereferenced at once, which holds because the builder has just
    // registered a structure at the same address. The analysis travels with the element so that it
    // stays alive as long as the sample does.
    return {analysis, *analysis->GetOrCreate<FileStructure>()->FindAt(at)};
}

// Members follow each other without padding in the order given, and the tests compute addresses
// from that: after a U32 and a U16 the next member starts at offset 6.
std::shared_ptr<Structure> Struct(std::vector<std::pair<std::string, FieldPtr>> members)
{
    auto s = std::make_shared<Structure>("S");
    for (auto& [name, field] : members)
        s->Add(name, field);
    return s;
}

// Gives null for a missing row, for a row without client data and for client data of another type,
// so callers can test the result in one step.
IntervalClientData* ClientOf(wxPGProperty* row)
{
    return row ? dynamic_cast<IntervalClientData*>(row->GetClientObject()) : nullptr;
}

// Puts each row on its own line. Comparing the joined strings makes a failing check print a line
// by line difference instead of two long vectors.
std::string Join(const std::vector<std::string>& rows)
{
    std::string out;
    for (const std::string& row : rows)
        out += row + "\n";
    return out;
}

// ProcessEvent runs the handlers before it returns, so a test can look at the rows directly after
// this call.
void FileUpdated(int analysisId)
{
    AnalysisEvent event(EVT_FILE_UPDATED, analysisId);
    GetTestApp().ProcessEvent(event);
}

class PropPreviewTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Expected values are written in decimal, so hexadecimal display has to be off before the
        // preview builds a row. The guard is taken on the key before the setting is overwritten.
        m_hex = std::make_unique<testsupport::SettingGuard>(GetTestApp().GetCache(), "GUI/ShowHexadecimalNumbers");
        GetTestApp().GetCache()->Write("GUI/ShowHexadecimalNumbers", false);
        m_frame = new wxFrame(nullptr, wxID_ANY, "structure", wxDefaultPosition, wxSize(600, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        // The frame is the parent and deletes the preview along with itself, so the fixture must
        // not delete it.
        m_preview = new PropPreview(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(m_preview, 1, wxEXPAND);
        m_frame->Show();
        // Clicks are aimed at pixel positions in the grid, so the preview needs its final size
        // before a test starts.
        m_frame->Layout();
        guitest::Flush();
    }

    void TearDown() override
    {
        // Destroy on a top-level window only queues the deletion; the flush gives the event loop
        // the chance to carry it out before the next test.
        m_frame->Destroy();
        guitest::Flush();
    }

    wxPropertyGrid* Grid() const
    {
        // Finds the grid among the preview's descendants by the default window name of
        // wxPropertyGrid. The result is null if there is none, and the callers dereference it
        // unchecked.
        return dynamic_cast<wxPropertyGrid*>(m_preview->FindWindow("wxPropertyGrid"));
    }

    // `address` is the cursor position, which may differ from the start of the element and may
    // even lie outside it.
    void Show(const Sample& sample, Address address = At)
    {
        m_preview->View(sample.analysis, sample.analysis->GetOrCreate<FileStructure>(), sample.element, address,
                        false);
        // Part of the work, such as selecting a row, is left to idle time; after the flush the
        // tests can check its result.
        guitest::Flush();
    }

    // Every row in grid order as "label=value".
    std::vector<std::string> Rows() const
    {
        std::vector<std::string> rows;
        // The iteration flag includes children of collapsed rows, so the list does not depend on
        // what is expanded.
        for (auto it = Grid()->GetIterator(wxPG_ITERATE_ALL); !it.AtEnd(); ++it)
            rows.push_back(((*it)->GetLabel() + "=" + (*it)->GetValueAsString()).utf8_string());
        return rows;
    }

    // Returns the first row in grid order whose label matches exactly, or null. Leading spaces
    // count, and with repeated labels the later rows can't be reached this way.
    wxPGProperty* Row(const wxString& label) const
    {
        for (auto it = Grid()->GetIterator(wxPG_ITERATE_ALL); !it.AtEnd(); ++it)
            if ((*it)->GetLabel() == label)
                return *it;
        return nullptr;
    }

    wxPoint LabelPoint(wxPGProperty* row) const
    {
        // Has to come first: it may expand parents and scroll the grid, and both change the
        // numbers read below.
        Grid()->EnsureVisible(row);
        // GetY counts from the top of the whole content, while a click needs a position in the
        // visible window. A row at 200 in a grid scrolled down by 50 is at 150, and with rows 20
        // high the click goes to 160.
        const wxPoint top = Grid()->CalcScrolledPosition(wxPoint(0, row->GetY()));
        return wxPoint(Grid()->GetSplitterPosition() / 2, top.y + Grid()->GetRowHeight() / 2);
    }

    wxPoint ValuePoint(wxPGProperty* row) const
    {
        const wxPoint at = LabelPoint(row);
        // Stays at the height of the label but moves right of the splitter, into the value column,
        // where a click can open the editor.
        return wxPoint(Grid()->GetSplitterPosition() + 30, at.y);
    }

    // The user types `text` over the row's value and presses Return.
    void Edit(wxPGProperty* row, const wxString& text)
    {
        guitest::UserInput input;
        // A failing ASSERT leaves only this helper. The calling test goes on, and its own checks
        // then fail on the unchanged value.
        ASSERT_TRUE(input.Focus(Grid()));
        // A click selects the row; on a selected row it opens the editor.
        for (int click = 0; click < 2 && !Grid()->GetEditorControl(); ++click) {
            input.Click(Grid(), ValuePoint(row));
            // The editor may appear some time after the click, so each of the two attempts gets up
            // to two seconds before the loop looks again.
            guitest::WaitFor([&] { return Grid()->GetEditorControl() != nullptr; }, std::chrono::seconds(2));
        }
        ASSERT_NE(Grid()->GetEditorControl(), nullptr);
        // Without this check a click that hit a neighbour would send the text into the wrong
        // field.
        ASSERT_EQ(Grid()->GetSelection(), row);
        // Selects the old text so that typing replaces it. Otherwise 1234 could be joined to a
        // stored 7 instead of taking its place.
        input.Key('A', wxMOD_CONTROL);
        input.Type(text);
        input.Key(WXK_RETURN);
        guitest::Flush();
    }

    // Lives as long as the fixture object, which gtest creates anew for each test, so it is
    // released after TearDown.
    std::unique_ptr<testsupport::SettingGuard> m_hex;
    // Belongs to wxWidgets, which is why it is a plain pointer that ends with Destroy and not with
    // delete.
    wxFrame* m_frame = nullptr;
    PropPreview* m_preview = nullptr;
};

// ---------------------------------------------------------------------------
// The tree

TEST_F(PropPreviewTest, LongAggregatesShowAWindowAroundTheCursor)
{
    struct Case {
        const char* what;
        bool structure;
        std::size_t count;
        long cursor; // child under the cursor, -1: outside the aggregate
        // Both ends are inclusive indexes of the children that get a row.
        std::size_t first, last;
        const char* pre;
        const char* post;
    };
    // The window starts 32 children before the cursor, but not below 0, and holds at most 64.
    // Cursor 33 of 100 gives 33 - 32 = 1 as first and 64 as last, with 1 entry cut before and 100
    // - 65 = 35 after. Near the end the window is not moved back to fill up: cursor 40 of 65 shows
    // 8 to 64, which is 57 rows.
    const Case cases[] = {
        {"cursor in element 40 of 65", false, 65, 40, 8, 64, "8 entries", nullptr},
        {"cursor in element 0", false, 65, 0, 0, 63, nullptr, "1 entries"},
        {"cursor outside", false, 65, -1, 0, 63, nullptr, "1 entries"},
        {"cursor in element 32", false, 65, 32, 0, 63, nullptr, "1 entries"},
        {"cursor in element 33", false, 100, 33, 1, 64, "1 entries", "35 entries"},
        {"exactly 64", false, 64, 63, 0, 63, nullptr, nullptr},
        {"structure of 70, cursor in 69", true, 70, 69, 37, 69, "37 fields", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FieldPtr field;
        if (c.structure) {
            std::vector<std::pair<std::string, FieldPtr>> members;
            for (std::size_t i = 0; i < c.count; ++i)
                members.emplace_back("m" + std::to_string(i), U16());
            field = Struct(members);
        } else {
            // The array is called "A", yet its rows are expected as "HEADER[i]", because the
            // labels are built from the element's name.
            field = std::make_shared<ArrayField>("A", U16(), c.count);
        }
        const Sample sample = MakeSample(field);
        // Children are two bytes wide, so cursor 40 means address 0x10 + 80 = 0x60. For -1 the
        // address 0x3F0 is still inside the file but past the longest aggregate, whose 100
        // children end at 0xD8.
        Show(sample, c.cursor < 0 ? 0x3F0 : At + 2 * c.cursor);
        const auto label = [&](std::size_t i) {
            return c.structure ? "m" + std::to_string(i) : "HEADER[" + std::to_string(i) + "]";
        };
        std::vector<std::string> expected{"HEADER="};
        if (c.pre)
            expected.push_back(std::string("Truncated=") + c.pre);
        for (std::size_t i = c.first; i <= c.last; ++i)
            expected.push_back(label(i) + "=0");
        if (c.post)
            expected.push_back(std::string("Truncated=") + c.post);
        EXPECT_EQ(Join(Rows()), Join(expected));
        for (const char* suffix : {".pre", ".post"}) {
            // The cut marks are named after the top row plus a suffix. A side that was not cut has
            // no such row and is skipped here; whether a mark should exist is settled by the row
            // comparison above.
            wxPGProperty* truncated = Grid()->GetPropertyByName((*Grid()->GetIterator(wxPG_ITERATE_ALL))->GetName() + suffix);
            if (truncated) {
                EXPECT_TRUE(truncated->HasFlag(wxPG_PROP_READONLY));
                // A cut mark stands for no field, so it carries no client data that a double-click
                // or an edit could act on.
                EXPECT_EQ(truncated->GetClientObject(), nullptr);
            }
        }
    }
}

TEST_F(PropPreviewTest, TheSelectionPlacesTheWindowBeforeTheAddress)
{
    Sample sample = MakeSample(std::make_shared<ArrayField>("A", U8(), 200));
    // The selection must be in place before Show, since the window is chosen while the rows are
    // built. Byte 150 puts the start at 150 - 32 = 118, while the address passed to Show would put
    // it at 0.
    sample.analysis->Select(SelectedRange(At + 150, At + 151));
    Show(sample, At);
    const auto rows = Rows();
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[1], "Truncated=118 entries");
    EXPECT_EQ(rows[2], "HEADER[118]=0");
}

TEST_F(PropPreviewTest, BitFieldsShowTheirNamedBitsHighestFirst)
{
    // Bits whose name stays empty get no row, so 64 bits lead to three rows.
    std::vector<std::string> names(64);
    names[0] = "Low";
    names[7] = "Top";
    names[40] = "Far";
    const Sample sample = MakeSample(std::make_shared<BitField>("F", 8, false, names), {0, 0, 0, 0, 0, 0, 0, 0,
                                                                                       0, 0, 0, 0, 0, 0, 0, 0,
                                                                                       0x81});
    Show(sample);
    // The byte 0x81 at offset 0x10 is 0x80 + 0x01, which sets Top and Low and leaves Far clear.
    // Masks are right-aligned to ten characters and the padding is part of the label, so Row needs
    // the leading spaces too.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"HEADER=", "      2^40 Far=False", "      0x80 Top=True", "       0x1 Low=True"}));
    ASSERT_NE(Row("       0x1 Low"), nullptr);
    EXPECT_NE(ClientOf(Row("       0x1 Low")), nullptr);
}

// A bit field whose bit list misses bits: only three of eight.
class ShortBits : public Field {
public:
    ShortBits() : Field(FIELD_BITS, "Short"), m_bit(std::make_shared<BitFlagField>("b")) {}
    // One byte means eight bits, and the child count below falls short of that.
    std::uint64_t GetSize() const override { return 1; }
    FieldValue GetDefault() const override { return FieldValue(std::uint8_t(0)); }
    using Field::Read;
    FieldValue Read(const File&, std::uint64_t, std::uint8_t, std::uint64_t) const override { return std::uint8_t(0); }
    std::size_t GetChildCount(const FieldAccess&) const override { return 3; }
    FieldAccess GetChild(const FieldAccess& access, std::size_t index) const override
    {
        // Every child uses the same field object and the same offset as its parent; the bit index
        // alone tells them apart.
        return FieldAccess(access.GetFile(), m_bit, access.GetOffset(), std::uint8_t(index), "b");
    }

private:
    FieldPtr m_bit;
};

TEST_F(PropPreviewTest, AnIncompleteBitFieldStopsTheBuildAndKeepsWhatCameBefore)
{
    // Set up before Show, because the message is emitted while the rows are built.
    StatusLog log;
    const Sample sample = MakeSample(Struct({{"Before", U16()}, {"Bits", std::make_shared<ShortBits>()}, {"After", U16()}}));
    Show(sample);
    // The row for Bits is added before its children are asked for, so it stays although its build
    // fails. After comes later and gets no row.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"HEADER=", "Before=0", "Bits="}));
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "Error while populating fields: incomplete bit field"),
              log.messages.end());
}

TEST_F(PropPreviewTest, PointersToStringsShowTheStringBelowThem)
{
    std::vector<std::uint8_t> bytes(0x400);
    // Pointers (file offsets) at 0x10, 0x14, 0x18, 0x1C; "hello" at 0x100.
    const std::uint32_t targets[] = {0x100, 0x104, 0x5000, 0x100};
    // Writes each target with its lowest byte first, so 0x104 becomes 04 01 00 00.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[At + 4 * i + b] = std::uint8_t(targets[i] >> (8 * b));
    const std::string hello = "hello";
    // The rest of the vector is zero, so the text is followed by a zero byte at 0x105.
    std::copy(hello.begin(), hello.end(), bytes.begin() + 0x100);
    // One string field serves as the target type of three pointers; what differs between them is
    // the stored offset.
    const auto text = std::make_shared<StringField>(FIELD_STRING, "", 0, true);
    const auto sample = MakeSample(Struct({{"Name", std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "Name", text)},
                                           {"Number", std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "Number", U32())},
                                           {"Outside", std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "Outside", text)},
                                           {"Again", std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "Again", text)}}),
                                   bytes);
    Show(sample);
    const auto rows = Rows();
    // Top row, four pointers and two string rows make seven. Number points into the text but its
    // target type is an integer, and Outside points to 0x5000, past the 0x400 bytes of the file,
    // so neither has a string row.
    ASSERT_EQ(rows.size(), 7u) << Join(rows);
    EXPECT_EQ(rows[2], "\\-->=hello");
    EXPECT_EQ(rows[3].substr(0, 7), "Number=");
    EXPECT_EQ(rows[4].substr(0, 8), "Outside=");
    EXPECT_EQ(rows[6], "\\-->=hello");
    wxPGProperty* target = Row("\\-->");
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(target->HasFlag(wxPG_PROP_READONLY));
    // The string row is a sibling placed after its pointer, not a child of it. Row returns the
    // first match, which is the one for Name.
    EXPECT_EQ(target->GetParent(), Row("Name")->GetParent());
}

TEST_F(PropPreviewTest, NestedArraysStartCollapsed)
{
    const auto inner = std::make_shared<ArrayField>("Inner", U8(), 4);
    const auto sample = MakeSample(Struct({{"Inner", inner}}));
    Show(sample);
    EXPECT_FALSE(Row("Inner")->IsExpanded());
    EXPECT_TRUE(Row("HEADER")->IsExpanded());
    // The same array field is now the top-level element and starts expanded, so the level decides
    // and not the kind of field.
    const auto top = MakeSample(inner);
    Show(top);
    EXPECT_TRUE(Row("HEADER")->IsExpanded());
}

TEST_F(PropPreviewTest, OnlyAnAnomalyCoveringExactlyTheFieldMarksIt)
{
    struct Case {
        const char* what;
        Address start;
        std::uint64_t size;
        bool marked;
    };
    // Second covers At + 4 up to At + 8. The other cases overlap it but differ in start or in
    // size, and either difference is enough to leave it unmarked.
    const Case cases[] = {
        {"exact", At + 4, 4, true},
        {"larger", At + 4, 8, false},
        {"smaller", At + 4, 2, false},
        {"same size, earlier", At + 2, 4, false},
        {"same size, later", At + 6, 4, false},
    };
    const Theme& theme = GetTestApp().GetTheme();
    const unsigned category = unsigned(NoteCategory::ANOMALY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Sample sample = MakeSample(Struct({{"First", U32()}, {"Second", U32()}, {"Third", U32()}}));
        auto anomalies = std::make_shared<Anomalies>();
        auto record = std::make_shared<AnomalyRecord>();
        record->name = L"Odd";
        record->description = L"Too big";
        record->locations = {{c.start, c.size}};
        anomalies->AddRecord(record);
        // The anomalies are attached before Show so that they are known when the rows are built.
        sample.analysis->Annotate(anomalies, false);
        Show(sample);
        wxPGProperty* row = Row("Second");
        ASSERT_NE(row, nullptr);
        const wxString help = row->GetHelpString();
        EXPECT_EQ(help.EndsWith("(/!\\ Odd: Too big)"), c.marked) << help;
        const wxColour background = row->GetCell(0).GetBgCol();
        // A row without a background of its own can return an invalid colour, so validity is
        // checked before the colour is compared.
        EXPECT_EQ(background.IsOk() && background == theme.GetPaletteBackground(category), c.marked);
        // Checked in each case, including the one at At + 2, which overlaps both First and Second
        // and must mark neither.
        EXPECT_FALSE(Row("First")->GetHelpString().Contains("/!\\"));
    }
}

TEST_F(PropPreviewTest, AnAddressWithoutFileBytesLeavesThePreviewAlone)
{
    const Sample sample = MakeSample(Struct({{"A", U16()}}));
    Show(sample);
    const auto before = Rows();
    const Sample other = MakeSample(Struct({{"B", U32()}}));
    // The address is far beyond the mapped 0x400 bytes. This sample has another member name, so a
    // rebuild would show up as a row B in place of A.
    m_preview->View(other.analysis, nullptr, other.element, 0x100000, false);
    EXPECT_EQ(Rows(), before);
}

// ---------------------------------------------------------------------------
// The rows the preview selects by itself, and the double-click

TEST_F(PropPreviewTest, IdleSelectsTheInnermostRowHoldingTheSelection)
{
    struct Case {
        const char* what;
        Address start, end;
        const char* selected; // null: nothing selected
    };
    // Magic takes bytes 0 to 3, the two Table elements start at 4 and 6, and Flags is byte 8. The
    // range from 3 to 5 touches Magic and Table, so the top row alone holds it, and that row is
    // not selected.
    const Case cases[] = {
        {"inside a nested element", At + 6, At + 7, "Table[1]"},
        {"a bit through its bit field", At + 8, At + 9, "       0x1 Lo"},
        {"across two fields", At + 3, At + 5, nullptr},
        {"no selection", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sample sample = MakeSample(Struct({{"Magic", U32()},
                                           {"Table", std::make_shared<ArrayField>("Table", U16(), 2)},
                                           {"Flags", std::make_shared<BitField>("Flags", 1, false,
                                                                                std::vector<std::string>{"Lo", "Hi"})}}));
        // Selected before Show, so the preview finds the range when it looks for a row to select.
        sample.analysis->Select(SelectedRange(c.start, c.end));
        Show(sample);
        wxPGProperty* selected = Grid()->GetSelection();
        if (!c.selected) {
            EXPECT_EQ(selected, nullptr);
            continue;
        }
        ASSERT_NE(selected, nullptr);
        EXPECT_EQ(selected->GetLabel(), c.selected);
        // Table is a nested array and starts collapsed, so selecting one of its elements has to
        // open it. The loop ends at the grid's invisible root, which is no row of the preview.
        for (wxPGProperty* p = selected->GetParent(); p && p != Grid()->GetRoot(); p = p->GetParent())
            EXPECT_TRUE(p->IsExpanded()) << p->GetLabel();
    }
}

TEST_F(PropPreviewTest, DoubleClickSelectsExactlyTheFieldAfterTheFirstOne)
{
    Sample sample = MakeSample(Struct({{"Magic", U32()}, {"Size", U16()}, {"Tail", U32()}}));
    // One byte inside Size is enough to make the preview select that row by itself, which sets up
    // the state the first double-click meets.
    sample.analysis->Select(SelectedRange(At + 4, At + 5));
    Show(sample);
    ASSERT_NE(Grid()->GetSelection(), nullptr);
    EXPECT_EQ(Grid()->GetSelection()->GetLabel(), "Size");

    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(Grid()));
    wxPGProperty* tail = Row("Tail");
    input.Click(Grid(), LabelPoint(tail));
    ASSERT_EQ(Grid()->GetSelection(), tail);
    // The preview selected a row by itself: the first double-click is its.
    input.DoubleClick(Grid(), LabelPoint(tail));
    guitest::Flush();
    // Still the start set at the top of the test: neither the single click nor the first
    // double-click has changed the analysis selection.
    EXPECT_EQ(sample.analysis->GetOrCreate<Selected>()->GetLastSelection().GetStart(), At + 4);
    input.DoubleClick(Grid(), LabelPoint(tail));
    guitest::Flush();
    const SelectedRange selection = sample.analysis->GetOrCreate<Selected>()->GetLastSelection();
    // Magic and Size take 4 + 2 bytes, so Tail starts at At + 6 and its exclusive end is At + 10.
    EXPECT_EQ(selection.GetStart(), At + 6);
    EXPECT_EQ(selection.GetEnd(), At + 10);
}

// ---------------------------------------------------------------------------
// Rebuilds and edits

TEST_F(PropPreviewTest, FileUpdatesRebuildOnlyForTheShownAnalysis)
{
    const Sample sample = MakeSample(Struct({{"A", U16()}}));
    Show(sample);
    // A rebuild gives the rows new names, so comparing names reveals it. A kept row pointer would
    // not do, because a rebuild deletes the row it points to.
    const wxString name = Row("A")->GetName();
    // Any id other than that of the shown analysis will do here.
    FileUpdated(sample.analysis->GetId() + 1);
    EXPECT_EQ(Row("A")->GetName(), name) << "another file's update rebuilt the rows";
    FileUpdated(sample.analysis->GetId());
    EXPECT_NE(Row("A")->GetName(), name);
    // Hidden, the preview does not rebuild.
    const wxString shown = Row("A")->GetName();
    m_preview->Hide();
    FileUpdated(sample.analysis->GetId());
    EXPECT_EQ(Row("A")->GetName(), shown);
}

TEST_F(PropPreviewTest, ARefusedWriteSaysSoAndShowsTheStoredValue)
{
    // No workspace shows this analysis: the write cannot be made.
    const Sample sample = MakeSample(Struct({{"Count", U16()}}), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    Show(sample);
    // Has to exist before the edit: the message box is modal and would block the test until
    // someone closed it.
    guitest::ModalAnswerer answerer;
    Edit(Row("Count"), "1234");
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].title, "Message");
    EXPECT_EQ(answerer.GetMessages()[0].text, "could not write field Count");
    EXPECT_EQ(Row("Count")->GetValueAsString(), "7");
    // The file itself is unchanged as well. The typed 1234 is 0x4D2, so a write would have left
    // another byte here.
    EXPECT_EQ(sample.analysis->GetFile()->Read(At, 1)[0], 7);
}

// ---------------------------------------------------------------------------
// Real executables in the main window

using buildpaths::Fixture;

class PropPreviewFixtures : public PropPreviewTest {
protected:
    void SetUp() override
    {
        GetTestApp().EnsureMainWindow();
        PropPreviewTest::SetUp();
    }
    void TearDown() override
    {
        // The preview goes first, while the project whose analysis it shows is still open.
        PropPreviewTest::TearDown();
        GetTestApp().CloseAllProjects();
    }

    // Does `act` (an edit) and waits until the run of `analysis` it starts
    // has ended.
    static void WaitForRun(const std::shared_ptr<zefra::Analysis>& analysis, const std::function<void()>& act)
    {
        int finished = 0;
        auto record = [&](AnalysisEvent& event) {
            // Lets the event go on to the application's own handlers, which would otherwise miss
            // it while the test listens.
            event.Skip();
            finished += event.GetId() == analysis->GetId();
        };
        // Bound before the edit, so that a run which ends quickly is not missed.
        GetTestApp().Bind(EVT_ANALYSIS_FINISHED, record);
        act();
        // An EXPECT and not an ASSERT, so that the handler is unbound after a timeout too. It
        // refers to local variables and must not outlive this call.
        EXPECT_TRUE(guitest::WaitFor([&] { return finished > 0; }));
        // wxWidgets matches a functor by its address, which is why the lambda has a name and the
        // same object is passed both times.
        GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, record);
        guitest::Flush();
    }

    // Opens a copy of the fixture (edits never reach the fixture) and shows
    // its top-level structure `top`.
    ProjectPanel* Open(const char* name, const std::wstring& top)
    {
        // One copy per process: the tests of this suite run side by side.
        const auto copy = std::filesystem::temp_directory_path() /
                          ("proppreview-" + std::to_string(::getpid()) + "-" + std::string(name));
        std::filesystem::copy_file(Fixture(name), copy, std::filesystem::copy_options::overwrite_existing);
        // Noted before the file is opened, so the copy is removed even when opening fails.
        m_copies.push_back(copy);
        ProjectPanel* panel = OpenAndWaitForFirstRun(copy.string());
        if (!panel)
            return nullptr;
        // Opening a file brings the main window to the front; the clicks
        // and keys are for the preview's frame.
        m_frame->Raise();
        guitest::Flush();
        auto analysis = panel->GetAnalysis();
        auto structures = analysis->GetOrCreate<FileStructure>();
        for (const auto& [start, element] : structures->GetElements())
            if (element.GetName() == top) {
                m_preview->View(analysis, structures, element, start, false);
                guitest::Flush();
                return panel;
            }
        // Records the failure and returns null; the tests check the result before they use the
        // preview.
        ADD_FAILURE() << "no structure " << wxString(top);
        return nullptr;
    }

    // Copies are deleted here and not in TearDown, so that the projects using them are closed by
    // then.
    ~PropPreviewFixtures() override
    {
        for (const auto& copy : m_copies)
            std::filesystem::remove(copy);
    }

    // The row at a path of labels below the top level.
    wxPGProperty* RowAt(const std::vector<wxString>& path) const
    {
        wxPGProperty* p = (*Grid()->GetIterator(wxPG_ITERATE_ALL));
        for (const wxString& label : path) {
            wxPGProperty* next = nullptr;
            // Looks at direct children only. A label that is not found leaves `next` null, and the
            // remaining steps then keep `p` null down to the check below.
            for (unsigned i = 0; p && i < p->GetChildCount(); ++i)
                if (p->Item(i)->GetLabel() == label)
                    next = p->Item(i);
            p = next;
        }
        EXPECT_NE(p, nullptr) << path.back();
        return p;
    }

    std::vector<std::filesystem::path> m_copies;
};

// Splits each line at its first equals sign, so "a=b=c" gives the value "b=c". Lines without one
// are ignored, and for a repeated key the first value stays.
std::map<std::string, std::string> KeyValues(const std::string& output)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            out.emplace(line.substr(0, eq), line.substr(eq + 1));
    return out;
}

TEST_F(PropPreviewFixtures, PeHeaderRowsAgreeWithPefile)
{
    if (!std::filesystem::exists(Fixture("sample-x86_64.exe")))
        GTEST_SKIP() << "no MinGW fixture";
    // The script is passed to the shell in double quotes, so its Python strings use single quotes;
    // a double quote in it would end the argument early.
    const std::string script =
        "import pefile,sys; pe=pefile.PE(sys.argv[1]); h=pe.FILE_HEADER; o=pe.OPTIONAL_HEADER; "
        "print('machine=%d' % h.Machine); print('timestamp=%d' % h.TimeDateStamp); "
        "print('sections=%d' % h.NumberOfSections); print('symbols=%d' % h.NumberOfSymbols); "
        "print('optional=%d' % h.SizeOfOptionalHeader); print('linker=%d' % o.MajorLinkerVersion); "
        "print('image=%d' % o.SizeOfImage); print('subsystem=%d' % o.Subsystem)";
    const auto pe = KeyValues(RunCommand("/usr/bin/python3 -c \"" + script + "\" '" +
                                         Fixture("sample-x86_64.exe").string() + "'"));
    // One entry for each print of the script. If Python or the module fails there are fewer, and
    // the test stops here instead of throwing from `at` later.
    ASSERT_EQ(pe.size(), 8u) << "pefile (python3-pefile) did not read the fixture";
    ASSERT_NE(Open("sample-x86_64.exe", L"IMAGE_NT_HEADERS"), nullptr);

    for (const auto& [key, path] : std::vector<std::pair<std::string, std::vector<wxString>>>{
             {"sections", {"FileHeader", "NumberOfSections"}},
             {"symbols", {"FileHeader", "NumberOfSymbols"}},
             {"optional", {"FileHeader", "SizeOfOptionalHeader"}},
             {"linker", {"OptionalHeader", "MajorLinkerVersion"}},
             {"image", {"OptionalHeader", "SizeOfImage"}}}) {
        wxPGProperty* row = RowAt(path);
        ASSERT_NE(row, nullptr) << key;
        EXPECT_EQ(row->GetValueAsString().utf8_string(), pe.at(key)) << key;
    }
    // Enumerations show the name of the stored number.
    for (const auto& [key, path] : std::vector<std::pair<std::string, std::vector<wxString>>>{
             {"machine", {"FileHeader", "Machine"}}, {"subsystem", {"OptionalHeader", "Subsystem"}}}) {
        wxPGProperty* row = RowAt(path);
        ASSERT_NE(row, nullptr) << key;
        // The text of such a row is a name, so the number behind it is compared instead.
        EXPECT_EQ(row->GetValue().GetLong(), std::stol(pe.at(key))) << key;
    }
    // The time stamp in UTC.
    const std::time_t stamp = std::stol(pe.at("timestamp"));
    std::tm utc{};
    gmtime_r(&stamp, &utc);
    char date[32];
    // The result is 19 characters plus the terminator, which fits the buffer. gmtime_r above keeps
    // the local time zone out of it.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
    wxPGProperty* time = RowAt({"FileHeader", "TimeDateStamp"});
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->GetValueAsString(), date);
}

TEST_F(PropPreviewFixtures, ElfHeaderRowsAgreeWithReadelf)
{
    const std::string path = Fixture("sample-native.elf").string();
    std::map<std::string, std::string> header;
    std::istringstream lines(RunCommand("readelf -hW '" + path + "'"));
    // A line such as "  Start of program headers:   64 (bytes into file)" is cut at the first
    // colon and freed of the spaces before key and value. Lines without a colon, such as the
    // title, are skipped.
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto key = line.find_first_not_of(' ');
        const auto value = line.find_first_not_of(' ', colon + 1);
        header[line.substr(key, colon - key)] = value == std::string::npos ? "" : line.substr(value);
    }
    ASSERT_FALSE(header["Entry point address"].empty()) << "readelf did not read the fixture";
    // Keeps what stands before the first space, so "64 (bytes into file)" becomes "64"; a value
    // without a space is kept whole. A key readelf did not print gives an empty string, which then
    // fails the comparison.
    const auto number = [&](const char* key) { return header[key].substr(0, header[key].find(' ')); };
    ASSERT_NE(Open("sample-native.elf", L"ELF header"), nullptr);

    wxPGProperty* entry = RowAt({"e_entry"});
    ASSERT_NE(entry, nullptr);
    // The row shows a decimal number, while readelf prints the entry point in hexadecimal with a
    // 0x prefix, so both are parsed before they are compared.
    EXPECT_EQ(std::stoull(entry->GetValueAsString().utf8_string()),
              std::stoull(header["Entry point address"], nullptr, 16));
    for (const auto& [key, label] : std::vector<std::pair<std::string, wxString>>{
             {"Start of program headers", "e_phoff"},
             {"Start of section headers", "e_shoff"},
             {"Number of section headers", "e_shnum"},
             {"Number of program headers", "e_phnum"},
             {"Size of this header", "e_ehsize"},
             {"Section header string table index", "e_shstrndx"}}) {
        wxPGProperty* row = RowAt({label});
        ASSERT_NE(row, nullptr) << key;
        EXPECT_EQ(row->GetValueAsString().utf8_string(), number(key.c_str())) << key;
    }
}

TEST_F(PropPreviewFixtures, ANumberEditIsNotRebuiltByItsOwnUpdate)
{
    // A dialog the edit opens would wait for a user the test does not have:
    // it is answered here and counted as a failure.
    guitest::ModalAnswerer answerer;
    if (!std::filesystem::exists(Fixture("sample-x86_64.exe")))
        GTEST_SKIP() << "no MinGW fixture";
    ProjectPanel* panel = Open("sample-x86_64.exe", L"IMAGE_NT_HEADERS");
    ASSERT_NE(panel, nullptr);
    auto analysis = panel->GetAnalysis();

    // A number: written, and the update that follows leaves the rows alone.
    wxPGProperty* symbols = RowAt({"FileHeader", "NumberOfSymbols"});
    ASSERT_NE(symbols, nullptr);
    const wxString name = symbols->GetName();
    // Taken before the edit, since the row and its client data may not survive it.
    const std::uint64_t offset = ClientOf(symbols)->GetAccess().GetOffset();
    // 4660 is 0x1234, stored with the low byte first, so the file must hold 0x34 and then 0x12.
    WaitForRun(analysis, [&] { Edit(symbols, "4660"); });
    EXPECT_EQ(analysis->GetFile()->Read(offset, 1)[0], 0x34);
    EXPECT_EQ(analysis->GetFile()->Read(offset + 1, 1)[0], 0x12);
    // Looks the row up by name instead of using `symbols`, which would dangle if the rows had been
    // rebuilt.
    ASSERT_NE(Grid()->GetPropertyByName(name), nullptr) << "the write's own update rebuilt the rows";
    // The next update rebuilds.
    FileUpdated(analysis->GetId());
    // The exception covers the update caused by the write and no further one, so this update
    // replaces the row, and the new one shows the stored value.
    EXPECT_EQ(Grid()->GetPropertyByName(name), nullptr);
    EXPECT_EQ(RowAt({"FileHeader", "NumberOfSymbols"})->GetValueAsString(), "4660");

    EXPECT_EQ(answerer.GetDialogCount(), 0)
        << (answerer.GetMessages().empty() ? wxString() : answerer.GetMessages().front().text);
}

TEST_F(PropPreviewFixtures, APointerEditIsRebuilt)
{
    // A dialog the edit opens would wait for a user the test does not have:
    // it is answered here and counted as a failure.
    guitest::ModalAnswerer answerer;
    if (!std::filesystem::exists(Fixture("sample-x86_64.exe")))
        GTEST_SKIP() << "no MinGW fixture";
    ProjectPanel* panel = Open("sample-x86_64.exe", L"IMAGE_NT_HEADERS");
    ASSERT_NE(panel, nullptr);
    auto analysis = panel->GetAnalysis();
    wxPGProperty* entry = RowAt({"OptionalHeader", "AddressOfEntryPoint"});
    ASSERT_NE(entry, nullptr);
    // Kept as text because the row object is deleted by the expected rebuild; `entry` must not be
    // used after the edit.
    const wxString entryName = entry->GetName();
    WaitForRun(analysis, [&] { Edit(entry, "4096"); });
    // The rebuild need not be done when the run ends, so the test polls until the old name is
    // gone.
    EXPECT_TRUE(guitest::WaitFor([&] { return Grid()->GetPropertyByName(entryName) == nullptr; }));
    EXPECT_EQ(answerer.GetDialogCount(), 0)
        << (answerer.GetMessages().empty() ? wxString() : answerer.GetMessages().front().text);
}

} // namespace

} // namespace proppreview_test
