// Speed of the files panel on an archive of 100,000 members in 1,010
// folders (a tar made here): the rebuild of the virtual file system tree
// when its annotation finishes, unfiltered and filtered (every folder of the
// kept files opened), each timed with the tree drawn after it. A rebuild
// runs on the GUI thread as one block, so the longest rebuild is the
// longest hold-up of the event loop: "max_ms" and "filtered_max_ms".
// Needs an X display (build/bin/bench_gui --benchmark_filter=FilesPanel).
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "gui/panels/filespanel.h"
#include "gui/panels/objectsmodel.h"
#include "gui/window/disasmwin.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>
#include <wx/srchctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int Members = 100000;

// One ustar header block for a member of `size` bytes.
std::string TarHeader(const std::string& name, std::size_t size)
{
    char block[512] = {};
    std::snprintf(block, 100, "%s", name.c_str());
    std::snprintf(block + 100, 8, "%07o", 0644);
    std::snprintf(block + 108, 8, "%07o", 0);
    std::snprintf(block + 116, 8, "%07o", 0);
    std::snprintf(block + 124, 12, "%011zo", size);
    std::snprintf(block + 136, 12, "%011o", 0);
    block[156] = '0';
    std::memcpy(block + 257, "ustar\0" "00", 8);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    std::snprintf(block + 148, 8, "%06o", sum);
    return std::string(block, sizeof block);
}

fs::path MakeArchive(const fs::path& folder)
{
    const fs::path path = folder / "members.tar";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < Members; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "top%02d/d%03d/member%06d.txt", i / 10000, i / 100 % 100, i);
        const std::string data = std::string(name) + "\n";
        out << TarHeader(name, data.size()) << data << std::string(512 - data.size(), '\0');
    }
    out << std::string(1024, '\0');
    return path;
}

// The application of the window tests with its main window, the archive
// open in it; undone when the benchmark ends, before the toolkit is, so that
// the program's threads end first.
struct Setup
{
    Setup()
    {
        const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
        root = guibench::MakeRoot(build);
        original = wxTheApp;
        app = new TestApp; // becomes the application object
        app->OnInit();
        app->EnsureMainWindow();
        guibench::Pump();
        project = OpenAndWaitForFirstRun(wxString::FromUTF8(MakeArchive(root).string()));
        panel = Find(app->GetWindow());
    }
    ~Setup()
    {
        app->CloseAllProjects();
        app->StopThreads();
        app->GetWindow()->Destroy();
        guibench::Pump();
        // The application object stays (the toolkit ends with its own).
        wxApp::SetInstance(original);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    static FilesPanel* Find(wxWindow* window)
    {
        if (auto* found = dynamic_cast<FilesPanel*>(window))
            return found;
        for (wxWindow* child : window->GetChildren())
            if (FilesPanel* below = Find(child))
                return below;
        return nullptr;
    }

    fs::path root;
    wxAppConsole* original = nullptr;
    TestApp* app = nullptr;
    ProjectPanel* project = nullptr;
    FilesPanel* panel = nullptr;
};

// One rebuild as the finished annotation asks for it, timed with the tree
// drawn after it; the filter is the search box's text.
double TimedRebuild(Setup& setup, const wxString& filter)
{
    setup.panel->GetSearchBox()->ChangeValue(filter);
    return guibench::Timed(setup.panel, [&] {
        AnnotationEvent event(EVT_ANNOTATION_FINISHED, setup.project->GetAnalysisId(), zefra::MakeTag("FTYP"));
        setup.panel->BuildTree(event);
    });
}

std::size_t ShownFiles(const Setup& setup)
{
    return setup.panel->GetModel()->GetRoots()[FilesPanel::VirtualFileSystemRoot]->CountObjects();
}

// The iterations time the whole tree; each also rebuilds with the filter
// "member00" (10,000 files in the 100 folders of one top folder, all opened),
// reported as counters.
void FilesPanelRebuild(benchmark::State& state)
{
    Setup setup;
    if (!setup.project || !setup.panel) {
        state.SkipWithError("the archive did not open");
        return;
    }
    double longest = 0, filteredTotal = 0, filteredLongest = 0;
    std::size_t filtered = 0;
    for (auto _ : state) {
        const double ms = TimedRebuild(setup, wxString());
        longest = std::max(longest, ms);
        state.SetIterationTime(ms / 1000);
        state.PauseTiming();
        const double filteredMs = TimedRebuild(setup, "member00");
        filtered = ShownFiles(setup);
        filteredTotal += filteredMs;
        filteredLongest = std::max(filteredLongest, filteredMs);
        state.ResumeTiming();
    }
    setup.panel->GetSearchBox()->ChangeValue(wxString());
    state.counters["files"] = double(Members);
    state.counters["max_ms"] = longest;
    state.counters["filtered_files"] = double(filtered);
    state.counters["filtered_ms"] = filteredTotal / double(state.iterations());
    state.counters["filtered_max_ms"] = filteredLongest;
}
BENCHMARK(FilesPanelRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
