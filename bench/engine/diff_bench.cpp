// Aligning two large files that differ by a few edits: bytes inserted,
// deleted and changed at a dozen places of pseudo-random content, at 25, 50
// and 100 MB. Reported: the time of one alignment, the size of the two
// files, the peak resident memory of the process during the alignment and
// how far it rose above the resident size before it (what the alignment
// itself needed), in MB.
#include "engine/diff/align.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

struct Files {
    std::vector<std::uint8_t> first, second;
};

Files MakeFiles(std::size_t size)
{
    Files f;
    f.first.resize(size);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&f.first[i], &v, 8);
    }
    f.second.reserve(size + (1 << 20));
    // Twelve edits spread over the file: inserted, deleted and changed
    // stretches of 1 byte to 64 KiB.
    const std::size_t step = size / 13;
    std::size_t p = 0;
    for (int k = 1; k <= 12; ++k) {
        const std::size_t at = k * step;
        f.second.insert(f.second.end(), f.first.begin() + p, f.first.begin() + at);
        const std::size_t n = std::size_t{1} << (k + 4) % 17;
        switch (k % 3) {
        case 0: // inserted
            for (std::size_t i = 0; i < n; ++i)
                f.second.push_back(static_cast<std::uint8_t>(rng()));
            p = at;
            break;
        case 1: // deleted
            p = at + n;
            break;
        default: // changed
            for (std::size_t i = 0; i < n; ++i)
                f.second.push_back(static_cast<std::uint8_t>(~f.first[at + i]));
            p = at + n;
            break;
        }
    }
    f.second.insert(f.second.end(), f.first.begin() + p, f.first.end());
    return f;
}

// A line of /proc/self/status in MB: "VmHWM:" the peak resident size since
// the last reset, "VmRSS:" the present one.
double StatusMb(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::stod(line.substr(std::strlen(key))) / 1024.0;
    return 0;
}

// Lets the next PeakMb start from the present resident size (Linux).
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_AlignFewEdits(benchmark::State& state)
{
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    const Files files = MakeFiles(size);
    const double filesMb = double(files.first.size() + files.second.size()) / (1 << 20);
    std::size_t hunks = 0;
    double peak = 0;
    double own = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const double before = StatusMb("VmRSS:");
        state.ResumeTiming();
        const auto result = zefra::diff::Align(files.first.data(), files.first.size(), files.second.data(),
                                               files.second.size());
        hunks = result.size();
        const double after = StatusMb("VmHWM:");
        peak = std::max(peak, after);
        own = std::max(own, after - before);
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["hunks"] = double(hunks);
    state.counters["files_MB"] = filesMb;
    state.counters["peak_MB"] = peak;
    state.counters["align_MB"] = own;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(files.first.size() + files.second.size()));
}

} // namespace

BENCHMARK(BM_AlignFewEdits)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);
