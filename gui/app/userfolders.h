// The fixed layout of a user data directory.
#pragma once

#include <wx/string.h>

// Creates the sub-folders of the user data directory `dir` and the empty
// default Yara rule file "signatures/my_rules.yar" where they are missing.
// Folders that cannot be created are skipped; an existing rule file is never
// touched. Always returns true.
bool EnsureDefaultYaraFile(const wxString& dir);
