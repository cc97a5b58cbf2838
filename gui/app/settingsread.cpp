/*
 * Looks up the store through the toolkit host on each call, so a store installed later is picked
 * up. The Setting functions pass that pointer to the readers below, whose null test is what yields
 * the default.
 */
#include "gui/app/settingsread.h"

#include "gui/toolkit/host.h"

#include <wx/confbase.h>

wxConfigBase* GetSettingsStore()
{
    const ToolkitHost* host = GetToolkitHost();
    return host ? host->GetConfigStore() : nullptr;
}

wxString ReadSettingText(const wxString& key, const wxString& def)
{
    return ReadText(GetSettingsStore(), key, def);
}

long ReadSettingLong(const wxString& key, long def)
{
    return ReadLong(GetSettingsStore(), key, def);
}

bool ReadSettingBool(const wxString& key, bool def)
{
    return ReadBool(GetSettingsStore(), key, def);
}

void WriteSettingText(const wxString& key, const wxString& value)
{
    // The value goes into the store without a flush here.
    if (wxConfigBase* config = GetSettingsStore())
        config->Write(key, value);
}

bool ReadBool(wxConfigBase* store, const wxString& key, bool def)
{
    return store ? store->ReadBool(key, def) : def;
}

long ReadLong(wxConfigBase* store, const wxString& key, long def)
{
    return store ? store->ReadLong(key, def) : def;
}

wxString ReadText(wxConfigBase* store, const wxString& key, const wxString& def)
{
    return store ? store->Read(key, def) : def;
}
