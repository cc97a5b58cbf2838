/*
 * Closes a pop-up on Escape or on a Ctrl or Alt combination, and passes the combination on to the
 * menu bar of the frame behind it. ClosePopupOnKeys catches the key and dismisses the pop-up, then
 * RunMenuShortcut searches the menus for a matching item and queues that item's command on the
 * frame.
 */
#include "gui/toolkit/popupkeys.h"

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include <memory>

namespace {

// Uses the flag bits of wxAcceleratorEntry, so FindShortcut can compare for equality: Ctrl+Shift+S
// does not match an item with Ctrl+S.
int AccelFlags(const wxKeyEvent& event)
{
    int flags = 0;
    if (event.RawControlDown())
        flags |= wxACCEL_CTRL;
    if (event.AltDown())
        flags |= wxACCEL_ALT;
    if (event.ShiftDown())
        flags |= wxACCEL_SHIFT;
    return flags;
}

int NormalKey(int key)
{
    return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

// Searches depth first and expects a key already passed through NormalKey. A disabled match is
// skipped and the search goes on.
wxMenuItem* FindShortcut(wxMenu* menu, int flags, int key)
{
    for (wxMenuItem* item : menu->GetMenuItems()) {
        if (wxMenu* sub = item->GetSubMenu()) {
            if (wxMenuItem* found = FindShortcut(sub, flags, key))
                return found;
            continue;
        }
        // GetAccel hands over a new object, or null for an item without a shortcut.
        const std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
        if (accel && accel->GetFlags() == flags && NormalKey(accel->GetKeyCode()) == key && item->IsEnabled())
            return item;
    }
    return nullptr;
}

} // namespace

bool RunMenuShortcut(const wxKeyEvent& event, wxWindow* within)
{
    // The frame that holds `within` (a pop-up is a top-level window of its
    // own: its owner's frame), else the application's main window.
    wxWindow* top = nullptr;
    for (wxWindow* w = within; w && !top; w = w->GetParent())
        if (wxDynamicCast(w, wxFrame))
            top = w;
    if (!top && wxTheApp)
        top = wxTheApp->GetTopWindow();
    auto* frame = wxDynamicCast(top, wxFrame);
    wxMenuBar* bar = frame ? frame->GetMenuBar() : nullptr;
    if (!bar)
        return false;
    const int flags = AccelFlags(event), key = NormalKey(event.GetKeyCode());
    for (size_t i = 0; i < bar->GetMenuCount(); ++i) {
        if (wxMenuItem* item = FindShortcut(bar->GetMenu(i), flags, key)) {
            wxCommandEvent command(wxEVT_MENU, item->GetId());
            command.SetEventObject(frame);
            // The event is copied into the queue, so the local one may go, and the command runs
            // later from the event loop.
            frame->GetEventHandler()->AddPendingEvent(command);
            return true;
        }
    }
    return false;
}

void ClosePopupOnKeys(wxWindow* popup, std::function<void()> dismiss)
{
    popup->Bind(wxEVT_CHAR_HOOK, [popup, dismiss](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_ESCAPE) {
            dismiss();
            return;
        }
        const int key = event.GetKeyCode();
        const bool modifier = key == WXK_CONTROL || key == WXK_RAW_CONTROL || key == WXK_ALT || key == WXK_SHIFT ||
                              key == WXK_WINDOWS_LEFT || key == WXK_WINDOWS_RIGHT || key == WXK_COMMAND;
        // A modifier pressed alone waits for the key it modifies.
        if (!modifier && (event.RawControlDown() || event.AltDown())) {
            // Read before dismiss, which may destroy the pop-up.
            wxWindow* owner = popup->GetParent();
            dismiss();
            // After the pop-up has gone, as if it had never taken the key.
            RunMenuShortcut(event, owner);
            return;
        }
        // Other keys, modifiers pressed alone among them, go on to the pop-up's own controls.
        event.Skip();
    });
}
