// Search throughput over a 256 MB file of pseudo-random bytes with a few
// planted matches: hexadecimal (with a wild card), text (both cases) and a
// regular expression. Reported as bytes per second.
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

constexpr std::size_t kSize = std::size_t{256} << 20;

std::shared_ptr<zefra::Analysis> SharedAnalysis()
{
    static std::shared_ptr<zefra::Analysis> analysis = [] {
        std::vector<std::uint8_t> bytes(kSize);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(&bytes[i], &v, 8);
        }
        const char* planted = "\x0d\x17\x56\xfd Hello id=12345 ";
        for (std::size_t at = 1 << 20; at + 32 < bytes.size(); at += 16 << 20)
            std::memcpy(&bytes[at], planted, std::strlen(planted));
        auto file = std::make_shared<zefra::FileBuffer>(std::move(bytes), L"bench", L"");
        return std::make_shared<zefra::Analysis>(file, nullptr);
    }();
    return analysis;
}

void Run(benchmark::State& state, const zefra::FindPattern& pattern)
{
    auto analysis = SharedAnalysis();
    std::size_t found = 0;
    for (auto _ : state) {
        std::vector<zefra::FoundRange> out;
        std::string note;
        pattern.Search(*analysis, out, zefra::kMaxSearchMatches, note);
        found = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["matches"] = static_cast<double>(found);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

void BM_HexExact(benchmark::State& state)
{
    Run(state, zefra::HexPattern("0d 17 56 fd"));
}

void BM_HexWildcard(benchmark::State& state)
{
    Run(state, zefra::HexPattern("0d 1? 56 fd"));
}

void BM_TextCaseSensitive(benchmark::State& state)
{
    Run(state, zefra::StringPattern(L"Hello", true, false, false, true, false));
}

void BM_TextAnyCaseThreeEncodings(benchmark::State& state)
{
    Run(state, zefra::StringPattern(L"Hello", true, true, true, false, false));
}

void BM_Regex(benchmark::State& state)
{
    Run(state, zefra::RegexPattern("id=[0-9]+", false, true, true, true));
}

} // namespace

BENCHMARK(BM_HexExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexWildcard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextCaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextAnyCaseThreeEncodings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Regex)->Unit(benchmark::kMillisecond);
