#include "gui/app/newscheck.h"

#include "engine/core/atomicfile.h"
#include "engine/core/environment.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/pyrunner.h"
#include "gui/app/settingskeys.h"
#include "gui/markup/wikidialog.h"
#include "gui/toolkit/modalraise.h"

#include <pybind11/pybind11.h>

#include <wx/log.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace py = pybind11;

// Seconds since 1970 when the program was built: SOURCE_DATE_EPOCH when the
// build sets it, else the time the build was configured (gui/CMakeLists.txt).
#ifndef QUORIX_BUILD_TIME
#error "QUORIX_BUILD_TIME is given by the build"
#endif

namespace {

constexpr const char* VersionText = "0.9.15";
// No news server is preset: the check asks only the one that the setting
// names ("host" or "host:port" in config.ini).
constexpr const char* DefaultNewsServer = "";
constexpr const char* NewsServerKey = "News/Server";
constexpr const char* LastCheckKey = "LastNewsCheck";
constexpr const char* LastKnownKey = "LastNewsKnown";
constexpr const char* ReleasePattern = "^\\[\\s*(\\d{4}-\\d+-\\d+)\\s*\\]\\s*(.*)\\s*$";
// A news file is a page of text; anything far bigger is not one.
constexpr std::size_t MaxBodySize = 4 * 1024 * 1024;
// The whole check, from the connection to the last byte.
constexpr unsigned TimeoutSeconds = 10;

// `text` as markup that shows it literally: "\\[" is a bracket, not a tag.
wxString PlainInMarkup(wxString text)
{
    text.Replace("[", "\\[");
    return text;
}

bool ParseWhole(wxDateTime& time, const wxString& text, const wxString& format)
{
    wxString::const_iterator end;
    return time.ParseFormat(text, format, wxDateTime(time_t(0)), &end) && end == text.end();
}

// Delivered on the GUI thread: the version history, modal.
void ShowNews(wxThreadEvent& event)
{
    event.Skip();
    try {
        WikiDialog dialog(wxTheApp->GetTopWindow(), event.GetString(), "Version history", "OK");
        RaiseModalDialogs raise;
        dialog.ShowModal();
    } catch (const std::exception& e) {
        wxLogDebug("The version history cannot be shown: %s", e.what());
    }
}

// The news file over HTTPS, with the certificate verified, through the
// bounded fetch the data scripts use.
std::string FetchNews(zefra::ZScript& python, const wxString& url, const wxString& userAgent)
{
    if (!Py_IsInitialized())
        throw std::runtime_error("the Python interpreter is not running");
    std::lock_guard<std::recursive_mutex> lock(python.GetPybindLock());
    py::gil_scoped_acquire gil;
    const py::object result =
        RunPythonFunction(python, "scripts.utils.fetch", "fetch", url, py::make_tuple("https"),
                          std::uint64_t(MaxBodySize), std::uint64_t(TimeoutSeconds), userAgent);
    if (!py::isinstance<py::bytes>(result))
        throw std::runtime_error("the fetch did not answer bytes");
    return result.cast<std::string>();
}

void StoreAndFlush(DisasmApp* app, const wxString& key, const wxString& value)
{
    app->CallAfter([app, key, value] {
        if (ConfigStore* cache = app->GetCache()) {
            cache->Write(key, value);
            cache->Flush();
        }
    });
}

} // namespace

std::atomic<int> NewsChecker::s_running{0};

wxDateTime GetBuildTime()
{
    return wxDateTime(static_cast<time_t>(std::int64_t{QUORIX_BUILD_TIME}));
}

wxString FormatNewsCheckTime(const wxDateTime& time)
{
    return time.Format("%Y-%m-%dT%H:%M:%S");
}

wxString FormatNewsDate(const wxDateTime& time)
{
    return time.Format("%Y-%m-%d");
}

bool IsNewsCheckDue(const wxString& lastCheck, const wxDateTime& now)
{
    wxDateTime last;
    if (!ParseWhole(last, lastCheck, "%Y-%m-%dT%H:%M:%S"))
        return true;
    if (last > now)
        return false;
    return (now - last).GetMilliseconds() >= 86400000;
}

wxDateTime GetKnownNewsDate(const wxString& lastKnown, const wxDateTime& buildTime)
{
    wxDateTime known;
    if (!ParseWhole(known, lastKnown, "%Y-%m-%d"))
        return buildTime;
    known.ResetTime();
    return known < buildTime ? buildTime : known;
}

bool ParseNewsServer(const wxString& setting, wxString* host, unsigned short* port)
{
    const wxString text = setting.Strip(wxString::both);
    wxString name = text;
    unsigned long number = 443;
    const int colon = text.Find(':', true);
    if (colon != wxNOT_FOUND) {
        name = text.Left(colon);
        if (!text.Mid(colon + 1).ToULong(&number) || number == 0 || number > 65535)
            return false;
    }
    if (name.empty())
        return false;
    for (const wxUniChar c : name)
        if (!(wxIsalnum(c) || c == '.' || c == '-') || c.GetValue() > 127)
            return false;
    *host = name;
    *port = static_cast<unsigned short>(number);
    return true;
}

std::optional<NewsDocument> BuildNewsDocument(const std::string& body, const wxDateTime& buildTime)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(ReleasePattern), PCRE2_ZERO_TERMINATED, PCRE2_MULTILINE, &error,
                      &offset, nullptr),
        pcre2_code_free);
    if (!code)
        return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
    if (!match)
        return std::nullopt;

    NewsDocument news;
    news.newest = wxDateTime(time_t(1));
    const wxString text = wxString::FromUTF8(body.data(), body.size());
    // Text that is not UTF-8 is not a news file.
    if (text.empty())
        return std::nullopt;
    // The server's text is shown as it is written: a tag in it is text.
    wxString document = PlainInMarkup(text);
    const auto subject = reinterpret_cast<PCRE2_SPTR>(body.data());
    PCRE2_SIZE start = 0;
    while (start <= body.size()) {
        const int found = pcre2_match(code.get(), subject, body.size(), start, 0, match.get(), nullptr);
        if (found < 0)
            break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
        const auto group = [&](int n) {
            if (ovector[2 * n] == PCRE2_UNSET)
                return wxString();
            return wxString::FromUTF8(body.data() + ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
        };
        // A match never has zero length (it holds the brackets); step on
        // anyway so that the loop always ends.
        start = ovector[1] > start ? ovector[1] : start + 1;

        const wxString line = PlainInMarkup(group(0));
        const wxString dateText = group(1);
        wxDateTime date;
        if (!ParseWhole(date, dateText, "%Y-%m-%d"))
            continue;
        date.ResetTime();
        if (date > news.newest)
            news.newest = date;
        if (date > buildTime) {
            document.Replace(line, wxString::Format("[block1]\\[%s][/block1] [color2]%s[/color2]", dateText,
                                                    PlainInMarkup(group(2).Upper())));
            continue;
        }
        // The first release this program contains: what follows is dimmed
        // under a rule.
        const int at = document.Find(line);
        if (at != wxNOT_FOUND) {
            document = document.Left(size_t(at)) +
                       "[dim]-------------------------------------------- OLDER RELEASES "
                       "--------------------------------------------\n\n" +
                       document.Mid(size_t(at)) + "[/dim]";
        }
        break;
    }

    if (news.newest > buildTime) {
        news.text += "\n[block1]A new version of QUORIX is available ![/block1]\n\n";
        news.text += "Install it with your system's package manager.";
        news.text += "\n\n\n";
    }
    news.text += "[block2]CHANGELOG:[/block2]\n\n" + document;
    return news;
}

NewsChecker::NewsChecker(DisasmApp* app) : wxThread(wxTHREAD_DETACHED), m_app(app)
{
    ++s_running;
    // One delivery handler per application, however many checks run.
    static wxEvtHandler* bound = nullptr;
    if (bound != app) {
        app->Bind(wxEVT_THREAD, &ShowNews, EventId);
        bound = app;
    }
    m_newsPath = app->GetRoot() + "news.txt";
    if (ConfigStore* cache = app->GetCache()) {
        m_lastCheck = cache->Read(LastCheckKey, FormatNewsCheckTime(GetBuildTime()));
        m_lastKnown = cache->Read(LastKnownKey, FormatNewsDate(GetBuildTime()));
    }
    const wxString server = app->GetConfig() ? app->GetConfig()->Read(NewsServerKey, DefaultNewsServer)
                                             : wxString(DefaultNewsServer);
    wxString host;
    unsigned short port = 0;
    if (ParseNewsServer(server, &host, &port))
        m_url = wxString::Format("https://%s:%u/news.txt", host, unsigned(port));
    if (const auto& environment = app->GetAnalysisEnvironment())
        m_python = environment->GetPython();
    m_userAgent = NewsUserAgent();
}

NewsChecker::~NewsChecker()
{
    --s_running;
}

wxThread::ExitCode NewsChecker::Entry()
{
    if (m_url.empty() || !m_python || !m_app->GetCache())
        return nullptr;
    if (!IsNewsCheckDue(m_lastCheck, wxDateTime::Now()))
        return nullptr;

    std::string body;
    try {
        body = FetchNews(*m_python, m_url, m_userAgent);
    } catch (const std::exception& e) {
        // Retried at the next start.
        wxLogDebug("No news: %s", wxString::FromUTF8(e.what()));
        return nullptr;
    }
    // A check that got an answer is not repeated within the day, whatever
    // follows.
    StoreAndFlush(m_app, LastCheckKey, FormatNewsCheckTime(wxDateTime::Now()));
    if (body.empty())
        return nullptr;

    const wxDateTime buildTime = GetBuildTime();
    const wxDateTime known = GetKnownNewsDate(m_lastKnown, buildTime);
    const std::optional<NewsDocument> news = BuildNewsDocument(body, buildTime);
    if (!news)
        return nullptr;
    // The start page's changelog is this file (shown there as plain text):
    // keep the answer for it.
    if (StoreNewsFile(m_newsPath, body))
        m_app->QueueEvent(new wxThreadEvent(EVT_NEWS_UPDATED, 0));
    if (news->newest > known) {
        auto* event = new wxThreadEvent(wxEVT_THREAD, EventId);
        event->SetString(news->text);
        m_app->QueueEvent(event);
    }
    StoreAndFlush(m_app, LastKnownKey, FormatNewsDate(news->newest));
    return nullptr;
}

wxString NewsUserAgent()
{
    return wxString::FromUTF8(zefra::AnalysisEnvironment::GetApplicationName(false)) + "/" + VersionText;
}

bool StoreNewsFile(const wxString& path, const std::string& body)
{
    try {
        zefra::WriteFileAtomically(std::filesystem::path(path.utf8_string()), body);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool StartNewsCheck(DisasmApp* app)
{
    // Switched off, the program asks nobody for anything.
    if (!app->GetConfig() || !ReadFlag(*app->GetConfig(), setting::OnlineTools))
        return false;
    auto* checker = new NewsChecker(app);
    if (checker->Run() != wxTHREAD_NO_ERROR) {
        delete checker;
        return false;
    }
    return true;
}
