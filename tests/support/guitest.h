// Helpers for window tests: let the toolkit process what is queued, and wait
// for a condition while events keep flowing.
#pragma once

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <chrono>
#include <functional>

namespace guitest {

// Processes pending events, idle handlers included, until nothing is queued.
inline void Flush()
{
    for (int i = 0; i < 50; ++i) {
        wxYield();
        if (!wxTheApp->HasPendingEvents())
            break;
    }
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Keeps processing events until `done` returns true or `timeout` passes.
// Returns whether the condition was met.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Flush();
        wxMilliSleep(5);
    }
    return true;
}

} // namespace guitest
