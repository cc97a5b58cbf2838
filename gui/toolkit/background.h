// Work that must not freeze the windows: it runs on a worker thread while the
// GUI thread goes on handling events (windows repaint, timers and queued
// events run), with user input held off until the work is done. A nested
// event loop: only for a caller that cannot go on without the answer (a
// command in the middle of its steps). Work whose answer can arrive later
// hands it over with LatestReplies (toolkit/latestreply.h) instead.
#pragma once

#include <wx/app.h>
#include <wx/busyinfo.h>
#include <wx/utils.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

/// Runs `work` on a worker thread and returns its result (or rethrows what
/// it threw) once it is done; meanwhile the GUI thread keeps processing
/// events, every top-level window disabled. GUI thread only; `work` must not
/// touch windows.
template <class Work>
auto RunOffGuiThread(Work work) -> decltype(work())
{
    auto done = std::async(std::launch::async, std::move(work));
    wxWindowDisabler disabled;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        if (wxTheApp)
            wxTheApp->Yield(true);
    return done.get();
}

/// RunOffGuiThread that shows `message` in a busy box over `parent` once
/// the work has taken longer than `patience`. Quick work shows none: making
/// the box alone holds the window longer than most such work takes.
template <class Work>
auto RunOffGuiThreadTelling(const wxString& message, wxWindow* parent, Work work,
                            std::chrono::milliseconds patience = std::chrono::milliseconds(150))
    -> decltype(work())
{
    auto done = std::async(std::launch::async, std::move(work));
    wxWindowDisabler disabled;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<wxBusyInfo> busy;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (!busy && std::chrono::steady_clock::now() - start >= patience)
            busy = std::make_unique<wxBusyInfo>(message, parent);
        if (wxTheApp)
            wxTheApp->Yield(true);
    }
    return done.get();
}
