// A watcher that interrupts the Python code running on one thread: once a
// time limit has passed or a stop request is seen, it raises a given
// exception in that thread, again every 50 ms until the code gives way.
// Used by the dynamic user types (a time limit) and the byte transforms (a
// cancel token).
//
// Locks: the watched thread makes and stops the watcher with the
// interpreter lock and Python's global lock held, and keeps the interpreter
// lock throughout. The watcher thread takes only Python's global lock, for
// the moment of posting the exception, so it never waits for the
// interpreter lock (engine/zefra.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <Python.h>

namespace zefra {

class PythonWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watches the calling thread. `exception` is the exception class raised
    // (a BaseException that is not an Exception, so that `except Exception`
    // does not swallow it); it must outlive the watcher. `deadline`: the
    // time limit, none for no limit. `stopRequested`: polled from the
    // watcher thread (it must not call into Python); empty for none.
    PythonWatch(PyObject* exception, std::optional<Clock::time_point> deadline,
                std::function<bool()> stopRequested = {});
    ~PythonWatch();
    PythonWatch(const PythonWatch&) = delete;
    PythonWatch& operator=(const PythonWatch&) = delete;

    // Ends the watch and drops an interruption still pending on the watched
    // thread, so that it hits no later code. Call on the watched thread with
    // Python's global lock held; a second call does nothing.
    void Stop();

    // Whether the exception was raised at least once.
    bool Fired() const;

private:
    void Watch();
    bool Due() const;

    unsigned long m_threadId;
    PyObject* m_exception;
    std::optional<Clock::time_point> m_deadline;
    std::function<bool()> m_stopRequested;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

} // namespace zefra
