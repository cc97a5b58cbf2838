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

class HeldRun
{
public:
    explicit HeldRun(const std::shared_ptr<zefra::Analysis>& analysis)
    {
        zefra::Computation hold;
        hold.tag = zefra::MakeTag("HOLD");
        hold.compute = [this](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
            m_entered = true;
            m_release.get_future().wait();
            return nullptr;
        };
        analysis->RegisterComputation(hold);
        analysis->Invalidate(zefra::MakeTag("HOLD"));
        m_thread = std::thread([analysis] { analysis->Run(); });
        while (!m_entered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldRun() { Release(); }
    void Release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::atomic<bool> m_entered{false};
    std::promise<void> m_release;
    std::thread m_thread;
};
