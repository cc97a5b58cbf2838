// Counts the ends of the runs of one analysis, as the hub announces them,
// for window tests that check that an edit runs the analysis again.
#pragma once

#include "gui/app/events.h"

class RunWatcher
{
public:
    explicit RunWatcher(int id) : m_id(id) { GetHub()->Bind(EVT_ANALYSIS_FINISHED, &RunWatcher::OnFinished, this, id); }
    ~RunWatcher() { GetHub()->Unbind(EVT_ANALYSIS_FINISHED, &RunWatcher::OnFinished, this, m_id); }
    RunWatcher(const RunWatcher&) = delete;
    RunWatcher& operator=(const RunWatcher&) = delete;

    int finished = 0;

private:
    void OnFinished(AnalysisEvent& event)
    {
        event.Skip();
        ++finished;
    }

    int m_id;
};
