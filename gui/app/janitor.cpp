#include "gui/app/janitor.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"

#include <pybind11/embed.h>
#include <wx/log.h>
#include <wx/time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr unsigned long WaitMilliseconds = 500;

// How much lower than the window's thread the analyses run. A run keeps
// every core busy; at the same priority the window's thread waits its turn
// behind them for each paint and key, and scrolling stalls for tenths of a
// second. The threads a run starts inherit the runner's priority.
constexpr int RunnerNiceness = 10;

// Lowers the calling thread's priority (a thread's own on Linux); what
// cannot be lowered stays as it was.
void LowerThreadPriority(int by)
{
    const id_t thread = static_cast<id_t>(gettid());
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0)
        return;
    setpriority(PRIO_PROCESS, thread, std::min(current + by, 19));
}

// Lets Python free what scripts attached to an analysis, under that
// analysis' interpreter lock and Python's own.
void CollectGarbage(const zefra::Analysis& analysis)
{
    if (!Py_IsInitialized())
        return;
    auto env = analysis.GetPyEnv();
    if (!env)
        return;
    std::lock_guard<std::recursive_mutex> lock(env->GetPybindLock());
    pybind11::gil_scoped_acquire gil;
    try {
        pybind11::module_::import("gc").attr("collect")();
    } catch (const std::exception& e) {
        wxLogStatus("Garbage collection failed: %s", e.what());
    }
}

} // namespace

wxThread::ExitCode Runner::Entry()
{
    LowerThreadPriority(RunnerNiceness);
    while (!m_stop) {
        AnalysisHandle analysis;
        if (m_queue.ReceiveTimeout(WaitMilliseconds, analysis) == wxMSGQUEUE_NO_ERROR && analysis)
            analysis->Run();
    }
    return nullptr;
}

wxThread::ExitCode Janitor::Entry()
{
    while (!m_stop) {
        AnalysisHandle analysis;
        if (m_queue.ReceiveTimeout(WaitMilliseconds, analysis) == wxMSGQUEUE_NO_ERROR && analysis)
            m_pending.push_back(Pending{std::move(analysis)});
        Sweep();
    }
    return nullptr;
}

void Janitor::Sweep()
{
    const std::int64_t now = wxGetUTCTimeMillis().GetValue();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->soleOwnerSince == 0 && it->analysis.use_count() == 1)
            it->soleOwnerSince = now;
        if (it->soleOwnerSince == 0 || now - it->soleOwnerSince <= GraceMilliseconds) {
            ++it;
            continue;
        }
        wxLogStatus("Deleting analysis %d", static_cast<int>(it->analysis->GetId()));
        if (!it->collected) {
            it->collected = true;
            CollectGarbage(*it->analysis);
        }
        it = m_pending.erase(it);
    }
}
