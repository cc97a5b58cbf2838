#include "gui/app/pyinterrupt.h"

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

namespace py = pybind11;

// One helper thread for the process: it takes Python's global lock for each
// request, so the threads that ask never wait for Python. It lives as long as
// the process (the interpreter is never finalised either).
class PythonInterrupter
{
public:
    static PythonInterrupter& Get()
    {
        static auto* instance = new PythonInterrupter;
        return *instance;
    }

    void Queue(std::shared_ptr<PythonInterrupt> target, std::uint64_t generation, std::string message)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back({std::move(target), generation, std::move(message)});
        }
        m_wake.notify_one();
    }

private:
    struct RequestRecord {
        std::shared_ptr<PythonInterrupt> target;
        std::uint64_t generation;
        std::string message;
    };

    PythonInterrupter()
    {
        std::thread([this] { Loop(); }).detach();
    }

    void Loop()
    {
        for (;;) {
            RequestRecord request;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_requests.empty(); });
                request = std::move(m_requests.front());
                m_requests.pop_front();
            }
            if (!Py_IsInitialized())
                continue;
            py::gil_scoped_acquire gil;
            Raise(request);
        }
    }

    // With Python's global lock held: Enter and Leave also hold it, so the
    // target cannot leave between the test and the raise.
    void Raise(const RequestRecord& request)
    {
        unsigned long threadId = 0;
        {
            std::lock_guard<std::mutex> lock(request.target->m_mutex);
            if (!request.target->m_entered || request.target->m_generation != request.generation)
                return;
            threadId = request.target->m_threadId;
        }
        try {
            PyThreadState_SetAsyncExc(threadId, ErrorType(request.message).ptr());
        } catch (const py::error_already_set&) {
            PyErr_Clear();
        }
    }

    // The raise instantiates a class without arguments, so the message is
    // the class's own: a RuntimeError subclass per message, named like its
    // base so that the script reads "RuntimeError: <message>".
    py::object ErrorType(const std::string& message)
    {
        auto found = m_types.find(message);
        if (found != m_types.end())
            return found->second;
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        scope["message"] = message;
        py::exec(R"(
class RuntimeError(RuntimeError):
    def __init__(self, *args):
        super().__init__(message)
)",
                 scope);
        py::object type = scope["RuntimeError"];
        type.attr("__module__") = "builtins";
        type.attr("__qualname__") = "RuntimeError";
        m_types.emplace(message, type);
        return type;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<RequestRecord> m_requests;
    std::map<std::string, py::object> m_types; // used with Python's lock held
};

void PythonInterrupt::Enter()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entered = true;
    m_threadId = PyThread_get_thread_ident();
    ++m_generation;
}

void PythonInterrupt::Leave()
{
    unsigned long threadId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_entered)
            return;
        m_entered = false;
        threadId = m_threadId;
        ++m_generation;
    }
    // A raise made after the protected code's last instruction is still
    // pending: drop it.
    PyThreadState_SetAsyncExc(threadId, nullptr);
}

bool PythonInterrupt::IsEntered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entered;
}

void PythonInterrupt::Request(const std::shared_ptr<PythonInterrupt>& target, const std::string& message)
{
    if (!target)
        return;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(target->m_mutex);
        if (!target->m_entered)
            return;
        generation = target->m_generation;
    }
    PythonInterrupter::Get().Queue(target, generation, message);
}
