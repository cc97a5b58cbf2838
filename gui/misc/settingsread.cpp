/*
 * Reads and writes settings through the installed wxConfig store. Passing false to Get keeps
 * wxWidgets from creating a store on demand, so without one a read returns its default and a write
 * is dropped.
 */
#include "gui/misc/settingsread.h"

#include <wx/config.h>

wxString ReadSettingText(const wxString& key, const wxString& def)
{
    wxConfigBase* config = wxConfigBase::Get(false);
    return config ? config->Read(key, def) : def;
}

long ReadSettingLong(const wxString& key, long def)
{
    wxConfigBase* config = wxConfigBase::Get(false);
    return config ? config->Read(key, def) : def;
}

bool ReadSettingBool(const wxString& key, bool def)
{
    wxConfigBase* config = wxConfigBase::Get(false);
    return config ? config->ReadBool(key, def) : def;
}

void WriteSettingText(const wxString& key, const wxString& value)
{
    if (wxConfigBase* config = wxConfigBase::Get(false))
        config->Write(key, value);
}
