// The "Open with" entry of the current user's file manager. The program was
// first shaped around a shell context-menu entry in a per-user registry; on
// a freedesktop system the same wish is a desktop entry in the user's
// applications folder that offers the program for any file.
#pragma once

#include <wx/string.h>

class wxWindow;

// "$XDG_DATA_HOME/applications" (by default "~/.local/share/applications"),
// without a trailing separator.
wxString GetUserApplicationsDir();
// The desktop entry written for the application `appName`.
wxString GetOpenWithEntryPath(const wxString& appName);

// One argument of an Exec line: quoted, with the characters that quoting
// reserves escaped, and escaped again as a desktop-entry string value.
// Throws std::runtime_error for a text with control characters, which no
// Exec line can carry.
wxString QuoteExecArgument(const wxString& argument);

// Writes (or overwrites) the entry "Open with <appName>" that starts
// `executable` with the chosen file as its one argument. `iconPath` may be
// empty. Throws std::runtime_error "cannot create key" when the folder or
// the file cannot be created, "cannot set default value" when a value
// cannot be written.
void WriteOpenWithEntry(const wxString& appName, const wxString& executable, const wxString& iconPath);
// Removes the entry; true when none is left.
bool RemoveOpenWithEntry(const wxString& appName);

// The preferences' "Add to explorer context menu" button: writes the entry
// for the running executable and reports the outcome in a message box.
void RegisterExplorerMenu(wxWindow* parent);
