/*
 * Builds the start page in one constructor and then keeps it current through events. Labels,
 * boxes, bars and links are filed in vectors by role as they are made, and the theme handler
 * recolours them by walking those vectors. The recent-file list and m_rowPaths are refilled
 * together, so an activated row or a typed digit becomes a row number that OpenRow turns into a
 * path for the main window. The changelog is read from disk at construction and again when the
 * application signals updated news. Handlers bound on the application object are unbound in the
 * destructor.
 */
#include "gui/window/firstpanel.h"

#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/newscheck.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/rounded.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/treeview.h"
#include "gui/window/disasmwin.h"

#include "engine/core/environment.h"

#include <wx/button.h>
#include <wx/convauto.h>
#include <wx/dataview.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/generic/hyperlink.h>
#include <wx/itemattr.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdio>

// The order of steps matters: row height and column widths are measured before UpdateRecentFiles
// uses them, and the widgets are created and filed by role before OnThemeChanged gives them their
// first colours.
FirstPanel::FirstPanel(DisasmWindow* window, wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE)
    , m_window(window)
    , m_app(window->GetApp())
{
    // Nothing is painted until the matching Thaw below, after the first theming, so the page does
    // not flicker while it is half built. An early return added in between would leave the panel
    // frozen.
    Freeze();
    const wxFont font = m_app->GetInterfaceFont();
    // Set before any text is measured, because the GetTextExtent calls below use the panel's own
    // font.
    SetFont(font);
    const int iconSize = m_app->GetIconSize(16);

    auto* root = new wxBoxSizer(wxVERTICAL);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);

    // Header: logo, title, tagline.
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    // A missing logo leaves an empty bitmap, quietly: this is no error to report.
    wxBitmap logo;
    const wxString logoPath = m_app->GetStaticDir() + "icone2.png";
    if (wxFileName::FileExists(logoPath)) {
        wxLogNull quiet;
        logo.LoadFile(logoPath, wxBITMAP_TYPE_PNG);
    }
    header->Add(new wxStaticBitmap(this, wxID_ANY, logo), 0, wxALIGN_CENTER_VERTICAL);
    auto* titleBlock = new wxBoxSizer(wxVERTICAL);
    auto* titleRow = new wxBoxSizer(wxHORIZONTAL);
    wxFont big = font;
    big.SetPointSize(80);
    // The title is split into two labels because a static text has one foreground colour: the
    // first half follows the plain text colour, the second the accent colour.
    auto* titleA = new wxStaticText(this, wxID_ANY, "QUO");
    auto* titleB = new wxStaticText(this, wxID_ANY, "RIX");
    titleA->SetFont(big);
    titleB->SetFont(big);
    titleRow->Add(titleA);
    titleRow->Add(titleB);
    m_plainTexts.push_back(titleA);
    m_accentTexts.push_back(titleB);
    titleBlock->Add(titleRow);
    auto* tagline = new wxStaticText(this, wxID_ANY, "Binary file analysis for security professionals");
    tagline->SetFont(font.Italic());
    m_dimTexts.push_back(tagline);
    titleBlock->Add(tagline, 0, wxLEFT, FromDIP(15));
    header->Add(titleBlock, 1, wxALIGN_BOTTOM | wxLEFT, FromDIP(15));
    left->Add(header, 0, wxALL, FromDIP(25));

    // Recent files and the three buttons.
    auto* recentRow = new wxBoxSizer(wxHORIZONTAL);
    m_recent = new wxDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                      wxDV_ROW_LINES | wxBORDER_SIMPLE | wxDV_SINGLE);
    m_rowHeight = FromDIP(5) + GetTextExtent("Yy").y;
    m_recent->SetRowHeight(m_rowHeight);
    // Sample texts set the widths of the two right-hand columns. They are kept as members because
    // OnRecentListSize subtracts them to find what is left for the first column.
    m_sizeWidth = FromDIP(10) + GetTextExtent("44444 GB").x;
    m_dateWidth = FromDIP(10) + GetTextExtent("2012/08/05 45:44").x;
    m_recent->AppendIconTextColumn("Recent files", wxDATAVIEW_CELL_INERT, FromDIP(400), wxALIGN_LEFT,
                                   wxDATAVIEW_COL_RESIZABLE);
    m_recent->AppendTextColumn("Size", wxDATAVIEW_CELL_INERT, m_sizeWidth, wxALIGN_RIGHT, 0);
    m_recent->AppendTextColumn("Last open", wxDATAVIEW_CELL_INERT, m_dateWidth, wxALIGN_RIGHT,
                               wxDATAVIEW_COL_RESIZABLE);
    recentRow->Add(m_recent, 1, wxEXPAND | wxRIGHT, FromDIP(25));

    auto* buttons = new wxBoxSizer(wxVERTICAL);
    // No click handler is bound here: button events are command events, so they climb the parent
    // chain until a window handles the id.
    auto makeButton = [&](int id, const wxString& label, const wxString& art) {
        auto* button = new wxButton(this, id, label, wxDefaultPosition, wxDefaultSize, wxBU_LEFT);
        button->SetFont(font.Scaled(1.2f));
        button->SetBitmap(GetArtBitmap(art, iconSize), wxLEFT);
        return button;
    };
    buttons->Add(makeButton(ID_OPEN, " Open file ...", "wxART_FILE_OPEN"), 0, wxEXPAND | wxBOTTOM, FromDIP(10));
    buttons->Add(makeButton(ID_DOWNLOAD, " Download ...", "wxART_DOWNLOAD"), 0, wxEXPAND | wxBOTTOM, FromDIP(5));
    // Takes up the spare height, which pushes Preferences to the bottom of the column, level with
    // the end of the list.
    buttons->AddStretchSpacer(1);
    buttons->Add(makeButton(ID_PREFERENCES, " Preferences", "wxART_PREFERENCES"), 0, wxEXPAND);
    recentRow->Add(buttons, 0, wxEXPAND);
    left->Add(recentRow, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(25));

    // Changelog.
    auto* changes = new wxBoxSizer(wxVERTICAL);
    auto* heading = new wxStaticText(this, wxID_ANY, "Changelog");
    heading->SetFont(font.Scaled(1.2f));
    m_accentTexts.push_back(heading);
    changes->Add(heading, 0, wxEXPAND | wxALL, FromDIP(5));
    const MarkupStyle clear(wxTransparentColour, wxTransparentColour, wxTransparentColour);
    const MarkupStyle selection(GetBackgroundColour(), GetForegroundColour(), wxColour());
    m_changelog = new BinaryMarkupEditor(this, bml::VScroll | bml::WordWrap, MarkupStyle(), clear, selection, clear,
                                         m_app->GetFont(false), m_app->GetFont(true), 0, true);
    LoadChangelog();
    changes->Add(m_changelog, 1, wxEXPAND | wxALL, FromDIP(5));
    left->Add(changes, 1, wxEXPAND | wxALL, FromDIP(25));
    columns->Add(left, 1, wxEXPAND);

    // Link boxes.
    auto* right = new wxBoxSizer(wxVERTICAL);
    auto makeBox = [&](const wxString& title) {
        auto* box = new RoundedTitlePanel(this, wxID_ANY, title);
        // Set before the box gets its content, so that the link labels created later as its
        // children can inherit this font.
        box->SetFont(font);
        m_boxes.push_back(box);
        right->Add(box, 0, wxEXPAND | wxALL, FromDIP(25));
        return box;
    };
    RoundedTitlePanel* manual = makeBox("User manual");
    AddManualLink(manual, "wxART_HOME", "Getting started", "/quicktour/index.html");
    AddManualLink(manual, "wxART_UI", "User interface", "/ui/index.html");
    AddManualLink(manual, "wxART_DISASM", "Analysis", "/analysis/index.html");
    AddManualLink(manual, "wxART_FIND_SCRIPT", "Scripting", "/scripting/index.html");
    // No web site, mail address or social page of this program answers:
    // the page links only to the manual that comes with it.
    columns->Add(right, 0, wxEXPAND);
    root->Add(columns, 1, wxEXPAND);

    // Bottom bar: version and build date.
    auto* bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    m_bars.push_back(bar);
    auto* barSizer = new wxBoxSizer(wxHORIZONTAL);
    auto* version = new wxStaticText(bar, wxID_ANY, wxString::Format("%s v%s", "Quorix", QUORIX_VERSION));
    auto* built = new wxStaticText(bar, wxID_ANY,
                                   wxString::Format("Compiled on %s", GetBuildTime().Format("%Y-%m-%d")));
    m_plainTexts.push_back(version);
    m_plainTexts.push_back(built);
    barSizer->Add(version, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(5));
    barSizer->AddStretchSpacer(1);
    barSizer->Add(built, 0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(5));
    bar->SetSizer(barSizer);
    root->Add(bar, 0, wxEXPAND);
    SetSizer(root);

    UpdateRecentFiles();
    m_recent->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &FirstPanel::OnRecentFileActivated, this);
    m_recent->Bind(wxEVT_SIZE, &FirstPanel::OnRecentListSize, this);
    // Typed digits open rows, also while the list has the focus (where the
    // page starts): the list's own type-ahead search would take them first.
    DisableTypeAhead(m_recent);
    // Key events do not propagate from a child to its parent, so the list needs this binding as
    // well as the panel's own one below. One key press therefore reaches OnChar once.
    m_recent->Bind(wxEVT_CHAR, &FirstPanel::OnChar, this);

    wxCommandEvent none;
    // Called directly with a dummy event, since no theme change is announced for a page that has
    // just been made. The handler does no more with the event than skip it.
    OnThemeChanged(none);
    Thaw();
    Bind(wxEVT_SHOW, &FirstPanel::OnShow, this);
    Bind(wxEVT_CHAR, &FirstPanel::OnChar, this);
    // These two handlers sit on the application object, not on a child window, so they do not
    // disappear along with the page's widgets.
    m_app->Bind(EVT_THEME_CHANGED, &FirstPanel::OnThemeChanged, this);
    m_app->Bind(EVT_NEWS_UPDATED, &FirstPanel::OnNewsUpdated, this);
}

FirstPanel::~FirstPanel()
{
    // Without these calls the application would go on calling handlers on a destroyed panel at the
    // next theme change or news update. The arguments must match those given to Bind.
    m_app->Unbind(EVT_THEME_CHANGED, &FirstPanel::OnThemeChanged, this);
    m_app->Unbind(EVT_NEWS_UPDATED, &FirstPanel::OnNewsUpdated, this);
}

wxGenericHyperlinkCtrl* FirstPanel::AddLink(RoundedTitlePanel* box, const wxString& art, const wxString& label)
{
    // The boxes' content lives on the box itself.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(box, wxID_ANY, GetArtBitmap(art, m_app->GetIconSize(16))), 0,
             wxALIGN_CENTER_VERTICAL);
    // The toolkit's own drawing of a link, which follows the theme's colours.
    // It refuses an empty address: the link gets none after it is made and
    // its owner handles the click.
    auto* link = new wxGenericHyperlinkCtrl(box, wxID_ANY, label, " ");
    link->SetURL(wxString());
    row->Add(link, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(5));
    box->GetContentSizer()->Add(row, 0, wxEXPAND | wxALL, FromDIP(5));
    // A link is filed twice: here for its normal, visited and hover colours, and among the accent
    // texts for its plain foreground colour.
    m_links.push_back(link);
    m_accentTexts.push_back(link);
    return link;
}

void FirstPanel::AddManualLink(RoundedTitlePanel* box, const wxString& art, const wxString& label,
                               const wxString& page)
{
    wxGenericHyperlinkCtrl* link = AddLink(box, art, label);
    // The page is captured by value because the click comes long after this function has returned.
    // The event must not be skipped: a link event left unhandled makes the toolkit open the link's
    // address in the default browser, and this link has none.
    link->Bind(wxEVT_HYPERLINK, [this, page](wxHyperlinkEvent&) { m_window->OpenHelpPage(page); });
}

void FirstPanel::LoadChangelog()
{
    // ReadNews returns either the text or a message in its place, so a failed read appears in the
    // changelog area and replaces what was there before.
    m_changelogText = ReadNews(m_app->GetRoot() + "news.txt");
    m_changelog->Clear();
    m_changelog->AppendPlainText(m_changelogText, 0);
    m_changelog->Commit(true);
}

void FirstPanel::OnNewsUpdated(wxThreadEvent& event)
{
    event.Skip();
    LoadChangelog();
}

wxString FirstPanel::ReadNews(const wxString& path)
{
    if (!wxFileName::FileExists(path))
        return "News cannot be found";
    wxFFile file(path, "rb");
    if (!file.IsOpened())
        return "Could not open news";
    wxString text;
    // wxConvAuto picks the encoding from a byte order mark if there is one and otherwise tries
    // UTF-8 first, so the file needs no declared encoding.
    if (!file.ReadAll(&text, wxConvAuto()))
        return "Could not read news";
    return text;
}

wxString FirstPanel::FormatRecentSize(std::uint64_t size)
{
    // Units step by 1024 with one decimal: 1536 gives "1.5 KB". A size of 0 gives the "Not
    // available" text instead of a number.
    return wxFileName::GetHumanReadableSize(wxULongLong(size), "Not available", 1, wxSIZE_CONV_TRADITIONAL);
}

wxString FirstPanel::FormatLastOpen(const wxDateTime& lastOpen, const wxDateTime& now)
{
    if (!lastOpen.IsValid())
        return wxString();
    // Milliseconds to whole seconds, minutes, then days, each truncated.
    const long long ms = (now - lastOpen).GetValue().GetValue();
    // An entry 23 h 59 min old gives 86,340,000 ms, then 86,340 s, then 1439 min, and 1439 / 1440
    // is 0, so just the time is shown, even if that was yesterday by the calendar. At exactly 24 h
    // the result is 1 and the date appears. Division truncates toward zero, so a time less than a
    // day in the future also counts as day 0.
    const long long days = ms / 1000 / 60 / (60 * 24);
    return lastOpen.Format(days == 0 ? "%H:%M" : "%Y/%m/%d %H:%M");
}

void FirstPanel::UpdateRecentFiles()
{
    // Cleared together with the list: row i of the control must always belong to m_rowPaths[i],
    // since OpenRow relies on that index. None of the columns is sortable, so the rows stay in the
    // order they are added.
    m_rowPaths.clear();
    m_recent->DeleteAllItems();
    const wxDateTime now = wxDateTime::Now();
    const std::vector<RecentFile>& entries = m_app->GetRecentFiles().GetEntries();
    for (const RecentFile& entry : entries) {
        // One value per column, in column order. The first must be an icon-text value because that
        // column was made with AppendIconTextColumn.
        wxVector<wxVariant> row;
        wxBitmapBundle icon = wxArtProvider::GetBitmapBundle(GetFileTypeArtId(unsigned(entry.category)),
                                                             "wxART_OTHER_C");
        row.push_back(wxVariant(wxDataViewIconText(entry.path, icon)));
        // A negative size is raised to 0 before the unsigned cast. Without that, -1 would turn
        // into an enormous number instead of "Not available".
        row.push_back(wxVariant(FormatRecentSize(std::uint64_t(std::max<std::int64_t>(entry.size, 0)))));
        row.push_back(wxVariant(FormatLastOpen(entry.lastOpened, now)));
        m_recent->AppendItem(row);
        m_rowPaths.push_back(entry.path);
    }
    const int width = FromDIP(400) + m_sizeWidth;
    // The minimum height follows the number of entries, so the list asks for room for each of its
    // rows. With 5 entries the client area needs 5 row heights, while the whole control below asks
    // for 6, one extra for the header, plus 8 DIP.
    m_recent->SetMinClientSize(wxSize(width, int(entries.size()) * m_rowHeight));
    m_recent->SetMinSize(wxSize(width, int(entries.size() + 1) * m_rowHeight + FromDIP(8)));
}

void FirstPanel::OnRecentListSize(wxSizeEvent& event)
{
    event.Skip();
    // The first column takes what the other two leave. With a client width of 900, a size column
    // of 70 and a date column of 120 it gets 710; at 500 it would get 310, so the 400 DIP floor
    // applies and the columns together are wider than the list. A width the user has dragged lasts
    // until the next resize.
    const int width = std::max(FromDIP(400), m_recent->GetClientSize().x - m_sizeWidth - m_dateWidth);
    if (wxDataViewColumn* column = m_recent->GetColumn(0))
        column->SetWidth(width);
}

void FirstPanel::OpenRow(int row)
{
    // The one range check for both callers. It also covers an empty list and the negative rows
    // that OnChar can produce, so neither caller has to test the index.
    if (row < 0 || size_t(row) >= m_rowPaths.size())
        return;
    // Copied: opening a file rebuilds the list.
    const wxString path = m_rowPaths[size_t(row)];
    m_window->StartProject(path, nullptr, nullptr, nullptr, true);
}

void FirstPanel::OnRecentFileActivated(wxDataViewEvent& event)
{
    // An activation can arrive without a valid item, and there is then no row to look up.
    if (!event.GetItem().IsOk())
        return;
    OpenRow(m_recent->ItemToRow(event.GetItem()));
}

void FirstPanel::OnChar(wxKeyEvent& event)
{
    // Skipped first, so the key also gets its normal handling, such as moving the selection in the
    // list.
    event.Skip();
    // Combinations with Ctrl or Alt are left to shortcuts and menus.
    if (event.ControlDown() || event.AltDown())
        return;
    // Keys that produce no character have no Unicode value, so their key code is used instead.
    const int key = event.GetUnicodeKey() != WXK_NONE ? int(event.GetUnicodeKey()) : event.GetKeyCode();
    // '1' opens the first row: '3' is 51 and '1' is 49, which gives row 2, the third entry. '0'
    // gives -1, which OpenRow rejects.
    OpenRow(key - '1');
}

void FirstPanel::OnShow(wxShowEvent& event)
{
    event.Skip();
    // The same event is sent when the page is hidden, and then there is nothing to refresh.
    if (!event.IsShown())
        return;
    // Rebuilt at each showing because files may have been opened in the meantime, and because the
    // "Last open" text depends on the current time. The new row count changes the list's minimum
    // size, hence the Layout after it.
    UpdateRecentFiles();
    Layout();
}

void FirstPanel::OnThemeChanged(wxCommandEvent& event)
{
    // Lets the other handlers bound to this event on the application run too.
    event.Skip();
    const Theme& theme = m_app->GetTheme();
    const wxColour accent = theme.GetPaletteBorder(1);
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.GetNormalForeground());
    for (wxWindow* text : m_plainTexts)
        text->SetForegroundColour(theme.GetNormalForeground());
    for (wxWindow* text : m_dimTexts)
        text->SetForegroundColour(theme.GetDimForeground());
    for (wxWindow* bar : m_bars)
        bar->SetBackgroundColour(theme.GetNormalBackgroundAlt());
    for (wxWindow* text : m_accentTexts)
        text->SetForegroundColour(accent);
    // The link control keeps its own colour for each state, so setting the foreground is not
    // enough. Visited links get the normal colour, so a clicked manual link looks unchanged.
    for (wxGenericHyperlinkCtrl* link : m_links) {
        link->SetNormalColour(accent);
        link->SetVisitedColour(accent);
        link->SetHoverColour(theme.GetPaletteBackground(1));
    }
    for (RoundedTitlePanel* box : m_boxes) {
        box->SetBackgroundColour(theme.GetNormalBackground());
        box->SetForegroundColour(theme.GetNormalBackgroundAlt());
        box->SetTitleForegroundColour(accent);
    }
    const MarkupStyle look(theme.GetNormalForeground(), theme.GetNormalBackground(), wxTransparentColour);
    m_changelog->SetDefaultStyle(look);
    // The plain text is drawn in markup 0, which takes the same look.
    if (m_changelog->GetMarkupCount() > 0)
        m_changelog->SetMarkup(0, look, look);
    // Re-lays out the same content so that its elements take the new look.
    m_changelog->Commit(true);

    m_recent->SetBackgroundColour(theme.GetNormalBackground());
    m_recent->SetForegroundColour(theme.GetNormalForeground());
    m_recent->SetAlternateRowColour(theme.GetNormalBackgroundAlt());
    // The header takes its colours from the system menu, not from the theme, unlike the rows
    // above.
    wxItemAttr header(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT), wxSystemSettings::GetColour(wxSYS_COLOUR_MENU),
                      m_app->GetInterfaceFont());
    m_recent->SetHeaderAttr(header);
    Refresh();
}
