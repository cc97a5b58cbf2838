/*
 * Runs one call into a Python module of the data folder. The constructor takes the interpreter's
 * own mutex, then Python's global lock, then saves and edits sys.path; the destructor undoes this
 * in reverse. Import works in between: it drops a cached module of the same name that came from
 * another folder, imports the name and checks where the result was read from. Python objects
 * obtained through a call must be released before it ends, while the global lock is still held.
 */
#include "engine/lookup/pycall.h"

#include "engine/core/environment.h"
#include "engine/python/python.h"

#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace zefra {

DataModuleCall::DataModuleCall(AnalysisEnvironment& environment)
    : m_python(environment.GetPython()),
      m_data(environment.GetDataPath()),
      m_userData(environment.GetUserDataPath())
{
    if (!m_python)
        throw std::runtime_error("the environment has no Python interpreter");
    // The mutex comes before Python's global lock: waiting for it with the global lock held could
    // deadlock with a thread that has the mutex and wants the global lock.
    m_lock = std::unique_lock<std::recursive_mutex>(m_python->GetPybindLock());
    if (!Py_IsInitialized())
        throw std::runtime_error("the Python interpreter is not running");
    m_gil.emplace();
    py::module_ sys = py::module_::import("sys");
    py::list path = sys.attr("path");
    // A new list with the same items: the live one is changed below.
    PyObject* copy = PySequence_List(path.ptr());
    if (!copy)
        throw py::error_already_set();
    // PySequence_List returns a new reference, so it is stolen; borrowing would leak the list.
    m_savedPath = py::reinterpret_steal<py::object>(copy);
    if (!m_data.empty())
        path.insert(0, PathToPython(m_data));
    for (const auto& directory : m_python->GetModuleDirectories())
        path.append(PathToPython(directory));
}

DataModuleCall::~DataModuleCall()
{
    if (!m_gil)
        return;
    // Runs while an error may be set: keep it aside.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (m_savedPath) {
        PyObject* sys = PyImport_ImportModule("sys");
        // The saved copy replaces the edited list as a whole, so entries the called code added to
        // that list go too.
        if (!sys || PyObject_SetAttrString(sys, "path", m_savedPath.ptr()) != 0)
            PyErr_Clear();
        Py_XDECREF(sys);
    }
    // Dropping the reference needs the global lock, so it comes before m_gil is reset; m_lock is
    // released last, when the members are destroyed.
    m_savedPath = py::object();
    PyErr_Restore(type, value, traceback);
    m_gil.reset();
}

py::str DataModuleCall::DataDir() const
{
    return PathToPython(m_data);
}

py::str DataModuleCall::UserDataDir() const
{
    return m_userData.empty() ? py::str("") : PathToPython(m_userData);
}

py::object DataModuleCall::Import(const std::string& name)
{
    const std::string failure = "the " + name + " package cannot be loaded: ";
    if (m_data.empty())
        throw std::runtime_error(failure + "there is no data folder");
    // The package folder or module file of the data folder, resolved: an
    // entry of the data folder may be a link to the sources.
    std::error_code ec;
    const auto package = std::filesystem::weakly_canonical(m_data / name, ec);
    const auto file = std::filesystem::weakly_canonical(m_data / (name + ".py"), ec);
    // Whether a module object was read from the data folder.
    const auto fromData = [&](py::handle module) {
        const py::object where = py::getattr(module, "__file__", py::none());
        // Built-in modules and folders without an __init__.py have no file text and count as
        // foreign.
        if (!py::isinstance<py::str>(where))
            return false;
        std::error_code ignored;
        const auto path = std::filesystem::weakly_canonical(PathFromPython(where.cast<py::str>()), ignored);
        if (path == file)
            return true;
        // With a package at /d/p, /d/p/a.py gives a.py and passes, while /d/q.py gives ../q.py and
        // fails.
        const auto relative = path.lexically_relative(package);
        return !relative.empty() && *relative.begin() != "..";
    };

    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(name.c_str()) && !fromData(py::object(modules[name.c_str()]))) {
        // Imported from another folder (another environment's data folder):
        // drop it with its submodules.
        const std::string prefix = name + ".";
        std::vector<py::object> stale;
        for (auto [key, module] : modules) {
            if (!py::isinstance<py::str>(key))
                continue;
            const std::string text = Utf8Of(key);
            if (text == name || text.rfind(prefix, 0) == 0)
                stale.push_back(py::reinterpret_borrow<py::object>(key));
        }
        // Deleting inside the loop above would change the dict during its iteration, so the keys
        // were collected first.
        for (const auto& key : stale)
            if (PyDict_DelItem(modules.ptr(), key.ptr()) != 0)
                PyErr_Clear();
        py::module_::import("importlib").attr("invalidate_caches")();
    }
    py::object module;
    try {
        module = py::module_::import(name.c_str());
    } catch (const py::error_already_set& e) {
        throw std::runtime_error(failure + PythonErrorText(e));
    }
    if (!fromData(module))
        throw std::runtime_error(failure + (m_data / name).string() + " holds none");
    return module;
}

} // namespace zefra
