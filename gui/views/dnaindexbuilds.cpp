// The hand-over of index builds (gui/views/dnaindex.h), apart from the
// walk itself: it needs nothing of the engine.
#include "gui/views/dnaindex.h"

struct DnaIndexBuilds::Shared
{
    std::atomic<int> running{0};
};

DnaIndexBuilds::DnaIndexBuilds(wxEvtHandler* target, Install install)
    : m_shared(std::make_shared<Shared>()), m_install(std::move(install)), m_replies(target)
{
}

DnaIndexBuilds::~DnaIndexBuilds()
{
    Cancel();
    m_replies.Close();
}

void DnaIndexBuilds::Cancel()
{
    if (m_cancel)
        m_cancel->store(true);
    m_cancel.reset();
}

int DnaIndexBuilds::GetRunning() const
{
    return m_shared->running.load();
}

bool DnaIndexBuilds::Begin(Work work, const Starter& start, std::string& error)
{
    Cancel();
    const LatestReplies::Ticket ticket = m_replies.Next();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Shared> shared = m_shared;
    // `install` is called on the GUI thread only while this object lives.
    auto run = [work = std::move(work), cancel, shared, ticket, install = m_install] {
        Result index(work(*cancel));
        if (index && !cancel->load())
            ticket.Deliver([install, index = std::move(index)] { install(index); });
        shared->running.fetch_sub(1);
    };
    m_shared->running.fetch_add(1);
    try {
        start(std::move(run));
    } catch (const std::exception& e) {
        m_shared->running.fetch_sub(1);
        error = e.what();
        return false;
    }
    m_cancel = std::move(cancel);
    return true;
}
