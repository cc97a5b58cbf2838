// Starting the process's embedded interpreter.
#include "engine/core/environment.h"
#include "engine/python/python.h"

#include <pybind11/embed.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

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

// The site step left for later (DeferSiteStart): Deferred until something
// needs it, Running while one thread completes it, Done otherwise (also when
// the start ran it whole).
enum class SiteStep { Done, Deferred, Running };

std::atomic<bool> g_deferSite{false};
std::atomic<SiteStep> g_siteStep{SiteStep::Done};
std::mutex g_siteMutex; // guards g_siteRunner and the wait below
std::condition_variable g_siteFinished;
std::thread::id g_siteRunner;
PyObject* g_siteFinish = nullptr; // the Python side's finish(), kept for the process's life

// What site.main() does before it reads a site-packages folder (a virtual
// environment's included), run at the start; the rest, in main()'s order, is
// finish(), run once when needed.
// The builtins that site gives (exit, quit, help, copyright, credits,
// license) are set at once and again after the .pth files, as main() sets
// them after those. `_head` (the archive's entry) and `_tail` (the module
// directories' entries) are what the start added to sys.path after site
// ran; finish() takes them out while it works, so that the folders it adds
// take the places a whole start gives them. A finder placed before the path
// finder completes the step before an import that the entries ahead of the
// module directories do not satisfy, so that a module of a site-packages
// folder is found, and found first, as after a whole start.
const char* const kSitePrelude = R"(
import sys, site

_path = sys.path[:]
_known = site.removeduppaths()
if _path != sys.path:
    site.abs_paths()
site.setquit()
site.setcopyright()
site.sethelper()
_head = None
_tail = ()

def finish():
    try:
        sys.meta_path.remove(SiteFinder)
    except ValueError:
        pass
    path = sys.path
    head = next((i for i, entry in enumerate(path) if entry is _head), None) if _head is not None else None
    if head is not None:
        del path[head]
    count = len(_tail)
    tail = count > 0 and len(path) >= count and all(a is b for a, b in zip(path[len(path) - count:], _tail))
    if tail:
        del path[len(path) - count:]
    try:
        known = site.venv(_known)
        if site.ENABLE_USER_SITE is None:
            site.ENABLE_USER_SITE = site.check_enableusersite()
        known = site.addusersitepackages(known)
        known = site.addsitepackages(known)
        site.setquit()
        site.setcopyright()
        site.sethelper()
        if not sys.flags.isolated:
            site.enablerlcompleter()
        site.execsitecustomize()
        if site.ENABLE_USER_SITE:
            site.execusercustomize()
    finally:
        if head is not None:
            path.insert(head, _head)
        if tail:
            path.extend(_tail)

class SiteFinder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if path is not None:
            return None
        ahead = [entry for entry in sys.path if not any(entry is mine for mine in _tail)]
        spec = _PathFinder.find_spec(name, ahead)
        if spec is not None and spec.loader is not None:
            return None
        _complete()
        for finder in list(sys.meta_path):
            find = getattr(finder, "find_spec", None)
            if finder is cls or find is None:
                continue
            spec = find(name, path, target)
            if spec is not None:
                return spec
        return None

_PathFinder = next((finder for finder in sys.meta_path if getattr(finder, "__name__", "") == "PathFinder"), None)
if _PathFinder is not None:
    sys.meta_path.insert(sys.meta_path.index(_PathFinder), SiteFinder)
)";

// Completes the deferred site step, with Python's global lock held. The
// thread running it returns at once when the step's own imports come back
// here; another thread waits for it without the global lock.
void RunSiteStep()
{
    for (;;) {
        const SiteStep step = g_siteStep.load();
        if (step == SiteStep::Done)
            return;
        if (step == SiteStep::Running) {
            {
                std::lock_guard<std::mutex> lock(g_siteMutex);
                if (g_siteRunner == std::this_thread::get_id())
                    return;
            }
            Py_BEGIN_ALLOW_THREADS
            {
                std::unique_lock<std::mutex> lock(g_siteMutex);
                g_siteFinished.wait(lock, [] { return g_siteStep.load() != SiteStep::Running; });
            }
            Py_END_ALLOW_THREADS
            continue;
        }
        // Deferred: the global lock makes this thread the only one here.
        {
            std::lock_guard<std::mutex> lock(g_siteMutex);
            g_siteStep = SiteStep::Running;
            g_siteRunner = std::this_thread::get_id();
        }
        // An error of the caller's stays aside while the step runs.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* result = PyObject_CallNoArgs(g_siteFinish);
        if (result)
            Py_DECREF(result);
        else
            PyErr_Print(); // as a whole start reports a failing site step, on stderr
        PyErr_Restore(type, value, traceback);
        {
            std::lock_guard<std::mutex> lock(g_siteMutex);
            g_siteStep = SiteStep::Done;
            g_siteRunner = std::thread::id();
        }
        g_siteFinished.notify_all();
        return;
    }
}

PyObject* CompleteFromPython(PyObject*, PyObject*)
{
    RunSiteStep();
    Py_RETURN_NONE;
}

PyMethodDef g_completeMethod = {"_complete", &CompleteFromPython, METH_NOARGS, nullptr};

} // namespace

void DeferSiteStart()
{
    g_deferSite = true;
}

void CompleteSiteStart()
{
    if (g_siteStep.load() == SiteStep::Done)
        return;
    const PyGILState_STATE state = PyGILState_Ensure();
    RunSiteStep();
    PyGILState_Release(state);
}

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
    const bool deferSite = g_deferSite.load();
    if (deferSite)
        config.site_import = 0; // the prelude below imports site itself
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
        py::dict site;
        if (deferSite) {
            site["__builtins__"] = py::module_::import("builtins");
            site["_complete"] = py::reinterpret_steal<py::object>(PyCFunction_New(&g_completeMethod, nullptr));
            py::exec(kSitePrelude, site);
        }
        py::list sysPath = sys.attr("path");
        py::object head = py::none();
        py::list tail;
        if (!archive.empty() && std::filesystem::is_regular_file(archive, ec)) {
            head = PathToPython(archive);
            sysPath.insert(0, head);
        }
        for (const auto& path : paths) {
            py::object entry = PathToPython(path);
            sysPath.append(entry);
            tail.append(entry);
        }
        if (deferSite) {
            site["_head"] = head;
            site["_tail"] = py::tuple(tail);
            g_siteFinish = py::object(site["finish"]).release().ptr();
            g_siteStep = SiteStep::Deferred;
        }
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
    CompleteSiteStart();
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
