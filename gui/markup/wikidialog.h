// The markup viewer: one document of the markup text language in a
// resizable dialog with an accept and a "Cancel" button (end-user agreement,
// version history, font report), or a "Close" button (the manual).
#pragma once

#include <wx/dialog.h>

#include <functional>

class BinaryMarkupEditor;
class BmlEvent;

class WikiDialog : public wxDialog
{
public:
    /// Builds the dialog; the caller shows it modally. The result is wxID_OK
    /// for the accept button, wxID_CANCEL for "Cancel" or closing. Without
    /// an accept label there is only a "Close" button (a text to read).
    WikiDialog(wxWindow* parent, const wxString& text, const wxString& title,
               const wxString& acceptLabel);

    BinaryMarkupEditor* GetEditor() const { return m_editor; }

    /// Opens the clicked link (a web address or a mail link; other schemes
    /// are refused before it is called); the default hands it to the system.
    /// Tests replace it so that no browser starts.
    std::function<bool(const wxString&)> m_openUrl;

private:
    void OnLink(BmlEvent& event);

    BinaryMarkupEditor* m_editor = nullptr;
};
