// What the program hands to the system on the user's behalf: files it
// replaces, and links it opens.
#pragma once

#include <string>

class wxString;

/// Replaces the file at `path` with `bytes` as one step (a new file renamed
/// over the old), so that a failed write (a full disk, a name that cannot be
/// written) leaves the old file whole. A file the user may not write is
/// refused rather than replaced; so is one without any write permission,
/// even for the superuser. False when nothing was written.
bool WriteUserFile(const wxString& path, const std::string& bytes);

/// Whether a link is a web address (http or https). Texts taken from files
/// or servers may hold local paths or other schemes, which the system could
/// open or run: only web addresses go to the browser.
bool IsWebAddress(const wxString& url);

/// Opens a web address in the system's browser (with the busy cursor while
/// it starts). Anything else a file or a server may name (another scheme, a
/// path) is refused and nothing is started. False when refused or when no
/// browser could be started.
bool OpenWebAddress(const wxString& url);

/// What starts the browser for OpenWebAddress; tests put a recorder in its
/// place. Answers the one it replaces.
using BrowserLauncher = bool (*)(const wxString& url);
BrowserLauncher SetBrowserLauncher(BrowserLauncher launcher);

/// Whether a link is a mail link: "mailto:" and one address (a local part,
/// "@", a domain), optionally followed by "?" and header fields. Anything
/// else after "mailto:" (another scheme, a path, blanks or control
/// characters) is refused.
bool IsMailLink(const wxString& url);
