// Still to be written: the rules the Yara view writes.
#include "gui/views/sigview.h"

wxString SignatureView::NewRuleFromTemplate(const wxString&, bool) { return wxString(); }
bool SignatureView::AddStringPattern(const wxString&, const wxString&, bool, const std::vector<wxString>&)
{
    return false;
}
bool SignatureView::AddPattern(const wxString&, const std::string&, const std::vector<wxString>&) { return false; }
void SignatureView::ClearFilterAndSave() {}
std::optional<std::string> SignatureView::StringPatternValue(const wxString&, bool) { return std::nullopt; }
void SignatureView::OnNewRule(wxCommandEvent&) {}
