#include "gui/panels/objectspanel.h"

#include "gui/panels/objectsmodel.h"

namespace {
const SideTreePanel::Frame kFrame{6, "Filter the objects by name", false, false, nullptr, false, 1, false, true};
}

ObjectsPanel::ObjectsPanel(DisasmApp* app, wxWindow* parent) : SideTreePanel(app, parent, kFrame)
{
    FinishFrame();
}
