// Where the application root is: the folder that holds config.ini, cache.ini
// and the data/, static/ and bindings/ folders.
#pragma once

#include <wx/string.h>

// The parent of the folder holding the executable, with a trailing separator.
// The environment variable QUORIX_ROOT, when set and not empty, names another
// root instead; tests use it to run the program against a root of their own.
wxString FindApplicationRoot();
