// Speed of decompiling and of the decompiled-source view on a large program
// and a small one (by default the largest program in /usr/bin and the MinGW
// PE fixture; or the files given): the engine's decompilation of the
// program's largest function (by blocks, then size) on this thread, then the
// view showing it: the GUI thread's time to ask for it, the time until its
// first lines and its whole text are shown, and the longest turn of the GUI
// thread meanwhile (the text is printed in slices). Needs an X display; run by
// hand (build/bin/bench_cview [FILE...]). With --screenshots=DIR it also
// saves the screen in the light and dark themes.
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/cview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;
using guibench::Pump;

} // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> targets;
    fs::path shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else
            targets.push_back(arg);
    }
    if (targets.empty())
        targets = {guibench::LargestProgram(), fs::path(buildpaths::BuildRoot()) / "tests/fixtures/sample-x86_64.exe"};
    if (!shots.empty())
        fs::create_directories(shots);
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;
    for (const fs::path& target : targets) {
        if (!fs::exists(target)) {
            std::printf("%s: missing\n", target.c_str());
            continue;
        }
        std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
        auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(target));
        const auto analysing = Clock::now();
        analysis->Run();
        std::printf("analysis: %.0f ms\n", Ms(analysing, Clock::now()));

        auto functions = analysis->GetOrCreate<zefra::Functions>();
        const zefra::Function* largest = nullptr;
        for (const auto& [start, function] : functions->GetElements())
            if (!largest || function.blockCount > largest->blockCount ||
                (function.blockCount == largest->blockCount && function.GetSize() > largest->GetSize()))
                largest = &function;
        auto decompiler = std::dynamic_pointer_cast<const zefra::FunctionDecompiler>(
            analysis->GetOrCreate<zefra::Decompiler>());
        if (!largest || !decompiler) {
            std::printf("  no function to decompile\n");
            continue;
        }
        std::printf("  largest function %s at 0x%llx: %u blocks, %llu bytes\n",
                    wxString(largest->GetName()).utf8_str().data(), (unsigned long long)largest->GetStart(),
                    unsigned(largest->blockCount), (unsigned long long)largest->GetSize());
        std::vector<double> engine;
        std::size_t tokens = 0;
        bool ok = false;
        for (int run = 0; run < 3; ++run) {
            std::vector<zefra::DecompiledToken> out;
            const auto start = Clock::now();
            ok = decompiler->Decompile(*largest, out);
            engine.push_back(Ms(start, Clock::now()));
            tokens = out.size();
        }
        std::sort(engine.begin(), engine.end());
        std::printf("  decompiling it: median %.1f ms, max %.1f ms (%s, %zu tokens)\n", engine[1], engine[2],
                    ok ? "done" : "failed", tokens);

        auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        auto* view = new CView(panel, frame);
        frame->GetSizer()->Add(view, 1, wxEXPAND);
        frame->Layout();
        view->Show();
        Pump();
        // The GUI thread asks; the worker decompiles; the result is drawn.
        auto asked = Clock::now();
        view->GoTo(largest->GetStart());
        const double ask = Ms(asked, Clock::now());
        double longest = 0, firstLines = 0;
        while (view->IsDecompiling() || view->IsPrinting()) {
            const auto turn = Clock::now();
            const bool decompiling = view->IsDecompiling();
            Pump();
            longest = std::max(longest, Ms(turn, Clock::now()));
            if (decompiling && !view->IsDecompiling())
                firstLines = Ms(asked, Clock::now());
            wxMilliSleep(1);
        }
        view->Update();
        Pump();
        std::printf("  view: asking %.2f ms, first lines shown after %.1f ms, all shown after %.1f ms, longest GUI "
                    "turn meanwhile %.1f ms, %zu lines\n",
                    ask, firstLines, Ms(asked, Clock::now()), longest, view->GetLineTable().size());
        // Moving inside the function renders from the kept tokens.
        std::vector<double> moves;
        for (int i = 1; i <= 5; ++i) {
            const auto start = Clock::now();
            view->GoTo(largest->GetStart() + largest->GetSize() * std::uint64_t(i) / 6);
            view->Update();
            Pump();
            moves.push_back(Ms(start, Clock::now()));
        }
        std::sort(moves.begin(), moves.end());
        std::printf("  move inside it: median %.1f ms, max %.1f ms\n", moves[2], moves[4]);
        if (!shots.empty()) {
            // A function of the program's own code (the entry point's).
            std::uint64_t place = largest->GetStart();
            for (const auto& [start, function] : functions->GetElements())
                if (function.GetName() == L"main") {
                    place = start;
                    break;
                }
            view->GoTo(place);
            while (view->IsDecompiling() || view->IsPrinting()) {
                Pump();
                wxMilliSleep(1);
            }
            Pump();
            guibench::Screenshots(shots, "cview-" + target.filename().string());
        }
        std::fflush(stdout);
        frame->GetSizer()->Clear(true);
        panel->Destroy();
        Pump();
    }
    frame->Destroy();
    Pump();
    wxEntryCleanup();
    fs::remove_all(root);
    return 0;
}
