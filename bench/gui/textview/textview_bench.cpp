// Speed of the structure view on large files: the first screen and one
// scroll step, on a large program (by default /usr/bin/node, else the
// largest program of the system) and on a generated 100 MB file of random
// bytes. Each file is analysed first (not timed with the view), so the
// pages hold the program's parsed structures and the analysis' annotations.
// Needs an X display; run by hand (build/bin/bench_textview [--program=FILE]).
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/views/textview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Subject
{
    std::string name;
    std::shared_ptr<zefra::Analysis> analysis;
    TextView* view = nullptr;
};

wxFrame* g_frame = nullptr;
std::vector<Subject> g_subjects;

using guibench::Ms;
using guibench::Pump;

fs::path DefaultProgram()
{
    return fs::exists("/usr/bin/node") ? fs::path("/usr/bin/node") : guibench::LargestProgram();
}

// Shows the subject's view alone in the frame.
void ShowAlone(TextView* view)
{
    view->Show();
    g_frame->GetSizer()->Clear();
    g_frame->GetSizer()->Add(view, 1, wxEXPAND);
    g_frame->Layout();
}

// Analyses the file, then builds the view and draws its first page.
Subject Open(const fs::path& path, const std::string& name)
{
    Subject subject;
    subject.name = name;
    auto file = std::make_shared<zefra::FileMapped>(path);
    subject.analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(file);
    const auto start = std::chrono::steady_clock::now();
    subject.analysis->Run();
    const auto analysed = std::chrono::steady_clock::now();
    Pump();

    auto* panel = new ProjectPanel(&GetTestApp(), subject.analysis, g_frame, nullptr, wxDefaultSize, false);
    panel->Hide();
    const auto before = std::chrono::steady_clock::now();
    subject.view = new TextView(panel, g_frame, true);
    const auto made = std::chrono::steady_clock::now();
    ShowAlone(subject.view);
    const auto laidOut = std::chrono::steady_clock::now();
    subject.view->GoTo(0);
    const auto shown = std::chrono::steady_clock::now();
    Pump();
    const auto idle = std::chrono::steady_clock::now();
    std::printf("%s: %s (%.1f MB), analysis %.0f ms; structure view first screen %.2f ms (view made %.2f ms, "
                "sized %.2f ms, first page drawn %.2f ms; %.2f ms with the events that follow), %u lines of %u "
                "columns\n",
                name.c_str(), path.c_str(), double(fs::file_size(path)) / 1e6, Ms(start, analysed),
                Ms(before, shown), Ms(before, made), Ms(made, laidOut), Ms(laidOut, shown), Ms(before, idle),
                subject.view->GetRows(), subject.view->GetColumns());
    subject.view->Hide();
    return subject;
}

// One line down and one line up, alternating, from the start of the file
// (where a program's headers lie) or from its middle.
void LineStep(benchmark::State& state)
{
    Subject& subject = g_subjects[std::size_t(state.range(0))];
    TextView* view = subject.view;
    ShowAlone(view);
    const std::uint64_t end = subject.analysis->GetMapping()->GetEnd();
    view->GoTo(state.range(1) ? end / 2 : 0x40);
    Pump();
    bool down = true;
    for (auto _ : state) {
        if (down)
            view->LineDown(false);
        else
            view->LineUp(false);
        down = !down;
    }
    state.SetLabel(subject.name + (state.range(1) ? " middle" : " start"));
    view->Hide();
}
BENCHMARK(LineStep)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

// A page up and a page down, alternating (page up lays out pages without
// drawing them until the old top is the line below the new page).
void PageStep(benchmark::State& state)
{
    Subject& subject = g_subjects[std::size_t(state.range(0))];
    TextView* view = subject.view;
    ShowAlone(view);
    view->GoTo(0x4000);
    Pump();
    bool up = true;
    for (auto _ : state) {
        if (up)
            view->PageUp();
        else
            view->GoTo(view->GetShownEnd());
        up = !up;
    }
    state.SetLabel(subject.name);
    view->Hide();
}
BENCHMARK(PageStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    fs::path program = DefaultProgram();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--program=", 0) != 0)
            continue;
        program = arg.substr(10);
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }

    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());

    // 100 MB of random bytes: no structures, raw lines everywhere.
    const fs::path random = root / "random.bin";
    {
        std::ofstream out(random, std::ios::binary);
        std::mt19937_64 generator(22);
        std::vector<std::uint64_t> block(1 << 16);
        for (std::size_t written = 0; written < 100000000; written += block.size() * 8) {
            for (auto& word : block)
                word = generator();
            out.write(reinterpret_cast<const char*>(block.data()),
                      std::streamsize(std::min<std::size_t>(block.size() * 8, 100000000 - written)));
        }
    }

    if (!guibench::StartToolkit(new TestApp, argc, argv))
        return 1;
    g_frame = guibench::NewFrame();

    g_subjects.push_back(Open(program, "program"));
    g_subjects.push_back(Open(random, "100 MB random"));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_frame->Destroy();
    Pump();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
