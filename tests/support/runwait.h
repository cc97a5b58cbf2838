// Window tests' waits for the runs of an analysis. The run queued when a
// file opens has not always started when the opening returns, and an
// analysis whose run has not started is not running either: a test waits
// for the count of ended runs to move, not merely for an idle analysis.
#pragma once

#include "engine/core/analysis.h"
#include "tests/support/guitest.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace guitest {

// Waits until more than `runs` runs of the analysis have ended and none is
// under way, then delivers the events the runs queued. Returns whether that
// happened within `timeout`.
inline bool WaitForRunsAfter(const std::shared_ptr<zefra::Analysis>& analysis, std::uint32_t runs,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    if (!analysis)
        return false;
    const bool ended =
        WaitFor([&] { return analysis->GetFinishedRuns() > runs && !analysis->IsRunning(); }, timeout);
    Flush();
    return ended;
}

// The end of the first run: the one queued when the file was opened.
inline bool WaitForFirstRun(const std::shared_ptr<zefra::Analysis>& analysis,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    return WaitForRunsAfter(analysis, 0, timeout);
}

} // namespace guitest
