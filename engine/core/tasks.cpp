#include "engine/core/tasks.h"

#include "engine/core/analysis.h"
#include "engine/core/cost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zefra {

namespace {

class HelperThreads;
HelperThreads& Helpers();

// Helper threads kept between task runs. Starting a thread costs the system
// more than many small runs take; a helper that has finished waits a few
// seconds for the next piece of work instead of ending at once. Work is
// handed to an idle helper of the caller's priority or to a new thread,
// never queued behind other work, so a task that shares out work of its
// own cannot wait for itself. A new thread takes its creator's priority
// (the analyses of the program run below the window's), so helpers serve
// only callers of their own.
class HelperThreads {
public:
    HelperThreads()
    {
        // A child made by fork has none of the helper threads: the idle
        // ones it would hand work to are only records there, and the work
        // would never run. The list is held still across the fork and
        // emptied in the child, which starts helpers of its own.
        ::pthread_atfork([] { Helpers().m_mutex.lock(); }, [] { Helpers().m_mutex.unlock(); },
                         [] {
                             HelperThreads& helpers = Helpers();
                             helpers.m_idle.clear(); // their threads are the parent's
                             helpers.m_mutex.unlock();
                         });
    }

    // Runs `work` on a helper; throws as std::thread does when none can start.
    void Run(std::function<void()> work)
    {
        const int niceness = CurrentNiceness();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
                Helper* helper = *it;
                if (helper->niceness != niceness)
                    continue;
                m_idle.erase(std::next(it).base());
                helper->work = std::move(work);
                lock.unlock();
                helper->wake.notify_one();
                return;
            }
        }
        auto helper = std::make_unique<Helper>();
        helper->niceness = niceness;
        helper->work = std::move(work);
        std::thread(&HelperThreads::Serve, this, helper.get()).detach();
        helper.release(); // the thread owns it now
    }

private:
    struct Helper {
        std::condition_variable wake;
        std::function<void()> work; // set while it has work; guarded by m_mutex
        int niceness = 0;
    };

    // At most this many wait idle; a helper past it ends.
    static constexpr std::size_t kMaxIdle = 64;
    // How long an idle helper waits for work before it ends.
    static constexpr std::chrono::seconds kIdleLifetime{5};

    static int CurrentNiceness()
    {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        return value == -1 && errno != 0 ? 0 : value;
    }

    void Serve(Helper* helper)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!helper->wake.wait_for(lock, kIdleLifetime, [helper] { return static_cast<bool>(helper->work); })) {
                // No work for a while (the analyses have ended): the thread
                // ends, and the system takes back the stack it touched and
                // the allocator the blocks it kept for it. Work is handed
                // over under the lock, so with none it is still listed idle.
                m_idle.erase(std::find(m_idle.begin(), m_idle.end(), helper));
                break;
            }
            std::function<void()> work = std::move(helper->work);
            helper->work = nullptr;
            lock.unlock();
            work(); // does not throw: the callers catch their tasks' exceptions
            work = nullptr;
            lock.lock();
            if (m_idle.size() >= kMaxIdle)
                break;
            m_idle.push_back(helper);
        }
        lock.unlock();
        delete helper;
    }

    std::mutex m_mutex;
    std::vector<Helper*> m_idle; // guarded by m_mutex
};

// Never destroyed: idle helpers wait on it until the process ends.
HelperThreads& Helpers()
{
    static auto* helpers = new HelperThreads;
    return *helpers;
}

// The helpers of one call: started on the helper threads, waited for by
// the caller.
class HelperGroup {
public:
    ~HelperGroup() { Wait(); }

    // Whether `work` could be started.
    bool Start(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_running;
        }
        try {
            Helpers().Run([this, work = std::move(work)] {
                work();
                std::lock_guard<std::mutex> lock(m_mutex);
                if (--m_running == 0)
                    m_done.notify_all();
            });
            return true;
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_running;
            return false;
        }
    }

    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::size_t m_running = 0;
};

} // namespace

unsigned CoresAvailable()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int ThreadBudget(const Analysis& analysis)
{
    std::int64_t threads = 0;
    try {
        threads = analysis.GetOptionInt("num_threads", 0);
    } catch (const std::bad_variant_access&) {
        threads = 0;
    }
    if (threads <= 0)
        threads = CoresAvailable();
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
    HelperGroup helpers;
    const std::size_t extra = std::min<std::size_t>(static_cast<std::size_t>(threads), tasks.size()) - 1;
    for (std::size_t t = 0; t < extra; ++t) {
        if (!helpers.Start(help))
            break; // no thread or no memory for one: the calling thread does the rest
    }
    work();
    helpers.Wait();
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
    HelperGroup pool;
    std::size_t helpers = 0;
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), consumers.size());
    for (std::size_t t = 1; t < wanted; ++t) {
        const bool started = pool.Start([&, t] {
            CostScope scope(meter);
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return ready; });
                if (stopped)
                    return;
            }
            walk(t);
        });
        if (!started)
            break;
        ++helpers;
    }

    // Heaviest first, each to the least loaded group.
    try {
        std::lock_guard<std::mutex> lock(mutex);
        groups.resize(helpers + 1);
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
    pool.Wait();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace zefra
