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
        if (level == wxLOG_Status)
            messages.push_back(text);
    }

private:
    wxLog* m_previous;
};
