#include "engine/core/tasks.h"
#include "tests/support/boundedchild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace tasks_test {

namespace {

int Niceness()
{
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// The priorities and threads that ran `count` tasks shared out over `threads`
// threads; each task takes a little while, so that the helpers take part.
struct Seen {
    std::set<int> niceness;
    std::set<std::thread::id> threads;
};

Seen RunAndWatch(int count, int threads)
{
    std::mutex mutex;
    Seen seen;
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < count; ++i)
        tasks.push_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            std::lock_guard<std::mutex> lock(mutex);
            seen.niceness.insert(Niceness());
            seen.threads.insert(std::this_thread::get_id());
        });
    zefra::RunTasks(std::move(tasks), threads);
    return seen;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

// The program runs its analyses below the window's priority: the threads a
// run's work is shared out to run at the caller's priority, whichever caller
// had them run before.
TEST(RunTasks, HelpersRunAtTheCallersPriority)
{
    const int normal = Niceness();
    ASSERT_LT(normal, 16);
    Seen lowered, after, again;
    std::thread([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), normal + 3);
        lowered = RunAndWatch(16, 4);
    }).join();
    after = RunAndWatch(16, 4);
    std::thread([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), normal + 3);
        again = RunAndWatch(16, 4);
    }).join();
    EXPECT_EQ(lowered.niceness, std::set<int>{normal + 3});
    EXPECT_EQ(after.niceness, std::set<int>{normal});
    EXPECT_EQ(again.niceness, std::set<int>{normal + 3});
    EXPECT_GT(after.threads.size(), 1u); // helpers took part
}

// Helper threads outlive the call: a series of small calls does not start a
// thread per helper and call.
TEST(RunTasks, HelpersServeLaterCalls)
{
    std::set<std::thread::id> threads;
    constexpr int kCalls = 20, kThreads = 4;
    for (int call = 0; call < kCalls; ++call) {
        const Seen seen = RunAndWatch(8, kThreads);
        threads.insert(seen.threads.begin(), seen.threads.end());
    }
    EXPECT_LT(threads.size(), static_cast<std::size_t>(kCalls * (kThreads - 1) / 2));
}

// The number of threads of this process.
std::size_t ThreadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Helpers left without work for a few seconds end (an open window does not
// keep the stacks and caches of an analysis's threads).
TEST(RunTasks, IdleHelpersEndAfterAWhile)
{
    const Seen seen = RunAndWatch(32, 8);
    ASSERT_GT(seen.threads.size(), 1u);
    const std::size_t helpers = seen.threads.size() - 1; // the caller took part too
    const std::size_t after = ThreadCount();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() + helpers <= after; }, std::chrono::seconds(30)))
        << ThreadCount() << " threads, " << after << " with the " << helpers << " helpers";
    // New work starts helpers again.
    EXPECT_GT(RunAndWatch(16, 4).threads.size(), 1u);
}

// A child process made by fork has none of the parent's helper threads: its
// tasks run on helpers of its own rather than waiting for threads that are
// not there (a test's bounded child, a script that forks).
TEST(RunTasks, AForkedChildRunsItsTasks)
{
    RunAndWatch(16, 4); // the parent's helpers wait idle now
    const auto answer = testsupport::RunInChild(
        [] {
            const Seen seen = RunAndWatch(16, 4);
            return std::to_string(seen.threads.size());
        },
        20, std::uint64_t{2} << 30);
    ASSERT_TRUE(answer.has_value()) << "the child's tasks did not finish";
    EXPECT_GT(std::stoi(*answer), 1) << "helpers of the child took part";
}

// Work shared out from inside a task (a computation's helpers sharing out
// their own) finishes, with the helpers busy or not, and a task's exception
// reaches the outermost caller.
TEST(RunTasks, NestedCallsFinishAndExceptionsReachTheCaller)
{
    std::atomic<int> leaves{0};
    std::function<void(int)> nest = [&](int depth) {
        if (depth == 0) {
            ++leaves;
            return;
        }
        std::vector<std::function<void()>> tasks(4, [&, depth] { nest(depth - 1); });
        zefra::RunTasks(std::move(tasks), 4);
    };
    nest(4);
    EXPECT_EQ(leaves.load(), 256);

    std::vector<std::function<void()>> tasks(8, [] {
        std::vector<std::function<void()>> inner(4, [] {});
        inner.push_back([] { throw std::runtime_error("inner"); });
        zefra::RunTasks(std::move(inner), 4);
    });
    EXPECT_THROW(zefra::RunTasks(std::move(tasks), 4), std::runtime_error);

    // FeedInBlocks shares its consumers out on the same helpers.
    std::vector<std::uint8_t> data(1 << 16, 7);
    std::atomic<std::uint64_t> sums[4] = {};
    std::vector<zefra::BlockConsumer> consumers;
    for (auto& sum : sums)
        consumers.push_back({[&sum](const std::uint8_t* block, std::size_t size) {
                                 for (std::size_t i = 0; i < size; ++i)
                                     sum += block[i];
                             },
                             1});
    zefra::FeedInBlocks(data.data(), data.size(), 4096, consumers, 4);
    for (auto& sum : sums)
        EXPECT_EQ(sum.load(), 7u * data.size());
}

} // namespace tasks_test
