// Speed of the data analyses on a 100 MB file: string scanning, entropy and
// digests, one thread and every core, and GNU strings on the same bytes for
// comparison (run by hand: build/bin/bench_engine --benchmark_filter=Data).
#include "engine/data/strings.h"
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

// Half random bytes, a fifth English text, UTF-16 strings, the rest zeros
// and small integers: what executables and documents are made of.
const std::vector<std::uint8_t>& Sample()
{
    static const std::vector<std::uint8_t> bytes = [] {
        constexpr std::size_t kSize = 100u << 20;
        std::vector<std::uint8_t> out;
        out.reserve(kSize);
        std::mt19937_64 random(42);
        const std::string words[] = {"the ", "file ", "cannot ", "be ", "opened ", "kernel32.dll ", "http://x.org/a ",
                                     "GetProcAddress ", "error: ", "%s ", "C:\\Windows\\ "};
        while (out.size() < kSize) {
            const auto kind = random() % 10;
            const std::size_t n = 64 + random() % 4096;
            if (kind < 5) {
                for (std::size_t i = 0; i < n; ++i)
                    out.push_back(static_cast<std::uint8_t>(random()));
            } else if (kind < 7) {
                for (std::size_t i = 0; i < n / 8; ++i)
                    for (char c : words[random() % 11])
                        out.push_back(static_cast<std::uint8_t>(c));
                out.push_back(0);
            } else if (kind < 8) {
                for (std::size_t i = 0; i < n / 16; ++i) {
                    for (char c : words[random() % 11]) {
                        out.push_back(static_cast<std::uint8_t>(c));
                        out.push_back(0);
                    }
                }
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    out.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 16 : 0));
            }
        }
        out.resize(kSize);
        return out;
    }();
    return bytes;
}

void DataStringScan(benchmark::State& state)
{
    const auto& bytes = Sample();
    std::size_t found = 0;
    for (auto _ : state)
        found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, static_cast<int>(state.range(0))).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["strings"] = static_cast<double>(found);
}
BENCHMARK(DataStringScan)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One component, or the strings, entropy and digests together, through a run
// of the analysis; threads 1 or 0 (every core).
void DataRun(benchmark::State& state, bool strings, bool entropy)
{
    auto file = std::make_shared<zefra::FileBuffer>(Sample(), L"sample.bin", L"");
    for (auto _ : state) {
        auto analysis = std::make_shared<zefra::Analysis>(file, nullptr);
        analysis->SetOptionInt("num_threads", state.range(0), true);
        // Only the data analyses: the code analyses (constants, references,
        // functions) would scan the same bytes too.
        for (const char* key : {"subf_disable", "anom_disable", "fstc_disable", "cons_disable", "xref_disable",
                                "cfg_disable", "func_disable", "loop_disable"})
            analysis->SetOptionBool(key, true, true);
        analysis->SetOptionBool("str_disable", !strings, true);
        analysis->SetOptionBool("etpy_disable", !entropy, true);
        analysis->Run();
        benchmark::DoNotOptimize(analysis->HasAnnotation(zefra::Strings::tag));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->GetSize()));
}
BENCHMARK_CAPTURE(DataRun, strings, true, false)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DataRun, entropy_digests, false, true)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DataRun, all, true, true)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// GNU strings over the same bytes: ASCII, and 16-bit little-endian.
void DataGnuStrings(benchmark::State& state)
{
    const auto path = std::filesystem::temp_directory_path() / "quorix_bench_sample.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(Sample().data()), static_cast<std::streamsize>(Sample().size()));
    }
    const std::string command = state.range(0) ? "strings -a -n 4 -e l '" + path.string() + "' > /dev/null"
                                               : "strings -a -n 4 '" + path.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("GNU strings is not available");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Sample().size()));
    std::filesystem::remove(path);
}
BENCHMARK(DataGnuStrings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
