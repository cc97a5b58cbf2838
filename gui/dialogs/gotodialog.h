// "Goto": asks for one location of the open file through the address box,
// which resolves what the user types and offers earlier entries.
#pragma once

#include <wx/dialog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {
class Analysis;
}
class AddressCtrl;
class AddressEvent;
class wxButton;

/// How many goto texts a workspace remembers.
constexpr std::size_t kGotoHistorySize = 30;

/// Remembers an accepted goto text: trimmed at both ends and stored as
/// UTF-8 at the front of `history` unless an equal entry is already there
/// (which keeps its place); the oldest entries beyond kGotoHistorySize go.
/// An empty text is not remembered.
void RememberGotoText(std::vector<std::string>& history, const wxString& text);

class GotoDialog : public wxDialog
{
public:
    /// `history`: earlier texts, newest first, offered by the address box.
    /// The caller shows it modally; after wxID_OK it reads GetAddress() and
    /// GetText() and updates its history itself.
    GotoDialog(wxWindow* parent, std::shared_ptr<zefra::Analysis> analysis, const std::vector<std::string>& history,
               const wxString& title);

    /// The address the text resolves to, or AddressCtrl::kNone.
    std::uint64_t GetAddress() const;
    wxString GetText() const;

    AddressCtrl* GetAddressCtrl() const { return m_address; }
    wxButton* GetAcceptButton() const { return m_accept; }

private:
    void OnAccept(wxCommandEvent& event);
    void OnAddressChanged(AddressEvent& event);
    void OnAddressEnter(AddressEvent& event);

    AddressCtrl* m_address = nullptr;
    wxButton* m_accept = nullptr;

    wxDECLARE_EVENT_TABLE();
};
