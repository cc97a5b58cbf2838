/*
 * Holds the parts that a new-rule dialog needs before and after its own rows: the conversion
 * between paths and wxString, the remembered author, the grid panel and the button row. A dialog
 * calls AddRowsPanel first and AddCreateCancelRow last, with the same column, so that the buttons
 * end up below the rows.
 */
#include "gui/dialogs/newrule.h"

#include "engine/core/text.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace newrule {

namespace {

// Shared with the new Yara rule dialog under its historical name.
constexpr const char* kLastAuthorKey = "GUI/Yara/LastAuthor";

} // namespace

wxString FromPath(const std::filesystem::path& path)
{
    return wxString(zefra::path2wstring(path));
}

std::filesystem::path ToPath(const wxString& text)
{
    return zefra::wstring2path(text.ToStdWstring());
}

wxString ReadLastAuthor(wxConfigBase* cache)
{
    return ReadText(cache, kLastAuthorKey, wxString());
}

void WriteLastAuthor(wxConfigBase* cache, const wxString& author)
{
    // Without a cache the author is simply not kept.
    if (cache)
        cache->Write(kLastAuthorKey, author);
}

wxPanel* AddRowsPanel(wxDialog* dialog, wxSizer* column)
{
    if (ToolkitHost* host = GetToolkitHost())
        dialog->SetFont(host->GetInterfaceFont());
    dialog->SetIcons(wxArtProvider::GetIconBundle("wxART_SIG_ADD", "wxART_FRAME_ICON_C"));
    auto* panel = new wxPanel(dialog);
    auto* grid = new wxFlexGridSizer(2, 0, dialog->FromDIP(20));
    // The second column takes the extra width, so the fields stretch and the labels do not.
    grid->AddGrowableCol(1);
    panel->SetSizer(grid);
    column->Add(panel, 1, wxEXPAND | wxALL, dialog->FromDIP(10));
    return panel;
}

wxButton* AddCreateCancelRow(wxDialog* dialog, wxSizer* column, int createId)
{
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* create = new wxButton(dialog, createId, "Create");
    buttons->Add(create, 0, wxLEFT, dialog->FromDIP(5));
    // The stretching space between the buttons pushes them to opposite edges. "Create" has no
    // handler yet; the caller binds it through the returned pointer.
    buttons->AddStretchSpacer(1);
    buttons->Add(new wxButton(dialog, wxID_CANCEL, "Cancel"), 0, wxRIGHT, dialog->FromDIP(5));
    column->Add(buttons, 0, wxEXPAND | wxALL, dialog->FromDIP(10));
    return create;
}

} // namespace newrule
