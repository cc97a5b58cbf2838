// Speed of the capa view over the whole public rule collection (copied to a
// user folder of its own) on a program: building the rule list from a
// finished scan, one filter keystroke, and the longest time the GUI thread
// is held while a rule file is saved and the file scanned again on the job
// runner. Needs an X display; run by hand:
//   build/bin/bench_capaview [FILE]
// (FILE: the PE fixture capa-behaviours-x86_64.exe by default, else
// /usr/bin/bash; the rules: the collection in the shared data beside the repository).
#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/events.h"
#include "gui/views/capaview.h"
#include "tests/support/buildpaths.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/ruleview.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stc/stc.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;
using guibench::Pump;

void Report(const char* what, double ms)
{
    std::printf("  %-52s %9.1f ms\n", what, ms);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    fs::path target = fs::path(buildpaths::BuildRoot()) / "tests/fixtures/capa-behaviours-x86_64.exe";
    if (!fs::exists(target))
        target = "/usr/bin/bash";
    if (argc > 1)
        target = argv[1];
    if (!fs::exists(target)) {
        std::fprintf(stderr, "%s is missing\n", target.c_str());
        return 1;
    }

    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv, wxPoint(0, 0));
    if (!frame)
        return 1;
    GetTestApp().EnsureMainWindow();
    frame->Raise();

    // The whole collection in a user folder, and a small rule of the user's
    // beside it, which the save rewrites.
    testsupport::CapaRulesFolder folder;
    if (!folder.CopyCollection()) {
        std::fprintf(stderr, "the public capa rule collection is missing\n");
        return 1;
    }
    const fs::path mine =
        folder.Write("user/capa/zz_mine.yml", "rule:\n  meta:\n    name: mine\n    namespace: mine\n    scopes:\n"
                                              "      static: file\n      dynamic: unsupported\n  features:\n"
                                              "    - os: any\n");
    auto environment = folder.Environment();

    std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(target), environment);
    analysis->Annotate(std::make_shared<zefra::CapaScan>(*analysis), true);
    const auto analysing = Clock::now();
    analysis->Run();
    const auto scan = analysis->GetAnnotation<zefra::CapaScan>();
    std::printf("analysis with the capa scan: %.0f ms; %zu rules, %zu matching, %zu load errors\n",
                Ms(analysing, Clock::now()), scan ? scan->GetRules().size() : 0,
                scan ? scan->GetMatchingRules().size() : 0, scan ? scan->GetLoadErrors().size() : 0);

    auto* panel = new testsupport::RecordingPanel(analysis, frame);
    frame->GetSizer()->Add(panel, 1, wxEXPAND);
    frame->Layout();
    panel->CreateViews({VIEW_CAPA});
    auto* view = dynamic_cast<CapaView*>(panel->GetView(VIEW_CAPA));
    panel->SwitchView(VIEW_CAPA, false, true);
    Pump();

    std::printf("capa view:\n");
    Report("finished 'CAPA' to the list drawn (model built)", guibench::Timed(view, [&] {
               AnnotationEvent event(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::CapaScan::tag);
               GetTestApp().ProcessEvent(event);
           }));
    {
        wxUIActionSimulator sim;
        view->GetFilter()->SetFocus();
        Pump();
        Report("filter keystroke \"c\"", guibench::Timed(view, [&] {
                   sim.Char('c');
                   for (int i = 0; i < 50 && view->GetFilter()->GetValue() != "c"; ++i) {
                       Pump();
                       wxMilliSleep(1);
                   }
               }));
        view->GetFilter()->Clear();
        Pump();
    }

    // A save of the user's file and the rescan of the whole collection that
    // follows on the job runner. Where the editor cannot save (a build
    // without it), the workspace's rescan alone is timed, and said so.
    int finished = 0;
    auto count = [&](AnalysisEvent& event) {
        event.Skip();
        ++finished;
    };
    GetTestApp().Bind(EVT_ANALYSIS_FINISHED, count, analysis->GetId());
    bool saved = false;
    const auto saving = Clock::now();
    const double blocked = guibench::LongestBlock(
        [&] {
            if (view->OpenYamlFile(wxString::FromUTF8(mine.string()))) {
                view->GetEditor()->AppendText("# edited\n");
                saved = view->OnSaveRule();
            }
            if (!saved)
                panel->RunCapa();
        },
        [&] { return finished == 0 || analysis->IsRunning(); });
    const char* what = saved ? "save and rescan" : "rescan (no editor save in this build)";
    std::printf("  %s:\n", what);
    Report("whole", Ms(saving, Clock::now()));
    Report("longest GUI-thread block", blocked);
    GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, count, analysis->GetId());

    frame->Destroy();
    Pump();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
