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

// Fatal signals (segmentation fault, bus error, illegal instruction,
// arithmetic error, abort) write a report of their own, since the toolkit's
// report cannot be made safely from a signal handler: it allocates, takes
// locks and starts programs, and a stack overflow leaves no stack to do it
// on. The handler runs on a stack of its own in every thread (the calling
// thread here, and each thread started afterwards), makes the report with
// calls that are safe there and ends the process by the signal itself.
//
// The report is the archive the toolkit's report would be ("<date>_<time>.
// crash.zip" in the report folder), holding "<name>.xml" (the system, the
// signal, the loaded modules and the call stack of the faulting thread) and
// "metadata.txt" of the folder as build information. Nothing is written
// before SetFatalSignalReportFolder names the folder.
void InstallFatalSignalReports();

// The folder of the reports that fatal signals write (the application
// root) and the name of their description file.
void SetFatalSignalReportFolder(const wxString& root, const wxString& name);
