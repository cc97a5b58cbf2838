/*
 * Runs one workspace: a panel that shows a single analysis through interchangeable views and
 * handles its navigation, searches, saving and closing. Engine callbacks arrive on engine threads,
 * change the progress state under m_progressMutex and queue events to the hub; the handlers bound
 * in BindHub then do the window work. Views are made on demand or one per idle turn, SwitchView
 * brings one forward, and ViewAs moves to an address and keeps the history. Two partnered panels
 * mirror each other's view and position, with guards that stop the echo.
 */
#include "gui/workspace/projectpanel.h"

#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/code/cfg.h"
#include "engine/components.h"
#include "engine/code/decompiler.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/data/search.h"
#include "engine/core/selection.h"
#include "engine/core/settings.h"
#include "engine/core/text.h"
#include "engine/core/undo.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/app/pyrunner.h"
#include "gui/app/settingsread.h"
#include "gui/app/settingskeys.h"
#include "gui/dialogs/finddialog.h"
#include "gui/dialogs/gotodialog.h"
#include "gui/toolkit/addressctrl.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/idleturn.h"
#include "gui/toolkit/theme.h"
#include "gui/views/scriptedit.h"
#include "gui/views/tilmarexview.h"
#include "gui/views/view.h"
#include "gui/views/viewfactory.h"

#include <wx/busyinfo.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <stdexcept>

namespace {

// Nanoseconds from a clock that does not jump when the system time is changed. Only the difference
// of two readings has a meaning; the callers divide it by 1e6 to get milliseconds.
std::int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr zefra::Tag FileTag = zefra::MakeTag("FILE");
constexpr zefra::Tag SelectionTag = zefra::MakeTag("SEL");
constexpr zefra::Tag CfgTag = zefra::MakeTag("CFG");
constexpr zefra::Tag DiffTag = zefra::MakeTag("DIFF");
constexpr zefra::Tag FileTypeTag = zefra::MakeTag("FTYP");
constexpr zefra::Tag StructuresTag = zefra::MakeTag("FSTC");
constexpr zefra::Tag SearchTag = zefra::MakeTag("FIND");

// A view id read from the settings: 0 and 22 or above fall back to `def`.
int ReadViewId(wxConfigBase* store, const wxString& key, int def)
{
    // The range is tested on the long, before the cast to int, so that a huge stored number cannot
    // wrap into a valid id. Negative values fall back too: 21 is accepted, while 22 and -1 both
    // give `def`.
    const long id = ReadLong(store, key, def);
    return id <= 0 || id >= 22 ? def : int(id);
}

void ClearStatus()
{
    wxLogStatus("%s", wxString());
}

wxString PathText(const std::filesystem::path& path)
{
    return wxString(zefra::path2wstring(path));
}

} // namespace

ProjectPanel::ProjectPanel(DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis, wxWindow* parent,
                           ProjectPanel* parentProject, const wxSize& size, bool showFirstView, bool inMainWindow)
    : m_app(app)
    , m_analysis(std::move(analysis))
    , m_analysisId(0)
    , m_parentProject(parentProject)
    , m_inMainWindow(inMainWindow)
{
    // Checked before the window exists, so that nothing is left behind.
    if (!m_analysis)
        throw std::runtime_error("ProjectPanel expects a non-null analysis ptr");
    // The window is created in a second step, after the check above; children, colours and the
    // sizer need it to exist.
    Create(parent, wxID_ANY, wxDefaultPosition, size, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    m_analysisId = m_analysis->GetId();
    if (m_app)
        SetBackgroundColour(m_app->GetTheme().GetNormalBackground());

    m_sizer = new wxBoxSizer(wxVERTICAL);
    if (auto file = m_analysis->GetFile())
        m_fileSize = file->GetSize();

    wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
    wxConfigBase* cache = m_app ? m_app->GetCache() : nullptr;
    // These are the views that VIEW_LAST_DATA, VIEW_LAST_CODE and the like resolve to until
    // RememberPairView stores the one really used.
    m_lastDataView = ReadBool(config, "GUI/DataFirstViewHex", true) ? 2 : 3;
    m_lastCodeView = ReadBool(config, "GUI/CodeFirstViewAsm", true) ? 4 : 5;
    m_lastSignatureView = ReadBool(config, "GUI/MatchFirstViewYara", true) ? 8 : 16;
    m_lastFunctionView = ReadBool(config, "GUI/FunctionFirstViewDecomp", true) ? 10 : 11;
    m_lastSymbolsView = 6;

    // Must follow the assignments above, since ResolveViewId reads them when the setting names a
    // "last used" view. The id is 0 when no first view is wanted, and then no view is made or
    // shown below.
    const int firstView = showFirstView ? ResolveViewId(ReadViewId(config, "GUI/FirstView", 1)) : 0;
    // The history holds at least this entry from now on: ViewAs writes to
    // m_history[m_historyIndex] unchecked, and GoForth subtracts 1 from the size, which would wrap
    // around on an empty list.
    m_history.push_back({0, firstView});
    m_historyIndex = 0;
    m_showHexNumbers = ReadBool(cache, "GUI/ShowHexadecimalNumbers", true);
    m_charset = int(ReadLong(config, "GUI/Charset", 1));

    if (firstView)
        CreateViews({firstView});
    SetSizer(m_sizer);
    if (firstView)
        SwitchView(firstView, true, true);

    // Engine threads can call into the panel from this point, so it comes after the id, the file
    // size and the views they lead to have been set up.
    RegisterCallbacks();
    BindHub(true);
    Bind(wxEVT_IDLE, &ProjectPanel::OnIdle, this);
}

ProjectPanel::~ProjectPanel()
{
    // The dialog's handlers are this panel's: it goes first.
    DestroyTransformDialog();
    // After this no callback of the engine reaches the destroyed panel.
    m_analysis->ClearAllCallbacks();
    BindHub(false);
}

// Sets one direction only: the partner's own pointer is untouched, so a pair that follows each
// other needs the call on both panels. The pointer is not owned and has to be reset with null
// before the partner is destroyed.
void ProjectPanel::SetPartner(ProjectPanel* partner)
{
    m_partner = partner;
    // The analysis compares its file with the partner's from its next run
    // on, and stops comparing when the pair is parted.
    zefra::SetComparisonPartner(*m_analysis, partner ? partner->GetAnalysis() : nullptr);
}

std::uint16_t ProjectPanel::GetAnalysisId() const
{
    return m_analysisId;
}

wxString ProjectPanel::GetLabel() const
{
    const auto file = m_analysis->GetFile();
    return file ? wxString(file->GetName()) : wxString();
}

void ProjectPanel::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    // One list serves binding and unbinding, so a handler added here is also removed by the
    // destructor. Removal has to name the same id, which holds because m_analysisId is not changed
    // after construction.
    const auto apply = [&](const auto& type, auto method, int id) { BindToHub(hub, bind, type, method, this, id); };
    apply(EVT_PROJECT_SWITCHED, &ProjectPanel::OnProjectSwitched, m_analysisId);
    apply(EVT_ANNOTATION_FINISHED, &ProjectPanel::OnAnnotationFinishedGui, m_analysisId);
    apply(EVT_LOCATION_CHANGED, &ProjectPanel::OnLocationChanged, m_analysisId);
    // Bound for any id, unlike the others: a change of settings concerns each open workspace, not
    // one analysis.
    apply(EVT_SETTINGS_CHANGED, &ProjectPanel::OnSettingsChanged, wxID_ANY);
    apply(EVT_PROJECT_FILE_READ, &ProjectPanel::OnProjectFileRead, m_analysisId);
    apply(EVT_SUBFILE_UNPACKED, &ProjectPanel::OnUnpackResult, m_analysisId);
}

// ---------------------------------------------------------------------------
// Engine callbacks (engine threads: they only touch the progress state and
// queue events)

void ProjectPanel::RegisterCallbacks()
{
    m_analysis->RegisterCB(
        zefra::Analysis::FinishedCallback([this](zefra::AnalysisStatus status) { OnAnalysisFinished(int(status)); }));
    m_analysis->RegisterCB(zefra::Analysis::StartedCallback([this] { OnAnalysisStarted(); }));
    m_analysis->RegisterCB(zefra::Analysis::ProgressCallback(
        [this](std::uint32_t tag, std::uint8_t progress) { OnAnnotationProgress(tag, progress); }));
}

void ProjectPanel::OnAnalysisStarted()
{
    // The started event is queued under the same mutex as the progress events, so the hub gets it
    // before any progress of the new run. The timings of the previous run are dropped here, so
    // during a run GetTimings reports only the steps finished so far.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    QueueToHub(new AnalysisEvent(EVT_ANALYSIS_STARTED, m_analysisId, 0));
    m_progressTotal = 0;
    m_lastOverall = 0;
    m_runStart = SteadyNow();
    m_startTimes.clear();
    m_timings.clear();
    m_progress.clear();
}

void ProjectPanel::OnAnnotationProgress(std::uint32_t tag, std::uint8_t progress)
{
    // The engine reports from several threads at once: everything below holds
    // the mutex, which also keeps the queued events in the order of the
    // state changes they describe.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    // The first report of a tag adds its full weight of 255 to the total; later reports only
    // replace its value. try_emplace leaves an existing value alone, hence the assignment in the
    // other branch.
    auto [entry, inserted] = m_progress.try_emplace(tag, progress);
    if (inserted)
        m_progressTotal += 255;
    else
        entry->second = progress;

    std::uint32_t sum = 0;
    for (const auto& [_, value] : m_progress)
        sum += value;
    // Scales the sum back to 0..255. With two tags known, one finished and one at 0, it is 255 *
    // 255 / 510 = 127. The test avoids a division by zero when the total is empty.
    const std::uint8_t overall = m_progressTotal ? static_cast<std::uint8_t>(sum * 255u / m_progressTotal) : 0;
    // An event is queued only when the rounded value changes, which keeps frequent engine reports
    // from flooding the GUI with identical ones.
    if (overall != m_lastOverall) {
        auto* event = new AnalysisEvent(EVT_ANALYSIS_PROGRESS, m_analysisId);
        event->SetProgress(overall);
        QueueToHub(event);
        m_lastOverall = overall;
    }

    if (progress == 255) {
        // A finished file step is reported through the file events instead of
        // EVT_ANNOTATION_FINISHED. When the size differs from the last one seen, EVT_FILE_REPLACED
        // goes first, so listeners learn of the new size before the general update.
        if (tag == FileTag) {
            const auto file = m_analysis->GetFile();
            const std::uint64_t size = file ? file->GetSize() : 0;
            if (size != m_fileSize) {
                m_fileSize = size;
                QueueToHub(new AnalysisEvent(EVT_FILE_REPLACED, m_analysisId));
            }
            QueueToHub(new AnalysisEvent(EVT_FILE_UPDATED, m_analysisId));
        } else {
            QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, m_analysisId, tag));
            if (tag == SelectionTag)
                QueueToHub(new NavigationEvent(EVT_SELECTION_CHANGED, m_analysisId, 0, 0));
        }
    }

    const std::int64_t now = SteadyNow();
    // Timing starts at the first non-zero report, as a report of 0 does not yet show work. A step
    // whose first report is already 255 starts and ends at the same reading and counts as 0 ms.
    if (progress != 0 && !m_startTimes.count(tag))
        m_startTimes[tag] = now;
    if (progress == 255) {
        const auto start = m_startTimes.find(tag);
        if (start != m_startTimes.end()) {
            const auto ms = static_cast<std::uint32_t>(double(now - start->second) / 1e6);
            m_timings[tag] = ms;
            // Quick steps no longer weigh in the overall progress.
            if (ms <= 10) {
                // The step leaves both sides of the ratio: with this one finished and another at
                // 100, 355 of 510 becomes 100 of 255 at the next report. The tag stays in the map
                // with the value 0.
                m_progressTotal -= 255;
                m_progress[tag] = 0;
            }
        }
    }
}

void ProjectPanel::OnAnalysisFinished(int status)
{
    std::lock_guard<std::mutex> lock(m_progressMutex);
    // Key 0 holds the duration of the whole run in milliseconds, next to the entries kept per
    // annotation tag.
    m_timings[0] = static_cast<std::uint32_t>(double(SteadyNow() - m_runStart) / 1e6);
    m_progressTotal = 0;
    m_progress.clear();
    QueueToHub(new AnalysisEvent(EVT_ANALYSIS_FINISHED, m_analysisId, status));
}

std::map<std::uint32_t, std::uint32_t> ProjectPanel::GetTimings() const
{
    // Returns a copy made under the mutex, since engine threads may be adding entries meanwhile.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    return m_timings;
}

// ---------------------------------------------------------------------------
// Reactions to finished annotations (GUI thread)

void ProjectPanel::OnAnnotationFinishedGui(AnnotationEvent& event)
{
    event.Skip();
    const zefra::Tag tag = event.GetTag();

    if (tag == zefra::MakeTag("CAPA")) {
        // Set by RunCapa, so only a scan the user asked for brings its view forward; a scan rerun
        // as part of another analysis does not. A user looking at the summary is left there.
        if (m_capaViewPending) {
            m_capaViewPending = false;
            if (GetCurrentViewId() != VIEW_SUMMARY)
                SwitchView(VIEW_CAPA, true, true);
        }
    } else if (tag == zefra::MakeTag("DCMP")) {
        // Source views still waiting for their turn are not made for the
        // result: made later (in their turn, or when asked for), they take
        // up the decompiler's output and the slot's view then.
        const std::shared_ptr<zefra::Annotation> decompiler = m_analysis->GetAnnotation(tag);
        m_views[VIEW_SOURCE] = SourceViewFor(decompiler);
        bool hasSourceView = m_views[VIEW_SOURCE] != nullptr;
        if (m_viewsToMake.count(VIEW_SOURCE)) {
            const ViewDescriptor* kind = FindView(VIEW_SOURCE);
            const bool sourceForm = std::dynamic_pointer_cast<zefra::FunctionDecompiler>(decompiler) ||
                                    std::dynamic_pointer_cast<zefra::TextDecompiler>(decompiler);
            hasSourceView = sourceForm && kind && kind->IsEnabled(m_app ? m_app->GetConfig() : nullptr);
        }
        m_lastFunctionView = hasSourceView ? VIEW_SOURCE : VIEW_DNA;
        const auto fileType = std::dynamic_pointer_cast<zefra::FileType>(m_analysis->GetAnnotation(FileTypeTag));
        // A text file opens in its preferred view, but only while nothing has been located yet;
        // after the first navigation the user's place wins.
        if (fileType && fileType->IsText() && !m_located) {
            wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
            SwitchView(ReadViewId(config, "GUI/FirstViewPureText", VIEW_SOURCE), true, true);
        } else if (GetCurrentViewId() == VIEW_SOURCE) {
            if (m_views[VIEW_SOURCE])
                SwitchView(VIEW_SOURCE, false, true);
            else
                SwitchView(VIEW_DISASSEMBLY, true, true);
        }
    } else if (tag == DiffTag) {
        if (!m_partner)
            return;
        // The partner's comparison re-ran at our request: asking it again
        // would have the two files re-run each other's comparison forever.
        if (m_diffRequestedByPartner) {
            m_diffRequestedByPartner = false;
            return;
        }
        // Set before the partner's run starts, so its result is recognised as an answer. When A
        // finishes it marks B and reruns it; B finishes, finds the mark, clears it and stops, so
        // the exchange ends after one round.
        m_partner->m_diffRequestedByPartner = true;
        m_partner->GetAnalysis()->Invalidate(DiffTag);
        if (m_app)
            m_app->RunAnalysis(m_partner->GetAnalysis(), false);
    } else if (tag == SearchTag) {
        const auto results = std::dynamic_pointer_cast<zefra::SearchResults>(m_analysis->GetAnnotation(tag));
        // Only the run of a new search shows a match. Every later run (an
        // edit, a new analysis) searches again with the same pattern: the
        // user has moved on since, and the view, the selection and a typing
        // cursor stay where they are.
        if (results && results->GetPattern() == m_shownSearch)
            return;
        // The pattern object is remembered, not its text, so repeating a search for the same text
        // from a new pattern counts as a new search and shows a match again.
        m_shownSearch = results ? results->GetPattern() : nullptr;
        if (!results || results->GetPattern()->IsEmpty()) {
            ClearStatus();
            return;
        }
        const auto& matches = results->GetElements();
        wxLogStatus("%zu matches found", matches.size());
        // Takes the match at or after the current position, and the first match of the file if
        // there is none further on.
        const zefra::SearchResult* match = results->FindContainingOrNext(m_currentOffset);
        if (!match && !matches.empty())
            match = &matches.begin()->second;
        if (!match) {
            // With -1 StartMatchWalk reports "no match found", so FindNext and FindPrev do not
            // walk from a position left by an earlier search.
            m_lastMatch = -1;
            return;
        }
        SelectMatch(*match);
    } else if (tag == zefra::MakeTag("FLRT")) {
        if (auto flirt = std::dynamic_pointer_cast<zefra::FlirtMatches>(m_analysis->GetAnnotation(tag));
            flirt && flirt->GetMatchedDefinitionCount() > 0)
            wxLogStatus("%zu flirt definition(s) matched", flirt->GetMatchedDefinitionCount());
    } else if (tag == StructuresTag) {
        // The jump to the entry point is only noted here and made by OnIdle. It is skipped once
        // the user has been anywhere, so that a late result does not pull the view away.
        if (!m_located) {
            const zefra::Address entry = m_analysis->GetEntryPoint();
            if (ReadBool(m_app ? m_app->GetConfig() : nullptr, "GUI/JumpToEntryPointAtStartup", false) &&
                entry != zefra::kNoAddress)
                SetPendingNavigation(VIEW_DISASSEMBLY, entry);
        }
        if (!m_firstStructurePreviewed) {
            // Set whether or not there is something to preview: only the first finished structure
            // step can trigger it, and later runs leave the pane alone.
            m_firstStructurePreviewed = true;
            const auto fileType =
                std::dynamic_pointer_cast<zefra::FileType>(m_analysis->GetAnnotation(FileTypeTag));
            if (fileType && !fileType->GetElements().empty() && m_inMainWindow)
                m_pendingStructurePreview = fileType->GetElements().begin()->first;
        }
    } else {
        ShowViewOfResult(tag);
    }
}

void ProjectPanel::ShowViewOfResult(zefra::Tag tag)
{
    // A view takes part by naming a tag and a function that turns the result into a status text;
    // an empty text means the result is not worth showing. The loop goes on after a hit, so if
    // several views name the same tag the last one listed stays in front.
    for (const ViewDescriptor* view : ListViews()) {
        if (view->frontTag != tag || !view->frontStatus)
            continue;
        const auto result = m_analysis->GetAnnotation(tag);
        const wxString status = result ? view->frontStatus(*result) : wxString();
        if (status.empty())
            continue;
        wxLogStatus("%s", status);
        SwitchView(view->id, true, true);
    }
}

// ---------------------------------------------------------------------------
// Views

View* ProjectPanel::GetView(int viewId)
{
    // Makes the view first if it is still waiting, so the call can create windows. FindMadeView is
    // the lookup without that effect; IsScriptRunning uses it, so that asking does not build a
    // script editor.
    viewId = ResolveViewId(viewId);
    MakeWaitingView(viewId);
    return FindMadeView(viewId);
}

View* ProjectPanel::FindMadeView(int viewId) const
{
    viewId = ResolveViewId(viewId);
    return viewId > 0 && viewId < ViewSlots ? m_views[size_t(viewId)] : nullptr;
}

int ProjectPanel::GetCurrentViewId() const
{
    return m_currentView ? m_currentView->GetViewId() : 0;
}

int ProjectPanel::ResolveViewId(int viewId) const
{
    // The VIEW_LAST_ ids are placeholders for the most recent view of a pair; other ids pass
    // unchanged, valid or not, so callers check the range afterwards.
    switch (viewId) {
    case VIEW_LAST_DATA: return m_lastDataView;
    case VIEW_LAST_CODE: return m_lastCodeView;
    case VIEW_LAST_SYMBOLS: return m_lastSymbolsView;
    case VIEW_LAST_FUNCTION: return m_lastFunctionView;
    case VIEW_LAST_SIGNATURE: return m_lastSignatureView;
    default: return viewId;
    }
}

void ProjectPanel::CreateViews(std::set<int> viewIds)
{
    if (viewIds.empty()) {
        for (int id = 1; id < ViewSlots; ++id)
            if (!m_views[size_t(id)] && !(id == VIEW_SOURCE && m_textSourceView))
                viewIds.insert(id);
    }
    // The ids leave the waiting list before anything is made and whatever comes of it. A disabled
    // view, or one that could not be created, would otherwise stay listed and OnIdle would take it
    // up again turn after turn.
    for (int id : viewIds)
        m_viewsToMake.erase(id);

    Freeze();
    wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
    std::vector<View*> created;
    for (const ViewDescriptor* kind : ListViews()) {
        const int id = kind->id;
        if (!viewIds.count(id) || !kind->IsEnabled(config))
            continue;
        if (id == VIEW_SOURCE) {
            MakeSourceViews(false);
            continue;
        }
        if (m_views[size_t(id)])
            continue;
        if (View* view = CreateView(this, this, id, m_inMainWindow)) {
            m_views[size_t(id)] = view;
            created.push_back(view);
        }
    }
    // Only views made by this call go into the sizer, since one that existed before is already
    // there. They are added hidden, and SwitchView decides which one shows.
    for (int id : viewIds) {
        View* view = id > 0 && id < ViewSlots ? m_views[size_t(id)] : nullptr;
        if (view && std::find(created.begin(), created.end(), view) != created.end()) {
            view->Hide();
            m_sizer->Add(view, 1, wxEXPAND);
            view->ShowFinishedResults();
        }
    }
    Thaw();
}

void ProjectPanel::MakeSourceViews(bool oneOnly)
{
    // The function's view first, then the text's: the slot is made once
    // both are.
    for (View** slot : {&m_functionSourceView, &m_textSourceView}) {
        if (*slot)
            continue;
        View* view = slot == &m_functionSourceView ? CreateFunctionSourceView(this, this)
                                                   : CreateTextSourceView(this, this);
        *slot = view;
        view->Hide();
        m_sizer->Add(view, 1, wxEXPAND);
        view->ShowFinishedResults();
        // With `oneOnly` the first call stops after the function's view. The next call skips that
        // one, makes the text's view and goes on to choose the slot, so the slot is not filled
        // while half of the pair is missing.
        if (oneOnly && !m_textSourceView)
            return;
    }
    // A decompiler that finished before the views existed chose the one of
    // the slot already.
    if (m_analysis->HasAnnotation(zefra::MakeTag("DCMP")))
        if (View* source = SourceViewFor(m_analysis->GetAnnotation(zefra::MakeTag("DCMP"))))
            m_views[VIEW_SOURCE] = source;
}

void ProjectPanel::CreateViewsLater()
{
    // FindView leaves out numbers without a descriptor: OnIdle walks the descriptors, so it could
    // not remove such an id from the list.
    for (int id = 1; id < ViewSlots; ++id)
        if (!m_views[size_t(id)] && !(id == VIEW_SOURCE && m_textSourceView) && FindView(id))
            m_viewsToMake.insert(id);
}

void ProjectPanel::MakeWaitingView(int viewId)
{
    if (m_viewsToMake.count(viewId))
        CreateViews({viewId});
}

View* ProjectPanel::SourceViewFor(const std::shared_ptr<zefra::Annotation>& decompiler) const
{
    if (std::dynamic_pointer_cast<zefra::FunctionDecompiler>(decompiler))
        return m_functionSourceView;
    if (std::dynamic_pointer_cast<zefra::TextDecompiler>(decompiler))
        return m_textSourceView;
    return nullptr;
}

void ProjectPanel::AdoptView(View* view)
{
    const int id = view ? view->GetViewId() : 0;
    if (id <= 0 || id >= VIEW_LAST_DATA || id == VIEW_SOURCE || view->GetParent() != this)
        return;
    View* old = m_views[size_t(id)];
    if (old == view)
        return;
    Freeze();
    m_views[size_t(id)] = view;
    view->Hide();
    m_sizer->Add(view, 1, wxEXPAND);
    if (old) {
        m_sizer->Detach(old);
        if (m_currentView == old) {
            // Cleared before the switch so that SwitchView neither hides nor compares with the
            // view being replaced. The old view is destroyed last, when the sizer and
            // m_currentView no longer refer to it.
            m_currentView = nullptr;
            SwitchView(id, false, true);
        }
        old->Destroy();
    }
    Thaw();
}

void ProjectPanel::RememberPairView(int viewId)
{
    // Views come in pairs that show the same kind of content, and the last one used of each is
    // kept, so that an address opened as VIEW_LAST_CODE returns to the graph if the graph was used
    // last.
    switch (viewId) {
    case VIEW_HEXA:
    case VIEW_STRUCTURE: m_lastDataView = viewId; break;
    case VIEW_DISASSEMBLY:
    case VIEW_CFG: m_lastCodeView = viewId; break;
    case VIEW_SYMBOLS:
    case VIEW_CALLGRAPH: m_lastSymbolsView = viewId; break;
    case VIEW_SOURCE:
    case VIEW_DNA: m_lastFunctionView = viewId; break;
    case VIEW_YARA:
    case VIEW_CAPA: m_lastSignatureView = viewId; break;
    default: break;
    }
}

bool ProjectPanel::SetCurrentView(int viewId)
{
    // False means that nothing changed: the id is out of range, the view is disabled or missing,
    // or it is current already. Ids have to be resolved before this, as a VIEW_LAST_ id is not a
    // slot.
    if (viewId <= 0 || viewId >= ViewSlots)
        return false;
    MakeWaitingView(viewId);
    View* view = m_views[size_t(viewId)];
    if (!view || view == m_currentView)
        return false;
    m_currentView = view;
    RememberPairView(viewId);
    return true;
}

View* ProjectPanel::SwitchView(int viewId, bool notify, bool show)
{
    viewId = ResolveViewId(viewId);
    View* previous = m_currentView;
    // The return value is the current view, not necessarily the one asked for; a caller that
    // depends on the kind has to check it. No focus change or event follows either, even with
    // `notify`.
    if (!SetCurrentView(viewId))
        return m_currentView;

    Freeze();
    if (previous)
        previous->Hide();
    // Without `show` the new view stays hidden and the caller has to show it. ViewAs uses this to
    // move the view first, so that its old position is not seen.
    if (show) {
        m_currentView->Show();
        Layout();
    }
    // The first code view shown starts at the entry point.
    const bool codeView = viewId == VIEW_DISASSEMBLY || viewId == VIEW_CFG || viewId == VIEW_SOURCE ||
                          viewId == VIEW_DNA || viewId == VIEW_CALLGRAPH;
    if (!m_located && codeView) {
        if (auto* fileView = dynamic_cast<FileView*>(m_currentView)) {
            const zefra::Address entry = m_analysis->GetEntryPoint();
            if (entry != zefra::kNoAddress) {
                fileView->GoTo(entry);
                m_currentOffset = fileView->GetCurrentOffset();
            }
            // Set even when the file has no entry point: the automatic start position is tried
            // once and does not override later navigation.
            m_located = true;
        }
    }
    Thaw();

    if (notify) {
        m_currentView->SetFocus();
        wxCommandEvent changed(EVT_VIEW_CHANGED, viewId);
        changed.SetEventObject(this);
        PostToHub(changed);
        // The partner switches with `notify` false, so it does not switch this panel in return,
        // take the focus or announce the change.
        if (m_partner)
            m_partner->SwitchView(viewId, false, true);
    }
    return m_currentView;
}

bool ProjectPanel::IsScriptRunning() const
{
    const auto* editor = dynamic_cast<const ScriptEdit*>(FindMadeView(VIEW_SCRIPT));
    return editor && editor->IsRunning();
}

// ---------------------------------------------------------------------------
// Navigation

bool ProjectPanel::IsCodeAddress(std::uint64_t address, std::uint64_t* instruction) const
{
    // Code means that the address lies in a basic block marked as code. Until the graph has been
    // computed each address counts as data. `instruction` may be null and is written only when the
    // result is true.
    if (!m_analysis->HasAnnotation(CfgTag))
        return false;
    const auto cfg = std::dynamic_pointer_cast<zefra::CFG>(m_analysis->GetAnnotation(CfgTag));
    const zefra::BasicBlock* block = cfg ? cfg->FindContaining(address) : nullptr;
    if (!block || !block->IsCode())
        return false;
    if (instruction)
        *instruction = cfg->GetInstructionStart(address, block);
    return true;
}

// The one way to move to an address with a choice of view. It stores the place being left,
// switches without showing, moves the view, then shows it and reports where it ended up. `record`
// adds the new place to the history; `automaticFallback` permits another view when the chosen one
// cannot show addresses.
void ProjectPanel::ViewAs(std::uint64_t address, int viewId, bool record, bool automaticFallback)
{
    ClearStatus();
    Freeze();
    // The place being left, so that going forth returns to it exactly.
    m_history[m_historyIndex] = {m_currentOffset, GetCurrentViewId()};

    if (viewId < VIEW_AUTOMATIC)
        SwitchView(viewId, true, false);
    // An id below VIEW_AUTOMATIC was tried above. The view is chosen from the address if that was
    // left open, or if the result is not a file view and the caller allows a fallback.
    if (viewId >= VIEW_AUTOMATIC || (automaticFallback && !dynamic_cast<FileView*>(m_currentView))) {
        int chosen = VIEW_LAST_DATA;
        std::uint64_t instruction = zefra::kNoAddress;
        if (IsCodeAddress(address, &instruction)) {
            // A user reading source stays in source; otherwise code opens in the code view used
            // last.
            chosen = GetCurrentViewId() == VIEW_SOURCE ? VIEW_SOURCE : VIEW_LAST_CODE;
            // Moves to the start of the instruction: for a five-byte instruction at 0x401000, the
            // address 0x401002 becomes 0x401000.
            if (instruction != zefra::kNoAddress)
                address = instruction;
        }
        SwitchView(chosen, true, false);
    }

    auto* fileView = dynamic_cast<FileView*>(m_currentView);
    if (fileView)
        fileView->GoTo(address);
    else
        m_currentOffset = address;
    if (m_currentView)
        m_currentView->Show();
    Layout();
    if (fileView) {
        // Where the view stands after it was shown: it may have snapped the
        // address to a line or an instruction.
        m_currentOffset = fileView->GetCurrentOffset();
        fileView->SetFocus();
        // Sent with the view as its object, not a panel. OnLocationChanged takes that as a move
        // made here and scrolls a compared file along with it.
        NavigationEvent moved(EVT_LOCATION_CHANGED, m_analysisId, m_currentOffset, m_currentOffset);
        moved.SetEventObject(fileView);
        PostToHub(moved);
    }

    if (record) {
        // Going somewhere new drops the places ahead: with A, B, C and the index on B, a move to D
        // leaves A, B, D with the index on D. Arriving at the same place in the same view adds no
        // entry.
        m_history.resize(m_historyIndex + 1);
        const HistoryEntry here{m_currentOffset, GetCurrentViewId()};
        if (!(m_history[m_historyIndex] == here)) {
            m_history.push_back(here);
            ++m_historyIndex;
            // The oldest places go first: a long session keeps its last
            // MaxHistory places.
            if (m_history.size() > MaxHistory) {
                // Only one entry is added at a time, so this removes the oldest one; the index is
                // set again because the remaining entries have shifted down.
                m_history.erase(m_history.begin(), m_history.end() - MaxHistory);
                m_historyIndex = m_history.size() - 1;
            }
            UpdateHistoryButtons();
        }
    }
    Thaw();
    m_located = true;
}

void ProjectPanel::GotoAddress(std::uint64_t address)
{
    // A lighter move than ViewAs: no history entry, and no scrolling when the address is already
    // on display, so stepping through nearby matches does not shift the view. Another view is
    // chosen only when the current one cannot show addresses.
    if (address == NoOffset)
        return;
    if (!dynamic_cast<FileView*>(m_currentView))
        SwitchView(IsCodeAddress(address, nullptr) ? VIEW_LAST_CODE : VIEW_LAST_DATA, true, true);
    if (auto* fileView = dynamic_cast<FileView*>(m_currentView)) {
        const auto [begin, end] = fileView->GetDisplayedRange();
        if (address < begin || address >= end)
            fileView->GoTo(address);
    }
}

void ProjectPanel::Goto()
{
    std::uint64_t address = AddressCtrl::kNone;
    wxString text;
    {
        // The inner block destroys the dialog before the view moves and takes the focus.
        GotoDialog dialog(this, m_analysis, m_gotoHistory, "Goto");
        if (dialog.ShowModal() != wxID_OK)
            return;
        address = dialog.GetAddress();
        text = dialog.GetText();
    }
    if (address == AddressCtrl::kNone)
        return;
    RememberGotoText(m_gotoHistory, text);
    ViewAs(address, m_currentView ? GetCurrentViewId() : VIEW_NONE, true, true);
    if (m_currentView)
        m_currentView->SetFocus();
}

void ProjectPanel::GotoLastModification()
{
    const auto operations = m_analysis->GetUndoRedoManager().GetOperations();
    // Walks from the newest operation back, passing over those without a size or address, as they
    // give no range to select.
    for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
        const zefra::UndoableOperation& operation = **it;
        if (operation.GetSize() == 0 || operation.GetStart() == zefra::kNoAddress)
            continue;
        m_analysis->Select(zefra::SelectedRange(operation.GetStart(), operation.GetStart() + operation.GetSize()));
        ViewAs(operation.GetStart(), VIEW_AUTOMATIC, true, true);
        return;
    }
    wxLogStatus("No last modification");
}

std::vector<ProjectPanel::HistoryEntry> ProjectPanel::GetBackHistory() const
{
    std::vector<HistoryEntry> back;
    // The nearest place comes first: with the index at 2 the list is entry 1, then entry 0.
    // Element i therefore matches GoBack(i + 1).
    for (size_t i = m_historyIndex; i-- > 0;)
        back.push_back(m_history[i]);
    return back;
}

void ProjectPanel::GoBack(size_t n)
{
    // Clamped to what exists, so 5 steps back from index 3 go 3 steps and end on entry 0.
    const size_t k = std::min(n, m_historyIndex);
    if (k == 0)
        return;
    // Copied because ViewAs writes to the history. The index is changed only after the move, so
    // that ViewAs stores the place being left in its old slot; since nothing is recorded, the
    // entries ahead survive for GoForth.
    const HistoryEntry target = m_history[m_historyIndex - k];
    ViewAs(target.address, target.viewId, false, false);
    m_historyIndex -= k;
    UpdateHistoryButtons();
}

void ProjectPanel::GoForth(size_t n)
{
    // The mirror of GoBack: of 4 entries with the index at 1, at most 4 - 1 - 1 = 2 steps are
    // possible. The same order of copy, move and index change applies.
    const size_t k = std::min(n, m_history.size() - 1 - m_historyIndex);
    if (k == 0)
        return;
    const HistoryEntry target = m_history[m_historyIndex + k];
    ViewAs(target.address, target.viewId, false, false);
    m_historyIndex += k;
    UpdateHistoryButtons();
}

void ProjectPanel::UpdateHistoryButtons()
{
    MainFrame* window = m_app ? m_app->GetWindow() : nullptr;
    if (m_inMainWindow && window)
        window->UpdateHistoryButtons();
}

void ProjectPanel::SetPendingNavigation(int viewId, std::uint64_t address)
{
    // There is a single waiting move, so a later request replaces an earlier one. NoOffset as the
    // address means that none is waiting.
    m_pendingViewId = viewId;
    m_pendingOffset = address;
}

void ProjectPanel::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // One piece of work a turn, so that the window answers the user between
    // two of them: a waiting move first (it makes the view it shows), the
    // pieces views left for later (the shown view's first), the first
    // structure's preview, then the views still to make, one a turn in the
    // order of their keys. Each asks for the next turn, in which the views'
    // own idle pieces wait for it (IdlePieceTaken), as this waits for
    // theirs.
    if (IdlePieceTaken(event))
        return;
    if (m_pendingOffset != NoOffset) {
        const std::uint64_t address = m_pendingOffset;
        // Cleared before the move, so that it is not repeated in the next turn and a request made
        // during ViewAs is kept.
        m_pendingOffset = NoOffset;
        ViewAs(address, m_pendingViewId, false, true);
        event.RequestMore();
        return;
    }
    if (MakeWaitingViewPiece()) {
        event.RequestMore();
        return;
    }
    if (m_pendingStructurePreview != NoOffset) {
        const std::uint64_t address = m_pendingStructurePreview;
        m_pendingStructurePreview = NoOffset;
        if (PreviewPane* preview = GetPreviewPane())
            preview->PreviewAddress(m_analysis, StructuresTag, address);
        event.RequestMore();
        return;
    }
    // Nothing is left, so no further turn is requested and the idle events stop coming from here.
    if (m_viewsToMake.empty())
        return;
    for (const ViewDescriptor* kind : ListViews()) {
        if (!m_viewsToMake.count(kind->id))
            continue;
        // The source slot's two views take a turn each: the slot waits
        // for its second.
        if (kind->id == VIEW_SOURCE && !m_functionSourceView &&
            kind->IsEnabled(m_app ? m_app->GetConfig() : nullptr)) {
            Freeze();
            // Makes the function's view and leaves the slot on the waiting list. In a later turn
            // m_functionSourceView is set, so the branch below makes the second view and takes the
            // slot off the list.
            MakeSourceViews(true);
            Thaw();
        } else {
            CreateViews({kind->id});
        }
        break;
    }
    // The last view made asks for a turn too: the views' own pieces wait
    // for the next one.
    event.RequestMore();
}

bool ProjectPanel::MakeWaitingViewPiece()
{
    // The view on screen goes first, so that what the user sees is completed before hidden views.
    // The scan stops at the first view that did some work, which keeps a turn to one piece.
    if (m_currentView && m_currentView->MakeWaitingPiece())
        return true;
    for (View* view : m_views)
        if (view && view->MakeWaitingPiece())
            return true;
    return false;
}

void ProjectPanel::OnLocationChanged(NavigationEvent& event)
{
    event.Skip();
    m_located = true;
    m_currentOffset = event.GetStart();
    // A move sent by SyncDiffScroll carries the sending panel as its object. The receiver finds
    // its own partner there and does not send it back, so two compared files do not scroll each
    // other endlessly.
    if (m_partner && event.GetEventObject() != m_partner)
        SyncDiffScroll();
}

void ProjectPanel::SyncDiffScroll()
{
    // Compared files scroll together through the comparison's alignment of
    // file offsets.
    if (!m_partner || !m_analysis->HasAnnotation(DiffTag))
        return;
    const auto diff = std::dynamic_pointer_cast<zefra::DiffAnnotation>(m_analysis->GetAnnotation(DiffTag));
    if (!diff)
        return;
    // The comparison works in file offsets, not addresses: the address becomes an offset here, the
    // alignment gives the partner's offset, and the partner's mapping turns that into an address
    // again. An unaligned byte leaves the partner where it is.
    const std::uint64_t aligned = diff->GetAlignment(m_analysis->GetMapping()->Ea2Off(m_currentOffset));
    if (aligned == zefra::kNoAddress)
        return;
    if (!ReadBool(m_app ? m_app->GetCache() : nullptr, "Diff/SyncDiffScroll", true))
        return;
    const auto partnerMapping = m_partner->GetAnalysis()->GetMapping();
    std::uint64_t address = partnerMapping->Off2Ea(aligned);
    // A byte the partner's mapping does not show (outside every region) has
    // no place to go to; the partner stays where it is.
    if (address == zefra::kNoAddress)
        return;
    // The end of the mapping is exclusive, so the last valid address is one less.
    address = std::min(address, partnerMapping->GetEnd() - 1);
    NavigationEvent moved(EVT_LOCATION_CHANGED, m_partner->GetAnalysisId(), address, address);
    moved.SetEventObject(this);
    PostToHub(moved);
}

// ---------------------------------------------------------------------------
// Settings

void ProjectPanel::ApplyAnalysisOptions()
{
    wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
    wxConfigBase* cache = m_app ? m_app->GetCache() : nullptr;
    zefra::ApplyAnalysisSettings(*m_analysis, [config](const std::string& key, long def) {
        return ReadLong(config, wxString::FromUTF8(key), def);
    });
    // This option is kept in the cache store, while the engine settings above come from the
    // configuration.
    m_analysis->SetOptionBool("decomp_no_cast", ReadBool(cache, "GUI/DecompilerView/HideCast", true), false);
}

void ProjectPanel::OnSettingsChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyAnalysisOptions();
    m_showHexNumbers = ReadBool(m_app ? m_app->GetCache() : nullptr, "GUI/ShowHexadecimalNumbers", true);
    m_charset = int(ReadLong(m_app ? m_app->GetConfig() : nullptr, "GUI/Charset", 1));
}

void ProjectPanel::SetupIntelligenceServices()
{
    if (!m_app)
        return;
    m_analysis->SetIntelligenceServices(m_app->GetIntelligenceProviders());
}

// ---------------------------------------------------------------------------
// Saving and loading

bool ProjectPanel::Save()
{
    const auto file = m_analysis->GetFile();
    // A file held only in memory has no path to save to. InteractiveSaveAs relies on this false to
    // go on to its dialog.
    if (!file || file->GetPath().empty())
        return false;
    return SaveAs(zefra::wstring2path(file->GetPath()));
}

bool ProjectPanel::SaveAs(const wxString& target)
{
    return SaveAs(zefra::wstring2path(target.ToStdWstring()));
}

bool ProjectPanel::SaveAs(const std::filesystem::path& target)
{
    // A save now would leave out the edits that wait for the run to end.
    if (WarnIfEditsWaiting())
        return false;
    wxBusyInfo busy("Saving file", wxGetTopLevelParent(this));
    try {
        std::filesystem::path project = target;
        // Appended to the full name, not put in place of the extension: "a.exe" gives
        // "a.exe.quorix".
        project += ".quorix";

        bool projectSaved = false;
        // The project is written before the file. If that fails the method returns with the file's
        // bytes unwritten, so the user is not left with a new file beside an outdated project.
        if (m_analysis->IsProjectDirty()) {
            if (m_loadingProject) {
                // Saving now would replace what is still being read.
                wxLogStatus("The project file is still being loaded; try again in a moment");
                return false;
            }
            if (!KeepDamagedProject(project))
                return false;
            if (!m_analysis->Save(project)) {
                wxLogStatus("Could not save project to %s", PathText(project));
                return false;
            }
            wxLogStatus("Project saved to %s", PathText(project));
            projectSaved = true;
        }

        const auto file = m_analysis->GetFile();
        if (!file)
            throw std::runtime_error("the analysis has no file");
        const std::wstring targetText = zefra::path2wstring(target);
        const bool samePath = targetText == file->GetPath();
        // Saving under another name writes the file even without changes; under its own name only
        // changed bytes are a reason to write.
        const bool writeFile = m_analysis->IsFileDirty() || !samePath;
        if (writeFile) {
            const bool written = samePath ? file->Save() : file->SaveAs(target);
            // A file that still has no path after being written remains a memory file. The write
            // count of this moment is kept so that HasUnsavedBytes can tell that its bytes are on
            // disk.
            if (written && file->GetPath().empty())
                m_savedWriteCount = file->GetWriteCount();
            if (!written) {
                wxLogStatus("Could NOT save file to %s", wxString(targetText));
                return false;
            }
            if (projectSaved)
                wxLogStatus("File saved to %s and project saved to %s", wxString(targetText), PathText(project));
            else
                wxLogStatus("File saved to %s", wxString(targetText));
            QueueToHub(new AnalysisEvent(EVT_FILE_UPDATED, m_analysisId));
        }
        if (!writeFile && !projectSaved) {
            wxLogStatus("Nothing to save");
            // Having nothing to write counts as success, so that a caller does not go on to ask
            // for a file name.
            return true;
        }
        // The path is read again: saving may have given the file a new one.
        if (targetText == file->GetPath() || !m_analysis->IsFileDirty())
            m_analysis->GetUndoRedoManager().SetSavePoint();
        return true;
    } catch (const std::exception& e) {
        wxMessageBox(wxString::Format("Could not save (%s)", wxString::FromUTF8(e.what())), "Message",
                     wxOK | wxCENTRE);
    } catch (...) {
        wxMessageBox("Could not save (unknown reason)", "Message", wxOK | wxCENTRE);
    }
    return false;
}

bool ProjectPanel::InteractiveSaveAs()
{
    // The quiet save comes first; the dialog opens only if it returns false, which happens for a
    // file without a path and also after a failed save.
    if (Save())
        return true;
    wxConfigBase* cache = m_app ? m_app->GetCache() : nullptr;
    const wxString folder = cache ? cache->Read("LastCwd", GetDefaultDirectory()) : GetDefaultDirectory();
    // Bytes held only in memory are offered under their display name.
    const auto file = m_analysis->GetFile();
    wxString name = file && file->GetPath().empty() ? wxString(file->GetName()) : wxString();
    // A display name may contain slashes, which a file name cannot: "docs/a.bin" is offered as
    // "docs_a.bin".
    name.Replace("/", "_");
    wxFileDialog dialog(this, "Save opened file as", folder, name, "*.*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    const wxString path = dialog.GetPath();
    if (cache)
        cache->Write("LastCwd", wxFileName(path).GetPath(wxPATH_GET_VOLUME));
    return SaveAs(path);
}

bool ProjectPanel::LoadProject(const wxString& path)
{
    return LoadProject(zefra::wstring2path(path.ToStdWstring()));
}

bool ProjectPanel::LoadProject(const std::filesystem::path& path)
{
    try {
        // A plain false is passed on without a message; only exceptions are shown to the user
        // here.
        if (!m_analysis->Load(path))
            return false;
        wxLogStatus("Project successfully loaded");
        return true;
    } catch (const std::exception& e) {
        wxMessageBox(wxString::Format("could not load project (%s)", wxString::FromUTF8(e.what())), "Message",
                     wxOK);
    } catch (...) {
        wxMessageBox("could not load project (unknown reason)", "Message", wxOK);
    }
    return false;
}

void ProjectPanel::LoadProjectInBackground(const wxString& path, bool runAfter)
{
    // Numbers the loads, so that the result of an older one can be recognised and dropped when a
    // newer one has started.
    const int number = ++m_projectLoad;
    m_loadingProject = true;
    // Once asked for, the run stays asked for: if a second load without it replaces the first, the
    // analysis is still queued when the second one ends.
    m_runAfterLoad = m_runAfterLoad || runAfter;
    m_loadingPath = path;
    const std::filesystem::path file = zefra::wstring2path(path.ToStdWstring());
    // The thread holds the analysis and the hub only: the workspace may
    // close before it is done, and then nobody takes the result.
    std::thread([analysis = m_analysis, file, number, id = m_analysisId] {
        auto* event = new wxThreadEvent(EVT_PROJECT_FILE_READ, id);
        event->SetInt(number);
        // Always a payload of that type, empty on failure.
        event->SetPayload(std::shared_ptr<const zefra::ProjectContents>());
        try {
            event->SetPayload(analysis->ReadProject(file));
        } catch (const std::exception& e) {
            event->SetString(wxString::FromUTF8(e.what()));
        } catch (...) {
            event->SetString("unknown reason");
        }
        QueueToHub(event);
    }).detach();
}

void ProjectPanel::OnProjectFileRead(wxThreadEvent& event)
{
    event.Skip();
    if (event.GetId() != m_analysisId || event.GetInt() != m_projectLoad)
        return; // a load that a newer one replaced
    m_loadingProject = false;
    // Null contents mean that reading failed and the event's string tells why. Applying happens
    // here and not in the reading thread, and it can fail as well, which fills `failure` although
    // the contents exist.
    const auto contents = event.GetPayload<std::shared_ptr<const zefra::ProjectContents>>();
    wxString failure = event.GetString();
    if (contents) {
        try {
            m_analysis->ApplyProject(*contents);
            m_damagedProject.clear();
            wxLogStatus("Project successfully loaded");
        } catch (const std::exception& e) {
            failure = wxString::FromUTF8(e.what());
        }
    }
    if (!contents || !failure.empty()) {
        // Remembered so that KeepDamagedProject sets this file aside before a later save writes to
        // the same path.
        m_damagedProject = m_loadingPath;
        wxMessageBox(wxString::Format("Could not restore project file at %s", m_loadingPath) + "\n\n" + failure,
                     "Message", wxOK, wxGetTopLevelParent(this));
    }
    // Runs after a failed load too: the analysis does not depend on the project file, and nothing
    // else would start it.
    if (m_runAfterLoad) {
        m_runAfterLoad = false;
        if (m_app)
            m_app->QueueAnalysis(m_analysis);
    }
}

bool ProjectPanel::KeepDamagedProject(const std::filesystem::path& project)
{
    // Concerns only the path whose load failed; a save under another name does not touch the
    // damaged file and may proceed.
    if (m_damagedProject.empty() || zefra::wstring2path(m_damagedProject.ToStdWstring()) != project)
        return true;
    std::error_code ec;
    if (!std::filesystem::exists(project, ec)) {
        m_damagedProject.clear();
        return true;
    }
    // Never over an earlier copy: "name.damaged", then "name.damaged-2", ...
    std::filesystem::path copy = project;
    copy += ".damaged";
    // Takes the first free name: with ".damaged" and ".damaged-2" present the copy becomes
    // ".damaged-3". The count is bounded, so the search ends even if the names run out.
    for (int n = 2; std::filesystem::exists(copy, ec) && n < 1000; ++n) {
        copy = project;
        copy += ".damaged-" + std::to_string(n);
    }
    // The damaged file is kept by giving it a second name, not by copying
    // it (it may be of any size): the save then replaces the project's
    // name with a new file and leaves the old one under the kept name. Where
    // the file system has no hard links, the file is renamed, which leaves
    // no project file until the save writes one.
    std::filesystem::create_hard_link(project, copy, ec);
    // A name that is already taken is not retried by renaming, because a rename could replace the
    // earlier copy. The error then stays set and the save is refused below.
    if (ec && ec != std::errc::file_exists) {
        std::error_code renamed;
        std::filesystem::rename(project, copy, renamed);
        if (!renamed)
            ec.clear();
    }
    if (ec) {
        wxMessageBox(wxString::Format("Could not keep the damaged project file %s (%s): the project was "
                                      "not saved",
                                      PathText(project), wxString::FromUTF8(ec.message())),
                     "Error", wxOK | wxICON_ERROR);
        return false;
    }
    wxLogStatus("The damaged project file was kept as %s", PathText(copy));
    m_damagedProject.clear();
    return true;
}

wxString ProjectPanel::GetDefaultDirectory() const
{
    const auto file = m_analysis->GetFile();
    // Bytes without a path, such as a file opened out of another one, take the folder of the
    // workspace they came from, and so on up the chain. The result is empty if none has a path.
    if (file && !file->GetPath().empty())
        return wxString(zefra::PathExtractParent(file->GetPath(), L'/'));
    if (m_parentProject)
        return m_parentProject->GetDefaultDirectory();
    return wxString();
}

// ---------------------------------------------------------------------------
// Closing, focus, busy checks and scans

int ProjectPanel::Ask(const wxString& text, const wxString& title)
{
    return wxMessageBox(text, title, wxYES_NO | wxCANCEL | wxICON_QUESTION);
}

bool ProjectPanel::CanClose(bool skipScriptCheck)
{
    // Closing now would drop the edits that wait for the run to end.
    if (WarnIfEditsWaiting())
        return false;
    // An unsaved document of a view (a script, a rule file) comes first. Its
    // answer does not settle the file's bytes: those are asked about next,
    // so that declining to save the document never drops unsaved bytes.
    for (int id = 1; id < ViewSlots; ++id) {
        View* view = m_views[size_t(id)];
        if (!view)
            continue;
        const wxString document = view->GetStatusText();
        if (document.empty())
            continue;
        // Brings the document on screen before asking, so that the user sees what the question is
        // about.
        SwitchView(id, true, true);
        const int answer =
            Ask(wxString::Format("The document %s has not been saved... do you want to save it?", document),
                "Unsaved document");
        if (answer == wxCANCEL)
            return false;
        // A save that failed leaves the document unsaved: that is no answer.
        if (answer == wxYES && (!view->Save() || !view->GetStatusText().empty())) {
            wxMessageBox(wxString::Format("The document %s could not be saved!", document), "Error",
                         wxOK | wxICON_ERROR);
            return false;
        }
        break;
    }

    // The file's question settles the project too (saving the file writes
    // it); a "No" or a save leaves only the running script to refuse.
    const wxString fileName = GetFileDisplayName();
    // HasUnsavedBytes is false without a file, which is why the pointer taken next is used
    // unchecked.
    if (HasUnsavedBytes()) {
        const auto file = m_analysis->GetFile();
        const wxString question = file->GetPath().empty() && !file->IsDirty()
                                      ? "The file %s exists only in memory... do you want to save it?"
                                      : "The file %s has been modified... do you want to save it?";
        const int answer = Ask(wxString::Format(question, fileName), "Unsaved file");
        if (answer == wxCANCEL)
            return false;
        if (answer == wxYES && !InteractiveSaveAs()) {
            wxMessageBox(wxString::Format("The file %s could not be saved!", fileName), "Error",
                         wxOK | wxICON_ERROR);
            return false;
        }
    } else if (m_analysis->IsProjectDirty()) {
        const int answer = Ask(wxString::Format("Some user changes to %s have not been saved ... do you want to "
                                                "save the project?",
                                                fileName),
                               "Unsaved user changes");
        if (answer == wxCANCEL)
            return false;
        if (answer == wxYES && !InteractiveSaveAs()) {
            wxMessageBox("Could not save project", "Error", wxOK | wxICON_ERROR);
            return false;
        }
    }
    // With `skipScriptCheck` the warning is not evaluated at all, so neither its message nor its
    // switch to the script view happens.
    return skipScriptCheck || !WarnIfScriptRunning();
}

wxString ProjectPanel::GetFileDisplayName() const
{
    const auto file = m_analysis->GetFile();
    if (!file)
        return wxString();
    return wxString(file->GetPath().empty() ? file->GetName() : file->GetPath());
}

bool ProjectPanel::HasUnsavedBytes() const
{
    const auto file = m_analysis->GetFile();
    if (!file)
        return false;
    // A file with a path needs only its own dirty flag. One without a path is compared by write
    // count: saved at count 5 it is clean while the count is 5, and unsaved again at 6.
    if (!file->GetPath().empty())
        return file->IsDirty();
    // Bytes held only in memory (a transform's output, a download, a
    // script's buffer) are lost at close unless written somewhere; once
    // written, only a later change makes them unsaved again. A member of
    // another file can be unpacked from it again: only its edits count.
    if (m_savedWriteCount && *m_savedWriteCount == file->GetWriteCount())
        return false;
    return !m_memberOfAnotherFile || file->IsDirty();
}

bool ProjectPanel::WarnIfAnalysisRunning() const
{
    if (!m_analysis->IsRunning())
        return false;
    wxMessageBox("Please wait till analysis is done.", "Message", wxOK | wxCENTRE);
    return true;
}

bool ProjectPanel::WarnIfEditsWaiting() const
{
    // Narrower than WarnIfAnalysisRunning: a run in progress does not block saving or closing by
    // itself, only edits queued behind it do.
    if (m_waitingEdits.empty())
        return false;
    wxMessageBox("Please wait till analysis is done.", "Message", wxOK | wxCENTRE);
    return true;
}

bool ProjectPanel::WarnIfScriptRunning()
{
    if (!IsScriptRunning())
        return false;
    SwitchView(VIEW_SCRIPT, true, true);
    wxMessageBox(kScriptRunning, "Busy", wxOK | wxICON_WARNING);
    return true;
}

void ProjectPanel::SetFocus()
{
    // Hands the focus to the current view, so that keys reach the content; the panel keeps it only
    // while no view is shown.
    if (m_currentView)
        m_currentView->SetFocus();
    else
        wxPanel::SetFocus();
}

void ProjectPanel::OnProjectSwitched(AnalysisEvent& event)
{
    event.Skip();
    if (event.GetId() != m_analysisId)
        return;
    SetFocus();
    // The view has not changed, but the workspace in front has: the event is sent so that
    // listeners pick up this panel's view.
    wxCommandEvent changed(EVT_VIEW_CHANGED, GetCurrentViewId());
    changed.SetEventObject(this);
    PostToHub(changed);
}

bool ProjectPanel::RunCapa()
{
    if (WarnIfAnalysisRunning())
        return false;
    // Consumed by OnAnnotationFinishedGui when the scan ends. It is set after the check above, so
    // a refused request leaves no flag for an unrelated later result.
    m_capaViewPending = true;
    m_analysis->Annotate(std::make_shared<zefra::CapaScan>(*m_analysis), true);
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
    return true;
}

bool ProjectPanel::RunScript(const wxString& scriptName)
{
    SwitchView(VIEW_SCRIPT, true, true);
    if (WarnIfScriptRunning())
        return false;
    // The cast also covers a script view that is disabled and could not be made; the switch above
    // then had no effect.
    auto* editor = dynamic_cast<ScriptEdit*>(GetView(VIEW_SCRIPT));
    if (!editor)
        return false;
    editor->ShowPanes(false, true);
    const auto environment = m_analysis->GetEnvironment();
    const std::filesystem::path path =
        environment ? environment->ResolveDataPath(std::filesystem::path("scripts") / scriptName.ToStdString(wxConvUTF8))
                    : std::filesystem::path();
    editor->RunScriptFile(wxString(path.native()));
    editor->FocusOutput();
    return true;
}

void ProjectPanel::OpenNewFile(std::shared_ptr<zefra::File> file)
{
    if (MainFrame* window = m_app ? m_app->GetWindow() : nullptr)
        window->StartProject(wxString(), std::move(file), nullptr, this, false);
}

bool ProjectPanel::CheckIntelligence()
{
    if (WarnIfAnalysisRunning())
        return false;
    // The providers are handed over on each check, so the current ones are used. An exception from
    // the check ends the command before any run starts.
    SetupIntelligenceServices();
    wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
    try {
        m_analysis->CheckIntelligence(ReadBool(config, "Intelligence/SslVerify", true),
                                      int(ReadLong(config, "Intelligence/Timeout", 20)));
    } catch (const std::exception& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), "Error", wxOK | wxICON_ERROR | wxCENTRE, wxGetTopLevelParent(this));
        return false;
    }
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
    return true;
}

bool ProjectPanel::RunTilmarexLookup()
{
    return RunTilmarexLookup(ReadText(m_app ? m_app->GetConfig() : nullptr, "Intelligence/DefaultTilmarexProvider",
                                      wxString::FromUTF8(zefra::Tilmarex::GetTilmarexProviderName())));
}

bool ProjectPanel::RunTilmarexLookup(const wxString& provider)
{
    if (WarnIfAnalysisRunning() || WarnIfScriptRunning())
        return false;
    wxConfigBase* config = m_app ? m_app->GetConfig() : nullptr;
    const bool sslVerify = ReadBool(config, "Intelligence/SslVerify", true);
    std::shared_ptr<zefra::Annotation> lookup;
    // The built-in provider queries the configured server directly, while another name goes
    // through the external services, which are set up first.
    if (provider.utf8_string() != zefra::Tilmarex::GetTilmarexProviderName()) {
        SetupIntelligenceServices();
        lookup = std::make_shared<zefra::TilmarexExternal>(*m_analysis, provider.utf8_string(), sslVerify);
    } else {
        const wxString endpoint =
            ReadText(config, setting::TilmarexEndPoint.path, setting::DefaultText(setting::TilmarexEndPoint)).Strip(wxString::both);
        // Blanks around the address were stripped above, so an entry made of blanks alone counts
        // as missing. Nothing has been attached to the analysis at this point.
        if (endpoint.empty()) {
            wxMessageBox("No tilmarex server is set up for online similarity lookups: enter its address in "
                         "Preferences > Intelligence > \"Tilmarex server\".",
                         "Message", wxOK | wxCENTRE);
            return false;
        }
        // Fuzzy hits only when the similarity view asks for them.
        int threshold = zefra::kTilmarexExactOnly;
        // GetView makes the similarity view if it is still waiting, so that its choice can be
        // read; when the view is disabled the lookup stays exact.
        if (const auto* view = dynamic_cast<const TilmarexView*>(GetView(VIEW_TILMAREX)); view && view->IsFuzzyMatching())
            threshold = int(ReadLong(config, "Tilmarex/FuzzyThreshold", 80));
        lookup = std::make_shared<zefra::TilmarexOnline>(*m_analysis, endpoint.utf8_string(), sslVerify, threshold);
    }
    m_analysis->SetOptionInt("intelligence_timeout", ReadLong(config, "Intelligence/Timeout", 20), false);
    m_analysis->Annotate(lookup, true);
    // Marked as outdated after the lookup is attached and before the run, so that this run
    // computes that annotation again with the lookup in place.
    m_analysis->Invalidate(zefra::MakeTag("SYMS"));
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
    return true;
}

// ---------------------------------------------------------------------------
// Find

void ProjectPanel::Find(const wxString& initialText, int page)
{
    std::shared_ptr<zefra::FindPattern> pattern;
    {
        FindDialog dialog(this, initialText, page);
        if (dialog.ShowModal() == wxID_OK)
            pattern = dialog.GetPattern();
    }
    // Cancelling clears the previous search.
    if (!pattern)
        pattern = std::make_shared<zefra::FindPattern>();
    // Also reached with the empty pattern after a cancel. When the run ends,
    // OnAnnotationFinishedGui sees a pattern it has not shown and either selects a match or clears
    // the status line.
    m_analysis->SearchInFile(pattern);
    if (m_app)
        m_app->RunAnalysis(m_analysis, false);
}

std::shared_ptr<zefra::SearchResults> ProjectPanel::StartMatchWalk() const
{
    ClearStatus();
    std::shared_ptr<zefra::SearchResults> results;
    // Shared start of FindNext and FindPrev. It needs a match selected earlier (-1 means none) and
    // results that are not empty, so the callers may dereference the first and last element
    // freely.
    if (m_lastMatch != -1 && m_analysis->HasAnnotation(SearchTag))
        results = std::dynamic_pointer_cast<zefra::SearchResults>(m_analysis->GetAnnotation(SearchTag));
    if (!results || results->GetElements().empty()) {
        wxLogStatus("no match found");
        return nullptr;
    }
    return results;
}

void ProjectPanel::SelectMatch(const zefra::SearchResult& match)
{
    // Stored as a signed number so that -1 can stand for "no match"; FindNext and FindPrev convert
    // it back to an address.
    m_lastMatch = std::int64_t(match.GetStart());
    m_analysis->Select(zefra::SelectedRange(match.GetStart(), match.GetStart() + match.GetSize()));
    GotoAddress(match.GetStart());
}

void ProjectPanel::FindNext()
{
    const auto results = StartMatchWalk();
    if (!results)
        return;
    const auto& matches = results->GetElements();
    const auto last = zefra::Address(m_lastMatch);
    auto it = matches.end();
    if (const zefra::SearchResult* at = results->FindContainingOrNext(last))
        it = matches.find(at->GetStart());
    // Steps on only if the last match still exists. With matches at 0x10 and 0x40 and the last at
    // 0x10, the lookup returns 0x10 and the step gives 0x40. If an edit removed 0x10, the lookup
    // already returns 0x40 and a step would skip it.
    if (it != matches.end() && it->first == last)
        ++it;
    if (it == matches.end()) {
        wxLogStatus("reached EOF, searching from beginning of file");
        it = matches.begin();
    }
    SelectMatch(it->second);
}

void ProjectPanel::FindPrev()
{
    const auto results = StartMatchWalk();
    if (!results)
        return;
    const auto& matches = results->GetElements();
    const auto last = zefra::Address(m_lastMatch);
    // The last match starting at or below the last match position.
    auto it = matches.upper_bound(last);
    if (it == matches.begin()) {
        // Every match starts after it.
        it = std::prev(matches.end());
    } else if (--it == matches.begin()) {
        if (it->first != last)
            return;
        wxLogStatus("reached SOF, searching from end of file");
        it = std::prev(matches.end());
    } else {
        --it;
    }
    SelectMatch(it->second);
}


