// Answers of background work reach their owner on the GUI thread only while
// it lives and only for its latest request; dropped answers are freed.
#include "gui/toolkit/latestreply.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace latestreply_test {

namespace {

// An answer that tells when it is freed.
struct Answer
{
    int value;
};

class LatestReply : public testing::Test
{
protected:
    void SetUp() override { m_frame = new wxFrame(nullptr, wxID_ANY, "owner"); }
    void TearDown() override
    {
        if (m_frame)
            m_frame->Destroy();
        guitest::Flush();
    }

    // Delivers `value` through `ticket` from a worker thread, as the owners'
    // workers do; the answer's life is watched through `watch`.
    void DeliverFromWorker(const LatestReplies::Ticket& ticket, int value, std::weak_ptr<Answer>& watch)
    {
        auto answer = std::make_shared<Answer>(Answer{value});
        watch = answer;
        std::thread([this, ticket, answer = std::move(answer)]() mutable {
            ticket.Deliver([this, answer = std::move(answer)] { m_applied.push_back(answer->value); });
        }).join();
    }

    wxFrame* m_frame = nullptr;
    std::vector<int> m_applied;
};

TEST_F(LatestReply, OnlyTheLatestRequestsAnswerIsAppliedAndOnlyOnce)
{
    LatestReplies replies(m_frame);
    const LatestReplies::Ticket first = replies.Next();
    const LatestReplies::Ticket second = replies.Next();
    EXPECT_FALSE(first.IsLatest());
    EXPECT_TRUE(second.IsLatest());
    EXPECT_TRUE(replies.IsLatest(second.GetNumber()));

    std::weak_ptr<Answer> stale, latest;
    DeliverFromWorker(first, 1, stale);
    DeliverFromWorker(second, 2, latest);
    guitest::Flush();
    EXPECT_EQ(m_applied, std::vector<int>{2});
    EXPECT_TRUE(stale.expired()) << "a dropped answer is freed";
    EXPECT_TRUE(latest.expired());

    guitest::Flush();
    EXPECT_EQ(m_applied, std::vector<int>{2}) << "applied once";
}

// An answer already on its way is dropped when a newer request, or a cancel,
// comes before the GUI thread reaches it.
TEST_F(LatestReply, AnAnswerQueuedBeforeANewerRequestIsDropped)
{
    LatestReplies replies(m_frame);
    std::weak_ptr<Answer> watch;
    DeliverFromWorker(replies.Next(), 1, watch);
    replies.Next();
    guitest::Flush();

    DeliverFromWorker(replies.Next(), 2, watch);
    replies.DropAll();
    guitest::Flush();
    EXPECT_TRUE(m_applied.empty());
    EXPECT_TRUE(watch.expired());
}

// The end of a replaced request's worker still reaches a living owner (which
// starts the next one), told that it was replaced; a closed owner's does not.
TEST_F(LatestReply, AFinishReachesTheLivingOwnerAlsoWhenReplaced)
{
    std::vector<std::pair<std::uint64_t, bool>> ends;
    auto replies = std::make_unique<LatestReplies>(m_frame);
    const LatestReplies::Ticket first = replies->Next();
    const LatestReplies::Ticket second = replies->Next();
    for (const LatestReplies::Ticket& ticket : {first, second})
        std::thread([&ends, ticket] {
            ticket.Finish([&ends, number = ticket.GetNumber()](bool latest) { ends.emplace_back(number, latest); });
        }).join();
    guitest::Flush();
    const std::vector<std::pair<std::uint64_t, bool>> expected{{first.GetNumber(), false}, {second.GetNumber(), true}};
    EXPECT_EQ(ends, expected);

    const LatestReplies::Ticket third = replies->Next();
    third.Finish([&ends](bool latest) { ends.emplace_back(0, latest); });
    replies.reset();
    guitest::Flush();
    EXPECT_EQ(ends, expected);
}

TEST_F(LatestReply, AClosedOwnersAnswersAreIgnored)
{
    std::weak_ptr<Answer> queued, late;
    {
        auto replies = std::make_unique<LatestReplies>(m_frame);
        const LatestReplies::Ticket ticket = replies->Next();
        DeliverFromWorker(ticket, 1, queued);
        replies.reset(); // the owner goes with an answer queued
        EXPECT_FALSE(ticket.IsLatest());
        DeliverFromWorker(ticket, 2, late);
    }
    guitest::Flush();
    EXPECT_TRUE(m_applied.empty());
    EXPECT_TRUE(queued.expired());
    EXPECT_TRUE(late.expired());

    // The window itself destroyed with an answer queued to it.
    LatestReplies replies(m_frame);
    DeliverFromWorker(replies.Next(), 3, queued);
    replies.Close();
    delete m_frame;
    m_frame = nullptr;
    guitest::Flush();
    EXPECT_TRUE(m_applied.empty());
    EXPECT_TRUE(queued.expired());
}

} // namespace

} // namespace latestreply_test
