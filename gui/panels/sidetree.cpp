/*
 * Builds the shared part of a side panel: a hidden search box above a tree, with the keys,
 * colours, column widths and application events wired to handlers that call the derived panel's
 * virtuals. The base constructor makes the controls, and FinishFrame, called later by the derived
 * constructor, adds the columns and subscribes to the application. A key typed in the tree goes
 * into the search box, whose text event then asks the derived panel to rebuild its rows. The shown
 * analysis is shared state: without one, a change of the search text rebuilds nothing.
 */
#include "gui/panels/sidetree.h"

#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/treeview.h"
#include "gui/workspace/projectpanel.h"

#include "engine/zefra.h"

#include <wx/artprov.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>

#include <algorithm>

SideTreePanel::SideTreePanel(DisasmApp* app, wxWindow* parent, const Frame& frame)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
    , m_app(app)
    , m_frame(frame)
{
    SetFont(m_app->GetInterfaceFont());
    m_sizer = new wxBoxSizer(wxVERTICAL);

    m_search = new wxSearchCtrl(this, frame.searchId, wxString(), wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "searchCtrl");
    m_search->ShowCancelButton(true);
    m_search->SetDescriptiveText(frame.hint);
    m_search->Hide();
    // Escape pressed inside the box clears the search. Other keys must be skipped, or the text
    // control would never receive them.
    m_search->Bind(wxEVT_CHAR, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE) {
            wxCommandEvent blank;
            ClearSearch(blank);
        } else {
            event.Skip();
        }
    });
    // A sizer gives hidden windows no space, so the tree fills the panel until the box is shown
    // and Layout runs.
    m_sizer->Add(m_search, 0, wxEXPAND, 0);

    long style = wxDV_NO_HEADER | wxBORDER_NONE;
    if (frame.multiple)
        style |= wxDV_MULTIPLE;
    if (frame.rowLines)
        style |= wxDV_ROW_LINES;
    m_tree = new wxDataViewCtrl(this, TreeId, wxDefaultPosition, wxDefaultSize, style, wxDefaultValidator,
                                "dataviewCtrl");
    if (frame.treeFont)
        m_tree->SetFont(m_app->GetInterfaceFont());
    m_tree->Bind(wxEVT_CHAR, &SideTreePanel::OnChar, this);
    DisableTypeAhead(m_tree);
    m_sizer->Add(m_tree, 1, wxEXPAND, 0);
    SetSizer(m_sizer);

    // Key events do not propagate from child to parent, so the panel needs its own binding beside
    // the tree's. The command events bound below do propagate, and the window ids select the right
    // control.
    Bind(wxEVT_CHAR, &SideTreePanel::OnChar, this);
    Bind(wxEVT_TEXT, &SideTreePanel::OnSearchText, this, frame.searchId);
    Bind(wxEVT_SEARCH_CANCEL, &SideTreePanel::ClearSearch, this, frame.searchId);
    Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &SideTreePanel::OnItemActivatedTree, this, TreeId);
    Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &SideTreePanel::OnSelectionChangedTree, this, TreeId);
    Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &SideTreePanel::OnContextMenuTree, this, TreeId);
}

void SideTreePanel::FinishFrame()
{
    // The number after the renderer is the model column: 0 supplies the name with its icon, 1 the
    // size. A derived model has to follow this numbering.
    m_nameColumn = new wxDataViewColumn("Name", new wxDataViewIconTextRenderer("wxDataViewIconText"), 0,
                                        FromDIP(220), wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE);
    m_tree->AppendColumn(m_nameColumn);
    // A null sizeType leaves m_sizeColumn null, which is what FitColumns and the bindings below
    // test.
    if (m_frame.sizeType) {
        const int width = m_frame.sizeInDip ? FromDIP(SampleWidth()) : SampleWidth();
        m_sizeColumn = new wxDataViewColumn("Size", new wxDataViewTextRenderer(m_frame.sizeType), 1, width,
                                            wxALIGN_RIGHT, wxDATAVIEW_COL_RESIZABLE);
        m_tree->AppendColumn(m_sizeColumn);
    }

    // The first colours come from the ordinary theme handler, called directly. The event is a
    // throwaway, so the Skip inside the handler has no effect.
    wxCommandEvent blank;
    OnThemeChanged(blank);
    if (m_sizeColumn) {
        m_tree->Bind(wxEVT_SIZE, &SideTreePanel::OnSize, this);
        m_tree->Bind(wxEVT_IDLE, &SideTreePanel::OnTreeIdle, this);
    }

    // These bindings live on the application object, not on this window, so they do not end with
    // the panel by themselves. The destructor must undo the same four; keep both lists in step.
    m_app->Bind(EVT_PROJECT_SWITCHED, &SideTreePanel::OnProjectSwitchedHub, this);
    m_app->Bind(EVT_PROJECT_CLOSED, &SideTreePanel::OnProjectClosedHub, this);
    m_app->Bind(EVT_ANNOTATION_FINISHED, &SideTreePanel::OnAnnotationFinishedHub, this);
    m_app->Bind(EVT_THEME_CHANGED, &SideTreePanel::OnThemeChanged, this);
    m_hubBound = true;
}

SideTreePanel::~SideTreePanel()
{
    // If construction ended before FinishFrame, nothing was bound and there is nothing to undo.
    if (m_hubBound) {
        m_app->Unbind(EVT_PROJECT_SWITCHED, &SideTreePanel::OnProjectSwitchedHub, this);
        m_app->Unbind(EVT_PROJECT_CLOSED, &SideTreePanel::OnProjectClosedHub, this);
        m_app->Unbind(EVT_ANNOTATION_FINISHED, &SideTreePanel::OnAnnotationFinishedHub, this);
        m_app->Unbind(EVT_THEME_CHANGED, &SideTreePanel::OnThemeChanged, this);
    }
}

wxString SideTreePanel::GetFilter() const
{
    return m_search->GetValue();
}

bool SideTreePanel::ShowsVerticalScrollBar() const
{
    // The leading :: selects the free function. Without it the name would resolve to this member,
    // which takes no argument.
    return ::ShowsVerticalScrollBar(m_tree);
}

int SideTreePanel::SampleWidth() const
{
    // Measured in the panel's own font, so the column width follows the interface font set in the
    // constructor.
    return GetTextExtent(SizeSample).GetWidth();
}

// ---------------------------------------------------------------------------
// Theme, keys, search box, columns

void SideTreePanel::OnThemeChanged(wxCommandEvent& event)
{
    const Theme& theme = m_app->GetTheme();
    SetBackgroundColour(theme.gui.background);
    SetForegroundColour(theme.gui.foreground);
    m_tree->SetBackgroundColour(theme.GetNormalBackground());
    m_tree->SetAlternateRowColour(theme.GetNormalBackgroundAlt());
    m_tree->SetForegroundColour(theme.GetNormalForeground());
    Refresh(true);
    m_tree->Refresh(true);
    // Every side panel binds to the same application object. Without Skip the first handler would
    // consume the event and the others would keep their old colours.
    event.Skip();
}

void SideTreePanel::OnChar(wxKeyEvent& event)
{
    const int code = event.GetKeyCode();
    if (code == WXK_ESCAPE) {
        wxCommandEvent blank;
        ClearSearch(blank);
        return;
    }
    // The toolkit reports Ctrl+A as the control character 1 on some
    // platforms and as the letter with Control held on others. A panel
    // without select-all types the letter, as the letter's key code does;
    // with Shift held too it is no select-all but the capital letter typed.
    const int modifiers = event.GetModifiers();
    const bool letterA = code == 'a' || code == 'A' || code == WXK_CONTROL_A;
    const bool controlA = letterA && (modifiers == wxMOD_CONTROL || modifiers == wxMOD_RAW_CONTROL);
    const bool controlShiftA =
        letterA && (modifiers == (wxMOD_CONTROL | wxMOD_SHIFT) || modifiers == (wxMOD_RAW_CONTROL | wxMOD_SHIFT));
    if (controlA && m_frame.selectAll) {
        m_tree->SelectAll();
        return;
    }
    // Any other letter with Alt or Control held is the menus' (Alt+V opens
    // View).
    if (controlA || controlShiftA || (!event.HasModifiers() && code >= 32 && code <= 127)) {
        // Control may have turned the letter into code 1, so the character is spelled out for both
        // Control cases. Otherwise the Unicode key is preferred and the plain key code is the
        // fallback.
        const wxChar typed = controlA        ? wxChar('a')
                             : controlShiftA ? wxChar('A')
                             : event.GetUnicodeKey() != WXK_NONE ? event.GetUnicodeKey()
                                                                 : code;
        m_search->SetSelection(0, 0);
        m_search->SetValue(m_search->GetValue() + typed); // runs OnSearchText, which shows the box
        m_search->SetFocus();
        // The caret goes behind the new character, so that the next keys, now received by the box
        // itself, continue the word.
        m_search->SetInsertionPointEnd();
        return;
    }
    event.Skip();
}

void SideTreePanel::OnSearchText(wxCommandEvent& event)
{
    const bool empty = m_search->GetLastPosition() < 1;
    if (empty && m_search->IsShown()) {
        // Showing or hiding changes only the window's flag; Layout then hands the freed or needed
        // height to or from the tree. Focus moves to the tree because a hidden box cannot keep it.
        m_search->Hide();
        Layout();
        m_tree->SetFocus();
    } else if (!empty && !m_search->IsShown()) {
        m_search->Show();
        Layout();
    }
    if (m_analysis)
        ChangeRowsQuietly([this] { RebuildFiltered(); });
    event.Skip(false);
}

void SideTreePanel::ChangeRowsQuietly(const std::function<void()>& change)
{
    // The selection is recorded first, so that afterwards only additions are removed. If A was
    // selected before and A and B are after, B is unselected and A stays.
    wxDataViewItemArray before;
    m_tree->GetSelections(before);
    // A counter rather than a flag, so that a nested call does not end the quiet period of the
    // outer one.
    ++m_quietSelection;
    change();
    --m_quietSelection;
    wxDataViewItemArray after;
    m_tree->GetSelections(after);
    for (const wxDataViewItem& item : after)
        if (std::find(before.begin(), before.end(), item) == before.end())
            m_tree->Unselect(item);
}

void SideTreePanel::SettleRows()
{
    m_tree->OnInternalIdle();
}

void SideTreePanel::ClearSearch(wxCommandEvent&)
{
    // Emptying the text runs OnSearchText, which hides the box and rebuilds the rows. With no text
    // that work is skipped, and only the focus moves.
    if (m_search->GetLastPosition() > 0)
        m_search->SetValue(wxString());
    m_tree->SetFocus();
}

void SideTreePanel::OnSize(wxSizeEvent& event)
{
    event.Skip();
    FitColumns();
}

void SideTreePanel::OnTreeIdle(wxIdleEvent& event)
{
    event.Skip();
    // The vertical scroll bar comes and goes as rows open and close, after
    // the tree has laid them out and without a size event.
    if (m_sizeColumn && ShowsVerticalScrollBar() != m_fittedWithBar)
        FitColumns();
}

void SideTreePanel::FitColumns()
{
    if (!m_sizeColumn)
        return;
    // Recorded at each fit so that OnTreeIdle refits only when the bar has appeared or gone, not
    // on every idle turn.
    m_fittedWithBar = ShowsVerticalScrollBar();
    int width = m_tree->GetClientSize().GetWidth();
    if (m_fittedWithBar)
        width -= wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, m_tree);
    const int sample = SampleWidth();
    m_sizeColumn->SetWidth(sample);
    // With a client width of 400, a bar of 17 and a sample of 60, Name gets 323. At a client width
    // of 250 the remainder is 173, so the minimum of 220 applies.
    m_nameColumn->SetWidth(std::max(width - sample, 220));
}

// ---------------------------------------------------------------------------
// Shared pieces

bool SideTreePanel::ShowsAnalysis(int id) const
{
    return m_analysis && m_analysis->GetId() == id;
}

void SideTreePanel::ShowAnalysisOf(int id)
{
    // Dropped before the lookup, so a missing main window leaves the panel with no analysis
    // instead of the former one.
    m_analysis.reset();
    if (MainFrame* window = m_app->GetWindow())
        m_analysis = window->FindAnalysis(static_cast<std::uint16_t>(id));
}

bool SideTreePanel::ShownHas(std::uint32_t tag) const
{
    return m_analysis && m_analysis->HasAnnotation(tag);
}

void SideTreePanel::RebuildTag(std::uint32_t tag)
{
    if (!m_analysis)
        return;
    // The event is handed straight to this panel's Rebuild and not sent through the application,
    // so other listeners do not see it and the rebuild is done on return.
    AnnotationEvent event(EVT_ANNOTATION_FINISHED, m_analysis->GetId(), tag);
    Rebuild(event);
}

ProjectPanel* SideTreePanel::FindShownProject() const
{
    MainFrame* window = m_app->GetWindow();
    return m_analysis && window ? window->FindProject(m_analysis->GetId()) : nullptr;
}

ProjectPanel* SideTreePanel::GetCurrentProject() const
{
    MainFrame* window = m_app->GetWindow();
    return window ? window->GetCurrentProject() : nullptr;
}

PreviewPane* SideTreePanel::GetPreviewPane() const
{
    MainFrame* window = m_app->GetWindow();
    return window ? window->GetPreviewPane() : nullptr;
}

void SideTreePanel::SetCaption(const wxString& caption)
{
    if (MainFrame* window = m_app->GetWindow())
        window->SetPaneCaption(m_frame.pane, caption);
}

void SideTreePanel::ToggleItem(const wxDataViewItem& item)
{
    if (!item.IsOk())
        return;
    if (m_tree->IsExpanded(item))
        m_tree->Collapse(item);
    else
        m_tree->Expand(item);
}

void SideTreePanel::PopupMenuAt(wxMenu* menu, const wxDataViewEvent& event)
{
    if (!menu)
        return;
    wxPoint position = event.GetPosition();
    // The position is relative to the tree but the menu is popped up by the panel, so it is
    // converted by way of screen coordinates. wxDefaultPosition means the mouse pointer and must
    // pass unchanged.
    if (position != wxDefaultPosition)
        position = ScreenToClient(m_tree->ClientToScreen(position));
    PopupMenu(menu, position);
    delete menu;
}

wxMenu* CreateExpandAllMenu(wxDataViewCtrl* tree, const wxDataViewItem& item)
{
    auto* menu = new wxMenu;
    auto* entry = new wxMenuItem(menu, wxID_ANY, "Expand All", wxString(), wxITEM_NORMAL);
    entry->SetBitmap(wxArtProvider::GetBitmapBundle("wxART_ZOOM_IN", "wxART_MENU_C"));
    menu->Append(entry);
    // The handler keeps the bare tree pointer and a copy of the item, so the menu must not outlive
    // the tree or the row.
    menu->Bind(
        wxEVT_MENU,
        [tree, item](wxCommandEvent&) {
            if (item.IsOk()) {
                // Ancestors are opened first, since an item under a collapsed parent would stay
                // out of sight however far its own children were expanded.
                tree->ExpandAncestors(item);
                tree->ExpandChildren(item);
                return;
            }
            // No item: every top-level item and all below it.
            wxDataViewModel* model = tree->GetModel();
            if (!model)
                return;
            wxDataViewItemArray roots;
            // An invalid item stands for the invisible root, so its children are the top-level
            // rows.
            model->GetChildren(wxDataViewItem(), roots);
            for (const wxDataViewItem& root : roots)
                tree->ExpandChildren(root);
        },
        entry->GetId());
    return menu;
}
