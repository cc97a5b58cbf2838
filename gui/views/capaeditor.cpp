// The capa view's rule editor: one YAML rule file (or a standard rule's
// text, read-only) with its change marks, the save and the rescan that
// follows it, and the rule files the scan could not load.
#include "gui/views/capaview.h"

void CapaView::SetUpLanguage() {}
void CapaView::ApplyLanguageTheme(const Theme&) {}
bool CapaView::OpenYamlFile(const wxString&) { return false; }
bool CapaView::ShowRuleInEditor(const zefra::capa::RuleEvaluation&) { return false; }
bool CapaView::OnSaveRule() { return false; }
bool CapaView::Rescan() { return false; }
bool CapaView::ReleaseRuleFile(const wxString&) { return false; }
void CapaView::ShowLoadErrors() {}
