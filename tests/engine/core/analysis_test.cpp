/*
 * Exercises an analysis object from outside: its options, its log, the components it keeps under
 * tags, and the runs that compute them in dependency order on one or more threads. Most tests
 * build a small analysis over bytes in memory, register computations that count how often they
 * ran, call Run, then compare the counters with the published components. Counters, mutexes and
 * flags live in the test's frame and are captured by reference, so the threads that use them are
 * joined, and the runs over, before the frame ends. Invalidating or registering only marks work as
 * due; its effect shows after the next Run. The affinity mask and the environment variables that
 * some tests change belong to the thread or the process, and are put back before the test ends.
 */
#include "engine/core/tasks.h"
#include "engine/data/strings.h"
#include "engine/lookup/tilmarexdb.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ranges>
#include <set>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace analysis_test {

namespace {

using zefra::MakeTag;
using zefra::Tag;

// Byte i of the file holds i modulo 256, so a value read back tells the offset it came from: two
// bytes read at offset 1 give 0x0201. The second argument, null here, means that the analysis has
// no environment behind it. The name given to the buffer is the one that formatted addresses
// carry.
std::shared_ptr<zefra::Analysis> MakeAnalysis(std::size_t size = 64)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::move(bytes), L"test.bin", L""), nullptr);
}

// A component holding a number, built by a test computation.
class Counter : public zefra::MapAnnotation<zefra::LocalizedNote> {
public:
    // The parameter hides the member of the same name, so value(value) sets the member from the
    // argument.
    Counter(zefra::Analysis& a, Tag tag, int value) : MapAnnotation(a), m_tag(tag), value(value) {}
    Tag GetTag() const override { return m_tag; }
    std::string GetTypeName() const override { return "Counter"; }
    // Nothing is left to compute: the value is fixed at construction, inside the computation's
    // function.
    void Compute(zefra::ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    // The tag is kept in each object rather than in the class, so one class can serve as the
    // result of many different computations.
    Tag m_tag;
    int value;
};

// The counter is captured by reference and must outlive every run of the analysis it is registered
// with, while the hook is copied into the closure. The hook runs on whichever thread runs the
// computation, so what it touches needs its own locking.
zefra::Computation CountingComputation(Tag tag, std::vector<Tag> deps, std::atomic<int>& runs,
                                       std::function<void()> during = {})
{
    zefra::Computation c;
    c.tag = tag;
    c.dependencies = std::move(deps);
    c.compute = [tag, &runs, during](zefra::ComputeContext& ctx) -> std::shared_ptr<zefra::Annotation> {
        // Calling an empty std::function would throw std::bad_function_call, which the run would
        // take for a failed computation.
        if (during)
            during();
        // The prefix increment numbers the results from 1, so a component from the third run of a
        // computation holds 3 and a published one never holds 0. The count goes up after the hook
        // has returned.
        return std::make_shared<Counter>(ctx.GetAnalysis(), tag, ++runs);
    };
    return c;
}

// GetOrCreate hands out a fresh object at each call for a missing tag and neither stores nor logs
// it, hence two different pointers and an empty log. GetAnnotation instead returns null and leaves
// an entry with code 3.
TEST(AnalysisComponents, GetOrCreateAndGetAnnotationOnMissingTags)
{
    auto a = MakeAnalysis();
    auto s1 = a->GetOrCreate<zefra::Symbols>();
    auto s2 = a->GetOrCreate<zefra::Symbols>();
    ASSERT_TRUE(s1 && s2);
    EXPECT_NE(s1, s2);
    EXPECT_FALSE(a->HasAnnotation(MakeTag("SYMS")));
    EXPECT_TRUE(a->GetLog().empty());

    EXPECT_EQ(a->GetAnnotation<zefra::CFG>(), nullptr);
    const auto log = a->GetLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 3);
    EXPECT_EQ(log[0].message, "missing annotation");
    EXPECT_EQ(log[0].tag, MakeTag("CFG"));
    EXPECT_EQ(log[0].ToString(), "[CFG] missing annotation");

    // Three-character tags have a zero top byte.
    EXPECT_EQ(zefra::CFG::tag, 0x00434647u);
    // The explicit length of 4 makes the trailing space part of the tag, so this one must differ
    // from the three-character tag.
    EXPECT_NE(zefra::CFG::tag, MakeTag(std::string_view("CFG ", 4)));
    // A multi-character literal has an implementation-defined value. With the packing used here
    // the last character is the lowest byte, so 'STR' is 0x00535452, the same layout as the tag.
    EXPECT_EQ(zefra::Strings::tag, static_cast<Tag>('STR'));
    EXPECT_EQ(zefra::Selected::tag, static_cast<Tag>('SEL'));

    // The file type exists before any run and answers for an unknown file.
    auto ft = a->GetAnnotation<zefra::FileType>();
    ASSERT_TRUE(ft);
    EXPECT_EQ(ft->GetFiletypeName(), "unknown");
    EXPECT_EQ(ft->GetCategory(), zefra::CATEGORY_UNKNOWN);
    EXPECT_EQ(ft->GetArchitecture(), 0);
    EXPECT_FALSE(ft->GetLayout()->Has("e_magic"));
    // Has is the quiet way to ask for a field; indexing a missing one throws instead of adding it
    // as a map would.
    EXPECT_THROW((*ft->GetLayout())["e_magic"], std::out_of_range);
    EXPECT_EQ(a->GetEntryPoint(), zefra::kNoAddress);
    // The single entry is still the one from the missing component above: none of the lookups
    // since then logged anything.
    EXPECT_EQ(a->GetLog().size(), 1u);

    // Extra constructor arguments default as the accessors need them.
    EXPECT_EQ(a->GetOrCreate<zefra::DiffAnnotation>()->GetPartner(), nullptr);
    EXPECT_EQ(a->GetOrCreate<zefra::Intelligence>()->GetHitCount(), 0u);
}

// A forced value gives way only to another forced one, and an unforced value only replaces an
// unforced one. In the first case true is forced, so the unforced false is dropped and true
// remains; in the second the last forced false replaces the forced true.
TEST(AnalysisOptions, ForcedAndUnforcedSequences)
{
    struct Step {
        bool value;
        bool forced;
    };
    struct Case {
        std::vector<Step> steps;
        bool expected;
    };
    const Case cases[] = {
        {{{true, true}, {false, false}}, true},
        {{{false, false}, {true, true}, {false, true}}, false},
        {{{false, false}, {true, false}}, true},
        {{{true, true}, {false, true}}, false},
    };
    for (const auto& c : cases) {
        auto a = MakeAnalysis();
        for (const auto& s : c.steps)
            a->SetOptionBool("str_disable", s.value, s.forced);
        // The default passed is the opposite of the expected value, so an option that was not
        // stored cannot pass by accident.
        EXPECT_EQ(a->GetOptionBool("str_disable", !c.expected), c.expected);
    }

    auto a = MakeAnalysis();
    a->SetOptionString("filetype_force", "pe");
    // With no third argument both values are stored as forced, so the later one wins.
    a->SetOptionString("filetype_force", "elf");
    EXPECT_EQ(a->GetOptionString("filetype_force", ""), "elf");
    a->SetOption("filetype_force", std::string("raw"), false); // stored forced: unforced loses
    EXPECT_EQ(a->GetOptionString("filetype_force", ""), "elf");

    a->SetOptionInt("architecture_force", 2, true);
    // Removing an option also drops its forced mark. If the mark stayed, the unforced 1 set next
    // would lose and the answer would not be 1.
    a->RemoveOption("architecture_force");
    a->SetOptionInt("architecture_force", 1, false);
    EXPECT_EQ(a->GetOptionInt("architecture_force", 0), 1);

    // The default stands in only for an absent name. A name that holds another kind of value
    // throws, so a mistyped option does not pass silently as its default.
    EXPECT_THROW(a->GetOptionInt("filetype_force", 0), std::bad_variant_access);
    EXPECT_EQ(a->GetOptionInt("absent", 42), 42);
    EXPECT_EQ(a->GetOptionString("absent", "dflt"), "dflt");

    // The fallback map answers after the set map; a wrong kind in the set map
    // throws even when the fallback holds the asked kind.
    a->SetFallbackOption("str_minsize", std::int64_t{4});
    EXPECT_EQ(a->GetOptionInt("str_minsize", 0), 4);
    a->SetOptionBool("str_minsize", true, false);
    EXPECT_THROW(a->GetOptionInt("str_minsize", 0), std::bad_variant_access);
    // The removal takes the fallback value away too: the answer is then the caller's 7, not the 4
    // stored as a fallback.
    a->RemoveOption("str_minsize");
    EXPECT_EQ(a->GetOptionInt("str_minsize", 7), 7);
}

TEST(AnalysisRun, ReportsFileAndBuiltinsAndMapsTheFile)
{
    auto a = MakeAnalysis(0x300);
    // The mutex covers callbacks that arrive on worker threads. The checks below read without it
    // because Run has returned by then.
    std::mutex m;
    std::vector<std::pair<Tag, int>> progress;
    int started = 0, finished = 0;
    a->RegisterCB(zefra::Analysis::StartedCallback([&] { std::lock_guard l(m); ++started; }));
    a->RegisterCB(zefra::Analysis::ProgressCallback([&](std::uint32_t t, std::uint8_t p) {
        std::lock_guard l(m);
        progress.emplace_back(t, p);
    }));
    a->RegisterCB(zefra::Analysis::FinishedCallback([&](zefra::AnalysisStatus) { std::lock_guard l(m); ++finished; }));
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    // Counts the reports of 255, the top of the eight-bit progress value, for one tag. The list
    // stores progress as int, so the pairs compare without a conversion.
    auto count = [&](Tag t) {
        return std::count(progress.begin(), progress.end(), std::make_pair(t, 255));
    };
    EXPECT_EQ(count(MakeTag("FILE")), 1);
    EXPECT_EQ(count(MakeTag("MAPP")), 1);
    EXPECT_EQ(count(MakeTag("SEL")), 1);
    auto mapping = a->GetAnnotation<zefra::MappingAnnotation>();
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping, a->GetMapping());
    EXPECT_EQ(mapping->GetEnd(), 0x300u);
    EXPECT_TRUE(a->GetAnnotation<zefra::Selected>()->GetLastSelection().IsEmpty());
    EXPECT_TRUE(a->GetAnnotation<zefra::UserBookmarks>());

    // A second run recomputes nothing but still reports 'FILE'.
    progress.clear();
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_EQ(count(MakeTag("FILE")), 1);
    EXPECT_EQ(count(MakeTag("MAPP")), 0);
    EXPECT_EQ(a->GetAnnotation<zefra::MappingAnnotation>(), mapping);

    // A forced image base takes effect after Invalidate; the old mapping
    // object is left as it was.
    a->SetOptionInt("imagebase_force", 0x10000, true);
    a->Invalidate(MakeTag("MAPP"));
    a->Run();
    auto mapping2 = a->GetAnnotation<zefra::MappingAnnotation>();
    EXPECT_NE(mapping2, mapping);
    // With the base at 0x10000, offset 0x10 becomes 0x10010. The object fetched before still
    // answers with base 0, so a reader that holds it keeps a consistent view.
    EXPECT_EQ(mapping2->Ea2Va(0x10), 0x10010u);
    EXPECT_EQ(mapping->Ea2Va(0x10), 0x10u);
    EXPECT_EQ(a->ppa(0x10), L"0x00010010");
    EXPECT_EQ(a->ppa(0x10, false, true), L"test.bin:00010010");
    // Offset 0x5000 lies beyond the 0x300 bytes of the file, so it has no address to print.
    EXPECT_EQ(a->ppa(0x5000), L"<none>");
}

// A run not yet started is not running either: the count of ended runs
// tells a waiter that the run it queued is over. It moves after the
// finished callback, failed runs included.
TEST(AnalysisRun, EndedRunsAreCountedAfterTheFinishedCallback)
{
    auto a = MakeAnalysis();
    EXPECT_EQ(a->GetFinishedRuns(), 0u);
    EXPECT_FALSE(a->IsRunning());
    // Starts at a value that no count here reaches, so a callback that was never called cannot be
    // mistaken for one that saw 0.
    std::uint32_t countInCallback = ~0u;
    bool runningInCallback = false;
    a->RegisterCB(zefra::Analysis::FinishedCallback([&](zefra::AnalysisStatus) {
        countInCallback = a->GetFinishedRuns();
        runningInCallback = a->IsRunning();
    }));
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    // Inside the callback of the first run the count is still 0 and the run still counts as
    // running; only after the callback returns does it become 1. The failing run below goes the
    // same way, from 1 seen in the callback to 2 afterwards.
    EXPECT_EQ(countInCallback, 0u);
    EXPECT_TRUE(runningInCallback);
    EXPECT_EQ(a->GetFinishedRuns(), 1u);
    EXPECT_FALSE(a->IsRunning());

    zefra::Computation fail;
    fail.tag = MakeTag("FAIL");
    fail.compute = [](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
        throw std::runtime_error("broken input");
    };
    a->RegisterComputation(fail);
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_ERROR);
    EXPECT_EQ(countInCallback, 1u);
    EXPECT_EQ(a->GetFinishedRuns(), 2u);
}

TEST(AnalysisRun, DependencyOrderInvalidationAndFailures)
{
    auto a = MakeAnalysis();
    // Several threads are allowed, so the order checked below has to come from the dependencies
    // and not from a single worker taking one computation after another.
    a->SetOptionInt("num_threads", 4, false);
    const Tag A = MakeTag("AAAA"), B = MakeTag("BBBB"), C = MakeTag("CCCC"), X = MakeTag("XXXX");
    std::atomic<int> runsA{0}, runsB{0}, runsC{0};
    std::mutex m;
    std::vector<Tag> order;
    // Returns a hook that holds its own copy of the tag but shares the list and the mutex by
    // reference.
    auto note = [&](Tag t) { return [&, t] { std::lock_guard l(m); order.push_back(t); }; };
    // Registered in reverse, C before B before A, so the expected order A, B, C cannot come from
    // the order of registration. A dependency may therefore name a tag that is registered later.
    a->RegisterComputation(CountingComputation(C, {B}, runsC, note(C)));
    a->RegisterComputation(CountingComputation(B, {A}, runsB, note(B)));
    a->RegisterComputation(CountingComputation(A, {}, runsA, note(A)));
    ASSERT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_EQ(order, (std::vector<Tag>{A, B, C}));

    // Invalidating B recomputes B and C only.
    a->Invalidate(B);
    a->Run();
    EXPECT_EQ(runsA.load(), 1);
    EXPECT_EQ(runsB.load(), 2);
    EXPECT_EQ(runsC.load(), 2);
    // Invalidate() recomputes everything.
    a->Invalidate();
    a->Run();
    EXPECT_EQ(runsA.load(), 2);

    // A failing computation logs code 2, keeps the old component, and what
    // depends on it is not computed.
    auto before = a->GetAnnotation(C);
    zefra::Computation fail;
    fail.tag = B;
    fail.dependencies = {A};
    fail.compute = [](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
        throw std::runtime_error("broken input");
    };
    // Registering under a tag already in use replaces the computation and makes it due again: the
    // next Run calls it without an Invalidate.
    a->RegisterComputation(fail);
    a->ClearLog();
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_ERROR);
    EXPECT_EQ(a->GetAnnotation(C), before);
    const auto log = a->GetLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, 2);
    EXPECT_NE(log[0].message.find("broken input"), std::string::npos);

    // A cycle is reported, not waited for.
    std::atomic<int> r{0};
    // X is not zero, so the dependency chosen is YYYY, which in turn depends on X. The counter
    // shared by both stays at 0 because neither can ever become ready.
    a->RegisterComputation(CountingComputation(X, {X == 0 ? A : MakeTag("YYYY")}, r));
    a->RegisterComputation(CountingComputation(MakeTag("YYYY"), {X}, r));
    a->ClearLog();
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_ERROR);
    EXPECT_EQ(r.load(), 0);

    // Switched off: dropped.
    auto b = MakeAnalysis();
    std::atomic<int> runsD{0};
    auto d = CountingComputation(MakeTag("DDDD"), {}, runsD);
    d.disableOption = "dddd_disable";
    b->RegisterComputation(d);
    b->Run();
    EXPECT_TRUE(b->HasAnnotation(MakeTag("DDDD")));
    // The component is up to date and nothing invalidates it, so it is the run itself that looks
    // at the option and removes what an earlier run had published.
    b->SetOptionBool("dddd_disable", true, true);
    b->Run();
    EXPECT_FALSE(b->HasAnnotation(MakeTag("DDDD")));
}

// A component that runs again replaces what it logged before: a rescan
// whose rule file was fixed leaves no error of the old file, and a scan's
// summary lines do not pile up. What other components logged stays.
TEST(AnalysisRun, AComponentRunAgainReplacesItsLogEntries)
{
    auto a = MakeAnalysis();
    const Tag scan = MakeTag("SCAN"), other = MakeTag("OTHR");
    std::atomic<bool> broken{true};
    zefra::Computation scanning;
    scanning.tag = scan;
    scanning.compute = [&](zefra::ComputeContext& context) -> std::shared_ptr<zefra::Annotation> {
        context.GetAnalysis().Error(0, "scanned", scan, 0);
        // Logging an entry, even one whose code counts as an error, does not fail the run: the
        // status below is still success. In the other tests a run fails because a computation
        // throws.
        if (broken)
            context.GetAnalysis().Error(5, "syntax error", scan, 0);
        // A computation may return null: it then publishes no component, and the run still
        // succeeds.
        return nullptr;
    };
    zefra::Computation logging;
    logging.tag = other;
    logging.compute = [&](zefra::ComputeContext& context) -> std::shared_ptr<zefra::Annotation> {
        context.GetAnalysis().Error(1, "other warning", other, 0);
        return nullptr;
    };
    a->RegisterComputation(scanning);
    a->RegisterComputation(logging);
    // Logged under tag 0 and outside any run, so it belongs to no computation and no rerun may
    // remove it.
    a->Error(1, "said outside a run", 0, 0);
    ASSERT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    // Four entries: the one from outside the run, the other component's warning, and the two lines
    // of the scan.
    ASSERT_EQ(a->GetLog().size(), 4u);

    broken = false;
    // Without the replacement, "scanned" would be there four times after these three runs, and the
    // syntax error of the first run would remain.
    for (int run = 0; run < 3; ++run) {
        a->Invalidate(scan);
        a->Run();
    }
    std::vector<std::string> messages;
    for (const zefra::AnalysisError& entry : a->GetLog())
        messages.push_back(entry.message);
    // Sorted because the test is about which entries remain, not about the order in which the
    // computations logged them.
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"other warning", "said outside a run", "scanned"}));

    // Which entries are errors, warnings or neither.
    const zefra::AnalysisError info{0, "", 0, 0}, warning{1, "", 0, 0}, failed{2, "", 0, 0}, option{4, "", 0, 0},
        part{5, "", 0, 0}, unknown{9, "", 0, 0};
    // Codes 2, 4 and 5 are errors and 1 is a warning. Code 0 and a code the class does not know,
    // such as 9, are neither, so code that tests only one of the two must not take the rest for
    // the other.
    EXPECT_FALSE(info.IsError() || info.IsWarning());
    EXPECT_TRUE(warning.IsWarning() && !warning.IsError());
    EXPECT_TRUE(failed.IsError() && option.IsError() && part.IsError());
    EXPECT_FALSE(unknown.IsError() || unknown.IsWarning());
}

TEST(AnalysisRun, RestrictedRunsComputeTheWantedAndTheirDependencies)
{
    auto a = MakeAnalysis();
    const Tag A = MakeTag("RA"), B = MakeTag("RB"), C = MakeTag("RC"), D = MakeTag("RD"), E = MakeTag("RE");
    std::atomic<int> runsA{0}, runsB{0}, runsC{0}, runsD{0}, runsE{0};
    a->RegisterComputation(CountingComputation(A, {}, runsA));
    a->RegisterComputation(CountingComputation(B, {A}, runsB));
    a->RegisterComputation(CountingComputation(C, {B}, runsC));
    a->RegisterComputation(CountingComputation(D, {}, runsD));
    a->RegisterComputation(CountingComputation(E, {D, C}, runsE));

    // Wanting B runs A and B, and none of the builtin computations that B
    // does not need: no component besides those the analysis starts with.
    std::set<Tag> expected = {A, B};
    // Taken before the first run, so the set holds A, B and just the components that a new
    // analysis starts with. Anything else found after the run was computed without being wanted.
    for (Tag tag : a->GetAnnotations() | std::views::keys)
        expected.insert(tag);
    a->RestrictRuns({B});
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_EQ(runsA.load() + runsB.load(), 2);
    EXPECT_EQ(runsC.load() + runsD.load() + runsE.load(), 0);
    for (Tag tag : a->GetAnnotations() | std::views::keys)
        EXPECT_TRUE(expected.count(tag)) << zefra::TagToString(tag);
    EXPECT_FALSE(a->HasAnnotation(zefra::Assembly::tag));

    // An unknown tag is refused and the restriction stays.
    EXPECT_THROW(a->RestrictRuns({D, MakeTag("NONE")}), std::invalid_argument);
    // Makes A and B due again. D stays at 0 runs, which shows that the refused call did not take
    // over even the valid part of its list.
    a->Invalidate(A);
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_EQ(runsA.load(), 2);
    EXPECT_EQ(runsB.load(), 2);
    EXPECT_EQ(runsD.load(), 0);

    // Wanting D: A changed meanwhile and C, E depend on it, but they are left
    // out; lifting the restriction computes what was left out, once.
    a->RestrictRuns({D});
    a->Invalidate(A);
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    // A is due but D does not need it, so it stays at 2 runs and remains due for a later run.
    EXPECT_EQ(runsA.load(), 2);
    EXPECT_EQ(runsD.load(), 1);
    EXPECT_EQ(runsC.load() + runsE.load(), 0);
    a->RestrictRuns({});
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    // Lifting the restriction runs A and B a third time and C and E for the first time. D was
    // computed by the run before and nothing has changed it since, so it stays at 1.
    EXPECT_EQ(runsA.load(), 3);
    EXPECT_EQ(runsB.load(), 3);
    EXPECT_EQ(runsC.load(), 1);
    EXPECT_EQ(runsD.load(), 1);
    EXPECT_EQ(runsE.load(), 1);
    EXPECT_TRUE(a->HasAnnotation(zefra::Assembly::tag));
}

TEST(AnalysisRun, PythonComputationsRunOnTheCallingThread)
{
    auto a = MakeAnalysis();
    a->SetOptionInt("num_threads", 8, false);
    std::atomic<int> runs{0};
    std::thread::id where;
    auto c = CountingComputation(MakeTag("PYTH"), {}, runs, [&] { where = std::this_thread::get_id(); });
    c.usesPython = true;
    a->RegisterComputation(c);
    // Eight ordinary computations give the worker threads something to do, so the Python one has
    // competition for the calling thread.
    for (int i = 0; i < 8; ++i) {
        std::atomic<int> dummy{0};
        a->RegisterComputation(CountingComputation(MakeTag("W00" + std::string(1, char('0' + i))), {}, runs));
    }
    a->Run();
    EXPECT_EQ(where, std::this_thread::get_id());
}

// A program that starts the interpreter while the analysis runs gives the
// run a wait: the computations that do not call into Python go on
// meanwhile, and the first that does waits, once, before it runs.
TEST(AnalysisRun, OnlyPythonComputationsWaitForTheInterpreter)
{
    auto a = MakeAnalysis();
    a->SetOptionInt("num_threads", 4, false);
    std::atomic<int> runs{0};
    std::promise<void> otherRan;
    std::atomic<bool> started{false};
    std::atomic<int> startedWhenRun{0};
    const Tag other = MakeTag("OTHR"), first = MakeTag("PYT1"), second = MakeTag("PYT2");
    // Adds 1 if the interpreter was started by the time this computation ran and 0 if not, so two
    // Python computations that both waited give 2.
    auto python1 = CountingComputation(first, {}, runs, [&] { startedWhenRun += started.load(); });
    python1.usesPython = true;
    a->RegisterComputation(python1);
    // Depends on the first one, so it becomes ready only after the wait has been done; it must run
    // without asking for a second wait.
    auto python2 = CountingComputation(second, {first}, runs, [&] { startedWhenRun += started.load(); });
    python2.usesPython = true;
    a->RegisterComputation(python2);
    a->RegisterComputation(CountingComputation(other, {}, runs, [&] { otherRan.set_value(); }));
    int waits = 0;
    bool otherRanFirst = false;
    // The future is taken once, when the closure is made, and shared because std::function needs a
    // target that can be copied, which a plain std::future cannot be. The wait has a time limit,
    // so a run that held up every computation would fail the test instead of hanging.
    a->SetPythonWait([&, ran = otherRan.get_future().share()] {
        ++waits;
        // Had the wait held up every computation, the other would not run.
        otherRanFirst = ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Set as the last step of the wait, so a computation that reads true ran after the wait
        // had ended.
        started = true;
    });
    EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    EXPECT_TRUE(otherRanFirst);
    EXPECT_EQ(startedWhenRun.load(), 2);
    EXPECT_EQ(waits, 1);
}

// Whether a run needs the interpreter: a computation that calls into it, one
// that depends on such a computation, one that decides when it starts (as
// things stand when asked), a component whose tag is marked (the similarity
// lookups, an annotated intelligence check); the built-in entropy and strings
// (no user types applied) do not, the anomalies do, and so does a run of
// everything.
TEST(AnalysisRun, RunNeedsPythonFollowsTheWantedAndTheirDependencies)
{
    auto a = MakeAnalysis();
    const Tag A = MakeTag("PYA"), B = MakeTag("PYB"), C = MakeTag("PYC"), W = MakeTag("PYW");
    std::atomic<int> runs{0};
    auto python = CountingComputation(A, {}, runs);
    python.usesPython = true;
    a->RegisterComputation(python);
    // C needs no interpreter and comes first in the list, so the answer for B must take every
    // dependency into account, not just the first.
    a->RegisterComputation(CountingComputation(B, {C, A}, runs));
    a->RegisterComputation(CountingComputation(C, {}, runs));
    bool decides = false;
    auto sometimes = CountingComputation(W, {C}, runs);
    // The flag is captured by reference and read each time the question is asked, so a change to
    // it counts without registering the computation again.
    sometimes.usesPythonWhen = [&decides](const zefra::Analysis&) { return decides; };
    a->RegisterComputation(sometimes);
    const Tag intelligence = MakeTag("INTL");
    a->Annotate(std::make_shared<Counter>(*a, intelligence, 0), true);

    // An empty list of wanted tags means no restriction, which is why the last case, a run of
    // everything, needs the interpreter.
    const struct {
        std::vector<Tag> wanted;
        bool needs;
    } cases[] = {
        {{C}, false},
        {{A}, true},
        {{B}, true},
        {{W}, false},
        {{MakeTag("ETPY")}, false},
        {{MakeTag("ETPY"), MakeTag("STR"), C}, false},
        {{MakeTag("ANOM")}, true},
        {{MakeTag("TLMX")}, true},
        {{intelligence}, true},
        {{MakeTag("ETPY"), B}, true},
        {{}, true},
    };
    for (const auto& c : cases) {
        a->RestrictRuns(c.wanted);
        std::string wanted;
        for (Tag tag : c.wanted)
            wanted += zefra::TagToString(tag) + " ";
        // Only asks; no run takes place in this test, so the answer must come from the registered
        // computations and the marked tags alone.
        EXPECT_EQ(a->RunNeedsPython(), c.needs) << wanted;
    }
    a->RestrictRuns({W, C});
    decides = true;
    EXPECT_TRUE(a->RunNeedsPython());
}

TEST(AnalysisRun, ReadersSeeWholeComponentsWhileRunPublishes)
{
    auto a = MakeAnalysis(4096);
    a->SetOptionInt("num_threads", 4, false);
    std::vector<Tag> tags;
    std::atomic<int> runs{0};
    for (int i = 0; i < 16; ++i) {
        // Adding 100 keeps the number at three digits, so the tags R100 to R115 all have four
        // characters.
        const Tag t = MakeTag("R" + std::to_string(100 + i));
        tags.push_back(t);
        // Computation i depends on i / 2, which for i of 1 or more is smaller than i and so
        // already in the list: 15 needs 7, then 3, 1 and 0. This gives a tree in which several
        // computations can run at the same time.
        a->RegisterComputation(CountingComputation(t, i ? std::vector<Tag>{tags[i / 2]} : std::vector<Tag>{}, runs));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::thread reader([&] {
        while (!stop.load()) {
            for (Tag t : tags) {
                // Before the first publication there is no component and the cast gives null, so
                // the reader skips it. A component it does get must be complete, with a value of
                // at least 1.
                if (auto c = std::dynamic_pointer_cast<Counter>(a->GetAnnotation(t))) {
                    EXPECT_GT(c->value, 0);
                    ++seen;
                }
            }
            // The mapping must be there at every moment, also before the first run and while an
            // invalidated one is being computed again.
            auto mapping = a->GetMapping();
            EXPECT_TRUE(mapping);
            EXPECT_EQ(a->GetOptionInt("num_threads", 0), 4);
            a->GetOrCreate<zefra::Symbols>();
        }
    });
    for (int round = 0; round < 20; ++round) {
        a->Invalidate();
        EXPECT_EQ(a->Run(), zefra::ANALYSIS_SUCCESS);
    }
    // The flag must be set before the join, since the reader loops until it sees it. The check
    // after the join makes sure that the reader did get to see components.
    stop = true;
    reader.join();
    EXPECT_GT(seen.load(), 0);
}

// A component that keeps a block of memory.
class Holder : public Counter {
public:
    // The block belongs to the component, so it is still allocated when the computation ends; that
    // is the part its heap cost has to show.
    Holder(zefra::Analysis& a, Tag tag, std::size_t bytes) : Counter(a, tag, 0), payload(bytes, 1) {}
    std::vector<char> payload;
};

TEST(AnalysisCosts, EachComputationAndTheRunAreMeasured)
{
    auto a = MakeAnalysis();
    // Switches off each registered computation that has an option for it, so that the run measures
    // little besides the three added below.
    for (auto& c : zefra::GetRegisteredComputations())
        if (!c.disableOption.empty())
            a->SetOptionBool(c.disableOption, true, true);
    const Tag hold = MakeTag("HOLD"), spin = MakeTag("SPIN"), fail = MakeTag("FAIL");
    constexpr std::size_t kHeld = std::size_t{4} << 20;
    constexpr std::uint64_t kSpinNs = 20000000;

    // Keeps 4 MiB; what its helpers allocate they free.
    zefra::Computation holding;
    holding.tag = hold;
    holding.compute = [&](zefra::ComputeContext& ctx) -> std::shared_ptr<zefra::Annotation> {
        // Each task allocates and frees 1 MiB on whichever thread runs it. If only the allocations
        // were counted, these 4 MiB would come on top of the 4 MiB kept and break the upper bound
        // checked below.
        std::vector<std::function<void()>> tasks(4, [] { std::vector<char> scratch(std::size_t{1} << 20, 2); });
        zefra::RunTasks(std::move(tasks), 4);
        return std::make_shared<Holder>(ctx.GetAnalysis(), hold, kHeld);
    };
    a->RegisterComputation(holding);
    // Four helpers that each spend 20 ms of CPU time.
    zefra::Computation spinning;
    spinning.tag = spin;
    spinning.compute = [&](zefra::ComputeContext& ctx) -> std::shared_ptr<zefra::Annotation> {
        std::vector<std::function<void()>> tasks(4, [] {
            const std::uint64_t start = zefra::ThreadCpuNs();
            // Spins on the thread's own CPU time, not on the clock, so each task spends its 20 ms
            // even on a busy machine where the thread is often interrupted.
            while (zefra::ThreadCpuNs() - start < kSpinNs) {
            }
        });
        zefra::RunTasks(std::move(tasks), 4);
        return std::make_shared<Counter>(ctx.GetAnalysis(), spin, 0);
    };
    a->RegisterComputation(spinning);
    zefra::Computation failing;
    failing.tag = fail;
    failing.compute = [](zefra::ComputeContext&) -> std::shared_ptr<zefra::Annotation> {
        throw std::runtime_error("no");
    };
    a->RegisterComputation(failing);

    EXPECT_TRUE(a->GetCosts().empty());
    a->Run();
    const auto costs = a->GetCosts();
    auto find = [&](Tag tag) {
        auto it = std::find_if(costs.begin(), costs.end(), [&](const auto& c) { return c.tag == tag; });
        // Points into the copy of the costs held by this test, so it stays valid as long as that
        // copy does; null means that the tag was not measured.
        return it == costs.end() ? nullptr : &*it;
    };
    // The failing computation has an entry too: throwing does not take its cost out of the list.
    ASSERT_TRUE(find(hold) && find(spin) && find(fail));
    // The last entry has tag 0 and stands for the whole run; the loop below leaves it out when it
    // adds up the others.
    ASSERT_EQ(costs.back().tag, 0u);
    EXPECT_GE(find(spin)->cpuNs, 4 * kSpinNs); // the helpers' time counts for it
    EXPECT_GE(costs.back().wallNs, find(spin)->wallNs);
    if (zefra::CountsHeapBytes()) {
        EXPECT_GE(find(hold)->heapBytes, static_cast<std::int64_t>(kHeld));
        // Leaves 64 KiB above the 4 MiB kept for small allocations of the component and its
        // bookkeeping, far less than one scratch block.
        EXPECT_LT(find(hold)->heapBytes, static_cast<std::int64_t>(kHeld + (64 << 10)));
        EXPECT_LT(find(spin)->heapBytes, 64 << 10);
        std::int64_t sum = 0;
        // Written as i + 1 < size because size() - 1 would wrap round to a huge number on an empty
        // list.
        for (std::size_t i = 0; i + 1 < costs.size(); ++i)
            sum += costs[i].heapBytes;
        EXPECT_EQ(costs.back().heapBytes, sum);
    } else {
        // Where heap bytes are not counted, the cost is -1, which cannot be confused with a
        // computation that kept nothing.
        EXPECT_EQ(find(hold)->heapBytes, -1);
    }

    // The next run measures only what it computes.
    a->Invalidate(hold);
    a->Run();
    const auto again = a->GetCosts();
    auto ran = [&](Tag tag) {
        return std::any_of(again.begin(), again.end(), [&](const auto& c) { return c.tag == tag; });
    };
    EXPECT_TRUE(ran(hold));
    EXPECT_FALSE(ran(spin));
    EXPECT_EQ(again.back().tag, 0u);
}

// A large array made ready on threads (advised huge pages, pages touched)
// stays the caller's to fill: odd sizes and starts inside a page are
// touched only within their bytes (the guard bytes around stay as they were).
TEST(LargeArrays, PreparedOnThreadsWithinTheirBytes)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, (std::size_t{9} << 20) + 7, std::size_t{40} << 20}) {
        for (const std::size_t skew : {0, 3}) {
            // Leaves 32 guard bytes before the array, besides the skew, and 32 after it: size +
            // skew + 64 less skew + 32 in front and size in the middle is 32. The skew of 3 moves
            // the start off its alignment.
            std::vector<unsigned char> storage(size + skew + 64, 0xA5);
            unsigned char* data = storage.data() + skew + 32;
            zefra::PrepareLargeArray(data, size, 4);
            // Prepared a second time with one thread, so both the shared and the single-threaded
            // way must keep within the bytes, also on an array already touched.
            zefra::PrepareLargeArray(data, size, 1);
            for (std::size_t i = 0; i < 32; ++i) {
                // The conversion to a signed type keeps the index negative: for i = 0 it is -1,
                // the byte just before the array.
                ASSERT_EQ(data[-1 - static_cast<std::ptrdiff_t>(i)], 0xA5) << size << ' ' << skew;
                ASSERT_EQ(data[size + i], 0xA5) << size << ' ' << skew;
            }
            std::fill(data, data + size, 0x5A);
            EXPECT_EQ(std::count(data, data + size, 0x5A), static_cast<std::ptrdiff_t>(size));
        }
    }
}

TEST(AnalysisRun, TwoRunsAreSerialised)
{
    auto a = MakeAnalysis();
    std::atomic<int> inside{0}, maxInside{0}, runs{0};
    auto c = CountingComputation(MakeTag("SLOW"), {}, runs, [&] {
        const int n = ++inside;
        // If the two runs overlapped, the second to enter would get 2 here. The sleep that follows
        // keeps the first one inside long enough for that to show.
        maxInside = std::max(maxInside.load(), n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    });
    // Without this the second run would find the component up to date and skip it, and the count
    // would be 1 instead of 2.
    c.everyRun = true;
    a->RegisterComputation(c);
    std::thread t1([&] { a->Run(); });
    std::thread t2([&] { a->Run(); });
    t1.join();
    t2.join();
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(AnalysisCallbacks, ClearAllCallbacksStopsThemAndWaitsForRunningOnes)
{
    auto a = MakeAnalysis();
    std::atomic<int> calls{0};
    std::atomic<bool> inCallback{false}, release{false};
    a->RegisterCB(zefra::Analysis::ProgressCallback([&](std::uint32_t, std::uint8_t) {
        ++calls;
        inCallback = true;
        // Holds the callback open until the test releases it, which lets the test call
        // ClearAllCallbacks while one is certainly running.
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inCallback = false;
    }));
    std::thread runner([&] { a->Run(); });
    // The clearing must not begin before a callback is inside, or it would have nothing to wait
    // for.
    while (!inCallback.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        a->ClearAllCallbacks();
        cleared = true;
        EXPECT_FALSE(inCallback.load()); // the running callback had ended
    });
    // Gives the clearing thread time to return early if it did not wait; the flag must still be
    // false afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(cleared.load()); // still waiting for the running callback
    release = true;
    clearer.join();
    runner.join();
    const int after = calls.load();
    a->Invalidate();
    a->Run();
    // Run and Select would both report progress, so an unchanged count shows that the callbacks
    // are gone for runs and for the user's actions alike.
    a->Select(zefra::SelectedRange(1, 2));
    EXPECT_EQ(calls.load(), after);

    // Clearing from inside a callback does not wait for itself.
    auto b = MakeAnalysis();
    b->SetOptionInt("num_threads", 1, false);
    std::atomic<int> bcalls{0};
    b->RegisterCB(zefra::Analysis::ProgressCallback([&](std::uint32_t, std::uint8_t) {
        ++bcalls;
        b->ClearAllCallbacks();
    }));
    b->Run();
    // The first report clears the callbacks from within itself, so the later reports of the same
    // run reach nobody and the count stays at 1.
    EXPECT_EQ(bcalls.load(), 1);
}

// Whether `work`, the first work of a thread, ends while another thread
// loads a library (the dynamic loader held).
bool EndsWhileALibraryIsBeingLoaded(const std::function<void()>& work)
{
    // The thread exists before the loading starts: starting one waits for the
    // loader by itself.
    std::promise<void> go;
    std::promise<void> ran;
    auto finished = ran.get_future();
    std::thread runner([&, start = go.get_future()] {
        start.wait();
        work();
        ran.set_value();
    });

    // Two pipes link the test with the library's loading: a byte to read on the first tells that
    // the loading has begun, and a byte written to the second lets it end.
    int held[2], hold[2];
    EXPECT_EQ(pipe(held), 0);
    EXPECT_EQ(pipe(hold), 0);
    // The library is loaded into this same process, so descriptor numbers passed through the
    // environment are valid there as they are.
    setenv("QUORIX_HELD_FD", std::to_string(held[1]).c_str(), 1);
    setenv("QUORIX_HOLD_FD", std::to_string(hold[0]).c_str(), 1);
    const std::string library = buildpaths::Fixture("holds_loader.so").string();
    void* loaded = nullptr;
    // Loaded on a thread of its own because dlopen does not return until the byte is written
    // further down.
    std::thread loader([&] { loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL); });
    pollfd wait{held[0], POLLIN, 0};
    const bool holding = poll(&wait, 1, 10000) == 1;

    go.set_value();
    // If the loading was never seen to begin, the result is false without waiting, since work that
    // ended then would prove nothing. Otherwise the work has ten seconds to end.
    const bool ranWhileHeld = holding && finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const char byte = 'g';
    // Written whether or not the work has ended. Without it the loader would stay held, and a
    // runner waiting for the loader would never finish either, so both joins below would hang.
    EXPECT_EQ(write(hold[1], &byte, 1), 1); // the loading ends
    loader.join();
    runner.join();
    unsetenv("QUORIX_HELD_FD");
    unsetenv("QUORIX_HOLD_FD");
    // Closed only after both threads are joined, so the library cannot read from a descriptor that
    // is already closed.
    for (int fd : {held[0], held[1], hold[0], hold[1]})
        close(fd);
    EXPECT_NE(loaded, nullptr) << dlerror();
    if (loaded)
        dlclose(loaded); // loaded again, and held again, by a repeat
    EXPECT_TRUE(holding) << "the library did not start loading";
    return ranWhileHeld;
}

// Work that every worker of a run does early waits for nothing of its own
// while another thread loads a library (as the engine loads some on
// demand): neither a run's bookkeeping nor the buffers a thread keeps.
TEST(AnalysisCallbacks, FirstWorkOfAThreadDoesNotWaitForALibraryBeingLoaded)
{
    auto a = MakeAnalysis();
    a->SetOptionInt("num_threads", 1, false);
    // Wanting the file type alone keeps the run down to little more than its own bookkeeping and
    // callbacks, which is what this case is about.
    a->RestrictRuns({zefra::FileType::tag});
    std::atomic<int> calls{0};
    a->RegisterCB(zefra::Analysis::ProgressCallback([&](std::uint32_t, std::uint8_t) { ++calls; }));

    // The crypto library itself is loaded beforehand: loading it waits for
    // the loader, rightly.
    zefra::TilmarexSha256 digest{};
    const std::string text = "GetProcAddress";
    const auto data = reinterpret_cast<const std::uint8_t*>(text.data());
    ASSERT_TRUE(zefra::TilmarexSha256Of(data, text.size(), digest));
    const zefra::TilmarexSha256 expected = digest;

    const std::pair<const char*, std::function<void()>> cases[] = {
        {"an analysis's first callbacks", [&] { a->Run(); }},
        {"classifying a string", [] { EXPECT_EQ(zefra::ClassifyString(L"http://example.com/a").value_or(""), "URL"); }},
        {"the danger of a string", [] { EXPECT_EQ(zefra::StringDanger(L"IsDebuggerPresent"), L"anti-debugging API"); }},
        {"the exact digest of a text", [&] {
             // Cleared first, so that the digest compared at the end must come from the call made
             // while the loader was held, not from the earlier one.
             digest = {};
             EXPECT_TRUE(zefra::TilmarexSha256Of(data, text.size(), digest));
         }},
    };
    // Each case gets a new thread, so buffers kept per thread are made while the library is being
    // loaded and not found ready from the case before.
    for (const auto& [name, work] : cases)
        EXPECT_TRUE(EndsWhileALibraryIsBeingLoaded(work)) << name << " waited for the dynamic loader";
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(digest, expected);
}

// Without "num_threads", an analysis uses one thread a processor the process
// may run on (its affinity mask), not one a processor of the machine: more
// only take turns.
TEST(AnalysisRun, ThreadsFollowTheProcessorsAllowed)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(zefra::CoresAvailable(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    int first = 0;
    // Ends because a running thread has at least one processor in its mask.
    while (!CPU_ISSET(first, &allowed))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);

    auto a = MakeAnalysis();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    // Sized at construction because atomics can be neither copied nor moved, so a vector of them
    // cannot grow.
    std::vector<std::atomic<int>> runs(6);
    for (int i = 0; i < 6; ++i)
        a->RegisterComputation(CountingComputation(MakeTag(("TH" + std::to_string(i)).c_str()), {}, runs[i], [&] {
            // Keeps each computation busy for a moment, so that a second worker, if there were
            // one, would get to take some and show up in the set.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }));
    // The threads a run starts take the mask of the thread that starts them.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned cores = zefra::CoresAvailable();
    const int budget = zefra::ThreadBudget(*a);
    a->Run();
    a->SetOptionInt("num_threads", 3, false);
    const int chosen = zefra::ThreadBudget(*a);
    // The mask goes back before the checks, so that a failing check cannot leave this thread, and
    // the tests after it, on one processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);

    EXPECT_EQ(cores, 1u);
    EXPECT_EQ(budget, 1);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(chosen, 3); // the option still decides
    for (const auto& r : runs)
        EXPECT_EQ(r.load(), 1);
}

TEST(AnalysisUserState, SelectAndBookmarkPublishNewObjects)
{
    auto a = MakeAnalysis();
    std::mutex m;
    std::vector<std::pair<Tag, int>> progress;
    a->RegisterCB(zefra::Analysis::ProgressCallback([&](std::uint32_t t, std::uint8_t p) {
        std::lock_guard l(m);
        progress.emplace_back(t, p);
    }));
    a->Run();
    auto oldSel = a->GetAnnotation<zefra::Selected>();
    progress.clear();
    a->Select(zefra::SelectedRange(0x10, 0x20));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], std::make_pair(zefra::Selected::tag, 255));
    // Select publishes a new object in place of the old one, so a reader that still holds the old
    // one sees the selection it had, here an empty one.
    EXPECT_TRUE(oldSel->GetLastSelection().IsEmpty());
    // The end is exclusive: 0x20 less 0x10 gives a size of 0x10.
    EXPECT_EQ(a->GetAnnotation<zefra::Selected>()->GetLastSelection().GetSize(), 0x10u);
    // A later run keeps the user's selection.
    a->Invalidate();
    a->Run();
    EXPECT_EQ(a->GetAnnotation<zefra::Selected>()->GetLastSelection().start, 0x10u);

    // Selecting does not count as a change to the project, whereas bookmarking does.
    EXPECT_FALSE(a->IsProjectDirty());
    // Bookmarks are kept by number, not by address: 3 and 4 may both point to 0x20, and setting 3
    // again moves it to 0x30 and leaves 4 alone.
    a->Bookmark(3, 0x20);
    a->Bookmark(4, 0x20);
    a->Bookmark(3, 0x30);
    auto bm = a->GetAnnotation<zefra::UserBookmarks>();
    EXPECT_EQ(bm->GetBookmark(3), 0x30u);
    EXPECT_EQ(bm->GetBookmark(4), 0x20u);
    EXPECT_EQ(bm->GetBookmark(5), zefra::kNoAddress);
    EXPECT_TRUE(a->IsProjectDirty());
    // Setting a bookmark to no address removes it, so only number 3 is left and the size is 1.
    a->Bookmark(4, zefra::kNoAddress);
    EXPECT_EQ(a->GetAnnotation<zefra::UserBookmarks>()->GetBookmark(4), zefra::kNoAddress);
    EXPECT_EQ(bm->GetBookmark(4), 0x20u); // the old object is unchanged
    EXPECT_EQ(a->GetAnnotation<zefra::UserBookmarks>()->size(), 1u);
}

TEST(AnalysisUserState, AnnotateComputesAtTheNextRun)
{
    auto a = MakeAnalysis();
    auto capa = std::make_shared<zefra::CapaScan>(*a);
    // Passing true leaves the component to be computed by the next run, so until then it is not to
    // be found under its tag. The labels below, passed with false, are published at once as they
    // are.
    a->Annotate(capa, true);
    EXPECT_FALSE(a->HasAnnotation(zefra::CapaScan::tag));
    EXPECT_FALSE(capa->HasRun());
    // The run computes the very object handed over and publishes it.
    a->Run();
    EXPECT_EQ(a->GetAnnotation<zefra::CapaScan>(), capa);
    EXPECT_TRUE(capa->HasRun());

    auto labels = std::make_shared<zefra::UserLabels>(*a);
    a->Annotate(labels, false);
    EXPECT_EQ(a->GetAnnotation<zefra::UserLabels>(), labels);
}

TEST(AnalysisReading, WordsAndPointers)
{
    auto a = MakeAnalysis(16);
    EXPECT_EQ(a->ReadWord(1, 2), 0x0201u);
    // Words are little-endian: the byte at offset 8, the lowest address, becomes the lowest byte
    // of the result. For this unknown file a pointer is read as four bytes.
    EXPECT_EQ(a->ReadWord(8, 8), 0x0F0E0D0C0B0A0908u);
    EXPECT_EQ(a->ReadPointer(0), 0x03020100u);
    EXPECT_THROW(a->ReadWord(15, 2), std::out_of_range);
    // The offset plus the size wraps round to 0 here, so a check that merely compared that sum
    // with the file size would let the read through.
    EXPECT_THROW(a->ReadWord(~0ull, 1), std::out_of_range);
    // The read lies within the file, but 3 is not a width of a word, hence a different exception
    // from the one for the range.
    EXPECT_THROW(a->ReadWord(0, 3), std::invalid_argument);
}

TEST(AnalysisIds, UniqueNonZeroAndCopiesIndependent)
{
    std::set<std::uint16_t> ids;
    // Keeps every analysis alive, so all 100 ids are in use at once and must differ.
    std::vector<std::shared_ptr<zefra::Analysis>> keep;
    for (int i = 0; i < 100; ++i) {
        keep.push_back(MakeAnalysis(4));
        EXPECT_NE(keep.back()->GetId(), 0);
        ids.insert(keep.back()->GetId());
    }
    EXPECT_EQ(ids.size(), 100u);
    keep[0]->SetOptionInt("num_threads", 3, false);
    // A copy takes over the options but gets an id of its own, and a later change on one side does
    // not reach the other.
    zefra::Analysis copy(*keep[0]);
    EXPECT_NE(copy.GetId(), keep[0]->GetId());
    EXPECT_EQ(copy.GetOptionInt("num_threads", 0), 3);
    copy.SetOptionInt("num_threads", 5, false);
    EXPECT_EQ(keep[0]->GetOptionInt("num_threads", 0), 3);
    EXPECT_THROW(zefra::Analysis(nullptr, nullptr), std::runtime_error);
}

TEST(Environment, ResolvesDataPathsAndMakesAnalyses)
{
    namespace fs = std::filesystem;
    // The process id in the name keeps test programs running at the same time out of each other's
    // directories.
    const fs::path root = fs::temp_directory_path() / ("engcore_env_" + std::to_string(::getpid()));
    fs::create_directories(root / "data/themes");
    fs::create_directories(root / "user/themes");
    // The stream is a temporary, so the file is written and closed by the end of this statement
    // and exists when the paths are resolved.
    std::ofstream(root / "user/themes/dark.ini") << "x";
    auto env = std::make_shared<zefra::AnalysisEnvironment>(root / "bindings", root / "data", "", root / "static",
                                                            root / "py", root / "py.zip");
    // Nothing was written under data, and the path comes back all the same: the data directory is
    // the last resort, used without asking whether the file exists. A user file is preferred only
    // when it is there, so vs.ini below still resolves to the data directory.
    EXPECT_EQ(env->ResolveDataPath("themes/dark.ini"), root / "data/themes/dark.ini");
    env->SetUserDataPath(root / "user");
    EXPECT_EQ(env->ResolveDataPath("themes/dark.ini"), root / "user/themes/dark.ini");
    EXPECT_EQ(env->ResolveDataPath("themes/vs.ini"), root / "data/themes/vs.ini");
    EXPECT_TRUE(env->ResolveDataPath("../secret").empty());
    // The path starts inside a valid directory but climbs one level above the root, so looking
    // only at its beginning would not be enough to refuse it.
    EXPECT_TRUE(env->ResolveDataPath("themes/../../x").empty());
    EXPECT_TRUE(env->ResolveDataPath("/etc/passwd").empty());
    EXPECT_TRUE(env->IsInUserPath(root / "user/themes/dark.ini"));
    EXPECT_FALSE(env->IsInUserPath(root / "data/themes"));
    EXPECT_EQ(zefra::AnalysisEnvironment::GetApplicationName(false), "Quorix");

    auto analysis = env->NewAnalysis(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{1}, L"b", L""));
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->GetPyEnv(), env->GetPython());
    // No file gives a null analysis here, while constructing an Analysis directly from a null file
    // throws.
    EXPECT_EQ(env->NewAnalysis(nullptr), nullptr);
    // The interpreter lock is recursive.
    std::lock_guard l1(env->GetPython()->GetPybindLock());
    // The same thread takes the lock a second time; with an ordinary mutex it would wait for
    // itself.
    std::lock_guard l2(env->GetPython()->GetPybindLock());
    fs::remove_all(root);
}

} // namespace

} // namespace analysis_test
