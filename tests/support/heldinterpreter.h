// The interpreter lock held by another thread until released, as a running
// script holds it for its whole run: for tests of the callers that must not
// wait for it.
#pragma once

#include "engine/core/environment.h"

#include <future>
#include <mutex>
#include <thread>

class HeldInterpreter
{
public:
    explicit HeldInterpreter(zefra::ZScript& python)
    {
        std::future<void> taken = m_held.get_future();
        m_thread = std::thread([this, &python, released = m_release.get_future()] {
            std::lock_guard<std::recursive_mutex> lock(python.GetPybindLock());
            m_held.set_value();
            released.wait();
        });
        taken.wait();
    }
    ~HeldInterpreter() { Release(); }
    HeldInterpreter(const HeldInterpreter&) = delete;
    HeldInterpreter& operator=(const HeldInterpreter&) = delete;

    void Release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    std::thread m_thread;
};
