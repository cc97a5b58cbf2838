// The bar, list and shared commands of the views that show one searchable,
// exportable list (see searchlistview.h).
#include "gui/views/searchlistview.h"

#include "engine/core/analysis.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"

#include <wx/bmpbuttn.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>

// Builds a view's bar and list in steps that lean on one another: CreateBar makes the panel and
// its sizer, FinishBar adds the search box and export button to them, and CreateList stacks bar
// and list in the view's own sizer. Each step uses members set by the one before, so the order is
// fixed. Afterwards the export button leads to Export, which leaves the writing to the derived
// view's ExportTo, and hub events go to handlers the derived view supplies.
SearchListView::SearchListView(ViewHost* workspace, wxWindow* parent, int viewId, const wxString& exportTitle,
                               const wxString& exportName)
    : View(workspace, parent, viewId)
    , m_analysisId(m_analysis->GetId())
    , m_exportTitle(exportTitle)
    , m_exportName(exportName)
{
    // Before any child is made: the children take the font from the view.
    SetFont(m_hub->GetInterfaceFont());
}

wxBoxSizer* SearchListView::CreateBar(const wxString& count)
{
    // Controls a view adds to the returned sizer need this panel as their parent, because
    // FinishBar sets that sizer on it.
    m_bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    m_count = new wxStaticText(m_bar, wxID_ANY, count);
    bar->Add(m_count, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    bar->AddStretchSpacer(1);
    return bar;
}

void SearchListView::FinishBar(wxBoxSizer* bar, int searchId, int searchWidth)
{
    // The width is used as given, not scaled by FromDIP like the borders; -1 leaves the height to
    // the control.
    m_search = new wxSearchCtrl(m_bar, searchId, wxString(), wxDefaultPosition, wxSize(searchWidth, -1));
    m_search->ShowCancelButton(true);
    bar->Add(m_search, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    m_export = new wxBitmapButton(m_bar, wxID_ANY, GetArtBitmap("wxART_DUMP", m_hub->GetIconSize(16)));
    m_export->SetToolTip("Export view as CSV");
    bar->Add(m_export, 0, wxALL, FromDIP(4));
    m_bar->SetSizer(bar);
    m_export->Bind(wxEVT_BUTTON, &SearchListView::OnExportButton, this);
}

void SearchListView::CreateList(int listId)
{
    m_list = new VirtualList(this, listId);
    m_list->SetFont(m_hub->GetInterfaceFont());
    // Bound here rather than in FinishBar because the handler uses m_list, which is null until
    // this method has run.
    m_search->Bind(wxEVT_CHAR, &SearchListView::OnSearchKey, this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_bar, 0, wxEXPAND);
    sizer->Add(m_list, 1, wxEXPAND);
    SetSizer(sizer);
}

void SearchListView::BindListHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    // Unbinding must name the same id as binding did, hence the const member instead of a fresh
    // query.
    BindToHub(hub, bind, EVT_ANALYSIS_FINISHED, &SearchListView::OnAnalysisFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &SearchListView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &SearchListView::OnThemeChanged, this, wxID_ANY);
}

void SearchListView::ApplyListTheme(bool stripes)
{
    const Theme& theme = m_hub->GetTheme();
    // Without stripes the alternate colour passed is a default wxColour, which is not a valid
    // colour.
    m_list->SetColours(theme.GetNormalBackground(), theme.GetNormalForeground(),
                       stripes ? theme.GetNormalBackgroundAlt() : wxColour(), theme.GetSelectedBackground(),
                       theme.GetSelectedForeground());
    ApplyGuiColours(m_bar, theme);
}

void SearchListView::SetCount(const wxString& text)
{
    m_count->SetLabel(text);
    m_bar->Layout();
}

void SearchListView::SetFocus()
{
    m_list->SetFocus();
}

bool SearchListView::Find()
{
    m_search->SetFocus();
    return true;
}

bool SearchListView::Export()
{
    const wxString path = AskCsvPath(this, m_exportTitle,
                                     ReadText(m_hub->GetCache(), "LastCwd", m_panel->GetDefaultDirectory()), m_exportName);
    if (!path.empty())
        ExportTo(path);
    // True even after a cancelled dialog or a failed ExportTo, so the result does not tell whether
    // a file was written.
    return true;
}

void SearchListView::OnExportButton(wxCommandEvent&)
{
    // What the main window's export command does for the view in front.
    Export();
}

void SearchListView::OnSearchKey(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == WXK_TAB || key == WXK_RETURN || key == WXK_DOWN)
        m_list->SetFocus();
    else
        event.Skip();
}
