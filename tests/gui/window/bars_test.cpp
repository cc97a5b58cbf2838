// The status bar, the toolbar with its project chooser and history menus, the
// tab splitter, the start page and the preview pane.
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/newscheck.h"
#include "gui/markup/bmleditor.h"
#include "gui/previews/capapreview.h"
#include "gui/previews/datapreview.h"
#include "gui/previews/filepreview.h"
#include "gui/previews/functionpreview.h"
#include "gui/previews/rangepreview.h"
#include "gui/toolkit/choice.h"
#include "gui/toolkit/theme.h"
#include "gui/window/disasmwin.h"
#include "gui/window/firstpanel.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/window/previewpanel.h"
#include "gui/window/statusbar.h"
#include "gui/views/intelview.h"
#include "gui/views/view.h"
#include "gui/views/tilmarexview.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/newsserver.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"
#include "tests/support/runwait.h"

#include "engine/zefra.h"

#include <gtest/gtest.h>
#include <wx/activityindicator.h>
#include <wx/bmpcbox.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <unistd.h>

namespace bars_test {

namespace {

namespace fs = std::filesystem;

// Tests of the window's bars and panes in three layers: static formatting helpers called without a
// window, then panes and toolbars built in a bare frame that is new for each test, then the
// application's shared main window. The last layer opens real files and posts analysis events to
// the hub; the widgets are looked at only after guitest::Flush, because the handlers run from the
// event loop. The application object lives on between tests, so a test there closes the projects
// it opened and puts back the theme or server setting it changed.
std::shared_ptr<zefra::Analysis> MakeAnalysis(size_t size, const wchar_t* name = L"sample.bin")
{
    // One repeated byte, so only the length matters: it must cover the addresses the tests print,
    // such as 0x140 for the last entry of History(20).
    return testsupport::AnalysisBuilder(std::vector<std::uint8_t>(size, 0x90), name).Build();
}

// Collects the status-level messages logged while it lives.
class StatusCatcher : public wxLog
{
public:
    // SetActiveTarget returns the target it replaces, so one call both installs the catcher and
    // remembers what the destructor has to put back.
    StatusCatcher() : m_previous(wxLog::SetActiveTarget(this)) {}
    // Without this wxLog would keep a pointer to a dead stack object. Catchers must end in the
    // reverse order of their creation, which the braces around them in the tests ensure.
    ~StatusCatcher() override { wxLog::SetActiveTarget(m_previous); }

    // In order of arrival. The tests compare the whole list, so an extra status message fails them
    // as much as a missing one.
    std::vector<wxString> messages;

protected:
    // A status message stops here and the previous target does not see it; anything else is passed
    // on, so that errors and warnings logged meanwhile are not swallowed.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override
    {
        if (level == wxLOG_Status)
            messages.push_back(msg);
        else if (m_previous)
            m_previous->LogTextAtLevel(level, msg);
        (void)info;
    }

private:
    // May be null if no target was active before; messages of other levels are then dropped.
    wxLog* m_previous;
};

// ---------------------------------------------------------------------------
// Helpers without windows

TEST(StatusBarMessage, FinishedMessageNamesErrorsAndWarningsAfterTenMilliseconds)
{
    struct Case
    {
        // The limit is strict: 10 stays silent even with errors and warnings, 11 gives a message.
        int ms;
        // A count of zero drops its part of the sentence together with the "and", as the rows {11,
        // 1, 0} and {20, 0, 4} show.
        size_t errors, warnings;
        // Empty stands for no message at all; the status bar test further down uses the same
        // result to decide whether anything should have been logged.
        const char* expected;
    } cases[] = {
        {1500, 3, 2, "Analysis finished in 1500 ms with 3 error(s) and 2 warning(s) (Press F8 for more details)"},
        {11, 1, 0, "Analysis finished in 11 ms with 1 error(s) (Press F8 for more details)"},
        {20, 0, 4, "Analysis finished in 20 ms with 4 warning(s) (Press F8 for more details)"},
        {5, 0, 1, ""},  // 10 ms or less: silent
        {10, 2, 2, ""},
        {5000, 0, 0, ""}, // nothing to report
    };
    // Each row has its own duration, so the number printed on failure is enough to find the row.
    for (const Case& c : cases)
        EXPECT_EQ(DisasmStatus::FormatFinishedMessage(c.ms, c.errors, c.warnings), wxString(c.expected)) << c.ms;
}

// Entries at 0x10, 0x20, 0x30 and so on, so the menu texts differ and a wrong index shows up as a
// wrong address.
std::vector<ProjectPanel::HistoryEntry> History(size_t count)
{
    std::vector<ProjectPanel::HistoryEntry> history;
    for (size_t i = 0; i < count; ++i)
        history.push_back({0x10 * (i + 1), 2});
    return history;
}

TEST(ToolbarHistory, MenusNumberThePositionsNearestFirst)
{
    auto analysis = MakeAnalysis(0x1000);
    const auto history = History(5);
    // The position is a 0-based index: 3 of five entries means the fourth (0x40) is current. Going
    // back therefore offers the entries numbered 3, 2 and 1, at 0x30, 0x20 and 0x10.
    const auto back = DisasmToolbar::HistoryMenuItems(history, 3, false, *analysis);
    ASSERT_EQ(back.size(), 3u);
    const int numbers[] = {3, 2, 1};
    for (size_t k = 0; k < 3; ++k) {
        // The ids count up from 1100 while the printed numbers count down, so the id gives the
        // distance from the current position and not the entry's number.
        EXPECT_EQ(back[k].id, 1100 + int(k));
        // Item k stands for history position numbers[k] (1-based).
        const wxString expected =
            wxString::Format("%d: %s", numbers[k], wxString(analysis->ppa(history[numbers[k] - 1].address, true, false)));
        EXPECT_EQ(back[k].text, expected);
    }
    // Choosing the item numbered 2 goes back id - 1099 = 2 steps.
    EXPECT_EQ(back[1].id - 1099, 2);

    // From index 3 only the fifth entry lies ahead; the current one, number 4, is in neither menu.
    // Forward ids start at 1200, clear of the back menu's range.
    const auto forth = DisasmToolbar::HistoryMenuItems(history, 3, true, *analysis);
    ASSERT_EQ(forth.size(), 1u);
    EXPECT_EQ(forth[0].id, 1200);
    EXPECT_TRUE(forth[0].text.StartsWith("5: ")) << forth[0].text;

    // At either end there is nothing to offer: index 0 has no entry before it and index 4 is the
    // last of five.
    EXPECT_TRUE(DisasmToolbar::HistoryMenuItems(history, 0, false, *analysis).empty());
    EXPECT_TRUE(DisasmToolbar::HistoryMenuItems(history, 4, true, *analysis).empty());
}

TEST(ToolbarHistory, AtMostSixteenItemsThenAnEllipsis)
{
    auto analysis = MakeAnalysis(0x1000);
    // Index 16 has exactly sixteen entries before it, which still fit, so the last row is a real
    // entry with id 1100 + 15 = 1115.
    const auto sixteen = DisasmToolbar::HistoryMenuItems(History(17), 16, false, *analysis);
    ASSERT_EQ(sixteen.size(), 16u);
    EXPECT_NE(sixteen.back().text, "...");
    EXPECT_EQ(sixteen.back().id, 1115);

    // One entry more than fits: sixteen are listed and the seventeenth row is the ellipsis, not
    // the oldest entry.
    const auto seventeen = DisasmToolbar::HistoryMenuItems(History(18), 17, false, *analysis);
    ASSERT_EQ(seventeen.size(), 17u);
    EXPECT_EQ(seventeen.back().text, "...");
    // The ellipsis does not take the next id, 1116, which would read as a jump of seventeen steps.
    EXPECT_EQ(seventeen.back().id, wxID_ANY);

    // The forward menu has the same limit. From index 2 of twenty the nearest entry is number 4,
    // and seventeen lie ahead (4 to 20), so sixteen are listed before the ellipsis.
    const auto forth = DisasmToolbar::HistoryMenuItems(History(20), 2, true, *analysis);
    ASSERT_EQ(forth.size(), 17u);
    EXPECT_TRUE(forth[0].text.StartsWith("4: "));
    EXPECT_EQ(forth.back().text, "...");
}

TEST(StartPageCells, SizesInTraditionalUnits)
{
    // Zero means that the size is unknown, so it is not printed as "0 B".
    EXPECT_EQ(FirstPanel::FormatRecentSize(0), "Not available");
    // The last value below the 1024 step keeps plain bytes without a decimal; from there on one
    // decimal is shown, as in 1536 / 1024 = 1.5.
    EXPECT_EQ(FirstPanel::FormatRecentSize(1023), "1023 B");
    EXPECT_EQ(FirstPanel::FormatRecentSize(1536), "1.5 KB");
    EXPECT_EQ(FirstPanel::FormatRecentSize(1048576), "1.0 MB");
}

TEST(StartPageCells, TimeOnlyWithinOneWholeDay)
{
    // The current time is handed in, so the results do not depend on when the test runs.
    const wxDateTime now(13, wxDateTime::Dec, 2026, 14, 30, 0);
    // This is 15:30 on the day before, yet only the time is expected: what counts is the time
    // elapsed, not the calendar date. Two hours earlier, at 13:30, the date is printed too.
    const wxDateTime hours23 = now - wxTimeSpan::Hours(23);
    const wxDateTime hours25 = now - wxTimeSpan::Hours(25);
    // A time ahead of now gives a negative difference, which is not more than a day either, so it
    // also shows the time alone.
    const wxDateTime future = now + wxTimeSpan::Hours(5);
    EXPECT_EQ(FirstPanel::FormatLastOpen(hours23, now), hours23.Format("%H:%M"));
    EXPECT_EQ(FirstPanel::FormatLastOpen(hours25, now), hours25.Format("%Y/%m/%d %H:%M"));
    EXPECT_EQ(FirstPanel::FormatLastOpen(future, now), future.Format("%H:%M"));
}

TEST(StartPageCells, NewsFileProblemsAreNamed)
{
    const fs::path dir = fs::temp_directory_path() / "quorix-bars-news";
    fs::create_directories(dir);
    // A file that cannot be read gives a text to display instead of an empty page.
    EXPECT_EQ(FirstPanel::ReadNews(wxString((dir / "missing.txt").string())), "News cannot be found");
    {
        // The inner block closes the stream, and so writes its buffer out, before ReadNews opens
        // the file. Binary mode keeps the line ends as written for the exact comparison.
        std::ofstream out(dir / "news.txt", std::ios::binary);
        out << "Version 1\n\tfixed\n";
    }
    EXPECT_EQ(FirstPanel::ReadNews(wxString((dir / "news.txt").string())), "Version 1\n\tfixed\n");
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Windows of their own

class BarsWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Parent of everything a test creates: the tests never delete their panes and toolbars,
        // they go with this frame.
        m_frame = new wxFrame(nullptr, wxID_ANY, "bars", wxDefaultPosition, wxSize(1200, 700));
        m_frame->Show();
    }
    void TearDown() override
    {
        // Destroy only schedules a top-level window for deletion. The flush lets that happen now,
        // so the frame and its children are gone before the next test starts.
        m_frame->Destroy();
        guitest::Flush();
    }
    wxFrame* m_frame = nullptr;
};

TEST_F(BarsWindowTest, EmptySplitterHasNoTopNoLabelNoBreadcrumb)
{
    // With no project inside, the getters have nothing to ask, and must answer null or empty text.
    auto* tab = new MultiProjectsPanel(m_frame);
    EXPECT_EQ(tab->Back(), nullptr);
    EXPECT_EQ(tab->GetLabel(), "");
    EXPECT_EQ(tab->GetName(), "");
    EXPECT_EQ(tab->GetBreadcrumb(), "");
    tab->ShowProject(nullptr); // does nothing
    EXPECT_FALSE(tab->IsSplit());
}

// A narrow pane with a long title and subtitle: the labels give way and the
// keep box keeps its size inside the header, where the user's click on it
// still ticks it. A squeezed box was narrower than its own check mark.
TEST_F(BarsWindowTest, PreviewPaneKeepBoxKeepsItsSizeBesideLongTitles)
{
    auto* pane = new PreviewPanel(&GetTestApp(), m_frame);
    // Far too narrow for a label of eighty W's beside the box, so the header has to decide which
    // control gives way.
    m_frame->SetClientSize(wxSize(300, 400));
    m_frame->Layout();
    guitest::Flush();
    const wxString longText(wxString(' ', 1) + wxString('W', 80));
    // A long subtitle, a long title, then both, so that neither label can push the box out on its
    // own.
    for (const auto& [title, subtitle] : {std::pair<wxString, wxString>{"Histogram", longText},
                                          {longText, " [short]"}, {longText, longText}}) {
        // Packs both lengths into one number that tells the cases apart: 9 and 81 characters give
        // 9081, then come 81008 and 81081.
        SCOPED_TRACE(title.size() * 1000 + subtitle.size());
        // No preview is needed, since only the header with its two labels and the box is measured.
        pane->SetPreview(nullptr, title, subtitle);
        guitest::Settle();
        wxCheckBox* keep = pane->GetKeepBox();
        ASSERT_TRUE(keep->IsShown());
        EXPECT_GE(keep->GetSize().x, keep->GetBestSize().x);
        // The rectangle is relative to the parent, so the parent's client area is the right frame
        // for it; a box pushed past the right edge could be wide enough and still be out of reach.
        EXPECT_TRUE(wxRect(keep->GetParent()->GetClientSize()).Contains(keep->GetRect())) << keep->GetRect().x;
        // Together with the next check this fixes the order title, subtitle, box from left to
        // right without overlap.
        EXPECT_LE(pane->GetTitle()->GetRect().GetRight(), pane->GetSubtitle()->GetRect().GetLeft());
        EXPECT_LE(pane->GetSubtitle()->GetRect().GetRight(), keep->GetRect().GetLeft());
    }
    guitest::UserInput input;
    wxCheckBox* keep = pane->GetKeepBox();
    // Start unticked, so that one click leads to the value waited for.
    keep->SetValue(false);
    // Eight pixels in from the right end, at half height: the click has to count over the full
    // width of the control, not just at its left.
    input.Click(keep, wxPoint(keep->GetSize().x - 8, keep->GetSize().y / 2));
    EXPECT_TRUE(guitest::WaitFor([&] { return keep->GetValue(); }, std::chrono::seconds(2)));
    // Short labels again take their whole width.
    pane->SetPreview(nullptr, "Histogram", " [short]");
    guitest::Settle();
    // A label shortened for a long text must not keep its reduced width afterwards.
    EXPECT_EQ(pane->GetTitle()->GetSize().x, pane->GetTitle()->GetBestSize().x);
}

TEST_F(BarsWindowTest, PreviewPaneKeepsClearsAndShowsNothingWithoutAPreview)
{
    auto* pane = new PreviewPanel(&GetTestApp(), m_frame);
    m_frame->Layout();
    auto first = MakeAnalysis(0x100);
    // A second analysis with the same content, so that only the identity of the analysis can
    // explain a difference in what follows.
    auto second = MakeAnalysis(0x100);

    // The value that means no analysis is being previewed.
    EXPECT_EQ(pane->GetPreviewedAnalysisId(), 0xFFFF);
    // The last argument is a length. One byte at 0x10 ends at 0x10 as well, which is why the
    // subtitle below names the same address twice.
    pane->PreviewRange(first, 0x10, 1);
    ASSERT_NE(pane->GetCurrentPreview(), nullptr);
    EXPECT_TRUE(pane->GetCurrentPreview()->IsShown());
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "Histogram");
    const wxString address = wxString(first->ppa(0x10, false, false));
    EXPECT_EQ(pane->GetSubtitle()->GetLabel(), " [" + address + " -- " + address + "]");
    EXPECT_TRUE(pane->GetKeepBox()->IsShown());
    EXPECT_EQ(pane->GetPreviewedAnalysisId(), first->GetId());

    // Kept: requests change nothing, not even the previewed analysis.
    pane->GetKeepBox()->SetValue(true);
    // Differs in analysis, address and length, so whatever slipped past the ticked box would show
    // in one of the two checks.
    pane->PreviewRange(second, 0x20, 4);
    EXPECT_EQ(pane->GetSubtitle()->GetLabel(), " [" + address + " -- " + address + "]");
    EXPECT_EQ(pane->GetPreviewedAnalysisId(), first->GetId());

    // Another analysis starting leaves it; the previewed one clears it.
    AnalysisEvent otherStarted(EVT_ANALYSIS_STARTED, second->GetId());
    // ProcessEvent runs the handlers before it returns, so no flush is needed here, unlike events
    // posted to the hub.
    GetTestApp().ProcessEvent(otherStarted);
    EXPECT_TRUE(pane->GetKeepBox()->GetValue());
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "Histogram");
    AnalysisEvent started(EVT_ANALYSIS_STARTED, first->GetId());
    GetTestApp().ProcessEvent(started);
    // The box protects against preview requests but not against a new run of the previewed
    // analysis: the pane is cleared, and the tick goes with it.
    EXPECT_FALSE(pane->GetKeepBox()->GetValue());
    EXPECT_FALSE(pane->GetKeepBox()->IsShown());
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "");
    EXPECT_EQ(pane->GetCurrentPreview(), nullptr);
    // The previews went; each is made again, empty, when it is next shown.
    EXPECT_EQ(pane->GetPreview<RangePreview>(), nullptr);
    pane->PreviewRange(first, 0x10, 1);
    ASSERT_NE(pane->GetPreview<RangePreview>(), nullptr);
    EXPECT_EQ(pane->GetCurrentPreview(), pane->GetPreview<RangePreview>());
    // The box was ticked in the first round and is clear in this one; the previews have to go in
    // both cases.
    AnalysisEvent startedAgain(EVT_ANALYSIS_STARTED, first->GetId());
    GetTestApp().ProcessEvent(startedAgain);
    EXPECT_EQ(pane->GetPreview<RangePreview>(), nullptr);

    // Typed data is "Data" at the address; a sub-file whose type the engine
    // could not tell still shows its preview, without a picture.
    pane->PreviewTypedData(first, 0x10);
    EXPECT_EQ(pane->GetCurrentPreview(), pane->GetPreview<DataPreview>());
    EXPECT_NE(dynamic_cast<DataPreview*>(pane->GetCurrentPreview()), nullptr);
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "Data");
    // The subtitle is a single address, not a range, as no length was given.
    EXPECT_EQ(pane->GetSubtitle()->GetLabel(), wxString(first->ppa(0x10, true, false)));
    zefra::SubFile carved(0x10, 4, L"carved", nullptr, nullptr);
    pane->PreviewNote(first, nullptr, &carved, 0x10);
    EXPECT_EQ(pane->GetCurrentPreview(), pane->GetPreview<FilePreview>());
    // The title is the element's own name, not the name of the preview that shows it.
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "carved");

    // Elements go by their dynamic type; a plain located element is a range
    // titled with what its preview shows and the given address.
    zefra::LocalizedNote note(0x40, 8);
    // The element begins at 0x40 but the address given is 0x42, and the subtitle has to show the
    // one given.
    pane->PreviewNote(first, nullptr, &note, 0x42);
    EXPECT_EQ(pane->GetCurrentPreview(), pane->GetPreview<RangePreview>());
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "Histogram");
    EXPECT_EQ(pane->GetSubtitle()->GetLabel(), wxString(first->ppa(0x42, false, false)));
    // All bits set means no address. The title stays as it was, but there is nothing to put in the
    // subtitle.
    pane->PreviewNote(first, nullptr, &note, ~std::uint64_t(0));
    EXPECT_EQ(pane->GetSubtitle()->GetLabel(), "");

    // The kind is chosen from the element's type alone, so default-made elements without a pane or
    // an analysis are enough here.
    EXPECT_EQ(PreviewPanel::ChooseKind(zefra::Function()), FindPreview<FunctionPreview>());
    EXPECT_EQ(PreviewPanel::ChooseKind(zefra::String()), FindPreview<DataPreview>());
    EXPECT_EQ(PreviewPanel::ChooseKind(zefra::CapaNote()), FindPreview<CapaPreview>());

    // A capa note without entries clears the pane.
    zefra::CapaNote capa(0x40, 4);
    // A range preview is on show at this point, so the null below proves that the pane was cleared
    // and not merely left alone.
    pane->PreviewNote(first, nullptr, &capa, 0x40);
    EXPECT_EQ(pane->GetCurrentPreview(), nullptr);
}

TEST_F(BarsWindowTest, ProjectChooserRowsFollowTheTabs)
{
    auto* toolbar = new DisasmToolbar(m_frame, &GetTestApp());
    m_frame->Layout();
    ProjectComboPopup* popup = toolbar->GetProjectCombo()->GetPopup();
    std::vector<MultiProjectsPanel*> tabs;
    for (int i = 0; i < 3; ++i) {
        // The rows only refer to the tabs. Taking a row out does not destroy its tab, and the test
        // relies on that when it adds tabs[0] and tabs[1] again.
        tabs.push_back(new MultiProjectsPanel(toolbar));
        EXPECT_EQ(popup->AddProject(tabs.back()), i);
    }
    ASSERT_EQ(popup->GetCount(), 3u);
    // Adding a project makes its row the current one, so after three additions only the last row
    // shows its mark.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(popup->GetRow(i)->GetRadio()->IsShown(), i == 2);

    // Removing a row before the current one keeps the same row current.
    EXPECT_EQ(popup->RemoveProject(tabs[0]), 1);
    // The rows close up: tabs[1] moves from row 1 to row 0 and the current tabs[2] from row 2 to
    // row 1, the index that was returned.
    EXPECT_EQ(popup->GetRow(0)->GetTab(), tabs[1]);
    // Removing the current row selects the one before it.
    EXPECT_EQ(popup->RemoveProject(tabs[2]), 0);
    EXPECT_EQ(popup->RemoveProject(tabs[2]), 0); // unknown tab: unchanged
    // With the last row gone there is no current one, reported as -1, and the chooser's title goes
    // blank.
    EXPECT_EQ(popup->RemoveProject(tabs[1]), -1);
    EXPECT_EQ(toolbar->GetProjectCombo()->GetTitle(), "");

    // A choice posts the switch to the toolbar, which shows that tab.
    toolbar->GetTabs() = {tabs[0], tabs[1]};
    popup->AddProject(tabs[0]);
    popup->AddProject(tabs[1]);
    // Makes the second tab current first, so that choosing row 0 is a real change.
    toolbar->SetCurrentTab(tabs[1]);
    popup->Select(0, true);
    // The choice is posted, not carried out inside Select; until the loop has run, the toolbar
    // still shows the old tab.
    guitest::Flush();
    EXPECT_EQ(toolbar->GetCurrentTab(), tabs[0]);
    EXPECT_TRUE(tabs[0]->IsShown());
    EXPECT_FALSE(tabs[1]->IsShown());
}

TEST_F(BarsWindowTest, ToolbarStartsWithClosedHistoryAndListsViews)
{
    auto* toolbar = new DisasmToolbar(m_frame, &GetTestApp());
    // No project is open, so there is nothing to close and no history to walk.
    EXPECT_FALSE(toolbar->GetFileToolBar()->GetToolEnabled(DisasmToolbar::ID_CLOSE));
    EXPECT_TRUE(toolbar->GetFileToolBar()->GetToolState(DisasmToolbar::ID_TOGGLE_PANES));
    EXPECT_FALSE(toolbar->GetHistoryToolBar()->GetToolEnabled(DisasmToolbar::ID_BACK));
    EXPECT_FALSE(toolbar->GetHistoryToolBar()->GetToolEnabled(DisasmToolbar::ID_FORTH));
    EXPECT_EQ(toolbar->GetViewChooser()->GetSelection(), 0);
    // One row per view kind, in the order of the keys, each at the position
    // the chooser reports for its view.
    const std::pair<int, const char*> rows[] = {
        {1, "Summary    (F1)"},         {2, "Hexadecimal    (F2)"},
        {3, "Structures / text    (F2 x2)"}, {4, "Disassembly    (F3)"},
        {5, "Proximity    (F3 x2)"},    {10, "Source code / text    (F4)"},
        {11, "DNA    (F4 x2)"},         {6, "Symbols    (F5)"},
        {15, "Call graph    (F5 x2)"},  {7, "Strings    (F6)"},
        {8, "Yara scanner    (F7)"},    {16, "Capa scanner    (F7 x2)"},
        {9, "Script editor / console    (F8)"}, {12, "Corpus search    (F9)"},
        {13, "Intelligence    (F10)"},  {14, "Tilmarex lookup    (F11)"},
    };
    // Fatal on purpose, since the loop reads the chooser by the table's positions.
    ASSERT_EQ(toolbar->GetViewChooser()->GetCount(), std::size(rows));
    for (unsigned position = 0; position < std::size(rows); ++position) {
        EXPECT_EQ(toolbar->GetViewChooser()->GetString(position), rows[position].second);
        // View ids and rows are different numbers: view 10 sits in row 5 and view 6 in row 7, so
        // callers have to go through GetViewPosition.
        EXPECT_EQ(toolbar->GetViewPosition(rows[position].first), int(position)) << rows[position].second;
    }

    ConfigStore* config = GetTestApp().GetConfig();
    // The setting is read while the toolbar is being built, so it only has to stand for that one
    // line. It is removed before the checks, so a failing one cannot leave it behind for other
    // tests.
    config->Write("GUI/EnableDNA", false);
    auto* noDna = new DisasmToolbar(m_frame, &GetTestApp());
    config->DeleteEntry("GUI/EnableDNA");
    EXPECT_EQ(noDna->GetViewChooser()->GetCount(), 15u);
    // Row 6 held the DNA view; without it the rows behind move up by one and the symbols view
    // comes from row 7.
    EXPECT_EQ(noDna->GetViewChooser()->GetString(6), "Symbols    (F5)");
    EXPECT_EQ(noDna->GetViewPosition(6), 6);
    // A view without a row is reported as -1.
    EXPECT_EQ(noDna->GetViewPosition(11), -1);
}

// ---------------------------------------------------------------------------
// In the application's main window

class BarsAppTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Runs once for the whole fixture, so its tests share one main window along with whatever
        // the one before left open in it.
        GetTestApp().EnsureMainWindow();
    }

    // Writes a file of the given size into the application's root folder and returns its path. A
    // file of the same name is overwritten.
    static wxString MakeFile(const std::string& name, size_t size)
    {
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream out(path, std::ios::binary);
        // The cast keeps the low eight bits, giving a fixed pattern: byte 37 is 37 * 7 = 259,
        // stored as 3.
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7));
        // The stream closes as the function returns, so the content is complete by the time the
        // caller opens the path.
        return wxString::FromUTF8(path.string());
    }

    static DisasmStatus* StatusBar()
    {
        // Null when the window has no status bar or one of another type, which is why the test
        // checks the pointer before using it.
        return dynamic_cast<DisasmStatus*>(GetTestApp().GetWindow()->GetStatusBar());
    }

    // Opens a file and waits until its first run has finished.
    static ProjectPanel* Open(const wxString& path) { return OpenAndWaitForFirstRun(path); }
};

TEST_F(BarsAppTest, StatusBarFollowsProgressResultAndSelection)
{
    DisasmStatus* status = StatusBar();
    ASSERT_NE(status, nullptr);
    // Answers dialogs that would otherwise block the test, and keeps their messages; the last line
    // of the test expects none.
    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = Open(MakeFile("status.bin", 4096));
    ASSERT_NE(panel, nullptr);
    const int id = panel->GetAnalysisId();
    auto analysis = panel->GetAnalysis();

    EXPECT_FALSE(status->GetGauge()->IsShown());
    // Both icons are accepted, because the pattern file may or may not leave something in the log;
    // what is checked is that the icon agrees with the log.
    EXPECT_EQ(status->GetResultArtId(), analysis->GetLog().empty() ? "wxART_OK" : "wxART_WARNING");
    EXPECT_TRUE(status->GetDurationLabel()->GetLabel().EndsWith(" ms"));

    // No run is started: the events are made by hand while the analysis rests, so every
    // intermediate state of the bar can be inspected.
    PostToHub(AnalysisEvent(EVT_ANALYSIS_STARTED, id));
    guitest::Flush();
    EXPECT_TRUE(status->GetGauge()->IsShown());
    // A new run begins at zero, whatever the run before left in the gauge.
    EXPECT_EQ(status->GetGauge()->GetValue(), 0);
    EXPECT_FALSE(status->GetResultIcon()->IsShown());
    EXPECT_TRUE(status->GetActivityIndicator()->IsShown());
    EXPECT_FALSE(status->GetDurationLabel()->IsShown());
    AnalysisEvent progress(EVT_ANALYSIS_PROGRESS, id);
    progress.SetProgress(100);
    PostToHub(progress);
    guitest::Flush();
    EXPECT_EQ(status->GetGauge()->GetValue(), 100);

    // Status 1 shows the error icon whatever the log.
    {
        StatusCatcher catcher;
        // The last argument is the run's status. Anything the bar writes to the status line
        // meanwhile ends in the catcher.
        PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, id, 1));
        guitest::Flush();
        EXPECT_EQ(status->GetResultArtId(), "wxART_ERROR");
        EXPECT_TRUE(status->GetResultIcon()->IsShown());
        EXPECT_FALSE(status->GetActivityIndicator()->IsShown());
        EXPECT_FALSE(status->GetGauge()->IsShown());
        EXPECT_TRUE(status->GetDurationLabel()->IsShown());
        const auto timings = panel->GetTimings();
        // Key 0 holds the time of the whole run. It is looked up first because at() throws on a
        // missing key.
        const int total = timings.count(0) ? int(timings.at(0)) : 0;
        EXPECT_EQ(status->GetDurationLabel()->GetLabel(), wxString::Format("%d ms", total));
    }

    // A warning in the log: warning icon, the log as tooltip, and the
    // status line names it when the run took more than 10 ms.
    analysis->Error(1, "odd header", 0, 0);
    {
        // Created before the event is posted and gone at the end of the block, so it holds only
        // what this one finish wrote.
        StatusCatcher catcher;
        PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, id, 0));
        guitest::Flush();
        EXPECT_EQ(status->GetResultArtId(), "wxART_WARNING");
        EXPECT_TRUE(status->GetResultIcon()->GetToolTipText().Contains("odd header\n"));
        const auto timings = panel->GetTimings();
        const int total = timings.count(0) ? int(timings.at(0)) : 0;
        size_t errors = 0, warnings = 0;
        // Kind 1 is a warning and any other kind counts as an error; the conditional picks the
        // counter that is then raised.
        for (const auto& entry : analysis->GetLog())
            (entry.GetKind() == 1 ? warnings : errors)++;
        // The duration is real and differs between machines, so the expected text comes from the
        // same formatter. It is empty for a run of 10 ms or less, and then nothing may have been
        // logged.
        const wxString expected = DisasmStatus::FormatFinishedMessage(total, errors, warnings);
        if (expected.empty())
            EXPECT_TRUE(catcher.messages.empty());
        else
            EXPECT_EQ(catcher.messages, std::vector<wxString>{expected});
    }

    // A switch shows the same icon but never writes to the status line.
    {
        StatusCatcher catcher;
        PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, id, 0));
        guitest::Flush();
        EXPECT_EQ(status->GetResultArtId(), "wxART_WARNING");
        EXPECT_TRUE(catcher.messages.empty());
    }

    // Events about an analysis that is not open change nothing.
    PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, 0xFFF0, 1));
    guitest::Flush();
    // The event carried status 1, which would have turned the icon into the error sign had the
    // unknown id been accepted.
    EXPECT_EQ(status->GetResultArtId(), "wxART_WARNING");

    // A one-byte selection inside the file.
    analysis->Select(zefra::SelectedRange(0, 1));
    // The selection is set on the analysis directly, and this event tells the bar to read it
    // again; the tag says which annotation changed.
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, id, zefra::Selected::tag));
    guitest::Flush();
    // A single byte is shown as one address without brackets, followed by the size in decimal and
    // in hexadecimal.
    EXPECT_EQ(status->GetSelectionText()->GetLabel(),
              wxString(analysis->ppa(0, true, false)) + " (1/0x1 on-disk)");
    // The end is exclusive: 0x10 to 0x30 is 0x20 = 32 bytes, and the label names the last byte
    // inside, 0x2f.
    analysis->Select(zefra::SelectedRange(0x10, 0x30));
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, id, zefra::Selected::tag));
    guitest::Flush();
    EXPECT_EQ(status->GetSelectionText()->GetLabel(),
              "[" + wxString(analysis->ppa(0x10, false, false)) + "-" + wxString(analysis->ppa(0x2f, false, false)) +
                  "] (32/0x20 on-disk)");

    // The choosers: "auto" plus the engine's names; "amd64" is forced as 2.
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, id, zefra::FileType::tag));
    guitest::Flush();
    // One more than the engine knows, for the "auto" row in front, so the engine's names start at
    // row 1.
    EXPECT_EQ(status->GetFileTypeChooser()->GetCount(), zefra::FileType::GetKnownFiletypes().size() + 1);
    EXPECT_EQ(status->GetFileTypeChooser()->GetString(0), "auto");
    wxCommandEvent amd64(wxEVT_CHOICE, DisasmStatus::ID_ARCHITECTURE);
    // The row number is stored unchanged: row 2 becomes the option value 2.
    amd64.SetInt(2);
    status->ProcessWindowEvent(amd64);
    EXPECT_EQ(analysis->GetOptionInt("architecture_force", -1), 2);
    wxCommandEvent autoCpu(wxEVT_CHOICE, DisasmStatus::ID_ARCHITECTURE);
    autoCpu.SetInt(0);
    status->ProcessWindowEvent(autoCpu);
    // Row 0 forces nothing, and the option reads as -1, the same value the lookup returns by
    // default.
    EXPECT_EQ(analysis->GetOptionInt("architecture_force", -1), -1);
    // A run set off by either choice has to be over before the project is closed.
    ASSERT_TRUE(guitest::WaitFor([&] { return !analysis->IsRunning(); }));

    ASSERT_TRUE(GetTestApp().GetWindow()->CloseProject(panel));
    guitest::Flush();
    EXPECT_TRUE(answerer.GetMessages().empty());
}

// Every view of a workspace is made when the file opens, before any
// analysis has run: none of them may leave an error in the log of a clean
// program, or every file would open with a warning sign.
TEST_F(BarsAppTest, AProgramThatAnalysesCleanlyOpensWithoutErrors)
{
    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = Open(wxString::FromUTF8(std::string(buildpaths::FixtureDir()) + "/sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    // The texts are gathered instead of a count, so a failure prints the errors themselves.
    // Warnings, kind 1, are allowed.
    std::vector<std::string> errors;
    for (const auto& entry : panel->GetAnalysis()->GetLog())
        if (entry.GetKind() != 1)
            errors.push_back(entry.ToString());
    EXPECT_EQ(errors, std::vector<std::string>{});
    GetTestApp().CloseAllProjects();
}

TEST_F(BarsAppTest, ClosingTheLastTabShowsTheStartPageWhichReopensRecentFiles)
{
    TestApp& app = GetTestApp();
    DisasmWindow* window = app.GetWindow();
    guitest::ModalAnswerer answerer;
    const wxString path = MakeFile("recent.bin", 2048);
    ProjectPanel* panel = Open(path);
    ASSERT_NE(panel, nullptr);

    DisasmToolbar* toolbar = window->GetToolbar();
    EXPECT_TRUE(toolbar->GetFileToolBar()->GetToolEnabled(DisasmToolbar::ID_CLOSE));
    EXPECT_EQ(toolbar->GetProjectCombo()->GetTitle(), "recent.bin");
    ASSERT_NE(toolbar->GetCurrentTab(), nullptr);
    EXPECT_EQ(toolbar->GetCurrentTab()->GetBreadcrumb(), "recent.bin");
    // The tab's topmost panel is the project just opened.
    EXPECT_EQ(toolbar->GetCurrentTab()->Back(), panel);

    ASSERT_TRUE(app.GetWindow()->CloseProject(panel));
    guitest::Flush();
    FirstPanel* start = window->GetStartPage();
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->IsShown());
    EXPECT_EQ(toolbar->GetCurrentTab(), nullptr);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(start->GetRowPaths().empty());
    // The most recent file comes first. Other tests may have left rows of their own, so only the
    // first one is examined.
    EXPECT_EQ(start->GetRowPaths().front(), path);
    EXPECT_EQ(start->GetRecentList()->GetItemCount(), start->GetRowPaths().size());
    wxDataViewIconText first;
    wxVariant cell;
    start->GetRecentList()->GetValue(cell, 0, 0);
    // The first column holds an icon with its text, which has to be taken out of the variant; the
    // size column is plain text and can be read directly.
    first << cell;
    EXPECT_EQ(first.GetText(), path);
    // 2048 / 1024 = 2.0.
    EXPECT_EQ(start->GetRecentList()->GetTextValue(0, 1), "2.0 KB");

    // Typed with the recent list focused, where the page puts the focus:
    // '0' opens nothing; '1' opens the first row in a new tab.
    guitest::UserInput input;
    // The digits are handled through the list's key input, so without the focus '0' would prove
    // nothing.
    ASSERT_TRUE(input.Focus(start->GetRecentList()));
    input.Key('0');
    EXPECT_EQ(app.GetWindow()->GetCurrentProject(), nullptr);
    input.Key('1');
    ProjectPanel* reopened = app.GetWindow()->GetCurrentProject();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(wxString(reopened->GetAnalysis()->GetFile()->GetName()), "recent.bin");
    // The project exists as soon as the key is handled, but its analysis is still to run; closing
    // waits until that first run has ended.
    ASSERT_TRUE(guitest::WaitForFirstRun(reopened->GetAnalysis()));
    guitest::Flush();
    ASSERT_TRUE(app.GetWindow()->CloseProject(reopened));
    guitest::Flush();
    EXPECT_TRUE(start->IsShown());
    EXPECT_TRUE(answerer.GetMessages().empty());
}

// The View > Main view menu: one line per view or pair of views, in its
// order, each with its key and the command that leads to the view or to
// the pair; and the workspace makes every view kind, which reports its own
// id and help page.
TEST_F(BarsAppTest, MainViewMenuLinesAndTheWorkspaceViewsComeFromTheViewKinds)
{
    wxMenuBar* bar = GetTestApp().GetWindow()->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    // Looks the item up by its command and takes the menu it belongs to, so the test does not
    // depend on where the submenu sits in the menu bar.
    wxMenuItem* summary = bar->FindItem(ViewCommand(VIEW_SUMMARY));
    ASSERT_NE(summary, nullptr);
    const wxMenuItemList& items = summary->GetMenu()->GetMenuItems();
    // The order matters. A VIEW_LAST_ entry stands for a pair of views that share a key, the other
    // entries for a single view.
    const std::pair<int, const char*> lines[] = {
        {VIEW_SUMMARY, "Su&mmary\tF1"},
        {VIEW_LAST_DATA, "&Hexa/Structure\tF2"},
        {VIEW_LAST_CODE, "&Asm/Proximity\tF3"},
        {VIEW_CALLGRAPH, "&Function call graph"},
        {VIEW_LAST_FUNCTION, "&Dna/Text view\tF4"},
        {VIEW_LAST_SYMBOLS, "S&ymbols/Call graph\tF5"},
        {VIEW_STRINGS, "&Strings\tF6"},
        {VIEW_LAST_SIGNATURE, "Yara/Capa Si&gnatures\tF7"},
        {VIEW_SCRIPT, "Scri&pt editor\tF8"},
        {VIEW_CORPUS, "&Corpus search\tF9"},
        {VIEW_INTELLIGENCE, "&Intelligence search\tF10"},
        {VIEW_TILMAREX, "&Tilmarex lookup\tF11"},
    };
    // Must hold before the loop, which indexes the table once per menu item.
    ASSERT_EQ(items.size(), std::size(lines));
    size_t n = 0;
    for (const wxMenuItem* item : items) {
        EXPECT_EQ(item->GetId(), ViewCommand(lines[n].first)) << n;
        EXPECT_EQ(item->GetItemLabel(), lines[n].second) << n;
        ++n;
    }

    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = Open(MakeFile("viewkinds.bin", 4096));
    ASSERT_NE(panel, nullptr);
    // The help page of each view by its id; the id is checked as well, so a view made under the
    // wrong id cannot pass.
    const std::pair<int, const char*> pages[] = {
        {VIEW_SUMMARY, "/ui/views/summary.html"},  {VIEW_HEXA, "/ui/views/hexadecimal.html"},
        {VIEW_STRUCTURE, "/ui/views/text.html"},   {VIEW_DISASSEMBLY, "/ui/views/disasm.html"},
        {VIEW_CFG, "/ui/views/proximity.html"},    {VIEW_SYMBOLS, "/ui/views/symbols.html"},
        {VIEW_STRINGS, "/ui/views/strings.html"},  {VIEW_YARA, "/ui/views/yara.html"},
        {VIEW_SCRIPT, "/scripting/index.html"},    {VIEW_DNA, "/ui/views/dna.html"},
        {VIEW_CORPUS, "/ui/views/corpus.html"},    {VIEW_INTELLIGENCE, "/ui/views/intel.html"},
        {VIEW_TILMAREX, "/ui/views/tilmarex.html"}, {VIEW_CALLGRAPH, "/ui/views/icfg.html"},
        {VIEW_CAPA, "/ui/views/capa.html"},
    };
    for (const auto& [id, page] : pages) {
        const View* view = panel->GetView(id);
        // Stops at the first view that was not made, as the next two lines use it.
        ASSERT_NE(view, nullptr) << id;
        EXPECT_EQ(view->GetViewId(), id);
        EXPECT_EQ(view->GetHelpPath(), page) << id;
    }
    GetTestApp().CloseAllProjects();
}

// F9 and F11 show their views in the view chooser like every other view
// key, and the main window's shortcuts reach it from the intelligence and
// similarity lists (GTK's list search must not take them).
TEST_F(BarsAppTest, ViewKeysShowInTheChooserAndShortcutsPassTheLists)
{
    // Declared before the answerer, whose callback writes into it, so it outlives the callback.
    std::vector<wxString> dialogs;
    guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
        dialogs.push_back(dialog->GetTitle());
        return wxID_CANCEL;
    });
    ProjectPanel* panel = Open(MakeFile("viewkeys.bin", 4096));
    ASSERT_NE(panel, nullptr);
    wxBitmapComboBox* chooser = GetTestApp().GetWindow()->GetToolbar()->GetViewChooser();

    struct ViewKey
    {
        int key;
        int viewId;
        const char* caption;
    };
    const ViewKey keys[] = {
        {WXK_F9, 12, "Corpus search    (F9)"},
        {WXK_F10, 13, "Intelligence    (F10)"},
        {WXK_F11, 14, "Tilmarex lookup    (F11)"},
        {WXK_F1, 1, "Summary    (F1)"},
    };
    guitest::UserInput input;
    for (const ViewKey& key : keys) {
        // The key before has put another view in place, so the focus goes to the current view anew
        // each time.
        ASSERT_TRUE(input.Focus(panel->GetCurrentView()));
        input.Key(key.key);
        // The view and the chooser are compared separately, since the view could change while the
        // chooser kept its old row.
        EXPECT_EQ(panel->GetCurrentViewId(), key.viewId) << key.caption;
        EXPECT_EQ(chooser->GetValue(), key.caption);
    }

    // Ctrl+P (the preferences) typed into each list.
    auto* intel = dynamic_cast<IntelView*>(panel->SwitchView(13, true, true));
    ASSERT_NE(intel, nullptr);
    auto* similarity = dynamic_cast<TilmarexView*>(panel->SwitchView(14, true, true));
    ASSERT_NE(similarity, nullptr);
    // The similarity list on the page shown.
    wxWindow* shownList = nullptr;
    // Walks the window tree below the view until it meets a notebook with a page. That page
    // changes with the user's choice, so it is looked up at run time.
    std::vector<wxWindow*> pending{similarity};
    while (!pending.empty() && !shownList) {
        wxWindow* window = pending.back();
        pending.pop_back();
        if (auto* pages = wxDynamicCast(window, wxNotebook))
            shownList = pages->GetCurrentPage();
        pending.insert(pending.end(), window->GetChildren().begin(), window->GetChildren().end());
    }
    // The page itself has to be the list. This also catches a null, when no notebook was found.
    ASSERT_NE(dynamic_cast<VirtualList*>(shownList), nullptr);
    const std::pair<int, wxWindow*> lists[] = {{13, intel->GetTree()}, {14, shownList}};
    for (const auto& [viewId, list] : lists) {
        // The lookup above left view 14 in front; a list has to be on show before it can take the
        // focus.
        panel->SwitchView(viewId, true, true);
        guitest::Flush();
        // Forgets earlier dialogs, so the count below belongs to this list's key press alone.
        dialogs.clear();
        ASSERT_TRUE(input.Focus(list)) << viewId;
        input.Key('P', wxMOD_CONTROL);
        // Exactly one: none means the list kept the key for itself, two would mean the shortcut
        // was handled twice.
        EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), "Preferences"), 1) << "view " << viewId;
    }
    GetTestApp().CloseAllProjects();
}

// The preview pane's caption names the preview it shows; an element without
// a name is titled with what it is, never with a class name of the code.
TEST_F(BarsAppTest, PreviewPaneCaptionNamesTheShownPreview)
{
    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = Open(MakeFile("caption.bin", 4096));
    ASSERT_NE(panel, nullptr);
    DisasmWindow* window = GetTestApp().GetWindow();
    PreviewPanel* pane = window->GetPreviewPanel();
    // Looks the pane up on every call, so each check sees the caption as it is at that moment.
    auto caption = [&] { return window->GetAuiManager().GetPane("preview").caption; };

    pane->PreviewTypedData(panel->GetAnalysis(), 0x10);
    EXPECT_EQ(caption(), "Preview: Data");
    zefra::LocalizedNote note(0x40, 8);
    pane->PreviewNote(panel->GetAnalysis(), nullptr, &note, 0x40);
    EXPECT_EQ(caption(), "Preview: Histogram");
    EXPECT_EQ(pane->GetTitle()->GetLabel(), "Histogram");

    GetTestApp().CloseAllProjects();
    // The caption is read only after the pending events of the closing have been handled.
    guitest::Flush();
    // With no preview left, the caption falls back to the bare word without a colon.
    EXPECT_EQ(caption(), "Preview");
}

// In the dark theme the bars of the intelligence, similarity and script
// views (their labels, switches and plain panels) take the theme's colours,
// at once and when the views are made under it.
TEST_F(BarsAppTest, TheDarkThemeReachesTheBarsOfTheViews)
{
    guitest::ModalAnswerer answerer;
    ProjectPanel* panel = Open(MakeFile("dark.bin", 4096));
    ASSERT_NE(panel, nullptr);
    // Collects the labels, check boxes and plain panels below a view, but not the view itself, as
    // the walk begins with its children.
    const auto chrome = [](wxWindow* view) {
        std::vector<wxWindow*> found, pending(view->GetChildren().begin(), view->GetChildren().end());
        while (!pending.empty()) {
            wxWindow* window = pending.back();
            pending.pop_back();
            // Compares for the exact class. A type derived from wxPanel is neither collected nor
            // entered, so only controls reached through plain panels are checked.
            const bool plainPanel = window->GetClassInfo() == wxCLASSINFO(wxPanel);
            if (plainPanel || wxDynamicCast(window, wxStaticText) || wxDynamicCast(window, wxCheckBox))
                found.push_back(window);
            if (plainPanel)
                pending.insert(pending.end(), window->GetChildren().begin(), window->GetChildren().end());
        }
        return found;
    };
    // Puts the "vs" theme back on every way out, also when a failed ASSERT leaves the test early;
    // otherwise later tests would run in the dark.
    struct ThemeRestorer
    {
        ~ThemeRestorer()
        {
            GetTestApp().LoadTheme("vs", true);
            guitest::Flush();
        }
    } restore;
    // Two rounds: in the first the views are shown before the theme changes and have to be
    // recoloured, in the second the dark theme is loaded before the test asks for them.
    for (const bool madeBefore : {true, false}) {
        if (madeBefore)
            for (int viewId : {9, 13, 14})
                panel->SwitchView(viewId, true, true);
        GetTestApp().LoadTheme("dark", true);
        guitest::Flush();
        // Read after loading, so it is the dark theme's own value that the windows are compared
        // with.
        const wxColour background = GetTestApp().GetTheme().gui.background;
        for (int viewId : {9, 13, 14}) {
            View* view = panel->SwitchView(viewId, true, true);
            ASSERT_NE(view, nullptr);
            const std::vector<wxWindow*> windows = chrome(view);
            // Without this an empty collection would let the loop below pass without checking
            // anything.
            EXPECT_FALSE(windows.empty()) << viewId;
            for (wxWindow* window : windows)
                EXPECT_EQ(window->GetBackgroundColour(), background)
                    << "view " << viewId << ": " << window->GetClassInfo()->GetClassName() << " "
                    << window->GetLabel() << (madeBefore ? " (made before)" : "");
        }
        // Back to the light theme before the next file is opened, so both rounds start alike.
        GetTestApp().LoadTheme("vs", true);
        guitest::Flush();
        // The panel pointer must not be used after this; the second round gets a new one below,
        // and after that round none is needed.
        GetTestApp().CloseAllProjects();
        guitest::Flush();
        if (madeBefore) {
            panel = Open(MakeFile("dark2.bin", 4096));
            ASSERT_NE(panel, nullptr);
        }
    }
}

// When the news server answers, its news file becomes the start page's
// changelog (until then: "News cannot be found").
TEST_F(BarsAppTest, TheChangelogShowsTheNewsTheServerAnswered)
{
    TestApp& app = GetTestApp();
    app.GetWindow()->ShowStartPage();
    FirstPanel* start = app.GetWindow()->GetStartPage();
    ASSERT_NE(start, nullptr);
    const fs::path news = fs::path(app.GetRoot().utf8_string()) / "news.txt";
    // A file left by an earlier run would be shown instead of the message expected below.
    fs::remove(news);
    start->LoadChangelog();
    EXPECT_EQ(start->GetChangelogText(), "News cannot be found");

    // The process id keeps test programs running side by side out of each other's folder.
    const fs::path trust = fs::temp_directory_path() / ("quorix-bars-news-" + std::to_string(getpid()));
    guitest::NewsServer::TrustIn(trust.string());
    const std::string body = "[2001-01-01] Quorix 0.1\nFirst steps\n";
    guitest::NewsServer server(body);
    // The port is known only once the server exists, so the address is written after it was made.
    app.GetConfig()->Write("News/Server", wxString::Format("127.0.0.1:%d", server.GetPort()));
    // A last check far in the past, so the interval between checks cannot hold this one back.
    app.GetCache()->Write("LastNewsCheck", "2000-01-01T00:00:00");
    // Later than the date of the only entry in the answer.
    app.GetCache()->Write("LastNewsKnown", "2999-01-01");
    ASSERT_TRUE(StartNewsCheck(&app));
    // The check works in the background. The wait covers the request itself, and the flush after
    // it delivers the result to the start page.
    ASSERT_TRUE(guitest::WaitFor([] { return NewsChecker::GetRunningCount() == 0; }));
    guitest::Flush();
    // One check asks the server exactly once.
    EXPECT_EQ(server.GetRequests(), 1);
    EXPECT_EQ(start->GetChangelogText(), wxString::FromUTF8(body));
    // The text the page keeps and the text in the control are checked separately, as either could
    // lag behind the other.
    EXPECT_NE(start->GetChangelog()->GetText().Find("First steps"), wxNOT_FOUND);
    EXPECT_TRUE(fs::exists(news));
    // The configuration is shared with the other tests, which must not be sent to a server that
    // ends with this one.
    app.GetConfig()->DeleteEntry("News/Server");
    fs::remove(news);
    // The environment belongs to the whole process, so the variable must not outlive the folder
    // removed on the next line.
    unsetenv("SSL_CERT_FILE");
    fs::remove_all(trust);
}

} // namespace

} // namespace bars_test
