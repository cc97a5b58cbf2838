// The list of recently opened files, most recent first, kept in the group
// "Recent" of cache.ini.
#pragma once

#include <wx/config.h>
#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

struct RecentFile
{
    wxString path;
    std::int64_t size = 0;
    wxDateTime lastOpened;
    int category = 0;      // the engine's file-type category, 0-7
    int architecture = 0;  // the engine's architecture code, 0-29
};

class RecentFileList
{
public:
    static constexpr size_t MaxEntries = 16;

    const std::vector<RecentFile>& GetEntries() const { return m_entries; }

    // Replaces the list with what `store` holds; missing or malformed keys
    // read as their defaults.
    void Load(wxConfigBase& store);

    // Rewrites the group "Recent" of `store` and flushes it.
    void Save(wxConfigBase& store) const;

    // Puts `path` at the front with its size on disk now and the present
    // time, dropping an older entry of the same path and the oldest entries
    // beyond the limit.
    void Add(const wxString& path);

    // Records the file type of the entry of `path`; returns whether anything
    // changed (and so the list needs saving).
    bool SetFileType(const wxString& path, int category, int architecture);

private:
    std::vector<RecentFile> m_entries;
};

// "%Y-%m-%dT%H:%M:%S" in local time, the form of every time stamp the
// program stores.
wxString FormatStoredTime(const wxDateTime& time);
