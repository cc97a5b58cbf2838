// Starting the process's embedded interpreter.
#include "engine/core/environment.h"
#include "engine/python/python.h"

#include <pybind11/embed.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <system_error>

namespace py = pybind11;

namespace zefra {

namespace {

void ThrowIfFailed(PyStatus status, const char* what)
{
    if (PyStatus_Exception(status))
        throw std::runtime_error(std::string("Python cannot start: ") + what + ": " +
                                 (status.err_msg ? status.err_msg : "unknown error"));
}

struct ConfigGuard {
    PyConfig config;
    ConfigGuard() { PyConfig_InitPythonConfig(&config); }
    ~ConfigGuard() { PyConfig_Clear(&config); }
};

} // namespace

bool StartInterpreter(ZScript& interpreter, const std::vector<std::filesystem::path>& paths)
{
    std::lock_guard<std::recursive_mutex> lock(interpreter.GetPybindLock());
    const std::filesystem::path& home = interpreter.GetHome();
    const std::filesystem::path& archive = interpreter.GetArchive();
    if (Py_IsInitialized())
        return false;

    ConfigGuard guard;
    PyConfig& config = guard.config;
    // A window program keeps its own signal handling and has no command line
    // for Python to read.
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
#ifdef SIGPIPE
    // Python's own handlers would ignore SIGPIPE. Without that, a script's
    // write to a socket its peer has closed (a server that hangs up on a
    // download) would end the process; ignored, the write fails with EPIPE,
    // an OSError the script handles.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    std::error_code ec;
    if (!home.empty()) {
        if (std::filesystem::exists(home / "pyvenv.cfg", ec)) {
            // Python finds a virtual environment from its executable's place.
            const auto executable = home / "bin" / "python3";
            ThrowIfFailed(PyConfig_SetBytesString(&config, &config.program_name, executable.c_str()),
                          "virtual environment");
        } else {
            ThrowIfFailed(PyConfig_SetBytesString(&config, &config.home, home.c_str()), "interpreter home");
        }
    }
    ThrowIfFailed(Py_InitializeFromConfig(&config), "initialisation");

    // This thread holds the global lock from here until it is released below.
    std::string failure;
    try {
        // pybind11's shared state is made here, on the thread that owns
        // the lock, not later by whichever thread comes first.
        py::detail::get_internals();
        py::module_ sys = py::module_::import("sys");
        py::list sysPath = sys.attr("path");
        if (!archive.empty() && std::filesystem::is_regular_file(archive, ec))
            sysPath.insert(0, PathToPython(archive));
        for (const auto& path : paths)
            sysPath.append(PathToPython(path));
    } catch (const py::error_already_set& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        PyEval_SaveThread();
        throw std::runtime_error("Python cannot start: " + failure);
    }
    interpreter.SetModuleDirectories(paths);

    // The main thread state stays alive for the life of the process (the
    // interpreter is never finalised); other threads make their own.
    PyEval_SaveThread();
    return true;
}

std::size_t ForgetDataModules(ZScript& interpreter)
{
    const auto directories = interpreter.GetModuleDirectories();
    if (directories.empty() || !Py_IsInitialized())
        return 0;
    py::gil_scoped_acquire gil;
    std::size_t dropped = 0;
    try {
        py::dict modules = py::module_::import("sys").attr("modules");
        std::vector<py::object> names;
        for (auto [name, module] : modules) {
            py::object file = py::getattr(module, "__file__", py::none());
            if (!py::isinstance<py::str>(file))
                continue;
            const std::filesystem::path path =
                std::filesystem::path(PathFromPython(file.cast<py::str>())).lexically_normal();
            for (const auto& directory : directories) {
                const auto folder = directory.lexically_normal();
                const auto relative = path.lexically_relative(folder);
                if (!folder.empty() && !relative.empty() && *relative.begin() != "..") {
                    names.push_back(py::reinterpret_borrow<py::object>(name));
                    break;
                }
            }
        }
        for (const auto& name : names) {
            if (PyDict_DelItem(modules.ptr(), name.ptr()) == 0)
                ++dropped;
            else
                PyErr_Clear();
        }
        // New files in the folders are found at the next import.
        py::module_::import("importlib").attr("invalidate_caches")();
    } catch (const py::error_already_set&) {
        PyErr_Clear(); // a module with an odd __file__ stays
    }
    return dropped;
}

} // namespace zefra
