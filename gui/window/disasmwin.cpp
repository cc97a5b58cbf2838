/*
 * Builds and runs the application's main frame: menus, a status bar, and dockable side panes
 * around a centre pane whose tabs hold the opened projects. Menu commands come in through an event
 * table, while theme, settings, view and file changes arrive as events of the application object,
 * bound in the constructor and unbound in the destructor. GetCurrentProject decides which project
 * is meant, and the title, the current view and the current analysis follow from it. Layout, size
 * and position are read from the cache at construction and written back by OnClose, which then
 * ends the process. Caption layouts and warm-up work wait for idle time.
 */
#include "gui/window/disasmwin.h"

#include "engine/core/analysis.h"
#include "engine/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/undo.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/markup/bmleditor.h"
#include "gui/panels/filespanel.h"
#include "gui/panels/functionsmodel.h"
#include "gui/panels/functionspanel.h"
#include "gui/panels/objectspanel.h"
#include "gui/markup/bmlevent.h"
#include "gui/markup/htmltext.h"
#include "gui/markup/wikidialog.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/view.h"
#include "gui/views/viewfactory.h"
#include "gui/window/firstpanel.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/window/previewpanel.h"
#include "gui/window/statusbar.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"

#include <wx/artprov.h>
#include <wx/aui/dockart.h>
#include <wx/clipbrd.h>
#include <wx/dcmemory.h>
#include <wx/ffile.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <unistd.h>

#include <memory>

namespace {

// File dialogs list every file: the pattern "*.*" would hide the files
// without an extension, which most executables here are.
constexpr const char* AnyFileWildcard = "*";

// The order is shared: SetPaneIcons, SetPaneCaption and OnTogglePane index this array, so the
// command ids from cmd::ShowFilesPane to cmd::ShowPreviewPane must run in the same order. The
// names are also the keys by which a saved layout finds its panes.
const char* const SidePaneNames[] = {"files", "data", "code", "preview"};

wxString ApplicationName()
{
    return wxString::FromUTF8(zefra::AnalysisEnvironment::GetApplicationName(false));
}

// The frame size of the last run. Without one the toolkit's default frame
// size here is a few hundred pixels wide, so a first start (or a desktop that
// does not maximize) gets a size the panes fit in, within the screen.
wxSize StoredFrameSize(DisasmApp* app)
{
    // The null check is needed because the constructor passes its raw argument here, before m_app
    // has taken its fallback.
    wxConfigBase* cache = app ? app->GetCache() : nullptr;
    const long height = ReadLong(cache, "GUI/LastSizeH", -1);
    const long width = ReadLong(cache, "GUI/LastSizeW", -1);
    // Both numbers must be stored and positive. If one is missing it reads as -1 and the pair is
    // dropped, so a stored width is not mixed with a default height.
    if (width > 0 && height > 0)
        return wxSize(int(width), int(height));
    const wxRect screen = wxGetClientDisplayRect();
    // A client area of 1920 x 1080 gives 1200 x 800; one of 1024 x 700 gives 1024 x 700.
    return wxSize(std::min(1200, screen.width), std::min(800, screen.height));
}

// A page of the manual as the markup viewer shows it; false when the file
// cannot be read.
bool ReadManualPage(const wxString& path, MarkupPage& page)
{
    wxFFile file(path, "rb");
    wxString html;
    // The page is assigned after the whole file has been read as UTF-8, so the caller's page keeps
    // its old content when this returns false.
    if (!file.IsOpened() || !file.ReadAll(&html, wxConvUTF8))
        return false;
    page = HtmlToMarkup(html);
    if (page.title.empty())
        page.title = "User manual";
    return true;
}

// The label of a workspace's file in the title: its full path, or its name
// when it has no path (a copy, a fetched buffer).
wxString FileLabel(const ProjectPanel* panel)
{
    // A panel may have no analysis and an analysis no file; both cases give an empty label.
    const auto& analysis = panel->GetAnalysis();
    const auto file = analysis ? analysis->GetFile() : nullptr;
    if (!file)
        return wxString();
    if (!file->GetPath().empty())
        return wxString(file->GetPath());
    return wxString(file->GetName());
}

// A menu label showing `text` as it is: "&" would otherwise mark a mnemonic
// and a tab start an accelerator.
wxString PlainMenuText(wxString text)
{
    // "a&b", a tab and "c" become "a&&b c", which the menu shows as "a&b c".
    text.Replace("&", "&&");
    text.Replace("\t", " ");
    return text;
}

// Reaches the application's appearance switch, which start-up and the theme
// loader use too.
struct AppearanceSetter : DisasmApp
{
    static void Apply(int mode) { SetAppearance(mode); }
};

} // namespace

// ---------------------------------------------------------------------------
// Command table

// clang-format off
wxBEGIN_EVENT_TABLE(DisasmWindow, MainFrame)
    EVT_IDLE(DisasmWindow::OnIdle)
    EVT_MENU(cmd::Open, DisasmWindow::OnOpen)
    EVT_BUTTON(cmd::Open, DisasmWindow::OnOpen)
    EVT_MENU(cmd::OpenCopy, DisasmWindow::OnOpenCopy)
    EVT_MENU(cmd::Compare, DisasmWindow::OnCompare)
    EVT_MENU(cmd::Save, DisasmWindow::OnSave)
    EVT_MENU(cmd::SaveCopyAs, DisasmWindow::OnSaveCopyAs)
    EVT_MENU(cmd::CloseProject, DisasmWindow::OnCloseProject)
    EVT_MENU(cmd::Copy, DisasmWindow::OnCopy)
    EVT_MENU(cmd::Paste, DisasmWindow::OnPaste)
    EVT_MENU(cmd::Undo, DisasmWindow::OnUndo)
    EVT_MENU(cmd::RestoreSavePoint, DisasmWindow::OnRestoreSavePoint)
    EVT_MENU(cmd::Redo, DisasmWindow::OnRedo)
    EVT_MENU(cmd::CopyFilePath, DisasmWindow::OnCopyFilePath)
    EVT_MENU(cmd::Find, DisasmWindow::OnFind)
    EVT_MENU(cmd::FindNext, DisasmWindow::OnFindNext)
    EVT_MENU(cmd::FindPrevious, DisasmWindow::OnFindPrevious)
    EVT_MENU(cmd::ReloadTheme, DisasmWindow::OnReloadTheme)
    EVT_MENU(cmd::Goto, DisasmWindow::OnGoto)
    EVT_MENU(cmd::GotoEntryPoint, DisasmWindow::OnGotoEntryPoint)
    EVT_MENU(cmd::GotoPrevious, DisasmWindow::OnGotoPreviousLocation)
    EVT_MENU(cmd::GotoNext, DisasmWindow::OnGotoNextLocation)
    EVT_MENU(cmd::SelectAll, DisasmWindow::OnSelectAll)
    EVT_MENU(cmd::MagicMask, DisasmWindow::OnMagicMask)
    EVT_MENU(cmd::Quit, DisasmWindow::OnQuit)
    EVT_MENU(cmd::Reanalyse, DisasmWindow::OnReanalyseCurrentProject)
    EVT_MENU(cmd::UserManual, DisasmWindow::OnUserManual)
    EVT_MENU_RANGE(cmd::ViewBase + 1, cmd::ViewLast, DisasmWindow::OnViewChange)
    EVT_MENU(cmd::Export, DisasmWindow::OnExport)
    EVT_MENU_RANGE(cmd::ShowFilesPane, cmd::ToggleAllPanes, DisasmWindow::OnTogglePane)
    EVT_MENU_RANGE(cmd::RecentFirst, cmd::RecentLast, DisasmWindow::OnRecentFile)
    EVT_MENU_RANGE(cmd::SetBookmarkBase + 1, cmd::SetBookmarkBase + 9, DisasmWindow::OnSetBookmark)
    EVT_MENU_RANGE(cmd::GotoBookmarkBase + 1, cmd::GotoBookmarkBase + 9, DisasmWindow::OnBookmarkClicked)
    EVT_MENU(cmd::ShowPhysicalAddress, DisasmWindow::OnShowPhysicalAddress)
    EVT_MENU(cmd::ShowRebased, DisasmWindow::OnShowRebased)
    EVT_MENU(cmd::ShowHexadecimalNumbers, DisasmWindow::OnShowHexadecimalNumbers)
    EVT_MENU(cmd::SyncDiffScroll, DisasmWindow::OnSyncDiffScroll)
    EVT_MENU(cmd::Preferences, DisasmWindow::OnPreferences)
    EVT_BUTTON(cmd::Preferences, DisasmWindow::OnPreferences)
    EVT_MENU(cmd::RunScript, DisasmWindow::OnRunScript)
    EVT_MENU(cmd::RunCurrentScript, DisasmWindow::OnRunCurrentScript)
    EVT_MENU(cmd::Capa, DisasmWindow::OnCapa)
    EVT_MENU(cmd::McpServer, DisasmWindow::OnRunMcpServer)
    EVT_MENU(cmd::CheckIntelligence, DisasmWindow::OnCheckIntelligence)
    EVT_MENU(cmd::TilmarexLookup, DisasmWindow::OnTilmarexLookup)
    EVT_MENU(cmd::Transform, DisasmWindow::OnTransform)
    EVT_MENU(cmd::TransformAgain, DisasmWindow::OnTransformAgain)
    EVT_MENU(cmd::Calculator, DisasmWindow::OnCalculator)
    EVT_MENU(cmd::OpenPathUrlHash, DisasmWindow::OnOpenPathUrlHash)
    EVT_BUTTON(cmd::OpenPathUrlHash, DisasmWindow::OnOpenPathUrlHash)
    EVT_MENU(cmd::About, DisasmWindow::OnAbout)
    EVT_MENU(cmd::TipOfTheDay, DisasmWindow::OnTipOfTheDay)
    EVT_MENU(cmd::Highlighting, DisasmWindow::OnHighlighting)
    EVT_MENU(cmd::NewYaraRule, DisasmWindow::OnNewYaraRule)
    EVT_MENU(cmd::NewCapaRule, DisasmWindow::OnNewCapaRule)
    EVT_MENU(cmd::UndoHistory, DisasmWindow::OnUndoHistory)
    EVT_MENU(cmd::SetImagebase, DisasmWindow::OnSetImagebase)
    EVT_SIZE(DisasmWindow::OnSize)
wxEND_EVENT_TABLE()
// clang-format on

// ---------------------------------------------------------------------------
// The workspace's docking manager

// clang-format off
wxBEGIN_EVENT_TABLE(WorkspaceDocking, wxAuiManager)
    EVT_SIZE(WorkspaceDocking::OnSize)
wxEND_EVENT_TABLE()
// clang-format on

bool WorkspaceDocking::RefreshCaption(const wxAuiPaneInfo& pane)
{
    // Repaints the caption of one pane without a new layout. The result is true only if a caption
    // of that pane is drawn in the managed area; a hidden, floating or captionless pane gives
    // false, and SetPaneCaption then asks for a layout instead.
    wxWindow* area = GetManagedWindow();
    if (!area || !pane.IsShown() || pane.IsFloating())
        return false;
    // The parts are the rectangles the last layout produced. The pane is matched by its window,
    // and parts without a pane are passed over.
    for (std::size_t i = 0; i < m_uiParts.GetCount(); ++i)
        if (const wxAuiDockUIPart& part = m_uiParts.Item(i); part.type == wxAuiDockUIPart::typeCaption && part.pane && part.pane->window == pane.window) {
            area->RefreshRect(part.rect, false);
            return true;
        }
    return false;
}

// Fits the existing arrangement of panes to the new size of the area. DoFrameLayout recomputes the
// rectangles without rebuilding the docks as Update would, and one repaint is queued for the
// result.
void WorkspaceDocking::OnSize(wxSizeEvent&)
{
    // Not skipped: the base handler would lay out and paint once more, and
    // the layout here is the area's own (its sizer is the panes' layout).
    if (wxWindow* area = GetManagedWindow()) {
        DoFrameLayout();
        area->Refresh(false);
    }
}

// ---------------------------------------------------------------------------
// Construction

DisasmWindow::DisasmWindow(DisasmApp* app)
    : MainFrame(nullptr, wxID_ANY, ApplicationName(), wxDefaultPosition, StoredFrameSize(app),
                wxDEFAULT_FRAME_STYLE, "frame")
    , m_app(app ? app : &wxGetApp())
{
    // From here on m_app is used, which falls back to the running application when app is null.
    // The frame stays frozen until panes, colours and sizers are in place, so that the half-built
    // window is not painted.
    wxConfigBase* cache = m_app->GetCache();
    Freeze();

    BuildMenuBar();

    m_statusBar = new DisasmStatus(this, m_app);
    SetStatusBar(m_statusBar);

    m_rootPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    auto* rootSizer = new wxBoxSizer(wxHORIZONTAL);
    m_workspaceArea =
        new wxPanel(m_rootPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    m_aui.SetManagedWindow(m_workspaceArea);
    m_aui.SetFlags(wxAUI_MGR_ALLOW_FLOATING | wxAUI_MGR_TRANSPARENT_HINT);
    // The manager's own maximizing is vetoed there and replaced by hiding and restoring the side
    // panes.
    m_aui.Bind(wxEVT_AUI_PANE_MAXIMIZE, &DisasmWindow::OnPaneMaximize, this);
    rootSizer->Add(m_workspaceArea, 1, wxEXPAND);
    m_rootPanel->SetSizer(rootSizer);

    m_filesPanel = new FilesPanel(m_app, m_workspaceArea);
    m_objectsPanel = new ObjectsPanel(m_app, m_workspaceArea);
    m_functionsPanel = new FunctionsPanel(m_app, m_workspaceArea);
    m_previewPanel = new PreviewPanel(m_app, m_workspaceArea);
    m_toolbar = new DisasmToolbar(m_workspaceArea, m_app);

    // The names given here must match SidePaneNames and the names in a saved layout; a renamed
    // pane would no longer be found by either.
    m_aui.AddPane(m_filesPanel, wxAuiPaneInfo().Name("files").Caption("Files"));
    m_aui.AddPane(m_objectsPanel, wxAuiPaneInfo().Name("data").Caption("Data"));
    m_aui.AddPane(m_functionsPanel, wxAuiPaneInfo().Name("code").Caption("Code"));
    m_aui.AddPane(m_previewPanel, wxAuiPaneInfo().Name("preview").Caption("Preview"));
    m_aui.AddPane(m_toolbar, wxAuiPaneInfo().Name("main"));

    const wxString layout = ReadText(cache, "GUI/AUILayout", wxString());
    if (layout.empty())
        ResetLayout();
    else {
        // No update is asked for yet, since captions, icons and colours still follow; the layout
        // is done by the Update calls further down.
        m_aui.LoadPerspective(layout, false);
        StretchMainPane();
    }

    // A layout string holds no icons, and loading one replaces the pane settings, so the icons
    // have to be set after the load.
    SetPaneIcons();
    // A layout string does hold captions, which SetPaneCaption may have changed in the last run.
    // The plain names are put back until the panels set new ones.
    m_aui.GetPane("files").Caption("Files");
    m_aui.GetPane("data").Caption("Data");
    m_aui.GetPane("code").Caption("Code");

    // With nothing stored the frame goes to position 0, 0 and is maximized.
    Move(int(ReadLong(cache, "GUI/LastPositionX", 0)), int(ReadLong(cache, "GUI/LastPositionY", 0)));
    if (ReadBool(cache, "GUI/LastMaximized", true))
        Maximize();

    ApplyDockArt();
    // The handler is called directly to colour the new window; it uses the event for nothing but
    // Skip. It reaches into the side panels, the status bar and the menu bar, so all of them must
    // have been created before this call.
    wxCommandEvent neutral;
    OnThemeChanged(neutral);

    auto* frameSizer = new wxBoxSizer(wxHORIZONTAL);
    frameSizer->Add(m_rootPanel, 1, wxEXPAND);
    SetSizer(frameSizer);
    m_aui.Update();
    // The area stays hidden until ShowWorkspaceArea shows it; ShowStartPage fills the root panel
    // in the meantime.
    m_workspaceArea->Hide();
    Thaw();

    Bind(wxEVT_CLOSE_WINDOW, &DisasmWindow::OnClose, this);
    // These five bindings sit on the application object, not on the frame. Each has its matching
    // Unbind in the destructor, and a new one needs the same.
    m_app->Bind(EVT_THEME_CHANGED, &DisasmWindow::OnThemeChanged, this);
    m_app->Bind(EVT_SETTINGS_CHANGED, &DisasmWindow::OnSettingsChanged, this);
    m_app->Bind(EVT_VIEW_CHANGED, &DisasmWindow::OnViewChanged, this);
    m_app->Bind(EVT_FILE_UPDATED, &DisasmWindow::OnFileUpdated, this);
    m_app->Bind(EVT_PROJECT_SWITCHED, &DisasmWindow::OnAnalysisSwitched, this);

    // Another program may truncate a mapped file under the analysis.
    m_truncationCheck.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { CheckTruncatedFiles(); });
    // The check runs once a second.
    m_truncationCheck.Start(1000);
}

// Warns about files that shrank on disk while open, once per analysis id. The names are collected
// in a first pass and the messages shown in a second, so that no iterator into m_projects is held
// while a modal message runs its own event loop.
void DisasmWindow::CheckTruncatedFiles()
{
    // The names first: a workspace may close while a message is up.
    std::vector<wxString> truncated;
    for (const auto& [id, panel] : m_projects) {
        const auto file = panel->GetAnalysis() ? panel->GetAnalysis()->GetFile() : nullptr;
        // The insert comes last in the condition, so an id is recorded only once its file is
        // truncated. On the first tick that sees the truncation the insert succeeds and the name
        // is listed; on later ticks it fails and nothing is reported, even if the timer fires
        // while the message is still up.
        if (file && file->WasTruncated() && m_reportedTruncations.insert(id).second)
            truncated.push_back(file->GetPath().empty() ? wxString(file->GetName()) : wxString(file->GetPath()));
    }
    for (const wxString& name : truncated)
        wxMessageBox(wxString::Format("The file %s was truncated by another program while it was open. The bytes "
                                      "past its new end now read as zeros: results that cover them are not the "
                                      "file's.",
                                      name),
                     "File truncated", wxOK | wxICON_WARNING, this);
}

// The timer is stopped and the application's events are unbound first, so that neither calls into
// a frame that is being taken apart.
DisasmWindow::~DisasmWindow()
{
    m_truncationCheck.Stop();
    m_app->Unbind(EVT_THEME_CHANGED, &DisasmWindow::OnThemeChanged, this);
    m_app->Unbind(EVT_SETTINGS_CHANGED, &DisasmWindow::OnSettingsChanged, this);
    m_app->Unbind(EVT_VIEW_CHANGED, &DisasmWindow::OnViewChanged, this);
    m_app->Unbind(EVT_FILE_UPDATED, &DisasmWindow::OnFileUpdated, this);
    m_app->Unbind(EVT_PROJECT_SWITCHED, &DisasmWindow::OnAnalysisSwitched, this);

    // The analysis in front must outlive every window that may still reach
    // it while the frame goes: keep one handle that is never released.
    if (ProjectPanel* panel = GetCurrentProject(true))
        new std::shared_ptr<zefra::Analysis>(panel->GetAnalysis());
    // The docking manager must let go of its managed window before that window is destroyed.
    m_aui.UnInit();
}

// ---------------------------------------------------------------------------
// Menus

void DisasmWindow::BuildMenuBar()
{
    // The menu bar takes ownership of the menus appended to it, and the frame that of the bar;
    // m_menuBar is kept so that OnThemeChanged can recolour it.
    m_menuBar = new wxMenuBar;
    m_menuBar->Append(BuildFileMenu(), "&File");
    m_menuBar->Append(BuildEditMenu(), "&Edit");
    m_menuBar->Append(BuildAnalysisMenu(), "&Analysis");
    m_menuBar->Append(BuildViewMenu(), "&View");
    m_menuBar->Append(BuildHelpMenu(), "Help");
    SetMenuBar(m_menuBar);
}

wxMenu* DisasmWindow::BuildFileMenu()
{
    // Set before any entry is added, because UpdateRecentMenu does nothing while m_fileMenu is
    // null.
    m_fileMenu = new wxMenu;
    wxMenu* menu = m_fileMenu;
    menu->Append(cmd::Open, "&Open File...\tCtrl-O", "Open file to analyse");
    menu->Append(cmd::OpenPathUrlHash, "Open &Path/Url/Hash\tCtrl-Shift-X",
                 "Open a file using its local path, a direct http url or searching for a md5/sha1/sha256 checksum "
                 "match in registered TI providers");
    // Called when exactly two entries exist, which puts the submenu in third place. Later rebuilds
    // insert at the same index, so entries added above this call would need the index there
    // changed too.
    UpdateRecentMenu();
    menu->Append(cmd::OpenCopy, "Open Co&py Of File ...", "Open a copy of the file, with a different size");
    menu->Append(cmd::Compare, "&Compare Against...", "Compare current file against another file");
    menu->AppendSeparator();
    menu->Append(cmd::Save, "&Save File\tCtrl-S", "Save file");
    menu->Append(cmd::SaveCopyAs, "Save Copy Of File As...", "Save a copy of the file under a different path");
    menu->Append(cmd::CopyFilePath, "Copy File &Path\tCtrl-Shift-P", "Copy absolute file path to clipboard");
    menu->AppendSeparator();
    menu->Append(cmd::CloseProject, "&Close File\tCtrl-W", "Close file");
    menu->Append(cmd::Quit, "&Quit\tCtrl-Q", "Exit application");
    return menu;
}

wxMenu* DisasmWindow::BuildEditMenu()
{
    auto* menu = new wxMenu;
    menu->Append(cmd::SelectAll, "Select &All\tCtrl-A", "Select all bytes of file");
    menu->Append(cmd::MagicMask, "&Magic Mask\tCtrl-Shift-M",
                 "Apply the default code selection mask (see Preferences > Code view > Magic selection mask)");
    menu->AppendSeparator();
    menu->Append(cmd::Copy, "&Copy\tCtrl-C", "Copy to clipboard");
    menu->Append(cmd::Paste, "&Paste\tCtrl-V", "Paste from clipboard");
    menu->AppendSeparator();
    menu->Append(cmd::Undo, "&Undo\tCtrl-Z", "Undo last file modification");
    menu->Append(cmd::Redo, "&Redo\tCtrl-Y", "Redo last file modification");
    menu->Append(cmd::RestoreSavePoint, "Restore last save", "undo/redo all actions up to the last save");
    menu->Append(cmd::UndoHistory, "Show undo history", "Show all undo/redo operations for this project");
    menu->AppendSeparator();
    menu->Append(cmd::Find, "&Find\tCtrl-F", "Search for something in current view");
    menu->Append(cmd::FindNext, "&Find next\tCtrl-N", "Find next occurrence");
    menu->Append(cmd::FindPrevious, "&Find previous\tCtrl-Shift-N", "Find previous occurrence");
    menu->AppendSeparator();
    menu->Append(cmd::Preferences, "&Preferences\tCtrl-P", "Edit quorix options");
    return menu;
}

wxMenu* DisasmWindow::BuildAnalysisMenu()
{
    auto* menu = new wxMenu;
    menu->Append(cmd::Reanalyse, "&Reanalyse current file\tCtrl-R", "Invalidate all caches and redo analysis");
    menu->Append(cmd::SetImagebase, "Set imagebase address",
                 "Change the memory address at which a program is supposed to be run. Useful for shellcodes");
    menu->AppendSeparator();
    menu->Append(cmd::RunScript, "R&un script ...\tCtrl-U", "run a python script");
    menu->Append(cmd::RunCurrentScript, "&Run current script\tCtrl-Enter", "run current python script");
    menu->AppendSeparator();
    menu->Append(cmd::Capa, "Analyse with &Capa\tCtrl-Shift-C", "run capa framework from Mandiant");
    menu->Append(cmd::McpServer, "Run &MCP server\tCtrl-M",
                 "start an MCP server exposing the current analysis object to LLMs");
    menu->Append(cmd::CheckIntelligence, "Check intelligence\tCtrl-I",
                 "check current sample hash against a list of threat intelligence providers");
    menu->Append(cmd::TilmarexLookup, "&Tilmarex lookup\tCtrl-K",
                 "check functions, strings and constants hashes against Quorix's (online) Tilmarex database");
    menu->AppendSeparator();
    menu->Append(cmd::Calculator, "&Calculator\tCtrl-Space", "run python-based calculator");
    menu->Append(cmd::Transform, "&Transform ...\tCtrl-T", "transform selection");
    menu->Append(cmd::TransformAgain, "Tr&ansform again\tCtrl-Shift-T",
                 "transform selection use last successful transform algorithm");
    menu->AppendSeparator();
    menu->Append(cmd::NewYaraRule, "New &Yara rule\tCtrl-Shift-Y", "create a new Yara rule");
    menu->Append(cmd::NewCapaRule, "New &Capa rule", "create a new Capa rule");
    return menu;
}

wxMenu* DisasmWindow::BuildViewMenu()
{
    wxConfigBase* cache = m_app->GetCache();
    auto* menu = new wxMenu;

    auto* mainView = new wxMenu;
    // The views' own lines: a pair's line is held by its first view and
    // switches within the pair; the second view of a pair shows no key.
    std::vector<const ViewDescriptor*> lines;
    // A view whose menu position is zero or negative gets no line of its own.
    for (const ViewDescriptor* view : ListViews())
        if (view->menu.position > 0)
            lines.push_back(view);
    // The sort is not stable, so two views with the same position would come out in no defined
    // order.
    std::sort(lines.begin(), lines.end(),
              [](const ViewDescriptor* a, const ViewDescriptor* b) { return a->menu.position < b->menu.position; });
    for (const ViewDescriptor* view : lines) {
        wxString label = wxString::FromUTF8(view->menu.label);
        // A single view or the first of a pair with function key 5 gets "\tF5" appended, which
        // makes F5 the accelerator. The second of a pair is skipped, so one key is not claimed
        // twice.
        if (!view->secondOfPair && view->functionKey > 0)
            label += wxString::Format("\tF%d", view->functionKey);
        // The id has to fall between cmd::ViewBase + 1 and cmd::ViewLast, the range that the event
        // table sends to OnViewChange.
        mainView->Append(ViewCommand(view->GetMenuTarget()), label, wxString::FromUTF8(view->menu.help));
    }
    menu->AppendSubMenu(mainView, "&Main view", "Change main view");

    auto* subviews = new wxMenu;
    subviews->Append(cmd::ToggleAllPanes, "&Hide/show all subview\tCtrl+L");
    subviews->Append(cmd::ShowFilesPane, "Show &Files pane");
    subviews->Append(cmd::ShowDataPane, "Show &Data pane");
    subviews->Append(cmd::ShowCodePane, "Show &Code pane");
    subviews->Append(cmd::ShowPreviewPane, "Show &Preview pane");
    menu->AppendSubMenu(subviews, "&Subviews", "Toggle or reset panes");

    // Kept because OnViewChanged enables or disables this entry according to the view in front.
    m_highlightingItem = menu->Append(cmd::Highlighting, "&Highlighting", "Change highlighted annotations");
    // This command has no entry of its own in the event table. It reaches OnTogglePane through the
    // range from cmd::ShowFilesPane to cmd::ToggleAllPanes, so its id must stay inside that range.
    menu->Append(cmd::ResetLayout, "&Reset layout");
    menu->AppendSeparator();
    // The check marks of this menu start from the cached settings. Without stored values
    // hexadecimal numbers and synchronized diff scrolling are on, delta and physical addresses
    // off.
    menu->AppendCheckItem(cmd::ShowHexadecimalNumbers, "&Hexadecimal numbers\tCtrl+Shift+D",
                          "Display hexadecimal numbers in views")
        ->Check(ReadBool(cache, "GUI/ShowHexadecimalNumbers", true));
    menu->AppendCheckItem(cmd::ShowRebased, "&Delta addresses\tCtrl+B", "Display address as delta from selection")
        ->Check(ReadBool(cache, "GUI/ShowRebased", false));
    menu->AppendCheckItem(cmd::ShowPhysicalAddress, "Show physical addresses (aka &offsets)\tCtrl+Shift+O",
                          "Display physical file offsets in views")
        ->Check(ReadBool(cache, "GUI/ShowPhysicalAddress", false));
    menu->AppendSeparator();
    menu->AppendCheckItem(cmd::SyncDiffScroll, "&Synchronize diff views", "Synchronized scrolling in diff mode")
        ->Check(ReadBool(cache, "Diff/SyncDiffScroll", true));
    menu->AppendSeparator();
    menu->Append(cmd::Goto, "&Goto ...\tCtrl-G", "Jump to given address");
    menu->Append(cmd::GotoEntryPoint, "Goto &EntryPoint\tCtrl-E", "Jump to entrypoint");
    menu->Append(cmd::GotoPrevious, "Goto &Previous Location\tAlt-Left",
                 "Jump to previous location in current file (can switch view too)");
    menu->Append(cmd::GotoNext, "Goto &Next Location\tAlt-Right",
                 "Jump to next location in current file (can switch view too)");
    menu->AppendSeparator();

    auto* setBookmark = new wxMenu;
    auto* gotoBookmark = new wxMenu;
    // The bookmark number is carried by the id: for n = 3 the entries are SetBookmarkBase + 3 on
    // Ctrl+Alt+3 and GotoBookmarkBase + 3 on Alt+3. The event table covers the same 1 to 9, so
    // both must change together.
    for (unsigned n = 1; n <= 9; ++n) {
        setBookmark->Append(cmd::SetBookmarkBase + int(n), wxString::Format("Set bookmark #%u\tCtrl+Alt+%u", n, n),
                            "Set bookmark to selected byte or current viewed address if nothing is selected");
        gotoBookmark->Append(cmd::GotoBookmarkBase + int(n), wxString::Format("Goto bookmark #%u\tAlt+%u", n, n),
                             "Goto bookmarked address");
    }
    menu->AppendSubMenu(setBookmark, "Set Bookmark", "Set bookmark");
    menu->AppendSubMenu(gotoBookmark, "Goto Bookmark", "Goto bookmark");
    menu->AppendSeparator();
    menu->Append(cmd::Export, "Export to file\tCtrl-Shift-E",
                 "Export current view to a file, the format (text, vector, bitmap) depends on the view.");
    menu->AppendSeparator();

    auto* themes = new wxMenu;
    // The names are kept in a member because a theme's command id encodes its index in this list:
    // the third theme has the id ThemeBase + 2. Reordering the list after the menu is built would
    // break that link.
    m_themeNames = m_app->ListThemes();
    for (size_t n = 0; n < m_themeNames.size(); ++n) {
        const int id = cmd::ThemeBase + int(n);
        themes->Append(id, PlainMenuText(m_themeNames[n]), "Change theme");
        // Bound one id at a time here, as the number of themes is known only at run time.
        Bind(wxEVT_MENU, &DisasmWindow::OnSwitchTheme, this, id);
    }
    menu->AppendSubMenu(themes, "Change theme", "Change theme");
    menu->Append(cmd::ReloadTheme, "Reload current theme\tCtrl-Shift-R", "Reload current theme .ini file");
    return menu;
}

wxMenu* DisasmWindow::BuildHelpMenu()
{
    auto* menu = new wxMenu;
    menu->Append(cmd::UserManual, "&User manual\tCtrl-H", "Show Quorix's user manual");
    menu->Append(cmd::TipOfTheDay, "&Tip of the day", "Display tip of the day dialog");
    menu->AppendSeparator();
    menu->Append(cmd::About, "A&bout", "Display information about the program");
    return menu;
}

// Rebuilds the whole "Recent Files" submenu from the application's list and swaps it for the old
// one. It does nothing before the file menu exists.
void DisasmWindow::UpdateRecentMenu()
{
    if (!m_fileMenu)
        return;
    auto* submenu = new wxMenu;
    const auto& entries = m_app->GetRecentFiles().GetEntries();
    // Entries beyond the id range are left out, as their commands would not reach OnRecentFile.
    // Both ends of the range are inclusive, so a range of ten ids shows entries 0 to 9, numbered
    // from 0.
    for (size_t n = 0; n < entries.size() && cmd::RecentFirst + int(n) <= cmd::RecentLast; ++n)
        submenu->Append(cmd::RecentFirst + int(n), wxString::Format("% 2d: %s", int(n), PlainMenuText(entries[n].path)));
    // Destroying the item deletes its old submenu too.
    if (m_recentItem)
        m_fileMenu->Destroy(m_recentItem);
    // The index must not exceed the number of entries. When the menu is first built it holds two,
    // so the submenu goes to the end; on later calls the old item is already gone and index 2 is
    // the same place again.
    const size_t position = std::min<size_t>(2, m_fileMenu->GetMenuItemCount());
    m_recentItem = m_fileMenu->Insert(position, wxID_ANY, "Recent Files", submenu, "Recently opened files");
}

// ---------------------------------------------------------------------------
// Panes and layout

void DisasmWindow::ResetLayout()
{
    // Sizes are given in device-independent pixels and scaled for the display of this frame.
    const wxSize best = FromDIP(wxSize(300, 400));
    const wxSize minimum = FromDIP(wxSize(300, 150));
    // Positions order the panes from top to bottom within the one column at the left; only their
    // order matters, so the gap before the preview's 4 has no effect.
    int position = 0;
    for (const char* name : {"files", "data", "code"}) {
        wxAuiPaneInfo& pane = m_aui.GetPane(name);
        // Shares of the column's height, relative to each other. Three panes with 1000 and the
        // preview with 3000 make 6000, so in a column 1200 pixels high, leaving captions and
        // sashes aside, each of the three gets 200 and the preview 600.
        pane.dock_proportion = 1000;
        // Dock comes into play when the pane is floating at the time of the reset; Show brings
        // back a pane the user closed.
        pane.Dock()
            .BestSize(best)
            .MinSize(minimum)
            .Floatable(true)
            .PinButton(false)
            .CloseButton(true)
            .MinimizeButton(true)
            .MaximizeButton(true)
            .Show()
            .Left()
            .Layer(0)
            .Row(0)
            .Position(position++);
    }
    // The same side, layer and row as the three panes above put the preview into their column
    // instead of a new one.
    wxAuiPaneInfo& preview = m_aui.GetPane("preview");
    preview.dock_proportion = 3000;
    preview.Dock()
        .BestSize(FromDIP(wxSize(300, 500)))
        .MinSize(minimum)
        .Floatable(true)
        .PinButton(false)
        .CloseButton(true)
        .MinimizeButton(true)
        .MaximizeButton(true)
        .PaneBorder(false)
        .Show()
        .Left()
        .Layer(0)
        .Row(0)
        .Position(4);
    // CenterPane must come first: it clears the state flags of the pane, and the calls after it
    // set the ones that are wanted. The main pane can be neither closed, moved nor floated.
    m_aui.GetPane("main")
        .CenterPane()
        .CaptionVisible(false)
        .MinimizeButton(false)
        .MaximizeButton(false)
        .PinButton(false)
        .CloseButton(false)
        .Movable(false)
        .Floatable(false)
        .PaneBorder(false)
        .Show();
    StretchMainPane();
    m_aui.Update();
}

void DisasmWindow::StretchMainPane()
{
    // A fixed centre pane keeps the size it asked for when it was added,
    // which is one toolbar row before the first file opens. The main pane
    // must fill what the side panes leave, also after a saved layout that
    // recorded it as fixed.
    wxAuiPaneInfo& main = m_aui.GetPane("main");
    // GetPane returns an invalid placeholder for an unknown name, and that must not be changed.
    if (main.IsOk())
        main.Resizable(true).Center();
}

void DisasmWindow::SetPaneIcons()
{
    // Parallel to SidePaneNames: the icon at index i belongs to the pane name at index i.
    static const char* const icons[] = {"wxART_TAB_FILES", "wxART_STRUCTURES", "wxART_TAB_FUNCTIONS", "wxART_ZOOM_IN"};
    const wxSize size(m_app->GetIconSize(16), m_app->GetIconSize(16));
    for (size_t i = 0; i < 4; ++i) {
        wxAuiPaneInfo& pane = m_aui.GetPane(SidePaneNames[i]);
        if (pane.IsOk())
            pane.Icon(wxArtProvider::GetBitmapBundle(icons[i], "wxART_OTHER_C", size).GetBitmap(size));
    }
}

void DisasmWindow::ApplyDockArt()
{
    wxAuiDockArt* art = m_aui.GetArtProvider();
    art->SetFont(wxAUI_DOCKART_CAPTION_FONT, m_app->GetInterfaceFont());
    // Both metrics are changed relative to their present values, so this method may run only once
    // per art provider; a second call would make the captions still taller and the sashes still
    // thinner. OnThemeChanged therefore sets just colours.
    art->SetMetric(wxAUI_DOCKART_CAPTION_SIZE, art->GetMetric(wxAUI_DOCKART_CAPTION_SIZE) + 2 * FromDIP(2));
    // At 100 % scale a sash of 4 pixels becomes 2, and one of 2 stays at 1 instead of vanishing,
    // so there is always something to drag.
    art->SetMetric(wxAUI_DOCKART_SASH_SIZE,
                   std::max(art->GetMetric(wxAUI_DOCKART_SASH_SIZE) - FromDIP(2), FromDIP(1)));
}

// The index follows SidePaneNames: 0 files, 1 data, 2 code, 3 preview. Other values are ignored.
void DisasmWindow::SetPaneCaption(int index, const wxString& caption)
{
    if (index < 0 || index > 3)
        return;
    // The panels set their captions on every rebuild (each key of a
    // filter) and as results arrive: a new text repaints the caption alone
    // (its size is the font's, not the text's); a pane whose caption is
    // not drawn in the area takes it with the next layout of the panes.
    wxAuiPaneInfo& pane = m_aui.GetPane(SidePaneNames[index]);
    if (pane.caption == caption)
        return;
    pane.Caption(caption);
    // The flag defers the layout to OnIdle, so several captions changed in a row cost one Update.
    if (!m_aui.RefreshCaption(pane))
        m_layoutDirty = true;
}

// True when no pane is shown besides "main" and the one named by except. OnPaneMaximize passes the
// pressed pane; an empty name matches no pane, so all side panes count.
bool DisasmWindow::AllSidePanesHidden(const wxString& except) const
{
    // The manager offers its pane list through a non-const method only; nothing is changed here.
    const wxAuiPaneInfoArray& panes = const_cast<WorkspaceDocking&>(m_aui).GetAllPanes();
    for (size_t i = 0; i < panes.GetCount(); ++i) {
        const wxAuiPaneInfo& pane = panes.Item(i);
        if (pane.name != "main" && pane.name != except && pane.IsShown())
            return false;
    }
    return true;
}

// Turns the maximize button into a switch that keeps the main pane visible. Pressing it on "code"
// while "files" is shown saves the layout and hides the other side panes; pressing it again finds
// no other side pane shown and loads the saved layout.
void DisasmWindow::OnPaneMaximize(wxAuiManagerEvent& event)
{
    event.Veto();
    const wxAuiPaneInfo* pressed = event.GetPane();
    const wxString name = pressed ? pressed->name : wxString();
    wxConfigBase* cache = m_app->GetCache();
    if (!AllSidePanesHidden(name)) {
        // Saved before the panes are hidden, since this text is what the second press restores.
        if (cache)
            cache->Write("GUI/AUILayout", m_aui.SavePerspective());
        wxAuiPaneInfoArray& panes = m_aui.GetAllPanes();
        for (size_t i = 0; i < panes.GetCount(); ++i)
            if (panes.Item(i).name != "main" && panes.Item(i).name != name)
                panes.Item(i).Hide();
        // Tells OnClose not to overwrite the stored full layout with the reduced one.
        m_subviewsHidden = true;
    } else {
        m_aui.LoadPerspective(ReadText(cache, "GUI/AUILayout", wxString()), true);
        // Loading a layout overwrites the main pane's settings and drops the icons, so both are
        // set again, as in the constructor.
        StretchMainPane();
        SetPaneIcons();
        m_subviewsHidden = false;
    }
    m_aui.Update();
}

// Serves the whole range of pane commands. The commands for single panes only show a pane and
// leave one that is already visible as it is; hiding is done by the pane's close button or by
// cmd::ToggleAllPanes.
void DisasmWindow::OnTogglePane(wxCommandEvent& event)
{
    const int id = event.GetId();
    if (id >= cmd::ShowFilesPane && id <= cmd::ShowPreviewPane) {
        m_aui.GetPane(SidePaneNames[id - cmd::ShowFilesPane]).Show();
    } else if (id == cmd::ResetLayout) {
        ResetLayout();
    } else if (id == cmd::ToggleAllPanes) {
        // One visible side pane is enough to make this hide them all; with none visible all four
        // come back. If only "code" is shown, the first use hides it and the second shows every
        // side pane.
        const bool show = AllSidePanesHidden(wxString());
        wxAuiPaneInfoArray& panes = m_aui.GetAllPanes();
        for (size_t i = 0; i < panes.GetCount(); ++i)
            if (panes.Item(i).name != "main")
                panes.Item(i).Show(show);
    }
    m_aui.Update();
}

void DisasmWindow::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // Once the window shows, one piece of the warm-up a turn, while no
    // file is open yet: the user's first file then paints sooner.
    if (m_warmUpStep >= 0 && IsShown() && GetProjects().empty()) {
        // Idle events stop when nothing else happens, so another one is requested as long as steps
        // remain. The step counter survives an interruption by an opened file.
        if (WarmUpStep())
            event.RequestMore();
    }
    if (!m_layoutDirty)
        return;
    // Cleared before the update, so that a caption change made during it is kept for the next idle
    // turn.
    m_layoutDirty = false;
    m_aui.Update();
}

// Does one step of the warm-up and returns whether more remain. Steps 0 to 3 draw with the four
// fonts, the following ones load one icon each, and after the last icon the counter becomes -1,
// which switches the warm-up off in OnIdle.
bool DisasmWindow::WarmUpStep()
{
    // The text a view shows first, in each font the views draw with: the
    // first drawing of a font loads its face, shapes and renders its glyphs
    // (kept by the toolkit for the process), about 10 ms each.
    wxFont fonts[] = {m_app->GetFont(false), m_app->GetFont(true), m_app->GetInterfaceFont(),
                      GetFont().Scaled(1.2f).Bold()};
    const int fontSteps = int(std::size(fonts));
    if (m_warmUpStep >= fontSteps) {
        // Then the icons of the side panes' rows, one a turn: each is read
        // from the archive and decoded at every size when first drawn
        // (kept by the art provider), 0.5-1 ms each, which the first paint
        // of the first file would otherwise pay for.
        static const std::vector<wxString> icons = [] {
            std::vector<wxString> ids = ObjectsPanel::IconIds();
            ids.push_back(FunctionsModel::kFolderIcon);
            ids.push_back(FunctionsModel::kFunctionIcon);
            return ids;
        }();
        // With four fonts, step 4 is icon 0 and step 5 is icon 1.
        const std::size_t icon = std::size_t(m_warmUpStep - fontSteps);
        if (icon >= icons.size()) {
            m_warmUpStep = -1;
            return false;
        }
        ++m_warmUpStep;
        wxArtProvider::GetBitmapBundle(icons[icon], "wxART_OTHER_C");
        return true;
    }
    // The counter moves on before the font is tried, so an invalid font is skipped and not tried
    // again on each turn.
    const wxFont& font = fonts[m_warmUpStep++];
    if (font.IsOk()) {
        wxString text;
        // The printable ASCII characters from the space to "~", 95 in all.
        for (wxChar c = 0x20; c < 0x7F; ++c)
            text += c;
        // The picture is thrown away, so the bitmap need not hold the whole text; measuring and
        // drawing are wanted for what they leave in the toolkit's caches.
        wxBitmap bitmap(FromDIP(wxSize(64, 32)));
        wxMemoryDC dc(bitmap);
        // The context lives only in this block, so it is destroyed before the bitmap it draws on
        // is taken out of the device context.
        if (std::unique_ptr<wxGraphicsContext> gc{wxGraphicsContext::Create(dc)}) {
            gc->SetFont(font, *wxBLACK);
            double width = 0, height = 0;
            gc->GetTextExtent(text, &width, &height);
            gc->DrawText(text, 0, 0);
        }
        dc.SelectObject(wxNullBitmap);
    }
    return true;
}

void DisasmWindow::OnSize(wxSizeEvent& event)
{
    // Remembered for OnClose, which stores it as the frame size of the next start. The event is
    // skipped so that the frame still lays out its children.
    m_lastSize = event.GetSize();
    event.Skip();
}

// ---------------------------------------------------------------------------
// Workspaces, title, start page

ProjectPanel* DisasmWindow::GetCurrentProject(bool ignorePartner) const
{
    // Finds the project that commands apply to: the top panel of the current tab's stack, or its
    // compared partner when the focus is inside that partner. With ignorePartner the top panel is
    // returned whatever has the focus. Null means that there is no toolbar, no tab or an empty
    // one.
    if (!m_toolbar)
        return nullptr;
    MultiProjectsPanel* tab = m_toolbar->GetCurrentTab();
    if (!tab || tab->IsEmpty())
        return nullptr;
    ProjectPanel* top = tab->Back();
    if (!top || ignorePartner)
        return top;
    ProjectPanel* partner = top->GetPartner();
    // When A is compared with B and the focus is in B, B is returned. With the focus in neither of
    // them, for example in a side pane, it is A.
    if (partner && HasFocusWithin(partner))
        return partner;
    return top;
}

// Returns null when no project is open, so callers have to check the result.
std::shared_ptr<zefra::Analysis> DisasmWindow::GetCurrentAnalysis() const
{
    ProjectPanel* project = GetCurrentProject();
    return project ? project->GetAnalysis() : nullptr;
}

// Returns the tab that a new project should go into. The current one is reused unless forceNew is
// set or there is none; otherwise an empty tab is added and becomes the current one.
MultiProjectsPanel* DisasmWindow::GetOrCreateWorkspace(bool forceNew)
{
    if (!forceNew && !m_toolbar->GetTabs().empty() && m_toolbar->GetCurrentTab())
        return m_toolbar->GetCurrentTab();
    auto* tab = new MultiProjectsPanel(m_toolbar, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "splitter");
    // A new tab has to be entered in four places: the tab list, the tab sizer, the project chooser
    // and, last, as the current tab.
    m_toolbar->GetTabs().push_back(tab);
    m_toolbar->GetTabSizer()->Add(tab, 1, wxEXPAND);
    ProjectCombo* chooser = m_toolbar->GetProjectCombo();
    if (chooser && chooser->GetPopup())
        chooser->GetPopup()->AddProject(tab);
    m_toolbar->SetCurrentTab(tab);
    return tab;
}

// Shows the application name alone without a project; otherwise the file's label, the partner's
// label and the modified mark are added.
void DisasmWindow::UpdateTitle()
{
    const ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis()) {
        SetTitle(wxString::Format("%s", ApplicationName()));
        return;
    }
    wxString label = FileLabel(panel);
    // Only the tab's top panel is compared with its partner; the partner
    // names its own file alone.
    const ProjectPanel* partner = panel->GetPartner();
    if (partner && panel == GetCurrentProject(true))
        label += wxString::Format(" VERSUS %s", FileLabel(partner));
    // The mark stands for the analysis of the named panel alone: changes in the partner do not
    // show while the top panel is current. A comparison with unsaved changes ends as "/a/x VERSUS
    // /a/y  [MODIFIED]".
    SetTitle(wxString::Format("%s - %s %s", ApplicationName(), label,
                              panel->GetAnalysis()->IsDirty() ? " [MODIFIED]" : ""));
}

// Swaps the workspace area for the start page, which is created on first use and then kept.
// ShowWorkspaceArea is the way back.
void DisasmWindow::ShowStartPage()
{
    Freeze();
    if (!m_startPage) {
        m_startPage = new FirstPanel(this, m_rootPanel);
        // Page and workspace area share one sizer. A hidden window takes no space in it, so
        // whichever of the two is shown fills the root panel after Layout.
        m_rootPanel->GetSizer()->Add(m_startPage, 1, wxEXPAND);
    }
    m_workspaceArea->Hide();
    m_startPage->Show();
    m_rootPanel->Layout();
    m_startPage->SetFocus();
    UpdateTitle();
    Thaw();
}

void DisasmWindow::ShowWorkspaceArea()
{
    m_workspaceArea->Show();
    if (m_startPage)
        m_startPage->Hide();
    m_rootPanel->Layout();
}

PreviewPane* DisasmWindow::GetPreviewPane() const
{
    return m_previewPanel;
}

void DisasmWindow::UpdateHistoryButtons()
{
    if (m_toolbar)
        m_toolbar->UpdateHistoryButtons();
}

// ---------------------------------------------------------------------------
// Hub events

void DisasmWindow::OnThemeChanged(wxCommandEvent& event)
{
    // Skipped so that other handlers bound to the application's event still get it.
    event.Skip();
    const Theme& theme = m_app->GetTheme();
    m_workspaceArea->SetBackgroundColour(theme.gui.background);
    wxAuiDockArt* art = m_aui.GetArtProvider();
    // Start and end of the caption gradients get one colour, for active and inactive panes alike,
    // so the captions look flat and do not change with the focus.
    for (int id : {wxAUI_DOCKART_ACTIVE_CAPTION_COLOUR, wxAUI_DOCKART_INACTIVE_CAPTION_COLOUR,
                   wxAUI_DOCKART_ACTIVE_CAPTION_GRADIENT_COLOUR, wxAUI_DOCKART_INACTIVE_CAPTION_GRADIENT_COLOUR})
        art->SetColour(id, theme.GetNormalBackgroundAlt());
    art->SetColour(wxAUI_DOCKART_ACTIVE_CAPTION_TEXT_COLOUR, theme.GetNormalForeground());
    art->SetColour(wxAUI_DOCKART_INACTIVE_CAPTION_TEXT_COLOUR, theme.GetNormalForeground());
    art->SetColour(wxAUI_DOCKART_BORDER_COLOUR, theme.gui.border);
    // The sashes between the panes and the dock's own background.
    art->SetColour(wxAUI_DOCKART_BACKGROUND_COLOUR, theme.gui.background);
    art->SetColour(wxAUI_DOCKART_SASH_COLOUR, theme.gui.background);
    // The toolbar and the preview pane follow the theme themselves. Of the
    // menu bar GTK lets the strip be recoloured, not the menus.
    for (wxWindow* part : {m_filesPanel, m_objectsPanel, m_functionsPanel, static_cast<wxWindow*>(m_statusBar),
                           static_cast<wxWindow*>(m_menuBar)})
        ApplyGuiColours(part, theme);
    // The colours were handed to the art provider, which repaints nothing by itself; these two
    // calls bring them to the screen.
    m_aui.Update();
    m_workspaceArea->Refresh();
}

// Applies the theme and the appearance mode from the configuration. The frame is frozen meanwhile,
// so that both changes appear in one repaint.
void DisasmWindow::OnSettingsChanged(wxCommandEvent& event)
{
    event.Skip();
    wxConfigBase* config = m_app->GetConfig();
    Freeze();
    m_app->LoadTheme(ReadText(config, "GUI/Theme", "vs"), true);
    const long mode = ReadLong(config, "GUI/DarkMode", 1);
    // Any other stored value leaves the present appearance as it is.
    if (mode >= 0 && mode <= 2)
        AppearanceSetter::Apply(int(mode));
    Thaw();
}

void DisasmWindow::OnViewChanged(wxCommandEvent& event)
{
    event.Skip();
    if (!GetCurrentProject())
        return;
    // Highlighting is offered only while the current view is a FileView. Without a project the
    // entry keeps its last state.
    m_highlightingItem->Enable(CurrentViewIsFileView());
}

void DisasmWindow::OnFileUpdated(wxThreadEvent& event)
{
    event.Skip();
    const ProjectPanel* panel = GetCurrentProject();
    // The event's id is that of the analysis whose file changed. Events for projects in the
    // background are ignored, as the title does not show them.
    if (panel && panel->GetAnalysis() && event.GetId() == panel->GetAnalysis()->GetId())
        UpdateTitle();
}

void DisasmWindow::OnAnalysisSwitched(wxThreadEvent& event)
{
    event.Skip();
    // A message about the analysis shown before would be misleading beside the new one.
    SetStatusMessage(wxString());
    UpdateTitle();
}

// ---------------------------------------------------------------------------
// Close

void DisasmWindow::OnClose(wxCloseEvent& event)
{
    // A forced close, which cannot be vetoed, skips the questions and goes straight to saving and
    // ending.
    if (event.CanVeto()) {
        // Every workspace is asked, not only the one in front of its tab:
        // those opened in place from another sit above it on the stack, and
        // each may have a compared partner beside it.
        for (MultiProjectsPanel* tab : m_toolbar->GetTabs()) {
            if (!tab)
                continue;
            // A copy is walked, from the top of the stack down, so the loop does not depend on the
            // tab's own list while CanClose runs.
            const std::vector<ProjectPanel*> stack = tab->GetStack();
            for (auto it = stack.rbegin(); it != stack.rend(); ++it)
                for (ProjectPanel* panel : {*it, (*it)->GetPartner()})
                    if (panel && !panel->CanClose(true)) {
                        // The first refusal ends the whole close: nothing has been saved or
                        // changed up to here.
                        event.Veto();
                        return;
                    }
        }
    }
    event.Skip();

    // Copied data stays on the clipboard once the process has gone.
    if (wxTheClipboard->Open()) {
        // Flush has to happen while the clipboard is open and before the process ends.
        wxTheClipboard->Flush();
        wxTheClipboard->Close();
    }

    // Floating panes are docked again before the layout is saved, so the next start has every pane
    // inside the frame.
    wxAuiPaneInfoArray& panes = m_aui.GetAllPanes();
    for (size_t i = 0; i < panes.GetCount(); ++i)
        if (panes.Item(i).IsFloating())
            panes.Item(i).Dock();
    m_aui.Update();

    if (wxConfigBase* cache = m_app->GetCache()) {
        // While the panes are hidden by OnPaneMaximize the cache already holds the full layout,
        // and that one must survive.
        if (!m_subviewsHidden)
            cache->Write("GUI/AUILayout", m_aui.SavePerspective());
        cache->Write("GUI/LastMaximized", IsMaximized());
        const wxPoint position = GetPosition();
        cache->Write("GUI/LastPositionX", position.x);
        cache->Write("GUI/LastPositionY", position.y);
        // Without a usable width from a size event the stored size is left alone.
        if (m_lastSize.x >= 1) {
            cache->Write("GUI/LastSizeW", m_lastSize.x);
            cache->Write("GUI/LastSizeH", m_lastSize.y);
        }
        // Flushed by hand, as is the configuration below: EndProcess may end the process without
        // running the destructors that would otherwise write them.
        cache->Flush();
    }
    if (wxConfigBase* config = m_app->GetConfig())
        config->Flush();
    EndProcess();
}

// Ends the process at once, or calls the m_endProcess hook if one is set. With the hook control
// returns to OnClose, and since its event was skipped the frame then goes on to close in the
// normal way.
void DisasmWindow::EndProcess()
{
    if (m_endProcess) {
        m_endProcess();
        return;
    }
    // Threads are not joined and analyses not destroyed: the system
    // reclaims everything.
    _exit(0);
}

// ---------------------------------------------------------------------------
// Helpers of the handlers

View* DisasmWindow::GetCurrentView() const
{
    // Null without a project or when its panel has no view, which CurrentViewIsFileView counts as
    // not being a file view.
    const ProjectPanel* panel = GetCurrentProject();
    return panel ? panel->GetCurrentView() : nullptr;
}

bool DisasmWindow::CurrentViewIsFileView() const
{
    return dynamic_cast<FileView*>(GetCurrentView()) != nullptr;
}

void DisasmWindow::Rerun(ProjectPanel* panel)
{
    // A null panel or one without an analysis is ignored, so callers can pass the result of a
    // lookup directly.
    if (panel && panel->GetAnalysis())
        m_app->RunAnalysis(panel->GetAnalysis(), false);
}

// Selects the bytes from file offset start up to but not including end. An empty or reversed range
// and a panel without an analysis do nothing; panel itself must not be null.
void DisasmWindow::SelectOutputRange(ProjectPanel* panel, std::uint64_t start, std::uint64_t end)
{
    if (start >= end || !panel->GetAnalysis())
        return;
    const auto mapping = panel->GetAnalysis()->GetMapping();
    // The last byte's address: the end offset itself may lie past the file.
    const zefra::Address first = mapping->Off2Ea(start);
    // Converting end - 1 and adding 1 afterwards keeps the exclusive end. For offsets 0x400 to
    // 0x410, with 0x400 at address 0x401000, the last byte is at 0x40100F and the selection ends
    // before 0x401010.
    const zefra::Address last = mapping->Off2Ea(end - 1);
    // If either end has no address the present selection stays.
    if (first == zefra::kNoAddress || last == zefra::kNoAddress)
        return;
    panel->GetAnalysis()->Select(zefra::SelectedRange(first, last + 1));
}

void DisasmWindow::SetStatusMessage(const wxString& text)
{
    // SetStatusText needs a status bar, so the text is dropped when the frame has none.
    if (GetStatusBar())
        SetStatusText(text, 0);
}

// Returns the chosen path, or an empty string when the user cancels, which callers must treat as
// "do nothing". Saving asks before overwriting; opening accepts existing files only.
wxString DisasmWindow::ChooseFile(const wxString& title, const wxString& folder, const wxString& name, bool save)
{
    // The hook, when set, replaces the dialog entirely and its result is passed on unchanged.
    if (m_chooseFile)
        return m_chooseFile(title, folder, name, save);
    const long style = save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    wxFileDialog dialog(this, title, folder, name, AnyFileWildcard, style);
    if (dialog.ShowModal() != wxID_OK)
        return wxString();
    return dialog.GetPath();
}

// Opens a local page, given as a file path and not as an address, in the system's browser, and
// falls back to ShowManualPage if none starts.
void DisasmWindow::LaunchBrowser(const wxString& location)
{
    if (m_launchBrowser) {
        m_launchBrowser(location);
        return;
    }
    // Declared outside the inner block, so that logging is back to normal before the result is
    // acted upon.
    bool launched = false;
    {
        // The toolkit's own report of a failure is a bare system error
        // ("error 2: No such file") that does not say what is missing; the
        // status line does, and the manual opens all the same.
        wxLogNull quiet;
        launched = wxLaunchDefaultBrowser(wxFileName::FileNameToURL(wxFileName(location)));
    }
    if (launched)
        return;
    SetStatusMessage("No web browser could be started: the manual is shown in the built-in viewer");
    ShowManualPage(location);
}

// Shows one page of the manual in a modal dialog and follows the links between pages within that
// dialog, replacing text and title. If the first page cannot be read an error is shown and no
// dialog opens.
void DisasmWindow::ShowManualPage(const wxString& location)
{
    MarkupPage page;
    if (!ReadManualPage(location, page)) {
        wxMessageBox(wxString::Format("Cannot read the manual page %s", location), "Error", wxOK | wxICON_ERROR,
                     this);
        return;
    }
    WikiDialog dialog(this, page.markup, page.title, wxString());
    BinaryMarkupEditor* editor = dialog.GetEditor();
    // Ends with a separator, so the prefix test below takes in files under "doc/" but not those of
    // a neighbour such as "doc2/".
    const wxString docDir = wxFileName::DirName(m_app->GetStaticDir() + "doc").GetPath(wxPATH_GET_VOLUME |
                                                                                         wxPATH_GET_SEPARATOR);
    // The page now on display, against which relative links are resolved. The link handler
    // captures it and the other locals by reference; they stay valid because ShowModal returns
    // only when the dialog is done.
    wxString shown = location;
    // Links between the pages of the manual turn the page here; any other
    // link goes on to the viewer, which hands web addresses to the system.
    editor->Bind(EVT_BML_LINK, [&](BmlEvent& event) {
        // Spaces at both ends and the anchor are cut off: " views.html#hex " becomes "views.html".
        const wxString target = wxString(event.GetText()).Trim(true).Trim(false).BeforeFirst('#');
        // Empty means a link to an anchor alone, such as "#hex"; a colon marks an address with a
        // scheme. Neither names another page of the manual.
        if (target.empty() || target.Contains(":")) {
            event.Skip();
            return;
        }
        wxFileName next(target, wxPATH_UNIX);
        // From "/m/doc/views/hex.html" the link "../index.html" leads to
        // "/m/doc/views/../index.html", which the next line turns into "/m/doc/index.html".
        next.MakeAbsolute(wxFileName(shown).GetPath(wxPATH_GET_VOLUME));
        next.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
        MarkupPage nextPage;
        // The prefix is tested after the dots are resolved, because a path with ".." could start
        // with the manual's folder and still lead out of it. Links that leave the folder or cannot
        // be read go on to the viewer, and the present page stays.
        if (!next.GetFullPath().StartsWith(docDir) || !ReadManualPage(next.GetFullPath(), nextPage)) {
            event.Skip();
            return;
        }
        // Updated only after the new page has been read, so that the next relative link starts
        // from the page really shown.
        shown = next.GetFullPath();
        editor->Clear();
        editor->AppendMarkupText(nextPage.markup, 0);
        editor->Commit(true);
        dialog.SetTitle(nextPage.title);
    });
    dialog.ShowModal();
}

// ---------------------------------------------------------------------------

MainFrame* MakeMainWindow(DisasmApp* app)
{
    return new DisasmWindow(app);
}

DisasmWindow* GetMainWindow(const DisasmApp* app)
{
    // The cast gives null when the application has no window yet or one of another type, just as a
    // null app does; callers must expect it.
    return app ? dynamic_cast<DisasmWindow*>(app->GetWindow()) : nullptr;
}

ProjectPanel* GetCurrentProject(const DisasmApp* app)
{
    // Uses the member's default arguments, so a compared partner that has the focus is returned
    // instead of the tab's top panel.
    const DisasmWindow* window = GetMainWindow(app);
    return window ? window->GetCurrentProject() : nullptr;
}

ProjectPanel* FindProject(const DisasmApp* app, std::uint16_t analysisId)
{
    // Looks a project up by its analysis id, whichever tab is in front; without a main window the
    // answer is null.
    const DisasmWindow* window = GetMainWindow(app);
    return window ? window->FindProject(analysisId) : nullptr;
}
