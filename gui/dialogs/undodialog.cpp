/*
 * Copies the undo manager's history into list rows and turns button presses and row activations
 * into calls of the workspace's callbacks. UpdateList does the copying and records what it showed;
 * OnIdle compares that record with the manager and rebuilds the rows when the two differ. Both
 * buttons go through Step, which selects the edit's bytes and moves there before it asks for the
 * step itself.
 */
#include "gui/dialogs/undodialog.h"

#include "engine/core/analysis.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/filename.h>
#include <wx/sizer.h>

namespace {

constexpr int ID_LIST = 4;
constexpr int ID_UNDO = 5;
constexpr int ID_REDO = 6;

wxString SizeText(std::uint64_t size)
{
    // wxWidgets answers a size of zero with its failure text, here "N/A", though an edit of no
    // bytes has a known size.
    if (size == 0)
        return "0";
    // Units of 1024 with one decimal: 1536 gives "1.5 KiB".
    return wxFileName::GetHumanReadableSize(wxULongLong(size), "N/A", 1, wxSIZE_CONV_IEC);
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(UndoDialog, wxDialog)
    EVT_DATAVIEW_ITEM_ACTIVATED(ID_LIST, UndoDialog::OnItemActivated)
    EVT_BUTTON(ID_UNDO, UndoDialog::OnUndo)
    EVT_BUTTON(ID_REDO, UndoDialog::OnRedo)
    EVT_IDLE(UndoDialog::OnIdle)
wxEND_EVENT_TABLE()
// clang-format on

UndoDialog::UndoDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, Actions actions)
    : wxDialog(parent, wxID_ANY, "Undo history", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER, "undoDialog"),
      m_analysis(std::move(analysis)), m_actions(std::move(actions))
{
    if (ToolkitHost* host = GetToolkitHost())
        SetFont(host->GetInterfaceFont());
    Freeze();
    const int border = FromDIP(15);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_list = new wxDataViewListCtrl(this, ID_LIST, wxDefaultPosition, FromDIP(wxSize(600, 400)),
                                    wxDV_ROW_LINES | wxDV_SINGLE);
    const int flags = wxDATAVIEW_COL_RESIZABLE;
    // UpdateList fills the cells by position, so its values must keep this column order and these
    // types.
    m_list->AppendToggleColumn("Applied", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE, wxALIGN_CENTER, flags);
    m_list->AppendTextColumn("Address", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE, wxALIGN_NOT, flags);
    m_list->AppendTextColumn("Size", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE, wxALIGN_NOT, flags);
    m_list->AppendTextColumn("Operation", wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_AUTOSIZE, wxALIGN_NOT, flags);
    row->Add(m_list, 1, wxEXPAND | wxALL, border);

    auto* buttons = new wxBoxSizer(wxVERTICAL);
    m_undo = new wxButton(this, ID_UNDO, wxString::FromUTF8("\xE2\x86\x91 Undo"));
    m_redo = new wxButton(this, ID_REDO, wxString::FromUTF8("\xE2\x86\x93 Redo"));
    buttons->Add(m_undo, 0, wxEXPAND | wxALL, FromDIP(5));
    buttons->Add(m_redo, 0, wxEXPAND | wxALL, FromDIP(5));
    buttons->AddStretchSpacer();
    buttons->Add(CreateStdDialogButtonSizer(wxOK), 0, wxALIGN_RIGHT | wxTOP | wxBOTTOM, border);
    row->Add(buttons, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRIGHT, border);

    // Has to follow the creation of the list and both buttons, which it uses.
    UpdateList();
    SetIcons(wxArtProvider::GetIconBundle("wxART_UNDO", "wxART_FRAME_ICON_C"));
    SetSizerAndFit(row);
    // Escape and the close box act like OK: nothing is rolled back.
    SetEscapeId(wxID_OK);
    CentreOnScreen();
    Thaw();
}

// Without an analysis the list ends up empty and both buttons disabled.
void UndoDialog::UpdateList()
{
    m_list->DeleteAllItems();
    std::vector<std::shared_ptr<zefra::UndoableOperation>> operations;
    std::size_t applied = 0;
    std::shared_ptr<zefra::UndoableOperation> undoable;
    std::shared_ptr<zefra::UndoableOperation> redoable;
    if (m_analysis) {
        zefra::UndoRedoManager& manager = m_analysis->GetUndoRedoManager();
        operations = manager.GetOperations();
        // Capped so that the row selected below, applied - 1, exists in the list.
        applied = std::min(manager.GetAppliedCount(), operations.size());
        undoable = manager.GetUndoeableOperation();
        redoable = manager.GetRedoeableOperation();
    }
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const zefra::UndoableOperation& operation = *operations[i];
        wxVector<wxVariant> values;
        // The applied edits come first: with five operations and three applied, rows 0 to 2 are
        // ticked and row 2 is selected.
        values.push_back(wxVariant(i < applied));
        values.push_back(wxVariant(wxString(m_analysis->ppa(operation.GetStart(), true, false))));
        values.push_back(wxVariant(SizeText(operation.GetSize())));
        values.push_back(wxVariant(wxString(operation.GetDescription())));
        m_list->AppendItem(values);
    }
    m_undo->Enable(undoable != nullptr);
    m_redo->Enable(redoable != nullptr);
    if (applied > 0)
        m_list->SelectRow(unsigned(applied - 1));

    // OnIdle compares these three with the manager. The pointer tells a replaced last entry from
    // the old one when both counts are equal; it is compared, never dereferenced.
    m_shownCount = operations.size();
    m_shownApplied = applied;
    m_shownLast = operations.empty() ? nullptr : operations.back().get();
}

// The range is built from start and start + size: 4 bytes at 0x1000 give 0x1000 and 0x1004. An
// edit without an address leaves the selection as it is.
void UndoDialog::SelectPlace(const zefra::UndoableOperation& operation)
{
    const zefra::Address start = operation.GetStart();
    if (m_analysis && start != zefra::kNoAddress)
        m_analysis->Select(zefra::SelectedRange(start, start + operation.GetSize()));
}

// With nothing to undo or redo, neither the selection nor the history is touched.
void UndoDialog::Step(const std::shared_ptr<zefra::UndoableOperation>& operation, bool redo)
{
    if (!operation)
        return;
    SelectPlace(*operation);
    if (m_actions.gotoAddress && operation->GetStart() != zefra::kNoAddress)
        m_actions.gotoAddress(operation->GetStart());
    if (m_actions.step)
        m_actions.step(redo);
    // Shows a step that took effect at once; one that waits is picked up by OnIdle.
    UpdateList();
}

void UndoDialog::OnUndo(wxCommandEvent&)
{
    if (m_analysis)
        Step(m_analysis->GetUndoRedoManager().GetUndoeableOperation(), false);
}

void UndoDialog::OnRedo(wxCommandEvent&)
{
    if (m_analysis)
        Step(m_analysis->GetUndoRedoManager().GetRedoeableOperation(), true);
}

void UndoDialog::OnItemActivated(wxDataViewEvent& event)
{
    if (!m_analysis)
        return;
    // Row numbers index the history directly because UpdateList appends one row per operation, in
    // order. The history may have shrunk since the rows were built, hence the range check; the
    // local copy keeps the operation alive through the callbacks.
    const auto operations = m_analysis->GetUndoRedoManager().GetOperations();
    const int row = m_list->ItemToRow(event.GetItem());
    if (row < 0 || std::size_t(row) >= operations.size())
        return;
    const zefra::UndoableOperation& operation = *operations[std::size_t(row)];
    SelectPlace(operation);
    if (m_actions.show && operation.GetStart() != zefra::kNoAddress)
        m_actions.show(operation.GetStart());
}

void UndoDialog::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    if (!m_analysis)
        return;
    const zefra::UndoRedoManager& manager = m_analysis->GetUndoRedoManager();
    const auto operations = manager.GetOperations();
    const void* last = operations.empty() ? nullptr : operations.back().get();
    if (operations.size() != m_shownCount || manager.GetAppliedCount() != m_shownApplied || last != m_shownLast)
        UpdateList();
}
