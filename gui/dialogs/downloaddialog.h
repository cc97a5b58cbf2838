// "Open path/url/hash": one text (a local path, an http(s) URL or a sample's
// MD5, SHA-1 or SHA-256) handed with the intelligence providers' settings to
// the data module download (download), which fetches the bytes. The call
// runs on a worker thread; the dialog never waits for it: Cancel, Escape and
// the close box end the dialog at once, stop the module's request (which
// lets go of the interpreter then) and a late result is dropped.
// Ends with wxID_OK when bytes arrived without a remark; the caller then
// opens GetFile() (with GetPath(), always empty) in a new tab.
#pragma once

#include "gui/app/intelligenceservices.h"

#include <wx/dialog.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <functional>
#include <vector>

namespace zefra {
class AnalysisEnvironment;
class File;
}
class ToolkitHost;
class WrapFitText;
class wxActivityIndicator;
class wxButton;
class wxTextCtrl;
class wxThreadEvent;
struct DownloadMailbox;

/// What the worker hands back: the message for the user (empty when the
/// download succeeded without remark) and the fetched file (null when
/// nothing was fetched).
using DownloadResult = std::pair<std::wstring, std::shared_ptr<zefra::File>>;

class DownloadDialog : public wxDialog
{
public:
    enum { ID_DOWNLOAD = 5, ID_FINISHED = 6, ID_TEXT = 7 };

    /// Answers the settings of a download that starts now.
    using SettingsSource = std::function<ServiceRequestSettings()>;

    /// A non-empty `text` starts the download at once; `settings` is asked
    /// at the start of each download.
    DownloadDialog(wxWindow* parent, ToolkitHost& host, SettingsSource settings, const wxString& text);
    ~DownloadDialog() override;

    /// The fetched file; meaningful after wxID_OK.
    const std::shared_ptr<zefra::File>& GetFile() const { return m_file; }
    const wxString& GetPath() const { return m_path; }
    /// Whether a download is running.
    bool IsSearching() const { return m_searching; }

    wxTextCtrl* GetText() const { return m_text; }
    wxButton* GetDownloadButton() const { return m_download; }
    WrapFitText* GetMessage() const { return m_message; }

    /// The worker's whole job, also callable on its own: the result of
    /// download.download(text, providers, folders..., sizeLimit, stop) as
    /// the dialog shows it. Content above `sizeLimit` bytes is refused (the
    /// module stops fetching there); `stop`, once set, cancels the request.
    static DownloadResult Download(const std::shared_ptr<zefra::AnalysisEnvironment>& environment,
                                   const std::string& text, const std::vector<IntelligenceProvider>& providers,
                                   bool sslVerify, std::uint64_t sizeLimit,
                                   const std::shared_ptr<std::atomic<bool>>& stop = nullptr);

private:
    void OnDownload(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnDownloadFinished(wxThreadEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnIdle(wxIdleEvent& event);
    void StartDownload();
    void ShowInput(const wxString& message);
    void Finish(int code);

    wxActivityIndicator* m_activity = nullptr;
    WrapFitText* m_message = nullptr;
    wxButton* m_download = nullptr;
    wxTextCtrl* m_text = nullptr;
    SettingsSource m_settings;
    /// Where the running worker delivers; emptied when the dialog goes.
    std::shared_ptr<DownloadMailbox> m_mailbox;
    bool m_searching = false;
    std::shared_ptr<zefra::File> m_file;
    wxString m_path;
    bool m_firstIdle = true;

    wxDECLARE_EVENT_TABLE();
};
