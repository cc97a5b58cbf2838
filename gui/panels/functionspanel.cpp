#include "gui/panels/functionspanel.h"

namespace {
const SideTreePanel::Frame kFrame{7, "Filter the functions by name", true, true, "long", false, 2, true, false};
}

FunctionsPanel::FunctionsPanel(DisasmApp* app, wxWindow* parent) : SideTreePanel(app, parent, kFrame)
{
    FinishFrame();
}
