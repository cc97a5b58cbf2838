// Code analysis ('CFG', 'ASMB', 'FUNC', 'LOOP') of large real executables:
// the largest program of the system and the largest DLL of the MinGW runtime
// (when installed). Reports the bytes of code (executable regions) per second.
// Compare by hand with `objdump -d FILE > /dev/null` on the same file.
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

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

void AnalyseCode(benchmark::State& state, const fs::path& path)
{
    if (path.empty() || !fs::exists(path)) {
        state.SkipWithError("no such file");
        return;
    }
    std::uint64_t code = 0;
    for (auto _ : state) {
        auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path.string()), nullptr);
        for (const char* off : {"str_disable", "etpy_disable", "subf_disable", "anom_disable", "xref_disable",
                                "cons_disable", "dbg_disable"})
            analysis->SetOptionBool(off, true, true);
        analysis->Run();
        code = 0;
        for (const auto& r : analysis->GetMapping()->GetRegions())
            if (r.IsExecutable() || r.IsCode())
                code += r.GetFileSize();
        benchmark::DoNotOptimize(analysis->GetAnnotation<zefra::Assembly>());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(code * state.iterations()));
    state.SetLabel(path.filename().string() + ", " + std::to_string(code >> 10) + " KiB of code");
}

void BM_LargestProgram(benchmark::State& state)
{
    AnalyseCode(state, fs::canonical(Largest("/usr/bin", "")));
}

void BM_LargestMingwDll(benchmark::State& state)
{
    fs::path best;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib/gcc/x86_64-w64-mingw32", ec)) {
        const fs::path p = Largest(dir.path(), ".dll");
        if (!p.empty() && (best.empty() || fs::file_size(p) > fs::file_size(best)))
            best = p;
    }
    AnalyseCode(state, best);
}

BENCHMARK(BM_LargestProgram)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LargestMingwDll)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
