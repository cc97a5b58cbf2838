/*
 * Exercises the two background threads: `Runner`, which works through posted analyses one after
 * another at lowered priority, and `Janitor`, which keeps a posted handle until nobody else holds
 * the analysis. A test starts a joinable thread object on its own stack, posts to it, and waits
 * for the effect from the test thread. Callbacks refer to locals of the test, so the thread must
 * be asked to stop and then waited for before those locals go away. Results written by the
 * callbacks are shared under a mutex.
 */
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/janitor.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace janitor_test {

namespace {

using namespace std::chrono_literals;

class BackgroundThreadsTest : public testing::Test
{
protected:
    BackgroundThreadsTest() : m_env(std::make_shared<zefra::AnalysisEnvironment>("", "", "", "", "", "")) {}

    AnalysisHandle NewAnalysis(size_t size)
    {
        auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(size, 0x90), L"buffer", L"");
        return m_env->NewAnalysis(file);
    }

    std::shared_ptr<zefra::AnalysisEnvironment> m_env;
};

TEST_F(BackgroundThreadsTest, RunnerRunsAnalysesInPostingOrder)
{
    std::mutex mutex;
    std::vector<int> finished;
    std::vector<AnalysisHandle> analyses;
    for (int i = 0; i < 3; ++i) {
        auto analysis = NewAnalysis(64 + i);
        // The id is copied into the callback rather than the handle: an analysis whose own
        // callback held a handle to it would keep itself alive.
        const int id = analysis->GetId();
        analysis->RegisterCB(zefra::Analysis::FinishedCallback([&, id](zefra::AnalysisStatus) {
            std::lock_guard<std::mutex> lock(mutex);
            finished.push_back(id);
        }));
        analyses.push_back(analysis);
    }

    Runner runnerThread(wxTHREAD_JOINABLE);
    Runner* runner = &runnerThread;
    ASSERT_EQ(runner->Run(), wxTHREAD_NO_ERROR);
    for (const auto& analysis : analyses)
        runner->Post(analysis);
    ASSERT_TRUE(guitest::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return finished.size() == 3;
    }));
    runner->RequestStop();
    runner->Wait();
    // Needs no lock, because `Wait` has returned and the runner can no longer append.
    EXPECT_EQ(finished, (std::vector<int>{analyses[0]->GetId(), analyses[1]->GetId(), analyses[2]->GetId()}));
}

// The runner's analyses, and the threads they start, yield to the window's
// thread: they run at a lower priority than the thread that posted them.
TEST_F(BackgroundThreadsTest, RunnerAndTheThreadsOfItsRunsRunBelowThePostingThread)
{
    // On Linux, niceness belongs to the single thread, so the thread id is passed and not the
    // process id. A larger number means a lower priority.
    const auto niceness = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    const int posting = niceness();
    std::mutex mutex;
    // Starting from the posting thread's value makes the final comparison fail if the callback
    // never stored anything.
    int runner = posting, worker = posting;
    bool finished = false;
    auto analysis = NewAnalysis(64);
    analysis->RegisterCB(zefra::Analysis::StartedCallback([&] {
        int started = posting;
        // A new thread inherits the niceness of the one that creates it, so this has to be started
        // inside the callback. Joining first makes `started` ready to read.
        std::thread([&] { started = niceness(); }).join();
        std::lock_guard<std::mutex> lock(mutex);
        runner = niceness();
        worker = started;
    }));
    analysis->RegisterCB(zefra::Analysis::FinishedCallback([&](zefra::AnalysisStatus) {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }));

    Runner runnerThread(wxTHREAD_JOINABLE);
    ASSERT_EQ(runnerThread.Run(), wxTHREAD_NO_ERROR);
    runnerThread.Post(analysis);
    // The outcome is kept and asserted only after `Wait`, as an immediate return would destroy
    // locals the callbacks still use.
    const bool done = guitest::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return finished;
    });
    runnerThread.RequestStop();
    runnerThread.Wait();
    ASSERT_TRUE(done);
    EXPECT_EQ(niceness(), posting);
    // 19 is the highest niceness Linux has, so from there the runner could not go any lower.
    if (posting >= 19)
        GTEST_SKIP() << "the tests already run at the lowest priority";
    EXPECT_GT(runner, posting);
    EXPECT_EQ(worker, runner);
}

TEST_F(BackgroundThreadsTest, JanitorWaitsForTheLastOtherHolderThenASecond)
{
    AnalysisHandle held = NewAnalysis(16);
    // Observes the analysis without counting as a holder.
    std::weak_ptr<zefra::Analysis> watch = held;
    Janitor janitorThread(wxTHREAD_JOINABLE);
    Janitor* janitor = &janitorThread;
    ASSERT_EQ(janitor->Run(), wxTHREAD_NO_ERROR);
    janitor->Post(held);

    // Someone (a preview, a script) still holds it: it must survive.
    std::this_thread::sleep_for(1600ms);
    // 1.6 seconds exceed the janitor's one-second delay, so a delay counted from posting would
    // already have freed the analysis.
    EXPECT_FALSE(watch.expired());

    const auto released = std::chrono::steady_clock::now();
    held.reset();
    ASSERT_TRUE(guitest::WaitFor([&] { return watch.expired(); }, 5s));
    const auto waited = std::chrono::steady_clock::now() - released;
    // The delay starts once `held` is reset. The upper bound leaves 1.5 seconds for polling on
    // both sides.
    EXPECT_GT(waited, 1000ms);
    EXPECT_LT(waited, 2500ms);
    janitor->RequestStop();
    janitor->Wait();
}

} // namespace

} // namespace janitor_test
