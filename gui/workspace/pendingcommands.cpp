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

// OWNER-B2 (begin)
void ProjectPanel::OnContextApplyLastTransform(wxCommandEvent&)
{
    NotAvailable("OnContextApplyLastTransform");
}
void ProjectPanel::OnContextCopyMultiFunctionsNamesToClipboard(wxCommandEvent&)
{
    NotAvailable("OnContextCopyMultiFunctionsNamesToClipboard");
}
void ProjectPanel::OnContextCopyMultiStrings(wxCommandEvent&)
{
    NotAvailable("OnContextCopyMultiStrings");
}
void ProjectPanel::OnContextDecompileAt(wxCommandEvent&)
{
    NotAvailable("OnContextDecompileAt");
}
void ProjectPanel::OnContextDeleteUserHighlight(wxCommandEvent&)
{
    NotAvailable("OnContextDeleteUserHighlight");
}
void ProjectPanel::OnContextDisassembleAt(wxCommandEvent&)
{
    NotAvailable("OnContextDisassembleAt");
}
void ProjectPanel::OnContextDisplayInStructureView(wxCommandEvent&)
{
    NotAvailable("OnContextDisplayInStructureView");
}
void ProjectPanel::OnContextDumpFiles(wxCommandEvent&)
{
    NotAvailable("OnContextDumpFiles");
}
void ProjectPanel::OnContextDumpString(wxCommandEvent&)
{
    NotAvailable("OnContextDumpString");
}
void ProjectPanel::OnContextDumpToFile(wxCommandEvent&)
{
    NotAvailable("OnContextDumpToFile");
}
void ProjectPanel::OnContextEditUserHighlight(wxCommandEvent&)
{
    NotAvailable("OnContextEditUserHighlight");
}
void ProjectPanel::OnContextGoto(wxCommandEvent&)
{
    NotAvailable("OnContextGoto");
}
void ProjectPanel::OnContextGotoEnd(wxCommandEvent&)
{
    NotAvailable("OnContextGotoEnd");
}
void ProjectPanel::OnContextGotoPointer(wxCommandEvent&)
{
    NotAvailable("OnContextGotoPointer");
}
void ProjectPanel::OnContextOpen(wxCommandEvent&)
{
    NotAvailable("OnContextOpen");
}
void ProjectPanel::OnContextOpenNewTab(wxCommandEvent&)
{
    NotAvailable("OnContextOpenNewTab");
}
void ProjectPanel::OnContextOpenString(wxCommandEvent&)
{
    NotAvailable("OnContextOpenString");
}
void ProjectPanel::OnContextOpenStringNewTab(wxCommandEvent&)
{
    NotAvailable("OnContextOpenStringNewTab");
}
void ProjectPanel::OnContextPreviewData(wxCommandEvent&)
{
    NotAvailable("OnContextPreviewData");
}
void ProjectPanel::OnContextPreviewNote(wxCommandEvent&)
{
    NotAvailable("OnContextPreviewNote");
}
void ProjectPanel::OnContextPreviewStructure(wxCommandEvent&)
{
    NotAvailable("OnContextPreviewStructure");
}
void ProjectPanel::OnContextPreviewXrefs(wxCommandEvent&)
{
    NotAvailable("OnContextPreviewXrefs");
}
void ProjectPanel::OnContextSelect(wxCommandEvent&)
{
    NotAvailable("OnContextSelect");
}
void ProjectPanel::OnContextShowCallGraph(wxCommandEvent&)
{
    NotAvailable("OnContextShowCallGraph");
}
void ProjectPanel::OnContextStatistics(wxCommandEvent&)
{
    NotAvailable("OnContextStatistics");
}
void ProjectPanel::OnContextStringToClipboard(wxCommandEvent&)
{
    NotAvailable("OnContextStringToClipboard");
}
void ProjectPanel::OnContextTransform(wxCommandEvent&)
{
    NotAvailable("OnContextTransform");
}
// OWNER-B2 (end)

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
