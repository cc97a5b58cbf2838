// One call into a module of the data folders, under the interpreter lock
// rule (engine/zefra.h): the environment's interpreter lock, then Python's
// global lock, and sys.path with the data folder first and the
// interpreter's module directories after the rest, for as long as the call
// object lives. Private to the lookup layer; include only from sources that
// use pybind11.
#pragma once

#include "engine/python/pytext.h"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zefra {

class AnalysisEnvironment;
class ZScript;

// Hidden like pybind11's own types, which it holds.
class [[gnu::visibility("hidden")]] DataModuleCall {
public:
    // Waits for the interpreter lock (call it only where the rule allows:
    // the thread that called Run, or a thread of no run). Throws
    // std::runtime_error when the interpreter does not run.
    explicit DataModuleCall(AnalysisEnvironment& environment);
    ~DataModuleCall();
    DataModuleCall(const DataModuleCall&) = delete;
    DataModuleCall& operator=(const DataModuleCall&) = delete;

    // The module `name` of the data folder (a package or a file). A module
    // of that name imported from elsewhere is dropped and imported again;
    // one found outside the data folder is refused. Throws
    // std::runtime_error "the <name> package cannot be loaded: <why>".
    pybind11::object Import(const std::string& name);

    // The data folder and the user data folder as str ("" when unset).
    pybind11::str DataDir() const;
    pybind11::str UserDataDir() const;

private:
    std::shared_ptr<ZScript> m_python;
    std::filesystem::path m_data;
    std::filesystem::path m_userData;
    std::unique_lock<std::recursive_mutex> m_lock;
    std::optional<pybind11::gil_scoped_acquire> m_gil;
    pybind11::object m_savedPath; // sys.path as it was
};

} // namespace zefra
