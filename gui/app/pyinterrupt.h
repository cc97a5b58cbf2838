// Stopping Python code that runs on another thread, without waiting for it.
//
// The thread to stop enters the interrupt (with Python's global lock held)
// before it runs Python code and leaves it afterwards. Request, from any
// thread, never blocks: a helper thread takes Python's global lock and
// raises RuntimeError(message) in the entered thread, which sees it at its
// next Python instruction; a thread inside a long native call sees it when
// the call returns. A request that reaches the helper after the thread left
// does nothing, and leaving drops a raise not yet delivered, so the error
// never escapes into code that runs after the protected part.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class PythonInterrupt
{
public:
    /// On the thread to protect, with Python's global lock held.
    void Enter();
    /// On the same thread, lock held: later requests do nothing, and one
    /// not yet delivered is dropped.
    void Leave();
    /// Whether a thread is entered (for tests).
    bool IsEntered() const;

    /// Any thread, never blocks. The error's type is a subclass of
    /// RuntimeError named "RuntimeError", made once per message.
    static void Request(const std::shared_ptr<PythonInterrupt>& target, const std::string& message);

private:
    friend class PythonInterrupter;
    mutable std::mutex m_mutex;
    bool m_entered = false;
    unsigned long m_threadId = 0;
    std::uint64_t m_generation = 0; // advanced by Enter and Leave
};
