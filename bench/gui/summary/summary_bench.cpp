// Speed of the summary page on a large program and a small one (by default
// /usr/bin/node and the MinGW PE fixture; or the files given): the page built
// at construction, the rebuilds on 'FSTC', 'ETPY' and 'ANOM', the report
// started when the analysis finishes and shown when its worker is done (with
// the longest turn of the GUI meanwhile), and the HTML export. Needs an X
// display; run by hand (build/bin/bench_summary [FILE...]). With
// --screenshots=DIR it also saves the screen in the light and dark themes and
// the exported HTML.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/events.h"
#include "gui/views/summary.h"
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
#include <fstream>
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

void Report(const char* what, double ms)
{
    std::printf("  %-48s %9.1f ms\n", what, ms);
    std::fflush(stdout);
}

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
        targets = {"/usr/bin/node", fs::path(buildpaths::BuildRoot()) / "tests/fixtures/sample-x86_64.exe"};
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
        auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
        panel->Hide();
        Summary* view = nullptr;
        Report("page built at construction", Timed(frame, [&] {
                   view = new Summary(panel, frame);
                   frame->GetSizer()->Add(view, 1, wxEXPAND);
                   frame->Layout();
               }));
        auto finished = [&](const char* tag) {
            AnnotationEvent event(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::MakeTag(tag));
            GetTestApp().ProcessEvent(event);
        };
        Report("rebuild on 'FSTC'", Timed(view, [&] { finished("FSTC"); }));
        Report("rebuild on 'ETPY'", Timed(view, [&] { finished("ETPY"); }));
        Report("rebuild on 'ANOM'", Timed(view, [&] { finished("ANOM"); }));
        Report("report render started (analysis finished)", Timed(view, [&] {
                   AnalysisEvent event(EVT_ANALYSIS_FINISHED, analysis->GetId());
                   GetTestApp().ProcessEvent(event);
               }));
        // A worker renders the template; the GUI keeps turning meanwhile, and
        // its longest turn (the result's arrival among them) is what the
        // user feels.
        {
            const auto waiting = Clock::now();
            double longest = 0;
            while (view->IsReportPending()) {
                const auto turn = Clock::now();
                Pump();
                view->Update();
                longest = std::max(longest, Ms(turn, Clock::now()));
                wxMilliSleep(1);
            }
            Report("report shown (rendered by the worker)", Ms(waiting, Clock::now()));
            Report("longest GUI turn until then", longest);
        }
        const fs::path html = root / "summary.html";
        wxString error;
        Report("export to HTML", Timed(view, [&] { view->ExportTo(html.string(), error); }));
        std::printf("    (%.1f KB)\n", double(fs::file_size(html)) / 1e3);
        if (!shots.empty()) {
            fs::copy_file(html, shots / ("summary-" + target.filename().string() + ".html"),
                          fs::copy_options::overwrite_existing);
            Screenshots(shots, "summary-" + target.filename().string());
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
