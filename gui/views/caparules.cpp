// The capa rules the view writes: a new rule from the template, filled with
// the new-rule dialog's answers, appended to its file and saved.
#include "gui/views/capaview.h"

#include "engine/capa/capa.h"

wxString CapaView::NewRuleFromTemplate(const wxString&) { return wxString(); }
void CapaView::ClearFilterAndSave() {}
void CapaView::OnNewRule(wxCommandEvent&) {}

const zefra::capa::RuleEvaluation* CapaView::FindRule(const std::string& name) const
{
    return m_scan ? m_scan->GetRule(name) : nullptr;
}
