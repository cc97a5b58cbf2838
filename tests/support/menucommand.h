// A right-click menu command as the menu reports it: the handler reads the
// client data of the menu that sent the event.
#pragma once

#include <wx/clntdata.h>
#include <wx/event.h>
#include <wx/menu.h>

namespace guitest {

// Runs `handler` of `target` with the event of an item of a menu that holds
// `data` (owned by the menu; null: none).
template <class Target>
void InvokeMenuCommand(Target& target, void (Target::*handler)(wxCommandEvent&), wxClientData* data)
{
    wxMenu menu;
    if (data)
        menu.SetClientObject(data);
    wxCommandEvent event(wxEVT_MENU, wxID_HIGHEST + 1);
    event.SetEventObject(&menu);
    (target.*handler)(event);
}

} // namespace guitest
