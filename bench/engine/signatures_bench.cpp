// One Yara scan of a 128 MiB file: the engine's 'SIGN' component (rules
// compiled once, as in the program; the scan, the rule records and the
// placed matches each time) next to the yara tool on the same rules and the
// same file, in the same run, in real time. The tool compiles the rules at
// every run: BM_YaraToolCompileOnly shows that share (the tool on an empty
// file).
//
// BM_YaraRulesFromCache times the loading of a set that a process before
// compiled, with its files unchanged and touched.
//
// The file is real programs and libraries laid end to end after 64 KiB of
// pseudo-random bytes (so that no format analysis runs on it), written once
// to the temporary folder. The rules are the shipped ones, or the rule file
// that QUORIX_BENCH_YARA_RULES names (a collection's index file, say).
#include "engine/signatures/signatures.h"
#include "engine/signatures/yara.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = std::uint64_t{128} << 20;

const fs::path& BenchFile()
{
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / "quorix-yara-bench.bin";
        std::error_code ec;
        if (fs::file_size(p, ec) == kSize)
            return p;
        std::vector<char> bytes(64 << 10);
        std::mt19937_64 rng(7);
        for (char& b : bytes)
            b = static_cast<char>(rng());
        std::vector<std::vector<char>> sources;
        for (const char* source : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
                                   "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll",
                                   "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libgomp-1.dll",
                                   "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"}) {
            std::ifstream in(source, std::ios::binary);
            sources.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        for (std::size_t i = 0; bytes.size() < kSize; ++i) {
            const auto& source = sources[i % sources.size()];
            if (source.empty())
                bytes.push_back(static_cast<char>(rng()));
            bytes.insert(bytes.end(), source.begin(), source.end());
        }
        bytes.resize(kSize);
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }();
    return path;
}

// The data folder of the engine's analysis and the rule files of the tool.
struct Rules {
    fs::path dataFolder;
    std::vector<fs::path> files;
};

const Rules& BenchRules()
{
    static const Rules rules = [] {
        Rules r;
        const char* chosen = std::getenv("QUORIX_BENCH_YARA_RULES");
        if (!chosen || !*chosen) {
            r.dataFolder = fs::path(buildpaths::SourceDir()) / "data";
            zefra::AnalysisEnvironment env("", r.dataFolder, "", "", "", "");
            r.files = zefra::Signatures::FindRuleFiles(&env);
            return r;
        }
        // A data folder whose one rule file includes the chosen one, so that
        // the chosen file's own includes are found beside it.
        r.files = {fs::absolute(chosen)};
        r.dataFolder = fs::temp_directory_path() / "quorix-yara-bench-data";
        fs::create_directories(r.dataFolder / "signatures");
        std::ofstream(r.dataFolder / "signatures" / "bench.yar") << "include \"" << r.files[0].string() << "\"\n";
        return r;
    }();
    return rules;
}

void BM_EngineScan(benchmark::State& state)
{
    const Rules& rules = BenchRules();
    auto env = std::make_shared<zefra::AnalysisEnvironment>("", rules.dataFolder, "", "", "", "");
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(BenchFile()), env);
    for (const char* option : {"str_disable", "etpy_disable", "subf_disable", "anom_disable", "cons_disable",
                               "xref_disable", "cfg_disable", "func_disable", "loop_disable"})
        analysis->SetOptionBool(option, true, true);
    // The tool has no time limit: neither has the scan measured here.
    analysis->SetOptionInt("sign_timeout", 24 * 3600, true);
    analysis->Run(); // compiles the rules and reads the file in once
    std::size_t matching = 0;
    for (auto _ : state) {
        analysis->Invalidate(zefra::Signatures::tag);
        analysis->Run();
        auto signatures = analysis->GetAnnotation<zefra::Signatures>();
        if (!signatures) {
            static std::string why;
            why = "the scan failed:";
            for (const auto& entry : analysis->GetLog())
                why += " " + entry.ToString();
            state.SkipWithError(why.c_str());
            break;
        }
        matching = signatures->GetMatchingRules().size();
    }
    state.counters["matching_rules"] = static_cast<double>(matching);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

void RunTool(benchmark::State& state, const fs::path& target)
{
    std::string command = "yara -s";
    for (std::size_t i = 0; i < BenchRules().files.size(); ++i)
        command += " 'r" + std::to_string(i) + ":" + BenchRules().files[i].string() + "'";
    command += " '" + target.string() + "' > /dev/null 2>&1";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the yara tool failed (is the yara package installed?)");
            break;
        }
}

void BM_YaraTool(benchmark::State& state)
{
    RunTool(state, BenchFile());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

void BM_YaraToolCompileOnly(benchmark::State& state)
{
    const fs::path empty = fs::temp_directory_path() / "quorix-yara-bench-empty.bin";
    std::ofstream(empty, std::ios::binary | std::ios::trunc);
    RunTool(state, empty);
}

// A rule set read back from the cache of compiled sets, as each new
// process does: the crypto, capabilities and anti-debugging collections
// (copied, so that they can be touched), else the shipped rules. With
// touched:0 the files look as they did when the set was kept and are not
// read; with touched:1 their times change before each load, so they are
// read and hashed, and the set is kept again.
void BM_YaraRulesFromCache(benchmark::State& state)
{
    const fs::path folder = fs::temp_directory_path() / ("quorix-yara-cache-bench-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder / "rules");
    std::vector<fs::path> files;
    const fs::path collections = buildpaths::SharedData("yara-rules");
    for (const char* family : {"antidebug_antivm", "capabilities", "crypto"}) {
        if (!fs::is_directory(collections / family, ec))
            continue;
        fs::copy(collections / family, folder / "rules" / family, fs::copy_options::recursive, ec);
        const std::string index = std::string(family) + "_index.yar";
        fs::copy_file(collections / index, folder / "rules" / index, ec);
        files.push_back(folder / "rules" / index);
    }
    if (files.empty())
        files = BenchRules().files;
    std::vector<fs::path> all;
    for (fs::recursive_directory_iterator it(folder / "rules", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            all.push_back(it->path());
    const fs::path cache = folder / "cache";
    zefra::YaraRuleSet::Compile(files, cache);
    std::size_t rules = 0;
    for (auto _ : state) {
        if (state.range(0)) {
            state.PauseTiming();
            for (const fs::path& file : all)
                fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
            state.ResumeTiming();
        }
        rules = zefra::YaraRuleSet::Compile(files, cache)->GetRuleCount();
    }
    fs::remove_all(folder, ec);
    state.counters["rules"] = static_cast<double>(rules);
    state.counters["files"] = static_cast<double>(all.size());
}

BENCHMARK(BM_EngineScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_YaraRulesFromCache)->ArgName("touched")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YaraTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_YaraToolCompileOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
