#include "gui/app/settingsread.h"

#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"

namespace {

// The settings store of the running application, null before start-up made it.
wxConfigBase* Settings()
{
    auto* app = dynamic_cast<DisasmApp*>(wxTheApp);
    return app ? app->GetConfig() : nullptr;
}

} // namespace

wxString ReadSettingText(const wxString& key, const wxString& def)
{
    wxConfigBase* config = Settings();
    return config ? config->Read(key, def) : def;
}

long ReadSettingLong(const wxString& key, long def)
{
    wxConfigBase* config = Settings();
    return config ? config->Read(key, def) : def;
}

bool ReadSettingBool(const wxString& key, bool def)
{
    wxConfigBase* config = Settings();
    return config ? config->ReadBool(key, def) : def;
}

void WriteSettingText(const wxString& key, const wxString& value)
{
    if (wxConfigBase* config = Settings())
        config->Write(key, value);
}
