/*
 * Turns list rows into CSV bytes and gets them onto disk, telling the user when that fails.
 * WriteCsvExport takes one CsvWriter from opening to Close, and the caller's callback writes the
 * rows in between. The writer keeps the first error it meets: later writes then do nothing and
 * Close removes the file, so a callback may ignore what Write returns and leave the verdict to
 * Close.
 */
#include "gui/views/listexport.h"

#include "engine/core/text.h"

#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

wxString AskCsvPath(wxWindow* parent, const wxString& title, const wxString& folder, const wxString& name)
{
    wxFileDialog dialog(parent, title, folder, name, "CSV document (*.csv)|*.csv", wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                        wxDefaultPosition, wxDefaultSize, "filedlg");
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

bool WriteCsvExport(wxWindow* parent, const wxString& path, std::string_view header,
                    const std::function<void(CsvWriter&)>& rows)
{
    CsvWriter csv(path);
    if (!csv.IsOpen()) {
        csv.ReportFailure(parent);
        return false;
    }
    // A header that fails skips the rows; the error stays in the writer, so Close still reports
    // it.
    if (csv.Write(header))
        rows(csv);
    if (!csv.Close()) {
        csv.ReportFailure(parent);
        return false;
    }
    return true;
}

std::string CsvLine(const std::vector<std::wstring>& fields)
{
    std::string line;
    for (const std::wstring& field : fields) {
        if (!line.empty())
            line += ',';
        line += zefra::ConvertToUtf8(zefra::CsvEscape(field));
    }
    return line + '\n';
}

void CopyLines(const std::wstring& text, const char* status, std::size_t count)
{
    if (text.empty())
        return;
    wxClipboardLocker lock;
    if (!lock)
        return;
    // The clipboard takes ownership of the data object, so it is not deleted here.
    wxTheClipboard->SetData(new wxTextDataObject(wxString(text)));
    wxLogStatus(status, count);
}

std::uint8_t AnomalyColourLevel(int level)
{
    if (level <= 0)
        return 0;
    return static_cast<std::uint8_t>(level >= 3 ? 5 : level + 2);
}

CsvWriter::CsvWriter(const wxString& path) : m_path(path)
{
    m_file = std::fopen(path.fn_str(), "wb");
    m_opened = m_file != nullptr;
    if (!m_file)
        m_error = errno;
}

// Closes a file that Close was not called for; that file stays on disk and no failure is told.
CsvWriter::~CsvWriter()
{
    if (m_file)
        std::fclose(m_file);
}

bool CsvWriter::Write(std::string_view bytes)
{
    if (!m_file || m_error)
        return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
        m_error = errno ? errno : EIO;
        return false;
    }
    return true;
}

bool CsvWriter::Close()
{
    if (!m_file)
        return false;
    // Written bytes may still sit in the buffer, so a full disk can show first here or in fclose.
    // An error already kept is not replaced.
    if (std::fflush(m_file) != 0 && !m_error)
        m_error = errno ? errno : EIO;
    if (std::fclose(m_file) != 0 && !m_error)
        m_error = errno ? errno : EIO;
    m_file = nullptr;
    if (m_error) {
        // Only a regular file of our own making goes; never a device.
        std::error_code ec;
        const std::filesystem::path path(m_path.fn_str().data());
        if (std::filesystem::is_regular_file(path, ec))
            std::filesystem::remove(path, ec);
        return false;
    }
    return true;
}

void CsvWriter::ReportFailure(wxWindow* parent) const
{
    // m_file is null after Close too, so m_opened tells a failed write from a file that never
    // opened.
    const wxString text = m_opened ? wxString::Format("Could not write %s: %s", m_path, wxString(std::strerror(m_error)))
                                   : "Cannot save current content in file " + m_path;
    wxMessageBox(text, "Error", wxOK | wxICON_ERROR, parent);
}
