// The news check: at most once a day, and only while online tools are
// switched on, fetch the maker's "/news.txt" over HTTPS (certificate
// verified) on a worker thread and, when it lists a release the user has not
// seen yet, show it as "Version history" in the markup viewer, the server's
// text as plain text.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

class DisasmApp;
namespace zefra {
class ZScript;
}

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
    wxString m_url;  // empty when the server setting is malformed
    wxString m_userAgent;
    std::shared_ptr<zefra::ZScript> m_python;  // the fetch runs in the interpreter
    wxString m_lastCheck;
    wxString m_lastKnown;
    wxString m_newsPath;  // "news.txt" in the application root

    static std::atomic<int> s_running;
};

/// Creates and starts a check; the application calls it at its first idle
/// step. Returns false when none started: online tools are switched off
/// ("Analysis/OnlineTools") or the thread could not start.
bool StartNewsCheck(DisasmApp* app);

// Pieces of the check, apart from the network.

/// The time this program was built, to the second: the build's fixed
/// time (SOURCE_DATE_EPOCH when the build sets it, else when it was
/// configured).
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
/// The User-Agent of the request: the program's name and version, nothing
/// about the machine.
wxString NewsUserAgent();

/// Turns the news file (UTF-8) into the markup shown to the user; the file's
/// own text, tags included, shows as written.
std::optional<NewsDocument> BuildNewsDocument(const std::string& body, const wxDateTime& buildTime);

/// Replaces the file at `path` with `body` (written beside it, then renamed
/// over it, never writable by others: core/atomicfile.h); false when it
/// cannot be written.
bool StoreNewsFile(const wxString& path, const std::string& body);

/// "host" or "host:port" (443 when absent) of the news server setting;
/// false when malformed.
bool ParseNewsServer(const wxString& setting, wxString* host, unsigned short* port);
