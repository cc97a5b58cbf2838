// What the user does in a dialog, on top of UserInput: clicks in the middle
// of a button, text replaced in an entry, the choice of a radio box moved
// with the arrow keys.
#pragma once

#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/radiobox.h>
#include <wx/textctrl.h>

namespace guitest {

// A click in the middle of a window (a button).
inline void ClickMiddle(UserInput& input, wxWindow* window)
{
    ASSERT_NE(window, nullptr);
    input.Click(window, wxPoint(window->GetClientSize().x / 2, window->GetClientSize().y / 2));
}

// The first text entry inside a window (a dialog's entry), or null.
inline wxTextCtrl* FindTextEntry(wxWindow* window)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxTextCtrl*>(child))
            return text;
        if (auto* deeper = FindTextEntry(child))
            return deeper;
    }
    return nullptr;
}

inline void ClickOk(UserInput& input, wxDialog* dialog)
{
    ClickMiddle(input, dialog->FindWindow(wxID_OK));
}

// Replaces the text of an entry: focus, select all, type (or delete for an
// empty text).
inline void Retype(UserInput& input, wxWindow* entry, const wxString& text)
{
    ASSERT_TRUE(input.Focus(entry));
    input.Key('A', wxMOD_CONTROL);
    if (text.empty())
        input.Key(WXK_DELETE);
    else
        input.Type(text);
}

// Chooses `item` of a radio box: the focus goes to the chosen button, the
// arrow keys move it to the item's button, and Space selects that one.
inline void ChooseRadio(UserInput& input, wxRadioBox* box, int item)
{
    ASSERT_TRUE(input.Focus(box));
    const int from = box->GetSelection();
    for (int i = from; i != item; i += item > from ? 1 : -1)
        input.Key(item > from ? WXK_DOWN : WXK_UP);
    input.Key(WXK_SPACE);
    EXPECT_EQ(box->GetSelection(), item);
}

} // namespace guitest
