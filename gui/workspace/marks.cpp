// The user's marks on the analysis that are not bytes: bookmarks, the forced
// image base, and the user highlights edited or removed from their menu.
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/disasmapp.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

void ProjectPanel::ToggleBookmark(std::uint64_t address, unsigned number)
{
    const auto bookmarks = m_analysis->GetOrCreate<zefra::UserBookmarks>();
    const zefra::Address now = bookmarks ? bookmarks->GetBookmark(number) : zefra::kNoAddress;
    const zefra::Address value = now == address ? zefra::kNoAddress : address;
    m_analysis->Bookmark(number, value);
    if (value == zefra::kNoAddress)
        wxLogStatus("Bookmark #%u removed", number);
    else
        wxLogStatus("Bookmark #%u set to %s", number, wxString(m_analysis->ppa(value, true, false)));
}

void ProjectPanel::InteractiveSetImagebase()
{
    const std::uint64_t current = m_analysis->GetMapping()->GetImageBase();
    std::int64_t value = 0;
    {
        IntegerDialog dialog(this, "Enter new imagebase (0 for default):", std::int64_t(current), true);
        if (dialog.ShowModal() != wxID_OK)
            return;
        value = dialog.GetValue();
    }
    if (value & 0xFFF) {
        wxMessageBox("Imagebase must be aligned on a page boundary (0x1000)", "Invalid value", wxOK | wxICON_ERROR);
        return;
    }
    if (value >= 0x100000000000LL) {
        wxMessageBox("Imagebase too big (must be < 0x100000000000)", "Invalid value", wxOK | wxICON_ERROR);
        return;
    }
    // A negative number passes both checks above, and would wrap around to
    // an image base near the top of the address space.
    if (value < 0) {
        wxMessageBox("Imagebase must not be negative", "Invalid value", wxOK | wxICON_ERROR);
        return;
    }
    if (value == 0)
        m_analysis->RemoveOption("imagebase_force");
    else
        m_analysis->SetOptionInt("imagebase_force", value, true);
    m_analysis->Invalidate();
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
}

void ProjectPanel::OnContextEditUserHighlight(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    const auto* highlight = data ? dynamic_cast<const zefra::UserHighlight*>(data->GetNote()) : nullptr;
    if (highlight)
        InteractiveSetHighlight(highlight->GetStart(), highlight->GetSize());
}

void ProjectPanel::OnContextDeleteUserHighlight(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    const auto* highlight = data ? dynamic_cast<const zefra::UserHighlight*>(data->GetNote()) : nullptr;
    if (!highlight)
        return;
    // Empty texts: the highlight over that range is removed. The workspace
    // runs the analysis again once it is made.
    const wxString refusal = "Could not delete the user annotation";
    auto operation = std::make_shared<zefra::UserHighlightOperation>(
        highlight->GetStart(), highlight->GetSize(), highlight->GetNoteCategory(), std::wstring(), std::wstring());
    if (ApplyEdit(std::move(operation), refusal) == EditResult::Refused)
        wxMessageBox(refusal, "Error", wxOK | wxICON_ERROR | wxCENTRE);
}
