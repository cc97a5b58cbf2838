// The capa view's frame, its rule list and model, its commands and its
// answers to the hub (see capaview.h).
#include "gui/views/capaview.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"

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
}

CapaView::~CapaView() = default;

void CapaView::BuildControls() {}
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
void CapaView::OnAnnotationFinished(AnnotationEvent&) {}
void CapaView::OnThemeChanged(wxCommandEvent&) {}
void CapaView::BindHub(bool) {}
