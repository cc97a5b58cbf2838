// The window's thread while hostile files open: a PE with 65,535 sections,
// one with 200,000 imports, one with a resource tree as wide and deep as the
// parser reads (tests/engine/fixtures/make_hostile_pe.py and
// make_large_pe.py, written into the benchmark's own folder), then the files
// named on the command line (by default /usr/bin/true, python3.11 and the
// MinGW libstdc++ where they are installed, and the largest program of
// /usr/bin).
// Each is opened in the main window; while its analysis runs the
// hexadecimal and disassembly views are scrolled a line at a time in turn,
// and after it ends the loop runs on for two seconds while the results are
// applied. Every single call of the event loop (one native dispatch, the
// queued events, the idle handlers) is timed: the longest is the longest
// time the window could not answer. Printed per file: the opening call, the
// longest stall (the longest call of the loop after the opening call, or the
// opening call's longest wait, and which kind), the longest wait of the
// loop (the longest gap between two calls of a two-millisecond timer, which also runs in the
// nested loops of a wait that keeps the window painting: the time the window
// could not answer), the most processor time the window's thread spent in
// one call (the stall less the waits for a processor of a loaded machine),
// and the scroll steps (count, mean, slowest) of each view. With
// QUORIX_STALL_LOG set, every call and timer gap over 40 ms is written to
// the error stream on the monotonic clock, and so is every scroll step over
// 40 ms. Needs an X display; run by hand
// (build/bin/bench_hostile [sections|imports|resources|FILE...]).
#include "bench/gui/guibench.h"
#include "gui/app/events.h"
#include "gui/views/asmview.h"
#include "gui/views/hexview.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/buildpaths.h"
#include "tests/support/testapp.h"

#include <wx/eventfilter.h>
#include <wx/timer.h>

#include <algorithm>
#include <cxxabi.h>
#include <ctime>
#include <typeinfo>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using guibench::Ms;

// A class's name as the source spells it.
std::string Demangled(const char* name)
{
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && plain ? plain : name;
    std::free(plain);
    return result;
}

// The event that took longest within one call of the loop: the time from
// its arrival at the handlers to the next event's (or the call's end), and
// its class and target. Every event passes here: only the class records of
// the event and the type of its target are kept, and named for the longest alone, so
// that the measuring costs the window little.
class EventClock : public wxEventFilter
{
public:
    EventClock() { wxEvtHandler::AddFilter(this); }
    ~EventClock() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        Close();
        m_since = Clock::now();
        m_open = {event.GetClassInfo(), nullptr};
        if (const auto* window = dynamic_cast<wxWindow*>(event.GetEventObject()))
            m_open.target = &typeid(*window);
        return Event_Skip;
    }
    void Start()
    {
        m_open = {};
        m_longest = 0;
        m_name = {};
    }
    // The call's end: the longest event of the call.
    std::string Finish()
    {
        Close();
        if (!m_name.event)
            return {};
        std::string name = wxString(m_name.event->GetClassName()).ToStdString();
        if (m_name.target)
            name += " to " + Demangled(m_name.target->name());
        return name;
    }

private:
    struct Kind
    {
        const wxClassInfo* event = nullptr;
        const std::type_info* target = nullptr;
    };
    void Close()
    {
        if (!m_open.event)
            return;
        const double ms = Ms(m_since, Clock::now());
        if (ms > m_longest) {
            m_longest = ms;
            m_name = m_open;
        }
        m_open = {};
    }

    Clock::time_point m_since;
    Kind m_open;
    double m_longest = 0;
    Kind m_name;
};

// The longest single call of the event loop seen since the last Reset.
struct Watch
{
    double longest = 0;
    std::string kind = "none";
    // The most processor time of the window's thread in one call: the
    // stall without the time the thread waited for a processor, which on a
    // loaded machine can be most of it.
    double longestCpu = 0;
    std::string cpuKind = "none";
    EventClock events;
    // With QUORIX_STALL_LOG set, every call over 40 ms is written to the
    // error stream with its start and end on the monotonic clock (the clock
    // of `perf record -k CLOCK_MONOTONIC`) and the processor time it took,
    // to find what the thread did then.
    const bool stallLog = std::getenv("QUORIX_STALL_LOG") != nullptr;

    void Reset()
    {
        longest = 0;
        kind = "none";
        longestCpu = 0;
        cpuKind = "none";
    }
    static double ThreadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }
    template <class F>
    void Time(const char* what, F&& call)
    {
        events.Start();
        const auto start = Clock::now();
        const double cpuStart = ThreadCpuMs();
        call();
        const double ms = Ms(start, Clock::now());
        const double cpu = ThreadCpuMs() - cpuStart;
        const std::string event = events.Finish();
        if (cpu > longestCpu) {
            longestCpu = cpu;
            cpuKind = event.empty() ? std::string(what) : std::string(what) + ", its longest event " + event;
        }
        if (stallLog && ms > 40)
            std::fprintf(stderr, "stall %.6f %.6f %.1f ms (processor %.1f ms) %s %s\n",
                         std::chrono::duration<double>(start.time_since_epoch()).count(),
                         std::chrono::duration<double>(start.time_since_epoch()).count() + ms / 1000, ms, cpu, what,
                         event.c_str());
        if (ms > longest) {
            longest = ms;
            kind = what;
            if (!event.empty())
                kind += ", its longest event " + event;
        }
    }
    // One turn of the loop, each of its calls timed on its own.
    void Turn()
    {
        bool more = true;
        while (more) {
            Time("native event", [&] { more = wxTheApp->Pending() && wxTheApp->Dispatch(); });
        }
        Time("queued events", [] { wxTheApp->ProcessPendingEvents(); });
        Time("idle handlers", [] { wxTheApp->ProcessIdle(); });
    }
};

// A timer that fires every two milliseconds: the longest gap between two of
// its calls is the longest time the window's thread did not serve its loop,
// nested loops (a wait that keeps the window painting) included.
class Heartbeat : public wxTimer
{
public:
    Heartbeat() { Start(2); }
    ~Heartbeat() override { Stop(); }

    void Notify() override
    {
        const auto now = Clock::now();
        m_longest = std::max(m_longest, Ms(m_last, now));
        if (m_log && Ms(m_last, now) > 40)
            std::fprintf(stderr, "stall %.6f %.6f %.1f ms between two timer calls\n",
                         std::chrono::duration<double>(m_last.time_since_epoch()).count(),
                         std::chrono::duration<double>(now.time_since_epoch()).count(), Ms(m_last, now));
        m_last = now;
    }
    // The longest gap since the last reset, less the timer's own period.
    double Longest() const { return std::max(0.0, m_longest - 2.0); }
    void Reset()
    {
        m_longest = 0;
        m_last = Clock::now();
    }

private:
    Clock::time_point m_last = Clock::now();
    double m_longest = 0;
    const bool m_log = std::getenv("QUORIX_STALL_LOG") != nullptr;
};

struct Steps
{
    long count = 0;
    double total = 0;
    double slowest = 0;

    void Add(double ms)
    {
        ++count;
        total += ms;
        slowest = std::max(slowest, ms);
    }
    void Print(const char* what) const
    {
        std::printf("  %-22s %6ld steps, mean %7.2f ms, slowest %8.2f ms\n", what, count,
                    count ? total / double(count) : 0.0, slowest);
    }
};

void Measure(const fs::path& path)
{
    TestApp& app = GetTestApp();
    bool finished = false;
    auto onFinished = [&](AnalysisEvent& event) {
        event.Skip();
        finished = true;
    };
    app.Bind(EVT_ANALYSIS_FINISHED, onFinished);
    Watch watch;
    Heartbeat heartbeat;
    watch.Turn();
    watch.Reset();
    heartbeat.Reset();

    const auto start = Clock::now();
    const double openCpuStart = Watch::ThreadCpuMs();
    ProjectPanel* panel = app.GetWindow()->StartProject(wxString::FromUTF8(path.string()), nullptr, nullptr, nullptr, true);
    const double openCall = Ms(start, Clock::now());
    const double openCpu = Watch::ThreadCpuMs() - openCpuStart;
    heartbeat.Notify(); // the opening call's end closes its last gap
    const double openWait = heartbeat.Longest();
    if (!panel) {
        std::printf("%s: could not be opened\n", path.c_str());
        app.Unbind(EVT_ANALYSIS_FINISHED, onFinished);
        return;
    }

    Steps hex, asmSteps, switches;
    Clock::time_point finishedAt{};
    double analysed = 0;
    int inView = 0;
    bool down = true;
    View* view = nullptr;
    int viewId = VIEW_HEXA;
    auto lastStep = Clock::now();
    while (Ms(start, Clock::now()) < 600000) {
        watch.Turn();
        if (finished && finishedAt == Clock::time_point{}) {
            finishedAt = Clock::now();
            analysed = Ms(start, finishedAt);
        }
        if (finished && Ms(finishedAt, Clock::now()) > 2000)
            break;
        if (finished || Ms(lastStep, Clock::now()) < 10) {
            wxMilliSleep(1);
            continue;
        }
        // Twenty line steps in one view, then the other.
        if (!view || inView == 20) {
            viewId = !view ? VIEW_HEXA : viewId == VIEW_HEXA ? VIEW_DISASSEMBLY : VIEW_HEXA;
            const auto before = Clock::now();
            view = panel->SwitchView(viewId, true, true);
            if (view)
                view->Update();
            watch.Turn();
            switches.Add(Ms(before, Clock::now()));
            inView = 0;
            if (!view) {
                viewId = VIEW_HEXA; // no code to list: the hexadecimal view alone
                view = panel->SwitchView(viewId, true, true);
            }
            if (!view)
                break;
        }
        const auto before = Clock::now();
        const double cpuBefore = Watch::ThreadCpuMs();
        if (auto* h = dynamic_cast<HexView*>(view))
            h->ScrollBy(down ? std::int64_t(h->GetBytesPerLine()) : -std::int64_t(h->GetBytesPerLine()));
        else if (auto* a = dynamic_cast<AsmView*>(view))
            down ? a->LineDown() : a->LineUp();
        view->Update();
        watch.Turn();
        const double stepMs = Ms(before, Clock::now());
        (viewId == VIEW_HEXA ? hex : asmSteps).Add(stepMs);
        if (watch.stallLog && stepMs > 40)
            std::fprintf(stderr, "stall %.6f %.6f %.1f ms (processor %.1f ms) %s step\n",
                         std::chrono::duration<double>(before.time_since_epoch()).count(),
                         std::chrono::duration<double>(before.time_since_epoch()).count() + stepMs / 1000, stepMs,
                         Watch::ThreadCpuMs() - cpuBefore, viewId == VIEW_HEXA ? "hexadecimal" : "disassembly");
        down = !down;
        ++inView;
        lastStep = Clock::now();
    }

    std::printf("%s (%.1f MB): opening call %.1f ms, analysis %s after %.0f ms\n", path.filename().c_str(),
                double(fs::file_size(path)) / 1e6, openCall, finished ? "finished" : "had not finished",
                finished ? analysed : Ms(start, Clock::now()));
    // The opening call keeps the loop going while the file is read and its
    // analysis made: its own stall is the longest wait of the loop within it.
    std::printf("  longest stall of the window's thread: %.1f ms (%s)\n", std::max(watch.longest, openWait),
                watch.longest >= openWait ? watch.kind.c_str() : "opening call");
    std::printf("  longest call of the loop after the opening call: %.1f ms (%s)\n", watch.longest,
                watch.kind.c_str());
    std::printf("  longest wait of the window's loop while opening: %.1f ms\n", openWait);
    std::printf("  most processor time of one call after the opening call: %.1f ms (%s); of the opening call: %.1f ms\n",
                watch.longestCpu, watch.cpuKind.c_str(), openCpu);
    hex.Print("hexadecimal view");
    asmSteps.Print("disassembly view");
    switches.Print("view switches");
    app.Unbind(EVT_ANALYSIS_FINISHED, onFinished);

    watch.Reset();
    const auto closing = Clock::now();
    app.CloseAllProjects();
    for (int i = 0; i < 20; ++i) {
        watch.Turn();
        wxMilliSleep(5);
    }
    std::printf("  closing %.1f ms, longest call %.1f ms (%s)\n", Ms(closing, Clock::now()), watch.longest,
                watch.kind.c_str());
    std::fflush(stdout);
}

bool Make(const fs::path& script, const std::string& args)
{
    const std::string command = "/usr/bin/python3 '" + (fs::path(buildpaths::SourceDir()) / script).string() + "' " + args;
    return std::system(command.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path root = guibench::MakeRoot(buildpaths::BuildRoot());
    const fs::path fixtures = "tests/engine/fixtures";
    const struct
    {
        const char* name;
        fs::path script;
        const char* kind;
    } corpus[] = {{"sections", fixtures / "make_hostile_pe.py", "sections"},
                  {"imports", fixtures / "make_large_pe.py", "imports"},
                  {"resources", fixtures / "make_hostile_pe.py", "resources"}};
    // The arguments: names of the corpus and files; none, the whole corpus
    // and the largest program.
    std::vector<std::string> wanted(argv + 1, argv + argc);
    if (wanted.empty()) {
        wanted = {"sections", "imports", "resources"};
        // Ordinary files next: a small and a mid-sized program, a Windows
        // library, where they are installed, and the largest program.
        for (const char* path : {"/usr/bin/true", "/usr/bin/python3.11",
                                 "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll"})
            if (fs::exists(path))
                wanted.push_back(path);
        wanted.push_back(guibench::LargestProgram().string());
    }
    std::vector<fs::path> files;
    for (const std::string& want : wanted) {
        const auto* made = std::find_if(std::begin(corpus), std::end(corpus), [&](const auto& c) { return want == c.name; });
        if (made == std::end(corpus)) {
            files.push_back(want);
            continue;
        }
        files.push_back(root / (want + ".exe"));
        if (!Make(made->script, std::string(made->kind) + " '" + files.back().string() + "'")) {
            std::fprintf(stderr, "could not write %s\n", files.back().c_str());
            fs::remove_all(root);
            return 1;
        }
    }

    wxFrame* frame = guibench::StartWindows(new TestApp, argv);
    if (!frame) {
        fs::remove_all(root);
        return 1;
    }
    frame->Hide();
    GetTestApp().EnsureMainWindow();
    // Half a second of an idle window before the first file, as a user
    // leaves it before choosing one: what the window does then is not
    // counted as a wait.
    const auto shown = Clock::now();
    while (Ms(shown, Clock::now()) < 500) {
        guibench::Pump();
        wxMilliSleep(2);
    }
    for (const fs::path& file : files)
        Measure(file);
    fs::remove_all(root);
    return 0;
}
