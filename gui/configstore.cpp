/*
 * Makes a wxFileConfig find groups and entries whatever the case of their names. The overrides
 * pass the caller's key through Resolve, which turns it into an absolute path in the spelling
 * already stored, and then call the base class with the result. Reads and writes thus meet on the
 * same entry, and a write under another spelling updates it instead of adding a second one.
 * Resolve moves the store's current path while it works, so even const lookups change shared state
 * for a moment.
 */
#include "gui/configstore.h"

#include <wx/tokenzr.h>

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

} // namespace

ConfigStore::ConfigStore(const wxString& path, bool recordDefaults)
    : wxFileConfig("quorix", "nelbor", path, wxString(),
                   wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto())
{
    // With recording on, a read that falls back to its default also writes that default into the
    // store.
    SetRecordDefaults(recordDefaults);
}

wxString ConfigStore::Resolve(const wxString& key, bool lastIsEntry) const
{
    wxString full = key.StartsWith("/") ? key : GetPath() + "/" + key;

    wxArrayString parts;
    // Empty parts and "." drop out, and ".." removes the part before it, or nothing at the root:
    // "/GUI/./Data//../Theme" leaves "GUI" and "Theme".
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
                // With "/GUI/FontSize" stored, "gui/fontsize" read from the root finds it: "gui"
                // takes the spelling "GUI", then "fontsize" that of "FontSize".
                if (name.IsSameAs(part, false)) {
                    part = name;
                    found = true;
                    break;
                }
                more = isEntry ? GetNextEntry(name, index) : GetNextGroup(name, index);
            }
            // After the first part without a match, the remaining parts keep the caller's
            // spelling, since nothing can exist below a missing group.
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
    // wxFileConfig renames by bare name, so the path in front is cut off; `newName` goes in as
    // given.
    return wxFileConfig::RenameEntry(resolved.AfterLast('/'), newName);
}

bool ConfigStore::RenameGroup(const wxString& oldName, const wxString& newName)
{
    const wxString resolved = ResolveGroup(oldName);
    return wxFileConfig::RenameGroup(resolved.AfterLast('/'), newName);
}

bool ConfigStore::DeleteEntry(const wxString& key, bool deleteGroupIfEmpty)
{
    return wxFileConfig::DeleteEntry(ResolveKey(key), deleteGroupIfEmpty);
}

bool ConfigStore::DeleteGroup(const wxString& key)
{
    return wxFileConfig::DeleteGroup(ResolveGroup(key));
}

bool ConfigStore::DoReadString(const wxString& key, wxString* value) const
{
    const wxString resolved = ResolveKey(key);
    // The existence test comes before the read because wxFileConfig enters the key's group to read
    // it, and its SetPath creates missing groups. A false result makes the caller's default apply.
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
