// Reading a setting of config.ini with its default, through the application's
// settings store when it has one, else the default itself.
#pragma once

#include <wx/string.h>

class wxConfigBase;

// The settings store of the running application (config.ini), null before
// start-up made it.
wxConfigBase* GetSettingsStore();

wxString ReadSettingText(const wxString& key, const wxString& def);
long ReadSettingLong(const wxString& key, long def);
bool ReadSettingBool(const wxString& key, bool def);
// Writes a text setting when a store is installed; does nothing otherwise.
void WriteSettingText(const wxString& key, const wxString& value);

// The same from a given store, which may be null: the default then.
bool ReadBool(wxConfigBase* store, const wxString& key, bool def);
long ReadLong(wxConfigBase* store, const wxString& key, long def);
wxString ReadText(wxConfigBase* store, const wxString& key, const wxString& def);
