// "Yara rule %s: files scanned": the files of a folder that one rule matched
// (or, for a scan that allows partial matches, in which some of its strings
// matched) and those that could not be scanned. Activating a row closes the
// dialog with wxID_OPEN so that its opener opens that file.
#pragma once

#include "engine/signatures/signatures.h"

#include <wx/dialog.h>

#include <filesystem>
#include <vector>

class wxDataViewEvent;
class wxDataViewListCtrl;
class wxStaticText;

class RuleScanDialog : public wxDialog
{
public:
    /// `found` as the scan of `folder` returned it; `summary` is the line
    /// shown above the list.
    RuleScanDialog(wxWindow* parent, const wxString& rule, const wxString& summary,
                   std::vector<zefra::RuleFileResult> found, const std::filesystem::path& folder);

    /// The file of the row activated; empty when none was.
    const std::filesystem::path& GetChosenFile() const { return m_chosen; }
    wxDataViewListCtrl* GetList() const { return m_list; }
    wxString GetSummary() const;

    /// A row's texts: the file (relative to the folder), the result ("match",
    /// "partial match" or "not scanned") and the strings that matched with
    /// their counts, or why the file could not be scanned.
    static std::vector<wxString> RowTexts(const zefra::RuleFileResult& entry, const std::filesystem::path& folder);

private:
    void OnItemActivated(wxDataViewEvent& event);

    std::vector<zefra::RuleFileResult> m_found;
    std::filesystem::path m_chosen;
    wxStaticText* m_summary = nullptr;
    wxDataViewListCtrl* m_list = nullptr;
};
