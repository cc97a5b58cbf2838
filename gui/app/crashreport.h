// Compressed debug reports written when the program fails.
#pragma once

#include <wx/debugrpt.h>
#include <wx/string.h>

// Builds a compressed debug report of `context` (call stack and system
// information, and "metadata.txt" of `root` as build information when it
// exists) and places it in `root` as "<date>_<time>.crash.zip".
//
// `interactive` shows the toolkit's report preview first (the user may add
// notes or cancel) and a message naming the report afterwards. A fatal signal
// is no place for dialogs, so that path writes the report without them and
// names it on the standard error stream.
//
// The report's working folder stays in the temporary folder afterwards. The
// toolkit names it after the process and the second, so a second report of
// the same process within the same second cannot be made.
//
// Returns the path of the report, empty when it was cancelled or failed.
wxString GenerateCrashReport(const wxString& root, wxDebugReport::Context context, bool interactive);
