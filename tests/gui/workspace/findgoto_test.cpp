// Find and goto in the workspace: a real search run and the walk through its
// matches with the wrap-around messages, the goto dialog and its recent
// texts, and the "." key of the file views that goes to the last edit.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/data/search.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/dialogs/finddialog.h"
#include "gui/dialogs/gotodialog.h"
#include "gui/toolkit/addressctrl.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/guitest.h"
#include "tests/support/statuslog.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textentry.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace findgoto_test {

namespace {

// The file built below is zero everywhere else, so this pattern occurs only where it is planted.
// Its four bytes are also the selection size the walk expects at each match.
constexpr std::uint8_t kNeedle[] = {0xC0, 0xFF, 0xEE, 0x11};
// In ascending order, since the walk below expects the first and last entries as the wrap targets.
// Another entry changes the "3 matches found" text and the steps of the walk.
constexpr zefra::Address kMatches[] = {0x10, 0x40, 0x80};

// Zeros with the needle at each of kMatches.
std::shared_ptr<zefra::Analysis> NeedleAnalysis()
{
    std::vector<std::uint8_t> bytes(0x4000, 0);
    // Nothing checks the bounds of the copy: a place must leave room for the whole needle, so in
    // 0x4000 bytes the last usable one is 0x3FFC.
    for (zefra::Address at : kMatches)
        std::copy(std::begin(kNeedle), std::end(kNeedle), bytes.begin() + std::ptrdiff_t(at));
    return testsupport::AnalysisBuilder(std::move(bytes), L"needles.bin").Build(GetTestApp().GetAnalysisEnvironment());
}

// Reads the annotation without creating it. If it is absent or of another class, the cast gives
// null and the result is a default range.
zefra::SelectedRange SelectionOf(zefra::Analysis& analysis)
{
    const auto selected = std::dynamic_pointer_cast<zefra::Selected>(analysis.GetAnnotation(zefra::MakeTag("SEL")));
    return selected ? selected->GetLastSelection() : zefra::SelectedRange();
}

// Looks for the whole text anywhere in the log. The checks on messages.back() are stricter: they
// ask what the status line said last.
bool Logged(const StatusLog& log, const wxString& text)
{
    return std::find(log.messages.begin(), log.messages.end(), text) != log.messages.end();
}

// Notes the end of a run of one analysis.
class RunWatcher
{
public:
    // Bound on the application but filtered by the analysis id, so the end of another analysis's
    // run does not count. A watcher has to exist before the run is started, or it can miss the
    // event.
    explicit RunWatcher(int id) : m_id(id) { GetTestApp().Bind(EVT_ANALYSIS_FINISHED, &RunWatcher::OnFinished, this, id); }
    // The arguments have to match those of Bind() for the handler to be found. Without this the
    // application would go on calling a destroyed watcher.
    ~RunWatcher() { GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, &RunWatcher::OnFinished, this, m_id); }

    // Set once and never cleared, so each run to wait for needs a watcher of its own.
    bool finished = false;

private:
    void OnFinished(AnalysisEvent& event)
    {
        // Lets the event go on to the handlers bound earlier. Without it the watcher would swallow
        // the event and change what it observes.
        event.Skip();
        finished = true;
    }

    int m_id;
};

class FindGotoTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Searches run on the application's analysis thread, as in use.
        GetTestApp().EnsureMainWindow();
        // Narrow enough for lines of 16 bytes.
        m_frame = new wxFrame(nullptr, wxID_ANY, "find and goto", wxDefaultPosition, wxSize(560, 500));
        m_frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        m_frame->Show();
    }

    void TearDown() override
    {
        // Destroys the panel too, as a child of the frame, so the pointer from NewPanel() is valid
        // only until here. Destroying a frame is deferred to later event processing, hence the
        // flush that follows.
        m_frame->Destroy();
        guitest::Flush();
        // What a search left in this cache group must not reach the next test.
        GetTestApp().GetCache()->DeleteGroup("GUI/Find");
    }

    // A workspace with every view, showing the hexadecimal view, after a
    // complete run of its analysis.
    ProjectPanel* NewPanel(std::shared_ptr<zefra::Analysis> analysis)
    {
        // Has to come before the std::move() in the next statement, which empties the pointer. The
        // caller keeps its own reference and can inspect the analysis afterwards.
        analysis->Run();
        auto* panel = new ProjectPanel(&GetTestApp(), std::move(analysis), m_frame, nullptr, wxDefaultSize, false);
        m_frame->GetSizer()->Add(panel, 1, wxEXPAND);
        // The frame is already shown, and adding to its sizer alone gives the panel no size. The
        // views need a real size for their displayed range to mean something.
        m_frame->Layout();
        panel->CreateViews({});
        panel->SwitchView(VIEW_HEXA, true, true);
        guitest::Flush();
        return panel;
    }

    // Searches with `needle` on the find dialog's raw-bytes page and waits
    // for the run that takes the matches up.
    static void Search(ProjectPanel* panel, const wxString& needle, StatusLog& log, int answer = wxID_OK)
    {
        // Tells a search that showed the find dialog from one that showed none or another dialog.
        // It is checked once Find() has returned.
        bool sawDialog = false;
        guitest::ModalAnswerer answerer([&](wxDialog* dialog) {
            auto* find = dynamic_cast<FindDialog*>(dialog);
            sawDialog = find != nullptr;
            if (find && answer == wxID_OK) {
                EXPECT_NE(find->GetPattern(), nullptr);
                EXPECT_EQ(find->GetParent(), panel);
            }
            return answer;
        });
        // Cleared before the search starts, so that later checks on the log see only the messages
        // of this search and not those of an earlier one.
        log.messages.clear();
        // Created before Find() because the run it starts may end at any moment after that. A
        // cancelled search is waited for in the same way, so it too must end in a run.
        RunWatcher run(panel->GetAnalysisId());
        panel->Find(needle, FindDialog::RawBytes);
        EXPECT_TRUE(sawDialog);
        EXPECT_TRUE(guitest::WaitFor([&] { return run.finished; }));
        guitest::Flush();
    }

    wxFrame* m_frame = nullptr;
};

// ---------------------------------------------------------------------------
// Find

TEST_F(FindGotoTest, MatchesAreWalkedBothWaysAndWrapWithAMessage)
{
    auto analysis = NeedleAnalysis();
    ProjectPanel* panel = NewPanel(analysis);
    StatusLog log;

    // Nothing searched yet.
    panel->FindNext();
    EXPECT_EQ(log.messages.back(), "no match found");
    panel->FindPrev();
    EXPECT_EQ(log.messages.back(), "no match found");
    // The offset is signed so that -1 can stand for no match, which no file address can equal.
    EXPECT_EQ(panel->GetLastMatch(), -1);

    // The search selects the first match at or after the place shown.
    panel->ViewAs(0x70, VIEW_HEXA, true, false);
    // The view may not start exactly at 0x70, so this checks what the test relies on: a place
    // after the match at 0x40 and not after the one at 0x80, which makes 0x80 the first match from
    // here.
    ASSERT_GT(panel->GetCurrentOffset(), 0x40u);
    ASSERT_LE(panel->GetCurrentOffset(), 0x80u);
    Search(panel, "C0 FF EE 11", log);
    EXPECT_TRUE(Logged(log, "3 matches found"));
    EXPECT_EQ(panel->GetLastMatch(), 0x80);
    EXPECT_EQ(SelectionOf(*analysis).GetStart(), 0x80u);
    // The end is exclusive: 0x80 plus the four bytes of the needle gives 0x84.
    EXPECT_EQ(SelectionOf(*analysis).GetEnd(), 0x84u);

    struct Step
    {
        bool next;
        zefra::Address match;
        // An empty text is still a message: a step that does not wrap has to clear what a previous
        // wrap left on the status line.
        const char* message; // the last status text
    };
    // Each step starts from the match the previous one reached, and the first from 0x80, where the
    // search left off, so the order of the rows matters. For example, next from 0x80 wraps to
    // 0x10, while previous from 0x10 wraps to 0x80.
    const Step steps[] = {
        {true, 0x10, "reached EOF, searching from beginning of file"},
        {true, 0x40, ""},
        {true, 0x80, ""},
        {false, 0x40, ""},
        {false, 0x10, ""},
        {false, 0x80, "reached SOF, searching from end of file"},
        {true, 0x10, "reached EOF, searching from beginning of file"},
    };
    for (const Step& step : steps) {
        // Read before the step moves, for the failure text only.
        const std::int64_t from = panel->GetLastMatch();
        log.messages.clear();
        step.next ? panel->FindNext() : panel->FindPrev();
        const std::string where = (step.next ? "next from " : "previous from ") + std::to_string(from);
        EXPECT_EQ(panel->GetLastMatch(), std::int64_t(step.match)) << where;
        EXPECT_EQ(SelectionOf(*analysis).GetStart(), step.match) << where;
        EXPECT_EQ(SelectionOf(*analysis).GetSize(), sizeof kNeedle) << where;
        ASSERT_FALSE(log.messages.empty()) << where;
        EXPECT_EQ(log.messages.back(), step.message) << where;
        // The match is on the page of the view in front.
        auto* view = dynamic_cast<FileView*>(panel->GetCurrentView());
        ASSERT_NE(view, nullptr);
        const auto [begin, end] = view->GetDisplayedRange();
        // The displayed range is half-open: a match at `end` would be just below the page.
        EXPECT_TRUE(step.match >= begin && step.match < end) << where;
    }
}

TEST_F(FindGotoTest, ASearchWithoutMatchesOrACancelledOneLeavesNothingToWalk)
{
    auto analysis = NeedleAnalysis();
    ProjectPanel* panel = NewPanel(analysis);
    StatusLog log;

    Search(panel, "C0 FF EE 11", log);
    // The new panel shows the start of the file, so the first match at or after that place is
    // 0x10.
    ASSERT_EQ(panel->GetLastMatch(), 0x10);

    Search(panel, "AB CD EF", log);
    EXPECT_TRUE(Logged(log, "0 matches found"));
    // The new search drops the matches of the old one even though it found none itself; 0x10 must
    // not stay current.
    EXPECT_EQ(panel->GetLastMatch(), -1);
    log.messages.clear();
    panel->FindNext();
    EXPECT_EQ(log.messages.back(), "no match found");

    // Cancelling searches again with the empty pattern: the status line is
    // cleared and the matches are gone.
    Search(panel, "C0 FF EE 11", log);
    ASSERT_EQ(panel->GetLastMatch(), 0x10);
    Search(panel, "C0 FF EE 11", log, wxID_CANCEL);
    // Search() emptied the log first, so a match count here could only come from the cancelled
    // search.
    EXPECT_FALSE(Logged(log, "3 matches found"));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "");
    log.messages.clear();
    panel->FindPrev();
    EXPECT_EQ(log.messages.back(), "no match found");
}

// ---------------------------------------------------------------------------
// Goto

class GotoAnswer
{
public:
    // Types `text` into the goto dialog and answers `answer`.
    GotoAnswer(const wxString& text, int answer = wxID_OK)
        : m_answerer([this, text, answer](wxDialog* dialog) {
              // Any other dialog is cancelled, so it cannot block the test. The cast to int gives
              // both returns of the lambda one type.
              auto* gotoDialog = dynamic_cast<GotoDialog*>(dialog);
              if (!gotoDialog)
                  return int(wxID_CANCEL);
              title = gotoDialog->GetTitle();
              gotoDialog->GetAddressCtrl()->entry->SetValue(text);
              guitest::Flush();
              return answer;
          })
    {
    }
    // Stays empty if no goto dialog appeared. Declared before the answerer whose callback writes
    // it, so it is built earlier and destroyed later.
    wxString title;

private:
    // Answers dialogs for as long as this object lives, which is why the tests put each GotoAnswer
    // in a block or a loop body.
    guitest::ModalAnswerer m_answerer;
};

TEST_F(FindGotoTest, GotoShowsTheAddressAndRemembersWhatLedThere)
{
    ProjectPanel* panel = NewPanel(NeedleAnalysis());

    {
        GotoAnswer answer("  #1230 ");
        panel->Goto();
        EXPECT_EQ(answer.title, "Goto");
    }
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_HEXA);
    EXPECT_EQ(panel->GetCurrentOffset(), 0x1230u);
    // The text is remembered without the blanks typed around it.
    EXPECT_EQ(panel->GetGotoHistory(), std::vector<std::string>{"#1230"});
    EXPECT_EQ(panel->GetBackHistory().front().address, 0u);

    // Cancelled, or a text that leads nowhere: no move, nothing remembered.
    for (const auto& [text, answerId] : {std::pair{"#40", wxID_CANCEL}, std::pair{"nowhere", wxID_OK}}) {
        // The first pair has a valid address but is cancelled, the second is accepted but is no
        // address, so each reason for staying put is tested alone.
        GotoAnswer answer(text, answerId);
        panel->Goto();
        EXPECT_EQ(panel->GetCurrentOffset(), 0x1230u) << text;
        EXPECT_EQ(panel->GetGotoHistory().size(), 1u) << text;
    }

    // The same text twice keeps one entry, in its place.
    for (const char* text : {"#100", "#1230"}) {
        GotoAnswer answer(text);
        panel->Goto();
    }
    EXPECT_EQ(panel->GetCurrentOffset(), 0x1230u);
    // "#100" went in front of "#1230", and the second "#1230" moved the view but not its entry. A
    // list ordered by last use would be the other way round.
    EXPECT_EQ(panel->GetGotoHistory(), (std::vector<std::string>{"#100", "#1230"}));

    // The 31st different text pushes the oldest out.
    for (int i = 0; i < 28; ++i) {
        // Gives "#200" to "#3b0", 28 new texts which with the two already there fill the list to
        // exactly 30.
        GotoAnswer answer(wxString::Format("#%x", 0x200 + 0x10 * i));
        panel->Goto();
    }
    ASSERT_EQ(panel->GetGotoHistory().size(), 30u);
    EXPECT_EQ(panel->GetGotoHistory().back(), "#1230");
    {
        GotoAnswer answer("#3000");
        panel->Goto();
    }
    ASSERT_EQ(panel->GetGotoHistory().size(), 30u);
    EXPECT_EQ(panel->GetGotoHistory().front(), "#3000");
    // "#1230" is the one dropped although it was used after "#100": age counts from when a text
    // first entered the list.
    EXPECT_EQ(panel->GetGotoHistory().back(), "#100");
    EXPECT_EQ(panel->GetCurrentOffset(), 0x3000u);
}

// ---------------------------------------------------------------------------
// The "." key

bool Char(wxWindow* view, int key)
{
    // Hands the view a made-up character event directly, so the result does not depend on keyboard
    // focus. The return value is false when no handler takes the key or when one skips it.
    wxKeyEvent event(wxEVT_CHAR);
    event.m_keyCode = key;
    event.m_uniChar = key;
    event.SetEventObject(view);
    const bool handled = view->GetEventHandler()->ProcessEvent(event);
    guitest::Flush();
    return handled;
}

TEST_F(FindGotoTest, DotGoesToTheNewestEditWithAPlace)
{
    auto analysis = NeedleAnalysis();
    ProjectPanel* panel = NewPanel(analysis);
    StatusLog log;

    // The key counts as handled even with nothing to go to.
    EXPECT_TRUE(Char(panel->GetCurrentView(), '.'));
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.back(), "No last modification");
    EXPECT_EQ(panel->GetCurrentOffset(), 0u);

    auto& undo = analysis->GetUndoRedoManager();
    // The later edit has the higher address here and a different size, four bytes against two, so
    // going to the wrong one shows in both start and size.
    ASSERT_TRUE(undo.Do(std::make_shared<zefra::FileWriteOperation>(0x600, std::vector<std::uint8_t>{1, 2, 3, 4})));
    ASSERT_TRUE(undo.Do(std::make_shared<zefra::FileWriteOperation>(0x2345, std::vector<std::uint8_t>{5, 6})));
    const auto newest = undo.GetOperations().back();
    // An operation may have no place in the file; the key could not go to such a one, so the test
    // first makes sure the newest has an address.
    ASSERT_NE(newest->GetStart(), zefra::kNoAddress);
    guitest::Flush();

    log.messages.clear();
    EXPECT_TRUE(Char(panel->GetCurrentView(), '.'));
    EXPECT_EQ(SelectionOf(*analysis).GetStart(), newest->GetStart());
    EXPECT_EQ(SelectionOf(*analysis).GetSize(), newest->GetSize());
    EXPECT_EQ(panel->GetCurrentViewId(), VIEW_HEXA);
    auto* view = dynamic_cast<FileView*>(panel->GetCurrentView());
    ASSERT_NE(view, nullptr);
    const auto [begin, end] = view->GetDisplayedRange();
    EXPECT_TRUE(newest->GetStart() >= begin && newest->GetStart() < end);
    // The move entered the navigation history: Backspace returns.
    EXPECT_TRUE(Char(view, WXK_BACK));
    EXPECT_EQ(panel->GetCurrentOffset(), 0u);
    EXPECT_FALSE(Logged(log, "No last modification"));
}

} // namespace

} // namespace findgoto_test
