/*
 * Turns C++ values into Python objects and runs a named module function with them, reporting
 * Python errors as C++ exceptions. Call takes the interpreter lock, then Python's global lock,
 * then builds a Redirection, and only then imports the module, finds the function, converts the
 * arguments and calls. The ToPython overloads run inside that sequence through the argument maker,
 * so they need the global lock. Printed text goes from the Redirection's buffer to the
 * interpreter's output, which DiscardedOutput empties.
 */
#include "gui/app/pyrunner.h"

#include "engine/core/environment.h"
#include "engine/python/python.h"

#include <wx/string.h>

#include <mutex>
#include <thread>
#include <stdexcept>

namespace py = pybind11;

namespace pyrunner {

namespace {

// Takes over a new reference from the C API. Null means that call failed with a Python error set,
// which error_already_set picks up and carries.
py::object Steal(PyObject* object)
{
    if (!object)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

} // namespace

py::object ToPython(const std::wstring& text)
{
    return Steal(PyUnicode_FromWideChar(text.data(), static_cast<Py_ssize_t>(text.size())));
}

py::object ToPython(const std::u16string& text)
{
    int byteOrder = 0; // native order, no byte-order mark expected
    return Steal(PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()),
                                       static_cast<Py_ssize_t>(text.size() * sizeof(char16_t)), "strict", &byteOrder));
}

py::object ToPython(const wxString& text)
{
    return ToPython(text.ToStdWstring());
}

py::object ToPython(const wchar_t* text)
{
    if (!text)
        return py::none();
    return ToPython(std::wstring(text));
}

// Invalid UTF-8, such as a lone byte 0xFF, throws here; inside Call it surfaces as "Python failed
// running <module>: UnicodeDecodeError: ...".
py::object ToPython(const std::string& text)
{
    return Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// Also catches string literals, which would otherwise convert to bool in preference to
// std::string.
py::object ToPython(const char* text)
{
    if (!text)
        return py::none();
    return ToPython(std::string(text));
}

py::object ToPython(std::uint64_t value)
{
    return py::int_(value);
}

py::object ToPython(bool value)
{
    return py::bool_(value);
}

py::object ToPython(py::handle object)
{
    return py::reinterpret_borrow<py::object>(object);
}

namespace {

// Puts sys.path and the two streams back and keeps what was printed. Runs on
// every way out of the call; a failure here must not replace the call's own.
class Redirection {
public:
    Redirection(zefra::ZScript& interpreter)
        : m_interpreter(interpreter), m_sys(py::module_::import("sys"))
    {
        py::list path = m_sys.attr("path");
        // A new list with the same items (copying the handle would only
        // share the live list that is extended below).
        PyObject* copy = PySequence_List(path.ptr());
        if (!copy)
            throw py::error_already_set();
        m_savedPath = py::reinterpret_steal<py::object>(copy);
        // Appended at the end, so folders already on sys.path win when two hold a module of the
        // same name.
        for (const auto& directory : interpreter.GetModuleDirectories())
            path.append(zefra::PathToPython(directory));
        m_savedStderr = m_sys.attr("stderr");
        m_savedStdout = m_sys.attr("stdout");
        m_buffer = py::module_::import("io").attr("StringIO")();
        m_sys.attr("stdout") = m_buffer;
        m_sys.attr("stderr") = m_sys.attr("stdout");
    }

    ~Redirection() { Restore(); }

    void Restore() noexcept
    {
        if (m_restored)
            return;
        // Set before the work, so that the destructor, running after an explicit Restore, does not
        // append the printed text twice.
        m_restored = true;
        try {
            m_sys.attr("path") = m_savedPath;
        } catch (const py::error_already_set&) {
        }
        try {
            // Must come before the streams are put back, because the buffer is reached through
            // sys.stdout.
            const std::string text = m_sys.attr("stdout").attr("getvalue")().cast<std::string>();
            m_interpreter.AppendOutput(text);
        } catch (const std::exception&) {
            // A called function replaced sys.stdout with something else: what
            // it printed is not ours to take.
            PyErr_Clear();
        }
        try {
            m_sys.attr("stdout") = m_savedStdout;
            m_sys.attr("stderr") = m_savedStderr;
        } catch (const py::error_already_set&) {
        }
    }

private:
    zefra::ZScript& m_interpreter;
    py::module_ m_sys;
    py::object m_savedPath;
    py::object m_savedStderr;
    py::object m_savedStdout;
    py::object m_buffer;
    bool m_restored = false;
};

} // namespace

py::object Call(zefra::ZScript& interpreter, const std::string& module, const std::string& function,
                const std::function<py::tuple()>& makeArguments)
{
    // Bounded on the window's thread: a busy interpreter is refused there.
    const auto lock = interpreter.Lock();
    // Taken second: a thread that held the global lock while waiting for the interpreter lock
    // could deadlock with one that takes them in this order.
    py::gil_scoped_acquire gil;

    // Declared after both locks, so it is destroyed first and its Python objects are released
    // while the locks are still held.
    Redirection redirection(interpreter);
    py::object result = py::none();
    std::string failure;
    try {
        py::object imported = py::module_::import(module.c_str());
        py::object callable = imported.attr(function.c_str());
        if (!PyCallable_Check(callable.ptr())) {
            const std::string type = py::str(py::type::handle_of(callable).attr("__name__"));
            redirection.Restore();
            // Neither catch below matches type_error, so it reaches the caller without the "Python
            // failed running" prefix.
            throw py::type_error("Object of type '" + type + "' is not an instance of 'function'");
        }
        py::tuple arguments = makeArguments();
        result = callable(*arguments);
    } catch (const py::error_already_set& e) {
        failure = e.what(); // the exception as pybind11 renders it, traceback included
    } catch (const py::cast_error& e) {
        failure = std::string("TypeError: ") + e.what(); // an argument had no Python form
    }
    if (!failure.empty()) {
        redirection.Restore();
        PyErr_Clear();
        throw std::runtime_error("Python failed running " + module + ": " + failure);
    }
    redirection.Restore();
    return result;
}

} // namespace pyrunner

const char* const kInterpreterBusy = "A python script is running: this is done again when it has finished";
const char* const kScriptRunning = "A python script is still running.\n\nTo stop it, press the stop button of the "
                                   "script view (the run button shows a stop sign while a script runs).";

std::unique_lock<std::recursive_mutex> TryLockInterpreter(zefra::ZScript& interpreter,
                                                          std::chrono::milliseconds patience)
{
    return interpreter.TryLock(patience);
}

DiscardedOutput::~DiscardedOutput()
{
    // Drops whatever has gathered by now, so the object must outlive the call whose text is
    // unwanted.
    m_interpreter.TakeOutput();
}
