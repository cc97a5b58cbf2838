// Speed of the Yara view over the whole public rule collection (its
// index.yar in a user folder of its own) on a large library: building the
// rule list from a finished scan, one filter keystroke, and the longest time
// the GUI thread is held while a rule file is saved and the file scanned
// again. Needs an X display; run by hand:
//   build/bin/bench_yaraview [FILE] [--rules=DIR] [--screenshots=DIR]
// (FILE: /usr/lib/x86_64-linux-gnu/libcrypto.so.3 by default; DIR: the
// collection, the shared data's yara-rules by default). With --screenshots
// it saves the screen with the list, a file in the editor and the browser,
// in both themes.
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/signatures/signatures.h"
#include "gui/app/events.h"
#include "gui/views/sigview.h"
#include "tests/support/buildpaths.h"
#include "tests/support/recordingpanel.h"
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
#include <fstream>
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

// The analysis computes the Yara matches and what they need, nothing else.
void OnlySignatures(zefra::Analysis& analysis)
{
    for (const char* option :
         {"func_disable", "cfg_disable", "xref_disable", "str_disable", "flirt_disable", "cons_disable",
          "loop_disable", "stack_disable", "dbg_disable", "anom_disable", "etpy_disable", "subf_disable",
          "web_disable"})
        analysis.SetOption(option, true, true);
}

} // namespace

int main(int argc, char** argv)
{
    fs::path target = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", rules = buildpaths::SharedData("yara-rules"), shots;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--screenshots=", 0) == 0)
            shots = arg.substr(14);
        else if (arg.rfind("--rules=", 0) == 0)
            rules = arg.substr(8);
        else
            target = arg;
    }
    if (!fs::exists(target) || !fs::exists(rules / "index.yar")) {
        std::fprintf(stderr, "%s or %s is missing\n", target.c_str(), (rules / "index.yar").c_str());
        return 1;
    }
    if (!shots.empty())
        fs::create_directories(shots);

    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv, wxPoint(0, 0));
    if (!frame)
        return 1;
    GetTestApp().EnsureMainWindow();
    frame->Raise();

    // The whole collection in a user folder, and a small rule file of the
    // user's beside it, which the save rewrites.
    const fs::path folder = root / "yara";
    fs::create_directories(folder / "data/signatures");
    fs::create_directories(folder / "user");
    // index.yar and the folders it includes; not the collection's other
    // index files, which would scan the same rules again.
    fs::create_directories(folder / "user/signatures");
    fs::copy_file(rules / "index.yar", folder / "user/signatures/index.yar");
    for (const auto& entry : fs::directory_iterator(rules))
        if (entry.is_directory())
            fs::copy(entry.path(), folder / "user/signatures" / entry.path().filename(), fs::copy_options::recursive);
    fs::copy_file(fs::path(buildpaths::BuildRoot()) / "data/signatures/new_yara_rule.tpl",
                  folder / "data/signatures/new_yara_rule.tpl");
    const fs::path mine = folder / "user/signatures/zz_mine.yar";
    std::ofstream(mine) << "rule mine\n{\n    strings:\n        $a = \"libcrypto\"\n    condition:\n        $a\n}\n";
    auto environment = std::make_shared<zefra::AnalysisEnvironment>("", folder / "data", folder / "user", "", "", "");

    std::printf("%s (%.1f MB), rules of %s\n", target.c_str(), double(fs::file_size(target)) / 1e6,
                (rules / "index.yar").c_str());
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(target), environment);
    OnlySignatures(*analysis);
    const auto analysing = Clock::now();
    analysis->Run();
    const auto signatures = analysis->GetAnnotation<zefra::Signatures>();
    std::printf("scan (first compile included): %.0f ms; %zu rules, %zu matching, %zu files left out\n",
                Ms(analysing, Clock::now()), signatures ? signatures->GetRules().size() : 0,
                signatures ? signatures->GetMatchingRules().size() : 0,
                signatures ? signatures->GetCompileErrors().size() : 0);

    auto* panel = new testsupport::RecordingPanel(analysis, frame);
    frame->GetSizer()->Add(panel, 1, wxEXPAND);
    frame->Layout();
    auto* view = panel->GetYaraView();
    panel->SwitchView(VIEW_YARA, false, true);
    Pump();

    std::printf("Yara view:\n");
    Report("finished 'SIGN' to the list drawn (model built)", guibench::Timed(view, [&] {
               AnnotationEvent event(EVT_ANNOTATION_FINISHED, analysis->GetId(), zefra::Signatures::tag);
               GetTestApp().ProcessEvent(event);
           }));
    guibench::Screenshots(shots, "yara-list");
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
    // follows on the job runner.
    view->OpenYaraFile(wxString::FromUTF8(mine.string()));
    view->GetEditor()->AppendText("// edited\n");
    guibench::Screenshots(shots, "yara-editor");
    int finished = 0;
    auto count = [&](AnalysisEvent& event) {
        event.Skip();
        ++finished;
    };
    GetTestApp().Bind(EVT_ANALYSIS_FINISHED, count, analysis->GetId());
    const auto saving = Clock::now();
    const double blocked = guibench::LongestBlock([&] { view->SaveYaraFile(); },
                                                  [&] { return finished == 0 || analysis->IsRunning(); });
    Report("save and rescan, whole", Ms(saving, Clock::now()));
    Report("save and rescan, longest GUI-thread block", blocked);
    GetTestApp().Unbind(EVT_ANALYSIS_FINISHED, count, analysis->GetId());

    if (!shots.empty()) {
        view->ToggleBrowser();
        Pump();
        guibench::Screenshots(shots, "yara-browser");
    }

    frame->Destroy();
    Pump();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
