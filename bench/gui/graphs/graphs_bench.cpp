// Speed of the control-flow graph and call graph views on a large program
// (by default /usr/bin/node, else the largest program of the system; or the
// file given): for the largest function of at most 1,024 blocks, and for the
// call graph around it at depth 3, the time spent measuring the boxes, the
// layout in the helper process, drawing the result, and the longest time
// the event loop was held up along the way. Needs an X display; run by hand
// (build/bin/bench_graphs [FILE] [--screenshots=DIR]). With --screenshots
// it saves the screen with each graph in every edge style and both themes.
#include "engine/code/components.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/configstore.h"
#include "gui/markup/bmleditor.h"
#include "gui/toolkit/choice.h"
#include "gui/views/cfgview.h"
#include "gui/views/icgview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;
using guibench::Pump;

// Runs `start` and waits for the view's layout, pumping the event loop;
// returns the longest single stretch the GUI thread was busy (the start
// itself, or one turn of the loop, which holds the drawing).
double LayOut(GraphView* view, const std::function<void()>& start)
{
    return guibench::LongestBlock(start, [view] { return view->IsLayoutRunning(); });
}

void Report(const char* what, GraphView* view, double blocked)
{
    std::printf("%s: %zu boxes, %zu edges%s\n", what, view->GetNodes().size(), view->GetLayout().edges.size(),
                view->GetLayoutFailures() ? " (the layout failed)" : "");
    std::printf("  measuring the boxes        %9.1f ms\n", view->GetMeasureTime());
    std::printf("  layout in the helper       %9.1f ms\n", view->GetHelperTime());
    std::printf("  drawing                    %9.1f ms\n", view->GetDrawTime());
    std::printf("  longest event-loop block   %9.1f ms\n", blocked);
    std::fflush(stdout);
}

void Screenshot(const fs::path& dir, const std::string& name)
{
    for (int i = 0; i < 5; ++i) {
        Pump();
        wxMilliSleep(100);
    }
    const std::string command = "import -window root '" + (dir / (name + ".png")).string() + "'";
    if (std::system(command.c_str()) != 0)
        std::printf("screenshot %s failed\n", name.c_str());
}

// Every edge style in both themes.
void Screenshots(const fs::path& dir, GraphView* view, const std::string& name)
{
    if (dir.empty())
        return;
    MyChoice* styles = view->GetEdgeChoice();
    for (const char* theme : {"vs", "dark"}) {
        GetTestApp().LoadTheme(theme, true);
        for (unsigned i = 0; i < styles->GetCount(); ++i) {
            styles->SetSelection(int(i));
            const unsigned before = view->GetLayoutsStarted();
            wxCommandEvent e(wxEVT_CHOICE, styles->GetId());
            styles->GetEventHandler()->ProcessEvent(e);
            // The relayout waits a moment to coalesce changes.
            const auto until = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < until && (view->GetLayoutsStarted() == before || view->IsLayoutRunning())) {
                Pump();
                wxMilliSleep(5);
            }
            // The view keeps the place it scrolled to (the function's entry,
            // then the place before each new layout).
            Screenshot(dir, name + "-" + styles->GetString(int(i)).ToStdString() + "-" + theme);
        }
    }
    GetTestApp().LoadTheme("vs", true);
    Pump();
}

} // namespace

int main(int argc, char** argv)
{
    fs::path target = "/usr/bin/node", shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else
            target = arg;
    }
    if (!shots.empty())
        fs::create_directories(shots);
    if (!fs::exists(target))
        target = guibench::LargestProgram();
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());

    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;

    std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(target));
    const auto analysing = Clock::now();
    analysis->Run();
    std::printf("analysis: %.0f ms\n", Ms(analysing, Clock::now()));

    auto functions = analysis->GetAnnotation<zefra::Functions>();
    const zefra::Function* largest = nullptr;
    for (const auto& [start, f] : functions->GetElements())
        if (f.blockCount <= CfgView::kMaxBlocks && (!largest || f.blockCount > largest->blockCount))
            largest = &f;
    if (!largest) {
        std::printf("no function\n");
        return 1;
    }
    std::printf("largest function of at most %u blocks: %ls at %ls, %u blocks\n", CfgView::kMaxBlocks,
                largest->GetName().c_str(), analysis->ppa(largest->GetStart()).c_str(), largest->blockCount);

    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    panel->Hide();

    auto* cfg = new CfgView(panel, frame);
    frame->GetSizer()->Add(cfg, 1, wxEXPAND);
    frame->Layout();
    Pump();
    double blocked = LayOut(cfg, [&] { cfg->GoTo(largest->GetStart()); });
    Report("control-flow graph", cfg, blocked);
    Screenshots(shots, cfg, "cfg-" + target.filename().string());
    frame->GetSizer()->Clear(true);

    auto* icg = new IcgView(panel, frame, true);
    frame->GetSizer()->Add(icg, 1, wxEXPAND);
    frame->Layout();
    Pump();
    icg->GetDepthControl()->SetValue(3);
    icg->GetCallersBox()->SetValue(true);
    icg->GetCalleesBox()->SetValue(true);
    blocked = LayOut(icg, [&] { icg->GoTo(largest->GetStart()); });
    Report("call graph, depth 3, callers and callees", icg, blocked);
    if (icg->GetNodes().empty())
        std::printf("  (%s)\n", icg->GetCanvas()->GetText().utf8_str().data());
    Screenshots(shots, icg, "icg-" + target.filename().string());

    frame->Destroy();
    Pump();
    wxEntryCleanup();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
