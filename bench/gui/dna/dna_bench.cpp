// DNA view speed on a large program (run by hand, under an X display):
// the index build (time and memory), the first screen, a line step and a
// Page Up at places spread over the code, and line steps inside the
// largest function (the view keeps the line starts of the function it laid
// out last; the cold figure lays it out anew).
//   bench_dna [program] [--screenshots=DIR]
#include "bench/gui/guibench.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/dnaindex.h"
#include "gui/views/dnaview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;
using guibench::Pump;
using guibench::Timed;

namespace {

void Report(const char* what, std::vector<double> times)
{
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    std::printf("  %-34s median %8.2f ms, max %8.2f ms (%zu)\n", what, times[times.size() / 2], times.back(),
                times.size());
}

} // namespace

int main(int argc, char** argv)
{
    fs::path target, shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else
            target = arg;
    }
    if (target.empty())
        target = guibench::LargestProgram();
    if (!shots.empty())
        fs::create_directories(shots);
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;
    frame->SetPosition(wxPoint(0, 0));
    std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(target));
    const auto analysing = Clock::now();
    analysis->Run();
    std::printf("analysis: %.0f ms\n", Ms(analysing, Clock::now()));

    auto functions = analysis->GetOrCreate<zefra::Functions>();
    auto cfg = analysis->GetOrCreate<zefra::CFG>();
    auto assembly = analysis->GetAnnotation<zefra::Assembly>();
    if (!functions || !cfg || !assembly) {
        std::printf("no code\n");
        return 1;
    }
    // The index alone, three times.
    std::vector<double> builds;
    std::unique_ptr<DnaIndex> index;
    for (int i = 0; i < 3; ++i) {
        std::atomic<bool> cancel{false};
        const auto start = Clock::now();
        index = BuildDnaIndex(*functions, *cfg, *assembly, cancel);
        builds.push_back(Ms(start, Clock::now()));
    }
    Report("index build", builds);
    const double bytes = double(index->instructions.GetHeldBytes()) +
                         double(index->functionMap.size()) * (sizeof(std::pair<const std::uint64_t, std::uint32_t>) + 32);
    std::printf("  index: %llu instructions, %zu functions, %.1f MB\n", (unsigned long long)index->count,
                index->functionMap.size(), bytes / 1e6);

    // The largest function, and places spread over the functions.
    std::uint64_t largest = 0, largestSize = 0;
    std::vector<std::uint64_t> places;
    {
        const auto& all = functions->GetElements();
        const std::size_t step = std::max<std::size_t>(1, all.size() / 20);
        std::size_t i = 0;
        for (const auto& [start, f] : all) {
            if (f.GetSize() > largestSize)
                largest = start, largestSize = f.GetSize();
            if (i++ % step == 0)
                places.push_back(start);
        }
    }
    std::printf("  largest function at 0x%llx, %llu bytes\n", (unsigned long long)largest,
                (unsigned long long)largestSize);

    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    panel->Hide();
    DnaView* view = nullptr;
    const auto made = Clock::now();
    view = new DnaView(panel, frame);
    frame->GetSizer()->Add(view, 1, wxEXPAND);
    frame->Layout();
    view->Show();
    while (!view->HasIndex())
        Pump();
    std::printf("  view made to index installed: %.0f ms\n", Ms(made, Clock::now()));
    std::vector<double> first, down, pageDown, pageUp, inside, lineStart;
    first.push_back(Timed(view, [&] { view->GoTo(places.front()); }));
    std::printf("  %d lines a screen\n", view->GetRows());
    for (std::uint64_t place : places) {
        first.push_back(Timed(view, [&] { view->GoTo(place); }));
        down.push_back(Timed(view, [&] { view->LineDown(); }));
        pageDown.push_back(Timed(view, [&] { view->GoTo(view->GetNextPageOffset()); }));
        pageUp.push_back(Timed(view, [&] { view->PageUp(); }));
    }
    // Inside the largest function: from its middle, down and up.
    view->GoTo(view->LineStart(largest + largestSize / 2, false));
    Pump();
    for (int i = 0; i < 10; ++i) {
        inside.push_back(Timed(view, [&] { view->LineDown(); }));
        const std::uint64_t at = view->GetCurrentOffset();
        const auto start = Clock::now();
        view->LineStart(at + 1, true);
        lineStart.push_back(Ms(start, Clock::now()));
    }
    // The same question after one about another function: the layout of
    // the largest function starts over (what every step cost before the
    // view kept a function's line starts).
    std::vector<double> lineStartCold;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t at = view->GetCurrentOffset();
        view->LineStart(places.front() + 1, false);
        const auto start = Clock::now();
        view->LineStart(at + 1, true);
        lineStartCold.push_back(Ms(start, Clock::now()));
    }
    std::vector<double> insideUp;
    for (int i = 0; i < 10; ++i)
        insideUp.push_back(Timed(view, [&] { view->LineUp(); }));
    std::vector<double> insidePageUp;
    for (int i = 0; i < 3; ++i)
        insidePageUp.push_back(Timed(view, [&] { view->PageUp(); }));
    Report("first screen (go to a function)", first);
    Report("line down", down);
    Report("page down", pageDown);
    Report("page up", pageUp);
    Report("line down, largest function", inside);
    Report("line up, largest function", insideUp);
    Report("page up, largest function", insidePageUp);
    Report("LineStart alone, largest function", lineStart);
    Report("LineStart alone, largest function, laid out anew", lineStartCold);

    view->GoTo(places[places.size() / 2]);
    Pump();
    guibench::Screenshots(shots, "dna");
    frame->Destroy();
    Pump();
    fs::remove_all(root);
    wxEntryCleanup();
    return 0;
}
