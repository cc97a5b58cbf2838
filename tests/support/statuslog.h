// Collects the status-line messages logged while it lives, for window tests
// that check what the user is told.
#pragma once

#include <wx/log.h>

#include <vector>

class StatusLog : public wxLog
{
public:
    StatusLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~StatusLog() override { wxLog::SetActiveTarget(m_previous); }

    std::vector<wxString> messages;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo&) override
    {
        // The janitor says when it deletes the analysis of a file closed
        // earlier, on its own timer: that word comes whenever the sweep
        // runs, and is no answer to what a test just did.
        if (level == wxLOG_Status && !text.StartsWith("Deleting analysis "))
            messages.push_back(text);
    }

private:
    wxLog* m_previous;
};
