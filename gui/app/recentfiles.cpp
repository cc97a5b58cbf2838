/*
 * Keeps a list of opened files, newest first, and stores it in a wxConfig group as a count plus
 * one numbered subgroup per entry. Load replaces the list in memory and Save rewrites the whole
 * group. Add and SetFileType change only memory, so their changes last only once Save has run.
 */
#include "gui/app/recentfiles.h"

#include <wx/filename.h>

#include <algorithm>

wxString FormatStoredTime(const wxDateTime& time)
{
    return time.Format("%Y-%m-%dT%H:%M:%S");
}

namespace {

wxDateTime ParseStoredTime(const wxString& text)
{
    wxDateTime time;
    wxString::const_iterator end;
    // The whole text must match: a trailing "Z" leaves end short of text.end(), and the current
    // time is used instead.
    if (time.ParseFormat(text, "%Y-%m-%dT%H:%M:%S", &end) && end == text.end())
        return time;
    return wxDateTime::Now();
}

wxString EntryKey(size_t index, const char* name)
{
    // Index 2 with "Path" gives "Recent/2/Path".
    return wxString::Format("Recent/%zu/%s", index, name);
}

} // namespace

void RecentFileList::Load(wxConfigBase& store)
{
    m_entries.clear();
    if (!store.HasGroup("Recent"))
        return;

    wxLongLong_t count = 0;
    store.Read("Recent/Entries", &count, 0);
    // A negative count runs no pass and leaves the list empty.
    for (wxLongLong_t n = 0; n < count; ++n) {
        const size_t i = static_cast<size_t>(n);
        RecentFile entry;
        entry.path = store.Read(EntryKey(i, "Path"), wxString());
        wxLongLong_t size = 0;
        store.Read(EntryKey(i, "Size"), &size, 0);
        entry.size = size;
        entry.lastOpened = ParseStoredTime(store.Read(EntryKey(i, "LastOpen"), FormatStoredTime(wxDateTime::Now())));
        entry.category = store.ReadLong(EntryKey(i, "Category"), 0);
        // A stored value outside 0 to 7, such as 8 or -1, becomes 0.
        if (entry.category < 0 || entry.category > 7)
            entry.category = 0;
        entry.architecture = store.ReadLong(EntryKey(i, "Architecture"), 0);
        if (entry.architecture < 0 || entry.architecture > 29)
            entry.architecture = 0;
        m_entries.push_back(std::move(entry));
    }
}

void RecentFileList::Save(wxConfigBase& store) const
{
    // Clears subgroups a longer list left behind: after shrinking from 5 entries to 3, numbers 3
    // and 4 would otherwise stay.
    store.DeleteGroup("Recent");
    store.Write("Recent/Entries", static_cast<wxLongLong_t>(m_entries.size()));
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const RecentFile& entry = m_entries[i];
        store.Write(EntryKey(i, "Path"), entry.path);
        store.Write(EntryKey(i, "Size"), static_cast<wxLongLong_t>(entry.size));
        store.Write(EntryKey(i, "LastOpen"), FormatStoredTime(entry.lastOpened));
        store.Write(EntryKey(i, "Category"), entry.category);
        store.Write(EntryKey(i, "Architecture"), entry.architecture);
    }
    store.Flush();
}

void RecentFileList::Add(const wxString& path)
{
    const auto same = std::find_if(m_entries.begin(), m_entries.end(),
                                   [&](const RecentFile& e) { return e.path == path; });
    // The old entry goes together with its category and architecture; SetFileType has to supply
    // them again.
    if (same != m_entries.end())
        m_entries.erase(same);
    // Leaves room for the entry inserted below. A loop, since Load does not cap the count.
    while (m_entries.size() > MaxEntries - 1)
        m_entries.pop_back();

    RecentFile entry;
    entry.path = path;
    const wxULongLong size = wxFileName::GetSize(path);
    entry.size = size == wxInvalidSize ? 0 : static_cast<std::int64_t>(size.GetValue());
    entry.lastOpened = wxDateTime::Now();
    m_entries.insert(m_entries.begin(), std::move(entry));
}

// Returns true only if a stored value changed; an unknown path and identical values both give
// false.
bool RecentFileList::SetFileType(const wxString& path, int category, int architecture)
{
    for (RecentFile& entry : m_entries) {
        if (entry.path != path)
            continue;
        const bool changed = entry.category != category || entry.architecture != architecture;
        entry.category = category;
        entry.architecture = architecture;
        return changed;
    }
    return false;
}
