// The main window: the frame with its menus, its five docking panes (the
// toolbar with the open tabs in the centre, four side panes) and the command
// table through which every menu item, tool and start-page button passes.
#pragma once

#include "gui/app/mainframe.h"

#include <wx/aui/framemanager.h>
#include <wx/arrstr.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace zefra {
class File;
class FindPattern;
}
class DisasmApp;
class DisasmStatus;
class DisasmToolbar;
class FirstPanel;
class MultiProjectsPanel;
class PreviewPanel;
class ProjectPanel;
class View;
class wxMenu;
class wxMenuItem;
class wxPanel;

// Command ids of the menus, the toolbar's tools and the start page's buttons.
namespace cmd {
enum : int {
    Open = 1,
    OpenCopy = 2,
    Compare = 3,
    Reanalyse = 4,
    Save = 5,
    SaveCopyAs = 6,
    UserManual = 7,
    Goto = 8,
    GotoEntryPoint = 9,
    SelectAll = 10,
    MagicMask = 11,
    CopyFilePath = 12,
    About = 15,
    TipOfTheDay = 16,
    Highlighting = 17,
    CloseProject = 18,
    ReloadTheme = 20,
    Copy = 21,
    Paste = 22,
    Undo = 23,
    RestoreSavePoint = 25,
    Redo = 26,
    Find = 27,
    FindNext = 28,
    FindPrevious = 29,
    Preferences = 30,
    GotoPrevious = 32,
    GotoNext = 33,
    Export = 34,
    RecentFirst = 1000, // + n, n from 0
    RecentLast = 1015,
    ViewBase = 2200, // + view id (ViewKind), the pairs' aliases 17-21 included
    ViewLast = 2221,
    SetBookmarkBase = 2230, // + n, n = 1..9
    GotoBookmarkBase = 2240, // + n, n = 1..9
    ThemeBase = 2300, // + index in the theme list
    ShowPhysicalAddress = 2350,
    ShowHexadecimalNumbers = 2351,
    ShowRebased = 2352,
    SyncDiffScroll = 2353,
    NewYaraRule = 2354,
    NewCapaRule = 2355,
    ShowFilesPane = 2356,
    ShowDataPane = 2357,
    ShowCodePane = 2358,
    ShowPreviewPane = 2359,
    ResetLayout = 2360,
    ToggleAllPanes = 2361,
    RunScript = 2500,
    RunCurrentScript = 2501,
    Transform = 2502,
    TransformAgain = 2503,
    Capa = 2504,
    McpServer = 2505,
    CheckIntelligence = 2506,
    TilmarexLookup = 2507,
    Calculator = 2508,
    OpenPathUrlHash = 2509,
    UndoHistory = 2510,
    SetImagebase = 2511,
    Quit = wxID_EXIT, // 5006
};
} // namespace cmd

// The command of the View > Main view menu that leads to a view id or to a
// pair's alias.
constexpr int ViewCommand(int viewId)
{
    return cmd::ViewBase + viewId;
}

// The view a command of the View > Main view menu switches to, given the id
// of the current view (0 when there is none): a pair's command (F2 to F5,
// F7) goes from one view of the pair to the other, or from elsewhere to the
// pair's alias, its last used view; a view that `isEnabled` says is off is
// not switched to. Other commands give their own view id.
int ViewCommandTarget(int command, int currentViewId, const std::function<bool(int viewId)>& isEnabled);

// The location of a help page: `docDir` (the manual's folder, no trailing
// separator) followed by `page`, or by "/index.html" when no file exists
// there.
wxString ResolveHelpLocation(const wxString& docDir, const wxString& page);

// The docking manager of the workspace area. When the area is resized it
// lays the panes out and leaves their painting to the next paint, as every
// other window of the frame does: the toolkit's own handler paints the whole
// area, every pane, at once inside the size event, and then the paint that
// follows a resize paints it again.
class WorkspaceDocking : public wxAuiManager
{
public:
    /// A docked pane's caption, whose text changed, painted again with the
    /// next paint; false when the pane has no caption in the area (floating
    /// or hidden), which the next Update shows.
    bool RefreshCaption(const wxAuiPaneInfo& pane);

private:
    void OnSize(wxSizeEvent& event);
    wxDECLARE_EVENT_TABLE();
};

class DisasmWindow : public MainFrame
{
public:
    explicit DisasmWindow(DisasmApp* app);
    ~DisasmWindow() override;

    // --- open files (filecommands.cpp) ------------------------------------------

    /// Opens a file by path, or a file object (exactly one of the two), in a
    /// new tab, in place of the workspace in front, or as the comparison
    /// partner of `compared`. Returns the new workspace, or null.
    ProjectPanel* StartProject(const wxString& path, std::shared_ptr<zefra::File> file, ProjectPanel* compared,
                               ProjectPanel* parent, bool newTab,
                               std::shared_ptr<zefra::FindPattern> search = nullptr) override;
    /// False when the workspace refused to close.
    bool CloseProject(ProjectPanel* panel);
    /// The workspace of an open file by its analysis id, or null.
    ProjectPanel* FindProject(std::uint16_t analysisId) const override;
    const std::map<std::uint16_t, ProjectPanel*>& GetProjects() const { return m_projects; }
    void OpenFiles(const wxString& path, const wxString& compared, bool newTab) override;
    std::shared_ptr<zefra::Analysis> FindAnalysis(std::uint16_t analysisId) const override;

    /// The workspace commands act on: the current tab's top panel, or its
    /// comparison partner while the focus lies in the partner (unless
    /// `ignorePartner`). Null without an open file.
    ProjectPanel* GetCurrentProject(bool ignorePartner = false) const override;
    std::shared_ptr<zefra::Analysis> GetCurrentAnalysis() const override;
    /// The current tab, or a new one (always with `forceNew`).
    MultiProjectsPanel* GetOrCreateWorkspace(bool forceNew);
    /// Application name, file label and modification mark of the current panel.
    void UpdateTitle() override;
    /// Shows the start page in place of the workspace area.
    void ShowStartPage() override;
    /// Shows the workspace area in place of the start page.
    void ShowWorkspaceArea();
    /// Caption of side pane 0 "files", 1 "data", 2 "code" or 3 "preview";
    /// shown at the next idle time.
    void SetPaneCaption(int index, const wxString& caption) override;
    /// Opens a manual page ("/index.html", "/ui/transforms.html") in the
    /// browser; an empty page is the current view's help page.
    void OpenHelpPage(const wxString& page) override;
    ProjectPanel* OpenFileObject(std::shared_ptr<zefra::File> file, ProjectPanel* parent, bool newTab) override;
    /// Rebuilds the File > Recent Files submenu from the application's list.
    void UpdateRecentMenu() override;
    /// The tip-of-the-day dialog.
    void ShowTip() override;
    PreviewPane* GetPreviewPane() const override;
    void UpdateHistoryButtons() override;
    /// Tells, once per file, that an open file was truncated on disk by
    /// another program (its vanished bytes read as zeros since). Runs every
    /// second.
    void CheckTruncatedFiles();
    /// Puts the five panes in their default places.
    void ResetLayout();
    void StretchMainPane();

    DisasmApp* GetApp() const { return m_app; }
    wxPanel* GetRootPanel() const { return m_rootPanel; }
    wxPanel* GetWorkspaceArea() const { return m_workspaceArea; }
    DisasmToolbar* GetToolbar() const { return m_toolbar; }
    PreviewPanel* GetPreviewPanel() const { return m_previewPanel; }
    FirstPanel* GetStartPage() const { return m_startPage; }
    wxAuiManager& GetAuiManager() { return m_aui; }

    // The command handlers of the two lookups, which the summary and
    // intelligence views offer too. Views sit below the window: they are to
    // reach these through MainFrame.
    void OnCheckIntelligence(wxCommandEvent& event);
    void OnTilmarexLookup(wxCommandEvent& event);

    // Points where the window leaves the program. Empty: the program's own
    // behaviour; window tests replace them.
    // A path chosen in a file dialog (empty on cancel).
    std::function<wxString(const wxString& title, const wxString& folder, const wxString& name, bool save)>
        m_chooseFile;
    // Opens a location in the system's web browser.
    std::function<void(const wxString& location)> m_launchBrowser;
    // Ends the process once the window was closed (at once, code 0).
    std::function<void()> m_endProcess;

private:
    // What the big-file dialog decided: read or map the file, and which
    // analyses to keep on.
    struct BigFileChoices
    {
        bool chosen = false;
        bool useMapping = false;
        bool subFiles = true, constants = true, entropy = true, strings = true, signatures = true, references = true;
    };
    BigFileChoices AskBigFileChoices(const wxString& path, std::uint64_t size);
    /// Closes the comparison partner of `panel`, if any: announced closed,
    /// its analysis handed to the janitor, unregistered and destroyed.
    void ClosePartner(ProjectPanel* panel);

    void BuildMenuBar();
    wxMenu* BuildFileMenu();
    wxMenu* BuildEditMenu();
    wxMenu* BuildAnalysisMenu();
    wxMenu* BuildViewMenu();
    wxMenu* BuildHelpMenu();
    void SetPaneIcons();
    void ApplyDockArt();
    View* GetCurrentView() const;
    bool CurrentViewIsFileView() const;
    void Rerun(ProjectPanel* panel);
    void SelectOutputRange(ProjectPanel* panel, std::uint64_t start, std::uint64_t end);
    wxString ChooseFile(const wxString& title, const wxString& folder, const wxString& name, bool save);
    void LaunchBrowser(const wxString& location);
    // A page of the manual (an HTML file) in the built-in markup viewer,
    // where the links between pages work too.
    void ShowManualPage(const wxString& location);
    void EndProcess();
    // A status-line message.
    void SetStatusMessage(const wxString& text);
    void UndoOrRedo(bool redo);
    bool AllSidePanesHidden(const wxString& except) const;

    // Frame events
    void OnIdle(wxIdleEvent& event);
    /// One step of what the first file's first paint would otherwise pay
    /// once per process (the text drawing of the window's fonts); false
    /// when every step is done.
    bool WarmUpStep();
    void OnSize(wxSizeEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnPaneMaximize(wxAuiManagerEvent& event);

    // Hub events
    void OnThemeChanged(wxCommandEvent& event);
    void OnSettingsChanged(wxCommandEvent& event);
    void OnViewChanged(wxCommandEvent& event);
    void OnFileUpdated(wxThreadEvent& event);
    void OnAnalysisSwitched(wxThreadEvent& event);

    // File
    void OnOpen(wxCommandEvent& event);
    void OnOpenPathUrlHash(wxCommandEvent& event);
    void OnOpenCopy(wxCommandEvent& event);
    void OnCompare(wxCommandEvent& event);
    void OnRecentFile(wxCommandEvent& event);
    void OnSave(wxCommandEvent& event);
    void OnSaveCopyAs(wxCommandEvent& event);
    void OnCopyFilePath(wxCommandEvent& event);
    void OnCloseProject(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    // Edit
    void OnSelectAll(wxCommandEvent& event);
    void OnMagicMask(wxCommandEvent& event);
    void OnCopy(wxCommandEvent& event);
    void OnPaste(wxCommandEvent& event);
    void OnUndo(wxCommandEvent& event);
    void OnRedo(wxCommandEvent& event);
    void OnRestoreSavePoint(wxCommandEvent& event);
    void OnUndoHistory(wxCommandEvent& event);
    // The current workspace when the current view leaves `command` to it;
    // null when there is none or the view handled the command.
    ProjectPanel* UnhandledByView(bool (View::*command)());
    void OnFind(wxCommandEvent& event);
    void OnFindNext(wxCommandEvent& event);
    void OnFindPrevious(wxCommandEvent& event);
    void OnTransform(wxCommandEvent& event);
    void OnTransformAgain(wxCommandEvent& event);
    void OnPreferences(wxCommandEvent& event);
    // Analysis
    void OnReanalyseCurrentProject(wxCommandEvent& event);
    void OnSetImagebase(wxCommandEvent& event);
    void OnRunScript(wxCommandEvent& event);
    void OnRunCurrentScript(wxCommandEvent& event);
    void OnCapa(wxCommandEvent& event);
    void OnRunMcpServer(wxCommandEvent& event);
    void OnCalculator(wxCommandEvent& event);
    void OnNewYaraRule(wxCommandEvent& event);
    void OnNewCapaRule(wxCommandEvent& event);
    // View
    void OnViewChange(wxCommandEvent& event);
    void OnTogglePane(wxCommandEvent& event);
    void OnHighlighting(wxCommandEvent& event);
    void OnShowPhysicalAddress(wxCommandEvent& event);
    void OnShowHexadecimalNumbers(wxCommandEvent& event);
    void OnShowRebased(wxCommandEvent& event);
    void OnSyncDiffScroll(wxCommandEvent& event);
    void OnGoto(wxCommandEvent& event);
    void OnGotoEntryPoint(wxCommandEvent& event);
    void OnGotoPreviousLocation(wxCommandEvent& event);
    void OnGotoNextLocation(wxCommandEvent& event);
    void OnSetBookmark(wxCommandEvent& event);
    void OnBookmarkClicked(wxCommandEvent& event);
    void OnExport(wxCommandEvent& event);
    void OnReloadTheme(wxCommandEvent& event);
    void OnSwitchTheme(wxCommandEvent& event);
    // Help
    void OnUserManual(wxCommandEvent& event);
    void OnTipOfTheDay(wxCommandEvent& event);
    void OnAbout(wxCommandEvent& event);

    void WriteCheckToggle(const wxString& key, wxCommandEvent& event, bool notify);

    DisasmApp* m_app;
    std::map<std::uint16_t, ProjectPanel*> m_projects;
    wxPanel* m_rootPanel = nullptr;
    wxPanel* m_workspaceArea = nullptr;
    wxWindow* m_filesPanel = nullptr;
    wxWindow* m_objectsPanel = nullptr;
    wxWindow* m_functionsPanel = nullptr;
    PreviewPanel* m_previewPanel = nullptr;
    FirstPanel* m_startPage = nullptr;
    WorkspaceDocking m_aui;
    wxMenuBar* m_menuBar = nullptr;
    wxMenu* m_fileMenu = nullptr;
    wxMenuItem* m_recentItem = nullptr;
    wxMenuItem* m_highlightingItem = nullptr;
    DisasmToolbar* m_toolbar = nullptr;
    wxArrayString m_themeNames;
    wxSize m_lastSize{-1, -1};
    DisasmStatus* m_statusBar = nullptr;
    bool m_layoutDirty = false;
    int m_warmUpStep = 0;
    bool m_subviewsHidden = false;
    wxTimer m_truncationCheck;
    std::set<std::uint16_t> m_reportedTruncations;

    wxDECLARE_EVENT_TABLE();
};

/// The main window of `app`, as the program's entry builds it.
MainFrame* MakeMainWindow(DisasmApp* app);
/// The main window of `app`, or null before it was made.
DisasmWindow* GetMainWindow(const DisasmApp* app);
/// The workspace commands act on, and the workspace of an open file by its
/// analysis id, in the main window of `app`; null without a main window.
ProjectPanel* GetCurrentProject(const DisasmApp* app);
ProjectPanel* FindProject(const DisasmApp* app, std::uint16_t analysisId);
