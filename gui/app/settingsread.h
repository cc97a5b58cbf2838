// Reading a setting of config.ini with its default, through the application
// object when it has its stores, else the default itself.
#pragma once

#include <wx/string.h>

wxString ReadSettingText(const wxString& key, const wxString& def);
long ReadSettingLong(const wxString& key, long def);
bool ReadSettingBool(const wxString& key, bool def);
// Writes a text setting when a store is installed; does nothing otherwise.
void WriteSettingText(const wxString& key, const wxString& value);
