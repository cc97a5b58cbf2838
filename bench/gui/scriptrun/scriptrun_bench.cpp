// A script run that prints 1,000,000 lines into the script view: the time of
// the whole run, the memory the output pane took (the process' resident size
// before and after), and the longest time the GUI thread was held while the
// script printed (the aim: under 50 ms, so the window stays responsive).
// Needs an X display; run by hand:
//   build/bin/bench_scriptrun [LINES]
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "gui/app/pymodule.h"
#include "gui/markup/bmleditor.h"
#include "gui/views/scriptedit.h"
#include "tests/support/buildpaths.h"
#include "tests/support/recordingpanel.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <pybind11/pybind11.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the first two fields of statm, total and resident pages; the total is read only to get to
// the second. With 4096-byte pages, 25600 resident pages give 104.9, as a megabyte here is 1e6
// bytes. If the file cannot be opened, both counts stay 0 and so does the result.
double ResidentMegabytes()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv, wxPoint(0, 0));
    if (!frame)
        return 1;
    GetTestApp().EnsureMainWindow();
    frame->Raise();
    // The process has one Python interpreter, so the script environment is set only if nothing has
    // started it by now.
    if (!Py_IsInitialized())
        SetScriptEnvironment(GetTestApp().GetAnalysisEnvironment());

    const std::string bytes(4096, 'A');
    auto analysis = std::make_shared<zefra::Analysis>(
        std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"bench.bin", L""),
        GetTestApp().GetAnalysisEnvironment());
    analysis->Run();
    auto* panel = new testsupport::RecordingPanel(analysis, frame);
    frame->GetSizer()->Add(panel, 1, wxEXPAND);
    frame->Layout();
    panel->CreateViews({VIEW_SCRIPT});
    panel->SwitchView(VIEW_SCRIPT, false, true);
    auto* view = dynamic_cast<ScriptEdit*>(panel->GetView(VIEW_SCRIPT));
    guibench::Pump();

    const fs::path script = root / "print_lines.py";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before the view runs it.
    std::ofstream(script) << "for i in range(" << lines << "):\n    gui.print('line', i)\n";

    // Taken once the view is built and its events are handled, so the growth measured below is the
    // run's and not the windows'.
    const double before = ResidentMegabytes();
    const auto start = Clock::now();
    // Set by the first callable and read by the second: if the script does not start, the wait
    // ends at once instead of watching a run that never began.
    bool started = false;
    const double longest = guibench::LongestBlock(
        [&] { started = view->RunScriptFile(wxString(script.native())); },
        [&] { return started && view->IsRunning(); });
    const double whole = guibench::Ms(start, Clock::now());
    if (!started) {
        std::fprintf(stderr, "the script did not start\n");
        return 1;
    }
    // Read before GetText below, since the string made there from the whole pane would count as
    // memory of the pane.
    const double after = ResidentMegabytes();
    const wxString text = view->GetOutput()->GetText();
    std::printf("script printing %ld lines:\n", lines);
    std::printf("  %-40s %9.1f ms\n", "whole run, output shown", whole);
    std::printf("  %-40s %9.1f MB\n", "resident size added (output pane)", after - before);
    std::printf("  %-40s %9.1f ms (aim: under 50 ms)\n", "longest GUI event-loop stall", longest);
    std::printf("  %-40s %9zu\n", "characters in the pane", text.length());

    // Nothing is started here; the call only keeps events turning until the analysis is idle,
    // before its windows are destroyed.
    guibench::LongestBlock([] {}, [&] { return analysis->IsRunning(); });
    frame->Destroy();
    guibench::Pump();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
