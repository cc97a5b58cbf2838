// The hand-over of index builds (gui/views/dnaindex.h), apart from the
// walk itself: it needs nothing of the engine or the toolkit.
#include "gui/views/dnaindex.h"

#include <mutex>

struct DnaIndexBuilds::Shared
{
    std::mutex mutex;
    Deliver deliver; // emptied when the owner goes
    std::atomic<int> running{0};
};

DnaIndexBuilds::DnaIndexBuilds(Deliver deliver) : m_shared(std::make_shared<Shared>())
{
    m_shared->deliver = std::move(deliver);
}

DnaIndexBuilds::~DnaIndexBuilds()
{
    Cancel();
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->deliver = nullptr;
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
    const std::uint64_t generation = ++m_generation;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Shared> shared = m_shared;
    auto run = [work = std::move(work), cancel, shared, generation] {
        Result index(work(*cancel));
        if (index && !cancel->load()) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (shared->deliver)
                shared->deliver(std::move(index), generation);
        }
        // Freed here, not under the lock, when nobody took it.
        index.reset();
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
