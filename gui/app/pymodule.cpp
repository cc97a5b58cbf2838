#include "gui/app/pymodule.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/python/python.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace py = pybind11;
using namespace py::literals;

namespace {

std::mutex g_envMutex;  // guards g_env
std::shared_ptr<zefra::AnalysisEnvironment> g_env;
// Set during static initialisation of the layers above (a plain pointer, so
// that it is valid before any constructor of this file runs).
std::atomic<void (*)(py::module_&)> g_extension{nullptr};

// Steps shared by the three forms of analyse: a new analysis of the file in
// the application's environment, the options set by the "_force" rule, one
// complete run without Python's lock.
std::shared_ptr<zefra::Analysis> AnalyseFile(std::shared_ptr<zefra::File> file, const zefra::OptionDict& options)
{
    auto env = GetScriptEnvironment();
    std::shared_ptr<zefra::Analysis> analysis = env ? env->NewAnalysis(std::move(file)) : nullptr;
    if (!analysis)
        throw std::runtime_error("Fatal error");
    zefra::ApplyOptions(*analysis, options);
    {
        // Other Python threads and the GUI go on while the engine works; the
        // lock is taken back on the way out, also when Run throws.
        py::gil_scoped_release release;
        analysis->Run();
    }
    PyErr_Clear();
    return analysis;
}

void DefineModule(py::module_& m)
{
    zefra::AnalysisEnvironment::MakePythonBindings(m);

    // The script GUI interface (the enum ViewId and the class UI) goes after
    // the engine's classes and before `env`.
    if (auto extend = g_extension.load())
        extend(m);

    auto env = GetScriptEnvironment();
    m.attr("env") = env ? py::cast(env) : py::none();

    m.def("setup", []() {}, "Add Quorix's data directories to sys.path");

    // One overloaded function; a call is matched against the forms in this
    // order. The default dictionaries are made once, here, and converted
    // anew on each call, so a call cannot change them.
    m.def(
        "analyse",
        [](const py::str& path, const zefra::OptionDict& options, bool useFileMapping) {
            const std::filesystem::path file = zefra::PathFromPython(path);
            std::shared_ptr<zefra::File> opened;
            if (useFileMapping)
                opened = std::make_shared<zefra::FileMapped>(file);
            else
                opened = std::make_shared<zefra::CFile>(file);
            return AnalyseFile(std::move(opened), options);
        },
        "Analyse a file on disk", "path"_a, "options"_a = py::dict(), "use_file_mapping"_a = false);
    m.def(
        "analyse",
        [](std::shared_ptr<zefra::File> file, const zefra::OptionDict& options) {
            return AnalyseFile(std::move(file), options);
        },
        "Analyse a file", py::arg("file").none(false), "options"_a = py::dict());
    m.def(
        "analyse",
        [](const py::bytes& bytes, const zefra::OptionDict& options, const std::wstring& niceName) {
            // Throws "Object of type '...' is not an instance of 'buffer'"
            // for an object without the buffer protocol.
            const py::buffer buffer(bytes);
            return AnalyseFile(MakeFileBuffer(zefra::BytesFromPython(buffer), niceName), options);
        },
        "Analyse a bytes buffer", "bytes"_a, "options"_a = py::dict(), "nice_name"_a = std::wstring(L"<user buffer>"));
}

PyModuleDef g_moduleDef;

extern "C" PyObject* CreateQuorixModule()
{
    try {
        auto m = py::module_::create_extension_module("quorix", nullptr, &g_moduleDef);
        DefineModule(m);
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

} // namespace

void SetScriptEnvironment(std::shared_ptr<zefra::AnalysisEnvironment> env)
{
    {
        std::lock_guard<std::mutex> lock(g_envMutex);
        g_env = env;
    }
    if (!env)
        return;
    auto python = env->GetPython();
    std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
    if (Py_IsInitialized())
        return;
    // The table of built-in modules can only grow before the interpreter
    // starts; register once even when a failed start is retried.
    static bool registered = false;
    if (!registered) {
        if (PyImport_AppendInittab("quorix", &CreateQuorixModule) == -1)
            throw std::runtime_error("Cannot register the module quorix");
        registered = true;
    }
    python->Start({env->GetBindingsPath(), env->GetDataPath()});
}

void SetScriptModuleExtension(void (*extend)(py::module_& module))
{
    g_extension = extend;
}

std::shared_ptr<zefra::AnalysisEnvironment> GetScriptEnvironment()
{
    std::lock_guard<std::mutex> lock(g_envMutex);
    return g_env;
}

std::shared_ptr<zefra::File> MakeFileBuffer(std::vector<std::uint8_t> bytes, std::wstring name)
{
    return std::make_shared<zefra::FileBuffer>(std::move(bytes), std::move(name), std::wstring());
}
