// The application object: owns the main window and everything that lives as
// long as the process. It knows the main window only as a MainFrame, made by
// the factory it is built with, so that nothing here depends on the window
// or the workspaces.
#pragma once

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/font.h>
#include <wx/string.h>
#include <wx/thread.h>
#include <wx/weakref.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gui/app/intelligenceservices.h"
#include "gui/app/mainframe.h"
#include "gui/app/recentfiles.h"
#include "gui/toolkit/host.h"

namespace zefra {
class Analysis;
class AnalysisEnvironment;
}
class ConfigStore;
class AnalysisEvent;
class Janitor;
class Runner;
class Theme;

class DisasmApp : public wxApp, public ToolkitHost
{
public:
    /// Makes the main window of `app`; the program's entry hands over the one
    /// that builds DisasmWindow.
    using MainFrameFactory = MainFrame* (*)(DisasmApp* app);

    explicit DisasmApp(MainFrameFactory makeMainFrame);
    ~DisasmApp() override;

    /// Starts the toolkit; see the definition for what it is told first.
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;

    // The application root, ending with a path separator.
    const wxString& GetRoot() const { return m_root; }
    /// The folder of config.ini and cache.ini, ending with a path separator:
    /// the root, or the user's configuration folder when the root is not
    /// writable.
    const wxString& GetSettingsDir() const { return m_settingsDir; }
    /// The main window, or null before it was made.
    MainFrame* GetWindow() const { return m_window; }

    // The code font (bold when asked) and the interface font; owned here.
    const wxFont& GetFont(bool bold = false) const override { return bold ? m_boldCodeFont : m_codeFont; }
    const wxFont& GetInterfaceFont() const override { return m_interfaceFont; }

    // Square icon size in pixels for a nominal size, following the screen's
    // scaling, the interface font size and the user's icon scale; always one
    // of 16, 24, 32, 48, 64 and 96.
    int GetIconSize(int nominal) const override;

    // Hand cursor and a hover background for a clickable panel and its children.
    void AddHoverEffect(wxWindow* window);

    // The engine's threat-intelligence services, in its order, each with the
    // user's enable flag and settings from config.ini (the engine's defaults
    // for missing keys, which are then recorded). A failure to list them is
    // reported in a message box; the result is then empty.
    std::vector<IntelligenceProvider> GetIntelligenceProviders() const;
    /// The services, in the engine's order; may throw. The engine lists them
    /// from the analysis environment unless a lister was set.
    std::vector<IntelligenceServiceConfig> ListIntelligenceServices() const;
    /// Answers ListIntelligenceServices instead of the engine (tests); an
    /// empty lister restores the engine's list.
    void SetIntelligenceServiceLister(IntelligenceServiceLister lister) { m_serviceLister = std::move(lister); }
    /// The providers, "Intelligence/SslVerify", the environment and the
    /// memory guard's limit, for a request that starts now.
    ServiceRequestSettings GetServiceRequestSettings() const;

    // The current colour theme. Do not keep the reference across a theme
    // change: re-read it on EVT_THEME_CHANGED.
    const Theme& GetTheme() const override;
    wxString GetThemeName() const;
    // Loads a theme by name ("lite" or empty: the built-in one); with
    // `notify`, posts EVT_THEME_CHANGED to the application afterwards.
    void LoadTheme(const wxString& name, bool notify);
    // "lite", then the theme files of the user data and data folders.
    wxArrayString ListThemes() const;

    // --- configuration --------------------------------------------------
    // The settings (config.ini, records the defaults it is asked for) and
    // the volatile state (cache.ini). Null before start-up made them.
    ConfigStore* GetConfig() const { return m_config.get(); }
    ConfigStore* GetCache() const { return m_cache.get(); }
    wxConfigBase* GetConfigStore() const override;
    wxConfigBase* GetCacheStore() const override;

    // --- engine ----------------------------------------------------------
    const std::shared_ptr<zefra::AnalysisEnvironment>& GetAnalysisEnvironment() const { return m_environment; }
    // Validates a user data directory (relative: against the root; missing:
    // reported and ignored) and hands it to the engine environment.
    bool CheckUserDataDir(wxString path);

    // --- analyses ---------------------------------------------------------
    // Asks before an operation that needs `size` bytes of memory when that is
    // big; false when the user declined.
    bool ConfirmMemoryUsage(std::uint64_t size);
    // Whether `size` bytes count as big: at or above "Analysis/BigFileThreshold"
    // (in millions of bytes; 0 turns that test off) or above 80% of the free
    // memory. Asks nothing; code that must not ask (a preview) refuses then.
    bool ExceedsMemoryGuard(std::uint64_t size) const;
    // The largest size ExceedsMemoryGuard lets pass now (at least 1 MiB): the
    // bound of what a preview may produce without asking.
    std::uint64_t GetMemoryGuardLimit() const;
    // Runs (again) an analysis on the job runner.
    void RunAnalysis(std::shared_ptr<zefra::Analysis> analysis, bool fromScript);
    // Queues the first run of a newly opened file's analysis, as it is.
    void QueueAnalysis(std::shared_ptr<zefra::Analysis> analysis);
    // Hands the analysis of a closed workspace to the janitor, which destroys
    // it off the GUI thread once nothing else holds it.
    void ReleaseAnalysis(std::shared_ptr<zefra::Analysis> analysis);

    // --- recent files ------------------------------------------------------
    const RecentFileList& GetRecentFiles() const { return m_recent; }
    void LoadRecentFiles();
    void SaveRecentFiles();
    void AddRecentFile(const wxString& path);

    // Folders of the application root, each ending with a separator.
    wxString GetStaticDir() const;
    wxString GetDataDir() const;
    // The user data directory, or empty when none is set.
    wxString GetUserDataDir() const;
    /// The main window's current analysis, or null.
    std::shared_ptr<zefra::Analysis> GetCurrentAnalysis() const;

protected:
    // Start-up steps, in the order OnInit runs them. The window tests run the
    // steps that set up shared services, without a main window or threads.
    void InitBasics();
    void InitStores();
    void InitEnvironment();
    void InitPython();
    void InitIconScale();
    void InitFonts();
    void InitArtProvider();
    void InitAppearance();
    void InitTheme();
    void CreateMainWindow();
    void BindHub();
    // Starts the runner and the janitor. The program's are detached and never
    // stopped, since it leaves at once; a process that goes on to clean up
    // the toolkit and its statics (the window tests) starts them joinable and
    // stops them first with StopThreads.
    void StartThreads(wxThreadKind kind = wxTHREAD_DETACHED);
    // Stops and joins the runner (after the analysis it runs) and the
    // janitor, when they were started joinable; detached ones are left alone.
    void StopThreads();

    // The deferred start-up step: runs once, from the first idle event, after
    // the event loop has started and the main window exists.
    void OnFirstIdle();
    void OnIdle(wxIdleEvent& event);

    // Applies "GUI/DarkMode" values 0 (system), 1 (light) and 2 (dark).
    static void SetAppearance(int mode);

    // Crash reports.
    void OnFatalException() override;
    void OnUnhandledException() override;
    bool OnExceptionInMainLoop() override;

private:
    class DisasmDragAndDrop;

    void OnAnalysisFinished(AnalysisEvent& event);
    void OnSettingsChanged(wxCommandEvent& event);

    wxString m_root;
    wxString m_settingsDir;
    Janitor* m_janitor = nullptr;
    Runner* m_runner = nullptr;
    std::shared_ptr<zefra::AnalysisEnvironment> m_environment;
    std::unique_ptr<ConfigStore> m_config;
    std::unique_ptr<ConfigStore> m_cache;
    bool m_firstIdleDone = false;
    RecentFileList m_recent;
    MainFrameFactory m_makeMainFrame;
    IntelligenceServiceLister m_serviceLister;
    // Null once the window is destroyed: events still queued when it closes
    // find no window rather than a freed one.
    wxWeakRef<MainFrame> m_window;
    std::unique_ptr<Theme> m_theme;
    wxFont m_interfaceFont;
    wxFont m_boldCodeFont;
    wxFont m_codeFont;
    double m_iconScale = 1.0;
    bool m_artPushed = false;
    // Only the program ends the process when the application object goes;
    // tests that build one keep running.
    bool m_exitOnDestruction = false;
};

wxDECLARE_APP(DisasmApp);
