// "Corpus editing": edits the list of local sample corpus names shown by the
// preferences dialog (add, rename, remove, reorder).
#pragma once

#include <wx/arrstr.h>
#include <wx/dialog.h>

#include <vector>

class wxDirPickerCtrl;
class wxEditableListBox;
class wxStaticText;

// One corpus row of the preferences: its label ("name:") and its folder.
struct CorpusRow
{
    wxStaticText* label = nullptr;
    wxDirPickerCtrl* picker = nullptr;
};

/// The corpus name of a row: its label without the trailing colon; empty
/// when the label is empty.
wxString GetCorpusName(const CorpusRow& row);

class CorpusDlg : public wxDialog
{
public:
    /// Lists the names of `rows` that have one; the caller shows it modally.
    CorpusDlg(wxWindow* parent, const std::vector<CorpusRow>& rows);

    /// The edited list, in order.
    wxArrayString GetNames() const;
    wxEditableListBox* GetListBox() const { return m_list; }

private:
    wxEditableListBox* m_list;
};
