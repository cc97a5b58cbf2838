/*
 * Builds the main window's top row: the tool buttons, the chooser for the open projects with its
 * drop-down list, the view chooser and the history menus, with the tab in front below them. A
 * click in the list runs ProjectComboPopup::Select, which posts a choice event to ProjectCombo;
 * the event climbs to DisasmToolbar, which brings the matching tab forward and announces the
 * switch on the hub. The list and the toolbar share no selection object, only an index, so the
 * rows and the toolbar's tabs must stay in the same order. Hub events flow the other way and
 * refresh rows, title, buttons and view selection.
 */
#include "gui/window/toolbar.h"

#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/popupkeys.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/view.h"
#include "gui/views/viewfactory.h"
#include "gui/window/disasmwin.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/workspace/projectpanel.h"

#include "engine/zefra.h"

#include <wx/bmpcbox.h>
#include <wx/dcbuffer.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include <algorithm>

namespace {

// FromUTF8 keeps the arrow intact whatever the locale's encoding. BuildTitle cuts off the leading
// blank with substr(1) after the gap marker, so the text must go on starting with exactly one
// blank.
const wxString kSeparator = wxString::FromUTF8(" ► ");

} // namespace

// ---------------------------------------------------------------------------
// One row of the open-projects list

wxBEGIN_EVENT_TABLE(ProjectComboPopupItem, wxPanel)
    EVT_MOUSE_EVENTS(ProjectComboPopupItem::OnMouse)
wxEND_EVENT_TABLE()

ProjectComboPopupItem::ProjectComboPopupItem(DisasmApp* hub, wxWindow* parent, MultiProjectsPanel* tab)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
    , m_hub(hub)
    , m_tab(tab)
{
    SetCursor(wxCursor(wxCURSOR_HAND));
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    // The radio button is a marker, not an input: wxRB_SINGLE keeps it out of any group, its value
    // stays true, and ProjectComboPopup::Select shows it in the current row and hides it in the
    // others.
    m_radio = new wxRadioButton(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxRB_SINGLE,
                                wxDefaultValidator, "radioButton");
    m_radio->SetValue(true);
    m_radio->Hide();
    m_radio->Bind(wxEVT_LEFT_DOWN, &ProjectComboPopupItem::OnMouse, this);
    // The reserved space keeps icon and texts in the same column whether or not the row shows its
    // marker.
    sizer->Add(m_radio, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRESERVE_SPACE_EVEN_IF_HIDDEN, FromDIP(10));
    SetSizer(sizer);
}

// Fills the row once; m_icon doubles as the "already built" flag, so UpdateContent can call this
// each time. Until then the row holds nothing but its radio button, and the text members must not
// be used.
void ProjectComboPopupItem::BuildContent()
{
    // The row's icon and texts are made when it is first filled: the list
    // is seldom shown, and making them costs the window while a file opens.
    if (m_icon)
        return;
    wxFont bold = GetFont();
    bold.SetNumericWeight(700);
    wxSizer* sizer = GetSizer();
    const int iconSize = m_hub->GetIconSize(32);
    m_icon = new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(iconSize, iconSize), 0,
                                "staticBitmap");
    m_icon->SetScaleMode(wxStaticBitmap::Scale_AspectFit);
    sizer->Add(m_icon, 0, wxEXPAND | wxALL, FromDIP(10));

    auto* column = new wxBoxSizer(wxVERTICAL);
    m_title = new WrapFitText(this, wxString());
    m_title->SetFont(bold);
    column->Add(m_title, 0, wxEXPAND | wxALL, FromDIP(1));
    // Addresses of the members, so that the loop can create each value label next to its caption
    // and store it in the right field. Both arrays must keep the same order.
    wxStaticText** values[] = {&m_size, &m_sha, &m_type};
    const char* labels[] = {"Size:", "Sha256:", "Type:"};
    for (int i = 0; i < 3; ++i) {
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        line->Add(new wxStaticText(this, wxID_ANY, labels[i], wxDefaultPosition, wxDefaultSize, 0, "staticText"), 0,
                  wxEXPAND | wxRIGHT, FromDIP(10));
        *values[i] = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "staticText");
        line->Add(*values[i], 1, wxEXPAND);
        column->Add(line, 0, wxEXPAND | wxALL, FromDIP(1));
    }
    column->AddSpacer(FromDIP(2));
    sizer->Add(column, 1, wxEXPAND);

    // The new children take the row's colours.
    for (wxWindow* child : GetChildren()) {
        // The radio button got its click handler in the constructor and its colours through the
        // row's colour setters. Binding it again would run OnMouse twice for one click.
        if (child == m_radio)
            continue;
        child->SetBackgroundColour(GetBackgroundColour());
        if (m_foreground.IsOk())
            child->SetForegroundColour(m_foreground);
        // A click on a label or the icon would otherwise end at that child, since mouse events do
        // not climb to the parent by default. Going through GetChildren also reaches the caption
        // labels, which no member keeps.
        child->Bind(wxEVT_LEFT_DOWN, &ProjectComboPopupItem::OnMouse, this);
    }
    Layout();
}

// A click on a child goes from here to the row, on to the list's PropagateMouseEvent and finally
// to ProjectComboPopup::OnLeftDown, which ends the climb by not skipping the event. Without
// ResumePropagation the event would stay at the window that received it.
void ProjectComboPopupItem::OnMouse(wxMouseEvent& event)
{
    // Up to the pop-up, which finds the row under the pointer itself.
    event.ResumePropagation(999);
    event.Skip();
}

// Brings the row up to date with the project at the back of its tab. Without a panel or an
// analysis it stops after the plain file icon, leaving the texts as they were. Called directly for
// a visible list, and from PrepareShow for rows that changed while it was hidden.
void ProjectComboPopupItem::UpdateContent()
{
    m_stale = false;
    BuildContent();
    const int iconSize = m_hub->GetIconSize(32);
    // Done only while there is no bitmap yet, so a file type icon set by an earlier call is not
    // replaced by the plain one. GetArtBitmap steps in when the art provider has no such icon.
    if (!m_icon->GetBitmap().IsOk()) {
        const wxBitmap plain = wxArtProvider::GetBitmap("wxART_FILE", wxART_FRAME_ICON, wxSize(iconSize, iconSize));
        m_icon->SetBitmap(plain.IsOk() ? plain : GetArtBitmap("wxART_FILE", iconSize));
    }
    ProjectPanel* panel = m_tab->Back();
    if (!panel || !panel->GetAnalysis())
        return;
    zefra::Analysis& analysis = *panel->GetAnalysis();
    m_title->SetLabel(m_tab->GetBreadcrumb());
    std::shared_ptr<zefra::File> file = analysis.GetFile();
    // The readable size carries its unit ("512 B", "6.5 MiB").
    const std::uint64_t size = file ? file->GetSize() : 0;
    // A missing file and an empty one both show "0 B".
    m_size->SetLabel(size ? FormatHumanSize(size) : wxString("0 B"));

    // Until the file type is known the row keeps its plain file icon.
    if (analysis.HasAnnotation(zefra::FileType::tag)) {
        if (std::shared_ptr<zefra::FileType> type = analysis.GetAnnotation<zefra::FileType>()) {
            const wxString art = GetFileTypeArtId(type->GetCategory());
            wxBitmap bitmap = wxArtProvider::GetBitmap(art, wxART_FRAME_ICON, wxSize(iconSize, iconSize));
            m_icon->SetBitmap(bitmap.IsOk() ? bitmap : GetArtBitmap(art, iconSize));
            m_type->SetLabel(wxString::FromUTF8(type->GetFiletypeName()));
        }
    }
    m_sha->SetLabel(wxString::FromUTF8(analysis.GetOrCreate<zefra::Entropy>()->GetSha256()));
    // New texts can change the row's height. The list's virtual size has to follow, because
    // scrolling depends on it and ShowPopup takes the height of the pop-up from it.
    if (GetParent())
        GetParent()->FitInside();
    Layout();
    Refresh();
}

// Hands the colour on to the children as well, so that highlighting a row colours its whole area.
// Children made later by BuildContent read it back with GetBackgroundColour.
bool ProjectComboPopupItem::SetBackgroundColour(const wxColour& colour)
{
    wxPanel::SetBackgroundColour(colour);
    for (wxWindow* child : GetChildren())
        child->SetBackgroundColour(colour);
    return true;
}

// The colour is remembered because the texts may not exist yet: a row is coloured when it is
// added, but BuildContent creates its labels later and gives them m_foreground.
bool ProjectComboPopupItem::SetForegroundColour(const wxColour& colour)
{
    m_foreground = colour;
    for (wxWindow* child : GetChildren())
        child->SetForegroundColour(colour);
    return true;
}

// ---------------------------------------------------------------------------
// The list of open tabs

wxBEGIN_EVENT_TABLE(ProjectComboPopup, wxPopupTransientWindow)
    EVT_MOTION(ProjectComboPopup::OnMotion)
    EVT_LEAVE_WINDOW(ProjectComboPopup::OnMouseLeave)
    EVT_LEFT_DOWN(ProjectComboPopup::OnLeftDown)
wxEND_EVENT_TABLE()

ProjectComboPopup::ProjectComboPopup(DisasmApp* hub, ProjectCombo* control)
    : wxPopupTransientWindow(control->GetParent(), wxBORDER_NONE)
    , m_hub(hub)
    , m_control(control)
{
    SetFont(hub->GetInterfaceFont());
    const Theme& theme = hub->GetTheme();
    m_list = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(1024, 16)), wxVSCROLL | wxHSCROLL,
                                  "panel");
    m_list->SetMaxClientSize(wxSize(-1, FromDIP(500)));
    // Vertical scrolling moves in units of 16 pixels, and the horizontal rate of 0 turns sideways
    // scrolling off. PrepareShow divides a row's position by the same 16, so the two numbers must
    // change together.
    m_list->SetScrollRate(0, 16);
    m_list->SetBackgroundColour(theme.GetNormalBackground());
    m_list->SetBackgroundColour(theme.GetNormalBackgroundAlt());
    m_list->SetSizer(new wxBoxSizer(wxVERTICAL));

    m_list->Bind(wxEVT_MOTION, &ProjectComboPopup::PropagateMouseEvent, this);
    m_list->Bind(wxEVT_LEFT_DOWN, &ProjectComboPopup::PropagateMouseEvent, this);
    ClosePopupOnKeys(this, [this] { Dismiss(); });
    // Opening and closing maintain m_tabIndex, the map from project id to tab; the annotation and
    // file events then use it to find the row to refresh. Each handler skips its event so that the
    // hub's other listeners still get it.
    hub->Bind(EVT_THEME_CHANGED, &ProjectComboPopup::OnThemeChanged, this);
    hub->Bind(EVT_PROJECT_OPENED, &ProjectComboPopup::OnProjectOpened, this);
    hub->Bind(EVT_PROJECT_CLOSED, &ProjectComboPopup::OnProjectClosed, this);
    hub->Bind(EVT_ANNOTATION_FINISHED, &ProjectComboPopup::OnAnnotationChanged, this);
    hub->Bind(EVT_FILE_UPDATED, &ProjectComboPopup::OnProjectChanged, this);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_list, 1, wxEXPAND);
    SetSizerAndFit(sizer);
}

// Mirrors the hub bindings of the constructor, so a binding added there belongs here too. The hub
// must still exist when the pop-up is destroyed.
ProjectComboPopup::~ProjectComboPopup()
{
    m_hub->Unbind(EVT_THEME_CHANGED, &ProjectComboPopup::OnThemeChanged, this);
    m_hub->Unbind(EVT_PROJECT_OPENED, &ProjectComboPopup::OnProjectOpened, this);
    m_hub->Unbind(EVT_PROJECT_CLOSED, &ProjectComboPopup::OnProjectClosed, this);
    m_hub->Unbind(EVT_ANNOTATION_FINISHED, &ProjectComboPopup::OnAnnotationChanged, this);
    m_hub->Unbind(EVT_FILE_UPDATED, &ProjectComboPopup::OnProjectChanged, this);
}

void ProjectComboPopup::PropagateMouseEvent(wxMouseEvent& event)
{
    event.ResumePropagation(999);
    event.Skip();
}

// The resting look of a row. It also undoes the highlight, which is why leaving a row, reopening
// the list and changing the theme all come through here.
void ProjectComboPopup::ApplyNormalColours(ProjectComboPopupItem* row)
{
    const Theme& theme = m_hub->GetTheme();
    row->SetBackgroundColour(theme.GetNormalBackground());
    row->SetForegroundColour(theme.GetNormalForeground());
}

// Appends a row, makes it current and returns its index. Nothing is posted: the caller learns the
// new position from the return value, and a choice event would report a user's pick that never
// happened.
int ProjectComboPopup::AddProject(MultiProjectsPanel* tab)
{
    auto* row = new ProjectComboPopupItem(m_hub, m_list, tab);
    ApplyNormalColours(row);
    m_rows.push_back(row);
    m_list->GetSizer()->Add(row, 0, wxEXPAND | wxALL, FromDIP(1));
    m_list->FitInside();
    Select(int(m_rows.size()) - 1, false);
    return m_current;
}

// Takes out the tab's row and returns the index that is current afterwards, again without posting
// an event. An unknown tab changes nothing.
int ProjectComboPopup::RemoveProject(MultiProjectsPanel* tab)
{
    auto it = std::find_if(m_rows.begin(), m_rows.end(), [tab](ProjectComboPopupItem* row) { return row->GetTab() == tab; });
    if (it == m_rows.end())
        return m_current;
    const int removed = int(it - m_rows.begin());
    // Indexes behind the removed row move down by one: with row 3 hovered, removing row 1 leaves
    // 2. If the hovered row itself goes, no row is hovered, so SetHovered will not touch a
    // destroyed one.
    if (removed == m_hovered)
        m_hovered = -1;
    else if (m_hovered > removed)
        --m_hovered;
    m_list->GetSizer()->Detach(*it);
    (*it)->Destroy();
    m_rows.erase(it);
    m_list->FitInside();
    m_list->Fit();

    // Removing the current row selects the one before it, or the new first row if it was the
    // first: current 2 becomes 1, current 0 stays 0 but means the next project. With no rows left,
    // Select(-1) also empties the title.
    if (removed == m_current) {
        if (m_rows.empty()) {
            m_current = -1;
            Select(-1, false);
        } else {
            Select(removed > 0 ? removed - 1 : 0, false);
        }
    } else if (removed < m_current) {
        // The same row stays current under a smaller index, so marker and title need no update:
        // current 3 becomes 2 when row 1 goes.
        --m_current;
    }
    return m_current;
}

// Sets the current row, its marker and the chooser's title. A negative index or an empty list
// means no selection (-1); an index past the end wraps around, so index 4 of 4 rows selects row 0.
// With `post` the change is also reported as a user's choice.
void ProjectComboPopup::Select(int index, bool post)
{
    if (m_rows.empty() || index < 0)
        m_current = -1;
    else
        m_current = index % int(m_rows.size());
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i]->GetRadio()->Show(int(i) == m_current);
    m_control->SetTitle(BuildTitle());
    if (post) {
        // The event carries the chooser's id and is queued there; as a command event it then
        // climbs to the toolbar, whose event table expects ProjectCombo::ID. Being queued, it is
        // handled after OnLeftDown has closed the list.
        wxCommandEvent event(wxEVT_CHOICE, m_control->GetId());
        event.SetEventObject(this);
        event.SetInt(m_current);
        wxPostEvent(m_control, event);
    }
}

// Builds the chooser's text from the shown project and its parents, outermost first. Two levels
// give "a ► b"; from three on, the middle ones shrink to a gap, so a, b, c, d reads as a, dots, d.
// A project with a partner shows both names joined by a double arrow.
wxString ProjectComboPopup::BuildTitle() const
{
    if (m_current < 0 || size_t(m_current) >= m_rows.size())
        return wxString();
    const ProjectPanel* shown = m_rows[m_current]->GetTab()->Back();
    if (!shown)
        return wxString();
    std::vector<const ProjectPanel*> chain;
    for (const ProjectPanel* panel = shown; panel; panel = panel->GetParentProject()) {
        // Stops if the parent links lead back to a project already in the chain, which would
        // otherwise loop forever.
        if (std::find(chain.begin(), chain.end(), panel) != chain.end())
            break;
        chain.push_back(panel);
    }
    std::reverse(chain.begin(), chain.end());
    if (chain.size() >= 3)
        chain = {chain.front(), nullptr, chain.back()};  // null: the gap marker

    wxString title;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (!chain[i]) {
            // The name before the gap has already added a full separator, so the marker supplies
            // its own blanks and an arrow without its leading blank.
            title += " ...  " + kSeparator.substr(1);
            continue;
        }
        title += MultiProjectsPanel::GetFileDisplayName(chain[i]);
        if (const ProjectPanel* partner = chain[i]->GetPartner())
            title += wxString::Format(wxString::FromUTF8(" ↔ %s"), MultiProjectsPanel::GetFileDisplayName(partner));
        if (i + 1 < chain.size())
            title += kSeparator;
    }
    return title;
}

// Refreshes the tab's row, or marks it for PrepareShow while the list is hidden. The tab is only
// compared with those of the rows and not dereferenced, so a tab without a row has no effect.
void ProjectComboPopup::UpdateProject(MultiProjectsPanel* tab)
{
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i]->GetTab() != tab)
            continue;
        // Results arrive one by one while a file is analysed, and laying
        // the row out again each time costs the window: a hidden list only
        // notes that the row changed.
        if (IsShown())
            m_rows[i]->UpdateContent();
        else
            m_rows[i]->MarkStale();
        // The title is visible even when the list is not, so it is rebuilt at once if the changed
        // row is the current one.
        if (int(i) == m_current)
            m_control->SetTitle(BuildTitle());
        return;
    }
}

// Must run before the list is measured and shown: it fills the rows marked stale while hidden,
// which can change their height, clears the highlight left from last time and scrolls to the
// current row.
void ProjectComboPopup::PrepareShow()
{
    for (ProjectComboPopupItem* row : m_rows)
        if (row->IsStale())
            row->UpdateContent();
    if (m_hovered >= 0 && size_t(m_hovered) < m_rows.size())
        ApplyNormalColours(m_rows[m_hovered]);
    m_hovered = -1;
    if (m_current >= 0 && size_t(m_current) < m_rows.size())
        m_list->Scroll(0, m_rows[m_current]->GetPosition().y / 16);
    else
        m_list->Scroll(0, 0);
}

// Compares screen coordinates, because the position in a mouse event is relative to whichever
// window got it: the list, a row or a label. Returns -1 when the pointer is over no row, for
// instance in the gap between two.
int ProjectComboPopup::RowAtPointer() const
{
    const wxPoint pointer = wxGetMousePosition();
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->GetScreenRect().Contains(pointer))
            return int(i);
    return -1;
}

// Moves the highlight from the old row to the new one; -1 just removes it. The early return spares
// recolouring on each small movement within a row.
void ProjectComboPopup::SetHovered(int index)
{
    if (index == m_hovered)
        return;
    if (m_hovered >= 0 && size_t(m_hovered) < m_rows.size())
        ApplyNormalColours(m_rows[m_hovered]);
    m_hovered = index;
    if (m_hovered >= 0) {
        m_rows[m_hovered]->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT));
        m_rows[m_hovered]->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
    }
    Refresh();
}

void ProjectComboPopup::OnMotion(wxMouseEvent&)
{
    SetHovered(RowAtPointer());
}

// A leave event also arrives when the pointer merely moves onto a child window, so the row is
// looked up again instead of dropping the highlight.
void ProjectComboPopup::OnMouseLeave(wxMouseEvent&)
{
    SetHovered(RowAtPointer());
}

// A click on the current row or beside the rows only closes the list; no event is posted, so the
// toolbar does not announce a switch to the project already in front.
void ProjectComboPopup::OnLeftDown(wxMouseEvent&)
{
    const int row = RowAtPointer();
    if (row >= 0 && row != m_current)
        Select(row, true);
    Dismiss();
}

void ProjectComboPopup::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    SetBackgroundColour(m_hub->GetTheme().GetNormalBackgroundAlt());
    for (ProjectComboPopupItem* row : m_rows)
        ApplyNormalColours(row);
    // All rows now wear normal colours, so none counts as hovered. With the old index kept,
    // SetHovered would return early and leave the row under the pointer without its highlight.
    m_hovered = -1;
}

void ProjectComboPopup::OnProjectOpened(AnalysisEvent& event)
{
    event.Skip();
    ProjectPanel* panel = FindProject(m_hub, std::uint16_t(event.GetId()));
    if (!panel)
        return;
    MultiProjectsPanel* tab = MultiProjectsPanel::Of(panel);
    // Remembered by id, so that OnProjectClosed and ProjectChanged can find the tab without
    // looking up the project itself. The id is cut to 16 bits here and at each lookup, so the keys
    // agree.
    m_tabIndex[std::uint16_t(event.GetId())] = tab;
    UpdateProject(tab);
}

void ProjectComboPopup::OnProjectClosed(AnalysisEvent& event)
{
    event.Skip();
    auto it = m_tabIndex.find(std::uint16_t(event.GetId()));
    if (it == m_tabIndex.end())
        return;
    // The row is refreshed before the entry goes, since the tab may still hold other projects and
    // then has to show the one now at its back.
    UpdateProject(it->second);
    m_tabIndex.erase(it);
}

void ProjectComboPopup::ProjectChanged(int id)
{
    auto it = m_tabIndex.find(std::uint16_t(id));
    if (it != m_tabIndex.end())
        UpdateProject(it->second);
}

void ProjectComboPopup::OnProjectChanged(AnalysisEvent& event)
{
    event.Skip();
    ProjectChanged(event.GetId());
}

void ProjectComboPopup::OnAnnotationChanged(AnnotationEvent& event)
{
    event.Skip();
    ProjectChanged(event.GetId());
}

// ---------------------------------------------------------------------------
// The project chooser

wxBEGIN_EVENT_TABLE(ProjectCombo, wxWindow)
    EVT_LEFT_DOWN(ProjectCombo::OnLeftDown)
    EVT_ENTER_WINDOW(ProjectCombo::OnMouseEnter)
    EVT_LEAVE_WINDOW(ProjectCombo::OnMouseLeave)
    EVT_ERASE_BACKGROUND(ProjectCombo::OnEraseBackground)
    EVT_PAINT(ProjectCombo::OnPaint)
    EVT_TIMER(ProjectCombo::ID_FLASH_TIMER, ProjectCombo::OnTimer)
    EVT_IDLE(ProjectCombo::OnIdle)
wxEND_EVENT_TABLE()

ProjectCombo::ProjectCombo(DisasmApp* hub, wxWindow* parent)
    : wxWindow(parent, ID, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE, "panel")
    , m_hub(hub)
    , m_timer(this, ID_FLASH_TIMER)
{
    // OnPaint covers the whole area through a buffer, so the system must not erase the background
    // first; that would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetFont(hub->GetInterfaceFont());
    // Three steps down by 1.2 make about 58 percent of the size: a 12 point font becomes roughly 7
    // points, small enough for the badge with the project count.
    m_smallFont = hub->GetFont(false).Scaled(1.0f / 1.2f).Scaled(1.0f / 1.2f).Scaled(1.0f / 1.2f);
    // The pop-up's constructor asks this half-built control only for its parent. It must not set a
    // title, because SetTitle uses m_titleSlot, which is created further down.
    m_popup = new ProjectComboPopup(hub, this);
    SetCursor(wxCursor(wxCURSOR_HAND));
    m_highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    m_highlightText = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
    m_border = wxSystemSettings::GetColour(wxSYS_COLOUR_ACTIVEBORDER);

    const int s = hub->GetIconSize(16);
    m_cloneBitmap = wxArtProvider::GetBitmap("wxART_FILE_CLONE", "wxART_OTHER_C", wxSize(s, s));
    m_switchBitmap = wxArtProvider::GetBitmap("wxART_SWITCH", "wxART_OTHER_C", wxSize(s, s));

    auto* vertical = new wxBoxSizer(wxVERTICAL);
    vertical->AddSpacer(FromDIP(3));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddSpacer(FromDIP(5));
    // The slots are empty sizer items, not windows: the sizer works out where the icons and title
    // go, and OnPaint draws at their rectangles. The title slot takes the spare width.
    m_cloneSlot = row->Add(s, s, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(FromDIP(10));
    // A sample with tall letters and descenders gives the slot a sensible first size; SetTitle
    // replaces it with the extent of the real text.
    const wxSize sample = GetTextExtent("ypYB9#qQGg");
    m_titleSlot = row->Add(sample.x, sample.y, 1, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(FromDIP(10));
    m_switchSlot = row->Add(s, s, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(FromDIP(5));
    vertical->Add(row, 1, wxEXPAND);
    vertical->AddSpacer(FromDIP(3));
    SetSizer(vertical);
}

void ProjectCombo::SetTitle(const wxString& title)
{
    m_title = title;
    m_titleSize = GetTextExtent(title);
    m_titleSlot->SetMinSize(m_titleSize);
    Layout();
    Refresh();
}

// Opens the list directly below the chooser. It is at least 1024 DIP wide and as high as its rows,
// up to 500 DIP: at 100 percent scaling, a chooser of 800 pixels with rows totalling 210 gets a
// list of 1024 by 210.
void ProjectCombo::ShowPopup()
{
    // Comes before measuring, because filling stale rows can change the virtual height read below.
    m_popup->PrepareShow();
    const int width = std::max(GetSize().x, FromDIP(1024));
    const int height = std::min(m_popup->GetList()->GetVirtualSize().y, FromDIP(500));
    m_popup->GetList()->SetMinSize(wxSize(width, height));
    m_popup->SetSize(width, height);
    const wxPoint origin = GetScreenPosition();
    m_popup->Move(origin.x, origin.y + GetSize().y);
    m_popup->Layout();
    m_hover = false;
    Refresh();
    m_popup->Popup();
}

void ProjectCombo::OnLeftDown(wxMouseEvent&)
{
    ShowPopup();
}

void ProjectCombo::OnMouseEnter(wxMouseEvent&)
{
    m_hover = true;
    Refresh();
}

void ProjectCombo::OnMouseLeave(wxMouseEvent&)
{
    m_hover = false;
    Refresh();
}

// Left empty without skipping the event, so the default erasing does not happen; OnPaint draws
// every pixel itself.
void ProjectCombo::OnEraseBackground(wxEraseEvent&)
{
}

void ProjectCombo::OnPaint(wxPaintEvent&)
{
    const wxSize size = GetClientSize();
    // The buffer is kept between paints and renewed when the size changes. A bitmap needs at least
    // one pixel each way, hence the lower bound for a window still without size.
    if (!m_buffer.IsOk() || m_buffer.GetSize() != size)
        m_buffer = wxBitmap(std::max(size.x, 1), std::max(size.y, 1));
    wxBufferedPaintDC dc(this, m_buffer);

    dc.SetPen(*wxTRANSPARENT_PEN);
    // The parent's colour goes on first, so that the corners outside the rounded frame blend into
    // the toolbar.
    dc.SetBrush(wxBrush(GetParent()->GetBackgroundColour()));
    dc.DrawRectangle(wxPoint(0, 0), size);

    // Odd counter values draw the highlight, even ones the normal look, so a count falling from 3
    // to 0 ends unlit.
    const bool lit = m_hover || (m_flashCounter % 2) == 1;
    const wxColour fill = lit ? m_highlight : GetBackgroundColour();
    const wxColour text = lit ? m_highlightText : GetForegroundColour();
    dc.SetPen(wxPen(m_border, 1));
    dc.SetBrush(wxBrush(fill));
    dc.DrawRoundedRectangle(0, 0, size.x, size.y, FromDIP(5));

    const wxRect c = m_cloneSlot->GetRect();
    const wxRect t = m_titleSlot->GetRect();
    if (m_cloneBitmap.IsOk())
        dc.DrawBitmap(m_cloneBitmap, c.GetPosition());
    if (m_switchBitmap.IsOk())
        dc.DrawBitmap(m_switchBitmap, m_switchSlot->GetRect().GetPosition());

    // The dividing line stands in the middle of the gap between icon and title. With the icon at
    // 5, 16 wide, and the title at 31, x is 21 + 11 / 2 - 1 = 25, inside the gap of 21 to 30.
    const int x = c.x + c.width + (t.x - (c.x + c.width - 1)) / 2 - 1;
    dc.SetPen(wxPen(m_border, 1));
    dc.DrawLine(x, c.y + FromDIP(2), x, c.y + c.height - 1 - FromDIP(2));

    const size_t rows = m_popup->GetCount();
    // The badge appears from two rows on; for a single project the number would say nothing.
    if (rows >= 2) {
        dc.SetFont(m_smallFont);
        const wxString badge = wxString::Format("%zu", rows);
        const wxSize extent = dc.GetTextExtent(badge);
        // The larger extent sets the radius, so the digits fit a circle: text of 6 by 11 gives 11
        // / 2 + 1 = 6. The circle is then placed to stick out slightly past the icon's upper right
        // corner, and its outline in the fill colour sets it off from the icon.
        const int r = std::max(extent.x, extent.y) / 2 + 1;
        const int left = c.x + c.width - 1 + FromDIP(2) - 2 * r;
        const int top = c.y - FromDIP(2);
        dc.SetBrush(wxBrush(m_highlight));
        dc.SetPen(wxPen(fill, 1));
        dc.DrawEllipse(left, top, 2 * r, 2 * r);
        dc.SetTextForeground(m_highlightText);
        dc.DrawText(badge, left + r - extent.x / 2, top + r - extent.y / 2);
    }

    if (!m_title.empty()) {
        dc.SetFont(GetFont());
        dc.SetTextForeground(text);
        // Keeps a title longer than its slot from running over the switch icon.
        wxDCClipper clip(dc, t);
        dc.DrawText(m_title, t.GetPosition());
    }
}

// Counts one step of the flash per tick and stops the timer at zero; the repaint after the last
// step restores the normal look.
void ProjectCombo::OnTimer(wxTimerEvent&)
{
    if (m_flashCounter > 0 && --m_flashCounter == 0)
        m_timer.Stop();
    Refresh();
}

// Starts a requested flash once the program is idle, so that pending work does not swallow its
// short steps. Three ticks of 200 ms end it after about 0.6 seconds; clearing the request keeps
// later idle events from starting it anew.
void ProjectCombo::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    if (!m_flashRequest)
        return;
    m_flashCounter = 3;
    m_timer.Start(200);
    m_flashRequest = false;
}

// ---------------------------------------------------------------------------
// The toolbar

wxBEGIN_EVENT_TABLE(DisasmToolbar, wxPanel)
    EVT_BUTTON(DisasmToolbar::ID_SHOW_PROJECTS, DisasmToolbar::OnShowProjects)
    EVT_CHOICE(ProjectCombo::ID, DisasmToolbar::OnProjectChoice)
    EVT_CHOICE(DisasmToolbar::ID_VIEW_CHOOSER, DisasmToolbar::OnViewChoice)
    EVT_COMBOBOX(DisasmToolbar::ID_VIEW_CHOOSER, DisasmToolbar::OnViewChoice)
    EVT_TOOL_DROPDOWN(DisasmToolbar::ID_BACK, DisasmToolbar::OnBackMenu)
    EVT_TOOL_DROPDOWN(DisasmToolbar::ID_FORTH, DisasmToolbar::OnForthMenu)
wxEND_EVENT_TABLE()

DisasmToolbar::DisasmToolbar(wxWindow* parent, DisasmApp* app)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
    , m_app(app)
{
    const int s = app->GetIconSize(16);
    const long barStyle = wxTB_HORIZONTAL | wxTB_FLAT | wxTB_NODIVIDER | wxBORDER_NONE;
    m_historyToolbar = new wxToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, barStyle, "toolbar");
    m_fileToolbar = new wxToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, barStyle, "toolbar");
    m_historyToolbar->SetToolBitmapSize(wxSize(s, s));
    m_fileToolbar->SetToolBitmapSize(wxSize(s, s));

    const wxBitmap panes = GetArtBitmap("wxART_PANE_LEFT", s);
    m_fileToolbar->AddTool(ID_TOGGLE_PANES, "Toggle subview panes", panes, panes, wxITEM_CHECK,
                           "Toggle subview panes");
    m_fileToolbar->AddTool(ID_OPEN, "Open", GetArtBitmap("wxART_FILE_OPEN", s));
    m_fileToolbar->AddTool(ID_CLOSE, "Close current file", GetArtBitmap("wxART_CLOSE_PROJECT", s));
    m_fileToolbar->Realize();
    m_fileToolbar->ToggleTool(ID_TOGGLE_PANES, true);
    // Nothing is open yet. UpdateCloseButton enables closing at the first project switch, and
    // UpdateHistoryButtons takes over the two history tools.
    m_fileToolbar->EnableTool(ID_CLOSE, false);

    m_historyToolbar->AddTool(ID_BACK, "Go back", GetArtBitmap("wxART_BACK", s), "Go to previous saved position in file",
                              wxITEM_DROPDOWN);
    m_historyToolbar->AddTool(ID_FORTH, "Go forth", GetArtBitmap("wxART_FORTH", s), "Go to next saved position in file",
                              wxITEM_DROPDOWN);
    m_historyToolbar->Realize();
    m_historyToolbar->EnableTool(ID_BACK, false);
    m_historyToolbar->EnableTool(ID_FORTH, false);

    m_projectChooser = new ProjectCombo(app, this);

    m_viewChooser = new wxBitmapComboBox(this, ID_VIEW_CHOOSER, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                         nullptr, wxCB_READONLY, wxDefaultValidator, "bitmapComboBox");
    m_viewChooser->SetFont(app->GetInterfaceFont());
    // One row per view kind in the order of their keys; a view switched off
    // in the settings has none, and the later rows move up.
    for (const ViewDescriptor* view : ListViews()) {
        if (!view->IsEnabled(app->GetConfig()))
            continue;
        // Must be read before Append: the count so far is the position the new row will get. If
        // the second of three views is switched off, the first maps to 0 and the third to 1.
        m_viewPositions[view->id] = int(m_viewChooser->GetCount());
        const wxString caption = wxString::FromUTF8(view->name) + "    (" + view->GetKeyText() + ")";
        m_viewChooser->Append(caption, GetArtBitmap(view->icon, s));
    }
    // Room for a long caption plus the icon and 56 DIP for margins and the drop-down arrow, but
    // never less than 220 DIP, so the chooser need not change width with the selected view.
    const int textWidth = m_viewChooser->GetTextExtent("Script editor / console    (F8)").x;
    m_viewChooser->SetMinSize(wxSize(std::max(FromDIP(220), textWidth + s + FromDIP(56)), -1));
    m_viewChooser->SetSelection(0);

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(m_fileToolbar, 0, wxEXPAND | wxRIGHT, FromDIP(2));
    top->Add(m_projectChooser, 1, wxEXPAND | wxALL, 1);
    top->Add(m_historyToolbar, 0, wxEXPAND | wxLEFT, FromDIP(6));
    top->Add(m_viewChooser, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(4));
    m_tabSizer = new wxBoxSizer(wxHORIZONTAL);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(top, 0, wxEXPAND);
    sizer->Add(m_tabSizer, 1, wxEXPAND);
    SetSizer(sizer);
    ApplyTheme();

    // The ranges match the ids HistoryMenuItems hands out, one per menu entry, so both depend on
    // HISTORY_ITEMS.
    Bind(wxEVT_MENU, &DisasmToolbar::OnBackItem, this, ID_BACK_ITEM, ID_BACK_ITEM + HISTORY_ITEMS - 1);
    Bind(wxEVT_MENU, &DisasmToolbar::OnForthItem, this, ID_FORTH_ITEM, ID_FORTH_ITEM + HISTORY_ITEMS - 1);
    m_app->Bind(EVT_PROJECT_SWITCHED, &DisasmToolbar::UpdateCloseButton, this);
    m_app->Bind(EVT_PROJECT_CLOSED, &DisasmToolbar::OnProjectClosed, this);
    m_app->Bind(EVT_VIEW_CHANGED, &DisasmToolbar::OnViewChanged, this);
    m_app->Bind(EVT_THEME_CHANGED, &DisasmToolbar::OnThemeChanged, this);
}

// Takes back the four hub bindings of the constructor and needs the hub to be alive still. The two
// menu bindings are on the toolbar itself and go with it.
DisasmToolbar::~DisasmToolbar()
{
    m_app->Unbind(EVT_PROJECT_SWITCHED, &DisasmToolbar::UpdateCloseButton, this);
    m_app->Unbind(EVT_PROJECT_CLOSED, &DisasmToolbar::OnProjectClosed, this);
    m_app->Unbind(EVT_VIEW_CHANGED, &DisasmToolbar::OnViewChanged, this);
    m_app->Unbind(EVT_THEME_CHANGED, &DisasmToolbar::OnThemeChanged, this);
}

void DisasmToolbar::ApplyTheme()
{
    // The row of tools and choosers; the tabs below take their own colours.
    ApplyGuiColours(this, m_app->GetTheme());
}

ProjectPanel* DisasmToolbar::GetCurrentPanel() const
{
    return GetCurrentProject(m_app);
}

// Returns -1 for a view without a row, such as one switched off in the settings; as a selection,
// that leaves the chooser with nothing selected.
int DisasmToolbar::GetViewPosition(int viewId) const
{
    auto it = m_viewPositions.find(viewId);
    return it == m_viewPositions.end() ? -1 : it->second;
}

// Shows one tab at a time; null leaves the area empty. Freezing holds back painting until the new
// layout is done, so the moment with neither tab visible is not seen.
void DisasmToolbar::SetCurrentTab(MultiProjectsPanel* tab)
{
    if (tab == m_currentTab)
        return;
    Freeze();
    if (m_currentTab)
        m_currentTab->Hide();
    m_currentTab = tab;
    if (m_currentTab)
        m_currentTab->Show();
    Layout();
    Thaw();
}

void DisasmToolbar::OnShowProjects(wxCommandEvent&)
{
    m_projectChooser->ShowPopup();
}

void DisasmToolbar::OnProjectChoice(wxCommandEvent&)
{
    // The list has already stored the choice, so its index is read there. It is used directly on
    // m_tabs, which works only while tabs and rows are added and removed in step; an index out of
    // range shows no tab.
    const int position = m_projectChooser->GetPopup()->GetCurrentIndex();
    SetCurrentTab(position >= 0 && size_t(position) < m_tabs.size() ? m_tabs[position] : nullptr);
    // Listeners on the hub, UpdateCloseButton among them, learn of the switch from this event. A
    // tab without an analysis has no id to report, so none is sent for it.
    if (m_currentTab && m_currentTab->Back() && m_currentTab->Back()->GetAnalysis())
        PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, m_currentTab->Back()->GetAnalysis()->GetId(), 0));
}

void DisasmToolbar::OnViewChoice(wxCommandEvent&)
{
    wxLogStatus("%s", wxString());
    const int selection = m_viewChooser->GetSelection();
    // View 1 is the fallback when the selection matches no stored position. The loop searches the
    // map backwards, from row position to view id, because disabled views shift the rows.
    int viewId = 1;
    for (const auto& [id, position] : m_viewPositions)
        if (position == selection)
            viewId = id;
    if (ProjectPanel* panel = GetCurrentPanel())
        if (View* view = panel->SwitchView(viewId, true, true))
            view->SetFocus();
}

void DisasmToolbar::OnViewChanged(wxCommandEvent& event)
{
    event.Skip();
    ProjectPanel* panel = GetCurrentPanel();
    // Only the project in front, or the partner shown with it, may move the chooser; view changes
    // in background tabs are ignored. SetSelection sends no choice event, so this does not lead
    // back into OnViewChoice.
    if (!panel || (event.GetEventObject() != panel && event.GetEventObject() != panel->GetPartner()))
        return;
    m_viewChooser->SetSelection(GetViewPosition(event.GetId()));
}

// Back needs an entry before the present index, forth one after it: with 3 entries and index 2,
// back is on and forth off. Without a project in front the buttons stay as they are.
void DisasmToolbar::UpdateHistoryButtons()
{
    ProjectPanel* panel = GetCurrentPanel();
    if (!panel)
        return;
    const size_t count = panel->GetHistory().size();
    const size_t index = panel->GetHistoryIndex();
    m_historyToolbar->EnableTool(ID_BACK, index > 0);
    m_historyToolbar->EnableTool(ID_FORTH, index + 1 < count);
    m_historyToolbar->Refresh();
}

std::vector<DisasmToolbar::HistoryItem> DisasmToolbar::HistoryMenuItems(
    const std::vector<ProjectPanel::HistoryEntry>& history, size_t present, bool forth,
    const zefra::Analysis& analysis)
{
    // The positions before (after) the present one, nearest first.
    std::vector<ProjectPanel::HistoryEntry> positions;
    if (forth) {
        for (size_t i = present + 1; i < history.size(); ++i)
            positions.push_back(history[i]);
    } else {
        // Counts down from the entry before the present one; the bound covers an index beyond the
        // end of the history. The test comes before the decrement, so an index of 0 yields no
        // entries and does not wrap around.
        for (size_t i = std::min(present, history.size()); i-- > 0;)
            positions.push_back(history[i]);
    }
    std::vector<HistoryItem> items;
    const size_t count = positions.size();
    for (size_t k = 0; k < count && k < size_t(HISTORY_ITEMS); ++k) {
        // The 1-based place of the position in the whole history.
        const size_t number = forth ? present + 2 + k : count - k;
        items.push_back({(forth ? ID_FORTH_ITEM : ID_BACK_ITEM) + int(k),
                         wxString::Format("%zu: %s", number, wxString(analysis.ppa(positions[k].address, true, false)))});
    }
    // The closing dots show that the history goes on. Their id lies outside both bound ranges, so
    // choosing them moves nowhere.
    if (count > size_t(HISTORY_ITEMS))
        items.push_back({wxID_ANY, "..."});
    return items;
}

// Returns a new menu each time, holding just its title when no analysed project is in front. The
// caller owns it and passes it to the toolbar.
wxMenu* DisasmToolbar::BuildHistoryMenu(bool forth) const
{
    auto* menu = new wxMenu(forth ? "Go to next saved position" : "Go to previous saved position");
    ProjectPanel* panel = GetCurrentPanel();
    if (!panel || !panel->GetAnalysis())
        return menu;
    for (const HistoryItem& item :
         HistoryMenuItems(panel->GetHistory(), panel->GetHistoryIndex(), forth, *panel->GetAnalysis()))
        menu->Append(item.id, item.text);
    return menu;
}

void DisasmToolbar::OnBackMenu(wxCommandEvent& event)
{
    // The menu is built at each opening, so it matches the current history; the toolbar takes
    // ownership and frees the one before. Skipping the event afterwards lets wxWidgets show the
    // menu just set.
    m_historyToolbar->SetDropdownMenu(ID_BACK, BuildHistoryMenu(false));
    event.Skip();
}

void DisasmToolbar::OnForthMenu(wxCommandEvent& event)
{
    m_historyToolbar->SetDropdownMenu(ID_FORTH, BuildHistoryMenu(true));
    event.Skip();
}

void DisasmToolbar::OnBackItem(wxCommandEvent& event)
{
    if (ProjectPanel* panel = GetCurrentPanel())
        panel->GoBack(size_t(event.GetId() - ID_BACK_ITEM + 1));
}

void DisasmToolbar::OnForthItem(wxCommandEvent& event)
{
    if (ProjectPanel* panel = GetCurrentPanel())
        panel->GoForth(size_t(event.GetId() - ID_FORTH_ITEM + 1));
}

// Follows a project switch. For a project opened from another one, closing leads back to the
// parent, and icon and help texts say so. An id that no longer belongs to a project changes
// nothing.
void DisasmToolbar::UpdateCloseButton(AnalysisEvent& event)
{
    event.Skip();
    ProjectPanel* panel = FindProject(m_app, std::uint16_t(event.GetId()));
    if (!panel)
        return;
    m_fileToolbar->EnableTool(ID_CLOSE, true);
    const int s = m_app->GetIconSize(16);
    const bool child = panel->GetParentProject() != nullptr;
    const wxString help = child ? "Close current file and go back to parent file" : "Close current file";
    m_fileToolbar->SetToolNormalBitmap(ID_CLOSE, GetArtBitmap(child ? "wxART_FILE_BACK" : "wxART_CLOSE_PROJECT", s));
    m_fileToolbar->SetToolShortHelp(ID_CLOSE, help);
    m_fileToolbar->SetToolLongHelp(ID_CLOSE, help);
    // Each project has its own history, so the switch can change which directions are possible.
    UpdateHistoryButtons();
}

void DisasmToolbar::OnProjectClosed(AnalysisEvent& event)
{
    event.Skip();
    UpdateHistoryButtons();
}

void DisasmToolbar::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}
