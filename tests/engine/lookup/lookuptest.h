// What the lookup tests share: the process's interpreter, an environment
// over the shipped data folder with a temporary user data folder, and the
// local lookup server of tests/support/lookupserver.py run as threads of
// the embedded interpreter.
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/data/digest.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace lookuptest {

namespace py = pybind11;
namespace fs = std::filesystem;

// The interpreter lock, then Python's global lock.
struct [[gnu::visibility("hidden")]] Locks {
    explicit Locks(zefra::AnalysisEnvironment& env) : lock(env.GetPython()->GetPybindLock()) {}
    std::lock_guard<std::recursive_mutex> lock;
    py::gil_scoped_acquire gil;
};

inline void StartPython()
{
    if (!Py_IsInitialized())
        std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "")->GetPython()->Start({});
}

inline void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string Sha256(const std::string& bytes)
{
    return zefra::ComputeSha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).getHash();
}

// The temporary folder of a test suite's run; RemoveSuiteFolder removes it.
inline fs::path SuiteFolder(const std::string& suite)
{
    return fs::temp_directory_path() / ("quorix-" + suite + "-" + std::to_string(getpid()));
}

inline void RemoveSuiteFolder(const std::string& suite)
{
    std::error_code ignored;
    fs::remove_all(SuiteFolder(suite), ignored);
}

// A folder of its own in the suite's folder for the running test, empty at
// the start.
inline fs::path TestFolder(const std::string& suite)
{
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const fs::path folder = SuiteFolder(suite) / test->name();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    return folder;
}

// One LookupServer; made and closed under the locks.
class [[gnu::visibility("hidden")]] Server {
public:
    // `fill` gives, under the locks, the samples and the other keyword
    // arguments of LookupServer.
    Server(zefra::AnalysisEnvironment& env, const std::function<void(py::dict& samples, py::dict& arguments)>& fill)
        : m_env(&env)
    {
        Locks locks(env);
        py::dict samples;
        py::dict arguments;
        fill(samples, arguments);
        py::list path = py::module_::import("sys").attr("path");
        const std::string support = std::string(buildpaths::SourceDir()) + "/tests/support";
        if (!path.contains(support))
            path.append(support);
        m_server = py::module_::import("lookupserver").attr("LookupServer")(samples, **arguments);
        m_url = m_server.attr("url")().cast<std::string>();
    }
    ~Server()
    {
        Locks locks(*m_env);
        m_server.attr("close")();
        m_server = py::object();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& Url() const { return m_url; }
    // How many requests it answered.
    std::size_t RequestCount() const
    {
        Locks locks(*m_env);
        return py::len(m_server.attr("requests"));
    }
    // The JSON bodies posted, as Python's repr.
    std::string Posted() const
    {
        Locks locks(*m_env);
        return py::repr(m_server.attr("posted")).cast<std::string>();
    }

private:
    zefra::AnalysisEnvironment* m_env;
    py::object m_server;
    std::string m_url;
};

// The analysis log as one text, a line per entry.
inline std::string LogText(const zefra::Analysis& analysis)
{
    std::string text;
    for (const auto& entry : analysis.GetLog())
        text += entry.ToString() + "\n";
    return text;
}

} // namespace lookuptest
