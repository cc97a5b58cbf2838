// The two long-lived background threads: the runner, which runs analyses one
// at a time, and the janitor, which destroys the analyses of closed
// workspaces once nothing else holds them.
#pragma once

#include <wx/msgqueue.h>
#include <wx/thread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zefra {
class Analysis;
}

using AnalysisHandle = std::shared_ptr<zefra::Analysis>;

// Runs each posted analysis to completion, in posting order.
class Runner : public wxThread
{
public:
    // The program's runner is detached and never stopped; tests make a
    // joinable one and wait for it after RequestStop.
    explicit Runner(wxThreadKind kind = wxTHREAD_DETACHED) : wxThread(kind) {}

    // Queues a copy of the handle; from any thread.
    void Post(const AnalysisHandle& analysis) { m_queue.Post(analysis); }

    // The thread ends within half a second; a detached thread then deletes
    // itself, so the caller must not touch it afterwards.
    void RequestStop() { m_stop = true; }

protected:
    ExitCode Entry() override;

private:
    std::atomic<bool> m_stop{false};
    wxMessageQueue<AnalysisHandle> m_queue;
};

// Releases closed analyses: an analysis is dropped (and so destroyed here,
// off the GUI thread) once the janitor has been its only holder for more
// than a second, after the interpreter collected its garbage.
class Janitor : public wxThread
{
public:
    // How long the janitor must be the only holder before it lets go.
    static constexpr std::int64_t GraceMilliseconds = 1000;

    explicit Janitor(wxThreadKind kind = wxTHREAD_DETACHED) : wxThread(kind) {}

    void Post(const AnalysisHandle& analysis) { m_queue.Post(analysis); }
    void RequestStop() { m_stop = true; }

protected:
    ExitCode Entry() override;

private:
    struct Pending
    {
        AnalysisHandle analysis;
        std::int64_t soleOwnerSince = 0;  // ms since 1970, 0 until first seen alone
        bool collected = false;
    };

    void Sweep();

    std::atomic<bool> m_stop{false};
    wxMessageQueue<AnalysisHandle> m_queue;
    std::vector<Pending> m_pending;  // touched by the janitor thread only
};
