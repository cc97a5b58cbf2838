// The File menu's commands and the opening and closing of files: the main
// window keeps the workspace of every open file, in the tabs of its toolbar.
#include "gui/window/disasmwin.h"

#include "engine/core/environment.h"
#include "engine/zefra.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/bigfiledialog.h"
#include "gui/dialogs/bytecountdialogs.h"
#include "gui/dialogs/downloaddialog.h"
#include "gui/toolkit/background.h"
#include "gui/toolkit/format.h"
#include "gui/views/view.h"
#include "gui/window/firstpanel.h"
#include "gui/window/multiprojectspanel.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"

#include <wx/busyinfo.h>
#include <wx/checkbox.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <filesystem>

// ---------------------------------------------------------------------------
// Opening and closing files

namespace {

// Freezes a window for the lifetime of the object. Thawed, the window is
// painted whole by the next paint, once the toolkit has laid out what
// changed while it was frozen: painting it at once would paint the old
// layout, and the paint after the layout all of it again.
class FreezeGuard
{
public:
    explicit FreezeGuard(wxWindow* window) : m_window(window)
    {
        if (m_window)
            m_window->Freeze();
    }
    ~FreezeGuard()
    {
        if (m_window && m_window->IsFrozen()) {
            m_window->Thaw();
            m_window->Refresh();
        }
    }

private:
    wxWindow* m_window;
};

} // namespace

DisasmWindow::BigFileChoices DisasmWindow::AskBigFileChoices(const wxString& path, std::uint64_t size)
{
    BigFileDialog dialog(this, path, size);
    dialog.Raise();
    // The close box: the file opens as if it were not big.
    if (dialog.ShowModal() != wxID_OK)
        return BigFileChoices{};
    BigFileChoices choices;
    choices.chosen = true;
    choices.useMapping = dialog.GetMapping()->GetValue();
    choices.subFiles = dialog.GetSubFiles()->GetValue();
    choices.constants = dialog.GetConstants()->GetValue();
    choices.entropy = dialog.GetEntropy()->GetValue();
    choices.strings = dialog.GetStrings()->GetValue();
    choices.signatures = dialog.GetSignatures()->GetValue();
    choices.references = dialog.GetReferences()->GetValue();
    return choices;
}

ProjectPanel* DisasmWindow::StartProject(const wxString& pathIn, std::shared_ptr<zefra::File> file,
                                         ProjectPanel* compared, ProjectPanel* parent, bool newTab,
                                         std::shared_ptr<zefra::FindPattern> search)
{
    ProjectPanel* current = GetCurrentProject();

    // Whoever is to be replaced must agree first.
    if (compared) {
        if (ProjectPanel* partner = compared->GetPartner(); partner && !partner->CanClose(false))
            return nullptr;
    } else if (!newTab && !parent && current && !current->CanClose(false)) {
        return nullptr;
    }

    if (pathIn.empty() == !file)
        return nullptr;

    // The analysis is made with the file, off the window's thread: making
    // it reads the file's type and headers.
    struct Opened
    {
        std::shared_ptr<zefra::File> file;
        std::shared_ptr<zefra::Analysis> analysis;
    };
    Opened opened;
    const std::shared_ptr<zefra::AnalysisEnvironment> environment = m_app->GetAnalysisEnvironment();
    wxString path;
    BigFileChoices bigFile;
    if (!pathIn.empty()) {
        wxFileName name(pathIn);
        name.MakeAbsolute();
        name.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE |
                       wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
        path = name.GetFullPath();
        if (!wxFileName::FileExists(path)) {
            wxMessageBox(wxString::Format("File %s does not exist", path), "Message");
            return nullptr;
        }
        const wxULongLong size = wxFileName::GetSize(path);
        const std::uint64_t bytes = size == wxInvalidSize ? 0 : size.GetValue();
        const long threshold = m_app->GetConfig()->ReadLong("Analysis/BigFileThreshold", 256);
        if (threshold > 0 && bytes >= static_cast<std::uint64_t>(threshold) * 1000000ull)
            bigFile = AskBigFileChoices(path, bytes);
        if (!bigFile.useMapping && !m_app->ConfirmMemoryUsage(bytes))
            return nullptr;

        try {
            const std::filesystem::path fsPath(path.utf8_string());
            const bool useMapping = bigFile.useMapping;
            // Reading a big file whole takes a while, and so does reading
            // the headers of a hostile one (tens of thousands of sections):
            // the window keeps painting meanwhile. A file nobody changes in
            // place is mapped even when it is small (OpenFileForAnalysis).
            opened = RunOffGuiThreadTelling("Reading file", this, [fsPath, useMapping, environment]() {
                Opened result;
                result.file = useMapping ? std::make_shared<zefra::FileMapped>(fsPath)
                                         : zefra::OpenFileForAnalysis(fsPath);
                result.analysis = environment->NewAnalysis(result.file);
                return result;
            });
            file = opened.file;
            m_app->GetCache()->Write("LastCwd", name.GetPath(wxPATH_GET_VOLUME));
        } catch (const std::exception& e) {
            const wxString text = e.what()[0] ? wxString::FromUTF8(e.what()) : wxString("Unknown exception");
            wxMessageBox(wxString::Format("Could not open file (%s)", text), "Message");
            return nullptr;
        } catch (...) {
            wxMessageBox("Could not open file (unknown reason)", "Message");
            return nullptr;
        }
        m_app->AddRecentFile(path);
    } else {
        opened.analysis = RunOffGuiThreadTelling("Reading file", this, [file, environment] {
            return environment->NewAnalysis(file);
        });
    }

    FreezeGuard freeze(this);
    if (!compared && !newTab && !parent && current && !CloseProject(current))
        return nullptr;

    ShowWorkspaceArea();
    MultiProjectsPanel* tab = compared ? MultiProjectsPanel::Of(compared) : GetOrCreateWorkspace(newTab);

    std::shared_ptr<zefra::Analysis> analysis = std::move(opened.analysis);
    try {
        // None was made beside the file when every analysis id was taken:
        // the workspace just closed may have freed one.
        if (!analysis)
            analysis = environment->NewAnalysis(file);
        if (!analysis)
            throw std::runtime_error("no analysis could be created");
    } catch (const std::exception& e) {
        wxMessageBox(wxString::Format("Error while creating analysis: %s", wxString::FromUTF8(e.what())), "Error",
                     wxOK | wxICON_ERROR);
        return nullptr;
    }

    auto* panel = new ProjectPanel(m_app, analysis, tab, parent);
    if (compared) {
        // Comparing again: the old partner (which agreed to close) goes the
        // way a closed workspace goes.
        ClosePartner(compared);
        compared->SetPartner(panel);
        panel->SetPartner(compared);
    }
    panel->ApplyAnalysisOptions();

    if (bigFile.chosen) {
        analysis->SetOptionBool("str_disable", !bigFile.strings, true);
        analysis->SetOptionBool("subf_disable", !bigFile.subFiles, true);
        analysis->SetOptionBool("etpy_disable", !bigFile.entropy, true);
        analysis->SetOptionBool("sign_disable", !bigFile.signatures, true);
        analysis->SetOptionBool("cons_disable", !bigFile.constants, true);
        analysis->SetOptionBool("xref_disable", !bigFile.references, true);
        analysis->CommitUserFlags();
    }

    // The project file beside the sample is read off the GUI thread; the
    // first run waits for it, so that it starts with the user's options.
    const wxString project = path.empty() ? wxString() : path + ".quorix";
    const bool withProject = !project.empty() && wxFileName::FileExists(project);
    if (withProject)
        panel->LoadProjectInBackground(project, true);

    if (!compared) {
        if (ProjectPanel* top = tab->Back()) {
            top->Hide();
            if (top->GetPartner())
                top->GetPartner()->Hide();
        }
        tab->ShowProject(panel);
        tab->Push(panel);
        wxCommandEvent listChanged(EVT_PROJECT_LIST_CHANGED, tab->GetId());
        tab->GetEventHandler()->AddPendingEvent(listChanged);
    } else {
        tab->ShowProject(compared);
    }

    m_projects[analysis->GetId()] = panel;
    PostToHub(AnalysisEvent(EVT_PROJECT_OPENED, analysis->GetId()));
    if (!compared)
        PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, analysis->GetId()));

    m_toolbar->Layout();
    panel->CreateViewsLater();
    if (search)
        analysis->SearchInFile(search);
    if (!withProject)
        m_app->QueueAnalysis(analysis);
    panel->SetFocus();
    return panel;
}

void DisasmWindow::ClosePartner(ProjectPanel* panel)
{
    ProjectPanel* partner = panel ? panel->GetPartner() : nullptr;
    if (!partner)
        return;
    const std::uint16_t partnerId = partner->GetAnalysisId();
    PostToHub(AnalysisEvent(EVT_PROJECT_CLOSED, partnerId));
    m_app->ReleaseAnalysis(partner->GetAnalysis());
    m_projects.erase(partnerId);
    partner->SetPartner(nullptr);
    panel->SetPartner(nullptr);
    partner->Hide();
    partner->Destroy();
}

ProjectPanel* DisasmWindow::OpenFileObject(std::shared_ptr<zefra::File> file, ProjectPanel* parent, bool newTab)
{
    if (!file)
        return nullptr;
    return StartProject(wxString(), std::move(file), nullptr, parent, newTab);
}

bool DisasmWindow::CloseProject(ProjectPanel* panel)
{
    if (!panel)
        return false;
    // The workspaces opened in place from this one sit above it in its tab
    // and point to it as their parent: they close first, top down.
    if (MultiProjectsPanel* tab = MultiProjectsPanel::Of(panel)) {
        const auto& stack = tab->GetStack();
        if (std::find(stack.begin(), stack.end(), panel) != stack.end())
            while (tab->Back() != panel)
                if (!CloseProject(tab->Back()))
                    return false;
    }
    // The compared partner closes with it, so it is asked too.
    ProjectPanel* const asked[] = {panel, panel->GetPartner()};
    for (ProjectPanel* one : asked)
        if (one && !one->CanClose(false)) {
            wxLogStatus("Closing project was cancelled");
            return false;
        }
    // Frozen only once the questions are answered: a frozen window is not
    // drawn again behind them.
    FreezeGuard frozen(this);
    m_app->ReleaseAnalysis(panel->GetAnalysis());

    MultiProjectsPanel* tab = MultiProjectsPanel::Of(panel);
    ProjectPanel* partner = panel->GetPartner();
    if (!tab->IsEmpty()) {
        ProjectPanel* top = tab->Back();
        top->Hide();
        if (top->GetPartner())
            top->GetPartner()->Hide();
        // The panel is the top one or its partner: either way the pair
        // goes, and the top entry with it (a partner is never on the stack).
        if (top == panel || top == partner) {
            tab->Pop();
            tab->ShowProject(tab->Back());
        }
        wxCommandEvent listChanged(EVT_PROJECT_LIST_CHANGED, tab->GetId());
        tab->GetEventHandler()->AddPendingEvent(listChanged);
    }
    ClosePartner(panel);
    const std::uint16_t id = panel->GetAnalysisId();
    panel->Destroy();

    DisasmToolbar* toolbar = m_toolbar;
    if (tab->IsEmpty()) {
        toolbar->GetTabSizer()->Detach(tab);
        auto& tabs = toolbar->GetTabs();
        tabs.erase(std::remove(tabs.begin(), tabs.end(), tab), tabs.end());
        const int next = toolbar->GetProjectCombo()->GetPopup()->RemoveProject(tab);
        if (next >= 0 && next < static_cast<int>(tabs.size())) {
            toolbar->SetCurrentTab(tabs[next]);
        } else if (toolbar->GetCurrentTab()) {
            toolbar->Freeze();
            toolbar->GetCurrentTab()->Hide();
            toolbar->SetCurrentTab(nullptr);
            toolbar->Layout();
            toolbar->Thaw();
        }
        tab->Destroy();
    } else {
        tab->Layout();
    }

    if (ProjectPanel* front = GetCurrentProject(); front && front != panel)
        PostToHub(AnalysisEvent(EVT_PROJECT_SWITCHED, front->GetAnalysisId()));
    else
        ShowStartPage();

    PostToHub(AnalysisEvent(EVT_PROJECT_CLOSED, id));
    m_projects.erase(id);
    return true;
}

ProjectPanel* DisasmWindow::FindProject(std::uint16_t analysisId) const
{
    const auto it = m_projects.find(analysisId);
    return it == m_projects.end() ? nullptr : it->second;
}

std::shared_ptr<zefra::Analysis> DisasmWindow::FindAnalysis(std::uint16_t analysisId) const
{
    const ProjectPanel* panel = FindProject(analysisId);
    return panel ? panel->GetAnalysis() : nullptr;
}

void DisasmWindow::OpenFiles(const wxString& path, const wxString& compared, bool newTab)
{
    ProjectPanel* first = StartProject(path, nullptr, nullptr, nullptr, newTab);
    if (!compared.empty())
        StartProject(compared, nullptr, first, nullptr, false);
    // Nothing could be opened and nothing was open: never an empty window.
    if (m_projects.empty() && !(m_startPage && m_startPage->IsShown()))
        ShowStartPage();
}

// ---------------------------------------------------------------------------
// File commands

void DisasmWindow::OnOpen(wxCommandEvent&)
{
    wxConfigBase* cache = m_app->GetCache();
    const wxString path = ChooseFile("Open program to analyse", ReadText(cache, "LastCwd", m_app->GetRoot()),
                                     wxString(), false);
    if (path.empty())
        return;
    StartProject(path, nullptr, nullptr, nullptr, ReadBool(m_app->GetConfig(), "GUI/NewFileInNewTab", true));
}

void DisasmWindow::OnOpenPathUrlHash(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject(); panel && panel->IsScriptRunning()) {
        wxMessageBox("A python script is already running", "Cannot upload", wxOK | wxCENTRE, this);
        return;
    }
    std::shared_ptr<zefra::File> file;
    wxString path;
    {
        DownloadDialog dialog(this, *m_app, [app = m_app] { return app->GetServiceRequestSettings(); }, wxString());
        if (dialog.ShowModal() != wxID_OK)
            return;
        file = dialog.GetFile();
        path = dialog.GetPath();
    }
    if (file)
        StartProject(path, file, nullptr, nullptr, true);
}

void DisasmWindow::OnOpenCopy(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    std::shared_ptr<zefra::File> copy;
    {
        CloneDialog dialog(this, panel->GetAnalysis()->GetFile(),
                           [this](std::uint64_t bytes) { return m_app->ConfirmMemoryUsage(bytes); });
        if (dialog.ShowModal() != wxID_OK)
            return;
        wxBusyCursor busy;
        copy = dialog.MakeCopy();
    }
    if (!copy) {
        wxMessageBox("Could not create copy of file", "Message", wxOK | wxCENTRE, this);
        return;
    }
    StartProject(wxString(), copy, nullptr, nullptr, true);
}

void DisasmWindow::OnCompare(wxCommandEvent&)
{
    ProjectPanel* top = GetCurrentProject(true);
    if (!top) {
        wxMessageBox("Please open a file first", "Message", wxOK | wxCENTRE, this);
        return;
    }
    const wxString path = ChooseFile("Open program to compare against",
                                     ReadText(m_app->GetCache(), "LastCwd", top->GetDefaultDirectory()), wxString(),
                                     false);
    if (path.empty())
        return;
    StartProject(path, nullptr, top, nullptr, false);
}

void DisasmWindow::OnRecentFile(wxCommandEvent& event)
{
    const size_t n = size_t(event.GetId() - cmd::RecentFirst);
    const auto& entries = m_app->GetRecentFiles().GetEntries();
    if (n >= entries.size())
        return;
    const wxString path = entries[n].path; // StartProject changes the list
    StartProject(path, nullptr, nullptr, nullptr, ReadBool(m_app->GetConfig(), "GUI/NewFileInNewTab", true));
}

ProjectPanel* DisasmWindow::UnhandledByView(bool (View::*command)())
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return nullptr;
    View* view = panel->GetCurrentView();
    return view && (view->*command)() ? nullptr : panel;
}

void DisasmWindow::OnSave(wxCommandEvent& event)
{
    ProjectPanel* panel = UnhandledByView(&View::Save);
    if (!panel)
        return;
    if (panel->Save()) {
        UpdateTitle();
        return;
    }
    OnSaveCopyAs(event);
}

void DisasmWindow::OnSaveCopyAs(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    const auto file = panel->GetAnalysis()->GetFile();
    wxString name = file ? wxString(file->GetName()) : wxString();
    if (name.Contains("/"))
        name = name.AfterLast('/');
    const wxString path = ChooseFile("Save opened file as",
                                     ReadText(m_app->GetCache(), "LastCwd", panel->GetDefaultDirectory()), name, true);
    if (path.empty())
        return;
    if (wxConfigBase* cache = m_app->GetCache())
        cache->Write("LastCwd", wxFileName(path).GetPath(wxPATH_GET_VOLUME));
    if (panel->SaveAs(path))
        m_app->AddRecentFile(path);
    UpdateTitle();
}

void DisasmWindow::OnCopyFilePath(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    while (panel->GetParentProject())
        panel = panel->GetParentProject();
    const auto file = panel->GetAnalysis() ? panel->GetAnalysis()->GetFile() : nullptr;
    if (!file)
        return;
    wxFileName name(wxString(file->GetPath()));
    name.MakeAbsolute();
    CopyTextToClipboard(name.GetFullPath());
}

void DisasmWindow::OnCloseProject(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    CloseProject(panel);
}

void DisasmWindow::OnQuit(wxCommandEvent&)
{
    // The same close as the window's close box: every workspace is asked
    // about its unsaved work first, and a "Cancel" keeps the program running.
    Close(false);
}

