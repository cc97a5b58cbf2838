// Python code of the user's (a module of the user data folder: its
// transforms, its types) run with a time limit, off the thread that asked.
//
// The code runs on a helper thread of its own, which holds Python's global
// lock while it runs and nothing else; the thread that asked keeps the
// interpreter lock and waits for the helper with the global lock released.
// At the limit a watcher (python/watch.h) raises an exception in the helper
// at its next Python instruction. A helper stuck in a native call (a sleep,
// a blocking read), which no exception reaches, is left to end on its own,
// outside the interpreter lock, and whatever it makes is dropped. So the
// caller waits at most the limit and a short grace, and the interpreter is
// free again afterwards.
//
// Include only from sources that use pybind11.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace zefra {

// Thrown when the code did not finish within its limit.
class PythonTimeLimit : public std::runtime_error {
public:
    explicit PythonTimeLimit(std::chrono::milliseconds limit);
};

// Calls `work` on a helper thread and answers what it answered. Call with
// the interpreter lock and Python's global lock held; `work` runs with the
// global lock only, and its captures are let go on the helper thread under
// that lock. Rethrows what `work` threw (a Python error as
// pybind11::error_already_set); throws PythonTimeLimit when the limit
// passed, also when the code caught the interruption and went on.
pybind11::object CallWithTimeLimit(std::function<pybind11::object()> work, std::chrono::milliseconds limit);

} // namespace zefra
