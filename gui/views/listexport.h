// The CSV file of a list export: UTF-8 lines written to a file, with every
// failure (a file that will not open, a write that does not complete) told to
// the user, so that a partial export never passes for a whole one.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class wxWindow;
class CsvWriter;

/// Asks where to save a CSV export ("CSV document (*.csv)"), starting in
/// `folder` with the file name `name`; empty when the user cancels.
wxString AskCsvPath(wxWindow* parent, const wxString& title, const wxString& folder, const wxString& name);

/// Writes a list's CSV export to `path`: the header line, then whatever
/// `rows` writes (it stops early when a write fails); false, after telling
/// the user, when the file could not be opened or written.
bool WriteCsvExport(wxWindow* parent, const wxString& path, std::string_view header,
                    const std::function<void(CsvWriter&)>& rows);

/// One line of an export, ending in "\n": every field escaped, so that a
/// field's text can neither break the columns nor pass for a spreadsheet
/// formula.
std::string CsvLine(const std::vector<std::wstring>& fields);

/// Puts lines of text on the clipboard and says in the status line
/// `status` (a format with one %zu) with `count`; nothing when `text` is
/// empty.
void CopyLines(const std::wstring& text, const char* status, std::size_t count);

/// The colour level (theme levels: 3 neutral, 4 warning, 5 error) of an
/// anomaly level (0 trace, 1 odd, 2 warning, 3 error); 0 for a trace.
std::uint8_t AnomalyColourLevel(int level);

class CsvWriter
{
public:
    /// Opens (creates or truncates) the file at `path`.
    explicit CsvWriter(const wxString& path);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    /// Appends bytes; false once a write failed (later writes do nothing).
    bool Write(std::string_view bytes);
    /// Flushes and closes the file; false when anything failed. A failed
    /// export's file is removed, so that no partial list is left behind.
    bool Close();
    /// Shows the "Error" box that says why the export failed.
    void ReportFailure(wxWindow* parent) const;

private:
    wxString m_path;
    std::FILE* m_file = nullptr;
    int m_error = 0;    // errno of the first failure
    bool m_opened = false;
};
