// The analysis environment: one per process. It knows the data folders, owns
// the interpreter object and creates analyses.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pybind11 {
class dict;
class module_;
}

namespace zefra {

class Analysis;
class File;
class Transformer;
class ZScript;

// What only the python layer (engine/python) does, installed with the
// engine's built-ins (builtins.h): starting the interpreter, and registering
// the engine's classes on a module.
struct PythonSupport {
    bool (*start)(ZScript& interpreter, const std::vector<std::filesystem::path>& paths) = nullptr;
    void (*bind)(pybind11::module_& module) = nullptr;
    std::size_t (*forgetModules)(ZScript& interpreter) = nullptr;
    bool (*runScript)(ZScript& interpreter, const std::filesystem::path& path, const std::vector<std::wstring>& argv,
                      const pybind11::dict& globals, bool exitIsError) = nullptr;
};
void SetPythonSupport(PythonSupport support);

// Thrown by ZScript::Lock when the interpreter lock did not come within the
// calling thread's patience.
class InterpreterBusy : public std::runtime_error {
public:
    InterpreterBusy()
        : std::runtime_error("the Python interpreter is busy (a script, a lookup or a download holds it): "
                             "try again when it has finished")
    {
    }
};

// How long the calling thread waits for the interpreter lock when it takes
// it through ZScript::Lock: no value (the default) waits as long as it
// takes. The window's thread sets a bound, so that a script or a request
// holding the interpreter cannot freeze the window: its calls into Python
// are refused instead.
void SetInterpreterPatience(std::optional<std::chrono::milliseconds> patience);
std::optional<std::chrono::milliseconds> GetInterpreterPatience();

// The embedded interpreter as the engine sees it. Every call into Python
// holds GetPybindLock (recursive, so nested calls on one thread are fine) and
// then Python's own global lock. The application starts the interpreter
// (Start) once, before any script runs; nothing in the engine starts it.
class ZScript {
public:
    ZScript(std::filesystem::path home, std::filesystem::path archive);

    std::recursive_mutex& GetPybindLock() { return m_pybindLock; }
    // The interpreter lock for a call into Python, waited for as long as the
    // calling thread's patience allows; throws InterpreterBusy when it did
    // not come in time. A thread that owns it already gets it at once.
    std::unique_lock<std::recursive_mutex> Lock();
    // The interpreter lock when it came within `patience`, else not owned.
    std::unique_lock<std::recursive_mutex> TryLock(std::chrono::milliseconds patience);

    // Starts the process's interpreter. The home selects it: empty for the
    // system's own; a virtual environment (a folder holding "pyvenv.cfg")
    // runs the system interpreter with that environment's packages; any
    // other folder is an interpreter home (its "lib/python3.x" holds the
    // standard library). An existing archive goes first on sys.path. The
    // folders `paths` are appended to sys.path and become the module
    // directories. Python's global lock is released before returning, so
    // any thread may take it. Answers false, changing nothing, when an
    // interpreter already runs in the process. Throws std::runtime_error
    // when Python cannot start (also when the engine was built without its
    // python layer). Built-in modules must be registered before.
    bool Start(const std::vector<std::filesystem::path>& paths);

    const std::filesystem::path& GetHome() const { return m_home; }
    const std::filesystem::path& GetArchive() const { return m_archive; }

    // Folders added to sys.path around calls into data modules.
    std::vector<std::filesystem::path> GetModuleDirectories() const;
    void SetModuleDirectories(std::vector<std::filesystem::path> directories);

    // Drops the modules imported from the module directories, so that the
    // next import reads their files again (edited data modules count at
    // once). Answers how many were dropped; 0 when no interpreter runs, or
    // when another thread holds the interpreter: nothing waits for it.
    std::size_t ForgetDataModules();

    // Runs the Python file `path` as the main module: in `globals` (given
    // "__name__" "__main__", "__file__" and "__builtins__" when it lacks
    // them), with sys.argv the path followed by `argv` and the file's folder
    // first on sys.path; both are as before afterwards. Call with
    // GetPybindLock and Python's global lock held. A file that cannot be read
    // throws std::runtime_error; a Python error throws
    // pybind11::error_already_set, rendered "Type: message" and, with a
    // traceback, "\n\nAt:\n" and one line per frame. sys.exit() with 0 or
    // None ends the script normally unless `exitIsError`. Answers true when
    // the script ran to its end (or exited normally).
    bool RunScript(const std::filesystem::path& path, const std::vector<std::wstring>& argv,
                   const pybind11::dict& globals, bool exitIsError);

    // Text that scripts printed, gathered until taken.
    void AppendOutput(const std::string& text);
    std::string GetOutput() const;
    // Returns the gathered text and empties it.
    std::string TakeOutput();

private:
    std::recursive_mutex m_pybindLock;
    std::filesystem::path m_home;
    std::filesystem::path m_archive;
    mutable std::mutex m_mutex; // guards the members below
    std::vector<std::filesystem::path> m_moduleDirectories;
    std::string m_output;
};

class AnalysisEnvironment : public std::enable_shared_from_this<AnalysisEnvironment> {
public:
    // The six folders: bindings, data, user data (may be empty and set
    // later), static, interpreter home, interpreter archive.
    AnalysisEnvironment(std::filesystem::path bindings, std::filesystem::path data,
                        std::filesystem::path userData, std::filesystem::path staticDir,
                        std::filesystem::path pythonHome, std::filesystem::path pythonArchive);

    // A new analysis of the file, or null when none can be made (a null
    // file, or every analysis id in use). May be called on any thread.
    std::shared_ptr<Analysis> NewAnalysis(std::shared_ptr<File> file);

    // The path of a data file: the user data folder's copy when it exists,
    // else the data folder's (which need not exist). An absolute path, or one
    // that climbs out with "..", is refused with an empty path.
    std::filesystem::path ResolveDataPath(const std::filesystem::path& relative) const;
    // Whether the path lies inside the user data folder.
    bool IsInUserPath(const std::filesystem::path& path) const;

    // "Quorix" and, with the version, "Quorix 0.9.15".
    static std::string GetApplicationName(bool withVersion = true);

    std::shared_ptr<ZScript> GetPython() const { return m_python; }
    // The byte transforms of this environment (engine/transform), made on
    // first use by the factory the engine installs with its built-ins; null
    // when none is installed.
    std::shared_ptr<Transformer> GetTransformer();

    // Registers the engine's Python classes (AnalysisEnvironment, File and
    // its kinds, Analysis, Annotation, FileType, Selected, Note) on a module.
    // Called with Python's global lock held. The classes are made once per
    // process; a later module gets the same class objects.
    static void MakePythonBindings(pybind11::module_& module);

    std::filesystem::path GetBindingsPath() const { return m_bindings; }
    std::filesystem::path GetDataPath() const { return m_data; }
    std::filesystem::path GetUserDataPath() const;
    void SetUserDataPath(std::filesystem::path path);
    // The folder where compiled rule sets are kept between runs (made when
    // first written); empty, the default, keeps none and compiles them in
    // every process.
    std::filesystem::path GetCachePath() const;
    void SetCachePath(std::filesystem::path path);
    std::filesystem::path GetStaticPath() const { return m_static; }
    std::filesystem::path GetPythonHome() const { return m_python->GetHome(); }
    std::filesystem::path GetPythonArchive() const { return m_python->GetArchive(); }

private:
    std::filesystem::path m_bindings;
    std::filesystem::path m_data;
    std::filesystem::path m_static;
    mutable std::mutex m_mutex; // guards m_userData and m_cache
    std::filesystem::path m_userData;
    std::filesystem::path m_cache;
    std::shared_ptr<ZScript> m_python;
    std::shared_ptr<Transformer> m_transformer; // guarded by m_mutex
};

// Makes the transformer of an environment (engine/transform installs it).
using TransformerFactory = std::shared_ptr<Transformer> (*)(const std::shared_ptr<AnalysisEnvironment>& environment);
void SetTransformerFactory(TransformerFactory factory);

} // namespace zefra
