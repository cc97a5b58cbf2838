#include "gui/views/scriptedit.h"

#include <wx/timer.h>

ScriptEdit::~ScriptEdit() = default;

bool ScriptEdit::RunScriptFile(const wxString&) { return false; }
bool ScriptEdit::LaunchScript(bool) { return false; }
