// Still to be written: the Yara view's rule-file browser.
#include "gui/views/sigview.h"

// The browser members act on nothing, so OpenYaraFile's call to RevealInBrowser after loading a
// file leaves the view unchanged.
void SignatureView::ToggleBrowser() {}
void SignatureView::RebuildBrowser() {}
void SignatureView::RevealInBrowser(const wxString&) {}
// Null for every argument, so a caller has to test the result before using it.
wxBitmapButton* SignatureView::GetBrowserButton(int) const { return nullptr; }
void SignatureView::CreateBrowser() {}
void SignatureView::ApplyBrowserTheme() {}
wxString SignatureView::GetTargetFolder() const { return wxString(); }
void SignatureView::OnToggleBrowser(wxCommandEvent&) {}
void SignatureView::OnBrowserFileActivated(wxTreeEvent&) {}
void SignatureView::OnShowHiddenFiles(wxCommandEvent&) {}
void SignatureView::OnUserDirectory(wxCommandEvent&) {}
void SignatureView::OnAddFile(wxCommandEvent&) {}
void SignatureView::OnAddDirectory(wxCommandEvent&) {}
void SignatureView::OnDeleteFile(wxCommandEvent&) {}
