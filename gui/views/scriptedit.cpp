#include "gui/views/scriptedit.h"

#include "gui/markup/bmleditor.h"

#include <wx/stc/stc.h>

wxBEGIN_EVENT_TABLE(ScriptEdit, View)
wxEND_EVENT_TABLE()

ScriptEdit::ScriptEdit(ViewHost* workspace, wxWindow* parent) : View(workspace, parent, VIEW_SCRIPT) {}

bool ScriptEdit::LoadFromScriptLister() { return false; }
void ScriptEdit::ShowPanes(bool, bool) {}
void ScriptEdit::InsertSnippet(const wxString&) {}
void ScriptEdit::FocusOutput() {}
std::uint8_t ScriptEdit::GetMarkupId(const std::string&) const { return 0; }
wxString ScriptEdit::GetHelpPath() const { return "/scripting/index.html"; }
bool ScriptEdit::Copy() { return true; }
bool ScriptEdit::Paste() { return true; }
bool ScriptEdit::Undo() { return true; }
bool ScriptEdit::Redo() { return true; }
bool ScriptEdit::Save() { return true; }
bool ScriptEdit::SelectAll() { return true; }
bool ScriptEdit::Export() { return true; }
wxString ScriptEdit::GetStatusText() const { return wxString(); }
void ScriptEdit::SetFocus() { View::SetFocus(); }
bool ScriptEdit::Show(bool show) { return View::Show(show); }
