// Calls a named function of a Python module that the data folders supply
// (the script lister, the calculator, the code editor's syntax check, the
// download dialog, the intelligence provider button).
//
// While the call runs, the interpreter's module directories are appended to
// sys.path, and sys.stdout and sys.stderr both write into one buffer that is
// appended to the interpreter's output text afterwards; then all three are
// as before, whether the call succeeded or not.
//
// Locks: hold the interpreter's GetPybindLock and then Python's global lock
// around the call and around every use of its result (a Python object). The
// routine takes both itself as well; both are re-entrant. It waits for the
// first no longer than the calling thread's patience (core/environment.h:
// the window's thread has one) and throws zefra::InterpreterBusy, a
// std::runtime_error, when it did not come.
//
// Failures: a Python error while importing, looking up the function,
// converting the arguments or calling it throws std::runtime_error
// "Python failed running <module>: <rendered Python exception>". An
// attribute that is not callable throws pybind11::type_error "Object of type
// '<type>' is not an instance of 'function'".
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

class wxString;

namespace zefra {
class ZScript;
}

namespace pyrunner {

// The front end's values as Python values.
pybind11::object ToPython(const std::wstring& text);      // one code point per wchar_t
pybind11::object ToPython(const std::u16string& text);    // UTF-16, surrogate pairs decoded
pybind11::object ToPython(const wxString& text);
pybind11::object ToPython(const wchar_t* text);           // null: None
pybind11::object ToPython(const std::string& text);       // UTF-8
pybind11::object ToPython(const char* text);              // UTF-8; null: None
pybind11::object ToPython(std::uint64_t value);
pybind11::object ToPython(bool value);
pybind11::object ToPython(pybind11::handle object);       // unchanged, a new reference
// An engine object by shared pointer: its Python wrapper, sharing ownership.
template <class T>
pybind11::object ToPython(const std::shared_ptr<T>& object)
{
    return pybind11::cast(object);
}

// The routine itself, given a maker of the argument tuple (run after the
// function was found, so that its failures are reported like the call's).
pybind11::object Call(zefra::ZScript& interpreter, const std::string& module, const std::string& function,
                      const std::function<pybind11::tuple()>& makeArguments);

} // namespace pyrunner

// The interpreter lock for callers on the GUI thread: owned when it was
// free, else not owned. A script holds the lock for its whole run, so the
// GUI thread never waits for it: a caller that does not get it says so
// (kInterpreterBusy) and tries again later.
// `patience` lets a one-shot command wait a little for a short use by the
// analysis (its Python computations take the lock too) before giving up.
std::unique_lock<std::recursive_mutex> TryLockInterpreter(zefra::ZScript& interpreter,
                                                          std::chrono::milliseconds patience = {});
extern const char* const kInterpreterBusy;
// What a command that a running script refuses tells the user: that a
// script runs, and how to stop it.
extern const char* const kScriptRunning;

// Empties the interpreter's output text when it goes out of scope: for
// callers that show nothing of what the function printed (the text would
// otherwise grow at every call).
class DiscardedOutput
{
public:
    explicit DiscardedOutput(zefra::ZScript& interpreter) : m_interpreter(interpreter) {}
    ~DiscardedOutput();
    DiscardedOutput(const DiscardedOutput&) = delete;
    DiscardedOutput& operator=(const DiscardedOutput&) = delete;

private:
    zefra::ZScript& m_interpreter;
};

// Calls module.function(arguments...) with positional arguments only and
// returns its result (None included). See the top of this file.
template <class... Args>
pybind11::object RunPythonFunction(zefra::ZScript& interpreter, const std::string& module, const std::string& function,
                                   const Args&... arguments)
{
    return pyrunner::Call(interpreter, module, function, [&]() {
        return pybind11::make_tuple(pyrunner::ToPython(arguments)...);
    });
}
