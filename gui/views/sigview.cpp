// The Yara view's frame, its rule list and model, its commands and its
// answers to the hub (see sigview.h).
#include "gui/views/sigview.h"

#include "engine/core/analysis.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/theme.h"
#include "gui/views/viewhost.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/dirctrl.h>
#include <wx/itemattr.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

SignatureView::SignatureView(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_YARA)
    , m_analysisId(m_analysis->GetId())
{
    // Before any child is made: the children take the font from the view.
    SetFont(m_hub->GetInterfaceFont());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    CreateToolStrip(sizer);
    CreateList(sizer);

    // The browser column (empty until the browser is first shown) beside
    // the editor column.
    m_editorArea = new wxBoxSizer(wxHORIZONTAL);
    m_browserColumn = new wxBoxSizer(wxVERTICAL);
    m_editorArea->Add(m_browserColumn, 1, wxEXPAND);
    auto* column = new wxBoxSizer(wxVERTICAL);
    CreateEditorColumn(this, column);
    m_editorArea->Add(column, 3, wxEXPAND);
    sizer->Add(m_editorArea, 3, wxEXPAND | wxTOP, FromDIP(2));
    SetSizer(sizer);

    ApplyTheme();
    BindHub(true);
}

SignatureView::~SignatureView()
{
    BindHub(false);
    // The list releases the model, which holds its own handle of the results.
    m_signatures.reset();
}

void SignatureView::CreateToolStrip(wxBoxSizer* sizer)
{
    m_toolStrip = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto* strip = new wxBoxSizer(wxHORIZONTAL);
    const int border = FromDIP(4);
    m_status = new wxStaticText(m_toolStrip, wxID_ANY, wxString());
    strip->Add(m_status, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    strip->AddStretchSpacer(1);
    m_onlyMatching = new wxCheckBox(m_toolStrip, ID_ONLY_MATCHING, "Only matching");
    m_onlyMatching->SetValue(ReadBool(m_hub->GetCache(), "GUI/Yara/OnlyMatching", false));
    strip->Add(m_onlyMatching, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    m_filter = new wxSearchCtrl(m_toolStrip, ID_FILTER, wxString(), wxDefaultPosition, wxSize(FromDIP(400), -1));
    m_filter->ShowCancelButton(true);
    strip->Add(m_filter, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    m_export = new wxBitmapButton(m_toolStrip, wxID_ANY, GetArtBitmap("wxART_DUMP", m_hub->GetIconSize(16)));
    m_export->SetToolTip("Export view as CSV");
    strip->Add(m_export, 0, wxALL, border);
    m_toolStrip->SetSizer(strip);
    sizer->Add(m_toolStrip, 0, wxEXPAND);

    m_filter->Bind(wxEVT_TEXT, &SignatureView::OnFilterChanged, this);
    m_filter->Bind(wxEVT_SEARCHCTRL_CANCEL_BTN, [this](wxCommandEvent&) { m_filter->Clear(); });
    m_filter->Bind(wxEVT_CHAR, &SignatureView::OnFilterChar, this);
    m_onlyMatching->Bind(wxEVT_CHECKBOX, &SignatureView::OnFilterChanged, this);
    m_export->Bind(wxEVT_BUTTON, &SignatureView::OnExportClicked, this);
}

void SignatureView::CreateList(wxBoxSizer* sizer)
{
    m_list = new wxDataViewCtrl(this, ID_LIST, wxDefaultPosition, wxDefaultSize,
                                wxDV_MULTIPLE | wxDV_HORIZ_RULES | wxDV_VERT_RULES | wxBORDER_NONE);
    m_list->SetFont(m_hub->GetInterfaceFont());
    const auto textWidth = [this](const wxString& text) { return m_list->GetTextExtent(text).GetWidth(); };
    const auto add = [this](wxDataViewColumn* column, int width) {
        column->SetMinWidth(width);
        m_list->AppendColumn(column);
    };
    const int hitWidth = std::max(FromDIP(50), textWidth("Hit") + FromDIP(10));
    add(new wxDataViewColumn("Hit", new wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_INERT, wxALIGN_CENTER),
                             SignatureModel::COLUMN_HIT, hitWidth, wxALIGN_CENTER, wxDATAVIEW_COL_SORTABLE),
        hitWidth);
    add(new wxDataViewColumn("Name", new wxDataViewTextRenderer(), SignatureModel::COLUMN_NAME, FromDIP(300),
                             wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE),
        FromDIP(300));
    const int levelWidth = FromDIP(10) + std::max(textWidth("SUSPICIOUS"), textWidth("Level / Tag"));
    add(new wxDataViewColumn("Level / Tag", new wxDataViewTextRenderer(), SignatureModel::COLUMN_LEVEL, levelWidth,
                             wxALIGN_CENTER, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE),
        levelWidth);
    const int categoryWidth = FromDIP(10) + textWidth("lateral movement");
    add(new wxDataViewColumn("Category", new wxDataViewTextRenderer(), SignatureModel::COLUMN_CATEGORY,
                             categoryWidth, wxALIGN_CENTER, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE),
        categoryWidth);
    const int patternsWidth = FromDIP(10) + textWidth("Patterns");
    add(new wxDataViewColumn("Patterns", new wxDataViewTextRenderer(), SignatureModel::COLUMN_PATTERNS,
                             patternsWidth, wxALIGN_CENTER, wxDATAVIEW_COL_SORTABLE),
        patternsWidth);
    const int reliabilityWidth = FromDIP(10) + textWidth("Reliability");
    add(new wxDataViewColumn("Reliability", new wxDataViewProgressRenderer(), SignatureModel::COLUMN_RELIABILITY,
                             reliabilityWidth, wxALIGN_LEFT, wxDATAVIEW_COL_SORTABLE),
        reliabilityWidth);
    sizer->Add(m_list, 2, wxEXPAND);

    m_list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &SignatureView::OnRuleSelected, this);
    m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &SignatureView::OnRuleActivated, this);
    m_list->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &SignatureView::OnRuleContextMenu, this);
    m_list->Bind(wxEVT_SIZE, &SignatureView::OnListSize, this);
}

void SignatureView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_ANALYSIS_FINISHED, &SignatureView::OnAnalysisFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &SignatureView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &SignatureView::OnThemeChanged, this, wxID_ANY);
}

void SignatureView::ApplyTheme()
{
    const Theme& theme = m_hub->GetTheme();
    ApplyGuiColours(m_toolStrip, theme);
    // Only the generic list lets its header be coloured; GTK's draws its own.
    m_list->SetHeaderAttr(wxItemAttr(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT),
                                     wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), m_hub->GetInterfaceFont()));
    ApplyEditorTheme();
    ApplyBrowserTheme();
    Refresh();
}

void SignatureView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}

// ---------------------------------------------------------------------------
// Still to be written: the list's model and the view's commands.

SignatureModel::SignatureModel(std::shared_ptr<zefra::Signatures> signatures, SignatureView* view,
                               const std::string&, bool)
    : m_signatures(std::move(signatures))
    , m_view(view)
{
}
bool SignatureModel::Keeps(const zefra::ScanRule&, const std::string&, bool) { return true; }
wxString SignatureModel::LevelText(int) { return wxString(); }
unsigned SignatureModel::PatternsHit(const zefra::ScanRule&) { return 0; }
wxString SignatureModel::NameText(const zefra::ScanRule&) { return wxString(); }
wxString SignatureModel::GetColumnType(unsigned int) const { return "string"; }
void SignatureModel::GetValue(wxVariant&, const wxDataViewItem&, unsigned int) const {}
bool SignatureModel::GetAttr(const wxDataViewItem&, unsigned int, wxDataViewItemAttr&) const { return false; }
unsigned int SignatureModel::GetChildren(const wxDataViewItem&, wxDataViewItemArray&) const { return 0; }
bool SignatureView::Copy() { return true; }
bool SignatureView::Paste() { return true; }
bool SignatureView::Undo() { return true; }
bool SignatureView::Redo() { return true; }
bool SignatureView::Find() { return true; }
bool SignatureView::Save() { return false; }
bool SignatureView::SelectAll() { return true; }
bool SignatureView::Export() { return true; }
wxString SignatureView::GetStatusText() const { return wxString(); }
bool SignatureView::ExportTo(const wxString&) { return false; }
SignatureModel* SignatureView::GetModel() const { return nullptr; }
void SignatureView::RebuildModel() {}
void SignatureView::SelectRule(const zefra::ScanRule*) {}
const zefra::ScanRule* SignatureView::AdoptRule(const zefra::ScanRule&) { return nullptr; }
void SignatureView::PreviewRule(const zefra::ScanRule&) {}
void SignatureView::OnFilterChanged(wxCommandEvent&) {}
void SignatureView::OnFilterChar(wxKeyEvent& event) { event.Skip(); }
void SignatureView::OnRuleSelected(wxDataViewEvent&) {}
void SignatureView::OnRuleActivated(wxDataViewEvent&) {}
void SignatureView::OnRuleContextMenu(wxDataViewEvent&) {}
void SignatureView::OnListSize(wxSizeEvent& event) { event.Skip(); }
void SignatureView::OnExportClicked(wxCommandEvent&) {}
void SignatureView::OnAnnotationFinished(AnnotationEvent& event) { event.Skip(); }
void SignatureView::OnAnalysisFinished(AnalysisEvent& event) { event.Skip(); }
