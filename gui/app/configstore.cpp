#include "gui/app/configstore.h"

#include "engine/core/atomicfile.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <vector>

namespace {

// Restores the store's current path when it goes out of scope.
class PathKeeper
{
public:
    explicit PathKeeper(wxFileConfig* config) : m_config(config), m_path(config->GetPath()) {}
    ~PathKeeper() { m_config->SetPath(m_path); }

private:
    wxFileConfig* m_config;
    wxString m_path;
};

// One stored line: an absolute key and its raw value. A key ending with a
// separator stands for an empty group.
struct StoredValue
{
    wxString key;
    wxString value;
};

} // namespace

ConfigStore::ConfigStore(const wxString& path, bool recordDefaults, bool ownerOnly)
    : wxFileConfig("quorix", "nelbor", path, wxString(),
                   wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto()),
      m_file(path)
{
    SetRecordDefaults(recordDefaults);
    // The toolkit creates the file under this umask (a file that exists
    // keeps its permissions).
    SetUmask(ownerOnly ? 077 : static_cast<int>(zefra::CurrentUmask() | 022));
}

wxString ConfigStore::Resolve(const wxString& key, bool lastIsEntry) const
{
    wxString full = key.StartsWith("/") ? key : GetPath() + "/" + key;

    wxArrayString parts;
    for (wxStringTokenizer tok(full, "/"); tok.HasMoreTokens();) {
        const wxString part = tok.GetNextToken();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty())
        return "/";

    // Walk down the groups that exist, taking their spelling. SetPath only
    // ever enters existing groups here, so a lookup never creates one.
    auto* self = const_cast<ConfigStore*>(this);
    PathKeeper keeper(self);
    wxString resolved;
    bool walking = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        wxString part = parts[i];
        const bool isEntry = lastIsEntry && i + 1 == parts.size();
        if (walking) {
            self->wxFileConfig::SetPath(resolved.empty() ? wxString("/") : resolved);
            wxString name;
            long index = 0;
            bool found = false;
            bool more = isEntry ? GetFirstEntry(name, index) : GetFirstGroup(name, index);
            while (more) {
                if (name.IsSameAs(part, false)) {
                    part = name;
                    found = true;
                    break;
                }
                more = isEntry ? GetNextEntry(name, index) : GetNextGroup(name, index);
            }
            walking = found;
        }
        resolved += "/" + part;
    }
    return resolved;
}

wxString ConfigStore::ResolveKey(const wxString& key) const
{
    return Resolve(key, true);
}

wxString ConfigStore::ResolveGroup(const wxString& key) const
{
    return Resolve(key, false);
}

bool ConfigStore::HasGroup(const wxString& name) const
{
    return wxFileConfig::HasGroup(ResolveGroup(name));
}

bool ConfigStore::HasEntry(const wxString& name) const
{
    return wxFileConfig::HasEntry(ResolveKey(name));
}

wxConfigBase::EntryType ConfigStore::GetEntryType(const wxString& name) const
{
    return wxFileConfig::GetEntryType(ResolveKey(name));
}

bool ConfigStore::RenameEntry(const wxString& oldName, const wxString& newName)
{
    // Renaming works inside the current group; only the old name is looked up.
    const wxString resolved = ResolveKey(oldName);
    if (resolved.BeforeLast('/').empty() && wxFileConfig::HasEntry(resolved)) {
        if (newName.empty() || newName.Contains("/") || HasEntry("/" + newName))
            return false;
        return ReplaceTopLevelEntry(resolved.AfterLast('/'), newName);
    }
    return wxFileConfig::RenameEntry(resolved.AfterLast('/'), newName);
}

bool ConfigStore::RenameGroup(const wxString& oldName, const wxString& newName)
{
    const wxString resolved = ResolveGroup(oldName);
    return wxFileConfig::RenameGroup(resolved.AfterLast('/'), newName);
}

bool ConfigStore::DeleteEntry(const wxString& key, bool deleteGroupIfEmpty)
{
    const wxString resolved = ResolveKey(key);
    if (resolved.BeforeLast('/').empty())
        return wxFileConfig::HasEntry(resolved) && ReplaceTopLevelEntry(resolved.AfterLast('/'), wxString());
    return wxFileConfig::DeleteEntry(resolved, deleteGroupIfEmpty);
}

namespace {

// Appends every entry below `group` (an absolute path, "" for the top) with
// its raw value, and a marker for each group that holds nothing.
void CollectValues(wxFileConfig& config, const wxString& group, std::vector<StoredValue>& out)
{
    config.SetPath(group.empty() ? wxString("/") : group);
    wxString name;
    long index = 0;
    wxArrayString entries, groups;
    for (bool more = config.GetFirstEntry(name, index); more; more = config.GetNextEntry(name, index))
        entries.push_back(name);
    for (bool more = config.GetFirstGroup(name, index); more; more = config.GetNextGroup(name, index))
        groups.push_back(name);

    // Values are taken as stored: no expansion of environment variables.
    const bool expanding = config.IsExpandingEnvVars();
    config.SetExpandEnvVars(false);
    for (const wxString& entry : entries)
        out.push_back({group + "/" + entry, config.Read(group + "/" + entry, wxString())});
    config.SetExpandEnvVars(expanding);

    if (!group.empty() && entries.empty() && groups.empty())
        out.push_back({group + "/", wxString()});
    for (const wxString& sub : groups)
        CollectValues(config, group + "/" + sub, out);
}

} // namespace

bool ConfigStore::ReplaceTopLevelEntry(const wxString& name, const wxString& newName)
{
    // The toolkit's file configuration keeps a pointer to the first line of
    // the top-level entries. Deleting that entry while others follow it
    // leaves the pointer dangling, and the next top-level write inserts after
    // freed memory. The store is therefore rebuilt from its values instead:
    // comments are lost and the groups come back in alphabetical order.
    PathKeeper keeper(this);
    std::vector<StoredValue> values;
    {
        const bool recording = IsRecordingDefaults();
        SetRecordDefaults(false);
        CollectValues(*this, wxString(), values);
        SetRecordDefaults(recording);
    }
    wxString moved;
    const auto it = std::find_if(values.begin(), values.end(),
                                 [&](const StoredValue& stored) { return stored.key == "/" + name; });
    if (it == values.end())
        return false;
    moved = it->value;
    values.erase(it);
    if (!newName.empty())
        values.push_back({"/" + newName, moved});

    // Starting over would delete the file; it is set aside instead and only
    // dropped once the new content is written, so a failure loses nothing.
    const bool onDisk = !m_file.empty() && wxFileExists(m_file);
    const wxString aside = m_file + ".rebuild";
    if (onDisk && !wxRenameFile(m_file, aside, true)) {
        wxLogError("Cannot update \"%s\"", m_file);
        return false;
    }
    if (!wxFileConfig::DeleteAll()) {
        if (onDisk)
            wxRenameFile(aside, m_file, true);
        return false;
    }
    for (const StoredValue& stored : values)
        wxFileConfig::DoWriteString(stored.key, stored.value);
    if (onDisk) {
        if (Flush())
            wxRemoveFile(aside);
        else
            wxRenameFile(aside, m_file, true);
    }
    return true;
}

bool ConfigStore::DeleteGroup(const wxString& key)
{
    return wxFileConfig::DeleteGroup(ResolveGroup(key));
}

bool ConfigStore::DoReadString(const wxString& key, wxString* value) const
{
    const wxString resolved = ResolveKey(key);
    return wxFileConfig::HasEntry(resolved) && wxFileConfig::DoReadString(resolved, value);
}

bool ConfigStore::DoReadLong(const wxString& key, long* value) const
{
    const wxString resolved = ResolveKey(key);
    return wxFileConfig::HasEntry(resolved) && wxFileConfig::DoReadLong(resolved, value);
}

bool ConfigStore::DoReadBinary(const wxString& key, wxMemoryBuffer* value) const
{
    const wxString resolved = ResolveKey(key);
    return wxFileConfig::HasEntry(resolved) && wxFileConfig::DoReadBinary(resolved, value);
}

bool ConfigStore::DoWriteString(const wxString& key, const wxString& value)
{
    return wxFileConfig::DoWriteString(ResolveKey(key), value);
}

bool ConfigStore::DoWriteLong(const wxString& key, long value)
{
    return wxFileConfig::DoWriteLong(ResolveKey(key), value);
}

bool ConfigStore::DoWriteBinary(const wxString& key, const wxMemoryBuffer& value)
{
    return wxFileConfig::DoWriteBinary(ResolveKey(key), value);
}
