#include "engine/python/boundedcall.h"

#include "engine/python/watch.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace zefra {

namespace {

// How long a helper past its limit is given to give way to the exception
// before it is left to end on its own.
constexpr std::chrono::milliseconds kGrace{500};

// The exception raised in a helper at its limit: a BaseException, so that
// the code's `except Exception` does not swallow it. Made under the
// interpreter lock, which every caller holds, and kept for the life of the
// process.
PyObject* TimeLimitException()
{
    static PyObject* exception = nullptr;
    if (!exception) {
        exception = PyErr_NewException("quorix.TimeLimit", PyExc_BaseException, nullptr);
        if (!exception)
            throw py::error_already_set();
    }
    return exception;
}

// What the helper and the caller share. The Python objects in it are set and
// let go only with Python's global lock held.
struct Exchange {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;      // guarded by mutex
    bool abandoned = false; // guarded by mutex: the caller gave up waiting
    bool fired = false;
    py::object result;
    std::exception_ptr error;
};

std::string SecondsText(std::chrono::milliseconds limit)
{
    char text[32];
    if (limit.count() % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(limit.count() / 1000));
    else
        std::snprintf(text, sizeof text, "%.1f s", limit.count() / 1000.0);
    return text;
}

} // namespace

PythonTimeLimit::PythonTimeLimit(std::chrono::milliseconds limit)
    : std::runtime_error("did not finish within " + SecondsText(limit))
{
}

py::object CallWithTimeLimit(std::function<py::object()> work, std::chrono::milliseconds limit)
{
    PyObject* exception = TimeLimitException();
    const auto deadline = PythonWatch::Clock::now() + limit;
    auto exchange = std::make_shared<Exchange>();
    std::thread([exchange, exception, deadline, work = std::move(work)]() mutable {
        py::gil_scoped_acquire gil;
        py::object result;
        std::exception_ptr error;
        bool fired = false;
        {
            PythonWatch watch(exception, deadline);
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            watch.Stop();
            fired = watch.Fired();
        }
        work = nullptr; // its captures are Python objects: let go under the lock
        std::unique_lock<std::mutex> lock(exchange->mutex);
        if (exchange->abandoned) {
            lock.unlock();
            result = py::object();
            error = nullptr;
            return;
        }
        exchange->result = std::move(result);
        exchange->error = std::move(error);
        exchange->fired = fired;
        exchange->done = true;
        exchange->finished.notify_all();
    }).detach();

    {
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(exchange->mutex);
        if (!exchange->finished.wait_until(lock, deadline + kGrace, [&] { return exchange->done; })) {
            exchange->abandoned = true;
            throw PythonTimeLimit(limit);
        }
    }
    if (exchange->fired) {
        exchange->result = py::object();
        exchange->error = nullptr;
        throw PythonTimeLimit(limit);
    }
    if (exchange->error)
        std::rethrow_exception(std::exchange(exchange->error, nullptr));
    return std::move(exchange->result);
}

} // namespace zefra
