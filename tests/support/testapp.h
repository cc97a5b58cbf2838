// The application object of the window tests: the real DisasmApp, set up
// with its shared services (root, stores, engine environment, fonts, icons,
// theme) but without the main window and the background threads, so that
// widgets reach the application as they do in the program. Tests that need
// the window or the threads start them.
#pragma once

#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/window/disasmwin.h"
#include "gui/workspace/projectpanel.h"
#include "tests/support/guitest.h"

class TestApp : public DisasmApp
{
public:
    TestApp() : DisasmApp(&MakeMainWindow) {}

    // The main window as the tests drive it, or null before EnsureMainWindow.
    DisasmWindow* GetWindow() const { return GetMainWindow(this); }

    bool OnInit() override
    {
        InitBasics();
        InitStores();
        InitEnvironment();
        InitIconScale();
        InitFonts();
        InitArtProvider();
        InitAppearance();
        InitTheme();
        return true;
    }

    // Creates and shows the main window with the background threads, once
    // per test process; tests that work in the real window call it first.
    // Closes every workspace of the main window, answering No to every
    // question (nothing is saved).
    void CloseAllProjects()
    {
        guitest::ModalAnswerer answerer(wxID_NO);
        while (!GetWindow()->GetProjects().empty())
            if (!GetWindow()->CloseProject(GetWindow()->GetProjects().begin()->second))
                break;
        guitest::Flush();
    }

    void EnsureMainWindow()
    {
        if (GetWindow())
            return;
        StopThreads(); // those of a window that was closed
        CreateMainWindow();
        StartThreads(wxTHREAD_JOINABLE);
        GetWindow()->Show();
        while (wxTheApp->Pending())
            wxTheApp->Dispatch();
        ProcessIdle();
    }

    // Back to the state the process started in: the main window's
    // workspaces are closed (answering No, nothing saved), the window is
    // destroyed, and the runner and the janitor are stopped.
    void CloseMainWindow()
    {
        if (DisasmWindow* window = GetWindow()) {
            CloseAllProjects();
            window->Destroy();
            guitest::WaitFor([this] { return !GetWindow(); });
        }
        StopThreads();
        guitest::Flush();
    }

    using DisasmApp::CheckUserDataDir;
    using DisasmApp::CreateMainWindow;
    using DisasmApp::InitBasics;
    using DisasmApp::InitStores;
    using DisasmApp::OnFirstIdle;
    using DisasmApp::StartThreads;
    using DisasmApp::StopThreads;
};

inline TestApp& GetTestApp()
{
    return static_cast<TestApp&>(wxGetApp());
}

// Opens a file in a new tab of the main window and waits until its first run
// has finished; null when it did not open or finish.
inline ProjectPanel* OpenAndWaitForFirstRun(const wxString& path)
{
    TestApp& app = GetTestApp();
    int finished = -1;
    auto record = [&](AnalysisEvent& event) {
        event.Skip();
        finished = event.GetId();
    };
    app.Bind(EVT_ANALYSIS_FINISHED, record);
    ProjectPanel* panel = app.GetWindow()->StartProject(path, nullptr, nullptr, nullptr, true);
    const int id = panel ? panel->GetAnalysisId() : -2;
    const bool done = guitest::WaitFor([&] { return finished == id; });
    app.Unbind(EVT_ANALYSIS_FINISHED, record);
    guitest::Flush();
    return done ? panel : nullptr;
}
