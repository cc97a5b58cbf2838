#include "gui/views/scriptedit.h"

#include "engine/core/file.h"
#include "gui/app/pyinterrupt.h"

#include <pybind11/pybind11.h>

GuiBindings::GuiBindings(ScriptEdit* view) : m_view(view) {}
GuiBindings::~GuiBindings() = default;

void DefineGuiBindings(pybind11::module_&) {}
