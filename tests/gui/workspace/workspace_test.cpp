// The workspace of one file (ProjectPanel) and the view bases: engine
// callbacks into hub events, view switching, navigation and its history,
// analysis options, saving, project files and the closing check.
#include "engine/core/analysis.h"
#include "engine/code/cfg.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/toolkit/format.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/heldrun.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace workspace_test {

namespace {

namespace fs = std::filesystem;

// One hub event as a test sees it.
struct Seen
{
    // Compared against the EVT_ constants; wx assigns event type values at run time, so they can
    // be tested for equality but not used as case labels.
    wxEventType type;
    int value;   // status, progress or annotation tag
    // Filled for navigation events only; the other handlers leave it 0.
    std::uint64_t start;
    // The event's sender, compared by address to tell which view or workspace announced something.
    // It is not owned and may be null when nobody set it.
    wxObject* object;
};

// Records the analysis events of one analysis id on the hub.
class HubRecorder
{
public:
    // Binds one handler per event class. The first four groups are filtered by the analysis id, so
    // events of other workspaces stay out. The recorder must be created after the steps whose
    // events a test does not want to count, because it records from here on.
    explicit HubRecorder(int id) : m_id(id)
    {
        // These five types share the AnalysisEvent class, so one handler serves them; the tag
        // wrapper gives Bind the event class that a plain wxEventType value does not carry.
        for (wxEventType type : {EVT_ANALYSIS_STARTED, EVT_ANALYSIS_PROGRESS, EVT_ANALYSIS_FINISHED, EVT_FILE_UPDATED,
                                 EVT_FILE_REPLACED})
            GetHub()->Bind(wxEventTypeTag<AnalysisEvent>(type), &HubRecorder::OnAnalysis, this, id);
        GetHub()->Bind(EVT_ANNOTATION_FINISHED, &HubRecorder::OnAnnotation, this, id);
        GetHub()->Bind(EVT_SELECTION_CHANGED, &HubRecorder::OnNavigation, this, id);
        GetHub()->Bind(EVT_LOCATION_CHANGED, &HubRecorder::OnNavigation, this, id);
        // Bound without an id, because this event's id carries the view id and not the analysis id
        // (see OnCommand). View changes of any workspace are therefore recorded, and tests tell
        // them apart by the sender.
        GetHub()->Bind(EVT_VIEW_CHANGED, &HubRecorder::OnCommand, this);
    }
    // Each Unbind repeats the type, method, object and id of its Bind, since wx finds the binding
    // by comparing them. A binding left behind would make the hub call a destroyed recorder. A new
    // Bind in the constructor needs its counterpart here.
    ~HubRecorder()
    {
        for (wxEventType type : {EVT_ANALYSIS_STARTED, EVT_ANALYSIS_PROGRESS, EVT_ANALYSIS_FINISHED, EVT_FILE_UPDATED,
                                 EVT_FILE_REPLACED})
            GetHub()->Unbind(wxEventTypeTag<AnalysisEvent>(type), &HubRecorder::OnAnalysis, this, m_id);
        GetHub()->Unbind(EVT_ANNOTATION_FINISHED, &HubRecorder::OnAnnotation, this, m_id);
        GetHub()->Unbind(EVT_SELECTION_CHANGED, &HubRecorder::OnNavigation, this, m_id);
        GetHub()->Unbind(EVT_LOCATION_CHANGED, &HubRecorder::OnNavigation, this, m_id);
        GetHub()->Unbind(EVT_VIEW_CHANGED, &HubRecorder::OnCommand, this);
    }

    // Copies the recorded events of one type in their order of arrival, so the result stays valid
    // when a test clears the list or more events come in.
    std::vector<Seen> Of(wxEventType type) const
    {
        std::vector<Seen> of;
        for (const Seen& seen : events)
            if (seen.type == type)
                of.push_back(seen);
        return of;
    }

    // In order of arrival and public on purpose: tests clear it between steps to count only what
    // the next step causes.
    std::vector<Seen> events;

private:
    void OnAnalysis(AnalysisEvent& event)
    {
        // Skip lets the search for handlers go on. wx calls the handler bound last first, so
        // without it the recorder would swallow events that the workspace and its views need.
        event.Skip();
        // Progress events keep their number apart from the value the other analysis events use,
        // such as the status of a finished run; both end up in the same field for the comparison.
        const int value = event.GetEventType() == EVT_ANALYSIS_PROGRESS ? event.GetProgress() : event.GetValue();
        events.push_back({event.GetEventType(), value, 0, event.GetEventObject()});
    }
    void OnAnnotation(AnnotationEvent& event)
    {
        event.Skip();
        // The tag is stored as int to share the value field; tests cast their expected tag the
        // same way, or cast the value back to an unsigned type.
        events.push_back({event.GetEventType(), int(event.GetTag()), 0, event.GetEventObject()});
    }
    void OnNavigation(NavigationEvent& event)
    {
        event.Skip();
        // Stores the announced start, which is the place a view really shows after snapping, not
        // the one it was asked for.
        events.push_back({event.GetEventType(), 0, event.GetStart(), event.GetEventObject()});
    }
    void OnCommand(wxCommandEvent& event)
    {
        event.Skip();
        // The event id is the id of the view switched to, and the sender is the workspace, not the
        // view.
        events.push_back({event.GetEventType(), event.GetId(), 0, event.GetEventObject()});
    }

    // Kept so that the destructor can unbind with the same id as the constructor bound.
    int m_id;
};

// A file view that shows whole lines of `m_line` bytes, so that it snaps the
// offsets it is asked to show; it counts its renderings.
class LineView : public FileView
{
public:
    // A line of 1 accepts any offset unchanged, a line of 16 snaps to multiples of 16; the line
    // must not be 0, since ShowOffset divides by it. The view id lets several of these views live
    // in one workspace.
    LineView(ProjectPanel* workspace, std::uint64_t line, int viewId = VIEW_HEXA)
        : FileView(workspace, workspace, viewId), m_line(line)
    {
    }

    // Four lines from the shown offset, the end excluded: with lines of 16 bytes and 0x120 shown,
    // the range is 0x120 to 0x160.
    std::pair<std::uint64_t, std::uint64_t> GetDisplayedRange() const override { return {m_shown, m_shown + 4 * m_line}; }
    // Returns the offset really shown, which the base class takes as the view's current place.
    // With lines of 16 bytes, a request for 0x123 shows and returns 0x120.
    std::uint64_t ShowOffset(std::uint64_t offset) override
    {
        ++renders;
        m_shown = offset - offset % m_line;
        return m_shown;
    }

    // Counts calls of ShowOffset, including those that end at the offset already shown; tests
    // reset it to count the drawings of one step.
    int renders = 0;

private:
    std::uint64_t m_line;
    std::uint64_t m_shown = 0;
};

// A view holding a document of its own, as the script and rule editors do.
class DocumentView : public View
{
public:
    // Takes the slot of the rules view through its view id, so adopting it makes it the
    // workspace's view for VIEW_YARA. The flag fixes beforehand whether Save succeeds.
    DocumentView(ProjectPanel* workspace, bool saves) : View(workspace, workspace, VIEW_YARA), m_saves(saves) {}

    // The name is given only while the document is unsaved. The closing check quotes this text in
    // its question, and an empty text goes with a document that has nothing to save.
    wxString GetStatusText() const override { return m_unsaved ? "rules.yar" : wxString(); }
    bool Save() override
    {
        // Counted before the outcome is known, so a failed attempt counts too. On failure the
        // document stays unsaved.
        ++saves;
        if (m_saves)
            m_unsaved = false;
        return m_saves;
    }

    int saves = 0;

private:
    bool m_saves;
    bool m_unsaved = true;
};

// Shortens the tag literals below; being constexpr, it can also be evaluated at compile time.
constexpr zefra::Tag Tag(const char* text)
{
    return zefra::MakeTag(text);
}

// Gives each test a shown frame that owns the workspaces put into it. Tests hold plain pointers to
// the panels and do not delete them: the panels are children of the frame and go with it.
class WorkspaceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "workspace", wxDefaultPosition, wxSize(900, 600));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        // The frame has to be visible, because views put off drawing while hidden and keyboard
        // focus needs a shown window.
        m_frame->Show();
    }

    void TearDown() override
    {
        // Destroy deletes a top-level window only later, from the event loop; the flush afterwards
        // lets that happen before the next test builds its own frame.
        m_frame->Destroy();
        guitest::Flush();
    }

    static fs::path Root() { return fs::path(GetTestApp().GetRoot().utf8_string()); }

    // Writes a file with a predictable content into the test root and returns its path. An
    // existing file of that name is replaced.
    static fs::path WriteFile(const std::string& name, size_t size)
    {
        const fs::path path = Root() / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // Neighbouring bytes differ, and the pattern repeats after 256 bytes because 13 is odd: it
        // starts 5, 18, 31, and byte 4 is 57 (0x39). Edits in the tests use other values, so a
        // write can be told from the old content.
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 13 + 5));
        // A project file left by an earlier run would be restored on opening and would falsify the
        // checks on whether saving wrote one. Removing a file that does not exist is no error.
        fs::remove(fs::path(path.string() + ".quorix"));
        return path;
    }

    // Reads from the disk, not from the analysis, so it shows what a save really wrote. A file
    // that cannot be opened gives an empty vector.
    static std::vector<char> ReadBytes(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // An analysis backed by a file on disk, needed by tests that save or reopen. It is not run
    // here.
    static std::shared_ptr<zefra::Analysis> OpenAnalysis(const fs::path& path)
    {
        return GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::CFile>(path));
    }

    // An analysis of bytes in memory without a path, for tests that need no saving. It is quicker
    // to make and leaves nothing on disk.
    static std::shared_ptr<zefra::Analysis> MemoryAnalysis(size_t size)
    {
        return testsupport::AnalysisBuilder(testsupport::SteppedBytes(size, 31))
            .Build(GetTestApp().GetAnalysisEnvironment());
    }

    // Creates a workspace in the test's frame, which owns it. The analysis is shared, so a test
    // may keep its own pointer. With firstView false the workspace starts without a view, which
    // keeps events and drawings of real views out of the counts.
    ProjectPanel* NewPanel(std::shared_ptr<zefra::Analysis> analysis, bool firstView = true)
    {
        auto* panel = new ProjectPanel(&GetTestApp(), std::move(analysis), m_frame, nullptr, wxDefaultSize, firstView);
        m_frame->GetSizer()->Add(panel, 1, wxEXPAND);
        m_frame->Layout();
        return panel;
    }

    wxFrame* m_frame = nullptr;
};

// ---------------------------------------------------------------------------
// Engine callbacks

TEST_F(WorkspaceTest, CallbacksBecomeHubEventsInOrderWithTheOverallProgress)
{
    // Without a first view, no view events mix with the exact sequence expected below.
    ProjectPanel* panel = NewPanel(MemoryAnalysis(256), false);
    HubRecorder hub(panel->GetAnalysisId());

    // Called from another thread, as the engine does.
    std::thread engine([panel] {
        panel->OnAnalysisStarted();
        // Announcing three annotations at 0 fixes the total at 3 * 255 = 765 before any of them
        // advances. Otherwise the first 128 would count against 255 alone. The zeros send no
        // event, since the overall value stays 0.
        for (const char* tag : {"STR", "XREF", "CAPA"})
            panel->OnAnnotationProgress(Tag(tag), 0);
        panel->OnAnnotationProgress(Tag("STR"), 128);  // 128 of 765
        panel->OnAnnotationProgress(Tag("XREF"), 128); // 256 of 765
        // The pause comes between two reports, and the next one is for STR, so STR's timing has to
        // contain it. CAPA was announced before the pause as well but must not be charged with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        panel->OnAnnotationProgress(Tag("STR"), 255);  // 383 of 765: 127, counted on (30 ms)
        panel->OnAnnotationProgress(Tag("XREF"), 255); // 510 of 765
        panel->OnAnnotationProgress(Tag("CAPA"), 255); // 765: done at once, drops out
        panel->OnAnnotationProgress(Tag("FILE"), 255); // size unchanged: no replacement
        panel->OnAnnotationProgress(Tag("SEL"), 255);
        panel->OnAnalysisFinished(1);
    });
    // Joining first makes sure that the events are queued; the flush then delivers them on the GUI
    // thread, where the recorder may append without a lock.
    engine.join();
    guitest::Flush();

    struct Expected
    {
        wxEventType type;
        int value;
    };
    // The overall value is the sum scaled to 255 and rounded down: 128 * 255 / 765 gives 42, 383
    // gives 127. A finished annotation sends its progress first, then its own event. FILE becomes
    // a file update instead, and SEL adds a selection change after its finish.
    const std::vector<Expected> expected = {
        {EVT_ANALYSIS_STARTED, 0},
        {EVT_ANALYSIS_PROGRESS, 42},
        {EVT_ANALYSIS_PROGRESS, 85},
        {EVT_ANALYSIS_PROGRESS, 127},
        {EVT_ANNOTATION_FINISHED, int(Tag("STR"))},
        {EVT_ANALYSIS_PROGRESS, 170},
        {EVT_ANNOTATION_FINISHED, int(Tag("XREF"))},
        {EVT_ANALYSIS_PROGRESS, 255},
        {EVT_ANNOTATION_FINISHED, int(Tag("CAPA"))},
        {EVT_FILE_UPDATED, 0},
        {EVT_ANNOTATION_FINISHED, int(Tag("SEL"))},
        {EVT_SELECTION_CHANGED, 0},
        {EVT_ANALYSIS_FINISHED, 1},
    };
    // Asserted, not just expected, because the loop below indexes both lists by the same position.
    ASSERT_EQ(hub.events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(hub.events[i].type, expected[i].type) << "event " << i;
        EXPECT_EQ(hub.events[i].value, expected[i].value) << "event " << i;
    }
    const auto timings = panel->GetTimings();
    // The lower bound is reliable because a sleep lasts at least as long as asked. The bound of 10
    // for CAPA shows that its time is not simply counted from its first report, which lies before
    // the pause.
    EXPECT_GE(timings.at(Tag("STR")), 30u);
    EXPECT_LE(timings.at(Tag("CAPA")), 10u);
    // None of the reports above used tag 0; the entry has to be there once the run has finished.
    EXPECT_TRUE(timings.count(0));
}

TEST_F(WorkspaceTest, AChangedFileSizeIsReportedAsAReplacementBeforeTheUpdate)
{
    auto analysis = MemoryAnalysis(64);
    ProjectPanel* panel = NewPanel(analysis, false);
    HubRecorder hub(panel->GetAnalysisId());

    panel->OnAnalysisStarted();
    // Changes the size from 64 to 80 bytes behind the workspace's back; it notices when the next
    // FILE report arrives.
    analysis->SetFile(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(80), L"grown.bin", L""));
    panel->OnAnnotationProgress(Tag("FILE"), 255);
    // The second report finds the size of the first one, so it brings an update alone. This shows
    // that the workspace remembers the new size and does not report the replacement again.
    panel->OnAnnotationProgress(Tag("FILE"), 255);
    guitest::Flush();

    std::vector<wxEventType> files;
    for (const Seen& seen : hub.events)
        if (seen.type == EVT_FILE_REPLACED || seen.type == EVT_FILE_UPDATED)
            files.push_back(seen.type);
    EXPECT_EQ(files, (std::vector<wxEventType>{EVT_FILE_REPLACED, EVT_FILE_UPDATED, EVT_FILE_UPDATED}));
    // FILE is passed on as a file event only and does not appear as a finished annotation too.
    EXPECT_TRUE(hub.Of(EVT_ANNOTATION_FINISHED).empty());
}

TEST_F(WorkspaceTest, ARealRunOfAnExecutableIsFramedByStartAndFinish)
{
    const fs::path elf = fs::path(buildpaths::FixtureDir()) / "sample-native.elf";
    ASSERT_TRUE(fs::exists(elf));
    auto analysis = OpenAnalysis(elf);
    ProjectPanel* panel = NewPanel(analysis, false);
    // The recorder has to be bound before the run, or the start event checked below would be
    // missed.
    HubRecorder hub(panel->GetAnalysisId());

    analysis->Run();
    guitest::Flush();

    // Guards front() and back(), which must not be called on an empty list.
    ASSERT_GE(hub.events.size(), 3u);
    EXPECT_EQ(hub.events.front().type, EVT_ANALYSIS_STARTED);
    EXPECT_EQ(hub.events.back().type, EVT_ANALYSIS_FINISHED);
    EXPECT_EQ(hub.Of(EVT_FILE_UPDATED).size(), 1u);
    EXPECT_TRUE(hub.Of(EVT_FILE_REPLACED).empty());
    const auto finished = hub.Of(EVT_ANNOTATION_FINISHED);
    EXPECT_FALSE(finished.empty());
    // The real run keeps the same translation as the hand-made calls: FILE shows up as the one
    // file update, not among the finished annotations.
    for (const Seen& seen : finished)
        EXPECT_NE(std::uint32_t(seen.value), Tag("FILE"));
    // Each value differs from the one before it: only changes are sent.
    const auto progress = hub.Of(EVT_ANALYSIS_PROGRESS);
    // Starts at 1 so that each value has a predecessor; with no or one progress event the loop
    // does nothing.
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_NE(progress[i].value, progress[i - 1].value);
    EXPECT_TRUE(panel->GetTimings().count(0));
}

// ---------------------------------------------------------------------------
// View bases

TEST_F(WorkspaceTest, FileViewsDeferMovesWhileHiddenAndAnnounceOnlyWhatChanged)
{
    ProjectPanel* panel = NewPanel(MemoryAnalysis(4096), false);
    HubRecorder hub(panel->GetAnalysisId());
    // Three views with different roles: the mover snaps to 16 bytes, the follower is shown and
    // accepts any offset, and the last one stays hidden until the end. Lines of 1 byte keep the
    // followers from snapping, so they show exactly what was announced.
    auto* mover = new LineView(panel, 16);
    auto* follower = new LineView(panel, 1, VIEW_STRUCTURE);
    auto* hidden = new LineView(panel, 1, VIEW_DISASSEMBLY);
    for (LineView* view : {mover, follower, hidden})
        view->Hide();
    follower->Show();
    guitest::Flush();
    // Showing the follower has already drawn it once, so the list and its counter are reset before
    // the part that is measured.
    hub.events.clear();
    follower->renders = 0;

    // Hidden: the move is stored, nothing is drawn or announced.
    mover->GoTo(0x123);
    guitest::Flush();
    EXPECT_EQ(mover->renders, 0);
    EXPECT_TRUE(mover->IsNavigationPending());
    EXPECT_EQ(mover->GetCurrentOffset(), 0x123u);
    EXPECT_TRUE(hub.Of(EVT_LOCATION_CHANGED).empty());

    // Shown: drawn once at the stored offset, snapped to its line, and the
    // snapped offset is announced; the others follow without an echo.
    mover->Show();
    guitest::Flush();
    EXPECT_EQ(mover->renders, 1);
    EXPECT_FALSE(mover->IsNavigationPending());
    EXPECT_EQ(mover->GetCurrentOffset(), 0x120u);
    // A single event, sent by the mover: had the follower announced its own move as well, there
    // would be two, and the views could keep answering each other.
    auto moves = hub.Of(EVT_LOCATION_CHANGED);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].start, 0x120u);
    EXPECT_EQ(moves[0].object, mover);
    EXPECT_EQ(follower->renders, 1);
    EXPECT_EQ(follower->GetCurrentOffset(), 0x120u);
    EXPECT_EQ(hidden->renders, 0);
    // The hidden view has taken over the offset without drawing, so its move stays pending until
    // it is shown.
    EXPECT_TRUE(hidden->IsNavigationPending());
    EXPECT_EQ(hidden->GetCurrentOffset(), 0x120u);
    EXPECT_EQ(panel->GetCurrentOffset(), 0x120u);

    // The same place again, or a place on the same line: drawn, not announced.
    hub.events.clear();
    mover->GoTo(0x120);
    // 0x12f snaps to 0x120, where the view already stands. Two requests therefore raise the count
    // from 1 to 3 but announce no change of place.
    mover->GoTo(0x12f);
    guitest::Flush();
    EXPECT_EQ(mover->renders, 3);
    EXPECT_TRUE(hub.Of(EVT_LOCATION_CHANGED).empty());

    // A move announced by the view itself, or to where a view stands, is
    // ignored by it.
    follower->renders = 0;
    for (wxObject* object : {static_cast<wxObject*>(follower), static_cast<wxObject*>(mover)}) {
        // With the follower as sender the event says 0x500, so moving there would mean it obeyed
        // its own echo. With the mover as sender it says 0x120, where the follower already is.
        NavigationEvent event(EVT_LOCATION_CHANGED, panel->GetAnalysisId(), object == follower ? 0x500 : 0x120,
                              0);
        event.SetEventObject(object);
        PostToHub(event);
    }
    guitest::Flush();
    EXPECT_EQ(follower->renders, 0);
    EXPECT_EQ(follower->GetCurrentOffset(), 0x120u);

    // A file update draws each shown view again where it stands.
    mover->renders = 0;
    PostToHub(AnalysisEvent(EVT_FILE_UPDATED, panel->GetAnalysisId()));
    guitest::Flush();
    EXPECT_EQ(mover->renders, 1);
    // An update does not draw the hidden view; it catches up when it is shown, with a single
    // drawing for the pending move and the update together.
    EXPECT_EQ(hidden->renders, 0);

    // The hidden view draws once, where the others went, when shown.
    hub.events.clear();
    hidden->Show();
    guitest::Flush();
    EXPECT_EQ(hidden->renders, 1);
    EXPECT_TRUE(hub.Of(EVT_LOCATION_CHANGED).empty());
}

TEST_F(WorkspaceTest, ANewFileViewShowsTheStartOfTheFile)
{
    ProjectPanel* panel = NewPanel(MemoryAnalysis(64), false);
    HubRecorder hub(panel->GetAnalysisId());
    auto* view = new LineView(panel, 16);
    // Hiding and showing again sends the view through the path that draws it on being shown; the
    // wanted result is one drawing at offset 0 and no announcement, since the place has not
    // changed.
    view->Hide();
    view->Show();
    guitest::Flush();
    EXPECT_EQ(view->renders, 1);
    EXPECT_EQ(view->GetCurrentOffset(), 0u);
    EXPECT_TRUE(hub.Of(EVT_LOCATION_CHANGED).empty());
}

// ---------------------------------------------------------------------------
// View catalogue and switching

TEST_F(WorkspaceTest, TheFirstViewComesFromTheSettings)
{
    ConfigStore* config = GetTestApp().GetConfig();
    struct Case
    {
        long setting;
        int expected;
    };
    // 21 still selects a view of its own, while 0, 22 and 40 end up at the summary, so a setting
    // that selects no other view still leaves the workspace with one.
    for (const Case& c : {Case{0, VIEW_SUMMARY}, Case{22, VIEW_SUMMARY}, Case{40, VIEW_SUMMARY},
                          Case{7, VIEW_STRINGS}, Case{17, VIEW_HEXA}, Case{21, VIEW_YARA}}) {
        // Written before the panel is made, because the constructor reads it to choose the first
        // view.
        config->Write("GUI/FirstView", c.setting);
        ProjectPanel* panel = NewPanel(MemoryAnalysis(64));
        EXPECT_EQ(panel->GetCurrentViewId(), c.expected) << c.setting;
        ASSERT_NE(panel->GetCurrentView(), nullptr);
        EXPECT_TRUE(panel->GetCurrentView()->IsShown());
        // The opening view is itself the first history entry, which is what going back to the
        // start returns to.
        EXPECT_EQ(panel->GetHistory().size(), 1u);
    }
    // The settings are shared by the whole test application; a value left here would change the
    // first view in later tests.
    config->DeleteEntry("GUI/FirstView");

    ProjectPanel* bare = NewPanel(MemoryAnalysis(64), false);
    EXPECT_EQ(bare->GetCurrentView(), nullptr);
    EXPECT_EQ(bare->GetView(VIEW_SUMMARY), nullptr);
    // Called on a workspace without views, this fills the catalogue, but the source slot stays
    // empty as checked below.
    bare->CreateViews({});
    EXPECT_NE(bare->GetView(VIEW_SUMMARY), nullptr);
    View* hexa = bare->GetView(VIEW_HEXA);
    EXPECT_NE(dynamic_cast<FileView*>(hexa), nullptr);
    EXPECT_EQ(dynamic_cast<FileView*>(bare->GetView(VIEW_STRINGS)), nullptr);
    // The source slot waits for the decompiler; a second call creates nothing new.
    EXPECT_EQ(bare->GetView(VIEW_SOURCE), nullptr);
    // Counting the child windows also catches a view created twice, which comparing the pointer in
    // a single slot could miss for the other slots.
    const size_t children = bare->GetChildren().size();
    bare->CreateViews({});
    EXPECT_EQ(bare->GetChildren().size(), children);
    EXPECT_EQ(bare->GetView(VIEW_HEXA), hexa);
}

TEST_F(WorkspaceTest, PairIdsStandForTheLastUsedViewOfTheirPair)
{
    ProjectPanel* panel = NewPanel(MemoryAnalysis(64));
    panel->CreateViews({});
    guitest::Flush();
    HubRecorder hub(panel->GetAnalysisId());

    struct Step
    {
        int request;
        int expected;
    };
    // The order matters. Each pair is first asked for its default, then its other view is used,
    // then an unrelated view, and the pair id must give the other view. Every step also has to
    // leave the current view, because the loop expects exactly one change event per step. For the
    // function pair only the remembered DNA view is tried.
    const Step steps[] = {
        {VIEW_LAST_DATA, VIEW_HEXA},      {VIEW_STRUCTURE, VIEW_STRUCTURE}, {VIEW_SUMMARY, VIEW_SUMMARY},
        {VIEW_LAST_DATA, VIEW_STRUCTURE}, {VIEW_LAST_CODE, VIEW_DISASSEMBLY}, {VIEW_CFG, VIEW_CFG},
        {VIEW_STRINGS, VIEW_STRINGS},     {VIEW_LAST_CODE, VIEW_CFG},       {VIEW_LAST_SYMBOLS, VIEW_SYMBOLS},
        {VIEW_CALLGRAPH, VIEW_CALLGRAPH}, {VIEW_SUMMARY, VIEW_SUMMARY},     {VIEW_LAST_SYMBOLS, VIEW_CALLGRAPH},
        {VIEW_LAST_SIGNATURE, VIEW_YARA}, {VIEW_CAPA, VIEW_CAPA},           {VIEW_SUMMARY, VIEW_SUMMARY},
        {VIEW_LAST_SIGNATURE, VIEW_CAPA}, {VIEW_DNA, VIEW_DNA},             {VIEW_SUMMARY, VIEW_SUMMARY},
        {VIEW_LAST_FUNCTION, VIEW_DNA},
    };
    for (const Step& step : steps) {
        // Cleared per step, so that the count of one below belongs to this switch alone.
        hub.events.clear();
        View* view = panel->SwitchView(step.request, true, true);
        guitest::Flush();
        ASSERT_NE(view, nullptr) << step.request;
        EXPECT_EQ(view->GetViewId(), step.expected) << step.request;
        EXPECT_EQ(panel->GetCurrentView(), view);
        EXPECT_TRUE(view->IsShown());
        const auto changed = hub.Of(EVT_VIEW_CHANGED);
        ASSERT_EQ(changed.size(), 1u) << step.request;
        // The event names the real view, not the pair id that was requested, so listeners need not
        // resolve pairs themselves.
        EXPECT_EQ(changed[0].value, step.expected);
        EXPECT_EQ(changed[0].object, panel);
    }
    // Only the current view is shown.
    int shown = 0;
    for (wxWindow* child : panel->GetChildren())
        shown += child->IsShown() ? 1 : 0;
    EXPECT_EQ(shown, 1);

    // The current view again, or a view that does not exist: nothing happens.
    hub.events.clear();
    // In both cases SwitchView returns the view that stays current and not null, so a caller can
    // use the result even when the requested view does not exist.
    EXPECT_EQ(panel->SwitchView(VIEW_DNA, true, true)->GetViewId(), VIEW_DNA);
    EXPECT_EQ(panel->SwitchView(VIEW_SOURCE, true, true)->GetViewId(), VIEW_DNA);
    guitest::Flush();
    EXPECT_TRUE(hub.Of(EVT_VIEW_CHANGED).empty());
}

TEST_F(WorkspaceTest, APartnerFollowsViewSwitchesWithoutNotifying)
{
    ProjectPanel* left = NewPanel(MemoryAnalysis(64));
    ProjectPanel* right = NewPanel(MemoryAnalysis(64));
    left->CreateViews({});
    right->CreateViews({});
    left->SetPartner(right);
    right->SetPartner(left);
    // Makes the two sides differ in what VIEW_LAST_DATA means. Not notifying keeps the left side
    // where it is.
    right->SwitchView(VIEW_STRUCTURE, false, true); // the right one's data view is the structure view
    right->SwitchView(VIEW_SUMMARY, false, true);
    guitest::Flush();
    HubRecorder hub(left->GetAnalysisId());

    left->SwitchView(VIEW_LAST_DATA, true, true);
    guitest::Flush();
    EXPECT_EQ(left->GetCurrentViewId(), VIEW_HEXA);
    // The right side gets the view the left one resolved, VIEW_HEXA. Had it been handed the pair
    // id, it would have resolved it by its own memory to the structure view.
    EXPECT_EQ(right->GetCurrentViewId(), VIEW_HEXA);
    const auto changed = hub.Of(EVT_VIEW_CHANGED);
    // View events are recorded without an id filter, so a second one from the right side would
    // show up here.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].object, left);

    // Without notification the partner stays.
    left->SwitchView(VIEW_STRINGS, false, true);
    EXPECT_EQ(right->GetCurrentViewId(), VIEW_HEXA);
    // The link goes both ways and is a plain pointer, so both ends are cleared before the frame
    // destroys the panels.
    left->SetPartner(nullptr);
    right->SetPartner(nullptr);
}

// ---------------------------------------------------------------------------
// Navigation history

TEST_F(WorkspaceTest, HistoryReturnsToTheExactPlacesVisited)
{
    ProjectPanel* panel = NewPanel(MemoryAnalysis(4096));
    panel->CreateViews({});
    guitest::Flush();
    // Lists the recorded addresses from oldest to newest; the first one is the entry made when the
    // workspace opened.
    const auto offsets = [panel] {
        std::vector<std::uint64_t> list;
        for (const auto& entry : panel->GetHistory())
            list.push_back(entry.address);
        return list;
    };

    // A, B, C; back twice; D: the history is start, A, D.
    for (std::uint64_t address : {0x100u, 0x200u, 0x300u})
        panel->ViewAs(address, VIEW_AUTOMATIC, true, false);
    panel->ViewAs(0x300, VIEW_AUTOMATIC, true, false); // the same place records nothing
    EXPECT_EQ(offsets(), (std::vector<std::uint64_t>{0, 0x100, 0x200, 0x300}));
    // From index 3 two steps lead to index 1. The entries for 0x200 and 0x300 still exist at this
    // point and are dropped only by the next recorded move.
    panel->GoBack(2);
    EXPECT_EQ(panel->GetCurrentOffset(), 0x100u);
    EXPECT_EQ(panel->GetHistoryIndex(), 1u);
    panel->ViewAs(0x400, VIEW_AUTOMATIC, true, false);
    EXPECT_EQ(offsets(), (std::vector<std::uint64_t>{0, 0x100, 0x400}));
    EXPECT_EQ(panel->GetHistoryIndex(), 2u);
    // Without code the automatic choice is the last data view.
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_HEXA);
    EXPECT_EQ(panel->GetHistory().front().viewId, VIEW_SUMMARY);

    // The user scrolls after the recorded move: back and forth lands where
    // the view stood, not where the move had put it.
    auto* view = dynamic_cast<FileView*>(panel->GetCurrentView());
    ASSERT_NE(view, nullptr);
    // Moves the view without recording anything. The workspace learns the place from the announced
    // event, so the flush is needed before checking its offset.
    view->GoTo(0x437);
    guitest::Flush();
    EXPECT_EQ(panel->GetCurrentOffset(), 0x437u);
    panel->GoBack(1);
    EXPECT_EQ(panel->GetCurrentOffset(), 0x100u);
    EXPECT_EQ(view->GetCurrentOffset(), 0x100u);
    panel->GoForth(1);
    // Entry 2 was recorded at 0x400; leaving it by GoBack updated it to 0x437, the place really
    // shown. Without that update the user's scrolling would be lost.
    EXPECT_EQ(panel->GetCurrentOffset(), 0x437u);
    EXPECT_EQ(view->GetCurrentOffset(), 0x437u);
    EXPECT_EQ(panel->GetHistoryIndex(), 2u);

    // Back to the start returns to the view the workspace opened with.
    panel->GoBack(5);
    EXPECT_EQ(panel->GetHistoryIndex(), 0u);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_SUMMARY);
    panel->GoBack(1); // nothing before the start
    EXPECT_EQ(panel->GetHistoryIndex(), 0u);
    panel->GoForth(9);
    EXPECT_EQ(panel->GetHistoryIndex(), 2u);
    EXPECT_EQ(panel->GetCurrentOffset(), 0x437u);
    ASSERT_EQ(panel->GetBackHistory().size(), 2u);
    // The list runs from the nearest place back to the oldest: from index 2 it is 0x100 first,
    // then the start.
    EXPECT_EQ(panel->GetBackHistory()[0].address, 0x100u);
}

// A long session keeps its last places, not every place: the oldest go.
TEST_F(WorkspaceTest, TheHistoryKeepsItsLastPlaces)
{
    // Enough moves to push out old entries: with the opening entry there are MaxHistory + 51
    // places, so the oldest 51 go.
    const std::size_t moves = ProjectPanel::MaxHistory + 50;
    // The file is 16 bytes longer than the last address, so each move lands inside it.
    ProjectPanel* panel = NewPanel(MemoryAnalysis(moves + 16));
    panel->CreateViews({});
    guitest::Flush();
    for (std::uint64_t address = 1; address <= moves; ++address)
        panel->ViewAs(address, VIEW_HEXA, true, false);
    const auto& history = panel->GetHistory();
    ASSERT_EQ(history.size(), ProjectPanel::MaxHistory);
    EXPECT_EQ(panel->GetHistoryIndex(), ProjectPanel::MaxHistory - 1);
    EXPECT_EQ(history.back().address, moves);
    // The opening entry and the addresses 1 to 50 are gone, so the oldest place kept is 51, which
    // is moves - MaxHistory + 1.
    EXPECT_EQ(history.front().address, moves - ProjectPanel::MaxHistory + 1);
    // Back and forth still walk the places kept.
    panel->GoBack(3);
    EXPECT_EQ(panel->GetCurrentOffset(), moves - 3);
    // Asks for more steps than remain after the three above and so stops at the oldest entry kept.
    panel->GoBack(ProjectPanel::MaxHistory);
    EXPECT_EQ(panel->GetHistoryIndex(), 0u);
    EXPECT_EQ(panel->GetCurrentOffset(), moves - ProjectPanel::MaxHistory + 1);
    panel->GoForth(1);
    EXPECT_EQ(panel->GetCurrentOffset(), moves - ProjectPanel::MaxHistory + 2);
}

TEST_F(WorkspaceTest, TheAutomaticChoiceShowsCodeAtItsInstructionAndDataWhereAsked)
{
    auto analysis = OpenAnalysis(fs::path(buildpaths::FixtureDir()) / "sample-native.elf");
    // The run has to come first: the automatic choice between code and data needs the flow graph
    // it produces.
    analysis->Run();
    const auto cfg = std::dynamic_pointer_cast<zefra::CFG>(analysis->GetAnnotation(Tag("CFG")));
    ASSERT_NE(cfg, nullptr);
    // A place inside an instruction of a code block.
    zefra::Address inside = zefra::kNoAddress, instruction = zefra::kNoAddress;
    for (const auto& [start, block] : cfg->GetElements()) {
        if (!block.IsCode())
            continue;
        // Begins one byte after the block's start, as the start of a block is also the start of an
        // instruction and cannot serve as a place inside one.
        for (zefra::Address a = start + 1; a < start + block.GetSize(); ++a) {
            const zefra::Address begin = cfg->GetInstructionStart(a, &block);
            // An address that differs from the start of its instruction lies in the middle of it,
            // which needs an instruction of at least two bytes. The first one found is enough.
            if (begin != zefra::kNoAddress && begin != a) {
                inside = a;
                instruction = begin;
                break;
            }
        }
        if (inside != zefra::kNoAddress)
            break;
    }
    ASSERT_NE(inside, zefra::kNoAddress);

    ProjectPanel* panel = NewPanel(analysis);
    panel->CreateViews({});
    guitest::Flush();

    // The first code view shown starts at the entry point.
    ASSERT_NE(analysis->GetEntryPoint(), zefra::kNoAddress);
    // Nothing has been visited yet, so the code view has no place to take over and goes to the
    // entry point; from then on the workspace counts as located.
    panel->SwitchView(VIEW_DISASSEMBLY, true, true);
    EXPECT_EQ(panel->GetCurrentOffset(), analysis->GetEntryPoint());
    EXPECT_TRUE(panel->IsLocated());

    panel->SwitchView(VIEW_SUMMARY, true, true);
    panel->ViewAs(inside, VIEW_AUTOMATIC, true, false);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_DISASSEMBLY);
    // The request named a byte inside the instruction; the workspace ends at its start, since a
    // listing cannot begin in the middle.
    EXPECT_EQ(panel->GetCurrentOffset(), instruction);

    panel->ViewAs(0, VIEW_AUTOMATIC, true, false); // the ELF header is data
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_HEXA);
    EXPECT_EQ(panel->GetCurrentOffset(), 0u);

    // GotoAddress moves without recording.
    const size_t entries = panel->GetHistory().size();
    panel->SwitchView(VIEW_STRINGS, true, true);
    panel->GotoAddress(inside);
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_DISASSEMBLY);
    // The disassembly view lists from the start of the instruction holding
    // the address.
    EXPECT_EQ(dynamic_cast<FileView*>(panel->GetCurrentView())->GetCurrentOffset(), instruction);
    EXPECT_EQ(panel->GetHistory().size(), entries);
}

// ---------------------------------------------------------------------------
// Analysis options

TEST_F(WorkspaceTest, SettingsBecomeUnforcedOptionsAndForcedOnesSurvive)
{
    TestApp& app = GetTestApp();
    ConfigStore* config = app.GetConfig();
    ConfigStore* cache = app.GetCache();
    auto analysis = MemoryAnalysis(64);
    ProjectPanel* panel = NewPanel(analysis, false);

    // Stored as something switched on, but passed to the engine as something disabled, so false
    // here becomes str_disable = true.
    config->Write("Analysis/Strings", false);
    config->Write("GUI/DecompilerView/HideCast", true); // read from cache.ini only
    cache->Write("GUI/DecompilerView/HideCast", false);
    panel->ApplyAnalysisOptions();
    // The fallback handed to each getter differs from the expected value, here -1 against 0. An
    // option that was not set at all therefore fails the check instead of passing by accident.
    EXPECT_EQ(analysis->GetOptionInt("num_threads", -1), 0);
    EXPECT_EQ(analysis->GetOptionInt("etpy_resolution", -1), 512);
    EXPECT_EQ(analysis->GetOptionInt("str_minsize", -1), 4);
    EXPECT_TRUE(analysis->GetOptionBool("str_disable", false));
    EXPECT_FALSE(analysis->GetOptionBool("xref_disable", true));
    EXPECT_TRUE(analysis->GetOptionBool("invalidate_cache", false));
    EXPECT_TRUE(analysis->GetOptionBool("dbg_demangle_symbols", false));
    EXPECT_FALSE(analysis->GetOptionBool("decomp_no_cast", true));
    // Every default read is written to config.ini.
    EXPECT_TRUE(config->HasEntry("Analysis/EntropyResolution"));
    EXPECT_TRUE(config->HasEntry("Analysis/CFGFollowDataRef"));

    // A forced option (a big-file choice) keeps its value through a change.
    analysis->SetOptionBool("xref_disable", true, true);
    config->Write("Analysis/Strings", true);
    config->Write("Analysis/StringsMinSize", 7L);
    config->Write("GUI/Charset", 3L);
    wxCommandEvent changed(EVT_SETTINGS_CHANGED, 0);
    // The workspace reacts to this event by applying the settings again, without a direct call. It
    // arrives through the queue, hence the flush.
    PostToHub(changed);
    guitest::Flush();
    EXPECT_FALSE(analysis->GetOptionBool("str_disable", true));
    EXPECT_EQ(analysis->GetOptionInt("str_minsize", -1), 7);
    EXPECT_TRUE(analysis->GetOptionBool("xref_disable", false));
    EXPECT_EQ(panel->GetCharset(), 3);

    // Removes the keys written with values of this test, so that later tests in the same
    // application see the defaults again.
    for (const char* key : {"Analysis/Strings", "Analysis/StringsMinSize", "GUI/Charset", "GUI/DecompilerView/HideCast"})
        config->DeleteEntry(key);
    cache->DeleteEntry("GUI/DecompilerView/HideCast");
}

// ---------------------------------------------------------------------------
// Saving and project files

TEST_F(WorkspaceTest, SavingWritesWhatChangedAndSaysSo)
{
    // One row per outcome: what was changed, where it is saved, the status message and which of
    // the two files must be written.
    struct Case
    {
        const char* name;
        bool changeBytes;
        bool changeAnnotations;
        bool copy;
        const char* message; // %1 target, %2 project
        bool fileWritten;
        bool projectWritten;
    };
    const Case cases[] = {
        {"project only", false, true, false, "Project saved to %2", false, true},
        {"file and project", true, true, false, "File saved to %1 and project saved to %2", true, true},
        {"copy to a new path", false, false, true, "File saved to %1", true, false},
        {"nothing to save", false, false, false, "Nothing to save", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A name of its own for each row, so that no row finds the file or project file of
        // another. The counter advances only on the next line, so both names share a number.
        const fs::path path = WriteFile("save-" + std::to_string(n) + ".bin", 256);
        const fs::path copy = Root() / ("save-" + std::to_string(n++) + "-copy.bin");
        fs::remove(copy);
        const std::vector<char> original = ReadBytes(path);
        auto analysis = OpenAnalysis(path);
        ProjectPanel* panel = NewPanel(analysis, false);
        zefra::UndoRedoManager& undo = analysis->GetUndoRedoManager();
        if (c.changeBytes) {
            // Made through the undo manager, which marks the file as changed. The bytes at 4 and 5
            // were 0x39 and 0x46, so the new values cannot be mistaken for the old.
            ASSERT_TRUE(undo.Do(std::make_shared<zefra::FileWriteOperation>(4, std::vector<std::uint8_t>{0xCC, 0xDD})));
        }
        if (c.changeAnnotations) {
            // A label belongs to the annotations and leaves the bytes alone, so it needs a project
            // file but no new copy of the file.
            ASSERT_TRUE(undo.Do(std::make_shared<zefra::UserLabelOperation>(0x10, L"start_here")));
        }
        // Delivers the events of the edits above before the recorder exists; otherwise they would
        // be added to the file updates counted for the save.
        guitest::Flush();
        HubRecorder hub(panel->GetAnalysisId());
        StatusLog status;

        const fs::path target = c.copy ? copy : path;
        // Having nothing to save counts as success too, so each row expects true.
        ASSERT_TRUE(c.copy ? panel->SaveAs(target) : panel->Save());
        guitest::Flush();

        const fs::path project = fs::path(target.string() + ".quorix");
        wxString expected(c.message);
        expected.Replace("%1", target.string());
        expected.Replace("%2", project.string());
        ASSERT_FALSE(status.messages.empty());
        EXPECT_EQ(status.messages.back(), expected);
        EXPECT_EQ(fs::exists(project), c.projectWritten);
        // One update for a written file and none otherwise: writing only the project file does not
        // change what the views show.
        EXPECT_EQ(hub.Of(EVT_FILE_UPDATED).size(), c.fileWritten ? 1u : 0u);
        const std::vector<char> written = ReadBytes(target);
        if (c.changeBytes) {
            ASSERT_EQ(written.size(), original.size());
            EXPECT_EQ(std::uint8_t(written[4]), 0xCC);
            EXPECT_EQ(std::uint8_t(written[5]), 0xDD);
        } else {
            // Covers both the copy, which must equal its source, and the rows in which the file
            // itself had no reason to change.
            EXPECT_EQ(written, original);
        }
        if (c.copy) {
            // Saving under a new path must leave the file that was opened as it was.
            EXPECT_EQ(ReadBytes(path), original);
        }
        EXPECT_FALSE(analysis->IsDirty());
    }
}

TEST_F(WorkspaceTest, AProjectFileRestoresTheUserAnnotations)
{
    const fs::path path = WriteFile("annotated.bin", 512);
    {
        auto analysis = OpenAnalysis(path);
        ProjectPanel* panel = NewPanel(analysis, false);
        zefra::UndoRedoManager& undo = analysis->GetUndoRedoManager();
        ASSERT_TRUE(undo.Do(std::make_shared<zefra::UserLabelOperation>(0x20, L"decoder_loop")));
        ASSERT_TRUE(undo.Do(std::make_shared<zefra::UserCommentOperation>(0x40, L"key schedule\nsecond line")));
        // Only annotations changed, so this writes the project file beside the data file, which
        // the reopening below depends on.
        ASSERT_TRUE(panel->Save());
        EXPECT_FALSE(analysis->IsProjectDirty());
    }

    // Opening the file restores the project file lying beside it.
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    // Answers any dialog that appears, so that the test cannot hang on one, and records it; the
    // check further down expects that restoring asked nothing.
    guitest::ModalAnswerer answerer(wxID_NO);
    StatusLog status;
    ProjectPanel* reopened = app.GetWindow()->StartProject(wxString(path.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(reopened, nullptr);
    // Read off the GUI thread, applied once the window is back to its events.
    ASSERT_TRUE(guitest::WaitFor([&] { return !reopened->IsLoadingProject(); }));
    EXPECT_NE(std::find(status.messages.begin(), status.messages.end(), "Project successfully loaded"),
              status.messages.end());
    const auto analysis = reopened->GetAnalysis();
    const auto labels = std::dynamic_pointer_cast<zefra::UserLabels>(analysis->GetAnnotation(Tag("USLB")));
    const auto comments = std::dynamic_pointer_cast<zefra::UserComments>(analysis->GetAnnotation(Tag("COMM")));
    ASSERT_NE(labels, nullptr);
    ASSERT_NE(comments, nullptr);
    // Asserted before use, because FindAt returns null for an address without an entry.
    ASSERT_NE(labels->FindAt(0x20), nullptr);
    EXPECT_EQ(labels->FindAt(0x20)->GetName(), L"decoder_loop");
    ASSERT_NE(comments->FindAt(0x40), nullptr);
    EXPECT_EQ(comments->FindAt(0x40)->GetText(), L"key schedule\nsecond line");
    EXPECT_TRUE(answerer.GetMessages().empty());
    {
        // A separate answerer for the closing, so that a question asked there is not mixed with
        // the messages of the opening.
        guitest::ModalAnswerer closing(wxID_NO);
        ASSERT_TRUE(app.GetWindow()->CloseProject(reopened));
        guitest::Flush();
    }

    // A damaged project file is reported and the file still opens.
    std::ofstream(path.string() + ".quorix", std::ios::trunc) << "<not a project";
    guitest::ModalAnswerer damagedAnswers(wxID_NO);
    ProjectPanel* damaged = app.GetWindow()->StartProject(wxString(path.string()), nullptr, nullptr, nullptr, true);
    ASSERT_NE(damaged, nullptr);
    // A failed restore has to end the loading state as well; otherwise this wait would time out.
    ASSERT_TRUE(guitest::WaitFor([&] { return !damaged->IsLoadingProject(); }));
    // One message, with the reason.
    ASSERT_EQ(damagedAnswers.GetMessages().size(), 1u);
    // Only the beginning is compared, with the path and the blank line; the reason after it comes
    // from the reader.
    EXPECT_TRUE(damagedAnswers.GetMessages()[0].text.StartsWith(
        wxString::Format("Could not restore project file at %s.quorix\n\n", wxString(path.string()))))
        << damagedAnswers.GetMessages()[0].text;
    ASSERT_TRUE(app.GetWindow()->CloseProject(damaged));
    guitest::Flush();
}

TEST_F(WorkspaceTest, TheDefaultDirectoryIsTheFileFolderOrTheParentWorkspaces)
{
    const fs::path path = WriteFile("folder.bin", 16);
    ProjectPanel* top = NewPanel(OpenAnalysis(path), false);
    const wxString folder(path.parent_path().string());
    EXPECT_EQ(top->GetDefaultDirectory(), folder);
    // Neither this child nor the next has a folder of its own, since both are made from memory.
    // The question goes from grandchild to child to top, so the lookup has to climb more than one
    // level.
    auto* child = new ProjectPanel(&GetTestApp(), MemoryAnalysis(8), m_frame, top, wxDefaultSize, false);
    auto* grandChild = new ProjectPanel(&GetTestApp(), MemoryAnalysis(8), m_frame, child, wxDefaultSize, false);
    EXPECT_EQ(grandChild->GetDefaultDirectory(), folder);
    EXPECT_FALSE(grandChild->Save()); // no path: nothing happens
    // A workspace without an analysis is refused by the constructor, so other code may rely on
    // having one.
    EXPECT_THROW(ProjectPanel(&GetTestApp(), nullptr, m_frame, nullptr), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(WorkspaceTest, ClosingAsksAboutUnsavedWorkOnce)
{
    struct Case
    {
        const char* name;
        bool bytes;
        bool annotations;
        int answer;
        bool expected;
        const char* title; // of the one question, or null for none
    };
    // Rows with both kinds of change still expect a single question, titled for the file; its
    // answer covers the annotations too. Cancel is the one answer that keeps the workspace open.
    const Case cases[] = {
        {"clean", false, false, wxID_YES, true, nullptr},
        {"bytes, cancel", true, false, wxID_CANCEL, false, "Unsaved file"},
        {"bytes, no", true, true, wxID_NO, true, "Unsaved file"},
        {"bytes and annotations, yes", true, true, wxID_YES, true, "Unsaved file"},
        {"annotations, cancel", false, true, wxID_CANCEL, false, "Unsaved user changes"},
        {"annotations, yes", false, true, wxID_YES, true, "Unsaved user changes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // WriteFile also removes an old project file, so its presence after the answer yes comes
        // from this row's save.
        const fs::path path = WriteFile("close-" + std::to_string(n++) + ".bin", 128);
        auto analysis = OpenAnalysis(path);
        ProjectPanel* panel = NewPanel(analysis, false);
        if (c.bytes) {
            ASSERT_TRUE(analysis->GetUndoRedoManager().Do(
                std::make_shared<zefra::FileWriteOperation>(0, std::vector<std::uint8_t>{0x4D, 0x5A})));
        }
        if (c.annotations) {
            ASSERT_TRUE(analysis->GetUndoRedoManager().Do(std::make_shared<zefra::UserLabelOperation>(8, L"x")));
        }

        guitest::ModalAnswerer answerer(c.answer);
        // This only asks and saves; the panel itself stays and is destroyed with the frame.
        EXPECT_EQ(panel->CanClose(false), c.expected);
        if (!c.title) {
            EXPECT_TRUE(answerer.GetMessages().empty());
            continue;
        }
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].title, c.title);
        if (c.answer == wxID_YES) {
            EXPECT_FALSE(analysis->IsDirty());
            // After yes, both rows that changed annotations must have a project file, including
            // the one asked only about the file.
            EXPECT_EQ(fs::exists(path.string() + ".quorix"), c.annotations);
            if (c.bytes) {
                // The byte on disk was 5 before, so 'M' (0x4D) proves that the edit reached the
                // file.
                EXPECT_EQ(ReadBytes(path)[0], 'M');
            }
        }
    }
}

TEST_F(WorkspaceTest, DecliningToSaveADocumentStillAsksAboutUnsavedBytes)
{
    const fs::path path = WriteFile("document.bin", 128);
    auto analysis = OpenAnalysis(path);
    ProjectPanel* panel = NewPanel(analysis);
    panel->CreateViews({});
    auto* rules = new DocumentView(panel, true);
    // Replaces the rules view made by CreateViews: the workspace files a view under its own id, as
    // the next line checks.
    panel->AdoptView(rules);
    ASSERT_EQ(panel->GetView(VIEW_YARA), rules);
    ASSERT_TRUE(analysis->GetUndoRedoManager().Do(
        std::make_shared<zefra::FileWriteOperation>(0, std::vector<std::uint8_t>{0x7F})));

    // No to the document, then Cancel to the file: the workspace stays, and
    // the document's view was brought to the front.
    std::vector<int> answers = {wxID_NO, wxID_CANCEL};
    size_t asked = 0;
    // Gives the answers in turn and repeats the last one if more questions come, so the index
    // stays in range. Both variables are captured by reference, which lets the second half of the
    // test load new answers without a new answerer.
    guitest::ModalAnswerer answerer([&](wxDialog*) { return answers[std::min(asked++, answers.size() - 1)]; });
    EXPECT_FALSE(panel->CanClose(false));
    ASSERT_EQ(answerer.GetMessages().size(), 2u);
    EXPECT_EQ(answerer.GetMessages()[0].title, "Unsaved document");
    EXPECT_EQ(answerer.GetMessages()[0].text, "The document rules.yar has not been saved... do you want to save it?");
    EXPECT_EQ(answerer.GetMessages()[1].title, "Unsaved file");
    // The user has to see which document the question is about, and stays there after the Cancel.
    EXPECT_EQ(panel->GetCurrentView(), rules);
    EXPECT_EQ(rules->saves, 0);
    EXPECT_TRUE(analysis->IsFileDirty());

    // Yes to both: the document and the file are saved.
    answers = {wxID_YES, wxID_YES};
    asked = 0;
    // The earlier No did not discard the document, so it is asked about again, together with the
    // file.
    EXPECT_TRUE(panel->CanClose(false));
    EXPECT_EQ(rules->saves, 1);
    EXPECT_FALSE(analysis->IsFileDirty());
    EXPECT_EQ(ReadBytes(path)[0], 0x7F);
}

TEST_F(WorkspaceTest, ADocumentThatCannotBeSavedKeepsTheWorkspaceOpen)
{
    ProjectPanel* panel = NewPanel(MemoryAnalysis(32));
    auto* rules = new DocumentView(panel, false);
    panel->AdoptView(rules);
    guitest::ModalAnswerer answerer(wxID_YES);
    // Yes leads to an attempt to save, which fails; the workspace must then refuse to close, as
    // closing would lose the text. The second dialog reports the failure.
    EXPECT_FALSE(panel->CanClose(true));
    ASSERT_EQ(answerer.GetMessages().size(), 2u);
    EXPECT_EQ(answerer.GetMessages()[1].title, "Error");
    EXPECT_EQ(answerer.GetMessages()[1].text, "The document rules.yar could not be saved!");
}

// ---------------------------------------------------------------------------
// Compared files

TEST_F(WorkspaceTest, ComparedFilesReRunEachOthersComparisonOnlyOnce)
{
    ProjectPanel* left = NewPanel(MemoryAnalysis(64), false);
    ProjectPanel* right = NewPanel(MemoryAnalysis(64), false);
    left->SetPartner(right);
    right->SetPartner(left);

    // Stands in for the job runner: an analysis asked to run again finishes
    // its comparison, which its workspace then reacts to.
    int runs = 0;
    // A request for a run sets the option to false. Once the option has been removed, the fallback
    // true means that nothing was requested since, so removing it arms the check again.
    const auto runRequested = [](ProjectPanel* panel) {
        return !panel->GetAnalysis()->GetOptionBool("run_from_script", true);
    };
    for (ProjectPanel* panel : {left, right})
        panel->GetAnalysis()->RemoveOption("run_from_script");
    // Starts the chain: the left comparison has finished, so the right side is asked to run.
    QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, left->GetAnalysisId(), Tag("DIFF")));
    // Ten rounds are far more than the one run expected. If the two sides kept asking each other,
    // the count would grow with the rounds instead of staying at 1.
    for (int round = 0; round < 10; ++round) {
        guitest::Flush();
        for (ProjectPanel* panel : {left, right}) {
            if (!runRequested(panel))
                continue;
            ++runs;
            // Takes the request back before the answer is queued, so that only a new request is
            // counted in a later round.
            panel->GetAnalysis()->RemoveOption("run_from_script");
            QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, panel->GetAnalysisId(), Tag("DIFF")));
        }
    }
    EXPECT_EQ(runs, 1);

    // A later change on the right side asks the left once again.
    QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, right->GetAnalysisId(), Tag("DIFF")));
    guitest::Flush();
    EXPECT_TRUE(runRequested(left));
    left->SetPartner(nullptr);
    right->SetPartner(nullptr);
}

// Two files, the second made from the first by inserting 600 bytes at 0x800,
// changing 16 at 0x1400 and deleting 0x40 at 0x2000. The first file's bytes
// are below 0x80 and the new ones above, so that each edit has one place.
struct ComparedFiles
{
    // Size is that of the left file. The right one has 0x3000 + 600 - 0x40 = 12824 bytes.
    static constexpr std::uint64_t Size = 0x3000, Inserted = 600, InsertAt = 0x800, ChangeAt = 0x1400,
                                   DeleteAt = 0x2000, Deleted = 0x40;
    std::vector<std::uint8_t> left, right;

    ComparedFiles()
    {
        // A fixed seed gives the same files on each run; the generator's sequence is laid down by
        // the C++ standard.
        std::mt19937 rng(11);
        for (std::uint64_t i = 0; i < Size; ++i)
            left.push_back(std::uint8_t(rng() & 0x7F));
        right.assign(left.begin(), left.begin() + InsertAt);
        for (std::uint64_t i = 0; i < Inserted; ++i)
            right.push_back(std::uint8_t(0x80 | (rng() & 0x7F)));
        // Copies the rest of the left file without the deleted range. The 16 changed bytes get
        // their top bit flipped, so each differs from its original and from any byte of the left
        // file.
        for (std::uint64_t i = InsertAt; i < Size; ++i)
            if (i < DeleteAt || i >= DeleteAt + Deleted)
                right.push_back(i >= ChangeAt && i < ChangeAt + 16 ? std::uint8_t(left[i] ^ 0x80) : left[i]);
    }
    // The deletion could not sit one byte earlier or later.
    bool Unambiguous() const
    {
        // Removing the same number of bytes one place earlier gives the same result exactly when
        // the byte before the range equals the last one in it; one place later, when the first
        // equals the one after it. If neither holds, the alignment has one answer to check
        // against.
        return left[DeleteAt - 1] != left[DeleteAt + Deleted - 1] && left[DeleteAt] != left[DeleteAt + Deleted];
    }
    /// The right file's offset aligned with the left file's offset x.
    static std::uint64_t Right(std::uint64_t x)
    {
        // With 600 = 0x258, 0x1400 maps to 0x1658. The deleted bytes 0x2000 to 0x203f have no
        // partner and share 0x2258, the place where the gap closed, which is also the partner of
        // 0x2040.
        if (x < InsertAt)
            return x;
        if (x < DeleteAt)
            return x + Inserted;
        if (x < DeleteAt + Deleted)
            return DeleteAt + Inserted;
        return x + Inserted - Deleted;
    }
    /// The left file's offset aligned with the right file's offset y.
    static std::uint64_t Left(std::uint64_t y)
    {
        // The inserted bytes 0x800 to 0xa57 have no partner and share 0x800. The mapping is no
        // exact inverse of Right: Right(0x2000) is 0x2258, but Left(0x2258) is 0x2040, the first
        // byte after the deletion.
        if (y < InsertAt)
            return y;
        if (y < InsertAt + Inserted)
            return InsertAt;
        if (y < DeleteAt + Inserted)
            return y - Inserted;
        return y - Inserted + Deleted;
    }
};

// A view may hand its focus to a child window, so the window itself and its descendants both
// count. Nothing may have the focus at all, hence the null check.
bool HasFocusIn(wxWindow* window)
{
    wxWindow* focus = wxWindow::FindFocus();
    return focus && (focus == window || window->IsDescendant(focus));
}

TEST_F(WorkspaceTest, ComparedFilesScrollTogetherThroughTheirAlignment)
{
    const ComparedFiles files;
    // Checks the test's own data first: if the deletion could be placed elsewhere, a correct
    // alignment might differ from Right and Left.
    ASSERT_TRUE(files.Unambiguous());
    auto leftAnalysis = testsupport::AnalysisBuilder(files.left, L"left.bin").Build(GetTestApp().GetAnalysisEnvironment());
    auto rightAnalysis =
        testsupport::AnalysisBuilder(files.right, L"right.bin").Build(GetTestApp().GetAnalysisEnvironment());
    ProjectPanel* left = NewPanel(leftAnalysis);
    ProjectPanel* right = NewPanel(rightAnalysis);
    left->CreateViews({});
    right->CreateViews({});
    // Pairing the workspaces makes each analysis compare itself with the other.
    left->SetPartner(right);
    right->SetPartner(left);
    leftAnalysis->Run();
    rightAnalysis->Run();
    guitest::Flush();
    // Without a comparison there is no alignment to follow, and the waits below would fail with a
    // less clear message.
    ASSERT_TRUE(leftAnalysis->HasAnnotation(Tag("DIFF")));
    ASSERT_TRUE(rightAnalysis->HasAnnotation(Tag("DIFF")));

    // With notification the partner switches too, which is why both sides have a hex view to fetch
    // below.
    left->SwitchView(VIEW_HEXA, true, true);
    guitest::Flush();
    auto* leftView = dynamic_cast<FileView*>(left->GetCurrentView());
    auto* rightView = dynamic_cast<FileView*>(right->GetCurrentView());
    ASSERT_NE(leftView, nullptr);
    ASSERT_NE(rightView, nullptr);
    EXPECT_EQ(rightView->GetViewId(), VIEW_HEXA);
    HubRecorder leftHub(left->GetAnalysisId());

    ConfigStore* cache = GetTestApp().GetCache();
    bool syncWas = true;
    // Remembers both the value and whether there was one, so that the end can restore a missing
    // entry as missing.
    const bool hadSync = cache->Read("Diff/SyncDiffScroll", &syncWas);
    cache->Write("Diff/SyncDiffScroll", true);

    // Sends real key presses, which go to whatever window has the focus; that is why each use is
    // preceded by a wait for the focus.
    wxUIActionSimulator sim;
    // Pages down with the keyboard on one side until `beyond`; after each
    // key the other side shows the place aligned with where this side went.
    auto scroll = [&](FileView* view, FileView* follower, std::uint64_t (*aligned)(std::uint64_t),
                      std::uint64_t beyond) {
        view->SetFocus();
        ASSERT_TRUE(guitest::WaitFor([&] { return HasFocusIn(view); }));
        std::set<std::uint64_t> seen;
        // The limit of 200 keys ends the loop if the view stops short of the target; the check
        // after the loop then reports it.
        for (int key = 0; key < 200 && view->GetCurrentOffset() < beyond; ++key) {
            const std::uint64_t before = view->GetCurrentOffset();
            sim.Char(WXK_PAGEDOWN);
            ASSERT_TRUE(guitest::WaitFor([&] {
                // Both conditions are needed: the partner is aligned before the key has any
                // effect, so waiting for the alignment alone would succeed at once.
                return view->GetCurrentOffset() != before &&
                       follower->GetCurrentOffset() == aligned(view->GetCurrentOffset());
            })) << "at " << view->GetCurrentOffset() << " the partner shows " << follower->GetCurrentOffset();
            seen.insert(view->GetCurrentOffset());
        }
        ASSERT_GE(view->GetCurrentOffset(), beyond);
        // Several distinct stops show that the region was paged through and not crossed in one
        // jump.
        EXPECT_GT(seen.size(), 3u);
    };
    // Pages on to 0x2040, the first byte after the deletion, and so past the insertion, the
    // changed bytes and the deletion.
    scroll(leftView, rightView, &ComparedFiles::Right, ComparedFiles::DeleteAt + ComparedFiles::Deleted);
    EXPECT_EQ(right->GetCurrentOffset(), ComparedFiles::Right(left->GetCurrentOffset()));
    // The partner followed without moving this side back.
    guitest::Flush();
    // The recorder sees moves carrying the left analysis id; none of them may come from the right
    // workspace.
    for (const Seen& seen : leftHub.Of(EVT_LOCATION_CHANGED))
        EXPECT_NE(seen.object, right);

    // From the other side, through the inserted bytes, back to the start.
    rightView->SetFocus();
    ASSERT_TRUE(guitest::WaitFor([&] { return HasFocusIn(rightView); }));
    sim.Char(WXK_HOME);
    ASSERT_TRUE(guitest::WaitFor([&] { return rightView->GetCurrentOffset() == 0 && leftView->GetCurrentOffset() == 0; }));
    // Pages on to 0xa58, the end of the inserted bytes. While the right side is inside them, the
    // left one has to stand still at 0x800.
    scroll(rightView, leftView, &ComparedFiles::Left, ComparedFiles::InsertAt + ComparedFiles::Inserted);

    // Switched off, a move leaves the partner where it is.
    cache->Write("Diff/SyncDiffScroll", false);
    const std::uint64_t leftShown = leftView->GetCurrentOffset();
    const std::uint64_t before = rightView->GetCurrentOffset();
    sim.Char(WXK_PAGEDOWN);
    ASSERT_TRUE(guitest::WaitFor([&] { return rightView->GetCurrentOffset() != before; }));
    // Gives a move of the partner the chance to arrive; without the flush the comparison could
    // pass merely because it came too early.
    guitest::Flush();
    EXPECT_EQ(leftView->GetCurrentOffset(), leftShown);

    if (hadSync)
        cache->Write("Diff/SyncDiffScroll", syncWas);
    else
        cache->DeleteEntry("Diff/SyncDiffScroll");
    left->SetPartner(nullptr);
    right->SetPartner(nullptr);
}

// ---------------------------------------------------------------------------
// Busy checks and focus

TEST_F(WorkspaceTest, SwitchingToAWorkspaceFocusesItsViewAndAnnouncesIt)
{
    ProjectPanel* panel = NewPanel(MemoryAnalysis(64));
    // Delivers what creating the workspace queued, so that the single change event below comes
    // from the switch.
    guitest::Flush();
    HubRecorder hub(panel->GetAnalysisId());
    // The view did not change, yet the workspace announces it again, so listeners can adjust to
    // the workspace now in front.
    PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, panel->GetAnalysisId()));
    guitest::Flush();
    const auto changed = hub.Of(EVT_VIEW_CHANGED);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].value, VIEW_SUMMARY);
    EXPECT_EQ(changed[0].object, panel);
}


// ---------------------------------------------------------------------------
// Edits: the bytes never change under a run

std::uint8_t ByteAt(const std::shared_ptr<zefra::Analysis>& analysis, std::uint64_t offset)
{
    // The offset must lie inside the file, since the result of Read is used unchecked.
    return *analysis->GetFile()->Read(offset, 1);
}

bool HasLabel(const std::shared_ptr<zefra::Analysis>& analysis)
{
    // Creates the annotation when there is none, so an analysis without labels gives an empty list
    // to look at instead of null.
    const auto labels = analysis->GetOrCreate<zefra::UserLabels>();
    return labels->begin() != labels->end();
}

TEST_F(WorkspaceTest, EditsWaitInOrderForARunAndAreMadeWhenItEnds)
{
    const fs::path path = WriteFile("edits-wait.bin", 64);
    const std::vector<char> onDisk = ReadBytes(path);
    auto analysis = OpenAnalysis(path);
    ProjectPanel* panel = NewPanel(analysis, false);
    const std::uint8_t old = ByteAt(analysis, 4);
    // Arms the check at the end: with the option gone, reading false later means that a new run
    // was requested.
    analysis->RemoveOption("run_from_script");

    {
        // Keeps the analysis in a run until Release is called, so the edits below surely meet a
        // running one.
        HeldRun run(analysis);
        using R = ViewHost::EditResult;
        EXPECT_EQ(panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(4, std::vector<std::uint8_t>{0xAA}),
                                   "write refused"),
                  R::Waiting);
        // Leaves the bytes alone, but an older edit waits: it keeps its turn.
        EXPECT_EQ(panel->ApplyEdit(std::make_shared<zefra::UserLabelOperation>(0x10, L"here"), ""), R::Waiting);
        // Queued behind the label, so it undoes the label once its turn comes, not the last edit
        // made at this moment.
        EXPECT_EQ(panel->StepHistory(ViewHost::HistoryStep::Undo), R::Waiting);
        EXPECT_EQ(panel->GetWaitingEdits(), 3u);
        // The window goes on meanwhile; nothing is made while the run lasts.
        for (int i = 0; i < 5; ++i) {
            guitest::Flush();
            wxMilliSleep(60);
        }
        EXPECT_EQ(ByteAt(analysis, 4), old);
        EXPECT_FALSE(HasLabel(analysis));
        EXPECT_EQ(panel->GetWaitingEdits(), 3u);
        run.Release();
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetWaitingEdits() == 0; }));
    // Write, label, then the undo of the label: in the order asked.
    EXPECT_EQ(ByteAt(analysis, 4), 0xAA);
    EXPECT_FALSE(HasLabel(analysis));
    // Two operations are recorded but one is applied: the undone label stays in the list so that
    // it can be redone.
    EXPECT_EQ(analysis->GetUndoRedoManager().GetAppliedCount(), 1u);
    EXPECT_EQ(analysis->GetUndoRedoManager().GetOperations().size(), 2u);
    // One run again for the burst, and the disk copy waits for a save.
    EXPECT_FALSE(analysis->GetOptionBool("run_from_script", true));
    EXPECT_EQ(ReadBytes(path), onDisk);
}

TEST_F(WorkspaceTest, EditsWithoutARunAreMadeAtOnceAndUndoneToTheOldBytes)
{
    auto analysis = MemoryAnalysis(32);
    ProjectPanel* panel = NewPanel(analysis, false);
    const std::uint8_t old = ByteAt(analysis, 3);
    using R = ViewHost::EditResult;

    analysis->RemoveOption("run_from_script");
    EXPECT_EQ(panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(3, std::vector<std::uint8_t>{0x5A}), ""),
              R::Done);
    EXPECT_EQ(ByteAt(analysis, 3), 0x5A);
    // A changed byte makes the results out of date, so the edit requests a run by setting the
    // option to false.
    EXPECT_FALSE(analysis->GetOptionBool("run_from_script", true));
    EXPECT_EQ(panel->StepHistory(ViewHost::HistoryStep::Undo), R::Done);
    EXPECT_EQ(ByteAt(analysis, 3), old);
    EXPECT_EQ(panel->StepHistory(ViewHost::HistoryStep::Redo), R::Done);
    EXPECT_EQ(ByteAt(analysis, 3), 0x5A);
    EXPECT_EQ(panel->StepHistory(ViewHost::HistoryStep::Undo), R::Done);
    // Nothing left to undo; a write past the end is refused; neither runs.
    analysis->RemoveOption("run_from_script");
    EXPECT_EQ(panel->StepHistory(ViewHost::HistoryStep::Undo), R::Refused);
    // Two bytes at offset 31 would end at 33 in a file of 32. The write is refused as a whole, not
    // cut short.
    EXPECT_EQ(panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(31, std::vector<std::uint8_t>{1, 2}), ""),
              R::Refused);
    EXPECT_TRUE(analysis->GetOptionBool("run_from_script", true));
    EXPECT_EQ(ByteAt(analysis, 3), old);
    EXPECT_EQ(panel->GetWaitingEdits(), 0u);
}

TEST_F(WorkspaceTest, ARunOfTheComparedFileHoldsByteEditsButNotOtherEdits)
{
    ProjectPanel* left = NewPanel(MemoryAnalysis(64), false);
    ProjectPanel* right = NewPanel(MemoryAnalysis(64), false);
    left->SetPartner(right);
    right->SetPartner(left);
    using R = ViewHost::EditResult;
    {
        // The run belongs to the partner, not to the edited file. It compares itself with the left
        // file and so may be reading its bytes.
        HeldRun run(right->GetAnalysis());
        // A label does not touch the bytes and nothing older is waiting, so it is made at once.
        EXPECT_EQ(left->ApplyEdit(std::make_shared<zefra::UserLabelOperation>(0x8, L"label"), ""), R::Done);
        EXPECT_EQ(left->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(0, std::vector<std::uint8_t>{0xEE}),
                                  ""),
                  R::Waiting);
        // Saving or closing now would lose the waiting edit.
        guitest::ModalAnswerer answerer(wxID_OK);
        // Refused although the left analysis is not running itself: the waiting edit alone is
        // reason enough, and the user is told to wait.
        EXPECT_FALSE(left->CanClose(true));
        ASSERT_EQ(answerer.GetMessages().size(), 1u);
        EXPECT_EQ(answerer.GetMessages()[0].text, "Please wait till analysis is done.");
        run.Release();
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return left->GetWaitingEdits() == 0; }));
    EXPECT_EQ(ByteAt(left->GetAnalysis(), 0), 0xEE);
    left->SetPartner(nullptr);
    right->SetPartner(nullptr);
}

TEST_F(WorkspaceTest, AWaitingEditRefusedLaterSaysSo)
{
    auto analysis = MemoryAnalysis(16);
    ProjectPanel* panel = NewPanel(analysis, false);
    guitest::ModalAnswerer answerer(wxID_OK);
    {
        HeldRun run(analysis);
        // Two bytes at offset 15 do not fit into 16, but the call still answers Waiting: whether
        // an edit is possible is found out when it is made. The text is kept with the edit and
        // shown if it fails then.
        EXPECT_EQ(panel->ApplyEdit(std::make_shared<zefra::FileWriteOperation>(15, std::vector<std::uint8_t>{1, 2}),
                                   "could not write"),
                  ViewHost::EditResult::Waiting);
        run.Release();
    }
    ASSERT_TRUE(guitest::WaitFor([&] { return panel->GetWaitingEdits() == 0; }));
    guitest::Flush();
    ASSERT_EQ(answerer.GetMessages().size(), 1u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "could not write");
    // A refused edit must not enter the history, or undo would try to take back a change that was
    // never made.
    EXPECT_TRUE(analysis->GetUndoRedoManager().GetOperations().empty());
}

TEST_F(WorkspaceTest, MenusAreBuiltWithTheirTitlesWithoutShowingThem)
{
    auto analysis = MemoryAnalysis(64);
    ProjectPanel* panel = NewPanel(analysis, false);
    analysis->Select(zefra::SelectedRange(0x10, 0x18));
    const testsupport::TestNote named(0x4, 2, zefra::NoteCategory(0), L"a name");
    // A note with a name gives its menu that name as title; the annotation holding it may be null.
    EXPECT_EQ(panel->CreateContextMenu(nullptr, &named, 0x4, false)->GetTitle(), "a name");
    // The title shows the range with its end excluded, as the second bracket says: 0x10 to 0x18
    // covers eight bytes.
    EXPECT_EQ(panel->CreateSelectionMenu()->GetTitle(),
              wxString::Format("SELECTION: [%s-%s[", FormatAddress(0x10, analysis, true),
                               FormatAddress(0x18, analysis, true)));
    EXPECT_EQ(panel->CreateAddressMenu(0x20, false, 0)->GetTitle(), wxString(analysis->ppa(0x20, false, false)));
}

} // namespace

} // namespace workspace_test
