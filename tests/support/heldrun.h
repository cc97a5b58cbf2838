// A run of an analysis held inside a computation of its own until released,
// for tests of what waits for a run to end.
#pragma once

#include "engine/core/analysis.h"
#include "engine/core/tag.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

// The computation stays registered on the analysis after the hold is gone
// (later runs of the test compute it again), so it keeps its state with it
// and, once released, returns at once.
class HeldRun
{
public:
    explicit HeldRun(const std::shared_ptr<zefra::Analysis>& analysis)
        : m_state(std::make_shared<State>())
    {
        m_state->released = m_state->release.get_future().share();
        zefra::Computation hold;
        hold.tag = zefra::MakeTag("HOLD");
        hold.compute = [state = m_state](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
            state->entered = true;
            state->released.wait();
            return nullptr;
        };
        analysis->RegisterComputation(hold);
        analysis->Invalidate(zefra::MakeTag("HOLD"));
        m_thread = std::thread([analysis] { analysis->Run(); });
        while (!m_state->entered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldRun() { Release(); }
    void Release()
    {
        if (!m_thread.joinable())
            return;
        m_state->release.set_value();
        m_thread.join();
    }

private:
    struct State
    {
        std::atomic<bool> entered{false};
        std::promise<void> release;
        std::shared_future<void> released;
    };
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
