// Edits of the workspace's analysis: one rule for every change.
//
// A run of the analysis reads the file's bytes on the engine's threads without
// locks, and so does a run of the compared partner. An edit that changes the
// bytes therefore waits for both to end: the run locks are tried, never
// waited for, so the window stays responsive while a long run goes on; the
// edit is kept in order behind those already waiting and made by a timer as
// soon as no run holds the file. Edits that leave the bytes alone are made at
// once, unless older edits wait (the history keeps the order they were made
// in). After edits were made, the analysis runs again, once for the burst.
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/undo.h"
#include "gui/app/disasmapp.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

namespace {

// How often a waiting edit looks for the end of the run.
constexpr int kWaitingEditPollMs = 50;

bool ChangesFile(const ViewHost::HistoryStep step, zefra::UndoRedoManager& manager)
{
    switch (step) {
    case ViewHost::HistoryStep::Undo: {
        const auto operation = manager.GetUndoeableOperation();
        return operation && operation->ChangesFile();
    }
    case ViewHost::HistoryStep::Redo: {
        const auto operation = manager.GetRedoeableOperation();
        return operation && operation->ChangesFile();
    }
    case ViewHost::HistoryStep::RestoreSavePoint:
        // Any step between here and the save point may touch the bytes.
        return true;
    }
    return true;
}

bool MakeStep(const ViewHost::HistoryStep step, zefra::UndoRedoManager& manager)
{
    switch (step) {
    case ViewHost::HistoryStep::Undo:
        return manager.Undo();
    case ViewHost::HistoryStep::Redo:
        return manager.Redo();
    case ViewHost::HistoryStep::RestoreSavePoint:
        return manager.RestoreSavePoint();
    }
    return false;
}

} // namespace

bool ProjectPanel::WhileFileIdle(const std::function<void()>& work)
{
    // Unpacking a sub-file reads the file's bytes on a thread of its own,
    // like a run: the edit waits for the outcome.
    if (m_unpackRequest != 0 || m_extracting)
        return false;
    bool done = false;
    const std::shared_ptr<zefra::Analysis> partner = m_partner ? m_partner->GetAnalysis() : nullptr;
    m_analysis->TryWhileIdle([&] {
        if (!partner || partner == m_analysis) {
            work();
            done = true;
            return;
        }
        done = partner->TryWhileIdle(work);
    });
    return done;
}

ViewHost::EditResult ProjectPanel::ApplyEdit(std::shared_ptr<zefra::UndoableOperation> operation,
                                             const wxString& refusal)
{
    if (!operation)
        return EditResult::Refused;
    zefra::UndoRedoManager& manager = m_analysis->GetUndoRedoManager();
    if (m_waitingEdits.empty()) {
        bool made = false;
        const auto make = [&] { made = manager.Do(operation); };
        const bool idle = operation->ChangesFile() ? WhileFileIdle(make) : (make(), true);
        if (idle) {
            if (!made)
                return EditResult::Refused;
            if (m_app)
                m_app->RunAnalysis(m_analysis, false);
            return EditResult::Done;
        }
    }
    m_waitingEdits.push_back({std::move(operation), HistoryStep::Undo, refusal});
    MakeWaitingEdits();
    return m_waitingEdits.empty() ? EditResult::Done : EditResult::Waiting;
}

ViewHost::EditResult ProjectPanel::StepHistory(HistoryStep step)
{
    zefra::UndoRedoManager& manager = m_analysis->GetUndoRedoManager();
    if (m_waitingEdits.empty()) {
        bool made = false;
        const auto make = [&] { made = MakeStep(step, manager); };
        const bool idle = ChangesFile(step, manager) ? WhileFileIdle(make) : (make(), true);
        if (idle) {
            if (!made)
                return EditResult::Refused;
            if (m_app)
                m_app->RunAnalysis(m_analysis, false);
            return EditResult::Done;
        }
    }
    m_waitingEdits.push_back({nullptr, step, wxString()});
    MakeWaitingEdits();
    return m_waitingEdits.empty() ? EditResult::Done : EditResult::Waiting;
}

void ProjectPanel::MakeWaitingEdits()
{
    zefra::UndoRedoManager& manager = m_analysis->GetUndoRedoManager();
    std::vector<wxString> refusals;
    bool made = false;
    // One lock for the whole batch: a run cannot start between two edits.
    WhileFileIdle([&] {
        while (!m_waitingEdits.empty()) {
            WaitingEdit edit = std::move(m_waitingEdits.front());
            m_waitingEdits.pop_front();
            const bool ok = edit.operation ? manager.Do(edit.operation) : MakeStep(edit.step, manager);
            made = made || ok;
            if (!ok && !edit.refusal.empty())
                refusals.push_back(edit.refusal);
            else if (!ok)
                wxLogDebug("A waiting edit was refused");
        }
    });
    if (made && m_app)
        m_app->RunAnalysis(m_analysis, false);

    if (m_waitingEdits.empty()) {
        if (m_editTimer)
            m_editTimer->Stop();
    } else {
        if (!m_editTimer) {
            m_editTimer = std::make_unique<wxTimer>();
            m_editTimer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { MakeWaitingEdits(); });
        }
        if (!m_editTimer->IsRunning())
            m_editTimer->Start(kWaitingEditPollMs);
    }
    // Shown after the state is consistent: the message box runs the event
    // loop, which may fire the timer again.
    for (const wxString& text : refusals)
        wxMessageBox(text, "Message", wxOK | wxCENTRE);
}
