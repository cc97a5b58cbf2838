#include "engine/python/watch.h"

#include <algorithm>

namespace zefra {

namespace {

// How often a stop request is looked for, and how often the exception is
// raised again while the code has not given way.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kRepeat = std::chrono::milliseconds(50);

} // namespace

PythonWatch::PythonWatch(PyObject* exception, std::optional<Clock::time_point> deadline,
                         std::function<bool()> stopRequested)
    : m_threadId(PyThread_get_thread_ident()), m_exception(exception), m_deadline(deadline),
      m_stopRequested(std::move(stopRequested))
{
    m_thread = std::thread([this] { Watch(); });
}

PythonWatch::~PythonWatch()
{
    Stop();
}

void PythonWatch::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_wake.notify_all();
    // The watcher may be waiting for the global lock this thread holds.
    PyThreadState* state = PyEval_SaveThread();
    m_thread.join();
    PyEval_RestoreThread(state);
    PyThreadState_SetAsyncExc(m_threadId, nullptr);
}

bool PythonWatch::Fired() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fired;
}

bool PythonWatch::Due() const
{
    return (m_deadline && Clock::now() >= *m_deadline) || (m_stopRequested && m_stopRequested());
}

void PythonWatch::Watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Wait for the deadline or the stop request.
    while (!m_done && !Due()) {
        if (m_stopRequested) {
            auto until = Clock::now() + kPoll;
            if (m_deadline)
                until = std::min(until, *m_deadline);
            m_wake.wait_until(lock, until, [this] { return m_done; });
        } else if (m_deadline) {
            m_wake.wait_until(lock, *m_deadline, [this] { return m_done; });
        } else {
            m_wake.wait(lock, [this] { return m_done; });
        }
    }
    while (!m_done) {
        lock.unlock();
        const PyGILState_STATE state = PyGILState_Ensure();
        {
            // Checked again under the global lock: a watched thread that has
            // stopped the watch must not get the exception afterwards.
            std::lock_guard<std::mutex> check(m_mutex);
            if (!m_done) {
                m_fired = true;
                PyThreadState_SetAsyncExc(m_threadId, m_exception);
            }
        }
        PyGILState_Release(state);
        lock.lock();
        m_wake.wait_for(lock, kRepeat, [this] { return m_done; });
    }
}

} // namespace zefra
