/*
 * Builds a label and a row holding the control and its optional help icon, then adds both to the
 * parent's sizer. The sizer fills its cells in the order of adding, so the label must go in first.
 */
#include "gui/toolkit/labeledrow.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

wxStaticText* AddLabeledRow(wxWindow* control, const wxString& label, const wxString& help)
{
    wxWindow* parent = control->GetParent();
    wxSizer* grid = parent->GetSizer();
    auto* text = new wxStaticText(parent, wxID_ANY, wxString::Format("%s:", label));
    // The control and the icon share this inner sizer, so together they take up a single grid
    // cell.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(control, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
    if (!help.empty()) {
        const int size = GetHostIconSize(16);
        auto* icon = new wxStaticBitmap(
            parent, wxID_ANY,
            wxArtProvider::GetBitmapBundle("wxART_HELP", "wxART_BUTTON_C").GetBitmap(wxSize(size, size)));
        icon->SetToolTip(help);
        control->SetToolTip(help);
        row->Add(icon, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(5));
    }
    if (grid) {
        grid->Add(text, 0, wxALIGN_CENTER_VERTICAL | wxALL, parent->FromDIP(2));
        grid->Add(row, 1, wxEXPAND | wxALL, parent->FromDIP(2));
    }
    return text;
}
