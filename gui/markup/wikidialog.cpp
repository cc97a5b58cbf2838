/*
 * Builds a dialog around one markup editor: it registers a look from the theme for each tag name,
 * then appends the text, adds the buttons and binds the link event. A clicked link goes to OnLink,
 * which lets web and mail addresses through to m_openUrl and reports others in the status bar.
 */
#include "gui/markup/wikidialog.h"

#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/host.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/theme.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/utils.h>

namespace {

// Fully transparent but still a valid colour, unlike wxNullColour: as a border it is drawn
// invisibly instead of being left out.
const wxColour Clear(0, 0, 0, 0);

bool LaunchBrowser(const wxString& url)
{
    return wxLaunchDefaultBrowser(url);
}

} // namespace

// The size is scaled by way of the parent because the dialog's own window does not exist yet while
// its base class is being constructed.
WikiDialog::WikiDialog(wxWindow* parent, const wxString& text, const wxString& title,
                       const wxString& acceptLabel)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition,
               wxWindow::FromDIP(wxSize(1024, 600), parent),
               wxRESIZE_BORDER | wxCAPTION | wxCLOSE_BOX | wxMINIMIZE_BOX | wxMAXIMIZE_BOX),
      m_openUrl(LaunchBrowser)
{
    // Theme and fonts both come from the host, so one has to be installed before a dialog is
    // built.
    const ToolkitHost& host = *GetToolkitHost();
    const Theme& theme = host.GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());

    const ThemeLooks looks = MakeThemeLooks(theme, Clear);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The dialog is the editor's parent window and deletes it; m_editor only refers to it.
    m_editor = new BinaryMarkupEditor(this, bml::VScroll | bml::WordWrap, looks.normal, looks.label, looks.selection,
                                      looks.excluded, host.GetFont(false), host.GetFont(true), 0, false);
    // The editor's best size is its unwrapped document; the dialog's size
    // decides instead.
    m_editor->SetMinSize(FromDIP(wxSize(100, 50)));
    UseThemeTextColour(*m_editor, theme);
    sizer->Add(m_editor, 1, wxEXPAND | wxALL, FromDIP(10));

    const MarkupStyle transparent(Clear, Clear, Clear);
    // The three block loops register the same eight palette colour pairs, "block0" to "block7",
    // and differ only in the name's ending and the hatch brush.
    for (unsigned n = 0; n < 8; ++n) {
        const MarkupStyle look(theme.GetPaletteForeground(n), theme.GetPaletteBackground(n), Clear);
        m_editor->AddMarkup(look, transparent, bml::Selectable, wxString::Format("block%u", n));
    }
    for (unsigned n = 0; n < 8; ++n) {
        const MarkupStyle look(theme.GetPaletteForeground(n), theme.GetPaletteBackground(n), Clear, 0,
                               wxBRUSHSTYLE_FDIAGONAL_HATCH);
        m_editor->AddMarkup(look, transparent, bml::Selectable, wxString::Format("block%u-diag", n));
    }
    for (unsigned n = 0; n < 8; ++n) {
        const MarkupStyle look(theme.GetPaletteForeground(n), theme.GetPaletteBackground(n), Clear, 0,
                               wxBRUSHSTYLE_CROSSDIAG_HATCH);
        m_editor->AddMarkup(look, transparent, bml::Selectable, wxString::Format("block%u-cross", n));
    }
    // Here the palette's border colour serves as the text colour, on the normal background, so
    // these tags colour the letters without a block behind them.
    for (unsigned n = 0; n < 8; ++n) {
        const MarkupStyle look(theme.GetPaletteBorder(n), theme.GetNormalBackground(), Clear);
        m_editor->AddMarkup(look, transparent, bml::Selectable, wxString::Format("color%u", n));
    }
    const MarkupStyle dim(theme.GetDimForeground(), Clear, Clear);
    m_editor->AddMarkup(dim, dim, bml::Selectable, "dim");
    const MarkupStyle themeText;
    m_editor->AddMarkup(themeText, themeText, bml::Selectable, "normal");
    // ChangeLightness takes 100 as unchanged, so 120 makes the second look's background somewhat
    // lighter than the first's.
    m_editor->AddMarkup(
        MarkupStyle(theme.GetPaletteForeground(6), theme.GetPaletteBackground(6), theme.GetPaletteBackground(6)),
        MarkupStyle(theme.GetPaletteForeground(6), theme.GetPaletteBackground(6).ChangeLightness(120),
                    theme.GetPaletteBorder(6)),
        bml::Link | bml::Hover, "url");
    const struct
    {
        const char* name;
        wxColour fg, bg;
    } levels[] = {
        {"odd", theme.GetNeutralForeground(), theme.GetNeutralBackground()},
        {"trace", theme.GetInfoForeground(), theme.GetInfoBackground()},
        {"warn", theme.GetWarningForeground(), theme.GetWarningBackground()},
        {"error", theme.GetErrorForeground(), theme.GetErrorBackground()},
        {"clean", theme.GetSuccessForeground(), theme.GetSuccessBackground()},
    };
    // The second look differs from the first only in its border, which takes the level's text
    // colour.
    for (const auto& level : levels)
        m_editor->AddMarkup(MarkupStyle(level.fg, level.bg, Clear), MarkupStyle(level.fg, level.bg, level.fg),
                            bml::Selectable, level.name);
    // Null colours: the bold tag brings no colour of its own.
    const MarkupStyle bold(wxNullColour, wxNullColour, wxNullColour, 1);
    m_editor->AddMarkup(bold, bold, bml::Selectable, "b");

    m_editor->Clear();
    m_editor->AppendMarkupText(text, 0);
    m_editor->Commit(true);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // wxDialog itself ends a modal run for wxID_OK and wxID_CANCEL, so the buttons need no
    // handlers. The "Close" button also uses wxID_CANCEL, which lets Escape and the close box act
    // like it.
    if (!acceptLabel.empty()) {
        buttons->Add(new wxButton(this, wxID_OK, acceptLabel), 0, wxRIGHT, FromDIP(5));
        buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    } else {
        buttons->Add(new wxButton(this, wxID_CANCEL, "Close"), 0);
    }
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(10));
    SetSizer(sizer);
    Layout();

    SetIcons(wxArtProvider::GetIconBundle("wxART_FILE", "wxART_FRAME_ICON_C"));
    Centre();

    m_editor->Bind(EVT_BML_LINK, &WikiDialog::OnLink, this);
}

void WikiDialog::OnLink(BmlEvent& event)
{
    // Words of the markup language keep their trailing blank.
    const wxString url = wxString(event.GetText()).Trim(true).Trim(false);
    // Web pages and mail links only: a served page may carry any scheme
    // (javascript:, file:, data:), which the system could run or open.
    if (!IsWebAddress(url) && !IsMailLink(url)) {
        wxLogStatus("Not a web address: %s", url);
        return;
    }
    // Shows the wait cursor until the method returns, since starting a browser can take a moment.
    wxBusyCursor busy;
    // An emptied m_openUrl turns a click into a silent no-op; the message appears only when the
    // call was made and returned false.
    if (m_openUrl && !m_openUrl(url))
        wxLogStatus("Could not open %s", url);
}
