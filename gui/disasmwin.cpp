/*
 * Builds the top-level frame, with a status bar that starts at "Ready".
 */
#include "gui/disasmwin.h"

#include "gui/disasmapp.h"

DisasmWindow::DisasmWindow(DisasmApp* app)
    : wxFrame(nullptr, wxID_ANY, "Quorix", wxDefaultPosition, wxSize(1200, 800))
    , m_app(app)
{
    CreateStatusBar();
    SetStatusText("Ready");
}
