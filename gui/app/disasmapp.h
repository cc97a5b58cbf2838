// The application object: owns the main window and everything that lives as
// long as the process.
#pragma once

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/font.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "gui/app/intelligenceservices.h"
#include "gui/app/recentfiles.h"

namespace zefra {
class Analysis;
class AnalysisEnvironment;
class File;
class FindPattern;
}
class ConfigStore;
class AnalysisEvent;
class DisasmWindow;
class Janitor;
class ProjectPanel;
class Runner;
class Theme;

class DisasmApp : public wxApp
{
public:
    DisasmApp();
    ~DisasmApp() override;

    bool OnInit() override;

    // The application root, ending with a path separator.
    const wxString& GetRoot() const { return m_root; }
    DisasmWindow* GetWindow() const { return m_window; }

    // The code font (bold when asked) and the interface font; owned here.
    const wxFont& GetFont(bool bold = false) const { return bold ? m_boldCodeFont : m_codeFont; }
    const wxFont& GetInterfaceFont() const { return m_interfaceFont; }

    // Square icon size in pixels for a nominal size, following the screen's
    // scaling, the interface font size and the user's icon scale; always one
    // of 16, 24, 32, 48, 64 and 96.
    int GetIconSize(int nominal) const;

    // Hand cursor and a hover background for a clickable panel and its children.
    void AddHoverEffect(wxWindow* window);

    // The engine's threat-intelligence services, in its order, each with the
    // user's enable flag and settings from config.ini (the engine's defaults
    // for missing keys, which are then recorded). A failure to list them is
    // reported in a message box; the result is then empty.
    std::vector<IntelligenceProvider> GetIntelligenceProviders() const;

    // The current colour theme. Do not keep the reference across a theme
    // change: re-read it on EVT_THEME_CHANGED.
    const Theme& GetTheme() const;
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

    // --- engine ----------------------------------------------------------
    const std::shared_ptr<zefra::AnalysisEnvironment>& GetAnalysisEnvironment() const { return m_environment; }
    // Validates a user data directory (relative: against the root; missing:
    // reported and ignored) and hands it to the engine environment.
    bool CheckUserDataDir(wxString path);

    // --- open files --------------------------------------------------------
    // Opens a file by path, or a file object (exactly one of the two), in a
    // new tab, in place of the workspace in front, or as the comparison
    // partner of `compared`. Returns the new workspace, or null.
    ProjectPanel* StartProject(const wxString& path, std::shared_ptr<zefra::File> file, ProjectPanel* compared,
                               ProjectPanel* parent, bool newTab,
                               std::shared_ptr<zefra::FindPattern> search = nullptr);
    // False when the workspace refused to close.
    bool CloseProject(ProjectPanel* panel);
    // The workspace commands act on: the current tab's top workspace, or
    // its partner when the focus lies within the partner.
    ProjectPanel* GetCurrentProject() const;
    ProjectPanel* FindProject(std::uint16_t analysisId) const;
    const std::map<std::uint16_t, ProjectPanel*>& GetProjects() const { return m_projects; }
    // Asks before an operation that needs `size` bytes of memory when that is
    // big; false when the user declined.
    bool ConfirmMemoryUsage(std::uint64_t size);
    // Runs (again) an analysis on the job runner.
    void RunAnalysis(std::shared_ptr<zefra::Analysis> analysis, bool fromScript);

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
    void StartThreads();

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

    // What the big-file dialog decided: read or map the file, and which
    // analyses to keep on.
    struct BigFileChoices
    {
        bool chosen = false;
        bool useMapping = false;
        bool subFiles = true, constants = true, entropy = true, strings = true, signatures = true, references = true;
    };
    BigFileChoices AskBigFileChoices(const wxString& path, std::uint64_t size);

    void OnAnalysisFinished(AnalysisEvent& event);
    void OnSettingsChanged(wxCommandEvent& event);

    wxString m_root;
    Janitor* m_janitor = nullptr;
    Runner* m_runner = nullptr;
    std::shared_ptr<zefra::AnalysisEnvironment> m_environment;
    std::map<std::uint16_t, ProjectPanel*> m_projects;
    std::unique_ptr<ConfigStore> m_config;
    std::unique_ptr<ConfigStore> m_cache;
    bool m_firstIdleDone = false;
    RecentFileList m_recent;
    DisasmWindow* m_window = nullptr;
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
