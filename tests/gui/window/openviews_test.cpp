// The views of a file opened in the main window: the first view comes with
// the workspace, the others one at a time while the window is idle. A view
// is there at once when asked for before its turn, and a view made after
// results finished shows them.
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/data/components.h"
#include "gui/views/cview.h"
#include "gui/views/hexview.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/stringview.h"
#include "gui/views/summary.h"
#include "gui/views/symbolview.h"
#include "gui/views/viewfactory.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/guitest.h"
#include "tests/support/runwait.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/stattext.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace openviews_test {

namespace {

namespace fs = std::filesystem;

class OpenViewsTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { GetTestApp().EnsureMainWindow(); }
    void TearDown() override { GetTestApp().CloseAllProjects(); }

    // A copy of a test program in the test's folder.
    static wxString CopyFixture(const char* name)
    {
        std::ifstream in(fs::path(buildpaths::FixtureDir()) / name, std::ios::binary);
        const fs::path path = fs::path(GetTestApp().GetRoot().utf8_string()) / name;
        std::ofstream(path, std::ios::binary) << std::string(std::istreambuf_iterator<char>(in), {});
        return wxString::FromUTF8(path.string());
    }

    static ProjectPanel* Open(const wxString& path)
    {
        return GetTestApp().GetWindow()->StartProject(path, nullptr, nullptr, nullptr, true);
    }

    // Waits for the analysis to end with a decompiler's result, then lets
    // the queued results arrive, with no idle turn.
    static bool WaitForDecompiler(ProjectPanel* panel)
    {
        const auto analysis = panel->GetAnalysis();
        const zefra::Tag decompilerTag = zefra::MakeTag("DCMP");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(analysis->HasAnnotation(decompilerTag) && !analysis->IsRunning()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int round = 0; round < 5; ++round)
            wxTheApp->ProcessPendingEvents();
        return analysis->HasAnnotation(decompilerTag);
    }

    // One idle turn of the workspace alone; whether it asked for another.
    static bool IdleTurn(ProjectPanel* panel)
    {
        wxIdleEvent idle;
        panel->GetEventHandler()->ProcessEvent(idle);
        return idle.MoreRequested();
    }

    // The function key of a view, as the toolbar shows it.
    static int KeyOf(int viewId)
    {
        const ViewDescriptor* view = FindView(viewId);
        return view ? WXK_F1 + view->functionKey - 1 : 0;
    }
};

TEST_F(OpenViewsTest, TheFirstViewComesAtOnceAndTheOthersWhenTheWindowIsIdle)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    // Nothing ran between the opening and here: only the first view exists.
    ASSERT_NE(panel->GetCurrentView(), nullptr);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_SUMMARY);
    EXPECT_TRUE(panel->HasViewsToMake());
    EXPECT_EQ(panel->FindMadeView(VIEW_SYMBOLS), nullptr);
    EXPECT_EQ(panel->FindMadeView(VIEW_CAPA), nullptr);

    // Asked for before its turn, a view is made on the spot.
    View* symbols = panel->SwitchView(VIEW_SYMBOLS, true, true);
    ASSERT_NE(symbols, nullptr);
    EXPECT_EQ(symbols->GetViewId(), VIEW_SYMBOLS);
    EXPECT_EQ(panel->FindMadeView(VIEW_SYMBOLS), symbols);
    EXPECT_TRUE(symbols->IsShown());
    EXPECT_EQ(panel->FindMadeView(VIEW_CAPA), nullptr);

    // The others follow while the window is idle, each made once.
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->HasViewsToMake(); }));
    for (const ViewDescriptor* kind : ListViews()) {
        if (kind->id == VIEW_SOURCE || !kind->create)
            continue;
        EXPECT_NE(panel->FindMadeView(kind->id), nullptr) << kind->name;
    }
    EXPECT_EQ(panel->FindMadeView(VIEW_SYMBOLS), symbols);
    EXPECT_EQ(panel->GetCurrentView(), symbols);

    // The function keys reach them as before.
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(panel->GetCurrentView()));
    input.Key(KeyOf(VIEW_STRINGS));
    EXPECT_TRUE(guitest::WaitFor([&] { return panel->GetCurrentViewId() == VIEW_STRINGS; }));
}

// The window's idle time does one piece of work a turn: a waiting move
// (which makes the view it shows) takes a turn of its own, then the views
// still to make come one a turn.
TEST_F(OpenViewsTest, AWaitingMoveAndTheViewsStillToMakeTakeATurnEach)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->HasViewsToMake());
    ASSERT_EQ(panel->FindMadeView(VIEW_DISASSEMBLY), nullptr);
    const zefra::Address entry = panel->GetAnalysis()->GetEntryPoint();
    ASSERT_NE(entry, zefra::kNoAddress);
    auto made = [&] {
        int count = 0;
        for (const ViewDescriptor* kind : ListViews())
            count += panel->FindMadeView(kind->id) ? 1 : 0;
        return count;
    };

    const int before = made();
    panel->SetPendingNavigation(VIEW_DISASSEMBLY, entry);
    EXPECT_TRUE(IdleTurn(panel));
    EXPECT_EQ(made(), before + 1);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_DISASSEMBLY);
    // The summary's layout strip, its other upper boxes, its lower boxes,
    // then their contents, a turn each, before the next view. The page
    // stays frozen while some of its boxes have no place yet.
    auto* summary = dynamic_cast<Summary*>(panel->FindMadeView(VIEW_SUMMARY));
    ASSERT_NE(summary, nullptr);
    ASSERT_EQ(summary->GetLayoutEditor(), nullptr);
    EXPECT_TRUE(IdleTurn(panel));
    ASSERT_NE(summary->GetLayoutEditor(), nullptr);
    EXPECT_EQ(summary->GetInfoEditor(), nullptr);
    EXPECT_TRUE(summary->GetPage()->IsFrozen());
    EXPECT_EQ(made(), before + 1);
    EXPECT_TRUE(IdleTurn(panel));
    ASSERT_NE(summary->GetInfoEditor(), nullptr);
    EXPECT_EQ(summary->GetSimilarityEditor(), nullptr);
    EXPECT_TRUE(summary->GetPage()->IsFrozen());
    EXPECT_EQ(made(), before + 1);
    EXPECT_TRUE(IdleTurn(panel));
    ASSERT_NE(summary->GetSimilarityEditor(), nullptr);
    EXPECT_FALSE(summary->GetPage()->IsFrozen());
    EXPECT_EQ(summary->GetInfoEditor()->GetElementCount(), 0u);
    EXPECT_EQ(made(), before + 1);
    EXPECT_TRUE(IdleTurn(panel));
    EXPECT_GT(summary->GetInfoEditor()->GetElementCount(), 0u);
    EXPECT_EQ(made(), before + 1);
    EXPECT_TRUE(IdleTurn(panel));
    EXPECT_EQ(made(), before + 2);
    // Each view made takes its turn, the last one too, so that a made
    // view's own idle piece (a data view's merged set) waits for the next.
    for (std::size_t turn = 0; panel->HasViewsToMake() && turn < 4 * ListViews().size(); ++turn)
        ASSERT_TRUE(IdleTurn(panel)) << "turn " << turn << ", " << made() << " views made";
    EXPECT_FALSE(panel->HasViewsToMake());
}

// The summary shown on opening is an empty page: its boxes are made and
// filled in the window's idle turns. A key typed before then still does
// its work, and once idle the page reads as one made in one go.
TEST_F(OpenViewsTest, TheSummaryFillsInWhenIdleAndKeysTypedBeforeStillCount)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    auto* summary = dynamic_cast<Summary*>(panel->GetCurrentView());
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->GetInfoEditor(), nullptr);
    EXPECT_EQ(summary->GetLayoutEditor(), nullptr);

    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(summary->GetPage()));
    input.Key(KeyOf(VIEW_STRINGS));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetCurrentViewId() == VIEW_STRINGS; }));
    input.Key(KeyOf(VIEW_SUMMARY));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetCurrentViewId() == VIEW_SUMMARY; }));
    EXPECT_EQ(panel->GetCurrentView(), summary);
    ASSERT_TRUE(guitest::WaitForFirstRun(panel->GetAnalysis()));
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->HasViewsToMake() && !summary->IsReportPending(); }));
    guitest::Flush();

    // A page of the same results made at once.
    auto* whole = new Summary(panel, panel);
    whole->Hide();
    whole->ShowFinishedResults();
    whole->MakeAll();
    ASSERT_TRUE(guitest::WaitFor([&] { return !whole->IsReportPending(); }));
    guitest::Flush();
    auto texts = [](const BinaryMarkupEditor* editor) {
        std::vector<wxString> all;
        for (std::size_t i = 0; editor && i < editor->GetElementCount(); ++i)
            all.push_back(editor->GetElementText(std::uint32_t(i)));
        return all;
    };
    struct Pair
    {
        const char* box;
        BinaryMarkupEditor* late;
        BinaryMarkupEditor* once;
    };
    for (const Pair& p : {Pair{"layout", summary->GetLayoutEditor(), whole->GetLayoutEditor()},
                          Pair{"entropy", summary->GetEntropyEditor(), whole->GetEntropyEditor()},
                          Pair{"info", summary->GetInfoEditor(), whole->GetInfoEditor()},
                          Pair{"type", summary->GetTypeEditor(), whole->GetTypeEditor()},
                          Pair{"metadata", summary->GetMetadataEditor(), whole->GetMetadataEditor()},
                          Pair{"report", summary->GetReportEditor(), whole->GetReportEditor()}}) {
        EXPECT_EQ(p.late == nullptr, p.once == nullptr) << p.box;
        EXPECT_EQ(texts(p.late), texts(p.once)) << p.box;
    }
    for (const BinaryMarkupEditor* filled : {summary->GetLayoutEditor(), summary->GetInfoEditor(),
                                             summary->GetTypeEditor(), summary->GetReportEditor()})
        EXPECT_TRUE(filled && filled->GetElementCount() > 0);
    whole->Destroy();
    guitest::Flush();
}

// The user works in the first view shown while the others are made: the
// keyboard stays where the user put it.
TEST_F(OpenViewsTest, ViewsMadeWhileTheUserWorksLeaveTheKeyboardWhereItIs)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    auto* hex = dynamic_cast<HexView*>(panel->SwitchView(VIEW_HEXA, true, true));
    ASSERT_NE(hex, nullptr);
    ASSERT_TRUE(panel->HasViewsToMake());
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(hex->GetBytes()));
    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->HasViewsToMake(); }));
    guitest::Flush();
    EXPECT_EQ(wxWindow::FindFocus(), hex->GetBytes());
}

// The analysis ends before the window handles anything of it: the views
// made afterwards, in the window's idle time, show what it found.
TEST_F(OpenViewsTest, ViewsMadeAfterTheResultsFinishedShowThem)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    const auto analysis = panel->GetAnalysis();
    ASSERT_TRUE(panel->HasViewsToMake());
    ASSERT_EQ(panel->FindMadeView(VIEW_STRINGS), nullptr);
    // The window's thread waits without handling events: the results'
    // events queue up and no view is made meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(analysis->HasAnnotation(zefra::Strings::tag) && analysis->HasAnnotation(zefra::Symbols::tag) &&
             !analysis->IsRunning()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(analysis->HasAnnotation(zefra::Strings::tag));
    ASSERT_EQ(panel->FindMadeView(VIEW_STRINGS), nullptr);

    ASSERT_TRUE(guitest::WaitFor([&] { return !panel->HasViewsToMake(); }));
    guitest::UserInput input;
    ASSERT_TRUE(input.Focus(panel->GetCurrentView()));
    input.Key(KeyOf(VIEW_STRINGS));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetCurrentViewId() == VIEW_STRINGS; }));
    auto* strings = dynamic_cast<StringView*>(panel->GetCurrentView());
    ASSERT_NE(strings, nullptr);
    ASSERT_NE(strings->GetModel(), nullptr);
    EXPECT_GT(strings->GetModel()->GetRowCount(), 0u);
    EXPECT_FALSE(strings->GetCountLabel()->GetLabel().empty());

    input.Key(KeyOf(VIEW_SYMBOLS));
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetCurrentViewId() == VIEW_SYMBOLS; }));
    auto* symbols = dynamic_cast<SymbolsView*>(panel->GetCurrentView());
    ASSERT_NE(symbols, nullptr);
    const std::size_t count = analysis->GetAnnotation<zefra::Symbols>()->size();
    ASSERT_GT(count, 0u);
    EXPECT_TRUE(guitest::WaitFor(
        [&] { return symbols->GetCountLabel()->GetLabel() == wxString::Format("%zu symbols", count); }))
        << symbols->GetCountLabel()->GetLabel();
}

// The decompiler finishes before the source views' turn: its result leaves
// them waiting (making them holds the window), yet the function views'
// choice follows it, and the source view asked for then shows the function
// source.
// The source slot's two views (a function's and a text's) are made in two
// idle turns; once both are, the slot holds the one the finished
// decompiler chose.
TEST_F(OpenViewsTest, TheSourceViewsTakeATurnEachAndTheSlotGetsTheDecompilersOne)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(WaitForDecompiler(panel));
    ASSERT_EQ(panel->FindMadeView(VIEW_SOURCE), nullptr);
    std::size_t children = panel->GetChildren().size();
    for (std::size_t turn = 0; panel->HasViewsToMake() && turn < 4 * ListViews().size(); ++turn) {
        ASSERT_TRUE(IdleTurn(panel));
        EXPECT_LE(panel->GetChildren().size(), children + 1) << "turn " << turn;
        children = panel->GetChildren().size();
    }
    ASSERT_FALSE(panel->HasViewsToMake());
    View* source = panel->FindMadeView(VIEW_SOURCE);
    ASSERT_NE(source, nullptr);
    EXPECT_NE(dynamic_cast<CView*>(source), nullptr);
    EXPECT_EQ(panel->SwitchView(VIEW_LAST_FUNCTION, true, true), source);
    EXPECT_EQ(panel->GetChildren().size(), children);
}

TEST_F(OpenViewsTest, ADecompilerResultLeavesTheSourceViewsToTheirTurn)
{
    ProjectPanel* panel = Open(CopyFixture("sample-native.elf"));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(WaitForDecompiler(panel));
    EXPECT_EQ(panel->FindMadeView(VIEW_SOURCE), nullptr);
    EXPECT_TRUE(panel->HasViewsToMake());
    EXPECT_EQ(panel->ResolveViewId(VIEW_LAST_FUNCTION), VIEW_SOURCE);

    View* source = panel->SwitchView(VIEW_LAST_FUNCTION, true, true);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_SOURCE);
    EXPECT_NE(dynamic_cast<CView*>(source), nullptr);
    EXPECT_EQ(panel->FindMadeView(VIEW_SOURCE), source);
}

} // namespace

} // namespace openviews_test
