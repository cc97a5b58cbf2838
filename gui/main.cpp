// Process entry of Quorix.
#include "gui/disasmapp.h"

#include <wx/init.h>
#include <wx/log.h>

int main(int argc, char** argv)
{
    // Toolkit assertions are for developers; status messages reach the user,
    // debug messages do not.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
