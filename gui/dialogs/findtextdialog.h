// "Find text": edits the find data of a plain-text view (text, case, whole
// words, direction).
#pragma once

#include <wx/dialog.h>

class wxCheckBox;
class wxFindReplaceData;
class wxRadioBox;
class wxTextCtrl;

class FindTextDialog : public wxDialog
{
public:
    /// Shows the data's text and flags; the data is rewritten only when the
    /// user accepts (OK or Enter), and it must outlive the dialog.
    FindTextDialog(wxWindow* parent, wxFindReplaceData& data);

    wxTextCtrl* GetTextField() const { return m_text; }
    wxCheckBox* GetCaseBox() const { return m_matchCase; }
    wxCheckBox* GetWholeWordBox() const { return m_wholeWord; }
    wxRadioBox* GetDirectionBox() const { return m_direction; }

private:
    void OnOk(wxCommandEvent& event);

    wxFindReplaceData& m_data;
    wxTextCtrl* m_text = nullptr;
    wxCheckBox* m_matchCase = nullptr;
    wxCheckBox* m_wholeWord = nullptr;
    wxRadioBox* m_direction = nullptr;

    wxDECLARE_EVENT_TABLE();
};
