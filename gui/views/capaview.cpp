// The capa view's frame, its rule list and model, its commands and its
// answers to the hub (see capaview.h).
#include "gui/views/capaview.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "gui/app/events.h"

#include <wx/stattext.h>

#include <wx/sizer.h>
#include <wx/stc/stc.h>

namespace {

const RuleFileViewTexts kCapaTexts = {
    "GUI/Capa/OnlyMatching",
    "%zu rules copied",
    "Save current capa file",
    "Create a new capa rule in a new file",
    "Capa files browser",
    "Select the capa folder inside your USER data dir",
    "Create a new empty Capa yaml file in the selected directory",
    "Delete selected Yaml file",
    "Create new empty capa rule file",
    "myrule.yml",
    "capa",
    "YAML files (*.yml; *.yaml)|*.yml;*.yaml|All files (*.*)|*.*",
    wxSTC_MARK_FULLRECT,
    CapaView::ID_ADD_DIRECTORY,
    CapaView::ID_ONLY_MATCHING,
};

} // namespace

CapaView::CapaView(ViewHost* workspace, wxWindow* parent)
    : RuleFileView(workspace, parent, VIEW_CAPA, kCapaTexts)
    , m_analysisId(m_analysis->GetId())
{
    SetSizer(new wxBoxSizer(wxVERTICAL));
    BindHub(true);
}

CapaView::~CapaView()
{
    BindHub(false);
}

// Stand-in of the list's frame and results until the list lands: the frame
// and the scan's results, enough for the editor.
void CapaView::BuildControls()
{
    if (m_list)
        return;
    BuildFrame(static_cast<wxBoxSizer*>(GetSizer()));
    Layout();
}
void CapaView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    if (event.GetTag() != zefra::CapaScan::tag || !m_list)
        return;
    m_scan = m_analysis->GetAnnotation<zefra::CapaScan>();
    if (!m_scan)
        return;
    m_status->SetLabel(wxString::Format("%zu rules", m_scan->GetRules().size()));
    ShowLoadErrors();
}
void CapaView::BindHub(bool bind)
{
    if (wxEvtHandler* hub = GetHub())
        BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &CapaView::OnAnnotationFinished, this, m_analysisId);
}
bool CapaView::Export() { return true; }
bool CapaView::ExportTo(const wxString&) { return false; }
void CapaView::SetFilter(const wxString&) {}
CapaModel* CapaView::GetModel() const { return nullptr; }
void CapaView::CreateColumns() {}
std::wstring CapaView::GetRowName(const wxDataViewItem&) const { return std::wstring(); }
void CapaView::OnFilterChanged(wxCommandEvent&) {}
void CapaView::OnRuleSelected(wxDataViewEvent&) {}
void CapaView::OnRuleActivated(wxDataViewEvent&) {}
void CapaView::OnRuleContextMenu(wxDataViewEvent&) {}
void CapaView::RebuildModel() {}
void CapaView::SelectRule(const zefra::capa::RuleEvaluation*) {}
void CapaView::PreviewRule(const zefra::capa::RuleEvaluation&) {}
void CapaView::OnThemeChanged(wxCommandEvent&) {}
