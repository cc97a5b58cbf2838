// Reading a setting with its default, through the process' configuration
// store when one is installed (wxConfigBase::Set), else the default itself.
#pragma once

#include <wx/string.h>

wxString ReadSettingText(const wxString& key, const wxString& def);
long ReadSettingLong(const wxString& key, long def);
bool ReadSettingBool(const wxString& key, bool def);
// Writes a text setting when a store is installed; does nothing otherwise.
void WriteSettingText(const wxString& key, const wxString& value);
