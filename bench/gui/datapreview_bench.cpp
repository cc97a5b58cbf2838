// Speed of the typed-data preview's update: every row rebuilt and the grid
// drawn, at an address whose three string readers find nothing (the longest
// search: 255 limits, three reads each) and at one where they all find a
// string at once. Needs an X display
// (build/bin/bench_gui --benchmark_filter=DataPreview).
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/previews/datapreview.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace {

// 1 MiB of 0x01 (no terminator anywhere: no string) with "text" and a
// terminator at the start.
std::vector<std::uint8_t> Bytes()
{
    std::vector<std::uint8_t> bytes(1 << 20, 0x01);
    const char text[] = "text";
    std::copy(text, text + sizeof text, bytes.begin());
    return bytes;
}

struct Setup : guibench::PreviewBench<DataPreview>
{
    Setup()
    {
        analysis = app->GetAnalysisEnvironment()->NewAnalysis(
            std::make_shared<zefra::FileBuffer>(Bytes(), L"data.bin", L""));
        analysis->Run();
        guibench::Pump();
    }

    std::shared_ptr<zefra::Analysis> analysis;
};

void DataPreviewUpdate(benchmark::State& state)
{
    Setup setup;
    const std::uint64_t address = state.range(0) ? 0 : 4096;
    for (auto _ : state) {
        const double ms = guibench::Timed(setup.preview, [&] { setup.preview->Update(setup.analysis, address); });
        state.SetIterationTime(ms / 1000);
    }
    state.SetLabel(state.range(0) ? "strings found at once" : "no string (longest search)");
}
BENCHMARK(DataPreviewUpdate)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace
