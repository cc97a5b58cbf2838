// The drop-down list used under combo controls, and a read-only choice box
// built from it.
#pragma once

#include <wx/combo.h>
#include <wx/listbox.h>

class wxListViewComboPopup : public wxListBox, public wxComboPopup
{
public:
    wxListViewComboPopup() = default;

    bool Create(wxWindow* parent) override;
    wxWindow* GetControl() override { return this; }
    void SetStringValue(const wxString& value) override;
    wxString GetStringValue() const override;

    int GetRememberedIndex() const { return m_remembered; }

private:
    void OnMotion(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void OnShow(wxShowEvent& event);

    int m_remembered = -1;

    wxDECLARE_EVENT_TABLE();
};

// A read-only choice box; a pick posts wxEVT_CHOICE with the box's id.
class MyChoice : public wxComboCtrl
{
public:
    MyChoice(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
             const wxSize& size = wxDefaultSize, const wxArrayString& items = wxArrayString());

    void SetSelection(int index);
    // Index of the item whose text is shown, or -1.
    int GetSelection() const;
    wxString GetString(int index) const { return m_popup->GetString(unsigned(index)); }
    unsigned GetCount() const { return m_popup->GetCount(); }
    wxListViewComboPopup* GetPopup() const { return m_popup; }

private:
    void OnPick(wxCommandEvent& event);

    wxListViewComboPopup* m_popup;
};
