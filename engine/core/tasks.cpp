#include "engine/core/tasks.h"

#include "engine/core/analysis.h"
#include "engine/core/cost.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <sys/mman.h>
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

void AdviseHugePages(const void* data, std::size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (!data || bytes < 2 * kHuge)
        return;
    // Only the whole huge pages inside the array.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

void PrepareLargeArray(void* data, std::size_t bytes, int threads)
{
    AdviseHugePages(data, bytes);
    constexpr std::size_t kPiece = std::size_t{1} << 21;
    constexpr std::size_t kPage = 4096;
    if (!data || bytes < 4 * kPiece || threads <= 1)
        return;
    auto* bytesOf = static_cast<volatile unsigned char*>(data);
    std::vector<std::function<void()>> tasks;
    for (std::size_t from = 0; from < bytes; from += 16 * kPiece)
        tasks.push_back([bytesOf, from, bytes] {
            const std::size_t to = std::min(bytes, from + 16 * kPiece);
            for (std::size_t at = from; at < to; at += kPage)
                bytesOf[at] = 0;
        });
    RunTasks(std::move(tasks), threads);
}

void ForRanges(std::size_t count, std::size_t per, int threads,
               const std::function<void(std::size_t first, std::size_t last)>& work)
{
    per = std::max<std::size_t>(per, 1);
    std::vector<std::function<void()>> tasks;
    for (std::size_t first = 0; first < count; first += per)
        tasks.push_back([&work, first, last = std::min(count, first + per)] { work(first, last); });
    RunTasks(std::move(tasks), threads);
}

void RunTasks(std::vector<std::function<void()>> tasks, int threads)
{
    if (threads <= 1 || tasks.size() <= 1) {
        for (auto& task : tasks)
            task();
        return;
    }
    std::atomic<std::size_t> next{0};
    // The first exception of a task; once there is one, no task starts.
    std::mutex failureMutex;
    std::exception_ptr failure;
    // The helpers work for the caller's computation: their time and memory
    // count for it.
    CostMeter* meter = CostMeter::Current();
    auto work = [&] {
        for (std::size_t i = next++; i < tasks.size(); i = next++) {
            try {
                tasks[i]();
            } catch (...) {
                next = tasks.size();
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    };
    auto help = [&] {
        CostScope scope(meter);
        work();
    };
    std::vector<std::thread> pool;
    const std::size_t extra = std::min<std::size_t>(static_cast<std::size_t>(threads), tasks.size()) - 1;
    try {
        pool.reserve(extra);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t t = 0; t < pool.capacity() && t < extra; ++t) {
        try {
            pool.emplace_back(help);
        } catch (...) {
            break; // no thread or no memory for one: the calling thread does the rest
        }
    }
    work();
    for (auto& thread : pool)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

void FeedInBlocks(const std::uint8_t* data, std::size_t size, std::size_t blockSize,
                  std::vector<BlockConsumer> consumers, int threads)
{
    if (!data || size == 0 || consumers.empty())
        return;
    blockSize = std::max<std::size_t>(blockSize, 1);
    const std::size_t blocks = (size - 1) / blockSize + 1;
    std::stable_sort(consumers.begin(), consumers.end(),
                     [](const BlockConsumer& a, const BlockConsumer& b) { return a.weight > b.weight; });

    // The helper threads start first: the consumers are shared out over the
    // threads there are. A group may work on block b once every group has
    // finished block b - kLead, so that the blocks in between stay in the
    // caches the groups share. A consumer that throws stops every group; the
    // first exception is thrown again once all have stopped.
    constexpr std::size_t kLead = 4;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    bool stopped = false;
    std::exception_ptr failure;
    std::vector<std::vector<const BlockConsumer*>> groups;
    std::vector<std::size_t> done; // blocks finished by each group

    auto fail = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure)
                failure = std::current_exception();
            stopped = ready = true;
        }
        changed.notify_all();
    };
    auto walk = [&](std::size_t g) {
        try {
            for (std::size_t block = 0; block < blocks; ++block) {
                if (groups.size() > 1) {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] {
                        return stopped || block < *std::min_element(done.begin(), done.end()) + kLead;
                    });
                    if (stopped)
                        return;
                }
                const std::size_t at = block * blockSize;
                for (const auto* consumer : groups[g])
                    consumer->feed(data + at, std::min(blockSize, size - at));
                if (groups.size() > 1) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        done[g] = block + 1;
                    }
                    changed.notify_all();
                }
            }
        } catch (...) {
            fail();
        }
    };
    CostMeter* meter = CostMeter::Current();
    std::vector<std::thread> pool;
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), consumers.size());
    try {
        pool.reserve(wanted - 1);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t t = 1; t < wanted && t <= pool.capacity(); ++t) {
        try {
            pool.emplace_back([&, t] {
                CostScope scope(meter);
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return ready; });
                    if (stopped)
                        return;
                }
                walk(t);
            });
        } catch (...) {
            break;
        }
    }

    // Heaviest first, each to the least loaded group.
    try {
        std::lock_guard<std::mutex> lock(mutex);
        groups.resize(pool.size() + 1);
        done.assign(groups.size(), 0);
        std::vector<std::uint64_t> load(groups.size(), 0);
        for (const auto& consumer : consumers) {
            const auto g = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
            groups[g].push_back(&consumer);
            load[g] += std::max(consumer.weight, 1u);
        }
        ready = true;
    } catch (...) {
        fail(); // no memory to share the consumers out: the helpers are let go
    }
    changed.notify_all();
    bool go;
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = !stopped;
    }
    if (go)
        walk(0);
    for (auto& thread : pool)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace zefra
