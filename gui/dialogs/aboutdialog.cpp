#include "gui/dialogs/aboutdialog.h"

#include "gui/toolkit/host.h"
#include "gui/app/newscheck.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/safeopen.h"

#include "engine/core/environment.h"

#include <wx/artprov.h>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdint>

namespace {

using BmlEventFunction = void (wxEvtHandler::*)(BmlEvent&);

bool LaunchBrowser(const wxString& url)
{
    return wxLaunchDefaultBrowser(url);
}

// The build date as local time, "%Y-%m-%d".
wxString BuildDate()
{
    return GetBuildTime().Format("%Y-%m-%d");
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(AboutDialog, wxDialog)
    EVT_KEY_DOWN(AboutDialog::OnKeyboard)
    wx__DECLARE_EVT0(EVT_BML_LINK, wxEVENT_HANDLER_CAST(BmlEventFunction, AboutDialog::OnLink))
wxEND_EVENT_TABLE()
// clang-format on

AboutDialog::AboutDialog(wxWindow* parent, const ToolkitHost& host, const wxString& logoPath)
    : wxDialog(parent, wxID_ANY, "About the program", wxDefaultPosition,
               wxSize(wxWindow::FromDIP(600, parent), -1), wxDEFAULT_DIALOG_STYLE),
      m_openUrl(LaunchBrowser)
{
    // Escape is this dialog's key handler's, not the toolkit's button search.
    SetEscapeId(wxID_NONE);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    // A missing or broken logo leaves an empty bitmap, quietly.
    wxBitmap logo;
    if (!logoPath.empty() && wxFileName::FileExists(logoPath)) {
        wxLogNull quiet;
        logo.LoadFile(logoPath, wxBITMAP_TYPE_PNG);
    }
    sizer->Add(new wxStaticBitmap(this, wxID_ANY, logo), 0, wxALL, FromDIP(15));

    // The looks follow the dialog's own colours: the text as the dialog
    // writes it, the selection inverted.
    const wxColour back = GetBackgroundColour();
    const wxColour fore = GetForegroundColour();
    const wxColour none;
    const MarkupStyle clear;
    const wxFont font = host.GetFont(false);
    const wxFont bold = host.GetFont(true);
    // Keys travel on to the dialog, which copies, closes or swallows them.
    m_editor = new BinaryMarkupEditor(this, bml::ForwardKeys, MarkupStyle(fore, back, none), clear,
                                      MarkupStyle(back, fore, none), clear, font, bold, 0, true);
    m_editor->SetId(EditorId);
    // Markup 0 (labels, the product line) would paint black, which a dark
    // background hides: it takes the dialog's text colour.
    const MarkupStyle plain(fore, none, none);
    m_editor->SetMarkup(0, plain, plain);

    const MarkupStyle value(fore, none, none, 1);
    m_valueMarkup = m_editor->AddMarkup(value, value, bml::Selectable, wxString());
    const bool dark = back.GetLuminance() < 0.5;
    const wxColour linkText = dark ? wxColour(0x80, 0xB0, 0xFF) : wxColour(0x10, 0x50, 0xC0);
    const MarkupStyle link(linkText, none, none);
    const MarkupStyle hover(linkText, back.ChangeLightness(dark ? 130 : 92), linkText);
    m_linkMarkup = m_editor->AddMarkup(link, hover, bml::Link | bml::Hover | bml::Selectable, wxString());

    BuildText();
    sizer->Add(m_editor, 1, wxEXPAND | wxALL, FromDIP(15));
    SetSizer(sizer);
    // Default height: what the content needs at the chosen width.
    const wxSize best = sizer->ComputeFittingWindowSize(this);
    SetSize(std::max(GetSize().x, best.x), best.y);

    SetIcons(wxArtProvider::GetIconBundle("wxART_INFORMATION", "wxART_FRAME_ICON_C"));
    CentreOnParent();
}

void AboutDialog::BuildText()
{
    BinaryMarkupEditor& text = *m_editor;
    text.Clear();
    text.AppendText(wxString::FromUTF8(zefra::AnalysisEnvironment::GetApplicationName(false)) +
                        " - the binary file dissector (x64)",
                    0);
    text.NewLine();
    text.NewLine();
    const auto row = [&](const wxString& label, const wxString& content, unsigned markup) {
        text.AppendText(label, 0);
        text.PadToColumn(ValueColumn);
        text.AppendText(content, markup);
        text.NewLine();
    };
    row("Version:", QUORIX_VERSION, m_valueMarkup);
    row("Compilation:", BuildDate(), m_valueMarkup);
    // No web site of the program answers: the box names none.
    text.Commit(true);
    text.InvalidateBestSize();
}

void AboutDialog::OnKeyboard(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == 'C' && event.ControlDown()) {
        const wxString selected = m_editor->GetSelectedText();
        if (!selected.empty() && CopyTextToClipboard(selected))
            wxLogStatus("%zu bytes copied", selected.length());
    } else if (key == WXK_ESCAPE) {
        Close();
    }
    // Every other key ends here.
}

void AboutDialog::OnLink(BmlEvent& event)
{
    // An element that is no web address is the maker's mail address.
    wxString url = wxString(event.GetText()).Trim(true).Trim(false);
    if (!url.StartsWith("http"))
        url = "mailto:" + url;
    if (url.StartsWith("http") ? !IsWebAddress(url) : !IsMailLink(url)) {
        wxLogStatus("Not a web or e-mail address: %s", url);
        return;
    }
    wxBusyCursor busy;
    if (m_openUrl && !m_openUrl(url))
        wxLogStatus("Could not open %s", url);
}
