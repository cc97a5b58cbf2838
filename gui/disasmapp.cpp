#include "gui/disasmapp.h"

#include "gui/disasmwin.h"
#include "gui/misc/approot.h"

#include <wx/image.h>

wxIMPLEMENT_APP_NO_MAIN(DisasmApp);

DisasmApp::DisasmApp()
{
    SetAppName("quorix");
    SetAppDisplayName("Quorix");
}

bool DisasmApp::OnInit()
{
    InitBasics();
    CreateMainWindow();
    return true;
}

void DisasmApp::InitBasics()
{
    wxImage::AddHandler(new wxPNGHandler);
    m_root = FindApplicationRoot();
}

void DisasmApp::CreateMainWindow()
{
    m_window = new DisasmWindow(this);
    SetTopWindow(m_window);

    CallAfter([this] { m_window->Show(); });
}
