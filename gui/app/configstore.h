// The program's two configuration stores, config.ini (settings) and
// cache.ini (volatile state), kept in the application root.
#pragma once

#include <wx/fileconf.h>

// A file configuration whose key paths match without regard to letter case:
// "gui/fontname" finds the entry written as "GUI/FontName". A new entry keeps
// the case of the existing groups on its path and its own case otherwise.
class ConfigStore : public wxFileConfig
{
public:
    // Opens (or prepares to create on the first flush) the file at `path`.
    // `recordDefaults` makes every read of a missing key write its default.
    // A file it creates is never writable by others, whatever the umask;
    // `ownerOnly` (a file holding keys) makes it readable by its owner
    // alone.
    ConfigStore(const wxString& path, bool recordDefaults, bool ownerOnly = false);

    bool HasGroup(const wxString& name) const override;
    bool HasEntry(const wxString& name) const override;
    EntryType GetEntryType(const wxString& name) const override;
    bool RenameEntry(const wxString& oldName, const wxString& newName) override;
    bool RenameGroup(const wxString& oldName, const wxString& newName) override;
    bool DeleteEntry(const wxString& key, bool deleteGroupIfEmpty = true) override;
    bool DeleteGroup(const wxString& key) override;

    // The absolute key path that `key` names in the file as it is now, with
    // the letter case of the groups and entry that already exist.
    wxString ResolveKey(const wxString& key) const;

protected:
    // Reads look the entry up first: the toolkit would otherwise create the
    // groups on the path of a missing key, and write them out empty.
    bool DoReadString(const wxString& key, wxString* value) const override;
    bool DoReadLong(const wxString& key, long* value) const override;
    bool DoReadBinary(const wxString& key, wxMemoryBuffer* value) const override;
    bool DoWriteString(const wxString& key, const wxString& value) override;
    bool DoWriteLong(const wxString& key, long value) override;
    bool DoWriteBinary(const wxString& key, const wxMemoryBuffer& value) override;

private:
    wxString ResolveGroup(const wxString& key) const;
    wxString Resolve(const wxString& key, bool lastIsEntry) const;

    // Removes the top-level entry `name` (and adds `newName` with its value
    // when not empty) by rebuilding the whole store; see DeleteEntry.
    bool ReplaceTopLevelEntry(const wxString& name, const wxString& newName);

    wxString m_file;
};
