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

// OWNER-C2 (begin)
void ProjectPanel::OnContextCopyAddressOff(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAddressOff");
}
void ProjectPanel::OnContextCopyAddressRva(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAddressRva");
}
void ProjectPanel::OnContextCopyAddressVa(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAddressVa");
}
void ProjectPanel::OnContextCopyAsAscii(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAsAscii");
}
void ProjectPanel::OnContextCopyAsBinary(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAsBinary");
}
void ProjectPanel::OnContextCopyAsCString(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAsCString");
}
void ProjectPanel::OnContextCopyAsDisassembly(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAsDisassembly");
}
void ProjectPanel::OnContextCopyAsHexDisassembly(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAsHexDisassembly");
}
void ProjectPanel::OnContextCopyAsHexString(wxCommandEvent&)
{
    NotAvailable("OnContextCopyAsHexString");
}
void ProjectPanel::OnContextCopyContentByte(wxCommandEvent&)
{
    NotAvailable("OnContextCopyContentByte");
}
void ProjectPanel::OnContextCopyContentDword(wxCommandEvent&)
{
    NotAvailable("OnContextCopyContentDword");
}
void ProjectPanel::OnContextCopyContentQword(wxCommandEvent&)
{
    NotAvailable("OnContextCopyContentQword");
}
void ProjectPanel::OnContextCopyContentWord(wxCommandEvent&)
{
    NotAvailable("OnContextCopyContentWord");
}
void ProjectPanel::OnContextCopyObject(wxCommandEvent&)
{
    NotAvailable("OnContextCopyObject");
}
void ProjectPanel::OnContextEditType(wxCommandEvent&)
{
    NotAvailable("OnContextEditType");
}
void ProjectPanel::OnContextForceFunctionStart(wxCommandEvent&)
{
    NotAvailable("OnContextForceFunctionStart");
}
void ProjectPanel::OnContextSetComment(wxCommandEvent&)
{
    NotAvailable("OnContextSetComment");
}
void ProjectPanel::OnContextSetHighlight(wxCommandEvent&)
{
    NotAvailable("OnContextSetHighlight");
}
void ProjectPanel::OnContextSetLabel(wxCommandEvent&)
{
    NotAvailable("OnContextSetLabel");
}
void ProjectPanel::OnContextSetType(wxCommandEvent&)
{
    NotAvailable("OnContextSetType");
}
// OWNER-C2 (end)
