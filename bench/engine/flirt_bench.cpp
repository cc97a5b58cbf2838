// Library-function recognition ('FLRT') on a large PE: the largest DLL of
// the x86-64 MinGW run time (libstdc++, which holds much of that run time
// statically) against the shipped signatures of the build root. The file is
// analysed once up to its functions; the benchmarks then time the matching
// of every function start, and the reading of the signature file. Counters:
// function starts, functions named. Run by hand:
// BM_FlirtReadSignaturesCached reads the parsed set back from a cache file.
//   build/bin/bench_engine --benchmark_filter=Flirt
#include "engine/flirt/libsig.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path kSignatures = fs::path(buildpaths::BuildRoot()) / "data" / "flirt" / "mingw-x86_64.libsig";

fs::path LargestMingwDll()
{
    fs::path best;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib/gcc/x86_64-w64-mingw32", ec)) {
        for (const auto& e : fs::directory_iterator(dir.path(), ec)) {
            if (e.path().extension() == ".dll" && e.is_regular_file(ec) &&
                (best.empty() || e.file_size(ec) > fs::file_size(best)))
                best = e.path();
        }
    }
    return best;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BM_FlirtReadSignatures(benchmark::State& state)
{
    const std::string text = ReadText(kSignatures);
    if (text.empty()) {
        state.SkipWithError("no signature file in the build root");
        return;
    }
    std::size_t definitions = 0;
    for (auto _ : state) {
        std::vector<std::string> problems;
        const auto set = zefra::flirt::SignatureSet::Parse(text, problems);
        const zefra::flirt::Matcher matcher({set});
        definitions = matcher.GetDefinitionCount();
        benchmark::DoNotOptimize(definitions);
    }
    state.counters["definitions"] = static_cast<double>(definitions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FlirtReadSignatures)->Unit(benchmark::kMillisecond);

// The same file's set read back from the cache folder (written by the first
// call), as every process after the first reads it.
void BM_FlirtReadSignaturesCached(benchmark::State& state)
{
    const std::string text = ReadText(kSignatures);
    if (text.empty()) {
        state.SkipWithError("no signature file in the build root");
        return;
    }
    const fs::path folder = fs::temp_directory_path() / ("quorix-bench-libsig-" + std::to_string(::getpid()));
    std::vector<std::string> problems;
    zefra::flirt::SignatureSet::ParseCached(text, kSignatures, folder, problems);
    std::size_t definitions = 0;
    for (auto _ : state) {
        problems.clear();
        const auto set = zefra::flirt::SignatureSet::ParseCached(text, kSignatures, folder, problems);
        definitions = set ? set->GetDefinitions().size() : 0;
        benchmark::DoNotOptimize(definitions);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    state.counters["definitions"] = static_cast<double>(definitions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FlirtReadSignaturesCached)->Unit(benchmark::kMillisecond);

void BM_FlirtMatchLargePe(benchmark::State& state)
{
    const fs::path dll = LargestMingwDll();
    std::vector<std::string> problems;
    const auto set = zefra::flirt::SignatureSet::Parse(ReadText(kSignatures), problems);
    if (dll.empty() || !set) {
        state.SkipWithError("no MinGW DLL or no signature file");
        return;
    }
    auto file = std::make_shared<zefra::FileMapped>(dll.string());
    auto analysis = std::make_shared<zefra::Analysis>(file, nullptr);
    analysis->SetOptionBool("flirt_disable", true, true);
    analysis->Run();
    const auto cfg = analysis->GetAnnotation<zefra::CFG>();
    const auto type = analysis->GetAnnotation<zefra::FileType>();
    const auto symbols = analysis->GetAnnotation<zefra::Symbols>();
    if (!cfg || !type) {
        state.SkipWithError("the DLL was not analysed");
        return;
    }
    const auto mapping = analysis->GetMapping();
    zefra::flirt::Program program(*file, *mapping, true);
    if (symbols)
        for (const auto& [start, note] : symbols->GetIndex())
            if (const auto* s = dynamic_cast<const zefra::Symbol*>(note); s && s->GetType() == zefra::Symbol::IMPORT)
                program.AddImport(start, zefra::ConvertToUtf8(s->GetName()));
    std::vector<zefra::Address> starts;
    for (const auto& s : cfg->GetFunctionStarts())
        starts.push_back(s.address);

    const zefra::flirt::Matcher matcher({set});
    std::size_t named = 0;
    for (auto _ : state) {
        named = matcher.Match(program, starts, 8).size();
        benchmark::DoNotOptimize(named);
    }
    state.counters["starts"] = static_cast<double>(starts.size());
    state.counters["named"] = static_cast<double>(named);
    state.counters["MiB"] = static_cast<double>(file->GetSize()) / (1 << 20);
}
BENCHMARK(BM_FlirtMatchLargePe)->Unit(benchmark::kMillisecond);

} // namespace
