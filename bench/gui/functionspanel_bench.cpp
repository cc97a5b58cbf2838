// Speed of the functions panel's tree: the model built on the worker for a
// large program (QUORIX_BENCH_PROGRAM, else libLLVM or the largest program of
// /usr/bin) and for a generated file of a million tiny functions, the same
// build after one keystroke of filter text, and the GUI thread's share: the
// built model swapped into a tree control with its top-level folders opened
// and the tree drawn ("gui_block_ms", the longest such turn of the event
// loop). Needs an X display (build/bin/bench_gui --benchmark_filter=Functions).
#include "gui/panels/functionsmodel.h"

#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/dataview.h>
#include <wx/frame.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path LargeProgram()
{
    if (const char* given = std::getenv("QUORIX_BENCH_PROGRAM"))
        return given;
    const fs::path llvm = "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1";
    std::error_code ec;
    if (fs::exists(llvm, ec))
        return llvm;
    fs::path best;
    std::uintmax_t size = 0;
    for (const auto& e : fs::directory_iterator("/usr/bin", ec))
        if (e.is_regular_file(ec) && !e.is_symlink(ec) && e.file_size(ec) > size) {
            size = e.file_size(ec);
            best = e.path();
        }
    return best;
}

// A PE file of a million functions of one call and one return, made by the
// engine tests' generator; removed when the benchmark ends.
fs::path TinyFunctions()
{
    const fs::path source = buildpaths::SourceDir();
    const fs::path path = fs::temp_directory_path() / ("quorix-bench-tiny-" + std::to_string(getpid()) + ".exe");
    const std::string command = "python3 '" + (source / "tests/engine/fixtures/make_large_pe.py").string() +
                                "' tiny '" + path.string() + "' 1000000";
    if (std::system(command.c_str()) != 0)
        return {};
    static const bool cleanup = std::atexit([] {
        std::error_code ec;
        fs::remove(fs::temp_directory_path() / ("quorix-bench-tiny-" + std::to_string(getpid()) + ".exe"), ec);
    }) == 0;
    (void)cleanup;
    return path;
}

// The analysed file, once per process.
std::shared_ptr<const zefra::Functions> FunctionsOf(const std::string& which)
{
    static std::map<std::string, std::shared_ptr<zefra::Analysis>> analyses;
    auto& analysis = analyses[which];
    if (!analysis) {
        const fs::path path = which == "tiny" ? TinyFunctions() : LargeProgram();
        if (path.empty() || !fs::exists(path))
            return nullptr;
        analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path), nullptr);
        analysis->Run();
    }
    return analysis->GetOrCreate<zefra::Functions>();
}

std::size_t CountRows(const std::vector<std::shared_ptr<FunctionBaseNode>>& nodes)
{
    std::size_t rows = nodes.size();
    for (const auto& node : nodes)
        if (const auto* folder = dynamic_cast<const ModuleNode*>(node.get()))
            rows += CountRows(folder->GetChildren());
    return rows;
}

// The worker's build, with the filter text (one keystroke: "a").
void ModelBuild(benchmark::State& state, const std::string& which, const std::wstring& filter)
{
    const auto functions = FunctionsOf(which);
    if (!functions) {
        state.SkipWithError("no file to analyse");
        return;
    }
    std::size_t rows = 0;
    for (auto _ : state) {
        auto model = FunctionsModel::Build(functions, filter, FunctionsBuildTag{1, 1});
        rows = CountRows(model->GetTopLevel());
    }
    state.counters["functions"] = static_cast<double>(functions->size());
    state.counters["rows"] = static_cast<double>(rows);
}

// The GUI thread's turn when a model arrives: associate, open the top-level
// folders, draw.
void GuiSwap(benchmark::State& state, const std::string& which, const std::wstring& filter)
{
    const auto functions = FunctionsOf(which);
    if (!functions) {
        state.SkipWithError("no file to analyse");
        return;
    }
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(400, 900));
    auto* tree = new wxDataViewCtrl(frame, wxID_ANY, wxDefaultPosition, frame->GetClientSize(),
                                    wxDV_NO_HEADER | wxDV_MULTIPLE | wxDV_ROW_LINES);
    tree->AppendIconTextColumn("Name", 0, wxDATAVIEW_CELL_INERT, 220);
    tree->AppendTextColumn("Size", 1);
    frame->Show();
    double longest = 0, associate = 0, expand = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = FunctionsModel::Build(functions, filter, FunctionsBuildTag{1, 1});
        state.ResumeTiming();
        const auto start = Clock::now();
        tree->AssociateModel(model.get()); // releases the previous model too
        const auto associated = Clock::now();
        for (const auto& node : model->GetTopLevel())
            if (dynamic_cast<const ModuleNode*>(node.get()))
                tree->Expand(FunctionsModel::ItemOf(node.get()));
        const auto expanded = Clock::now();
        tree->Update();
        while (wxTheApp->Pending())
            wxTheApp->Dispatch();
        wxTheApp->ProcessPendingEvents();
        const auto end = Clock::now();
        if (std::chrono::duration<double, std::milli>(end - start).count() > longest) {
            longest = std::chrono::duration<double, std::milli>(end - start).count();
            associate = std::chrono::duration<double, std::milli>(associated - start).count();
            expand = std::chrono::duration<double, std::milli>(expanded - associated).count();
        }
    }
    state.counters["gui_block_ms"] = longest;
    state.counters["associate_ms"] = associate;
    state.counters["expand_ms"] = expand;
    frame->Destroy();
    wxTheApp->ProcessIdle();
}

BENCHMARK_CAPTURE(ModelBuild, Program, std::string("program"), std::wstring())
    ->Name("Functions/ModelBuild/Program")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ModelBuild, ProgramKeystroke, std::string("program"), std::wstring(L"a"))
    ->Name("Functions/FilterKeystroke/Program")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(GuiSwap, Program, std::string("program"), std::wstring())
    ->Name("Functions/GuiSwap/Program")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ModelBuild, Tiny, std::string("tiny"), std::wstring())
    ->Name("Functions/ModelBuild/MillionTiny")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ModelBuild, TinyKeystroke, std::string("tiny"), std::wstring(L"a"))
    ->Name("Functions/FilterKeystroke/MillionTiny")->Unit(benchmark::kMillisecond)->Iterations(3);
// One turn: the toolkit's tree takes time growing with the square of the
// number of rows at one level (about 5 s for 100,000 on GTK).
BENCHMARK_CAPTURE(GuiSwap, Tiny, std::string("tiny"), std::wstring())
    ->Name("Functions/GuiSwap/MillionTiny")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
