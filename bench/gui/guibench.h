// What the window benchmarks share: the clock in milliseconds, the largest
// program of the system as a real file to open, the event loop run dry, and
// an application root of their own (the build's data folders, a fresh user
// folder and configuration) for the window tests' application object.
#pragma once

#include "tests/support/testapp.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/window.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <unistd.h>

namespace guibench {

inline double Ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

inline std::filesystem::path LargestProgram()
{
    namespace fs = std::filesystem;
    fs::path best;
    std::uintmax_t size = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/bin", ec)) {
        if (!e.is_regular_file(ec) || e.is_symlink(ec))
            continue;
        if (e.file_size(ec) > size) {
            size = e.file_size(ec);
            best = e.path();
        }
    }
    return best;
}

inline void Pump()
{
    // The benchmarks run no main loop, and without an active event loop
    // Pending() is always false: native events and timers (among them the
    // one that makes edits that waited for a run) would never be
    // dispatched. A loop of their own is made the active one.
    if (!wxEventLoopBase::GetActive()) {
        static wxEventLoopBase* const loop = new wxGUIEventLoop;
        wxEventLoopBase::SetActive(loop);
    }
    while (wxTheApp->Pending())
        wxTheApp->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// The time of `act` with `window` updated and drawn after it.
inline double Timed(wxWindow* window, const std::function<void()>& act)
{
    const auto start = std::chrono::steady_clock::now();
    act();
    window->Update();
    Pump();
    return Ms(start, std::chrono::steady_clock::now());
}

// Runs `start`, then turns the event loop while `busy` holds; returns the
// longest single stretch the GUI thread was held (the start itself, or one
// turn of the loop, which holds the handlers and the drawing).
inline double LongestBlock(const std::function<void()>& start, const std::function<bool()>& busy)
{
    auto t = std::chrono::steady_clock::now();
    start();
    double longest = Ms(t, std::chrono::steady_clock::now());
    while (busy()) {
        t = std::chrono::steady_clock::now();
        Pump();
        longest = std::max(longest, Ms(t, std::chrono::steady_clock::now()));
        wxMilliSleep(1);
    }
    t = std::chrono::steady_clock::now();
    Pump();
    return std::max(longest, Ms(t, std::chrono::steady_clock::now()));
}

// The screen as PNG files DIR/<name>-vs.png and DIR/<name>-dark.png (nothing
// without a folder).
inline void Screenshots(const std::filesystem::path& dir, const std::string& name)
{
    if (dir.empty())
        return;
    for (const char* theme : {"vs", "dark"}) {
        GetTestApp().LoadTheme(theme, true);
        Pump();
        wxMilliSleep(200);
        Pump();
        const std::string command = "import -window root '" + (dir / (name + "-" + theme + ".png")).string() + "'";
        if (std::system(command.c_str()) != 0)
            std::printf("screenshot %s failed\n", name.c_str());
    }
    GetTestApp().LoadTheme("vs", true);
    Pump();
}

// A temporary application root linking the build's data, static and
// bindings folders, set as QUORIX_ROOT; the caller removes it.
inline std::filesystem::path MakeRoot(const std::filesystem::path& buildRoot)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("quorix-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "user");
    for (const char* dir : {"data", "static", "bindings"})
        fs::create_directory_symlink(buildRoot / dir, root / dir);
    std::ofstream(root / "config.ini") << "[Analysis]\nUserDataPath=" << (root / "user").string() << "\n";
    setenv("QUORIX_ROOT", root.c_str(), 1);
    return root;
}

// Starts the toolkit with the application object `app` (the window tests'
// one): false, after saying so, when there is no display. The toolkit takes
// the options it knows out of `argc` and `argv`.
inline bool StartToolkit(wxApp* app, int& argc, char** argv)
{
    wxApp::SetInstance(app);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "Cannot start the toolkit: is there an X display?\n");
        return false;
    }
    wxTheApp->CallOnInit();
    return true;
}

// An empty frame at `position` with a vertical sizer to put views in, shown.
inline wxFrame* NewFrame(const wxPoint& position = wxDefaultPosition)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bench", position, wxSize(1400, 900));
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    frame->Show();
    Pump();
    return frame;
}

// The toolkit started (with no options of the program) and an empty frame
// shown; null, after saying so, when there is no display.
inline wxFrame* StartWindows(wxApp* app, char** argv, const wxPoint& position = wxDefaultPosition)
{
    int argc = 1;
    return StartToolkit(app, argc, argv) ? NewFrame(position) : nullptr;
}

// A test application with one preview of kind P on a frame of its own,
// torn down in reverse; the benchmark gives the analysis.
template <class P>
struct PreviewBench
{
    PreviewBench()
        : root(MakeRoot(std::filesystem::canonical("/proc/self/exe").parent_path().parent_path()))
        , original(wxTheApp)
        , app(new TestApp)
    {
        app->OnInit();
        frame = NewFrame();
        preview = new P(frame, app);
        frame->GetSizer()->Add(preview, 1, wxEXPAND);
        frame->Layout();
        Pump();
    }
    ~PreviewBench()
    {
        frame->Destroy();
        Pump();
        wxApp::SetInstance(original);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path root;
    wxAppConsole* original = nullptr;
    TestApp* app = nullptr;
    wxFrame* frame = nullptr;
    P* preview = nullptr;
};

} // namespace guibench
