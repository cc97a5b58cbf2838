// Opening and saving bytes of the analysed file: a range or a named element
// opened as a new in-memory file (in this tab or a new one) or saved to a
// file, and several sub-files dumped into a folder. Names found in the file
// never choose where a file is written: they are cleaned first, and a dump
// never replaces or follows what the folder already holds.
#include "gui/workspace/dumpfiles.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/formats/components.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/app/settingsread.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"

#include <wx/busyinfo.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace {

namespace fs = std::filesystem;

wxString ExceptionText(const std::exception& e)
{
    // Some exceptions carry an empty text; without the substitute, a message such as "Could not
    // dump x: " would end after its colon.
    return e.what()[0] ? wxString::FromUTF8(e.what()) : wxString("Unknown exception");
}

fs::path ToPath(const wxString& text)
{
    return zefra::wstring2path(text.ToStdWstring());
}

// Whether a character cannot be part of a dumped file's name.
bool Forbidden(wxUniChar c)
{
    const wxUniChar::value_type v = c.GetValue();
    // Refuses the control characters below U+0020, DEL, and the second control block U+0080 to
    // U+009F; U+0085 is refused, U+00A0 passes.
    if (v < 0x20 || v == 0x7f || (v >= 0x80 && v <= 0x9f))
        return true;
    // The range test must come first: strchr looks for its argument converted to char, so U+012A
    // would be cut to 0x2A and mistaken for "*". NUL, which strchr would find as the string's
    // terminator, has already been refused above.
    return v < 0x80 && std::strchr("*?\\/:\"<>|", int(v)) != nullptr;
}

// The number of UTF-8 bytes one character takes, so that DumpFileName can count without
// converting: U+00E9 gives 2, U+20AC gives 3, U+1F600 gives 4.
std::size_t Utf8Length(wxUniChar c)
{
    const wxUniChar::value_type v = c.GetValue();
    return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

// The file bytes behind a menu's range: [first, first + size) of the file,
// and their name (the named element's own name, else "selection #first-last"
// for opening or "selection_first-last" for saving).
struct DumpRange
{
    wxString name;
    std::uint64_t first = 0;
    std::uint64_t size = 0;
};

// Turns the menu's address range into file offsets. For saving, an unnamed range at offsets 0x400
// up to but not including 0x600 gets size 0x200 and the name "selection_400-5ff". A result always
// has at least one byte and a name that is not empty.
std::optional<DumpRange> MenuFileRange(const RangeClientData* range, const zefra::Analysis& analysis, bool forSaving)
{
    if (!range)
        return std::nullopt;
    const auto [first, end] = analysis.GetMapping()->ConvertToPhysicalInterval(range->GetAddress(),
                                                                               range->GetAddress() + range->GetSize());
    // Either end may have no place in the file. The order test also keeps the unsigned end - first
    // below from wrapping around.
    if (first == zefra::kNoAddress || end == zefra::kNoAddress || end <= first)
        return std::nullopt;
    DumpRange bytes{wxString(), first, end - first};
    // The name is raw text from the analysed file; AskSaveFile cleans it before it is proposed as
    // a file name.
    if (const auto* note = dynamic_cast<const NoteClientData*>(range))
        if (const auto* named = dynamic_cast<const zefra::NamedNote*>(note->GetNote()))
            bytes.name = wxString(named->GetName());
    if (bytes.name.empty())
        bytes.name = wxString::Format(forSaving ? "selection_%llx-%llx" : "selection #%llx-%llx",
                                      static_cast<unsigned long long>(first),
                                      static_cast<unsigned long long>(end - 1));
    return bytes;
}

// A copy of the range's bytes: the file may change while a dialog is open.
std::vector<std::uint8_t> ReadFileRange(const zefra::Analysis& analysis, const DumpRange& range)
{
    const auto file = analysis.GetFile();
    // Without a file the vector stays empty and fails the size test below, since MenuFileRange
    // never gives a range of size 0.
    std::vector<std::uint8_t> bytes = file ? file->ReadCopyVector(range.first, range.size) : std::vector<std::uint8_t>();
    if (bytes.size() != range.size)
        throw std::runtime_error("Could not read from file");
    return bytes;
}

void ReportRangeFailure(const DumpRange& range, const std::exception& e)
{
    wxMessageBox(wxString::Format("Could not open %s at #%llx (%zd bytes): %s", range.name,
                                  static_cast<unsigned long long>(range.first),
                                  static_cast<std::ptrdiff_t>(range.size), ExceptionText(e)),
                 "Message", wxOK);
}

} // namespace

// Cleans and cuts in one pass: "../a:b" becomes ".._a_b". Of 100 characters of three bytes each,
// 66 are kept (198 bytes), because the next would make 201.
wxString DumpFileName(const wxString& name)
{
    wxString clean;
    std::size_t bytes = 0;
    for (wxUniChar c : name) {
        // Replaced before it is counted, so a refused character costs the one byte of "_" and not
        // its own length.
        if (Forbidden(c))
            c = '_';
        bytes += Utf8Length(c);
        // Stops at the first character that does not fit; going on with shorter ones would drop
        // characters from the middle of the name.
        if (bytes > MaxDumpNameBytes)
            break;
        clean += c;
    }
    // Tested on the cleaned text, as these names hold no refused character and pass the loop
    // unchanged.
    if (clean.empty() || clean == "." || clean == "..")
        return "_";
    return clean;
}

fs::path WriteNewDumpFile(const fs::path& folder, const wxString& name, const std::uint8_t* bytes, std::size_t size)
{
    // Far more tries than a folder holds names; a bound all the same.
    for (unsigned n = 0; n < 100000; ++n) {
        const wxString candidate = n == 0 ? name : wxString::Format("%s (%u)", name, n);
        // The name is joined as it stands, so it must come from DumpFileName: ".." parts would
        // lead out of the folder, and an absolute path would replace it altogether.
        const fs::path target = folder / ToPath(candidate);
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link counts as taken. If the
        // status cannot be read, exists gives false and fopen below finds the error.
        if (fs::exists(fs::symlink_status(target, ec)))
            continue;
        // "x": created here or not at all; a link put there meanwhile is
        // neither followed nor replaced.
        std::FILE* out = std::fopen(target.c_str(), "wbx");
        if (!out) {
            // Something took the name between the test above and this call, so the next number is
            // tried. Other errors, such as a missing folder, end the search at once.
            if (errno == EEXIST)
                continue;
            throw std::runtime_error("Cannot open file");
        }
        // With size 0 the pointer may be null, as DumpFilesTo passes it for an empty file; fwrite
        // is then skipped and an empty file is left.
        bool written = size == 0 || std::fwrite(bytes, 1, size, out) == size;
        // Saved at once, because fclose below may change errno.
        int error = written ? 0 : errno;
        // Buffered bytes may reach the disk only here, so a full disk can show up first at
        // closing. The file is closed in either case, and the error of an earlier failed write is
        // kept.
        if (std::fclose(out) != 0 && written) {
            written = false;
            error = errno;
        }
        if (!written) {
            // Removes only what this call created. A failure to remove goes into ec and does not
            // hide the write error.
            fs::remove(target, ec);
            throw std::runtime_error("Cannot write file (" + std::string(std::strerror(error)) + ")");
        }
        return target;
    }
    throw std::runtime_error("Cannot open file");
}

void WriteWholeFile(const wxString& path, const std::uint8_t* bytes, std::size_t size)
{
    const auto fail = [&] {
        return std::runtime_error(("Cannot save current contents in file " + path).utf8_string());
    };
    // An existing file is emptied as soon as it is opened, so the bytes to write must not depend
    // on its old content.
    std::FILE* out = std::fopen(ToPath(path).c_str(), "wb");
    if (!out)
        throw fail();
    const bool written = size == 0 || std::fwrite(bytes, 1, size, out) == size;
    // fclose stands first so that the file is closed even after a failed write; its own result
    // counts too, since it flushes the last bytes.
    if (std::fclose(out) != 0 || !written)
        throw fail();
}

// ---------------------------------------------------------------------------
// Shared steps

wxString ProjectPanel::AskSaveFile(const wxString& name)
{
    const wxString folder = ReadText(m_app ? m_app->GetCache() : nullptr, "LastCwd", GetDefaultDirectory());
    // Callers pass the raw name; it is cleaned here. The overwrite prompt is the consent that
    // WriteWholeFile relies on when it replaces a file.
    wxFileDialog dialog(this, "Save to file", folder, DumpFileName(name), "All file|*",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
    // Cancelling gives an empty path, which the caller must take as the end of the command and not
    // as an error.
    if (dialog.ShowModal() != wxID_OK)
        return wxString();
    return dialog.GetPath();
}

void ProjectPanel::OpenInMemory(std::vector<std::uint8_t> bytes, const wxString& name)
{
    auto file = std::make_shared<zefra::FileBuffer>(std::move(bytes), name.ToStdWstring(), std::wstring());
    MainFrame* window = m_app ? m_app->GetWindow() : nullptr;
    if (!window)
        throw std::runtime_error("no main window");
    // For a new tab no panel is handed over; otherwise this panel is. The flag is read here, so
    // OnContextOpenNewTab must keep it set until OnContextOpen returns.
    window->StartProject(wxString(), std::move(file), nullptr, m_openInNewTab ? nullptr : this, m_openInNewTab);
}

// ---------------------------------------------------------------------------
// A range or an element

void ProjectPanel::OnContextOpenNewTab(wxCommandEvent& event)
{
    // Read by the open command; cleared whatever became of it.
    m_openInNewTab = true;
    OnContextOpen(event);
    m_openInNewTab = false;
}

void ProjectPanel::OnContextOpen(wxCommandEvent& event)
{
    const std::optional<DumpRange> range = MenuFileRange(GetMenuClientData<RangeClientData>(event), *m_analysis, false);
    // Asked before the bytes are copied, so a refused size is never allocated. A menu without a
    // usable range ends the command silently.
    if (!range || (m_app && !m_app->ConfirmMemoryUsage(range->size)))
        return;
    try {
        OpenInMemory(ReadFileRange(*m_analysis, *range), range->name);
    } catch (const std::exception& e) {
        ReportRangeFailure(*range, e);
    }
}

void ProjectPanel::OnContextDumpToFile(wxCommandEvent& event)
{
    const std::optional<DumpRange> range = MenuFileRange(GetMenuClientData<RangeClientData>(event), *m_analysis, true);
    if (!range || (m_app && !m_app->ConfirmMemoryUsage(range->size)))
        return;
    try {
        // Read before the dialog is shown: an unreadable range is reported without asking for a
        // path, and choosing the analysed file itself as the target still saves the bytes read
        // here.
        const std::vector<std::uint8_t> bytes = ReadFileRange(*m_analysis, *range);
        const wxString path = AskSaveFile(range->name);
        if (path.empty())
            return;
        WriteWholeFile(path, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        ReportRangeFailure(*range, e);
    }
}

// ---------------------------------------------------------------------------
// Sub-files

std::shared_ptr<zefra::File> ProjectPanel::ExtractForDump(const zefra::FileType& type,
                                                          const zefra::VirtualFile& file)
{
    const wxString path(file.GetPath());
    std::wstring password;
    for (;;) {
        // One attempt for each pass. Only PASSWORD_NEEDED leads to another, without a limit, until
        // the user cancels; failure and cancelling both give null.
        zefra::FileUnpackingResult result;
        {
            // Kept in its own block so that the busy window is gone before a message or the
            // password dialog opens.
            wxBusyInfo busy(wxString::Format("Extracting file %s ...", path), this);
            result = type.Open(file, password);
        }
        if (result.status == zefra::FileUnpackingResult::FAILURE) {
            wxMessageBox(wxString::FromUTF8(result.message), wxString::Format("Could not unpack file %s", path),
                         wxOK | wxCENTRE, this);
            return nullptr;
        }
        if (result.status != zefra::FileUnpackingResult::PASSWORD_NEEDED)
            return result.file;
        // Masked: the password is neither shown nor kept.
        wxPasswordEntryDialog dialog(this,
                                     wxString::Format("Could not open file %s: %s. Please enter a new password below:",
                                                      path, wxString::FromUTF8(result.message)),
                                     "Please enter file password", wxString(password), wxOK | wxCANCEL | wxCENTRE);
        if (dialog.ShowModal() != wxID_OK)
            return nullptr;
        password = dialog.GetValue().ToStdWstring();
    }
}

void ProjectPanel::OnContextDumpFiles(wxCommandEvent& event)
{
    const auto* list = GetMenuClientData<MultiFilesClientData>(event);
    if (!list || list->GetElements().empty())
        return;
    wxString folder;
    {
        const wxString start = ReadText(m_app ? m_app->GetCache() : nullptr, "LastCwd", GetDefaultDirectory());
        wxDirDialog dialog(this, wxString::Format("Dump %zu files to ...", list->GetElements().size()), start,
                           wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
        if (dialog.ShowModal() != wxID_OK)
            return;
        folder = dialog.GetPath();
    }

    DumpFilesTo(list->GetElements(), folder);
}

// Writes each entry on its own and returns how many files were written. Entries of other types,
// and virtual files when the analysis has no file type, are passed over.
std::size_t ProjectPanel::DumpFilesTo(const std::vector<std::shared_ptr<const zefra::Note>>& files,
                                      const wxString& folder)
{
    // The file type unpacks the virtual files; held for the whole command.
    const auto type = m_analysis->HasAnnotation(zefra::MakeTag("FTYP"))
                          ? std::dynamic_pointer_cast<zefra::FileType>(m_analysis->GetAnnotation(zefra::MakeTag("FTYP")))
                          : nullptr;
    std::size_t count = 0;
    for (const auto& element : files) {
        wxString name;
        std::shared_ptr<zefra::File> file;
        if (const auto* carved = dynamic_cast<const zefra::SubFile*>(element.get())) {
            name = "carved_" + wxString(carved->GetName());
            file = carved->GetFile();
        } else if (const auto* member = dynamic_cast<const zefra::VirtualFile*>(element.get())) {
            name = "vfs_" + wxString(member->GetName());
            if (type)
                file = ExtractForDump(*type, *member);
        }
        // Also reached when extraction failed or was cancelled; ExtractForDump has already shown a
        // failure, and the remaining entries still get their turn.
        if (!file)
            continue;
        // Cleaned with the prefix in place, so the prefix counts towards the length limit: a
        // member "a/b.bin" becomes "vfs_a_b.bin".
        name = DumpFileName(name);
        try {
            const std::uint64_t size = file->GetSize();
            // An empty file is not read at all; its null pointer is valid for WriteNewDumpFile,
            // which creates an empty file that is counted too.
            const std::uint8_t* bytes = size ? file->Read(0, size) : nullptr;
            if (size && !bytes)
                throw std::runtime_error("error reading file");
            // Two entries that end up with the same name do not collide: the second is written as
            // "name (1)".
            WriteNewDumpFile(ToPath(folder), name, bytes, std::size_t(size));
            ++count;
        } catch (const std::exception& e) {
            // Caught inside the loop, so one failed entry does not stop those after it.
            wxMessageBox(wxString::Format("Could not dump %s: %s", name, ExceptionText(e)), "Message", wxOK);
        }
    }
    wxMessageBox(wxString::Format("Saved %zu files successfully", count), "Message", wxOK);
    return count;
}
