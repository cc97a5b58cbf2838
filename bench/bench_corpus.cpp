// The corpus search over generated samples: megabytes of samples searched
// per second by thread count ("num_threads"), reading and scanning
// included. The samples (QUORIX_BENCH_CORPUS_FILES of them, 200 by default,
// 512 KiB each, pseudo-random bytes with the query's strings in every
// tenth) are written once to the temporary folder; the first run reads
// them from the disk, the later ones from the page cache. Run by hand:
// build/bin/bench_corpus.
#include "engine/lookup/lookup.h"
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSampleSize = 512 << 10;

std::size_t SampleCount()
{
    const char* text = std::getenv("QUORIX_BENCH_CORPUS_FILES");
    const long count = text ? std::strtol(text, nullptr, 10) : 0;
    return count > 0 ? static_cast<std::size_t>(count) : 200;
}

const fs::path& CorpusFolder()
{
    static const fs::path folder = [] {
        const std::size_t count = SampleCount();
        const fs::path f = fs::temp_directory_path() / ("quorix-corpus-bench-" + std::to_string(count));
        // The mark of a finished folder lies beside it, not in it.
        const fs::path done = f.string() + ".done";
        if (fs::exists(done))
            return f;
        fs::remove_all(f);
        std::mt19937_64 rng(11);
        std::string bytes(kSampleSize, '\0');
        for (std::size_t i = 0; i < count; ++i) {
            for (char& b : bytes)
                b = static_cast<char>(rng());
            if (i % 10 == 0) {
                bytes.replace(1000, 12, "MARKER-ALPHA");
                bytes.replace(kSampleSize / 2, 11, "MARKER-BETA");
            }
            const fs::path path = f / ("group" + std::to_string(i % 8)) / ("sample" + std::to_string(i) + ".bin");
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        std::ofstream{done};
        return f;
    }();
    return folder;
}

void BM_CorpusSearch(benchmark::State& state)
{
    const auto threads = static_cast<int>(state.range(0));
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(64, 1), L"probe.bin", L""), nullptr);
    analysis->SetOptionInt("num_threads", threads, true);
    zefra::CorpusQuery query;
    query.ruleSource = R"(rule probe {
    strings:
        $a = "MARKER-ALPHA"
        $b = "MARKER-BETA"
        $h = { 4D 5A 90 00 03 00 00 00 }
    condition:
        ($a and $b) or $h
})";
    query.rule = "probe";
    query.corpora = {{L"bench", CorpusFolder()}};
    std::size_t hits = 0;
    for (auto _ : state) {
        zefra::CorpusMatches search(*analysis, query);
        zefra::ComputeContext ctx(*analysis, zefra::CorpusMatches::tag);
        search.Compute(ctx);
        hits = search.GetLocalHits().size();
        if (search.GetScannedCount() != SampleCount())
            state.SkipWithError("not every sample was scanned");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SampleCount() * kSampleSize));
    state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_CorpusSearch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
