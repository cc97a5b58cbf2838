/*
 * Routes calls for Python and byte transforms to functions installed at run time, and keeps the
 * folders and script output that go with them. Both lookups run EnsureBuiltins first. The Python
 * table is then copied under its own mutex and called through the copy after that mutex is
 * released. Two kinds of lock appear: a recursive one for the interpreter, waited for according to
 * the calling thread's patience, and plain mutexes held briefly around members, whose getters
 * return copies.
 */
#include "engine/core/environment.h"

#include "engine/core/analysis.h"
#include "engine/core/builtins.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>

namespace zefra {

namespace {

// A function-local static is built on first use, so a setter called during static initialisation
// finds a ready mutex.
std::mutex& PythonSupportMutex()
{
    static std::mutex mutex;
    return mutex;
}

PythonSupport& InstalledPythonSupport()
{
    static PythonSupport support;
    return support;
}

PythonSupport GetPythonSupport()
{
    // Runs before the lock is taken: the mutex is not recursive, so an installer that calls
    // SetPythonSupport on this thread would deadlock under it.
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(PythonSupportMutex());
    return InstalledPythonSupport();
}

// Null means that no factory is installed; GetTransformer then creates nothing.
std::atomic<TransformerFactory> g_transformerFactory{nullptr};

} // namespace

void SetTransformerFactory(TransformerFactory factory)
{
    g_transformerFactory.store(factory);
}

void SetPythonSupport(PythonSupport support)
{
    std::lock_guard<std::mutex> lock(PythonSupportMutex());
    // Replaces the whole table, so a slot left null in `support` becomes unavailable. Calls
    // already running keep the copy they took.
    InstalledPythonSupport() = support;
}

namespace {

// Each thread starts without a value, so a bound set on one thread leaves the waiting of the
// others unchanged.
thread_local std::optional<std::chrono::milliseconds> t_interpreterPatience;

} // namespace

void SetInterpreterPatience(std::optional<std::chrono::milliseconds> patience)
{
    t_interpreterPatience = patience;
}

std::optional<std::chrono::milliseconds> GetInterpreterPatience()
{
    return t_interpreterPatience;
}

std::unique_lock<std::recursive_mutex> ZScript::Lock()
{
    if (!t_interpreterPatience)
        return std::unique_lock<std::recursive_mutex>(m_pybindLock);
    std::unique_lock<std::recursive_mutex> lock = TryLock(*t_interpreterPatience);
    if (!lock.owns_lock())
        throw InterpreterBusy();
    return lock;
}

// The first attempt comes before the deadline is computed, so even a patience of zero gets a free
// lock. After that it polls, because std::recursive_mutex has no timed wait.
std::unique_lock<std::recursive_mutex> ZScript::TryLock(std::chrono::milliseconds patience)
{
    std::unique_lock<std::recursive_mutex> lock(m_pybindLock, std::try_to_lock);
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < giveUp) {
        // The deadline is tested before the sleep, so the wait can overrun it by a step: with a
        // patience of 25 ms the attempts fall at about 0, 10, 20 and 30 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.try_lock();
    }
    return lock;
}

ZScript::ZScript(std::filesystem::path home, std::filesystem::path archive)
    : m_home(std::move(home)), m_archive(std::move(archive))
{
}

bool ZScript::Start(const std::vector<std::filesystem::path>& paths)
{
    const PythonSupport support = GetPythonSupport();
    if (!support.start)
        throw std::runtime_error("Python cannot start: the engine has no interpreter");
    return support.start(*this, paths);
}

std::vector<std::filesystem::path> ZScript::GetModuleDirectories() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_moduleDirectories;
}

void ZScript::SetModuleDirectories(std::vector<std::filesystem::path> directories)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_moduleDirectories = std::move(directories);
}

std::size_t ZScript::ForgetDataModules()
{
    const PythonSupport support = GetPythonSupport();
    if (!support.forgetModules)
        return 0;
    // A single attempt that ignores the thread's patience. The lock is recursive, so a thread that
    // already holds it still gets through.
    std::unique_lock<std::recursive_mutex> lock(m_pybindLock, std::try_to_lock);
    return lock.owns_lock() ? support.forgetModules(*this) : 0;
}

bool ZScript::RunScript(const std::filesystem::path& path, const std::vector<std::wstring>& argv,
                        const pybind11::dict& globals, bool exitIsError)
{
    const PythonSupport support = GetPythonSupport();
    if (!support.runScript)
        throw std::runtime_error("Python cannot run scripts: the engine has no interpreter");
    return support.runScript(*this, path, argv, globals, exitIsError);
}

void ZScript::AppendOutput(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output += text;
}

std::string ZScript::GetOutput() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

std::string ZScript::TakeOutput()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    // Taking and emptying under one lock puts text from a concurrent AppendOutput either in this
    // result or in the next one, never in both.
    out.swap(m_output);
    return out;
}

AnalysisEnvironment::AnalysisEnvironment(std::filesystem::path bindings, std::filesystem::path data,
                                         std::filesystem::path userData, std::filesystem::path staticDir,
                                         std::filesystem::path pythonHome, std::filesystem::path pythonArchive)
    : m_bindings(std::move(bindings)), m_data(std::move(data)), m_static(std::move(staticDir)),
      m_userData(std::move(userData)),
      m_python(std::make_shared<ZScript>(std::move(pythonHome), std::move(pythonArchive)))
{
}

void AnalysisEnvironment::MakePythonBindings(pybind11::module_& module)
{
    const PythonSupport support = GetPythonSupport();
    if (!support.bind)
        throw std::runtime_error("the engine has no Python classes");
    support.bind(module);
}

std::shared_ptr<Analysis> AnalysisEnvironment::NewAnalysis(std::shared_ptr<File> file)
{
    if (!file)
        return nullptr;
    try {
        // weak_from_this().lock() gives null when no shared_ptr owns the environment, where
        // shared_from_this would throw.
        return std::make_shared<Analysis>(std::move(file), weak_from_this().lock());
    } catch (const std::exception&) {
        return nullptr; // no free analysis id
    }
}

namespace {
// A relative path that stays inside the folder it is joined to.
bool IsContainedRelative(const std::filesystem::path& p)
{
    if (p.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
        return false;
    int depth = 0;
    // Normalising first folds inner steps, so "a/../b" becomes "b" and passes, while "a/../../b"
    // becomes "../b", takes the depth to -1 and is refused.
    for (const auto& part : p.lexically_normal()) {
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}
} // namespace

std::filesystem::path AnalysisEnvironment::ResolveDataPath(const std::filesystem::path& relative) const
{
    if (!IsContainedRelative(relative))
        return {};
    const std::filesystem::path user = GetUserDataPath();
    if (!user.empty()) {
        std::error_code ec;
        const auto candidate = user / relative;
        // With the error code, a failed lookup counts as not found and falls back to the data
        // folder instead of throwing.
        if (std::filesystem::exists(candidate, ec))
            return candidate.lexically_normal();
    }
    return (m_data / relative).lexically_normal();
}

bool AnalysisEnvironment::IsInUserPath(const std::filesystem::path& path) const
{
    const std::filesystem::path user = GetUserDataPath();
    if (user.empty() || path.empty())
        return false;
    std::error_code ec;
    // Both paths are made canonical, with links resolved in the part that exists, so that the
    // textual comparison below compares like with like.
    const auto base = std::filesystem::weakly_canonical(user, ec);
    if (ec)
        return false;
    const auto full = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    const auto rel = full.lexically_relative(base);
    // For the base "/u/data", "/u/data/x" gives "x" and is inside; "/u/other" gives "../other" and
    // is not. The folder itself gives "." and counts as inside.
    return !rel.empty() && *rel.begin() != "..";
}

std::string AnalysisEnvironment::GetApplicationName(bool withVersion)
{
    std::string name = "Quorix";
    if (withVersion)
        name += " " QUORIX_VERSION;
    return name;
}

std::filesystem::path AnalysisEnvironment::GetUserDataPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_userData;
}

void AnalysisEnvironment::SetUserDataPath(std::filesystem::path path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userData = std::move(path);
}

std::filesystem::path AnalysisEnvironment::GetCachePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cache;
}

void AnalysisEnvironment::SetCachePath(std::filesystem::path path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cache = std::move(path);
}

std::shared_ptr<Transformer> AnalysisEnvironment::GetTransformer()
{
    EnsureBuiltins();
    const TransformerFactory factory = g_transformerFactory.load();
    // Held across the factory call so that two threads cannot both create one. The factory must
    // therefore not call the user data or cache path accessors of this environment, which lock the
    // same mutex. A null result is not remembered: the next call tries again.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_transformer && factory)
        m_transformer = factory(weak_from_this().lock());
    return m_transformer;
}

} // namespace zefra
