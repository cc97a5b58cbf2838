#include "gui/panels/filespanel.h"

#include "gui/panels/objectsmodel.h"

namespace {
const SideTreePanel::Frame kFrame{6, "Filter the files by name", true, false, "string", true, 0, true, false};
}

FilesPanel::FilesPanel(DisasmApp* app, wxWindow* parent) : SideTreePanel(app, parent, kFrame)
{
    FinishFrame();
}
