// Speed of copying the disassembly of a 6 MB range (copy format 5: the
// listing with its bytes column, cut at 10,000 lines, beside the bytes),
// against the bytes alone (format 0), from
// the largest executable region of a large program (by default the largest
// program of /usr/bin, or the file given). Needs an X display; run by hand
// (build/bin/bench_asmcopy [FILE]).
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "bench/gui/guibench.h"

#include <wx/clipbrd.h>
#include <wx/frame.h>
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

constexpr std::uint64_t kRange = 6000000;

// The lines of text the clipboard holds.
std::size_t ClipboardLines()
{
    wxTextDataObject text;
    if (!wxTheClipboard->Open())
        return 0;
    const bool got = wxTheClipboard->GetData(text);
    wxTheClipboard->Close();
    if (!got)
        return 0;
    const wxString s = text.GetText();
    return s.empty() ? 0 : std::size_t(std::count(s.begin(), s.end(), '\n')) + 1;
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

    std::printf("%s (%.1f MB)\n", target.c_str(), double(fs::file_size(target)) / 1e6);
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<zefra::FileMapped>(target));
    const auto analysing = Clock::now();
    analysis->Run();
    std::printf("analysis: %.0f ms\n", Ms(analysing, Clock::now()));

    // The largest executable region with 6 MB of file bytes from its start.
    const auto mapping = analysis->GetMapping();
    const zefra::Region* code = nullptr;
    for (const auto& [start, region] : mapping->GetElements())
        if ((region.IsExecutable() || region.IsCode()) && (!code || region.GetFileSize() > code->GetFileSize()))
            code = &region;
    if (!code || code->GetFileSize() < kRange) {
        std::fprintf(stderr, "no executable region of %llu bytes\n", static_cast<unsigned long long>(kRange));
        return 1;
    }
    auto* panel = new ProjectPanel(&GetTestApp(), analysis, frame, nullptr, wxDefaultSize, false);
    frame->GetSizer()->Add(panel, 1, wxEXPAND);
    frame->Layout();
    Pump();

    // Format 0 puts the same bytes on the clipboard without a text: the
    // difference is the listing's share.
    for (int format : {0, 5}) {
        std::vector<double> times;
        for (int run = 0; run < 3; ++run) {
            const auto start = Clock::now();
            panel->Copy(code->GetStart() + std::uint64_t(run) * 4096, kRange, format);
            times.push_back(Ms(start, Clock::now()));
            Pump();
        }
        std::sort(times.begin(), times.end());
        std::printf("copy of %llu bytes in format %d (%zu lines): median %.1f ms, fastest %.1f, slowest %.1f\n",
                    static_cast<unsigned long long>(kRange), format, ClipboardLines(), times[times.size() / 2],
                    times.front(), times.back());
    }
    panel->Destroy();
    frame->Destroy();
    Pump();
    wxEntryCleanup();
    fs::remove_all(root);
    return 0;
}
