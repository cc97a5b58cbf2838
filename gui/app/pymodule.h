// The scripting module `quorix`: what Python scripts of the application
// import to reach the engine, the application's environment and analyses of
// their own. The module is a built-in module of the embedded interpreter,
// made when a script first imports it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pybind11 {
class module_;
}
namespace zefra {
class AnalysisEnvironment;
class File;
} // namespace zefra

// Makes `env` the application's environment for scripts (the module's `env`
// and the environment `analyse` creates analyses in) and starts the embedded
// interpreter with `quorix` among its built-in modules, with the
// environment's bindings and data folders on sys.path. Call it at start-up on
// the GUI thread, once the environment exists. A later call only replaces
// the environment that `analyse` uses (a module already imported keeps its
// `env`). Throws std::runtime_error when the interpreter cannot start.
void SetScriptEnvironment(std::shared_ptr<zefra::AnalysisEnvironment> env);
std::shared_ptr<zefra::AnalysisEnvironment> GetScriptEnvironment();

// What the layers above add to the module `quorix` when it is made, after the
// engine's classes (the script views' interface). One extension; a later call
// replaces it. Set it before the first import to have it in the module.
void SetScriptModuleExtension(void (*extend)(pybind11::module_& module));

// A shared in-memory engine file that takes the bytes over, under a display
// name, with no path.
std::shared_ptr<zefra::File> MakeFileBuffer(std::vector<std::uint8_t> bytes, std::wstring name);
