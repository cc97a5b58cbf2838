// "About the program": the logo beside the product line, the version and the
// build date, in a markup control whose values can be selected and copied
// with Ctrl+C; link elements open in the system web browser or mail program.
#pragma once

#include <wx/dialog.h>

#include <functional>

class BinaryMarkupEditor;
class BmlEvent;
class ToolkitHost;
class wxString;
class wxKeyEvent;

class AboutDialog : public wxDialog
{
public:
    /// The markup control's window id.
    static constexpr int EditorId = 8;
    /// The column the values start at, after their labels.
    static constexpr int ValueColumn = 16;

    /// Builds the dialog from the host's fonts with the logo of `logoPath`
    /// (none when empty or missing); the caller shows it modally and
    /// destroys it.
    AboutDialog(wxWindow* parent, const ToolkitHost& host, const wxString& logoPath);

    BinaryMarkupEditor* GetEditor() const { return m_editor; }
    /// The markups of the values and of the links.
    unsigned GetValueMarkup() const { return m_valueMarkup; }
    unsigned GetLinkMarkup() const { return m_linkMarkup; }

    /// Opens a checked link ("https://...", "mailto:..."); the default hands
    /// it to the system. Tests replace it so that nothing starts.
    std::function<bool(const wxString&)> m_openUrl;

private:
    void BuildText();
    void OnKeyboard(wxKeyEvent& event);
    void OnLink(BmlEvent& event);

    BinaryMarkupEditor* m_editor = nullptr;
    unsigned m_valueMarkup = 0;
    unsigned m_linkMarkup = 0;

    wxDECLARE_EVENT_TABLE();
};
