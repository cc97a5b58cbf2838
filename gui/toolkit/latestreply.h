// Answers of work that runs off the GUI thread, handed back to whoever asked:
// on the GUI thread, each at most once, and only while the owner lives and
// the answer belongs to its latest request. The owner keeps one LatestReplies
// (a member, closed when it goes); each worker keeps the Ticket of its
// request and delivers through it from any thread.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

class LatestReplies
{
    struct State
    {
        std::mutex mutex;
        wxEvtHandler* target = nullptr; // written on the GUI thread, under the lock; null once closed
        std::atomic<std::uint64_t> latest{0};
    };

public:
    /// A worker's hold on one request.
    class Ticket
    {
    public:
        Ticket() = default;

        /// The request's number (1 for the first one; 0: no request).
        std::uint64_t GetNumber() const { return m_number; }
        /// Whether the owner lives and made no newer request: a worker may
        /// give up early when not. Any thread.
        bool IsLatest() const
        {
            return m_state && m_state->latest.load() == m_number && IsOpen();
        }
        /// Runs `apply` on the GUI thread, once, if by then the owner still
        /// lives and made no newer request; otherwise `apply` is dropped
        /// (and freed) without running. Any thread, as often as there are
        /// answers to give.
        template <class Apply>
        void Deliver(Apply apply) const
        {
            Queue<true>(std::move(apply));
        }
        /// Runs `apply(latest)` on the GUI thread, once, if by then the owner
        /// still lives, also for a request that a newer one replaced:
        /// `latest` says whether it was not. For an owner that must learn
        /// that a worker ended (to start the next one). Any thread.
        template <class Apply>
        void Finish(Apply apply) const
        {
            Queue<false>(std::move(apply));
        }

    private:
        friend class LatestReplies;
        Ticket(std::shared_ptr<State> state, std::uint64_t number) : m_state(std::move(state)), m_number(number) {}
        template <bool OnlyLatest, class Apply>
        void Queue(Apply apply) const
        {
            if (!m_state)
                return;
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (!m_state->target || (OnlyLatest && m_state->latest.load() != m_number))
                return;
            // Held through a shared pointer: the queued call copies its
            // functor, and an answer may be move-only.
            auto held = std::make_shared<Apply>(std::move(apply));
            m_state->target->CallAfter([state = m_state, number = m_number, held] {
                // The GUI thread is the only writer of the target.
                if (!state->target)
                    return;
                const bool latest = state->latest.load() == number;
                if constexpr (OnlyLatest) {
                    if (latest)
                        (*held)();
                } else {
                    (*held)(latest);
                }
            });
        }
        bool IsOpen() const
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            return m_state->target != nullptr;
        }

        std::shared_ptr<State> m_state;
        std::uint64_t m_number = 0;
    };

    /// Answers are queued to `target` (the owner's window, or the application
    /// for an owner that is no window). GUI thread.
    explicit LatestReplies(wxEvtHandler* target) : m_state(std::make_shared<State>()) { m_state->target = target; }
    ~LatestReplies() { Close(); }
    LatestReplies(const LatestReplies&) = delete;
    LatestReplies& operator=(const LatestReplies&) = delete;

    /// Makes a new request: from now on the answers to every earlier one
    /// are dropped. GUI thread.
    Ticket Next() { return Ticket(m_state, ++m_state->latest); }
    /// Drops the answers to every request made so far, as a cancel does.
    void DropAll() { ++m_state->latest; }
    /// The latest request's number (0: none yet).
    std::uint64_t GetLatest() const { return m_state->latest.load(); }
    bool IsLatest(std::uint64_t number) const { return number == GetLatest(); }
    /// The owner is going: nothing is delivered any more, also not what is
    /// queued already. GUI thread.
    void Close()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->target = nullptr;
    }

private:
    std::shared_ptr<State> m_state;
};
