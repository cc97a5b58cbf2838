// Choosing in a HierarchyPicker as the user does: a click opens its menus
// and keys walk them.
#pragma once

#include "gui/toolkit/hierarchypicker.h"
#include "tests/support/guitest.h"
#include "tests/support/userinput.h"

#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <vector>

namespace guitest {

// A click opens the picker's menus; once the menu is up, `keys` walk it as
// the user does (Down to the next item, Right into a submenu, Return to
// choose), one at a time as a hand types them. The menu runs its own loop,
// so the keys come from a timer; while the menu is still open after the
// walk, Escape closes it, so that a walk that went wrong fails, not hangs.
inline void PickWithKeys(UserInput& input, HierarchyPicker* picker, const std::vector<int>& keys)
{
    wxTimer timer;
    std::size_t sent = 0;
    const wxMenu* open = nullptr;
    bool opened = false;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!open || sent > keys.size() + 8) {
            timer.Stop();
            return;
        }
        wxUIActionSimulator().Char(sent < keys.size() ? keys[sent] : WXK_ESCAPE);
        ++sent;
    });
    const auto onOpen = [&](wxMenuEvent& event) {
        event.Skip();
        if (opened || event.GetMenu()->GetParent())
            return;
        opened = true;
        open = event.GetMenu();
        timer.Start(60);
    };
    const auto onClose = [&](wxMenuEvent& event) {
        event.Skip();
        if (event.GetMenu() == open)
            open = nullptr;
    };
    picker->Bind(wxEVT_MENU_OPEN, onOpen);
    picker->Bind(wxEVT_MENU_CLOSE, onClose);
    wxWindow* field = picker->GetMenuOpener();
    // The dialog lays itself out again after it is shown or grows: the click
    // goes where the field is once it stays put.
    wxRect last;
    for (int still = 0; still < 3; still = last == field->GetScreenRect() ? still + 1 : 0) {
        last = field->GetScreenRect();
        guitest::Settle();
        wxMilliSleep(20);
    }
    input.Click(field, wxPoint(field->GetClientSize().x / 2, field->GetClientSize().y / 2));
    guitest::WaitFor([&] { return !open; }, std::chrono::seconds(5));
    timer.Stop();
    picker->Unbind(wxEVT_MENU_OPEN, onOpen);
    picker->Unbind(wxEVT_MENU_CLOSE, onClose);
    EXPECT_TRUE(opened) << "no menu";
    EXPECT_LE(sent, keys.size()) << "the menu stayed open after the walk";
    guitest::Flush(); // the choice is queued
}

} // namespace guitest
