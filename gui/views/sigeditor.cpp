// Still to be written: the Yara view's rule editor.
#include "gui/views/sigview.h"

#include <wx/sizer.h>
#include <wx/stc/stc.h>

void SignatureView::CreateEditorColumn(wxWindow* parent, wxBoxSizer* column)
{
    m_editor = new wxStyledTextCtrl(parent, ID_EDITOR);
    column->Add(m_editor, 1, wxEXPAND);
}
void SignatureView::ApplyEditorTheme() {}
bool SignatureView::OpenYaraFile(const wxString&) { return false; }
bool SignatureView::ShowRuleInEditor(const zefra::ScanRule&) { return false; }
std::map<std::string, RulePosition> SignatureView::ParseCurrentRuleFile() const { return {}; }
bool SignatureView::SaveYaraFile() { return false; }
bool SignatureView::Rescan() { return false; }
bool SignatureView::RefuseWhileRunning() const { return false; }
bool SignatureView::PointAtRule(const std::string&) { return false; }
bool SignatureView::ShowCompileErrors() { return false; }
void SignatureView::OnSaveYara(wxCommandEvent&) {}
void SignatureView::OnEditorModified(wxStyledTextEvent&) {}
