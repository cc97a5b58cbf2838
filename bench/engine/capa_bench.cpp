// The capability rules of a whole rule collection on a 2 MB DLL of the MinGW
// runtime, next to the code analysis the rules read (the analyses a capa
// scan depends on: control flow, instructions, functions, symbols, strings).
// The collection is the folder QUORIX_CAPA_RULES names, else the shared
// copy of the public one; QUORIX_CAPA_FILE names another file to scan in
// place of the DLL. Run by hand:
//   build/bin/bench_engine --benchmark_filter=Capa
#include "engine/capa/rules.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#ifdef QUORIX_TUNED_ALLOCATOR
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path Dll()
{
    const char* named = std::getenv("QUORIX_CAPA_FILE");
    return named ? fs::path(named) : fs::path("/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll");
}

fs::path Rules()
{
    const char* named = std::getenv("QUORIX_CAPA_RULES");
    return named ? fs::path(named) : buildpaths::SharedData("capa-rules");
}

// A user data folder whose "capa" folder is the collection.
fs::path UserData()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("quorix-capa-bench-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        fs::create_directory_symlink(Rules(), d / "capa");
        std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("quorix-capa-bench-" + std::to_string(::getpid()))); });
        return d;
    }();
    return dir;
}

std::shared_ptr<zefra::Analysis> NewAnalysis()
{
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", "", UserData(), "", "", "");
    auto analysis = env->NewAnalysis(std::make_shared<zefra::FileMapped>(Dll().string()));
    // What the scan does not read.
    for (const char* off : {"etpy_disable", "subf_disable", "anom_disable", "xref_disable", "cons_disable", "loop_disable"})
        analysis->SetOptionBool(off, true, true);
    return analysis;
}

bool Ready(benchmark::State& state)
{
    if (!fs::exists(Dll()) || !fs::is_directory(Rules())) {
        state.SkipWithError("no MinGW DLL or no rule collection");
        return false;
    }
    return true;
}

// The analyses the rules read.
void CapaCodeAnalysis(benchmark::State& state)
{
    if (!Ready(state))
        return;
    for (auto _ : state) {
        auto analysis = NewAnalysis();
        analysis->Run();
        auto assembly = analysis->GetAnnotation<zefra::Assembly>();
        auto functions = analysis->GetAnnotation<zefra::Functions>();
        state.counters["instructions"] = static_cast<double>(assembly ? assembly->size() : 0);
        state.counters["functions"] = static_cast<double>(functions ? functions->size() : 0);
    }
    state.SetLabel(Dll().filename().string());
}

// One scan with every rule, after the analyses, on as many threads as the
// argument says (0: one per core); the first iteration also reads the rule
// files (later scans take them from the process cache).
void CapaScanCollection(benchmark::State& state)
{
    if (!Ready(state))
        return;
    auto analysis = NewAnalysis();
    analysis->Run();
    analysis->SetOptionInt("num_threads", state.range(0), true);
    std::size_t evaluated = 0, matched = 0, unsupported = 0;
    for (auto _ : state) {
        auto scan = std::make_shared<zefra::CapaScan>(*analysis);
        analysis->Annotate(scan, true);
        analysis->Run();
        evaluated = scan->GetRules().size();
        matched = scan->GetMatchingRules().size();
        unsupported = scan->GetUnsupportedRules().size();
    }
    for (const auto& e : analysis->GetLog())
        if (e.tag == zefra::CapaScan::tag && e.message.find(" rules matched in ") != std::string::npos)
            std::fprintf(stderr, "%s\n", e.message.c_str());
    state.counters["rules_evaluated"] = static_cast<double>(evaluated);
    state.counters["rules_matched"] = static_cast<double>(matched);
    state.counters["rules_unsupported"] = static_cast<double>(unsupported);
    state.SetLabel(Dll().filename().string());
}

// Heap in use as the allocator counts it, C++ allocations included.
double HeapInUseMb()
{
#ifdef QUORIX_TUNED_ALLOCATOR
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size); // refreshes the statistics
    std::size_t allocated = 0;
    size = sizeof allocated;
    mallctl("stats.allocated", &allocated, &size, nullptr, 0);
    return static_cast<double>(allocated) / (1 << 20);
#else
    const struct mallinfo2 m = mallinfo2(); // every arena, and the blocks mapped apart
    return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
#endif
}

// The scan's own memory at its largest: the heap in use, sampled every
// millisecond while one scan runs on every core, less what was in use
// before it (the analyses it reads). A sample can miss a short spike.
void CapaScanPeakHeap(benchmark::State& state)
{
    if (!Ready(state))
        return;
    auto analysis = NewAnalysis();
    analysis->Run();
    analysis->SetOptionInt("num_threads", 0, true);
    double before = 0, peak = 0;
    for (auto _ : state) {
        before = HeapInUseMb();
        peak = before;
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak, HeapInUseMb());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto scan = std::make_shared<zefra::CapaScan>(*analysis);
        analysis->Annotate(scan, true);
        analysis->Run();
        done = true;
        sampler.join();
    }
    state.counters["heap_before_MB"] = before;
    state.counters["scan_peak_MB"] = peak - before;
    state.SetLabel(Dll().filename().string());
}

BENCHMARK(CapaCodeAnalysis)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
// The rules of the program and of the collection as a new process takes
// them: from a cache folder written before, with nothing in memory. On one
// thread, the time of the whole process (the cache file is read beside).
void CapaRuleLoad(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const fs::path cache = UserData() / "cache";
    const std::vector<zefra::capa::RuleFolder> folders = {
        {fs::path(buildpaths::SourceDir()) / "data" / "capa", true}, {Rules(), false}};
    zefra::capa::RuleSet::Load(folders, cache, 1); // writes the cache folder
    std::size_t rules = 0, filesRead = 0;
    for (auto _ : state) {
        zefra::capa::RuleSet::ForgetFilesRead();
        auto set = zefra::capa::RuleSet::Load(folders, cache, 1);
        rules = set->GetRules().size();
        filesRead = set->GetFilesRead();
    }
    state.counters["files_read"] = static_cast<double>(filesRead);
    state.counters["rules_evaluated"] = static_cast<double>(rules);
}

BENCHMARK(CapaRuleLoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(2.0);

// A scan of a small file with the collection, as a batch run's scan takes
// it once the rules are in the process' memory: the folders and files
// looked at again (their listings kept in a cache folder, as a batch run
// keeps them), the features extracted and every rule evaluated, on the
// threads the analysis may use. The file is QUORIX_CAPA_SMALL_FILE, else MinGW's
// 32-bit libwinpthread-1.dll (about 300 KB); the time of the whole process.
void CapaScanSmallFile(benchmark::State& state)
{
    const char* named = std::getenv("QUORIX_CAPA_SMALL_FILE");
    const fs::path file = named ? fs::path(named) : fs::path("/usr/i686-w64-mingw32/lib/libwinpthread-1.dll");
    if (!fs::exists(file) || !fs::is_directory(Rules())) {
        state.SkipWithError("no small file or no rule collection");
        return;
    }
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", "", UserData(), "", "", "");
    env->SetCachePath(UserData() / "cache");
    auto analysis = env->NewAnalysis(std::make_shared<zefra::FileMapped>(file.string()));
    analysis->Run();
    std::size_t matched = 0;
    {
        auto first = std::make_shared<zefra::CapaScan>(*analysis); // reads the rule files
        analysis->Annotate(first, true);
        analysis->Run();
    }
    for (auto _ : state) {
        auto scan = std::make_shared<zefra::CapaScan>(*analysis);
        analysis->Annotate(scan, true);
        analysis->Run();
        matched = scan->GetMatchingRules().size();
    }
    state.counters["rules_matched"] = static_cast<double>(matched);
    state.SetLabel(file.filename().string());
}
BENCHMARK(CapaScanSmallFile)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);
BENCHMARK(CapaScanCollection)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(CapaScanPeakHeap)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
