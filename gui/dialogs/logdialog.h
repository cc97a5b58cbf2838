// The log of one file's last analysis, entry by entry, in a window of its
// own: the errors and warnings the status bar counts, in text the user can
// read, select and copy.
#pragma once

#include "engine/core/analysis.h"

#include <wx/dialog.h>

#include <vector>

class wxTextCtrl;

class AnalysisLogDialog : public wxDialog
{
public:
    /// `fileLabel` names the analysed file in the title.
    AnalysisLogDialog(wxWindow* parent, const wxString& fileLabel, const std::vector<zefra::AnalysisError>& log);

    /// One line per entry: "error: " or "warning: " and the entry's text.
    static wxString FormatLog(const std::vector<zefra::AnalysisError>& log);

    wxTextCtrl* GetText() const { return m_text; }

private:
    wxTextCtrl* m_text = nullptr;
};
