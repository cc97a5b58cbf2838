/*
 * Reaches the host by casting wxTheApp, which yields null for a null application.
 */
#include "gui/toolkit/host.h"

#include <wx/app.h>

ToolkitHost* GetToolkitHost()
{
    return dynamic_cast<ToolkitHost*>(wxTheApp);
}

int GetHostIconSize(int nominal)
{
    const ToolkitHost* host = GetToolkitHost();
    return host ? host->GetIconSize(nominal) : nominal;
}
