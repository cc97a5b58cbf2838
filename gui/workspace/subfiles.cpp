// Files of the analysed file's virtual file system (archive members, ...):
// unpacking them into a workspace of their own, or to disk.
//
// OpenSubFile unpacks on a thread that holds only its own copies (the file
// type's handle, the entry, the password) and hands the outcome to the hub,
// which outlives every workspace; the workspace takes it only while it is
// bound there and the outcome answers its pending request. A workspace
// closed meanwhile is unbound, so the outcome is dropped with its event.
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/text.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/toolkit/background.h"
#include "gui/workspace/clientdata.h"

#include <wx/busyinfo.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

wxDEFINE_EVENT(EVT_SUBFILE_UNPACKED, wxThreadEvent);

namespace {

// What the unpacking thread hands back to the GUI thread.
struct UnpackThreadResult
{
    zefra::VirtualFile file;
    int status = zefra::FileUnpackingResult::FAILURE;
    std::string message;
    std::shared_ptr<zefra::File> unpacked;  // set on success only
    bool independent = false;
};

std::atomic<std::uint64_t> g_lastUnpackRequest{0};
std::atomic<int> g_unpackThreads{0};

wxString Utf8Text(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

} // namespace

int ProjectPanel::GetUnpackThreadCount()
{
    return g_unpackThreads.load();
}

void ProjectPanel::OpenSubFile(const zefra::VirtualFile& file, bool independent, std::wstring password)
{
    if (m_unpackRequest != 0) {
        wxLogStatus("Please wait: another file is being opened");
        return;
    }
    auto type = m_analysis->GetOrCreate<zefra::FileType>();
    m_busyInfo = std::make_unique<wxBusyInfo>("Opening file...", this);
    const std::uint64_t request = ++g_lastUnpackRequest;
    m_unpackRequest = request;
    const int id = m_analysisId;
    ++g_unpackThreads;
    // The thread holds its own copies and reaches the workspace only through
    // the hub, by analysis id and request number.
    std::thread([type = std::shared_ptr<const zefra::FileType>(std::move(type)), file, independent,
                 password = std::move(password), request, id] {
        UnpackThreadResult result;
        result.file = file;
        result.independent = independent;
        const zefra::FileUnpackingResult unpacked = type->Open(file, password);
        result.status = unpacked.status;
        result.message = unpacked.message;
        if (unpacked.status == zefra::FileUnpackingResult::SUCCESS)
            result.unpacked = unpacked.file;
        auto* event = new wxThreadEvent(EVT_SUBFILE_UNPACKED, id);
        event->SetExtraLong(static_cast<long>(request));
        event->SetPayload(result);
        QueueToHub(event);
        --g_unpackThreads;
    }).detach();
}

void ProjectPanel::OnUnpackResult(wxThreadEvent& event)
{
    event.Skip();
    if (event.GetId() != m_analysisId || m_unpackRequest == 0 ||
        static_cast<std::uint64_t>(event.GetExtraLong()) != m_unpackRequest)
        return;
    m_unpackRequest = 0;
    m_busyInfo.reset();
    const auto result = event.GetPayload<UnpackThreadResult>();
    const wxString path(result.file.GetPath());
    if (result.unpacked) {
        MainFrame* window = m_app ? m_app->GetWindow() : nullptr;
        if (!window)
            return;
        if (ProjectPanel* opened =
                window->OpenFileObject(result.unpacked, result.independent ? nullptr : this, result.independent))
            opened->SetMemberOfAnotherFile();
        return;
    }
    if (result.status == zefra::FileUnpackingResult::FAILURE) {
        wxMessageBox(Utf8Text(result.message), wxString::Format("Could not open file %s", path), wxOK | wxCENTRE,
                     wxGetTopLevelParent(this));
        return;
    }
    if (result.status == zefra::FileUnpackingResult::PASSWORD_NEEDED) {
        std::wstring password;
        if (AskFilePassword(result.file, result.message, password))
            OpenSubFile(result.file, result.independent, std::move(password));
    }
}

bool ProjectPanel::AskFilePassword(const zefra::VirtualFile& file, const std::string& reason, std::wstring& password)
{
    // Masked, and the text typed goes nowhere but to the unpacking.
    wxPasswordEntryDialog dialog(
        this,
        wxString::Format("Could not open file %s: %s. Please enter a new password below:", wxString(file.GetPath()),
                         Utf8Text(reason)),
        "Please enter file password", wxString(password), wxOK | wxCANCEL | wxCENTRE);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    password = dialog.GetValue().ToStdWstring();
    return true;
}

std::shared_ptr<zefra::File> ProjectPanel::ExtractSubFile(const zefra::VirtualFile& file, std::wstring password)
{
    std::shared_ptr<const zefra::FileType> type = m_analysis->GetOrCreate<zefra::FileType>();
    for (;;) {
        zefra::FileUnpackingResult result;
        {
            m_busyInfo = std::make_unique<wxBusyInfo>(
                wxString::Format("Extracting file %s ...", wxString(file.GetPath())), this);
            // The window keeps painting while a large entry unpacks; edits
            // made meanwhile (waiting ones, on their timer) wait for it.
            m_extracting = true;
            const std::unique_ptr<bool, void (*)(bool*)> extracting(&m_extracting, [](bool* flag) { *flag = false; });
            result = RunOffGuiThread([&type, &file, &password] { return type->Open(file, password); });
            m_busyInfo.reset();
        }
        if (result.status == zefra::FileUnpackingResult::FAILURE) {
            wxMessageBox(Utf8Text(result.message), wxString::Format("Could not unpack file %s", wxString(file.GetPath())),
                         wxOK | wxCENTRE, wxGetTopLevelParent(this));
            return nullptr;
        }
        if (result.status != zefra::FileUnpackingResult::PASSWORD_NEEDED)
            return result.file;
        // The dialog offers the password that failed.
        if (!AskFilePassword(file, result.message, password))
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Menu commands

void ProjectPanel::OnContextOpenSubFile(wxCommandEvent& event)
{
    OpenMenuSubFile(event, false);
}

void ProjectPanel::OnContextOpenSubFileNewTab(wxCommandEvent& event)
{
    OpenMenuSubFile(event, true);
}

void ProjectPanel::OpenMenuSubFile(const wxCommandEvent& event, bool newTab)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    if (const auto* file = data ? dynamic_cast<const zefra::VirtualFile*>(data->GetNote()) : nullptr)
        OpenSubFile(*file, newTab, std::wstring());
}

void ProjectPanel::OnContextDumpVirtualFile(wxCommandEvent& event)
{
    const auto* data = GetMenuClientData<NoteClientData>(event);
    if (!data)
        return;
    const auto* file = dynamic_cast<const zefra::VirtualFile*>(data->GetNote());
    if (!file)
        return;
    const auto unpacked = ExtractSubFile(*file, std::wstring());
    // The last segment of the path inside the container.
    const std::wstring normalized = file->GetNormalizedPath();
    const std::size_t slash = normalized.find_last_of(L"/\\");
    const wxString name(slash == std::wstring::npos ? normalized : normalized.substr(slash + 1));
    if (!unpacked)
        return;
    try {
        const std::uint64_t size = unpacked->GetSize();
        const auto bytes = unpacked->ReadCopy(0, size);
        if (bytes.size() != size)
            throw std::runtime_error("Could not read from file");
        wxString folder;
        if (const auto analysed = m_analysis->GetFile())
            folder = wxFileName(wxString(analysed->GetPath())).GetPath();
        if (folder.empty())
            folder = GetDefaultDirectory();
        wxFileDialog dialog(this, "Save to file", folder, name, "All file|*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                            wxDefaultPosition, wxDefaultSize, "filedlg");
        if (dialog.ShowModal() != wxID_OK)
            return;
        const wxString target = dialog.GetPath();
        std::ofstream out(zefra::wstring2path(target.ToStdWstring()), std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error(("Cannot save virtual file to " + target).utf8_string());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw std::runtime_error(("Cannot save virtual file to " + target).utf8_string());
    } catch (const std::exception& e) {
        const wxString reason = e.what()[0] ? wxString::FromUTF8(e.what()) : wxString("Unknown exception");
        wxMessageBox(wxString::Format("Could not write %s: %s", name, reason), "Message", wxOK,
                     wxGetTopLevelParent(this));
    }
}
