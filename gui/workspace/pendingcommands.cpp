// Right-click menu commands whose group is not built yet: each says so.
#include "gui/workspace/projectpanel.h"

// OWNER-B1 (begin)
void ProjectPanel::OnContextCalculator(wxCommandEvent&)
{
    // The event is left unnamed because it is not read: no client data is looked up, and only the
    // command's name is passed on.
    NotAvailable("OnContextCalculator");
}
void ProjectPanel::OnContextDownloadSelection(wxCommandEvent&)
{
    NotAvailable("OnContextDownloadSelection");
}
void ProjectPanel::OnContextDownloadString(wxCommandEvent&)
{
    NotAvailable("OnContextDownloadString");
}
void ProjectPanel::OnContextDumpVirtualFile(wxCommandEvent&)
{
    NotAvailable("OnContextDumpVirtualFile");
}
void ProjectPanel::OnContextFindCapaMatches(wxCommandEvent&)
{
    NotAvailable("OnContextFindCapaMatches");
}
void ProjectPanel::OnContextFindYaraMatches(wxCommandEvent&)
{
    NotAvailable("OnContextFindYaraMatches");
}
void ProjectPanel::OnContextOpenCapaRule(wxCommandEvent&)
{
    NotAvailable("OnContextOpenCapaRule");
}
void ProjectPanel::OnContextOpenSubFile(wxCommandEvent&)
{
    NotAvailable("OnContextOpenSubFile");
}
void ProjectPanel::OnContextOpenSubFileNewTab(wxCommandEvent&)
{
    NotAvailable("OnContextOpenSubFileNewTab");
}
void ProjectPanel::OnContextOpenYaraRule(wxCommandEvent&)
{
    NotAvailable("OnContextOpenYaraRule");
}
void ProjectPanel::OnContextSaveAsNewElf(wxCommandEvent&)
{
    // The menu tail binds this to "ELF file" under "Encapsulate in new ...", which it builds only
    // when the settings have `dump` set.
    NotAvailable("OnContextSaveAsNewElf");
}
void ProjectPanel::OnContextSaveAsNewPe(wxCommandEvent&)
{
    // The sibling "PE file" item, under the same condition.
    NotAvailable("OnContextSaveAsNewPe");
}
void ProjectPanel::OnContextScriptCopy(wxCommandEvent&)
{
    // Reached from the scripting submenu only when the target has a snippet as well as help text.
    NotAvailable("OnContextScriptCopy");
}
void ProjectPanel::OnContextScriptHelp(wxCommandEvent&)
{
    // Bound whenever the target has help text, with or without a snippet.
    NotAvailable("OnContextScriptHelp");
}
void ProjectPanel::OnContextScriptToEditor(wxCommandEvent&)
{
    // Needs a snippet too, like the copy command above.
    NotAvailable("OnContextScriptToEditor");
}
void ProjectPanel::OnContextSearchSelection(wxCommandEvent&)
{
    NotAvailable("OnContextSearchSelection");
}
void ProjectPanel::OnContextSearchString(wxCommandEvent&)
{
    NotAvailable("OnContextSearchString");
}
// OWNER-B1 (end)
