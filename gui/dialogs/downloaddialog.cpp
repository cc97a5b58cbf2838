/*
 * Runs one download at a time on a detached thread and brings its result back to the GUI thread as
 * an event. StartDownload reads the settings, switches the controls to the searching state and
 * starts the worker; the worker calls the Python module and posts through the mailbox;
 * OnDownloadFinished then closes the dialog or returns it to input. The mailbox is shared by
 * dialog and worker, so it outlives whichever goes first. The worker never touches the dialog or
 * its controls.
 */
#include "gui/dialogs/downloaddialog.h"

#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/toolkit/host.h"
#include "gui/app/pyrunner.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/wraptext.h"

#include <wx/activityindicator.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace py = pybind11;

/// The dialog as its worker reaches it. The dialog empties it when it goes,
/// so that a result arriving later is dropped instead of delivered.
struct DownloadMailbox {
    std::mutex mutex;
    wxEvtHandler* target = nullptr; // guarded by mutex
    // Set when the dialog goes or the user cancels: the module's stop
    // function then answers true and the running request is cut, so the
    // worker lets go of the interpreter at once.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    // Runs on the worker thread. The lock is held until the event is queued, so the dialog's
    // destructor cannot finish between the test of `target` and its use. wxQueueEvent takes
    // ownership of the event and may be called from any thread.
    void Deliver(DownloadResult result)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!target)
            return;
        auto* event = new wxThreadEvent(wxEVT_THREAD, DownloadDialog::ID_FINISHED);
        event->SetPayload(std::move(result));
        wxQueueEvent(target, event);
    }
};

namespace {

const char* const kPrompt =
    "Enter the local path, http url or md5/sha1/sha256 hash of the sample to download (prefer sha256 if possible)";

// Keeps the setting's type for Python: a flag becomes a bool, a number an int. Whatever is left
// must be a string, since std::get throws for another alternative. Needs the GIL, like the other
// helpers that create Python objects.
py::object SettingToPython(const IntelligenceValue& value)
{
    if (const bool* flag = std::get_if<bool>(&value))
        return py::bool_(*flag);
    if (const std::int32_t* number = std::get_if<std::int32_t>(&value))
        return py::int_(static_cast<long long>(*number));
    return pyrunner::ToPython(std::get<std::string>(value));
}

// {provider: {"enable": bool, "ssl_verify": bool, setting: value, ...}},
// the settings in ascending order of name after the two fixed keys (so a
// setting of the same name wins).
py::dict ProviderDictionary(const std::vector<IntelligenceProvider>& providers, bool sslVerify)
{
    py::dict dictionary;
    for (const IntelligenceProvider& provider : providers) {
        py::dict inner;
        inner["enable"] = py::bool_(provider.enabled);
        inner["ssl_verify"] = py::bool_(sslVerify);
        // A copy, because the caller's list is const and keeps its own order.
        auto settings = provider.settings;
        // Stable, so settings of equal name stay in their given order and the later one wins when
        // the dictionary is filled.
        std::stable_sort(settings.begin(), settings.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, value] : settings)
            inner[pyrunner::ToPython(name)] = SettingToPython(value);
        dictionary[pyrunner::ToPython(provider.name)] = inner;
    }
    return dictionary;
}

// A text item of the result; None reads as empty.
std::wstring ResultText(py::handle item)
{
    // Tested first because None does not cast to a string. An item that is neither None nor text
    // makes the cast throw, which Download turns into a message.
    if (item.is_none())
        return {};
    return item.cast<std::wstring>();
}

} // namespace

wxBEGIN_EVENT_TABLE(DownloadDialog, wxDialog)
    EVT_BUTTON(DownloadDialog::ID_DOWNLOAD, DownloadDialog::OnDownload)
    EVT_BUTTON(wxID_CANCEL, DownloadDialog::OnCancel)
    EVT_THREAD(DownloadDialog::ID_FINISHED, DownloadDialog::OnDownloadFinished)
    EVT_KEY_DOWN(DownloadDialog::OnKeyDown)
    EVT_TEXT_ENTER(DownloadDialog::ID_TEXT, DownloadDialog::OnDownload)
    EVT_IDLE(DownloadDialog::OnIdle)
wxEND_EVENT_TABLE()

DownloadDialog::DownloadDialog(wxWindow* parent, ToolkitHost& host, SettingsSource settings, const wxString& text)
    : wxDialog(parent, wxID_ANY, "Open path/url/hash", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxCLOSE_BOX | wxMINIMIZE_BOX),
      m_settings(std::move(settings)),
      m_mailbox(std::make_shared<DownloadMailbox>())
{
    // Set before the constructor can start a worker, whose result would otherwise find no target.
    m_mailbox->target = this;
    SetFont(host.GetInterfaceFont());
    SetMaxClientSize(wxSize(FromDIP(1024), -1));

    auto* box = new wxBoxSizer(wxVERTICAL);
    m_text = new wxTextCtrl(this, ID_TEXT, text, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    m_text->SetMaxClientSize(wxSize(FromDIP(1024), -1));
    box->Add(m_text, 0, wxEXPAND | wxALL, FromDIP(15));

    m_message = new WrapFitText(this, kPrompt);
    m_message->SetMaxSize(wxSize(FromDIP(1024), -1));
    box->Add(m_message, 0, wxEXPAND | wxALL, FromDIP(15));

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer(1);
    const int iconSize = host.GetIconSize(16);
    m_download = new wxButton(this, ID_DOWNLOAD, "Download");
    m_download->SetBitmap(GetArtBitmap("wxART_DOWNLOAD", iconSize));
    row->Add(m_download, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    m_activity = new wxActivityIndicator(this);
    m_activity->Hide();
    row->Add(m_activity, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(5));
    row->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(5));
    box->Add(row, 0, wxEXPAND | wxALL, FromDIP(15));

    m_text->SetFocus();
    SetIcons(wxArtProvider::GetIconBundle("wxART_DOWNLOAD", "wxART_FRAME_ICON_C"));
    SetSizerAndFit(box);
    CentreOnScreen();

    // Comes last, as StartDownload uses the text field, message, button and indicator built above.
    if (!text.empty())
        StartDownload();
}

DownloadDialog::~DownloadDialog()
{
    // A running worker is stopped, not waited for: its result is dropped.
    m_mailbox->stop->store(true);
    // Waits for a delivery in progress. Once the target is null, a worker that finishes later
    // finds nobody to post to and drops its result.
    std::lock_guard<std::mutex> lock(m_mailbox->mutex);
    m_mailbox->target = nullptr;
}

// The close box ends here too, since wxDialog answers it with a click on wxID_CANCEL.
void DownloadDialog::OnCancel(wxCommandEvent&)
{
    Finish(wxID_CANCEL);
}

void DownloadDialog::OnDownload(wxCommandEvent&)
{
    StartDownload();
}

void DownloadDialog::StartDownload()
{
    // Both the button and Enter in the text field lead here, and a text given to the constructor
    // does so directly. The flag lets one worker run at a time; OnDownloadFinished clears it.
    if (m_searching)
        return;
    wxString text = m_text->GetValue();
    // Trims the right end only, so a pasted line break goes and a text of nothing but blanks
    // counts as empty.
    text.Trim(true);
    if (text.empty())
        return;

    // Everything of the application is read here, on the GUI thread; the
    // worker only talks to Python.
    ServiceRequestSettings settings = m_settings ? m_settings() : ServiceRequestSettings();

    m_searching = true;
    m_message->SetLabel("Searching ...");
    m_download->Hide();
    m_text->Disable();
    m_activity->Show();
    m_activity->Start();
    Layout();

    // The lambda owns its settings, text and mailbox and does not capture `this`, because a
    // detached thread may outlive the dialog.
    std::thread(
        [settings = std::move(settings), mailbox = m_mailbox, narrow = text.utf8_string()]() {
            mailbox->Deliver(Download(settings.environment, narrow, settings.providers, settings.sslVerify,
                                      settings.sizeLimit, mailbox->stop));
        })
        .detach();
}

DownloadResult DownloadDialog::Download(const std::shared_ptr<zefra::AnalysisEnvironment>& environment,
                                        const std::string& text, const std::vector<IntelligenceProvider>& providers,
                                        bool sslVerify, std::uint64_t sizeLimit,
                                        const std::shared_ptr<std::atomic<bool>>& stop)
{
    const std::shared_ptr<zefra::ZScript> python = environment ? environment->GetPython() : nullptr;
    // Checked before any lock is taken: the GIL cannot be acquired without a running interpreter.
    if (!python || !Py_IsInitialized())
        return {L"The Python interpreter is not running", nullptr};

    std::wstring message;
    std::shared_ptr<zefra::File> file;
    // Taken before the GIL, because waiting for it with the GIL held would stall every other
    // Python thread. Destruction runs in reverse, so the GIL is released first, and the Python
    // objects of the try block are gone before that.
    std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
    py::gil_scoped_acquire gil;
    // What the module prints is not shown: the text would only grow.
    const DiscardedOutput discarded(*python);
    try {
        py::dict dictionary = ProviderDictionary(providers, sslVerify);
        // Asked from the module's watchdog thread; it reads a flag only.
        const py::cpp_function stopped([stop] { return stop && stop->load(); });
        // The folders of the provider modules, the user's among them; the
        // size limit holds while the bytes arrive.
        const py::object answer =
            RunPythonFunction(*python, "download", "download", text, py::handle(dictionary),
                              environment->GetDataPath().string(), environment->GetUserDataPath().string(),
                              sizeLimit, py::handle(stopped));
        // A tuple is used as it is; another sequence, such as a list, is converted. An answer that
        // cannot be converted throws and ends up as the message.
        const py::tuple result = py::isinstance<py::tuple>(answer) ? py::reinterpret_borrow<py::tuple>(answer)
                                                                    : py::tuple(answer);
        if (result.size() != 3)
            throw std::runtime_error("The download module returned " + std::to_string(result.size()) +
                                     " items instead of content, name and message");
        message = ResultText(py::object(result[2]));
        py::object content = py::object(result[0]);
        // Text content is accepted as well and becomes its UTF-8 bytes.
        if (py::isinstance<py::str>(content))
            content = content.attr("encode")("utf-8");
        if (!py::isinstance<py::bytes>(content))
            throw std::runtime_error("The download module returned content that is not bytes");
        // Will point into the buffer of `content`, which must stay alive until the bytes are
        // copied into the vector below.
        char* bytes = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(content.ptr(), &bytes, &size) != 0)
            throw py::error_already_set();
        // Empty content makes no file; the module's own message then stands alone.
        if (size > 0) {
            const auto length = static_cast<std::uint64_t>(size);
            // Content of exactly the limit is kept: with a limit of 1000, 1000 bytes pass and 1001
            // are refused. The refusal replaces the module's message.
            if (length > sizeLimit) {
                message = wxString::Format("The download (%s) is larger than the memory limit (%s) and was not kept",
                                           FormatHumanSize(length), FormatHumanSize(sizeLimit))
                              .ToStdWstring();
            } else {
                const std::wstring name = ResultText(py::object(result[1]));
                file = std::make_shared<zefra::FileBuffer>(
                    std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes),
                                              reinterpret_cast<const std::uint8_t*>(bytes) + length),
                    name, std::wstring());
            }
        }
    } catch (const py::error_already_set& e) {
        message = wxString::FromUTF8(e.what()).ToStdWstring();
    } catch (const std::exception& e) {
        message = wxString::FromUTF8(e.what()).ToStdWstring();
    } catch (...) {
    }
    return {message, file};
}

void DownloadDialog::OnDownloadFinished(wxThreadEvent& event)
{
    m_searching = false;
    DownloadResult result = event.GetPayload<DownloadResult>();
    m_file = std::move(result.second);
    // A message keeps the dialog open even when a file came with it, so that the user gets to read
    // it.
    if (!result.first.empty() || !m_file) {
        ShowInput(result.first);
        return;
    }
    Finish(wxID_OK);
}

void DownloadDialog::Finish(int code)
{
    // Stops the worker on every way out except success, when it has already delivered.
    if (code != wxID_OK)
        m_mailbox->stop->store(true);
    // EndModal is only valid while ShowModal runs. A dialog shown modelessly is hidden instead,
    // with the code kept for the caller to read.
    if (IsModal()) {
        EndModal(code);
    } else {
        SetReturnCode(code);
        Hide();
    }
}

// Undoes the searching state set by StartDownload, so the user can correct the text and try again.
// The window is fitted anew because the message may need more or fewer lines than the one before.
void DownloadDialog::ShowInput(const wxString& message)
{
    m_message->SetLabel(message);
    m_activity->Stop();
    m_activity->Hide();
    m_download->Show();
    m_text->Enable();
    Fit();
    Layout();
    m_text->SetFocus();
}

void DownloadDialog::OnKeyDown(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_ESCAPE)
        Finish(wxID_CANCEL);
}

void DownloadDialog::OnIdle(wxIdleEvent& event)
{
    // Lets the normal idle processing go on.
    event.Skip();
    if (!m_firstIdle)
        return;
    // Cleared so that the size is fitted once, when the event loop first comes to rest, and not at
    // every idle moment.
    m_firstIdle = false;
    Fit();
    Layout();
}
