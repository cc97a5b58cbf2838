/*
 * Checks how events travel through the hub: which handlers they reach by type and id, whether
 * their data survives the trip, and on which thread they arrive. Each test binds HubListener
 * objects whose lambdas record into local variables, sends events with PostToHub or QueueToHub,
 * and lets the event loop run through guitest before it compares the recordings. The variables are
 * declared before the listeners that capture them, so the listeners unbind first when the test
 * ends.
 */
#include "gui/app/events.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace events_test {

namespace {

// Binds on the hub for the test's lifetime and unbinds afterwards.
template <class Event>
class HubListener
{
public:
    HubListener(wxEventType type, int id, std::function<void(Event&)> fn)
        : m_type(type), m_id(id), m_fn(std::move(fn))
    {
        GetHub()->Bind(wxEventTypeTag<Event>(m_type), &HubListener::On, this, m_id);
    }
    // Unbind finds the handler only by the same type, method, object and id as in Bind, which is
    // why type and id are kept. A handler left bound would be called on a destroyed listener.
    ~HubListener() { GetHub()->Unbind(wxEventTypeTag<Event>(m_type), &HubListener::On, this, m_id); }

private:
    void On(Event& event)
    {
        // Without Skip the first matching handler would end the processing, and other listeners of
        // the same event would not run.
        event.Skip();
        m_fn(event);
    }
    wxEventType m_type;
    int m_id;
    std::function<void(Event&)> m_fn;
};

TEST(Hub, AnalysisEventsReachOnlyTheirOwnId)
{
    std::vector<int> first, second, any;
    HubListener<AnalysisEvent> a(EVT_ANALYSIS_FINISHED, 17, [&](AnalysisEvent& e) { first.push_back(e.GetValue()); });
    HubListener<AnalysisEvent> b(EVT_ANALYSIS_FINISHED, 18, [&](AnalysisEvent& e) { second.push_back(e.GetValue()); });
    // wxID_ANY matches both ids, so this listener records 17 and then 18.
    HubListener<AnalysisEvent> c(EVT_ANALYSIS_FINISHED, wxID_ANY, [&](AnalysisEvent& e) { any.push_back(e.GetId()); });

    PostToHub(AnalysisEvent(EVT_ANALYSIS_FINISHED, 17, 5));
    QueueToHub(new AnalysisEvent(EVT_ANALYSIS_FINISHED, 18, 6));
    guitest::Flush();

    EXPECT_EQ(first, std::vector<int>{5});
    EXPECT_EQ(second, std::vector<int>{6});
    EXPECT_EQ(any, (std::vector<int>{17, 18}));
}

TEST(Hub, TwoHandlersOfOneTypeAndIdBothRun)
{
    int runs = 0;
    HubListener<wxCommandEvent> a(EVT_SETTINGS_CHANGED, wxID_ANY, [&](wxCommandEvent&) { ++runs; });
    HubListener<wxCommandEvent> b(EVT_SETTINGS_CHANGED, wxID_ANY, [&](wxCommandEvent&) { ++runs; });
    PostToHub(wxCommandEvent(EVT_SETTINGS_CHANGED, 0));
    guitest::Flush();
    EXPECT_EQ(runs, 2);
}

TEST(Hub, ProgressAndPayloadSurviveCopyAndQueue)
{
    std::vector<int> progress;
    std::vector<std::uint32_t> tags;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
    HubListener<AnalysisEvent> p(EVT_ANALYSIS_PROGRESS, 3, [&](AnalysisEvent& e) { progress.push_back(e.GetProgress()); });
    HubListener<AnnotationEvent> t(EVT_ANNOTATION_FINISHED, 3, [&](AnnotationEvent& e) { tags.push_back(e.GetTag()); });
    HubListener<NavigationEvent> n(EVT_LOCATION_CHANGED, 3, [&](NavigationEvent& e) { moves.emplace_back(e.GetStart(), e.GetEnd()); });

    AnalysisEvent copied(EVT_ANALYSIS_PROGRESS, 3);
    copied.SetProgress(200);
    PostToHub(copied);
    auto* queued = new AnalysisEvent(EVT_ANALYSIS_PROGRESS, 3);
    // Like 200 above, 255 does not fit a signed byte: there 200 would come back as -56.
    queued->SetProgress(255);
    QueueToHub(queued);
    PostToHub(AnnotationEvent(EVT_ANNOTATION_FINISHED, 3, 0x53594D53u));
    // Both addresses need more than 32 bits; cut to 32 they would arrive as 0 and 0x10.
    PostToHub(NavigationEvent(EVT_LOCATION_CHANGED, 3, 0x1'0000'0000ull, 0x1'0000'0010ull));
    guitest::Flush();

    EXPECT_EQ(progress, (std::vector<int>{200, 255}));
    EXPECT_EQ(tags, std::vector<std::uint32_t>{0x53594D53u});
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].first, 0x1'0000'0000ull);
    EXPECT_EQ(moves[0].second, 0x1'0000'0010ull);
}

TEST(Hub, EventsQueuedFromOtherThreadsArriveInOrderOnTheGuiThread)
{
    std::vector<int> seen;
    bool onGuiThread = true;
    HubListener<AnalysisEvent> a(EVT_ANALYSIS_STARTED, 9, [&](AnalysisEvent& e) {
        seen.push_back(e.GetValue());
        // One call off the main thread leaves the flag false for good.
        onGuiThread = onGuiThread && wxThread::IsMain();
    });
    std::thread worker([] {
        for (int i = 0; i < 100; ++i)
            QueueToHub(new AnalysisEvent(EVT_ANALYSIS_STARTED, 9, i));
    });
    worker.join();
    // Stops the test on a shortfall, so that the loop below cannot index past the end.
    ASSERT_TRUE(guitest::WaitFor([&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(onGuiThread);
}

} // namespace

} // namespace events_test
