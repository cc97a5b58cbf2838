// The capa rules the view writes: a new rule from the template, filled with
// the new-rule dialog's answers, appended to its file and saved.
#include "gui/views/capaview.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/filetype.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/dialogs/newcapadialog.h"
#include "gui/views/capatemplate.h"
#include "gui/views/ruletemplate.h"

#include <wx/datetime.h>
#include <wx/msgdlg.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>
#include <wx/textfile.h>

namespace {

constexpr const char* kTemplatePath = "capa/new_capa_rule.tpl";

} // namespace

wxString CapaView::NewRuleFromTemplate(const wxString& condition)
{
    // The button-only layout has no editor, filter box or save button, so the full layout must
    // stand before anything below appends text or enables m_save. It stays even when the dialog is
    // cancelled.
    BuildControls();
    const auto environment = m_analysis->GetEnvironment();
    wxTextFile ruleTemplate;
    if (!ruletemplate::Read(environment.get(), kTemplatePath, ruleTemplate)) {
        wxMessageBox("Could not read new_capa_rule.tpl", "Message", wxOK, this);
        return wxString();
    }
    NewCapaDialog dialog(this, environment, m_results, m_hub->GetCache());
    if (dialog.ShowModal() != wxID_OK)
        return wxString();

    CapaTemplateValues values;
    values.scope = dialog.GetScope();
    values.condition = condition;
    // OnNewRule passes "true" to say that it has no condition of its own. Without a FileType
    // annotation the name is empty, which at file scope ends up as "os: windows".
    if (condition.empty() || condition == "true") {
        const auto type = m_analysis->GetAnnotation<zefra::FileType>();
        values.condition =
            BuildDefaultCondition(type ? wxString::FromUTF8(type->GetFiletypeName()) : wxString(), values.scope);
    }
    // Comes before AppendLines, which adds to the file now open in the editor. On false the method
    // ends with m_currentRuleName as it was.
    if (!OpenTargetFile(dialog.GetFilePath()))
        return wxString();
    values.name = dialog.GetRuleName();
    values.author = dialog.GetAuthor();
    values.nameSpace = dialog.GetNamespace();
    values.description = dialog.GetDescription();
    values.attack = dialog.GetAttackEntries();
    values.mbc = dialog.GetMbcEntries();
    values.sha256 = wxString::FromUTF8(m_analysis->GetOrCreate<zefra::Entropy>()->GetSha256());
    values.date = wxDateTime::Now();

    std::vector<wxString> lines;
    for (std::size_t i = 0; i < ruleTemplate.GetLineCount(); ++i)
        lines.push_back(FillCapaTemplateLine(ruleTemplate[i], values));
    AppendLines(lines, false);
    // RefreshFromAnalysis looks for this name among the rows after the next scan, and so picks the
    // new rule again.
    m_currentRuleName = values.name;
    m_save->Enable();
    m_editor->SetFocus();
    return values.name;
}

void CapaView::ClearFilterAndSave()
{
    if (!m_filter)
        return;
    // Unlike ChangeValue in SetFilter, SetValue sends a text event, and that event is what
    // rebuilds the list.
    m_filter->SetValue(wxString());
    if (m_editor->IsModified())
        OnSaveRule();
}

void CapaView::OnNewRule(wxCommandEvent&)
{
    if (!NewRuleFromTemplate("true").empty())
        ClearFilterAndSave();
}

const zefra::capa::RuleEvaluation* CapaView::FindRule(const std::string& name) const
{
    return m_results ? m_results->GetRule(name) : nullptr;
}
