// Right-click menu commands whose group is not built yet: each says so.
#include "gui/workspace/projectpanel.h"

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
