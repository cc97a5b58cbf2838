/*
 * Lets a drop-down list follow the mouse and builds a read-only choice box on it. Releasing the
 * button dismisses the list, which hands the highlighted text to the combo, and queues a list
 * event that MyChoice::OnPick turns into a choice event. The highlighted row and the shown text
 * are the only record of the pick.
 */
#include "gui/toolkit/choice.h"

#include "gui/toolkit/popupkeys.h"

wxBEGIN_EVENT_TABLE(wxListViewComboPopup, wxListBox)
    EVT_MOTION(wxListViewComboPopup::OnMotion)
    EVT_LEFT_UP(wxListViewComboPopup::OnLeftUp)
    EVT_LEAVE_WINDOW(wxListViewComboPopup::OnLeave)
    EVT_SHOW(wxListViewComboPopup::OnShow)
wxEND_EVENT_TABLE()

bool wxListViewComboPopup::Create(wxWindow* parent)
{
    // MyChoice binds OnPick to this id 1, so the two have to change together.
    if (!wxListBox::Create(parent, 1, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE,
                           wxDefaultValidator, "listBox"))
        return false;
    // `parent` is the pop-up window that holds the list.
    ClosePopupOnKeys(parent, [this] { Dismiss(); });
    return true;
}

void wxListViewComboPopup::SetStringValue(const wxString& value)
{
    // The match ignores case. Text that is not in the list gives -1 and leaves the highlight where
    // it was.
    m_remembered = FindString(value, false);
    if (m_remembered >= 0 && unsigned(m_remembered) < GetCount())
        SetSelection(m_remembered);
}

wxString wxListViewComboPopup::GetStringValue() const
{
    const int selection = GetSelection();
    return selection == wxNOT_FOUND ? wxString() : GetString(unsigned(selection));
}

void wxListViewComboPopup::OnMotion(wxMouseEvent& event)
{
    const int item = HitTest(event.GetPosition());
    if (item != wxNOT_FOUND && item != GetSelection())
        SetSelection(item);
    event.Skip();
}

void wxListViewComboPopup::OnLeftUp(wxMouseEvent&)
{
    // Dismissing comes first so that the combo already shows the picked text when the queued event
    // is handled.
    Dismiss();
    auto* event = new wxCommandEvent(wxEVT_LISTBOX, GetId());
    event->SetEventObject(this);
    GetEventHandler()->QueueEvent(event);
}

void wxListViewComboPopup::OnLeave(wxMouseEvent& event)
{
    // Hovering moves the real selection, so leaving without a click has to put the remembered row
    // back, or no row when none was remembered.
    if (GetSelection() != m_remembered) {
        if (m_remembered >= 0)
            SetSelection(m_remembered);
        else if (GetSelection() != wxNOT_FOUND)
            DeselectAll();
    }
    event.Skip();
}

void wxListViewComboPopup::OnShow(wxShowEvent& event)
{
    const int selection = GetSelection();
    if (selection != wxNOT_FOUND)
        EnsureVisible(selection);
    event.Skip();
}

MyChoice::MyChoice(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                   const wxArrayString& items)
    : wxComboCtrl(parent, id, wxString(), pos, size, wxCB_READONLY, wxDefaultValidator, "comboBox")
{
    m_popup = new wxListViewComboPopup;
    // The list window is created in this call, so it can be filled only afterwards.
    SetPopupControl(m_popup);
    m_popup->Clear();
    if (!items.empty())
        m_popup->Append(items);
    SetPopupMaxHeight(m_popup->GetBestSize().y);
    m_popup->Bind(wxEVT_LISTBOX, &MyChoice::OnPick, this, 1);
}

void MyChoice::SetSelection(int index)
{
    // An index out of range leaves the shown text alone.
    if (index >= 0 && unsigned(index) < m_popup->GetCount())
        SetValue(m_popup->GetString(unsigned(index)));
}

int MyChoice::GetSelection() const
{
    // The index is looked up by exact text, so items with equal text report the first one.
    return m_popup->FindString(GetValue(), true);
}

void MyChoice::OnPick(wxCommandEvent&)
{
    auto* event = new wxCommandEvent(wxEVT_CHOICE, GetId());
    event->SetEventObject(this);
    event->SetInt(GetSelection());
    event->SetString(GetValue());
    GetEventHandler()->QueueEvent(event);
    Dismiss();
}
