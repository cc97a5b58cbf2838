// Running out of memory inside a computation, or inside a task it shares out
// over threads, fails that computation with an entry in the log; the
// program goes on.
#include "engine/core/tasks.h"
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>
#include <sys/resource.h>

namespace memoryfailure_test {

namespace {

using zefra::MakeTag;
using zefra::Tag;

// Each way of sharing work out, with one piece that runs out of memory on
// some thread: the exception comes back to the caller, the pieces left stop,
// and the process lives on (a child process, since before this held a
// thread's exception ended the program).
TEST(SharedWorkFailures, AnExceptionOfAPieceComesBackToTheCaller)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto caught = [](const char* name, const std::function<void()>& share) {
        try {
            share();
        } catch (const std::bad_alloc&) {
            return;
        }
        std::fprintf(stderr, "%s: no exception\n", name);
        std::exit(1);
    };
    auto all = [&] {
        std::atomic<int> ran{0};
        std::vector<std::function<void()>> tasks;
        for (int i = 0; i < 64; ++i)
            tasks.push_back([i, &ran] {
                ++ran;
                if (i == 5)
                    throw std::bad_alloc();
            });
        caught("RunTasks", [&] { zefra::RunTasks(std::move(tasks), 8); });
        caught("ForRanges", [] {
            zefra::ForRanges(1000, 10, 8, [](std::size_t first, std::size_t) {
                if (first == 500)
                    throw std::bad_alloc();
            });
        });
        // A consumer of the blocks fails on its thread, or on the caller's,
        // while the others wait on it: none may wait for ever.
        const std::vector<std::uint8_t> bytes(1 << 20, 7);
        for (std::size_t failing = 0; failing < 4; ++failing) {
            std::vector<zefra::BlockConsumer> consumers;
            for (std::size_t c = 0; c < 4; ++c)
                consumers.push_back({[c, failing, blocks = 0](const std::uint8_t*, std::size_t) mutable {
                                         if (c == failing && ++blocks == 3)
                                             throw std::bad_alloc();
                                     },
                                     1});
            caught("FeedInBlocks", [&] { zefra::FeedInBlocks(bytes.data(), bytes.size(), 4096, consumers, 4); });
        }
        std::fprintf(stderr, "all came back\n");
        std::exit(0);
    };
    EXPECT_EXIT(all(), testing::ExitedWithCode(0), "all came back");
}

// A component holding nothing, for test computations.
class Empty : public zefra::MapAnnotation<zefra::LocalizedNote> {
public:
    Empty(zefra::Analysis& a, Tag tag) : MapAnnotation(a), m_tag(tag) {}
    Tag GetTag() const override { return m_tag; }
    std::string GetTypeName() const override { return "Empty"; }
    void Compute(zefra::ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    Tag m_tag;
};

zefra::Computation Computation(Tag tag, std::vector<Tag> deps, std::function<void()> work)
{
    zefra::Computation c;
    c.tag = tag;
    c.dependencies = std::move(deps);
    c.compute = [tag, work](zefra::ComputeContext& ctx) -> std::shared_ptr<zefra::Annotation> {
        work();
        return std::make_shared<Empty>(ctx.GetAnalysis(), tag);
    };
    return c;
}

TEST(ComputationFailures, OutOfMemoryFailsThatComputationAlone)
{
    const Tag onThreads = MakeTag("OOMT"), onCaller = MakeTag("OOMC"), after = MakeTag("AFTR"), fine = MakeTag("FINE");
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(4096, 0x90), L"test.bin", L""), nullptr);
    analysis->SetOption("num_threads", std::int64_t{4}, true);
    // One runs out of memory in a task on the analysis' threads, one on the
    // thread that runs it.
    analysis->RegisterComputation(Computation(onThreads, {}, [] {
        std::vector<std::function<void()>> tasks(32, [] {});
        tasks[17] = [] { throw std::bad_alloc(); };
        zefra::RunTasks(std::move(tasks), 4);
    }));
    analysis->RegisterComputation(Computation(onCaller, {}, [] { throw std::bad_alloc(); }));
    analysis->RegisterComputation(Computation(after, {onThreads}, [] {}));
    analysis->RegisterComputation(Computation(fine, {}, [] {}));

    EXPECT_EQ(analysis->Run(), zefra::ANALYSIS_ERROR);
    EXPECT_TRUE(analysis->HasAnnotation(fine));
    EXPECT_FALSE(analysis->HasAnnotation(onThreads));
    EXPECT_FALSE(analysis->HasAnnotation(onCaller));
    EXPECT_FALSE(analysis->HasAnnotation(after));
    std::set<Tag> outOfMemory;
    bool dependentLogged = false;
    for (const auto& entry : analysis->GetLog()) {
        if (entry.IsOutOfMemory())
            outOfMemory.insert(entry.tag);
        dependentLogged = dependentLogged || (entry.tag == after && entry.code == 2);
    }
    EXPECT_EQ(outOfMemory, (std::set<Tag>{onThreads, onCaller}));
    EXPECT_TRUE(dependentLogged);
    // Other failures are not taken for want of memory.
    analysis->RegisterComputation(Computation(onCaller, {}, [] { throw std::runtime_error("bad input"); }));
    analysis->ClearLog();
    analysis->Invalidate(onCaller);
    EXPECT_EQ(analysis->Run(), zefra::ANALYSIS_ERROR);
    bool badInput = false;
    for (const auto& entry : analysis->GetLog()) {
        if (entry.tag != onCaller)
            continue;
        EXPECT_FALSE(entry.IsOutOfMemory()) << entry.ToString();
        badInput = badInput || entry.message.find("bad input") != std::string::npos;
    }
    EXPECT_TRUE(badInput);
}

// The analysis of a large file with too little address space: some
// computations fail for want of memory, and say so; the process ends
// normally.
// The address space the process holds now, in bytes (VmSize), or 0.
rlim_t AddressSpaceInUse()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    std::fclose(status);
    return static_cast<rlim_t>(kib) << 10;
}

TEST(ComputationFailures, AnalysisUnderAnAddressSpaceLimitEndsNormally)
{
    // A large file whose analysis needs far more than the room left to it.
    // The room counts from what the process already holds, so that the
    // limit bites however many threads (and so stacks and allocator arenas)
    // the machine gives the analysis. It holds the bytes of the file read
    // whole (99 MB for node), which the programs' allocator places in a
    // block of the next quarter of a power of two (112 MB), and little more.
    constexpr rlim_t kRoom = rlim_t{128} << 20;
    const char* chosen = nullptr;
    for (const char* path : {"/usr/bin/node", "/usr/bin/python3.11"})
        if (!chosen && std::filesystem::exists(path))
            chosen = path;
    if (!chosen)
        GTEST_SKIP() << "no large file to analyse";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        const rlim_t inUse = AddressSpaceInUse();
        if (inUse == 0)
            std::exit(12);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = inUse + kRoom;
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            std::exit(10);
        std::shared_ptr<zefra::Analysis> analysis;
        try {
            analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::CFile>(chosen), nullptr);
            analysis->Run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "outside any computation: %s\n", e.what());
            std::exit(11);
        }
        for (const auto& entry : analysis->GetLog())
            if (entry.IsOutOfMemory())
                std::fprintf(stderr, "out of memory: %s\n", zefra::TagToString(entry.tag).c_str());
        std::exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "out of memory: [A-Z0-9]+") << chosen;
}

} // namespace

} // namespace memoryfailure_test
