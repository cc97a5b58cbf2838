// "Zero out all but these strings" on a large program (by default the
// largest program of /usr/bin, or the file given): one string in a hundred
// is kept and every other string of the file is zeroed. Prints the time the
// command holds the window, the peak memory it adds, the undo steps it
// makes (one) and the time of that one Undo. Needs an X display; run by
// hand (build/bin/bench_zeroout [FILE]).
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/undo.h"
#include "engine/core/writeruns.h"
#include "engine/data/components.h"
#include "gui/app/configstore.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/menucommand.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/frame.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <ctime>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;
using guibench::Pump;

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long StatusKb(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Starts a new peak: the kernel's high-water mark goes back to the
// current resident size.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The CPU time of the calling thread in milliseconds: on a loaded machine
// the command's own work, apart from the time it waited for a processor.
double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void WaitForRun(zefra::Analysis& analysis, ProjectPanel& panel)
{
    do {
        Pump();
    } while (analysis.IsRunning() || panel.GetWaitingEdits() != 0);
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path target = argc > 1 ? fs::path(argv[1]) : guibench::LargestProgram();
    if (!fs::exists(target)) {
        std::fprintf(stderr, "%s: missing\n", target.c_str());
        return 1;
    }
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame)
        return 1;
    // No question about the memory: the figures are printed instead.
    GetTestApp().GetConfig()->Write("Analysis/BigFileThreshold", 0);

    std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(target));
    const auto analysing = Clock::now();
    analysis->Run();
    std::printf("analysis: %.0f ms\n", Ms(analysing, Clock::now()));
    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    frame->GetSizer()->Add(panel, 1, wxEXPAND);
    frame->Layout();
    Pump();

    const auto strings = analysis->GetOrCreate<zefra::Strings>();
    std::vector<std::shared_ptr<const zefra::String>> kept;
    std::size_t count = 0;
    std::uint64_t stringBytes = 0;
    for (auto it = strings->begin(); !it.AtEnd(); ++it, ++count)
        if (const auto* string = dynamic_cast<const zefra::String*>(it.Get())) {
            stringBytes += string->GetSize();
            if (count % 100 == 0)
                kept.emplace_back(strings, string);
        }
    std::printf("%zu strings (%.1f MB), %zu kept\n", count, double(stringBytes) / 1e6, kept.size());

    const std::size_t stepsBefore = analysis->GetUndoRedoManager().GetAppliedCount();
    auto* data = new MultiStringsClientData(std::move(kept));

    const long rssBefore = StatusKb("VmRSS");
    ResetPeak();
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuMs();
    guitest::InvokeMenuCommand(*panel, &ProjectPanel::OnContextZeroOutAllBut, data);
    const double command = Ms(start, Clock::now());
    const double commandCpu = ThreadCpuMs() - cpuStart;
    const long peak = StatusKb("VmHWM");
    const long rssAfter = StatusKb("VmRSS");
    const auto rerun = Clock::now();
    WaitForRun(*analysis, *panel);
    const double analysed = Ms(rerun, Clock::now());

    const auto operations = analysis->GetUndoRedoManager().GetOperations();
    const std::size_t steps = analysis->GetUndoRedoManager().GetAppliedCount() - stepsBefore;
    const auto* write = operations.empty() ? nullptr
                                           : dynamic_cast<const zefra::FileWriteRunsOperation*>(operations.back().get());
    std::printf("zero out all but these strings: %.0f ms in the command (%.0f ms of processor time), re-run %.0f ms\n",
                command, commandCpu, analysed);
    std::printf("memory: resident %.1f MB before, peak %.1f MB (+%.1f MB), %.1f MB after\n", rssBefore / 1e3,
                peak / 1e3, (peak - rssBefore) / 1e3, rssAfter / 1e3);
    std::printf("undo steps made: %zu (%zu runs written in it)\n", steps, write ? write->GetRuns().size() : 0);

    const auto undoing = Clock::now();
    panel->StepHistory(ViewHost::HistoryStep::Undo);
    const double undo = Ms(undoing, Clock::now());
    WaitForRun(*analysis, *panel);
    std::printf("one Undo: %.0f ms, file dirty afterwards: %s\n", undo, analysis->IsFileDirty() ? "yes" : "no");

    GetTestApp().GetConfig()->DeleteEntry("Analysis/BigFileThreshold");
    panel->Destroy();
    frame->Destroy();
    Pump();
    wxEntryCleanup();
    fs::remove_all(root);
    return 0;
}
