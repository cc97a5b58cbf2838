/*
 * Wraps the address box in a dialog whose accept button follows the validity of the typed text.
 * The box reports changes and Enter as events; Enter and the button both end the dialog with
 * wxID_OK. The getters read straight from the box, so the caller must use them before the dialog
 * is destroyed. The history list is handled apart, by a free function that works on the caller's
 * vector.
 */
#include "gui/dialogs/gotodialog.h"

#include "gui/toolkit/addressctrl.h"
#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>

#include <algorithm>

namespace {

constexpr int ID_ACCEPT = 5;

} // namespace

void RememberGotoText(std::vector<std::string>& history, const wxString& text)
{
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    if (trimmed.empty())
        return;
    const std::string entry = trimmed.utf8_string();
    // With "b", "a" stored, "a" changes nothing, while "c" gives "c", "b", "a".
    if (std::find(history.begin(), history.end(), entry) == history.end())
        history.insert(history.begin(), entry);
    // A new entry in a full list makes 31, and the resize drops the last one, which is the oldest
    // because entries go in at the front.
    if (history.size() > kGotoHistorySize)
        history.resize(kGotoHistorySize);
}

// clang-format off
wxBEGIN_EVENT_TABLE(GotoDialog, wxDialog)
    EVT_BUTTON(ID_ACCEPT, GotoDialog::OnAccept)
wxEND_EVENT_TABLE()
// clang-format on

GotoDialog::GotoDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis,
                       const std::vector<std::string>& history, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog")
{
    SetFont(GetToolkitHost()->GetInterfaceFont());
    // The address box posts both events to itself; they reach the dialog
    // as command events.
    Bind(EVT_ADDRESS_CHANGED, &GotoDialog::OnAddressChanged, this);
    Bind(EVT_ADDRESS_ENTER, &GotoDialog::OnAddressEnter, this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_address = new AddressCtrl(this, wxID_ANY, std::move(analysis), wxDefaultPosition, FromDIP(wxSize(400, -1)),
                                history);
    sizer->Add(m_address, 1, wxEXPAND | wxALL, FromDIP(10));

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_accept = new wxButton(this, ID_ACCEPT, title);
    // Stays disabled until a change event reports a valid address.
    m_accept->Disable();
    buttons->Add(m_accept);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
    sizer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));

    SetSizerAndFit(sizer);
    SetIcons(wxArtProvider::GetIconBundle("wxART_GOTO", "wxART_FRAME_ICON_C"));
    Centre(wxBOTH);
    m_address->entryWindow->SetFocus();
}

std::uint64_t GotoDialog::GetAddress() const
{
    return m_address->address;
}

wxString GotoDialog::GetText() const
{
    return m_address->GetValue();
}

void GotoDialog::OnAccept(wxCommandEvent&)
{
    EndDialog(wxID_OK);
}

void GotoDialog::OnAddressChanged(AddressEvent& event)
{
    m_accept->Enable(event.IsValid());
}

void GotoDialog::OnAddressEnter(AddressEvent&)
{
    EndDialog(wxID_OK);
}
