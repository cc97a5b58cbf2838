// Process entry of Quorix.
#include "gui/app/disasmapp.h"
#include "gui/window/disasmwin.h"

#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    // Toolkit assertions are for developers; status messages reach the user,
    // debug messages do not.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);

    // The application object lives in a library, so create it here rather
    // than through a factory that the linker might drop. It makes the main
    // window with the factory it is given.
    if (!wxApp::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "Quorix"))
        return 1;
    wxApp::SetInstance(new DisasmApp(&MakeMainWindow));
    return wxEntry(argc, argv);
}
