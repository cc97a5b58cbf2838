// Keys for drop-down pop-ups: while a pop-up is open it takes the keyboard,
// so without help Escape would do nothing and the main window's shortcuts
// would be swallowed until the pop-up is clicked away.
#pragma once

#include <functional>

class wxKeyEvent;
class wxWindow;

/// Makes the pop-up `popup` close (through `dismiss`) on Escape, and on a
/// key with Ctrl or Alt, which is then run as the shortcut of the main
/// window's menu bar it belongs to, if any. Other keys go on as before.
void ClosePopupOnKeys(wxWindow* popup, std::function<void()> dismiss);

/// Runs the menu command whose shortcut is the key of `event` (a key-down or
/// char-hook event), from the menu bar of the frame that holds `within` (the
/// application's top window without one); false when no enabled item has
/// that shortcut.
bool RunMenuShortcut(const wxKeyEvent& event, wxWindow* within = nullptr);
