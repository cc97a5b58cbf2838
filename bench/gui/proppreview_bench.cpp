// Speed of the structure-properties preview on an array of 1,000,000 16-bit
// elements with the cursor near its end: the rows are built for the 64
// elements around the cursor, and the row selection that follows at idle
// time is part of each display. Each iteration is one display drawn.
// Needs an X display (build/bin/bench_gui --benchmark_filter=PropPreview).
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structure.h"
#include "gui/previews/proppreview.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t Elements = 1000000;

// The preview with an array of a million 16-bit elements at 0x100,
// placed as a structure of the file.
struct Setup : guibench::PreviewBench<PropPreview>
{
    Setup()
    {
        // Address = file offset; the array starts at 0x100.
        std::vector<std::uint8_t> bytes(0x100 + 2 * Elements);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(i * 7);
        auto file = std::make_shared<zefra::FileBuffer>(bytes, L"array.bin", L"");
        analysis = app->GetAnalysisEnvironment()->NewAnalysis(file);
        auto mapping = std::make_shared<zefra::MappingAnnotation>(*analysis);
        mapping->AddRegion(zefra::Region(0, bytes.size(), 0, bytes.size(), 0, true, L"all"));
        analysis->Annotate(mapping, false);
        structures = std::make_shared<zefra::FileStructure>(*analysis);
        const auto array = std::make_shared<zefra::ArrayField>("Table", zefra::U16(), Elements);
        element = zefra::StructAccess(zefra::FieldAccess(file, array, 0x100, 0, "Table"), 0x100, nullptr);
        element.SetDisplayName(L"Table");
        structures->Add(element);
        analysis->Annotate(structures, false);
    }

    std::shared_ptr<zefra::Analysis> analysis;
    std::shared_ptr<zefra::FileStructure> structures;
    zefra::StructAccess element;
};

// Arg 0: the cursor alone; 1: a selection there too (rows selected at idle).
void PropPreviewLongArray(benchmark::State& state)
{
    Setup setup;
    const zefra::Address cursor = 0x100 + 2 * (Elements - 10);
    if (state.range(0))
        setup.analysis->Select(zefra::SelectedRange(cursor, cursor + 2));
    for (auto _ : state) {
        const double ms = guibench::Timed(setup.preview, [&] {
            setup.preview->View(setup.analysis, setup.structures, setup.element, cursor, false);
        });
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(PropPreviewLongArray)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
