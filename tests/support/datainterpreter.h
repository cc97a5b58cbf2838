// The application's interpreter, started if need be, with the source
// tree's data folder on its path: transforms, data scripts and lookup
// modules are Python of that folder, and another suite may have started
// the interpreter without it.
#pragma once

#include "engine/core/environment.h"
#include "gui/app/pymodule.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

namespace testsupport {

inline void EnsureDataInterpreter()
{
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());
    const auto python = GetTestApp().GetAnalysisEnvironment()->GetPython();
    std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
    pybind11::gil_scoped_acquire gil;
    pybind11::module_::import("sys").attr("path").attr("append")(std::string(buildpaths::SourceDir()) + "/data");
}

} // namespace testsupport
