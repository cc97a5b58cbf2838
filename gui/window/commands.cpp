// The Edit, Analysis, View and Help commands of the main window.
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
#include "gui/app/pyrunner.h"
#include "gui/app/settingsread.h"
#include "gui/dialogs/aboutdialog.h"
#include "gui/dialogs/optionsdialog.h"
#include "gui/toolkit/format.h"
#include "gui/views/capaview.h"
#include "gui/views/scriptedit.h"
#include "gui/views/sigview.h"
#include "gui/views/view.h"
#include "gui/views/viewfactory.h"
#include "gui/window/previewpanel.h"
#include "gui/window/toolbar.h"
#include "gui/workspace/projectpanel.h"

#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/tipdlg.h>

#include <memory>

namespace {

// All 64 bits set. OnSetBookmark uses it to mean "no selection", because 0 is a possible address.
constexpr std::uint64_t NoAddress = ~std::uint64_t(0);

// GetOrCreate makes the Selected annotation on first use, so callers get a range even before
// anything was selected and check IsEmpty where an empty one matters.
zefra::SelectedRange LastSelection(zefra::Analysis& analysis)
{
    const auto selected = analysis.GetOrCreate<zefra::Selected>();
    return selected->GetLastSelection();
}

} // namespace

// Lets one command alternate between two paired views. The command id minus ViewBase is both a
// view id and, for paired views, the pair number; pair 0 means unpaired. Say pair 7 joins views 7
// and 12: from 7 the command gives 12, from 12 it gives 7, and from any other view it gives 7. A
// partner that is not enabled is not chosen, and the plain target is returned.
int ViewCommandTarget(int command, int currentViewId, const std::function<bool(int viewId)>& isEnabled)
{
    const int target = command - cmd::ViewBase;
    const ViewDescriptor* first = nullptr;
    const ViewDescriptor* second = nullptr;
    for (const ViewDescriptor* view : ListViews())
        if (view->pair != 0 && view->pair == target)
            (view->secondOfPair ? second : first) = view;
    // Both halves must be listed; with one alone there is nothing to alternate with.
    if (!first || !second)
        return target;
    if (currentViewId == first->id && isEnabled(second->id))
        return second->id;
    if (currentViewId == second->id && isEnabled(first->id))
        return first->id;
    return target;
}

// The two strings are joined without a separator, so docDir has no trailing slash and page starts
// with one. An empty page or a file that does not exist leads to the index.
wxString ResolveHelpLocation(const wxString& docDir, const wxString& page)
{
    const wxString location = docDir + page;
    if (!page.empty() && wxFileName::FileExists(location))
        return location;
    return docDir + "/index.html";
}

// ---------------------------------------------------------------------------
// Edit commands

void DisasmWindow::OnSelectAll(wxCommandEvent& event)
{
    ProjectPanel* panel = GetCurrentProject();
    View* view = panel ? panel->GetCurrentView() : nullptr;
    if (!view || !HasFocusWithin(view)) {
        // The focused control (a text box) selects its own content.
        event.Skip();
        return;
    }
    // A view that can select its own content ends the command here; otherwise the whole file is
    // selected as an address range.
    if (view->SelectAll())
        return;
    const auto& analysis = panel->GetAnalysis();
    const auto file = analysis ? analysis->GetFile() : nullptr;
    // An empty file has no last byte, and the subtraction below needs one.
    if (!file || file->GetSize() == 0)
        return;
    // Maps the last byte, not the size, because the offset just past the end belongs to no byte.
    // With 0x400 bytes, offset 0x3FF is converted; if it maps to 0x4033FF, the range runs from 0
    // to the exclusive end 0x403400.
    const zefra::Address last = analysis->GetMapping()->Off2Ea(file->GetSize() - 1);
    if (last == zefra::kNoAddress)
        return;
    m_previewPanel->PreviewRange(analysis, 0, last + 1);
    analysis->Select(zefra::SelectedRange(0, last + 1));
}

void DisasmWindow::OnMagicMask(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    // The panel takes a start and a size here, not a start and an end.
    const zefra::SelectedRange selection = LastSelection(*panel->GetAnalysis());
    if (!selection.IsEmpty())
        panel->MagicSelect(selection.GetStart(), selection.GetSize());
}

void DisasmWindow::OnCopy(wxCommandEvent&)
{
    // UnhandledByView offers the command to the view first; a null result ends it. What remains is
    // a copy of the bytes in the last selection, and an empty selection copies nothing.
    ProjectPanel* panel = UnhandledByView(&View::Copy);
    if (!panel)
        return;
    if (!panel->GetAnalysis())
        return;
    const zefra::SelectedRange selection = LastSelection(*panel->GetAnalysis());
    if (!selection.IsEmpty())
        panel->Copy(selection.GetStart(), selection.GetSize(), 2);
}

void DisasmWindow::OnPaste(wxCommandEvent&)
{
    if (View* view = GetCurrentView())
        view->Paste();
}

void DisasmWindow::OnUndo(wxCommandEvent&)
{
    UndoOrRedo(false);
}

void DisasmWindow::OnRedo(wxCommandEvent&)
{
    UndoOrRedo(true);
}

// Tries two histories in order: the current view's own, then the one of the analysis. A view that
// returns true has done the step, and the analysis history must not move as well.
void DisasmWindow::UndoOrRedo(bool redo)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    View* view = panel->GetCurrentView();
    if (view && (redo ? view->Redo() : view->Undo()))
        return;
    const auto& analysis = panel->GetAnalysis();
    zefra::UndoRedoManager& manager = analysis->GetUndoRedoManager();
    // Fetched before the step, because afterwards the manager's next operation is a different one.
    // Null means there is nothing to undo or redo.
    const auto operation = redo ? manager.GetRedoeableOperation() : manager.GetUndoeableOperation();
    if (!operation)
        return;
    // Taken now since the refusal message needs it after StepHistory has run.
    const wxString description(operation->GetDescription());
    // The place of a redo is the operation's own; that of an undo is the
    // operation's once it became the next one to redo.
    zefra::Address address = operation->GetStart();
    const auto result = panel->StepHistory(redo ? ViewHost::HistoryStep::Redo : ViewHost::HistoryStep::Undo);
    if (result == ViewHost::EditResult::Refused) {
        wxMessageBox(wxString::Format(redo ? "Could not redo action %s" : "Could not undo action %s", description),
                     "Message", wxOK | wxCENTRE, this);
        return;
    }
    // A step that waits for the run moves nothing yet.
    if (result == ViewHost::EditResult::Waiting)
        return;
    if (!redo) {
        // After an undo, the operation just reversed is at the head of the redo side, so its start
        // is read from there. If nothing is there, the address becomes kNoAddress and the view
        // does not move.
        const auto undone = manager.GetRedoeableOperation();
        address = undone ? undone->GetStart() : zefra::kNoAddress;
    }
    // The decompiled-source view stays where it is: it shows one function.
    if (address != zefra::kNoAddress && analysis->GetMapping()->ContainsEa(address) &&
        !(view && view->GetViewId() == VIEW_SOURCE))
        panel->GotoAddress(address);
}

void DisasmWindow::OnRestoreSavePoint(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    // Unlike UndoOrRedo, this does not ask the view for its own history and does not move to an
    // address.
    panel->StepHistory(ViewHost::HistoryStep::RestoreSavePoint);
}

void DisasmWindow::OnUndoHistory(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->ShowUndoHistory();
}

void DisasmWindow::OnFind(wxCommandEvent&)
{
    if (ProjectPanel* panel = UnhandledByView(&View::Find))
        panel->Find(wxString(), 7);
}

void DisasmWindow::OnFindNext(wxCommandEvent&)
{
    // As with Copy, the view's own search comes first, and the panel continues its search when the
    // view leaves the command to it.
    if (ProjectPanel* panel = UnhandledByView(&View::FindNext))
        panel->FindNext();
}

void DisasmWindow::OnFindPrevious(wxCommandEvent&)
{
    if (ProjectPanel* panel = UnhandledByView(&View::FindPrevious))
        panel->FindPrev();
}

void DisasmWindow::OnTransform(wxCommandEvent&)
{
    ProjectPanel* panel = UnhandledByView(&View::Transform);
    if (!panel || !panel->GetAnalysis())
        return;
    const zefra::SelectedRange selection = LastSelection(*panel->GetAnalysis());
    // The selection is passed on without an emptiness test, so TransformSelection also receives
    // empty ranges. It returns the output range as a pair, which is then selected.
    const auto output = panel->TransformSelection(selection.GetStart(), selection.GetSize());
    SelectOutputRange(panel, output.first, output.second);
}

// Repeats a transformation through the panel directly; unlike OnTransform, it does not offer the
// command to the view.
void DisasmWindow::OnTransformAgain(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    const zefra::SelectedRange selection = LastSelection(*panel->GetAnalysis());
    const auto output = panel->TransformAgain(selection.GetStart(), selection.GetSize());
    SelectOutputRange(panel, output.first, output.second);
}

void DisasmWindow::OnPreferences(wxCommandEvent&)
{
    // The service list is passed as a callback that captures the application pointer, so the
    // dialog can ask for it when needed.
    OptionsDialog dialog(this, {m_app->GetConfig(), m_app->GetCache(), m_app->GetAnalysisEnvironment(),
                                m_app->ListThemes(), [app = m_app] { return app->ListIntelligenceServices(); }});
    if (dialog.ShowModal() != wxID_OK)
        return;
    // Settings are saved before the event is posted, so that listeners which read the
    // configuration find the new values. Cancel returns earlier and changes nothing.
    dialog.SaveSettings();
    wxCommandEvent changed(EVT_SETTINGS_CHANGED, 0);
    changed.SetEventObject(this);
    PostToHub(changed);
    SetStatusMessage("Preferences saved");
}

// ---------------------------------------------------------------------------
// Analysis commands

void DisasmWindow::OnReanalyseCurrentProject(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    // A run with Python computations waits for the interpreter, which a
    // script holds while it runs (the MCP server gives it up between
    // requests): refused at once rather than left waiting without a word.
    for (ProjectPanel* target : {panel, panel->GetPartner()}) {
        // The partner may be null, and either panel may have no analysis; such a panel is passed
        // over here and in the second loop.
        const auto analysis = target ? target->GetAnalysis() : nullptr;
        const auto python = analysis ? analysis->GetPyEnv() : nullptr;
        // The lock is a temporary that is released as soon as the condition has been evaluated.
        // This is a test lasting up to half a second per panel, not a reservation: the run has to
        // take the interpreter itself.
        if (python && analysis->RunNeedsPython() &&
            !TryLockInterpreter(*python, std::chrono::milliseconds(500)).owns_lock()) {
            wxMessageBox(wxString(kScriptRunning) + "\nReanalysing needs Python, which the script holds.", "Busy",
                         wxOK | wxICON_WARNING, this);
            return;
        }
    }
    SetStatusMessage(wxString());
    // A separate loop, so that both panels have passed the Python test before either loses its
    // results. Merged into one, a busy partner could stop the command with the first panel already
    // invalidated.
    for (ProjectPanel* target : {panel, panel->GetPartner()}) {
        if (!target || !target->GetAnalysis())
            continue;
        // Invalidate goes before Rerun, so the new run starts from an analysis marked as out of
        // date.
        target->GetAnalysis()->Invalidate();
        Rerun(target);
    }
}

void DisasmWindow::OnSetImagebase(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->InteractiveSetImagebase();
}

void DisasmWindow::OnRunScript(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    // SwitchView returns the view it opened; the cast gives null if that is not a script editor,
    // and then nothing is loaded.
    if (auto* editor = dynamic_cast<ScriptEdit*>(panel->SwitchView(VIEW_SCRIPT, true, true)))
        editor->LoadFromScriptLister();
}

void DisasmWindow::OnRunCurrentScript(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    if (auto* editor = dynamic_cast<ScriptEdit*>(panel->SwitchView(VIEW_SCRIPT, true, true)))
        editor->LaunchScript(false);
}

void DisasmWindow::OnCapa(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->RunCapa();
}

void DisasmWindow::OnRunMcpServer(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->RunScript("mcp.py");
}

void DisasmWindow::OnCheckIntelligence(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->CheckIntelligence();
}

void DisasmWindow::OnTilmarexLookup(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->RunTilmarexLookup();
}

void DisasmWindow::OnCalculator(wxCommandEvent&)
{
    // Passes the current project even when it is null, so the calculator can be requested with no
    // project open.
    ProjectPanel::ShowCalculator(m_app, GetCurrentProject());
}

void DisasmWindow::OnNewYaraRule(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    // The view is opened before GetYaraView is called, so a view created by the switch is found.
    panel->SwitchView(VIEW_YARA, true, true);
    panel->Update();
    // The rule is saved once, by ClearFilterAndSave, which scans again.
    SignatureView* view = panel->GetYaraView();
    // An empty result means no rule was made, and then nothing is saved.
    if (view && !view->NewRuleFromTemplate("true", false).empty())
        view->ClearFilterAndSave();
}

void DisasmWindow::OnNewCapaRule(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel)
        return;
    CapaView* view = panel->GetCapaView();
    panel->SwitchView(VIEW_CAPA, true, true);
    // A new rule needs the list of a finished scan. The switch has already happened, so the user
    // sees the capa view behind the message.
    if (!view || !view->HasList()) {
        wxMessageBox("Run a capa scan first", "Message", wxOK, this);
        return;
    }
    panel->Update();
    // As for YARA rules, an empty result means there is no rule to save.
    if (!view->NewRuleFromTemplate("true").empty())
        view->ClearFilterAndSave();
}

// ---------------------------------------------------------------------------
// View commands

void DisasmWindow::OnViewChange(wxCommandEvent& event)
{
    SetStatusMessage(wxString());
    ProjectPanel* panel = GetCurrentProject();
    const View* view = panel ? panel->GetCurrentView() : nullptr;
    wxConfigBase* config = m_app->GetConfig();
    // View id 0 stands for no current view, which makes ViewCommandTarget return the plain target
    // unless a paired view has that id. An id that FindView does not know counts as not enabled.
    const int target = ViewCommandTarget(event.GetId(), view ? view->GetViewId() : 0, [config](int viewId) {
        const ViewDescriptor* kind = FindView(viewId);
        return kind && kind->IsEnabled(config);
    });
    if (panel)
        panel->SwitchView(target, true, true);
}

void DisasmWindow::OnHighlighting(wxCommandEvent&)
{
    if (auto* view = dynamic_cast<FileView*>(GetCurrentView()))
        view->ShowHighlightDialog();
}

// Stores the state of a check item in the cache, not in the configuration. With notify set, it
// then posts EVT_SETTINGS_CHANGED; the write goes first so that listeners read the new value.
void DisasmWindow::WriteCheckToggle(const wxString& key, wxCommandEvent& event, bool notify)
{
    if (wxConfigBase* cache = m_app->GetCache())
        cache->Write(key, event.IsChecked());
    if (notify) {
        wxCommandEvent changed(EVT_SETTINGS_CHANGED, 0);
        changed.SetEventObject(this);
        PostToHub(changed);
    }
}

void DisasmWindow::OnShowPhysicalAddress(wxCommandEvent& event)
{
    WriteCheckToggle("GUI/ShowPhysicalAddress", event, true);
}

void DisasmWindow::OnShowHexadecimalNumbers(wxCommandEvent& event)
{
    WriteCheckToggle("GUI/ShowHexadecimalNumbers", event, true);
}

void DisasmWindow::OnShowRebased(wxCommandEvent& event)
{
    WriteCheckToggle("GUI/ShowRebased", event, true);
}

void DisasmWindow::OnSyncDiffScroll(wxCommandEvent& event)
{
    // The one toggle here that sends no settings event: its value is stored and nothing is told to
    // refresh.
    WriteCheckToggle("Diff/SyncDiffScroll", event, false);
}

void DisasmWindow::OnGoto(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->Goto();
}

void DisasmWindow::OnGotoEntryPoint(wxCommandEvent&)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    const zefra::Address entry = panel->GetAnalysis()->GetEntryPoint();
    // A file without an entry point leaves the view where it is.
    if (entry != zefra::kNoAddress)
        panel->ViewAs(entry, VIEW_AUTOMATIC, true, true);
}

void DisasmWindow::OnGotoPreviousLocation(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->GoBack(1);
}

void DisasmWindow::OnGotoNextLocation(wxCommandEvent&)
{
    if (ProjectPanel* panel = GetCurrentProject())
        panel->GoForth(1);
}

void DisasmWindow::OnSetBookmark(wxCommandEvent& event)
{
    ProjectPanel* panel = GetCurrentProject();
    // Bookmarks need a view with a displayed address range, so views that are not a FileView are
    // ignored. A null panel also ends up as a null view here, which keeps the panel access below
    // valid.
    const auto* view = dynamic_cast<const FileView*>(panel ? panel->GetCurrentView() : nullptr);
    if (!view || !panel->GetAnalysis())
        return;
    // The bookmark commands have consecutive ids, so the distance from the base is the bookmark
    // number; OnBookmarkClicked does the same with its own base.
    const unsigned n = unsigned(event.GetId() - cmd::SetBookmarkBase);
    // The selection, the shown range and the bookmarks are all addresses.
    const zefra::SelectedRange selection = LastSelection(*panel->GetAnalysis());
    const auto [begin, end] = view->GetDisplayedRange();
    const std::uint64_t selected = selection.IsEmpty() ? NoAddress : selection.GetStart();
    // A selection counts only when its start is on screen; end is exclusive. With 0x1000 to 0x1200
    // displayed, a selection starting at 0x1100 is bookmarked there, while one starting at 0x5000
    // is ignored and the current offset is used.
    const std::uint64_t place =
        selected != NoAddress && selected >= begin && selected < end ? selected : panel->GetCurrentOffset();
    if (place != NoAddress)
        panel->ToggleBookmark(place, n);
}

void DisasmWindow::OnBookmarkClicked(wxCommandEvent& event)
{
    ProjectPanel* panel = GetCurrentProject();
    if (!panel || !panel->GetAnalysis())
        return;
    const unsigned n = unsigned(event.GetId() - cmd::GotoBookmarkBase);
    const auto bookmarks = panel->GetAnalysis()->GetOrCreate<zefra::UserBookmarks>();
    const zefra::Address address = bookmarks->GetBookmark(n);
    if (address == zefra::kNoAddress) {
        SetStatusMessage(wxString::Format("Bookmark #%u not defined!", n));
        return;
    }
    const View* view = panel->GetCurrentView();
    // Passes the current view's id, so following a bookmark asks for the same kind of view; 0 is
    // passed when there is none.
    panel->ViewAs(address, view ? view->GetViewId() : 0, true, true);
}

void DisasmWindow::OnExport(wxCommandEvent&)
{
    View* view = GetCurrentView();
    // Without a view the command ends silently; the message is for a view whose Export returns
    // false.
    if (view && !view->Export())
        wxMessageBox("This view cannot be exported", "Message", wxOK | wxCENTRE, this);
}

void DisasmWindow::OnReloadTheme(wxCommandEvent&)
{
    // Reads the theme name from the configuration again, with "vs" as the default when none is
    // stored.
    m_app->LoadTheme(ReadText(m_app->GetConfig(), "GUI/Theme", "vs"), true);
}

void DisasmWindow::OnSwitchTheme(wxCommandEvent& event)
{
    // The menu ids follow the order of m_themeNames. An id below the base turns into a huge
    // unsigned value, so the single comparison rejects both too small and too large ids.
    const size_t n = size_t(event.GetId() - cmd::ThemeBase);
    if (n < m_themeNames.size())
        m_app->LoadTheme(m_themeNames[n], true);
}

// ---------------------------------------------------------------------------
// Help commands

void DisasmWindow::OnUserManual(wxCommandEvent&)
{
    OpenHelpPage(wxString());
}

// An empty page means the help of the current view. If there is no view, or it names no page, the
// path stays empty and ResolveHelpLocation falls back to the index.
void DisasmWindow::OpenHelpPage(const wxString& page)
{
    wxString path = page;
    if (path.empty())
        if (const View* view = GetCurrentView())
            path = view->GetHelpPath();
    wxString docDir = m_app->GetStaticDir() + "doc";
    LaunchBrowser(ResolveHelpLocation(docDir, path));
}

void DisasmWindow::OnTipOfTheDay(wxCommandEvent&)
{
    ShowTip();
}

void DisasmWindow::ShowTip()
{
    wxConfigBase* cache = m_app->GetCache();
    wxConfigBase* config = m_app->GetConfig();
    const wxString path = m_app->GetStaticDir() + "tips.txt";
    // Checked first because the tip provider is created from this file; the user gets a status
    // message instead of an empty dialog.
    if (!wxFileName::FileExists(path)) {
        SetStatusMessage(wxString::Format("Cannot read the tips from %s", path));
        return;
    }
    // The provider belongs to the caller, hence the unique_ptr, and it must outlive the dialog
    // because its position is read afterwards. Reading starts at the tip number remembered in the
    // cache.
    std::unique_ptr<wxTipProvider> tips(wxCreateFileTipProvider(path, size_t(ReadLong(cache, "Tips/Last", 0))));
    // wxShowTip returns the state of the "show at startup" box when the dialog closes. That choice
    // goes to the configuration, while the reading position goes to the cache.
    const bool show = wxShowTip(this, tips.get(), ReadBool(config, "Tips/ShowAtStartup", true));
    if (config)
        config->Write("Tips/ShowAtStartup", show);
    // Asked after the dialog has closed, when the provider has moved past the tips shown, so the
    // next call continues from there.
    if (cache)
        cache->Write("Tips/Last", long(tips->GetCurrentTip()));
}

void DisasmWindow::OnAbout(wxCommandEvent&)
{
    AboutDialog dialog(this, *m_app, m_app->GetStaticDir() + "icone2.png");
    dialog.ShowModal();
}

