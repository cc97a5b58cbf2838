// Starting the process's embedded interpreter.
#include "engine/core/environment.h"
#include "engine/python/python.h"

#include <pybind11/embed.h>

#include <csignal>
#include <fstream>
#include <sstream>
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

namespace zefra {

namespace {

// sys.argv and sys.path[0] for the length of one script.
class ScriptFrame {
public:
    ScriptFrame(const std::filesystem::path& path, const std::vector<std::wstring>& argv)
        : m_sys(py::module_::import("sys"))
    {
        m_savedArgv = py::getattr(m_sys, "argv", py::none());
        py::list arguments;
        arguments.append(PathToPython(path));
        for (const auto& argument : argv)
            arguments.append(py::reinterpret_steal<py::object>(Checked(
                PyUnicode_FromWideChar(argument.data(), static_cast<Py_ssize_t>(argument.size())))));
        m_sys.attr("argv") = arguments;
        m_folder = PathToPython(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
        py::list(m_sys.attr("path")).insert(0, m_folder);
    }

    ~ScriptFrame()
    {
        // Runs while an error may be set: keep it aside.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            m_sys.attr("argv") = m_savedArgv;
            // The script may have changed sys.path: remove our entry only
            // where it still is.
            py::list path = m_sys.attr("path");
            for (std::size_t i = 0; i < path.size(); ++i) {
                if (py::object(path[i]).is(m_folder)) {
                    PySequence_DelItem(path.ptr(), static_cast<Py_ssize_t>(i));
                    break;
                }
            }
        } catch (const py::error_already_set&) {
        }
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

private:
    static PyObject* Checked(PyObject* object)
    {
        if (!object)
            throw py::error_already_set();
        return object;
    }

    py::module_ m_sys;
    py::object m_savedArgv;
    py::object m_folder;
};

std::string ReadScript(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read the script " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("Cannot read the script " + path.string());
    return text.str();
}

} // namespace

bool RunScriptFile(ZScript&, const std::filesystem::path& path, const std::vector<std::wstring>& argv,
                   const py::dict& globals, bool exitIsError)
{
    const std::string source = ReadScript(path);
    if (!globals.contains("__name__"))
        globals["__name__"] = "__main__";
    if (!globals.contains("__file__"))
        globals["__file__"] = PathToPython(path);
    if (!globals.contains("__builtins__"))
        globals["__builtins__"] = py::module_::import("builtins");

    ScriptFrame frame(path, argv);
    try {
        // Compiled with the file's name, so that tracebacks and warnings
        // name it; the source's own coding line is honoured.
        py::object code = py::module_::import("builtins")
                              .attr("compile")(py::bytes(source), PathToPython(path), "exec", 0, true);
        py::object result = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
        if (!result)
            throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!exitIsError && e.matches(PyExc_SystemExit)) {
            py::object code = py::getattr(e.value(), "code", py::none());
            if (code.is_none() || (py::isinstance<py::int_>(code) && code.cast<long long>() == 0))
                return true;
        }
        throw;
    }
    return true;
}

} // namespace zefra
