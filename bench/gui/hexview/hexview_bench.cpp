// Speed and memory of the hexadecimal view on a 4 GB sparse file: the first
// screen, the memory it takes, and one scroll step with annotations on the
// page. Needs an X display; run by hand (build/bin/bench_hexview).
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/views/hexview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/testapp.h"

#include <benchmark/benchmark.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t FileSize = std::uint64_t(4) << 30;

// Resident memory of the process in kilobytes.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Annotations of every kind the page draws: groups with labels, nested
// elements, danger levels, spread over the whole file.
class BenchNote : public zefra::LocalizedNote, public zefra::NamedNote, public zefra::CategorizedNote,
                  public zefra::DangerousNote
{
public:
    BenchNote() = default;
    BenchNote(zefra::Address start, std::uint64_t size, int category, std::uint8_t danger)
        : LocalizedNote(start, size), CategorizedNote(category), DangerousNote(danger, danger ? L"risky" : L"")
    {
    }
    std::wstring GetName() const override { return L"element"; }
};

class BenchNotes : public zefra::UserMapAnnotation<BenchNote>
{
public:
    BenchNotes(zefra::Analysis& analysis, zefra::Tag tag, std::uint8_t order)
        : UserMapAnnotation(analysis), m_tag(tag), m_order(order)
    {
    }
    zefra::Tag GetTag() const override { return m_tag; }
    std::string GetTypeName() const override { return "BenchNotes"; }
    bool IsDisplayable() const override { return true; }
    std::uint8_t GetDisplayOrder() const override { return m_order; }
    void Add(const BenchNote& note) { SetElement(note.GetStart(), note); }

private:
    zefra::Tag m_tag;
    std::uint8_t m_order;
};

struct Fixture
{
    wxFrame* frame = nullptr;
    HexView* view = nullptr;
    std::shared_ptr<zefra::Analysis> analysis;
};

Fixture* g_fixture = nullptr;

void Pump()
{
    while (wxTheApp->Pending())
        wxTheApp->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

void ScrollStep(benchmark::State& state)
{
    HexView* view = g_fixture->view;
    view->GoTo(state.range(0) ? FileSize / 2 : 0x1000);
    Pump();
    bool down = true;
    for (auto _ : state) {
        view->ScrollBy(down ? std::int64_t(view->GetBytesPerLine()) : -std::int64_t(view->GetBytesPerLine()));
        down = !down;
    }
    state.counters["hits"] = double(view->GetPageHits().size());
    state.counters["bytes/line"] = view->GetBytesPerLine();
    state.counters["lines"] = view->GetLines();
}
BENCHMARK(ScrollStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void PageStep(benchmark::State& state)
{
    HexView* view = g_fixture->view;
    view->GoTo(0x1000);
    Pump();
    const std::int64_t page = std::int64_t(view->GetBytesPerLine()) * (view->GetLines() - 1);
    bool down = true;
    for (auto _ : state) {
        view->ScrollBy(down ? page : -page);
        down = !down;
    }
}
BENCHMARK(PageStep)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const fs::path root = fs::temp_directory_path() / ("quorix-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "user");
    for (const char* dir : {"data", "static", "bindings"})
        fs::create_directory_symlink(fs::path(QUORIX_BUILD_ROOT) / dir, root / dir);
    std::ofstream(root / "config.ini") << "[Analysis]\nUserDataPath=" << (root / "user").string() << "\n";
    setenv("QUORIX_ROOT", root.c_str(), 1);

    // A sparse file: the size is claimed, no block is written but the first.
    const fs::path big = root / "sparse.bin";
    {
        std::ofstream out(big, std::ios::binary);
        out << "MZ this file is mostly holes";
    }
    fs::resize_file(big, FileSize);

    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "Cannot start the toolkit: is there an X display?\n");
        return 1;
    }
    wxTheApp->CallOnInit();

    Fixture fixture;
    g_fixture = &fixture;
    fixture.frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(1400, 900));
    fixture.frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    fixture.frame->Show();
    Pump();

    const long before = ResidentKb();
    const auto start = std::chrono::steady_clock::now();
    auto file = std::make_shared<zefra::FileMapped>(big);
    fixture.analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(file);
    const auto analysed = std::chrono::steady_clock::now();
    const long analysedKb = ResidentKb();
    auto* panel = new ProjectPanel(&GetTestApp(), fixture.analysis, fixture.frame, nullptr, wxDefaultSize, false);
    panel->Hide();
    const auto workspace = std::chrono::steady_clock::now();
    const long workspaceKb = ResidentKb();
    fixture.view = new HexView(panel, fixture.frame, true);
    fixture.frame->GetSizer()->Add(fixture.view, 1, wxEXPAND);
    fixture.frame->Layout();
    fixture.view->Show();
    fixture.view->GoTo(0);
    const auto shown = std::chrono::steady_clock::now();
    Pump();
    const long after = ResidentKb();
    std::printf("engine analysis object: %.2f ms, %+ld kB; workspace: %.2f ms, %+ld kB; view and first page: "
                "%.2f ms, %+ld kB\n",
                std::chrono::duration<double, std::milli>(analysed - start).count(), analysedKb - before,
                std::chrono::duration<double, std::milli>(workspace - analysed).count(), workspaceKb - analysedKb,
                std::chrono::duration<double, std::milli>(shown - workspace).count(), after - workspaceKb);
    std::printf("first screen of a 4 GB sparse file: %.2f ms (to the first drawn page), %u lines of %u bytes\n",
                std::chrono::duration<double, std::milli>(shown - start).count(), fixture.view->GetLines(),
                fixture.view->GetBytesPerLine());
    std::printf("resident memory: %ld kB before, %ld kB after (+%ld kB)\n", before, after, after - before);

    // Annotations on: groups every 64 bytes near the start and the middle,
    // nested matches inside them, danger levels, and user comments.
    auto notes = std::make_shared<BenchNotes>(*fixture.analysis, zefra::MakeTag("BNCA"), 100);
    auto nested = std::make_shared<BenchNotes>(*fixture.analysis, zefra::MakeTag("BNCB"), 110);
    for (std::uint64_t base : {std::uint64_t(0), FileSize / 2}) {
        for (std::uint64_t a = base; a < base + (1u << 20); a += 64) {
            notes->Add({a, 48, int((a / 64) % 11), std::uint8_t((a / 64) % 6)});
            nested->Add({a + 8, 8, 4, 0});
        }
    }
    fixture.analysis->Annotate(notes, false);
    fixture.analysis->Annotate(nested, false);
    auto& undo = fixture.analysis->GetUndoRedoManager();
    for (std::uint64_t a = 0x1000; a < 0x1000 + 64 * 1024; a += 4096)
        undo.Do(std::make_shared<zefra::UserCommentOperation>(a, L"a comment\nof two lines"));
    Pump();
    std::printf("resident memory with %zu annotation elements: %ld kB\n",
                notes->size() + nested->size(), ResidentKb());

    fixture.view->GoTo(FileSize - 1);
    Pump();
    std::printf("at the end: page at %#llx, resident memory %ld kB\n",
                static_cast<unsigned long long>(fixture.view->GetCurrentOffset()), ResidentKb());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("resident memory after the runs: %ld kB\n", ResidentKb());

    fixture.frame->Destroy();
    Pump();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
