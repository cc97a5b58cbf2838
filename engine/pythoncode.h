// The engine's Python classes with the calls that need the code analyses.
// The python layer sees only the core, so the members that read
// instructions and decompiled code are added here, at the level that sees
// every layer.
#pragma once

#include <pybind11/pybind11.h>

namespace zefra {

// Registers the engine's classes on the module (MakeEngineBindings) and adds
// to `Analysis` the members `instructions` and `decompile`. Called with
// Python's global lock held; a second module gets the same classes.
void MakeScriptBindings(pybind11::module_& module);

} // namespace zefra
