// The news check: at most once a day, fetch the maker's "/news.txt" over
// HTTP on a worker thread and, when it lists a release the user has not seen
// yet, show it as "Version history" in the markup viewer.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <optional>
#include <string>

class DisasmApp;

// Runs detached and deletes itself. The constructor (GUI thread) reads the
// two cache.ini keys and the server setting, and binds the delivery handler
// on the application; the thread hands every store write and the finished
// text back to the GUI thread, so the store is only ever used there.
class NewsChecker : public wxThread
{
public:
    /// Id of the thread event that carries the text to the application.
    static constexpr int EventId = 7896;

    explicit NewsChecker(DisasmApp* app);
    ~NewsChecker() override;

    /// Checks running or not yet deleted.
    static int GetRunningCount() { return s_running.load(); }

protected:
    ExitCode Entry() override;

private:
    DisasmApp* m_app;
    wxString m_host;
    unsigned short m_port = 80;
    wxString m_userAgent;
    wxString m_lastCheck;
    wxString m_lastKnown;
    wxString m_newsPath;  // "news.txt" in the application root

    static std::atomic<int> s_running;
};

/// Creates and starts a check; the application calls it at its first idle
/// step. Returns false when the thread could not start.
bool StartNewsCheck(DisasmApp* app);

// Pieces of the check, apart from the network.

/// The time this program was built, to the second.
wxDateTime GetBuildTime();
/// The text forms of "LastNewsCheck" and "LastNewsKnown".
wxString FormatNewsCheckTime(const wxDateTime& time);
wxString FormatNewsDate(const wxDateTime& time);
/// False while the last check (stored text) is less than a day old or in the
/// future. A text that does not parse counts as no check.
bool IsNewsCheckDue(const wxString& lastCheck, const wxDateTime& now);
/// The date before which releases count as known: the stored date, or the
/// build time when that is later or the text does not parse.
wxDateTime GetKnownNewsDate(const wxString& lastKnown, const wxDateTime& buildTime);

struct NewsDocument
{
    wxString text;       // the "Version history" markup
    wxDateTime newest;   // the newest release date, or one second after the epoch
};
/// Turns the news file (UTF-8) into the markup shown to the user.
std::optional<NewsDocument> BuildNewsDocument(const std::string& body, const wxDateTime& buildTime);

/// Replaces the file at `path` with `body` (written beside it, then renamed
/// over it); false when it cannot be written.
bool StoreNewsFile(const wxString& path, const std::string& body);

/// "host" or "host:port" of the news server setting; false when malformed.
bool ParseNewsServer(const wxString& setting, wxString* host, unsigned short* port);
