// Running a workspace's right-click command as the toolkit does when the
// user picks it: the menu carries its client data, the item is bound on the
// top menu to the workspace's handler, and the menu that holds the item
// (the submenu for an item of a submenu) reports the command. wxGTK's item
// activation ends in that same wxMenu::SendEvent.
#pragma once

#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"

#include <wx/menu.h>

namespace menutest {

using Handler = void (ProjectPanel::*)(wxCommandEvent&);

// Runs `handler` from a menu whose client object is `data` (owned by the
// menu; null: none). With `fromSubmenu` the item and a copy of the data sit
// on a submenu, the top menu keeping its own; `data` then goes to the
// submenu and `topData` to the top menu.
inline void RunCommand(ProjectPanel* panel, Handler handler, wxClientData* data, bool fromSubmenu = false,
                wxClientData* topData = nullptr)
{
    wxMenu top("menu");
    wxMenu* holder = &top;
    if (fromSubmenu) {
        holder = new wxMenu;
        top.AppendSubMenu(holder, "submenu");
        top.SetClientObject(topData);
    }
    holder->SetClientObject(data);
    const int id = wxWindow::NewControlId();
    holder->Append(id, "command");
    top.Bind(wxEVT_MENU, handler, panel, id);
    holder->SendEvent(id);
    guitest::Flush();
}

} // namespace menutest
