// Right-click menu commands whose group is not built yet: each says so.
#include "gui/workspace/projectpanel.h"

// OWNER-B1 (begin)
void ProjectPanel::OnContextCalculator(wxCommandEvent&)
{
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
    NotAvailable("OnContextSaveAsNewElf");
}
void ProjectPanel::OnContextSaveAsNewPe(wxCommandEvent&)
{
    NotAvailable("OnContextSaveAsNewPe");
}
void ProjectPanel::OnContextScriptCopy(wxCommandEvent&)
{
    NotAvailable("OnContextScriptCopy");
}
void ProjectPanel::OnContextScriptHelp(wxCommandEvent&)
{
    NotAvailable("OnContextScriptHelp");
}
void ProjectPanel::OnContextScriptToEditor(wxCommandEvent&)
{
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

// OWNER-C1 (begin)
void ProjectPanel::OnContextAddAsciiToNewYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddAsciiToNewYara");
}
void ProjectPanel::OnContextAddAsciiToYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddAsciiToYara");
}
void ProjectPanel::OnContextAddBytesToNewYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddBytesToNewYara");
}
void ProjectPanel::OnContextAddBytesToYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddBytesToYara");
}
void ProjectPanel::OnContextAddOpcodesMagicToNewYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddOpcodesMagicToNewYara");
}
void ProjectPanel::OnContextAddOpcodesMagicToYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddOpcodesMagicToYara");
}
void ProjectPanel::OnContextAddOpcodesToNewYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddOpcodesToNewYara");
}
void ProjectPanel::OnContextAddOpcodesToYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddOpcodesToYara");
}
void ProjectPanel::OnContextAddStringToNewYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddStringToNewYara");
}
void ProjectPanel::OnContextAddStringToYara(wxCommandEvent&)
{
    NotAvailable("OnContextAddStringToYara");
}
void ProjectPanel::OnContextDeleteSelection(wxCommandEvent&)
{
    NotAvailable("OnContextDeleteSelection");
}
void ProjectPanel::OnContextEdit(wxCommandEvent&)
{
    NotAvailable("OnContextEdit");
}
void ProjectPanel::OnContextFillNop(wxCommandEvent&)
{
    NotAvailable("OnContextFillNop");
}
void ProjectPanel::OnContextFillNopAllBut(wxCommandEvent&)
{
    NotAvailable("OnContextFillNopAllBut");
}
void ProjectPanel::OnContextInsert(wxCommandEvent&)
{
    NotAvailable("OnContextInsert");
}
void ProjectPanel::OnContextMagicSelect(wxCommandEvent&)
{
    NotAvailable("OnContextMagicSelect");
}
void ProjectPanel::OnContextMoveSelection(wxCommandEvent&)
{
    NotAvailable("OnContextMoveSelection");
}
void ProjectPanel::OnContextResizeSelection(wxCommandEvent&)
{
    NotAvailable("OnContextResizeSelection");
}
void ProjectPanel::OnContextZeroOut(wxCommandEvent&)
{
    NotAvailable("OnContextZeroOut");
}
void ProjectPanel::OnContextZeroOutAllBut(wxCommandEvent&)
{
    NotAvailable("OnContextZeroOutAllBut");
}
// OWNER-C1 (end)
