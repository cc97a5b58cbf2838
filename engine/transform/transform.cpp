// The transformer: the catalogue of the `transforms` package of the data
// folder (data/transforms/__init__.py loads it, with the user's file) and
// the runs of its classes.
//
// Locks: the catalogue, the user errors and the class objects are kept in
// State under State::mutex, which is never held while Python runs, so the
// catalogue answers at once while a transform runs on another thread. Every
// call into Python holds the interpreter lock and then Python's global lock
// (engine/zefra.h); the cancel watcher takes only the global lock, for the
// moment of raising its exception (engine/python/watch.h).
#include "engine/transform/transform.h"

#include "engine/core/environment.h"
#include "engine/core/text.h"
#include "engine/python/boundedcall.h"
#include "engine/python/python.h"
#include "engine/python/pytext.h"
#include "engine/python/watch.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

namespace py = pybind11;

namespace zefra {

namespace {

constexpr const char* kPackage = "transforms";
// The module name of the user's file: not within the package, so that it
// never shadows one of the package's modules.
constexpr const char* kUserModule = "quorix_user_transforms";

// How long loading the built-in catalogue may take, and the user's file.
constexpr std::chrono::seconds kLoadTimeLimit{10};
constexpr std::chrono::seconds kUserLoadTimeLimit{5};

// The exception the cancel watcher raises in a running step: a
// BaseException, so that a transform's `except Exception` does not swallow
// it. Made under the interpreter lock, which every caller holds, and kept
// for the life of the process (the interpreter is never finalised).
PyObject* CancelException()
{
    static PyObject* exception = nullptr;
    if (!exception) {
        exception = PyErr_NewException("quorix_transforms.Cancelled", PyExc_BaseException, nullptr);
        if (!exception)
            throw py::error_already_set();
    }
    return exception;
}

// The Python objects of one loaded catalogue: the transform classes by name
// and the package's OutputTooLarge. A run keeps them while a reload replaces
// them, so they may be let go on any thread: that is done under both locks,
// and not at all once the interpreter is gone.
struct PythonClasses {
    std::shared_ptr<ZScript> python;
    std::unordered_map<std::string, py::object> byName;
    py::object outputTooLarge;

    explicit PythonClasses(std::shared_ptr<ZScript> interpreter) : python(std::move(interpreter)) {}
    PythonClasses(const PythonClasses&) = delete;
    PythonClasses& operator=(const PythonClasses&) = delete;

    ~PythonClasses()
    {
        if (!Py_IsInitialized()) {
            for (auto& [name, cls] : byName)
                cls.release();
            outputTooLarge.release();
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(python->GetPybindLock());
        py::gil_scoped_acquire gil;
        byName.clear();
        outputTooLarge = py::object();
    }
};

// The data folder first on sys.path and the interpreter's module
// directories after the rest, for the length of one call into the package;
// then sys.path is as before.
class SearchPath {
public:
    SearchPath(const std::filesystem::path& data, const std::vector<std::filesystem::path>& modules)
        : m_sys(py::module_::import("sys"))
    {
        py::list path = m_sys.attr("path");
        // A new list with the same items (the live list is changed below).
        PyObject* copy = PySequence_List(path.ptr());
        if (!copy)
            throw py::error_already_set();
        m_saved = py::reinterpret_steal<py::object>(copy);
        if (!data.empty())
            path.insert(0, PathToPython(data));
        for (const auto& directory : modules)
            path.append(PathToPython(directory));
    }

    ~SearchPath()
    {
        // Runs while an error may be set: keep it aside.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetAttrString(m_sys.ptr(), "path", m_saved.ptr()) != 0)
            PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

private:
    py::module_ m_sys;
    py::object m_saved;
};

std::wstring WideOf(py::handle text)
{
    return ConvertFromUtf8Lossy(Utf8Of(text));
}

std::string OutputTooLargeText(const std::string& name, std::uint64_t limit)
{
    return "output of '" + name + "' is larger than the memory guard (" + std::to_string(limit) + " bytes)";
}

const char* KindName(std::size_t alternative)
{
    static const char* const kNames[] = {"a flag", "a number", "an integer", "bytes", "text"};
    return alternative < std::size(kNames) ? kNames[alternative] : "a value";
}

// The value alternative a parameter kind takes.
std::size_t AlternativeOf(std::int32_t kind)
{
    switch (kind) {
    case TransformParameter::FLAG: return 0;
    case TransformParameter::NUMBER: return 1;
    case TransformParameter::INTEGER: return 2;
    case TransformParameter::BYTES: return 3;
    default: return 4; // CODE, CHOICE
    }
}

// The values of a run by parameter, defaults for those not given; throws
// std::invalid_argument naming the parameter for a value of the wrong kind.
std::vector<TransformValue> CheckValues(const TransformInfo& info, const std::vector<TransformValue>& values)
{
    if (values.size() > info.parameters.size())
        throw std::invalid_argument(info.name + ": " + std::to_string(values.size()) + " values given, it takes " +
                                    std::to_string(info.parameters.size()));
    std::vector<TransformValue> out;
    for (std::size_t i = 0; i < info.parameters.size(); ++i) {
        const TransformParameter& parameter = *info.parameters[i];
        if (i >= values.size()) {
            out.push_back(parameter.defaultValue);
            continue;
        }
        const std::size_t expected = AlternativeOf(parameter.kind);
        if (values[i].index() != expected)
            throw std::invalid_argument(info.name + ": parameter '" + parameter.name + "' takes " +
                                        KindName(expected) + ", not " + KindName(values[i].index()));
        if (parameter.kind == TransformParameter::CHOICE) {
            const std::string choice = ConvertToUtf8(std::get<std::wstring>(values[i]));
            if (std::find(parameter.choices.begin(), parameter.choices.end(), choice) == parameter.choices.end())
                throw std::invalid_argument(info.name + ": '" + choice + "' is not a choice of parameter '" +
                                            parameter.name + "'");
        }
        out.push_back(values[i]);
    }
    return out;
}

py::object ToPython(const TransformValue& value)
{
    switch (value.index()) {
    case 0: return py::bool_(std::get<bool>(value));
    case 1: return py::float_(static_cast<double>(std::get<float>(value)));
    case 2: return py::int_(std::get<std::int64_t>(value));
    case 3: {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    default: return WideToPython(std::get<std::wstring>(value));
    }
}

// A default value from the loader, of the alternative of its kind.
TransformValue DefaultFromPython(std::int32_t kind, py::handle value)
{
    switch (kind) {
    case TransformParameter::FLAG: return PyObject_IsTrue(value.ptr()) == 1;
    case TransformParameter::INTEGER: return value.cast<std::int64_t>();
    case TransformParameter::NUMBER: return static_cast<float>(value.cast<double>());
    case TransformParameter::BYTES: return BytesFromPython(value);
    case TransformParameter::CODE:
    case TransformParameter::CHOICE: return WideOf(value);
    default: throw std::runtime_error("unknown parameter kind " + std::to_string(kind));
    }
}

struct Loaded {
    std::vector<TransformInfo> catalogue;
    std::vector<std::string> errors;
    std::shared_ptr<PythonClasses> classes;
};

// Adds a loader's answer (entries, errors) to the catalogue; an entry whose
// name is taken already is left out.
void ReadCatalogue(const py::object& result, Loaded& loaded)
{
    try {
        py::tuple pair = result.cast<py::tuple>();
        for (py::handle error : py::list(pair[1]))
            loaded.errors.push_back(Utf8Of(error));
        for (py::handle item : py::list(pair[0])) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            if (entry.size() != 8)
                throw std::runtime_error("an entry of " + std::to_string(entry.size()) + " items");
            TransformInfo info;
            info.source = PathFromPython(entry[0].cast<py::str>());
            info.className = Utf8Of(entry[1]);
            info.name = Utf8Of(entry[2]);
            info.category = Utf8Of(entry[3]);
            info.description = Utf8Of(entry[4]);
            info.icon = Utf8Of(entry[5]);
            for (py::handle p : py::list(entry[6])) {
                py::tuple fields = py::reinterpret_borrow<py::tuple>(p);
                auto parameter = std::make_shared<TransformParameter>();
                parameter->name = Utf8Of(fields[0]);
                parameter->kind = fields[1].cast<std::int32_t>();
                for (py::handle choice : py::list(fields[2]))
                    parameter->choices.push_back(Utf8Of(choice));
                parameter->defaultValue = DefaultFromPython(parameter->kind, fields[3]);
                info.parameters.push_back(std::move(parameter));
            }
            // The loader keeps the first of a name; so does the catalogue.
            if (!loaded.classes->byName.emplace(info.name, py::reinterpret_borrow<py::object>(entry[7])).second)
                continue;
            loaded.catalogue.push_back(std::move(info));
        }
    } catch (const py::error_already_set& e) {
        throw std::runtime_error("the transforms package answered a malformed catalogue: " + PythonErrorText(e));
    } catch (const py::cast_error& e) {
        throw std::runtime_error(std::string("the transforms package answered a malformed catalogue: ") + e.what());
    }
}

// Reads the package and the user's file again. Called with both locks held.
Loaded LoadCatalogue(const std::shared_ptr<ZScript>& python, const std::filesystem::path& data,
                     const std::filesystem::path& userFile)
{
    SearchPath searchPath(data, python->GetModuleDirectories());
    py::module_ sys = py::module_::import("sys");
    py::dict modules = sys.attr("modules");
    // Every file is read again: the package, its modules and the user's file.
    const std::string prefix = std::string(kPackage) + ".";
    std::vector<py::object> stale;
    for (auto [key, module] : modules) {
        if (!py::isinstance<py::str>(key))
            continue;
        const std::string name = Utf8Of(key);
        if (name == kPackage || name.rfind(prefix, 0) == 0 || name == kUserModule)
            stale.push_back(py::reinterpret_borrow<py::object>(key));
    }
    for (const auto& key : stale)
        if (PyDict_DelItem(modules.ptr(), key.ptr()) != 0)
            PyErr_Clear();
    py::module_::import("importlib").attr("invalidate_caches")();

    py::object package;
    try {
        package = py::module_::import(kPackage);
    } catch (const py::error_already_set& e) {
        throw std::runtime_error("the transforms package cannot be imported: " + PythonErrorText(e));
    }
    // Only the data folder's package counts, not one of the same name found
    // elsewhere on sys.path when the data folder has none.
    std::error_code ec;
    const py::object file = py::getattr(package, "__file__", py::none());
    const auto expected = std::filesystem::weakly_canonical(data / kPackage, ec);
    if (!py::isinstance<py::str>(file) ||
        std::filesystem::weakly_canonical(PathFromPython(file.cast<py::str>()).parent_path(), ec) != expected)
        throw std::runtime_error("the transforms package cannot be imported: " + (data / kPackage).string() +
                                 " holds none");

    Loaded loaded;
    loaded.classes = std::make_shared<PythonClasses>(python);
    loaded.classes->outputTooLarge = py::getattr(package, "OutputTooLarge", py::none());
    const py::object loadBuiltins = py::getattr(package, "load_builtins", py::none());
    const py::object loadUser = py::getattr(package, "load_user", py::none());
    if (!PyCallable_Check(loadBuiltins.ptr()) || !PyCallable_Check(loadUser.ptr()))
        throw std::runtime_error("the transforms package has no catalogue loader");
    py::object builtins;
    {
        // The package's own modules: a loop in them must not hang the program.
        PythonWatch watch(CancelException(), PythonWatch::Clock::now() + kLoadTimeLimit);
        try {
            builtins = loadBuiltins();
        } catch (const py::error_already_set& e) {
            watch.Stop();
            if (watch.Fired())
                throw std::runtime_error("loading the transforms took longer than " +
                                         std::to_string(kLoadTimeLimit.count()) + " s: a module of the package "
                                         "does not finish");
            throw std::runtime_error("the transforms package cannot load its catalogue: " + PythonErrorText(e));
        }
        watch.Stop();
        if (watch.Fired())
            throw std::runtime_error("loading the transforms took longer than " +
                                     std::to_string(kLoadTimeLimit.count()) + " s");
    }
    ReadCatalogue(builtins, loaded);
    if (!userFile.empty()) {
        // The user's file runs as it loads: off this thread (the window's,
        // often) and with a time limit, so that a file that hangs or fails
        // costs only its own transforms.
        // The built-in entries, whose names the user's may not take again
        // (read once already, so the shape holds).
        const py::list taken(builtins.cast<py::tuple>()[0]);
        const py::object path = PathToPython(userFile);
        try {
            ReadCatalogue(CallWithTimeLimit([loadUser, path, taken] { return loadUser(path, kUserModule, taken); },
                                            kUserLoadTimeLimit),
                          loaded);
        } catch (const PythonTimeLimit& e) {
            loaded.errors.push_back(userFile.string() + ":1: " + e.what() +
                                    " while loading: its transforms are left out");
        } catch (const py::error_already_set& e) {
            loaded.errors.push_back(userFile.string() + ":1: " + PythonErrorText(e));
        }
    }
    return loaded;
}


} // namespace

struct Transformer::State {
    mutable std::mutex mutex; // guards the members below
    bool loaded = false;
    std::vector<TransformInfo> catalogue;
    std::vector<std::string> errors;
    std::shared_ptr<PythonClasses> classes;

    // The entry of a name, or null; call with the mutex held.
    const TransformInfo* Find(const std::string& name) const
    {
        for (const auto& info : catalogue)
            if (info.name == name)
                return &info;
        return nullptr;
    }
};

void TransformChain::Add(std::string name, std::vector<TransformValue> values, bool disabled)
{
    m_links.push_back({std::move(name), std::move(values), disabled});
}

Transformer::Transformer(const std::shared_ptr<AnalysisEnvironment>& environment)
    : m_environment(environment), m_state(std::make_unique<State>())
{
}

Transformer::~Transformer() = default;

std::vector<TransformInfo> Transformer::GetAvailableTransforms(bool reload)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->loaded && !reload)
            return m_state->catalogue;
    }
    const auto environment = m_environment.lock();
    const auto python = environment ? environment->GetPython() : nullptr;
    if (!python || !Py_IsInitialized())
        throw std::runtime_error("the transforms cannot be loaded: no Python interpreter runs");

    // Bounded on a thread that may not wait for it (the window's).
    const auto pythonLock = python->Lock();
    py::gil_scoped_acquire gil;
    if (!reload) {
        // Another thread may have loaded it while this one waited.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->loaded)
            return m_state->catalogue;
    }
    Loaded loaded = LoadCatalogue(python, environment->GetDataPath(), GetUserTransformFile());
    std::vector<TransformInfo> result = loaded.catalogue;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->catalogue.swap(loaded.catalogue);
        m_state->errors.swap(loaded.errors);
        m_state->classes.swap(loaded.classes);
        m_state->loaded = true;
    }
    // The previous classes are let go here, with both locks still held.
    return result;
}

std::vector<std::string> Transformer::GetUserErrors() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->errors;
}

std::filesystem::path Transformer::GetUserTransformFile() const
{
    const auto environment = m_environment.lock();
    if (!environment)
        return {};
    const std::filesystem::path folder = environment->GetUserDataPath();
    if (folder.empty())
        return {};
    return folder / "transforms" / "my_transforms.py";
}

TransformInfo Transformer::GetTransform(const std::string& name)
{
    if (!name.empty()) {
        bool loaded = false;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (const TransformInfo* info = m_state->Find(name))
                return *info;
            loaded = m_state->loaded;
        }
        if (!loaded) {
            GetAvailableTransforms(false);
            std::lock_guard<std::mutex> lock(m_state->mutex);
            if (const TransformInfo* info = m_state->Find(name))
                return *info;
        }
    }
    throw std::invalid_argument("unknown transform '" + name + "'");
}

std::string Transformer::Transform(const std::uint8_t* data, std::size_t size, const std::string& name,
                                   const std::vector<TransformValue>& values, const TransformLimits& limits)
{
    const std::shared_ptr<TransformCancel>& cancel = limits.cancel;
    if (cancel && cancel->IsCancelled())
        throw TransformCancelled();
    GetTransform(name); // loads the catalogue, or throws for an unknown name
    // The entry and the classes of one load (a reload may come in between).
    TransformInfo info;
    std::shared_ptr<PythonClasses> classes;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const TransformInfo* entry = m_state->Find(name);
        if (!entry)
            throw std::invalid_argument("unknown transform '" + name + "'");
        info = *entry;
        classes = m_state->classes;
    }
    const std::vector<TransformValue> arguments = CheckValues(info, values);
    const auto environment = m_environment.lock();
    const auto python = environment ? environment->GetPython() : nullptr;
    if (!classes || !python || !Py_IsInitialized())
        throw std::runtime_error(name + ": no Python interpreter runs");

    const auto pythonLock = python->Lock();
    py::gil_scoped_acquire gil;
    const auto found = classes->byName.find(name);
    if (found == classes->byName.end())
        throw std::invalid_argument("unknown transform '" + name + "'");
    SearchPath searchPath(environment->GetDataPath(), python->GetModuleDirectories());

    py::object input = py::bytes(reinterpret_cast<const char*>(size ? data : nullptr), size);
    py::dict kwargs;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        kwargs[py::str(info.parameters[i]->name)] = ToPython(arguments[i]);

    std::optional<PythonWatch> watch;
    if (cancel)
        watch.emplace(CancelException(), std::nullopt, [cancel] { return cancel->IsCancelled(); });
    const auto stopped = [&] {
        if (!watch)
            return false;
        watch->Stop();
        return watch->Fired();
    };
    py::object result;
    try {
        py::object instance = found->second();
        instance.attr("max_output") = py::int_(limits.maxOutput);
        result = instance.attr("run")(input, **kwargs);
    } catch (const py::error_already_set& e) {
        if (stopped() || e.matches(CancelException()))
            throw TransformCancelled();
        if (limits.maxOutput && classes->outputTooLarge && PyType_Check(classes->outputTooLarge.ptr()) &&
            e.matches(classes->outputTooLarge))
            throw std::runtime_error(OutputTooLargeText(name, limits.maxOutput));
        throw std::runtime_error(name + ": " + PythonErrorText(e));
    }
    // A step that caught the interruption and went on was still cancelled.
    if (stopped())
        throw TransformCancelled();

    if (!PyBytes_Check(result.ptr()) && !PyByteArray_Check(result.ptr()) && !PyMemoryView_Check(result.ptr()))
        throw std::runtime_error(name + ": run returned " + Utf8Of(py::type::handle_of(result).attr("__name__")) +
                                 ", not bytes");
    Py_buffer view;
    if (PyObject_GetBuffer(result.ptr(), &view, PyBUF_SIMPLE) != 0) {
        py::error_already_set e;
        throw std::runtime_error(name + ": " + PythonErrorText(e));
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const auto length = static_cast<std::uint64_t>(view.len);
    if (limits.maxOutput && length > limits.maxOutput)
        throw std::runtime_error(OutputTooLargeText(name, limits.maxOutput));
    return std::string(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
}

std::string Transformer::ChainTransform(const std::uint8_t* data, std::size_t size, const TransformChain& chain,
                                        const TransformLimits& limits)
{
    std::string current(reinterpret_cast<const char*>(size ? data : nullptr), size);
    const auto& links = chain.GetLinks();
    for (std::size_t i = 0; i < links.size(); ++i) {
        const TransformChain::Link& link = links[i];
        if (!link.IsEnabled())
            continue;
        if (limits.cancel && limits.cancel->IsCancelled())
            throw TransformCancelled();
        const std::string step = "step " + std::to_string(i + 1) + ": ";
        try {
            current = Transform(reinterpret_cast<const std::uint8_t*>(current.data()), current.size(), link.name,
                                link.values, limits);
        } catch (const TransformCancelled&) {
            throw;
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(step + e.what());
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(step + e.what());
        }
    }
    return current;
}

std::shared_ptr<Transformer> MakeTransformer(const std::shared_ptr<AnalysisEnvironment>& environment)
{
    return std::make_shared<Transformer>(environment);
}

} // namespace zefra
