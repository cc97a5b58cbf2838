// Running a workspace's right-click command as the toolkit does when the
// user picks it: the menu carries its client data, the item is bound on the
// top menu to the workspace's handler, and the menu that holds the item
// (the submenu for an item of a submenu) reports the command. wxGTK's item
// activation ends in that same wxMenu::SendEvent.
#pragma once

#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "gui/window/disasmwin.h"
#include "gui/window/multiprojectspanel.h"
#include "tests/support/guitest.h"
#include "tests/support/testapp.h"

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

// Closes every workspace of the main window, each tab from its top down as
// the user closes them (a workspace opened above another in its tab keeps it
// as its parent), answering No to every question.
inline void CloseAllTopDown()
{
    DisasmWindow* window = GetTestApp().GetWindow();
    guitest::ModalAnswerer no(wxID_NO);
    while (!window->GetProjects().empty()) {
        ProjectPanel* any = window->GetProjects().begin()->second;
        MultiProjectsPanel* tab = MultiProjectsPanel::Of(any);
        ProjectPanel* top = tab && tab->Back() ? tab->Back() : any;
        if (!window->CloseProject(top))
            break;
    }
    guitest::Flush();
}

} // namespace menutest
