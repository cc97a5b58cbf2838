/*
 * Gives a window and its direct children shared enter and leave handlers that switch the window's
 * background between two colours. Both colours and the list of children are taken when
 * AddHoverEffect runs, so call it after the panel is filled and coloured.
 */
#include "gui/toolkit/hover.h"

#include "gui/toolkit/theme.h"

#include <wx/utils.h>
#include <wx/window.h>

void AddHoverEffect(wxWindow* window, const Theme& theme)
{
    if (!window)
        return;
    window->SetCursor(wxCursor(wxCURSOR_HAND));
    const wxColour normal = window->GetBackgroundColour();
    wxColour hover;
    if (!normal.IsOk() || normal.Alpha() == 0 || normal == theme.GetNormalBackground())
        hover = theme.GetNormalBackgroundAlt();
    else
        hover = normal.ChangeLightness(130);

    auto enter = [window, hover](wxMouseEvent& event) {
        window->SetBackgroundColour(hover);
        window->Refresh();
        event.Skip();
    };
    auto leave = [window, normal](wxMouseEvent& event) {
        event.Skip();
        const wxPoint pointer = wxGetMousePosition();
        if (window->IsShownOnScreen() && window->GetScreenRect().Contains(pointer))
            return; // moved onto a child
        window->SetBackgroundColour(normal);
        window->Refresh();
    };
    window->Bind(wxEVT_ENTER_WINDOW, enter);
    window->Bind(wxEVT_LEAVE_WINDOW, leave);
    // The pointer can leave the panel straight from a child, and then the child gets the leave
    // event, so it needs the handlers too.
    for (wxWindow* child : window->GetChildren()) {
        child->SetCursor(wxCursor(wxCURSOR_HAND));
        child->Bind(wxEVT_ENTER_WINDOW, enter);
        child->Bind(wxEVT_LEAVE_WINDOW, leave);
    }
}
