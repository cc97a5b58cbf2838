// A setting written by a test goes back to what it was (or away, when it
// was not set) at the end of the guard's scope.
#pragma once

#include "gui/app/configstore.h"

#include <wx/string.h>

namespace testsupport {

class SettingGuard
{
public:
    SettingGuard(ConfigStore* store, const wxString& key) : m_store(store), m_key(key)
    {
        m_had = store->Read(key, &m_value);
    }
    ~SettingGuard()
    {
        if (m_had)
            m_store->Write(m_key, m_value);
        else
            m_store->DeleteEntry(m_key);
    }
    SettingGuard(const SettingGuard&) = delete;
    SettingGuard& operator=(const SettingGuard&) = delete;

private:
    ConfigStore* m_store;
    wxString m_key;
    wxString m_value;
    bool m_had = false;
};

} // namespace testsupport
