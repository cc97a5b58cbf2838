#include "engine/core/tasks.h"

#include "engine/core/analysis.h"
#include "engine/core/cost.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zefra {

int ThreadBudget(const Analysis& analysis)
{
    std::int64_t threads = 0;
    try {
        threads = analysis.GetOptionInt("num_threads", 0);
    } catch (const std::bad_variant_access&) {
        threads = 0;
    }
    if (threads <= 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min<std::int64_t>(threads, 64));
}

void RunTasks(std::vector<std::function<void()>> tasks, int threads)
{
    if (threads <= 1 || tasks.size() <= 1) {
        for (auto& task : tasks)
            task();
        return;
    }
    std::atomic<std::size_t> next{0};
    // The helpers work for the caller's computation: their time and memory
    // count for it.
    CostMeter* meter = CostMeter::Current();
    auto work = [&] {
        for (std::size_t i = next++; i < tasks.size(); i = next++)
            tasks[i]();
    };
    auto help = [&] {
        CostScope scope(meter);
        work();
    };
    std::vector<std::thread> pool;
    const std::size_t extra = std::min<std::size_t>(static_cast<std::size_t>(threads), tasks.size()) - 1;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            pool.emplace_back(help);
        } catch (const std::system_error&) {
            break; // the calling thread does the rest
        }
    }
    work();
    for (auto& thread : pool)
        thread.join();
}

} // namespace zefra
