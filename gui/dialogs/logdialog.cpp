/*
 * Turns a list of analysis entries into one block of text and shows it in a resizable window. The
 * constructor passes the entries through FormatLog, which labels each one and gets its text from
 * EntryText, then hands the result to a read-only text control. The text is built once, so an open
 * dialog does not follow later changes to the list.
 */
#include "gui/dialogs/logdialog.h"

#include "gui/toolkit/host.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace {

// Log texts quote the file; bytes that are no UTF-8 are shown one by one
// rather than losing the whole line.
wxString EntryText(const std::string& bytes)
{
    const wxString text = wxString::FromUTF8(bytes);
    // FromUTF8 reports malformed bytes only through an empty result, so empty text from non-empty
    // input is what selects the Latin-1 reading.
    if (text.empty() && !bytes.empty())
        return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
    return text;
}

} // namespace

AnalysisLogDialog::AnalysisLogDialog(wxWindow* parent, const wxString& fileLabel,
                                     const std::vector<zefra::AnalysisError>& log)
    : wxDialog(parent, wxID_ANY, wxString::Format("Analysis log - %s", fileLabel), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER | wxMAXIMIZE_BOX, "analysisLog")
{
    const ToolkitHost* host = GetToolkitHost();
    const int border = FromDIP(10);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const wxString text = log.empty() ? wxString("The last analysis logged nothing.") : FormatLog(log);
    m_text = new wxTextCtrl(this, wxID_ANY, text, wxDefaultPosition, FromDIP(wxSize(800, 400)),
                            wxTE_MULTILINE | wxTE_READONLY);
    if (host)
        m_text->SetFont(host->GetFont(false));
    sizer->Add(m_text, 1, wxEXPAND | wxALL, border);
    auto* buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, wxID_CLOSE));
    buttons->Realize();
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, border);
    SetSizerAndFit(sizer);
    // With Close named as the escape button, the Escape key acts like a click on it.
    SetEscapeId(wxID_CLOSE);
    SetAffirmativeId(wxID_CLOSE);
    SetIcons(wxArtProvider::GetIconBundle("wxART_FILE", "wxART_FRAME_ICON_C"));
    CentreOnParent();
    m_text->SetFocus();
}

wxString AnalysisLogDialog::FormatLog(const std::vector<zefra::AnalysisError>& log)
{
    wxString text;
    // Kind 1 is labelled a warning; any other kind is labelled an error.
    for (const zefra::AnalysisError& entry : log)
        text += (entry.GetKind() == 1 ? "warning: " : "error: ") + EntryText(entry.ToString()) + "\n";
    return text;
}
