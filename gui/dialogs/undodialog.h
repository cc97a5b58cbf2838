// "Undo history": every edit of one analysis, oldest first, with the ones
// applied ticked; buttons undo or redo one step, and activating a row selects
// and shows the bytes its edit touched. The dialog steps through its
// workspace, never through the undo manager itself.
#pragma once

#include <wx/dialog.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zefra {
class Analysis;
class UndoableOperation;
}
class wxButton;
class wxDataViewEvent;
class wxDataViewListCtrl;

class UndoDialog : public wxDialog
{
public:
    /// What the dialog asks of its workspace.
    struct Actions
    {
        /// Undoes (false) or redoes (true) one step and runs the analysis
        /// again.
        std::function<void(bool redo)> step;
        /// Makes an address visible without recording the move.
        std::function<void(std::uint64_t address)> gotoAddress;
        /// Shows an address in the view that suits it, recording the move.
        std::function<void(std::uint64_t address)> show;
    };

    UndoDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, Actions actions);

    /// Rebuilds the rows from the undo manager.
    void UpdateList();

    wxDataViewListCtrl* GetList() const { return m_list; }
    wxButton* GetUndoButton() const { return m_undo; }
    wxButton* GetRedoButton() const { return m_redo; }

private:
    void OnItemActivated(wxDataViewEvent& event);
    void OnUndo(wxCommandEvent& event);
    void OnRedo(wxCommandEvent& event);
    void OnIdle(wxIdleEvent& event);
    void Step(const std::shared_ptr<zefra::UndoableOperation>& operation, bool redo);
    void SelectPlace(const zefra::UndoableOperation& operation);

    std::shared_ptr<zefra::Analysis> m_analysis;
    Actions m_actions;
    wxDataViewListCtrl* m_list = nullptr;
    wxButton* m_undo = nullptr;
    wxButton* m_redo = nullptr;
    // The history as the rows show it: a step made later (one that waited
    // for a run of the analysis) rebuilds them.
    std::size_t m_shownCount = 0;
    std::size_t m_shownApplied = 0;
    const void* m_shownLast = nullptr;

    wxDECLARE_EVENT_TABLE();
};
