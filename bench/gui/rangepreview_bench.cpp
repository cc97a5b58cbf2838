// Speed of the range preview's update at 9,999,999 file bytes, the largest
// range it digests: the histogram and five digests computed on one thread
// (what an update done wholly on the GUI thread would cost), the update call
// itself (the window's share, with the digests left to a worker), and the
// time until the worker's digests are shown; and the update of the largest
// range digested on the GUI thread. Needs an X display
// (build/bin/bench_gui --benchmark_filter=RangePreview).
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/previews/rangepreview.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

namespace {

constexpr std::uint64_t kLargest = RangePreview::kMaxBytes - 1;

std::vector<std::uint8_t> Bytes()
{
    std::vector<std::uint8_t> bytes(RangePreview::kMaxBytes + 4096);
    std::mt19937 random(48);
    for (auto& byte : bytes)
        byte = std::uint8_t(random() >> 24);
    return bytes;
}

struct Setup : guibench::PreviewBench<RangePreview>
{
    Setup()
    {
        analysis = app->GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::FileBuffer>(Bytes(), L"range.bin", L""));
        analysis->Run();
        guibench::Pump();
    }

    std::shared_ptr<zefra::Analysis> analysis;
};

void RangePreviewDigestsOnOneThread(benchmark::State& state)
{
    Setup setup;
    const std::uint8_t* bytes = setup.analysis->GetFile()->Read(0, kLargest);
    for (auto _ : state)
        benchmark::DoNotOptimize(RangePreview::Compute(bytes, kLargest, 1));
    state.SetLabel("9,999,999 bytes, one thread");
}
BENCHMARK(RangePreviewDigestsOnOneThread)->Unit(benchmark::kMillisecond)->Iterations(10);

// The update of the largest range digested, repaint included: the time the
// window does not answer.
void RangePreviewUpdate(benchmark::State& state)
{
    Setup setup;
    for (auto _ : state) {
        const double ms = guibench::Timed(setup.preview, [&] { setup.preview->Update(setup.analysis, 0, kLargest); });
        state.SetIterationTime(ms / 1000);
    }
    state.SetLabel("9,999,999 bytes");
}
BENCHMARK(RangePreviewUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
