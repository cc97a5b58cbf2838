// The anomaly preview: the level's text and colours, the category and name,
// one row per place in the record's order, the scanner's file button, and
// what a click on a place selects and where it moves the workspace.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/previews/anomalypreview.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/view.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/sizer.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace anomalypreview_test {

namespace {

using testsupport::AnalysisBuilder;

constexpr std::uint64_t kNone = ~std::uint64_t(0);

std::shared_ptr<zefra::Analysis> SmallAnalysis()
{
    const std::vector<std::uint8_t> bytes(0x400, 0x90);
    return AnalysisBuilder(bytes)
        .Mapping(0, {zefra::Region(0, bytes.size(), 0, bytes.size(), 0, true, L"all")})
        .Build(GetTestApp().GetAnalysisEnvironment());
}

zefra::AnomalyRecord Record(int level, std::vector<std::pair<std::uint64_t, std::uint64_t>> locations = {},
                            std::wstring script = L"")
{
    zefra::AnomalyRecord record;
    record.level = level;
    record.name = L"Foo";
    record.category = L"Headers";
    record.description = L"The header says one thing and the sections another.";
    record.script = std::move(script);
    record.locations = std::move(locations);
    return record;
}

zefra::SelectedRange SelectionOf(zefra::Analysis& analysis)
{
    if (!analysis.HasAnnotation(zefra::Selected::tag))
        return {};
    return analysis.GetAnnotation<zefra::Selected>()->GetLastSelection();
}

class AnomalyPreviewTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "preview", wxPoint(0, 0), wxSize(900, 700));
        m_frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        m_preview = new AnomalyPreview(m_frame, &GetTestApp());
        m_frame->GetSizer()->Add(m_preview, 1, wxEXPAND);
        m_frame->Show();
        ASSERT_TRUE(guitest::WaitFor([&] { return m_frame->IsShownOnScreen(); }));
        m_frame->Layout();
        guitest::Flush();
    }
    void TearDown() override
    {
        m_frame->Destroy();
        guitest::Flush();
    }

    wxPropertyGrid* Grid() const { return m_preview->GetGrid(); }
    wxPGProperty* Row(const wxString& name) const { return Grid()->GetPropertyByName(name); }

    void Show(const std::shared_ptr<zefra::Analysis>& analysis, const zefra::AnomalyRecord& record)
    {
        m_preview->Update(analysis, nullptr, &record);
        m_frame->Layout();
        guitest::Flush();
    }

    // A click on the row's label, as the user selects a row.
    void Click(wxPGProperty* row)
    {
        ASSERT_NE(row, nullptr);
        Grid()->EnsureVisible(row);
        guitest::Flush();
        const wxPoint top = Grid()->CalcScrolledPosition(wxPoint(0, row->GetY()));
        m_frame->Raise();
        m_input.Click(Grid(), wxPoint(Grid()->GetSplitterPosition() / 2, top.y + Grid()->GetRowHeight() / 2));
        EXPECT_TRUE(guitest::WaitFor([&] { return Grid()->GetSelection() == row; }, std::chrono::seconds(3)))
            << row->GetName();
    }

    wxFrame* m_frame = nullptr;
    AnomalyPreview* m_preview = nullptr;
    guitest::UserInput m_input;
};

// Each level has its text and its pair of theme colours; any other level
// leaves the row empty in the grid's own colours (those of the "cat" row),
// also right after a coloured one.
TEST_F(AnomalyPreviewTest, LevelsGiveTheTypeTextAndColours)
{
    const Theme& theme = GetTestApp().GetTheme();
    struct Case
    {
        int level;
        const char* text;
        wxColour background; // invalid: the grid's own
        wxColour foreground;
    };
    const Case cases[] = {
        {0, "trace", theme.GetInfoBackground(), theme.GetInfoForeground()},
        {1, "odd", theme.GetNeutralBackground(), theme.GetNeutralForeground()},
        {2, "warning", theme.GetWarningBackground(), theme.GetWarningForeground()},
        {3, "error", theme.GetErrorBackground(), theme.GetErrorForeground()},
        {4, "", wxColour(), wxColour()},
        {-1, "", wxColour(), wxColour()},
    };
    auto analysis = SmallAnalysis();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Show(analysis, Record(c.level));
        wxPGProperty* type = Row("type");
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->GetLabel(), "type");
        EXPECT_EQ(type->GetValueAsString(), c.text);
        EXPECT_TRUE(type->HasFlag(wxPG_PROP_READONLY));
        const wxColour background = c.background.IsOk() ? c.background : Grid()->GetPropertyBackgroundColour("cat");
        const wxColour foreground = c.foreground.IsOk() ? c.foreground : Grid()->GetPropertyTextColour("cat");
        EXPECT_EQ(Grid()->GetPropertyBackgroundColour(type), background);
        EXPECT_EQ(Grid()->GetPropertyTextColour(type), foreground);
    }
}

// The rows of a record: description above the grid; "type", "category"
// and "name"; then one read-only row per place, named from 1 in the
// record's order (not the addresses'), labelled with the engine's address
// text and carrying the place. No places: the count 0 and no rows.
TEST_F(AnomalyPreviewTest, RowsFollowTheRecord)
{
    auto analysis = SmallAnalysis();
    struct Case
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> places;
    };
    const Case cases[] = {
        {{{0x300, 4}, {0x10, 16}, {0x200, 0}, {kNone, 2}}},
        {{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.places.size());
        const zefra::AnomalyRecord record = Record(2, c.places);
        Show(analysis, record);
        EXPECT_EQ(m_preview->GetDescription()->GetLabel(), wxString(record.description));
        ASSERT_NE(Row("cat"), nullptr);
        EXPECT_EQ(Row("cat")->GetLabel(), "category");
        EXPECT_EQ(Row("cat")->GetValueAsString(), "Headers");
        EXPECT_EQ(Row("name")->GetValueAsString(), "Foo");
        const wxString count = wxString::Format("%zu location(s)", c.places.size());
        wxPGProperty* category = Row(count);
        ASSERT_NE(category, nullptr);
        EXPECT_TRUE(category->IsCategory());
        EXPECT_EQ(category->GetLabel(), count);
        ASSERT_EQ(category->GetChildCount(), c.places.size());
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            wxPGProperty* place = category->Item(static_cast<unsigned>(i));
            EXPECT_EQ(place->GetName(), wxString::Format("%zu", i + 1));
            EXPECT_EQ(place->GetLabel(), wxString(analysis->ppa(c.places[i].first, true, false)));
            EXPECT_EQ(place->GetValueAsString(), wxString::Format("%llu bytes", (unsigned long long)c.places[i].second));
            EXPECT_TRUE(place->HasFlag(wxPG_PROP_READONLY));
            auto* data = dynamic_cast<AnomalyClientData*>(place->GetClientObject());
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(data->address, c.places[i].first);
            EXPECT_EQ(data->size, c.places[i].second);
        }
        // Four top-level rows only: nothing of the previous update is left.
        EXPECT_EQ(Grid()->GetRoot()->GetChildCount(), 4u);
    }
}

// The scanner's file button is view-only: "View python file <name>" and
// enabled with a file, searching "class <anomaly name>"; empty and disabled
// without one, before any update too.
TEST_F(AnomalyPreviewTest, FileButtonViewsTheScannersFile)
{
    PythonFileEditorButton* button = m_preview->GetFileButton();
    EXPECT_FALSE(button->IsEnabled());
    EXPECT_EQ(button->GetButton()->GetLabel(), "");

    auto analysis = SmallAnalysis();
    Show(analysis, Record(1, {}, L"/somewhere/anomalies/headers.py"));
    EXPECT_TRUE(button->IsEnabled());
    EXPECT_EQ(button->GetButton()->GetLabel(), "View python file headers.py");
    EXPECT_EQ(button->GetFile(), "/somewhere/anomalies/headers.py");
    EXPECT_EQ(button->GetSearchText(), "class Foo");

    Show(analysis, Record(1));
    EXPECT_FALSE(button->IsEnabled());
    EXPECT_EQ(button->GetButton()->GetLabel(), "");
}

// Without a workspace a click on a place only selects its bytes; the other
// rows and a place without address select nothing.
TEST_F(AnomalyPreviewTest, ClickingAPlaceSelectsItsBytes)
{
    if (GetTestApp().GetWindow())
        GetTestApp().CloseAllProjects();
    auto analysis = SmallAnalysis();
    Show(analysis, Record(3, {{0x40, 8}, {kNone, 4}, {0x100, 0x20}}));
    for (const char* name : {"type", "cat", "name", "3 location(s)", "2"}) {
        SCOPED_TRACE(name);
        Click(Row(name));
        EXPECT_TRUE(SelectionOf(*analysis).IsEmpty());
    }
    Click(Row("3"));
    EXPECT_EQ(SelectionOf(*analysis).GetStart(), 0x100u);
    EXPECT_EQ(SelectionOf(*analysis).GetEnd(), 0x120u);
    Click(Row("1"));
    EXPECT_EQ(SelectionOf(*analysis).GetStart(), 0x40u);
    EXPECT_EQ(SelectionOf(*analysis).GetEnd(), 0x48u);
}

// With a workspace in front a place moves it: into the structure view when
// the preview's analysis has a parsed structure there, else to the view the
// workspace chooses (the data or code view), also when the analysis has no
// parsed structures at all.
TEST_F(AnomalyPreviewTest, PlacesOpenInTheStructureViewOrTheChosenOne)
{
    const std::filesystem::path path = std::filesystem::path(buildpaths::FixtureDir()) / "sample-native.elf";
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    GetTestApp().EnsureMainWindow();
    ProjectPanel* project = OpenAndWaitForFirstRun(wxString::FromUTF8(path.string()));
    ASSERT_NE(project, nullptr);
    ASSERT_EQ(GetTestApp().GetWindow()->GetCurrentProject(), project);
    std::shared_ptr<zefra::Analysis> analysis = project->GetAnalysis();
    ASSERT_TRUE(analysis->HasAnnotation(zefra::FileStructure::tag));
    auto structures = analysis->GetAnnotation<zefra::FileStructure>();
    ASSERT_FALSE(structures->GetElements().empty());
    // The second parsed structure (the first starts the file, where every
    // view stands at first), and the entry point, which lies in code outside
    // every structure.
    ASSERT_GT(structures->size(), 1u);
    const std::uint64_t inside = std::next(structures->GetElements().begin())->first;
    const std::uint64_t code = analysis->GetEntryPoint();
    ASSERT_NE(code, zefra::kNoAddress);
    ASSERT_TRUE(structures->FullAccess(code).empty());

    // The same file, not analysed: no parsed structures.
    auto bare = std::make_shared<zefra::Analysis>(std::make_shared<zefra::CFile>(path.string()), nullptr);
    ASSERT_FALSE(bare->HasAnnotation(zefra::FileStructure::tag));

    struct Case
    {
        const char* what;
        std::shared_ptr<zefra::Analysis> analysis;
        std::uint64_t address;
        bool structureView;
    };
    const Case cases[] = {
        {"inside a structure, no 'FSTC'", bare, inside, false},
        {"inside a structure", analysis, inside, true},
        {"code outside the structures", analysis, code, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Show(c.analysis, Record(2, {{0, 1}, {c.address, 2}}));
        Click(Row("2"));
        EXPECT_TRUE(guitest::WaitFor([&] { return project->GetCurrentOffset() == c.address; }))
            << std::hex << project->GetCurrentOffset() << " for " << c.address;
        EXPECT_EQ(project->GetCurrentViewId() == VIEW_STRUCTURE, c.structureView) << project->GetCurrentViewId();
        EXPECT_EQ(SelectionOf(*c.analysis).GetStart(), c.address);
        EXPECT_EQ(SelectionOf(*c.analysis).GetEnd(), c.address + 2);
    }
    GetTestApp().CloseAllProjects();
}

} // namespace

} // namespace anomalypreview_test
