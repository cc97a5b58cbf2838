// Speed and memory of the hexadecimal view on a 4 GB sparse file: the first
// screen, the memory it takes, and one scroll step with annotations on the
// page. Needs an X display; run by hand (build/bin/bench_hexview).
//
// With --first-screen[=FILE] it first opens FILE (by default the largest
// program of the system) in the main window as a user does, and measures
// that the first screen does not wait for the analysis: the time to the
// first drawn page, whether the analysis was still running then, and the
// slowest scroll step while it ran.
//
// With --typing[=FILE] it opens FILE (by default /usr/bin/node, else the
// largest program) in the main window, waits for its analysis, and types
// hexadecimal digits over its bytes in the hexadecimal view with real key
// presses: the time from each key's arrival until the event loop runs
// again, for the first digit (written at once, the analysis queued) and
// for those typed while the analysis it started runs (they wait for it),
// and how many runs the whole burst cost.
#include "bench/gui/guibench.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/window/disasmwin.h"
#include "gui/views/hexview.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"
#include "tests/support/userinput.h"

#include <benchmark/benchmark.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/eventfilter.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

using guibench::LargestProgram;
using guibench::Ms;
using guibench::Pump;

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

// Opens the file in the main window and scrolls its first view one line at
// a time while the analysis runs on the job runner.
void MeasureFirstScreen(const fs::path& path)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    bool finished = false;
    auto onFinished = [&](AnalysisEvent& event) {
        event.Skip();
        finished = true;
    };
    app.Bind(EVT_ANALYSIS_FINISHED, onFinished);

    const auto start = std::chrono::steady_clock::now();
    ProjectPanel* panel = app.GetWindow()->StartProject(path.string(), nullptr, nullptr, nullptr, true);
    if (!panel) {
        std::printf("first screen: %s could not be opened\n", path.c_str());
        app.Unbind(EVT_ANALYSIS_FINISHED, onFinished);
        return;
    }
    const auto opened = std::chrono::steady_clock::now();
    Pump();
    const auto drawn = std::chrono::steady_clock::now();
    const bool runningAtFirstScreen = !finished;
    // The scrolling below goes through the hexadecimal view, which every
    // file has; the first view of a program is another one.
    auto* view = dynamic_cast<HexView*>(panel->GetCurrentView());
    if (!view)
        view = dynamic_cast<HexView*>(panel->SwitchView(VIEW_HEXA, true, true));
    Pump();

    // One line down or up every step, as fast as the window answers, until
    // the analysis ends (at most ten minutes).
    double slowest = 0, total = 0;
    long steps = 0;
    bool down = true;
    while (!finished && Ms(start, std::chrono::steady_clock::now()) < 600000) {
        const auto before = std::chrono::steady_clock::now();
        if (view)
            view->ScrollBy(down ? std::int64_t(view->GetBytesPerLine()) : -std::int64_t(view->GetBytesPerLine()));
        down = !down;
        Pump();
        const double step = Ms(before, std::chrono::steady_clock::now());
        slowest = std::max(slowest, step);
        total += step;
        ++steps;
        wxMilliSleep(5);
    }
    const auto done = std::chrono::steady_clock::now();
    std::printf("first screen of %s (%.1f MB): workspace and views %.1f ms, first page drawn %.1f ms; the analysis "
                "was %s\n",
                path.c_str(), double(fs::file_size(path)) / 1e6, Ms(start, opened), Ms(start, drawn),
                runningAtFirstScreen ? "still running" : "already finished");
    std::printf("while it ran: %ld scroll steps of the %s, mean %.2f ms, slowest %.2f ms; the analysis %s after "
                "%.0f ms\n",
                steps, view ? "hexadecimal view" : "first view", steps ? total / double(steps) : 0.0, slowest,
                finished ? "finished" : "had not finished", Ms(start, done));
    app.Unbind(EVT_ANALYSIS_FINISHED, onFinished);
    app.GetWindow()->CloseProject(panel);
    Pump();
}

// The time from a key's arrival at a window to the event loop's next turn.
class KeyTimer : public wxEventFilter
{
public:
    explicit KeyTimer(wxWindow* target) : m_target(target) { wxEvtHandler::AddFilter(this); }
    ~KeyTimer() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventObject() != m_target)
            return Event_Skip;
        if (event.GetEventType() == wxEVT_KEY_DOWN)
            m_arrived = std::chrono::steady_clock::now();
        else if (event.GetEventType() == wxEVT_CHAR)
            wxTheApp->CallAfter([this] { times.push_back(Ms(m_arrived, std::chrono::steady_clock::now())); });
        return Event_Skip;
    }

    std::vector<double> times;

private:
    wxWindow* m_target;
    std::chrono::steady_clock::time_point m_arrived;
};

void MeasureTyping(const fs::path& path)
{
    TestApp& app = GetTestApp();
    app.EnsureMainWindow();
    int runs = 0;
    bool finished = false;
    auto onStarted = [&](AnalysisEvent& event) {
        event.Skip();
        ++runs;
        finished = false;
    };
    auto onFinished = [&](AnalysisEvent& event) {
        event.Skip();
        finished = true;
    };
    app.Bind(EVT_ANALYSIS_STARTED, onStarted);
    app.Bind(EVT_ANALYSIS_FINISHED, onFinished);
    const auto wait = [&](double limitMs) {
        const auto from = std::chrono::steady_clock::now();
        while (!finished && Ms(from, std::chrono::steady_clock::now()) < limitMs) {
            Pump();
            wxMilliSleep(5);
        }
        return Ms(from, std::chrono::steady_clock::now());
    };

    ProjectPanel* panel = app.GetWindow()->StartProject(path.string(), nullptr, nullptr, nullptr, true);
    if (!panel) {
        std::printf("typing: %s could not be opened\n", path.c_str());
        return;
    }
    const double firstRun = wait(1200000);
    auto* view = dynamic_cast<HexView*>(panel->SwitchView(VIEW_HEXA, true, true));
    Pump();
    if (!view || !finished) {
        std::printf("typing: no hexadecimal view, or the analysis did not end\n");
        return;
    }
    BinaryMarkupEditor* bytes = view->GetBytes();
    guitest::UserInput input;
    input.Focus(bytes);
    // The first digit of the second line, in place.
    for (std::uint32_t i = 0; i < bytes->GetElementCount(); ++i) {
        const BmlElement& e = bytes->GetElements()[i];
        if (e.value == std::int64_t(2 * (view->GetCurrentOffset() + view->GetBytesPerLine()))) {
            const wxRect r = e.Rect();
            input.Click(bytes, bytes->CalcScrolledPosition(r.GetPosition() + wxPoint(r.width / 2, r.height / 2)));
            break;
        }
    }
    input.Key(WXK_INSERT);
    const int runsBefore = runs;
    KeyTimer timer(bytes);
    const auto typing = std::chrono::steady_clock::now();
    input.Type("0123456789abcdef");
    const double typed = Ms(typing, std::chrono::steady_clock::now());
    const bool runningAfterTyping = panel->GetAnalysis()->IsRunning() || !finished;
    double settled = wait(1200000);
    // The writes that waited are made as the run ends and start one more.
    const auto extra = std::chrono::steady_clock::now();
    while (runs < runsBefore + 2 && Ms(extra, std::chrono::steady_clock::now()) < 5000)
        Pump();
    finished = false;
    if (runs >= runsBefore + 2)
        settled += wait(1200000);

    std::printf("typing over %s (%.1f MB; first analysis %.0f ms): %zu digits typed in %.0f ms, the analysis %s "
                "when the typing ended\n",
                path.c_str(), double(fs::file_size(path)) / 1e6, firstRun, timer.times.size(), typed,
                runningAfterTyping ? "running" : "idle");
    if (!timer.times.empty()) {
        std::vector<double> rest(timer.times.begin() + 1, timer.times.end());
        std::sort(rest.begin(), rest.end());
        std::printf("key to the next turn of the event loop: first digit %.2f ms (written at once); the %zu typed "
                    "while the run went on: median %.2f ms, slowest %.2f ms\n",
                    timer.times.front(), rest.size(), rest.empty() ? 0.0 : rest[rest.size() / 2],
                    rest.empty() ? 0.0 : rest.back());
    }
    std::printf("runs the burst cost: %d; %zu edits in the history; all made and analysed %.0f ms after the "
                "typing\n",
                runs - runsBefore, panel->GetAnalysis()->GetUndoRedoManager().GetAppliedCount(), settled);
    // A picture of the edited page, to look at.
    view->GoTo(view->GetCurrentOffset());
    Pump();
    wxWindow* window = app.GetWindow();
    wxClientDC screen(window);
    wxBitmap picture(window->GetClientSize());
    {
        wxMemoryDC memory(picture);
        memory.Blit(0, 0, picture.GetWidth(), picture.GetHeight(), &screen, 0, 0);
    }
    picture.SaveFile("hexview_typing.png", wxBITMAP_TYPE_PNG);
    std::printf("picture of the window: hexview_typing.png\n");
    app.Unbind(EVT_ANALYSIS_STARTED, onStarted);
    app.Unbind(EVT_ANALYSIS_FINISHED, onFinished);
    app.CloseAllProjects();
    Pump();
}

} // namespace

int main(int argc, char** argv)
{
    // --first-screen[=FILE] and --typing[=FILE] are ours; the rest goes to
    // the benchmark library.
    fs::path firstScreen, typingFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--typing", 0) == 0)
            typingFile = arg.size() > 9 && arg[8] == '=' ? fs::path(arg.substr(9))
                         : fs::exists("/usr/bin/node") ? fs::path("/usr/bin/node")
                                                      : LargestProgram();
        else if (arg.rfind("--first-screen", 0) == 0)
            firstScreen = arg.size() > 15 && arg[14] == '=' ? fs::path(arg.substr(15)) : LargestProgram();
        else
            continue;
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }

    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());

    // A sparse file: the size is claimed, no block is written but the first.
    const fs::path big = root / "sparse.bin";
    {
        std::ofstream out(big, std::ios::binary);
        out << "MZ this file is mostly holes";
    }
    fs::resize_file(big, FileSize);

    if (!guibench::StartToolkit(new TestApp, argc, argv))
        return 1;

    if (!firstScreen.empty())
        MeasureFirstScreen(firstScreen);
    if (!typingFile.empty())
        MeasureTyping(typingFile);

    Fixture fixture;
    g_fixture = &fixture;
    fixture.frame = guibench::NewFrame();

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
    // The job runner and the janitor that the main window's runs started
    // end before the toolkit and the statics they use are torn down, as the
    // window tests' own main does; else the process never exits.
    GetTestApp().StopThreads();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
