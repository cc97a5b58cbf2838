// Code analysis ('CFG', 'ASMB', 'FUNC', 'LOOP') of large real executables:
// the largest program of the system and the largest DLL of the MinGW runtime
// (when installed), each next to GNU objdump disassembling the same file in
// the same run. Counters: seconds per MiB of code (executable regions), MiB
// of code, instructions decoded. The analyses over the code ('STCK',
// 'XREF') are also timed alone, on the components of one analysis made
// beforehand. Run by hand:
//   build/bin/bench_engine --benchmark_filter=Code
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

fs::path Largest(const fs::path& dir, const std::string& suffix)
{
    fs::path best;
    std::uintmax_t size = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec) || e.is_symlink(ec))
            continue;
        const auto name = e.path().filename().string();
        if (!suffix.empty() && (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix)))
            continue;
        if (e.file_size(ec) > size) {
            size = e.file_size(ec);
            best = e.path();
        }
    }
    return best;
}

fs::path LargestProgram()
{
    const fs::path p = Largest("/usr/bin", "");
    std::error_code ec;
    return p.empty() ? p : fs::canonical(p, ec);
}

fs::path LargestMingwDll()
{
    fs::path best;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib/gcc/x86_64-w64-mingw32", ec)) {
        const fs::path p = Largest(dir.path(), ".dll");
        if (!p.empty() && (best.empty() || fs::file_size(p) > fs::file_size(best)))
            best = p;
    }
    return best;
}

// Bytes of code: the file bytes of the executable regions.
std::uint64_t CodeBytes(const zefra::Analysis& analysis)
{
    std::uint64_t code = 0;
    for (const auto& r : analysis.GetMapping()->GetRegions())
        if (r.IsExecutable() || r.IsCode())
            code += r.GetFileSize();
    return code;
}

std::shared_ptr<zefra::Analysis> AnalyseCode(const fs::path& path, int threads)
{
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path.string()), nullptr);
    for (const char* off : {"str_disable", "etpy_disable", "subf_disable", "anom_disable", "xref_disable",
                            "cons_disable", "dbg_disable"})
        analysis->SetOptionBool(off, true, true);
    analysis->SetOptionInt("num_threads", threads, true);
    analysis->Run();
    return analysis;
}

void SetCodeCounters(benchmark::State& state, double seconds, std::uint64_t code)
{
    const double mib = static_cast<double>(code) / (1 << 20);
    state.counters["MiB_code"] = mib;
    state.counters["s_per_MiB"] = mib > 0 ? seconds / mib : 0;
}

// range(0): "num_threads" (0: one per core).
void CodeAnalysis(benchmark::State& state, fs::path (*find)())
{
    const fs::path path = find();
    if (path.empty() || !fs::exists(path)) {
        state.SkipWithError("no such file");
        return;
    }
    std::uint64_t code = 0, instructions = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto analysis = AnalyseCode(path, static_cast<int>(state.range(0)));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        code = CodeBytes(*analysis);
        auto assembly = analysis->GetAnnotation<zefra::Assembly>();
        instructions = assembly ? assembly->size() : 0;
        benchmark::DoNotOptimize(assembly);
    }
    SetCodeCounters(state, seconds / static_cast<double>(state.iterations()), code);
    state.counters["instructions"] = static_cast<double>(instructions);
    state.SetLabel(path.filename().string());
}

// One computation over the code alone ("stack_disable": 'STCK',
// "xref_disable": 'XREF'): the analysis is run once with both switched off,
// then each iteration runs a copy of it with the one switched on, which
// computes only that component. range(0): "num_threads" (0: one per core).
void CodeOneComputation(benchmark::State& state, fs::path (*find)(), const char* option)
{
    const fs::path path = find();
    if (path.empty() || !fs::exists(path)) {
        state.SkipWithError("no such file");
        return;
    }
    auto prepared = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path.string()), nullptr);
    for (const char* off : {"etpy_disable", "subf_disable", "anom_disable", "cons_disable", "dbg_disable",
                            "sign_disable", "stack_disable", "xref_disable"})
        prepared->SetOptionBool(off, true, true);
    prepared->SetOptionInt("num_threads", static_cast<int>(state.range(0)), true);
    prepared->Run();
    std::uint64_t code = CodeBytes(*prepared);
    double seconds = 0;
    for (auto _ : state) {
        auto analysis = std::make_shared<zefra::Analysis>(*prepared);
        analysis->SetOptionBool(option, false, true);
        const auto start = std::chrono::steady_clock::now();
        analysis->Run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(analysis);
    }
    SetCodeCounters(state, seconds / static_cast<double>(state.iterations()), code);
    state.SetLabel(path.filename().string());
}

// GNU objdump -d on the same file, output thrown away.
void CodeObjdump(benchmark::State& state, fs::path (*find)(), const char* tool)
{
    const fs::path path = find();
    if (path.empty() || !fs::exists(path)) {
        state.SkipWithError("no such file");
        return;
    }
    const std::string probe = std::string("command -v ") + tool + " > /dev/null";
    if (std::system(probe.c_str()) != 0) {
        state.SkipWithError("no objdump for this file");
        return;
    }
    std::uint64_t code = 0;
    {
        // The code size as the analysis maps it, so that both rates compare.
        auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path.string()), nullptr);
        analysis->SetOptionBool("cfg_disable", true, true);
        analysis->SetOptionBool("str_disable", true, true);
        analysis->Run();
        code = CodeBytes(*analysis);
    }
    const std::string command = std::string(tool) + " -d '" + path.string() + "' > /dev/null 2>&1";
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("objdump failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    SetCodeCounters(state, seconds / static_cast<double>(state.iterations()), code);
    state.SetLabel(path.filename().string());
}

BENCHMARK_CAPTURE(CodeAnalysis, LargestProgram, LargestProgram)
    ->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(CodeObjdump, LargestProgram, LargestProgram, "objdump")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(CodeOneComputation, LargestProgramStacks, LargestProgram, "stack_disable")
    ->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(CodeOneComputation, LargestProgramXrefs, LargestProgram, "xref_disable")
    ->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(CodeAnalysis, LargestMingwDll, LargestMingwDll)
    ->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(CodeObjdump, LargestMingwDll, LargestMingwDll, "x86_64-w64-mingw32-objdump")
    ->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
