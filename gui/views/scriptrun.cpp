#include "gui/views/scriptedit.h"

#include <wx/event.h>
#include <wx/timer.h>

ScriptEdit::~ScriptEdit() = default;

bool ScriptEdit::RunScriptFile(const wxString&) { return false; }
bool ScriptEdit::LaunchScript(bool) { return false; }
void ScriptEdit::OnRunScript(wxCommandEvent&) {}
void ScriptEdit::OnFlushTimer(wxTimerEvent&) {}
void ScriptEdit::OnScriptFinished(wxThreadEvent&) {}
