// "Calc": a Python expression over the current analysis, evaluated by the
// data module calc (run) about 150 ms after the last change of the input,
// on a worker thread: a newer change interrupts the evaluation still running
// and its result is dropped, so the window never waits for Python. A number
// can be shown in hexadecimal and shown in the workspace as a virtual
// address, a relative virtual address or a file offset. Modeless; several
// may be open.
#pragma once

#include "gui/toolkit/latestreply.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace zefra {
class Analysis;
}
class ToolkitHost;
struct CalcOutcome;
class PythonInterrupt;
class wxButton;
class wxCloseEvent;
class wxSizer;
class wxCheckBox;
class wxTextCtrl;

/// What the calculator asks of the windows around it, at each evaluation and
/// each jump (the workspace in front may change while it is open).
struct CalcContext {
    /// The analysis of the workspace in front and the offset it last showed;
    /// a null analysis when no file is open.
    std::function<std::pair<std::shared_ptr<zefra::Analysis>, std::uint64_t>()> current;
    /// Shows `address` in the open workspace of the analysis with `id` (its
    /// current view, recorded in its history, with the fall-back view);
    /// nothing when that workspace is closed.
    std::function<void(std::uint16_t id, std::uint64_t address)> show;
};

class CalcDialog : public wxDialog
{
public:
    /// Starts from "GUI/LastCalcInput" and "GUI/ShowHexadecimalNumbers" of
    /// the application's cache store.
    CalcDialog(ToolkitHost& host, wxWindow* parent, CalcContext context);
    ~CalcDialog() override;

    /// Evaluates the input now (the bindings call it after the delay); the
    /// result arrives later on the GUI thread.
    void Evaluate();
    /// Whether an evaluation is still running or waiting for its delay.
    bool IsEvaluating() const;
    /// The last number read from the output, meaningful while a goto button
    /// is enabled.
    std::uint64_t GetValue() const { return m_value; }

    wxTextCtrl* GetInput() const { return m_input; }
    wxTextCtrl* GetOutput() const { return m_output; }
    wxCheckBox* GetHexadecimal() const { return m_hexadecimal; }
    wxButton* GetGotoVa() const { return m_gotoVa; }
    wxButton* GetGotoRva() const { return m_gotoRva; }
    wxButton* GetGotoOffset() const { return m_gotoOffset; }

private:
    wxSizer* CreateInputRow();
    wxSizer* CreateGotoRow();
    /// Starts the worker of the newest evaluation.
    void Start();
    void ShowOutcome(const CalcOutcome& outcome);
    void ShowFailure(const wxString& text);
    void ShowNumber(const CalcOutcome& outcome);

    void OnEvaluated(const CalcOutcome& outcome, bool latest);
    void OnGoto(wxCommandEvent& event);
    void OnDismiss(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    ToolkitHost& m_host;
    CalcContext m_context;
    wxTextCtrl* m_input = nullptr;
    wxTextCtrl* m_output = nullptr;
    wxCheckBox* m_hexadecimal = nullptr;
    wxButton* m_gotoVa = nullptr;
    wxButton* m_gotoRva = nullptr;
    wxButton* m_gotoOffset = nullptr;
    std::uint64_t m_value = 0;
    wxTimer m_delay;
    /// Numbers the evaluations; only the newest one's result is shown.
    LatestReplies m_replies;
    LatestReplies::Ticket m_ticket; // the newest evaluation's
    std::shared_ptr<PythonInterrupt> m_running; // the evaluation in progress
    /// A newer evaluation waits for the one in progress to end.
    bool m_pending = false;

    wxDECLARE_EVENT_TABLE();
};
