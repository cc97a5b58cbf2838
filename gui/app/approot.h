// Where the application root is: the folder that holds the data/, static/
// and bindings/ folders, and config.ini and cache.ini when it is writable.
#pragma once

#include <wx/string.h>

// The parent of the folder holding the executable, with a trailing separator.
// The environment variable QUORIX_ROOT, when set and not empty, names another
// root instead; tests use it to run the program against a root of their own.
wxString FindApplicationRoot();

// The folder of config.ini and cache.ini, with a trailing separator: `root`
// when it is writable; otherwise (a read-only installation, one shared by
// several users) the user's configuration folder, $XDG_CONFIG_HOME/quorix or
// ~/.config/quorix, made when missing.
wxString FindSettingsFolder(const wxString& root);
