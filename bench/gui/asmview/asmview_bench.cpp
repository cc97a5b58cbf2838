// Speed of the disassembly view on a large program and a small one (by
// default the largest program in /usr/bin and the MinGW PE fixture; or the
// files given): the first screen once the analysis is done, one line down,
// a page down, a page up (its measuring passes) and a thumb drag to the
// middle of the file, each repeated from places spread over the code.
// Needs an X display; run by hand (build/bin/bench_asmview [FILE...]). With
// --screenshots=DIR it also saves the screen in the light and dark themes;
// --drags=N makes N thumb drags instead of 10 (for a profile).
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/views/asmview.h"
#include "gui/views/entropyscroll.h"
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
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using guibench::Ms;
using guibench::Pump;
using guibench::Screenshots;
using guibench::Timed;

void Report(const char* what, std::vector<double> ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    std::printf("  %-40s median %8.2f ms   max %8.2f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms.back(),
                ms.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<fs::path> targets;
    fs::path shots;
    int drags = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else if (arg.rfind("--drags=", 0) == 0)
            drags = std::max(1, std::atoi(arg.c_str() + 8));
        else
            targets.push_back(arg);
    }
    if (targets.empty())
        targets = {guibench::LargestProgram(), fs::path(buildpaths::BuildRoot()) / "tests/fixtures/sample-x86_64.exe"};
    if (!shots.empty())
        fs::create_directories(shots);
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv, wxPoint(0, 0));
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

        // Places spread over the code: the starts of functions at even steps.
        std::vector<std::uint64_t> places;
        if (auto functions = analysis->GetOrCreate<zefra::Functions>()) {
            const auto& all = functions->GetElements();
            const std::size_t step = std::max<std::size_t>(1, all.size() / 20);
            std::size_t i = 0;
            for (const auto& [start, function] : all)
                if (i++ % step == 0)
                    places.push_back(start);
        }
        if (places.empty())
            places.push_back(0);
        std::printf("  %zu places, first at 0x%llx\n", places.size(), (unsigned long long)places.front());

        auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        AsmView* view = nullptr;
        std::vector<double> first, down, pageDown, pageUp, drag;
        first.push_back(Timed(frame, [&] {
            view = new AsmView(panel, frame, true);
            frame->GetSizer()->Add(view, 1, wxEXPAND);
            frame->Layout();
            view->Show();
            view->GoTo(places.front());
        }));
        std::printf("  %d lines a screen\n", view->GetLineCount());
        std::fflush(stdout);
        const std::uint64_t size = analysis->GetFile()->GetSize();
        for (std::uint64_t place : places) {
            first.push_back(Timed(view, [&] { view->GoTo(place); }));
            down.push_back(Timed(view, [&] { view->LineDown(); }));
            pageDown.push_back(Timed(view, [&] { view->PageDown(); }));
            const std::uint64_t before = view->GetCurrentOffset();
            pageUp.push_back(Timed(view, [&] { view->PageUp(); }));
            if (pageUp.back() > 1000)
                std::printf("  slow page up from 0x%llx to 0x%llx: %.0f ms\n", (unsigned long long)before,
                            (unsigned long long)view->GetCurrentOffset(), pageUp.back());
        }
        for (int i = 0; i < drags; ++i) {
            view->GoTo(places[std::size_t(i) % places.size()]);
            Pump();
            drag.push_back(Timed(view, [&] {
                const int position = int(size / 2 / std::max<std::uint64_t>(1, view->GetScroll()->GetScale()));
                wxScrollEvent event(wxEVT_SCROLL_THUMBTRACK, wxID_ANY, position + i, wxVERTICAL);
                event.SetEventObject(view);
                view->GetEventHandler()->ProcessEvent(event);
            }));
        }
        Report("first screen (construction)", {first.front()});
        first.erase(first.begin());
        Report("screen at a function", first);
        Report("one line down", down);
        Report("page down", pageDown);
        Report("page up", pageUp);
        Report("thumb drag to the middle", drag);
        if (!shots.empty()) {
            view->GoTo(places[places.size() / 3]);
            Pump();
            Screenshots(shots, "asm-" + target.filename().string());
        }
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
