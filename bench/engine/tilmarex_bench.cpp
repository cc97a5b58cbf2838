// Local similarity hashing ('TLMX' items): the functions of the x86-64
// MinGW libstdc++ DLL (a large program of real compiled code) normalised
// and hashed, and the offline lookup of those items against the databases
// the build made. The file is analysed once up to its functions; reported
// as bytes of function code per second of wall time (the work is shared
// out on the analysis' threads); and the databases, read anew and kept.
// Run by hand:
//   build/bin/bench_engine --benchmark_filter=Tilmarex
#include "engine/lookup/lookup.h"
#include "engine/lookup/tilmarexdb.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::shared_ptr<zefra::Analysis> Analysed()
{
    static const std::shared_ptr<zefra::Analysis> analysis = [] {
        std::error_code ec;
        fs::path dll;
        for (const auto& dir : fs::directory_iterator("/usr/lib/gcc/x86_64-w64-mingw32", ec))
            if (fs::exists(dir.path() / "libstdc++-6.dll", ec))
                dll = dir.path() / "libstdc++-6.dll";
        if (dll.empty())
            return std::shared_ptr<zefra::Analysis>();
        auto environment =
            std::make_shared<zefra::AnalysisEnvironment>("", fs::path(buildpaths::BuildRoot()) / "data", "", "", "", "");
        auto a = environment->NewAnalysis(std::make_shared<zefra::CFile>(dll.string()));
        a->SetOptionBool("tilmarex_offline_disable", true, false);
        a->Run();
        return a;
    }();
    return analysis;
}

std::int64_t CodeBytes(zefra::Analysis& analysis)
{
    std::int64_t bytes = 0;
    for (const auto& [start, function] : analysis.GetAnnotation<zefra::Functions>()->GetElements())
        bytes += static_cast<std::int64_t>(function.GetSize());
    return bytes;
}

void TilmarexItems(benchmark::State& state)
{
    const auto analysis = Analysed();
    if (!analysis || !analysis->GetAnnotation<zefra::Functions>()) {
        state.SkipWithError("no libstdc++-6.dll of the x86-64 MinGW run time");
        return;
    }
    std::size_t items = 0;
    for (auto _ : state) {
        const auto computed = zefra::Tilmarex::ComputeItems(*analysis);
        items = computed.size();
        benchmark::DoNotOptimize(computed.data());
    }
    state.SetBytesProcessed(state.iterations() * CodeBytes(*analysis));
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(TilmarexItems)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Items and the lookup of each in the shipped databases (exact hits).
void TilmarexOffline(benchmark::State& state)
{
    const auto analysis = Analysed();
    if (!analysis || !analysis->GetAnnotation<zefra::Functions>()) {
        state.SkipWithError("no libstdc++-6.dll of the x86-64 MinGW run time");
        return;
    }
    std::size_t hits = 0;
    for (auto _ : state) {
        zefra::Tilmarex tilmarex(*analysis);
        zefra::ComputeContext ctx(*analysis, zefra::Tilmarex::tag);
        tilmarex.Compute(ctx);
        hits = tilmarex.GetHitCount();
    }
    state.SetBytesProcessed(state.iterations() * CodeBytes(*analysis));
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(TilmarexOffline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The shipped databases read and indexed, as the first analysis of a
// program pays for them, and as the next ones get them (the same files,
// unchanged).
void TilmarexDatabasesRead(benchmark::State& state)
{
    const auto files = zefra::FindTilmarexDatabases(fs::path(buildpaths::BuildRoot()) / "data", "");
    if (files.empty()) {
        state.SkipWithError("no databases: build the target tilmarex_build");
        return;
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        zefra::TilmarexIndex index;
        for (const fs::path& file : files)
            index.Add(std::make_shared<const zefra::TilmarexDatabase>(zefra::ReadTilmarexDatabase(file)));
        entries = index.size();
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(TilmarexDatabasesRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void TilmarexDatabasesKept(benchmark::State& state)
{
    const auto files = zefra::FindTilmarexDatabases(fs::path(buildpaths::BuildRoot()) / "data", "");
    if (files.empty()) {
        state.SkipWithError("no databases: build the target tilmarex_build");
        return;
    }
    zefra::LoadTilmarexCollections(files);
    for (auto _ : state)
        benchmark::DoNotOptimize(zefra::LoadTilmarexCollections(files).index.get());
}
BENCHMARK(TilmarexDatabasesKept)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
