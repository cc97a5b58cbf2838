/*
 * Holds one analysis as a workspace panel and passes what the engine reports on to the rest of the
 * interface. The constructor registers three callbacks; a run then goes through OnAnalysisStarted,
 * repeated calls of OnAnnotationProgress and OnAnalysisFinished, which keep the progress and
 * timing tables and queue events to the hub. Those tables are shared with GetTimings and guarded
 * by m_progressMutex. The remaining methods answer questions about views, file and history, or
 * carry out commands, many of which just report through NotAvailable.
 */
#include "gui/projectpanel.h"

#include "engine/analysis.h"
#include "engine/file.h"
#include "engine/selection.h"
#include "gui/configstore.h"
#include "gui/disasmapp.h"
#include "gui/events.h"
#include "gui/multiprojectspanel.h"
#include "gui/views/view.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <chrono>
#include <filesystem>

namespace {

// Nanoseconds of a clock that never runs backwards, so a change of the system time cannot distort
// a duration. Just the difference of two values has a meaning.
std::int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::uint32_t FileTag = 0x46494C45;  // 'FILE'
// Three letters leave the top byte zero.
constexpr std::uint32_t SelectionTag = 0x0053454C;  // 'SEL'

} // namespace

ProjectPanel::ProjectPanel(DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis, MultiProjectsPanel* tab,
                           ProjectPanel* parentProject, const wxPoint& pos, bool createFirstView, bool show)
    : wxPanel(tab, wxID_ANY, pos)
    , m_app(app)
    , m_analysis(std::move(analysis))
    , m_tab(tab)
    , m_parentProject(parentProject)
{
    // The size is taken before the callbacks are registered, because OnAnnotationProgress compares
    // against it to notice a replaced file. Without a file the member keeps its initial value.
    if (auto file = m_analysis->GetFile())
        m_fileSize = file->GetSize();
    RegisterCallbacks();

    // The views of the workspace plug in here; until then the panel names
    // the file it holds.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const auto file = m_analysis->GetFile();
    m_placeholder = new wxStaticText(this, wxID_ANY, file ? wxString(file->GetName()) : wxString());
    sizer->Add(m_placeholder, 0, wxALL, 10);
    SetSizer(sizer);
    Show(show);
}

ProjectPanel::~ProjectPanel()
{
    // After this no callback of the engine reaches the destroyed panel.
    m_analysis->ClearAllCallbacks();
}

std::uint16_t ProjectPanel::GetAnalysisId() const
{
    return m_analysis->GetId();
}

// The callbacks hold a plain pointer to this panel, which is why the destructor has to clear them:
// the analysis is shared and may outlive the panel.
void ProjectPanel::RegisterCallbacks()
{
    m_analysis->RegisterCB(zefra::Analysis::StartedCallback([this] { OnAnalysisStarted(); }));
    m_analysis->RegisterCB(zefra::Analysis::ProgressCallback(
        [this](std::uint32_t tag, std::uint8_t progress) { OnAnnotationProgress(tag, progress); }));
    m_analysis->RegisterCB(
        zefra::Analysis::FinishedCallback([this](zefra::AnalysisStatus status) { OnAnalysisFinished(int(status)); }));
}

void ProjectPanel::OnAnalysisStarted()
{
    const int id = GetAnalysisId();
    QueueToHub(new AnalysisEvent(EVT_ANALYSIS_STARTED, id, 0));
    // The bookkeeping of the previous run is dropped here and not at its end, so GetTimings can
    // still be asked after a run has finished.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    m_progressTotal = 0;
    m_lastOverall = 0;
    m_runStart = SteadyNow();
    m_startTimes.clear();
    m_timings.clear();
    m_progress.clear();
}

// Takes one step's progress, from 0 to 255 with 255 meaning done, and derives the overall
// progress, the finished events and the step's duration from it. The lock is held to the end,
// since all of these work on the same tables.
void ProjectPanel::OnAnnotationProgress(std::uint32_t tag, std::uint8_t progress)
{
    const int id = GetAnalysisId();
    std::lock_guard<std::mutex> lock(m_progressMutex);
    // The first report of a tag adds its full weight of 255 to the total; later reports just
    // replace its value.
    auto [entry, inserted] = m_progress.try_emplace(tag, progress);
    if (inserted)
        m_progressTotal += 255;
    else
        entry->second = progress;

    std::uint32_t sum = 0;
    for (const auto& [_, value] : m_progress)
        sum += value;
    // Scales the sum back to the range of one step. With one step at 255 and another at 51 the sum
    // is 306 of 510, and 306 * 255 / 510 gives 153. A total of zero is caught before the division.
    const std::uint8_t overall = m_progressTotal ? static_cast<std::uint8_t>(sum * 255u / m_progressTotal) : 0;
    // Reports that do not change the rounded result queue no event, which spares the hub a flood
    // of equal values.
    if (overall != m_lastOverall) {
        auto* event = new AnalysisEvent(EVT_ANALYSIS_PROGRESS, id);
        event->SetProgress(overall);
        QueueToHub(event);
        m_lastOverall = overall;
    }

    if (progress == 255) {
        if (tag == FileTag) {
            const auto file = m_analysis->GetFile();
            const std::uint64_t size = file ? file->GetSize() : 0;
            // A changed size marks the file as replaced. That event is queued ahead of the update
            // event, which follows in either case.
            if (size != m_fileSize) {
                m_fileSize = size;
                QueueToHub(new AnalysisEvent(EVT_FILE_REPLACED, id));
            }
            QueueToHub(new AnalysisEvent(EVT_FILE_UPDATED, id));
        } else {
            QueueToHub(new AnnotationEvent(EVT_ANNOTATION_FINISHED, id, tag));
            if (tag == SelectionTag)
                QueueToHub(new NavigationEvent(EVT_SELECTION_CHANGED, id, 0, 0));
        }
    }

    const std::int64_t now = SteadyNow();
    // Time counts from the first report above zero, and later reports do not move the start. A
    // step whose first such report is already 255 starts and ends here, with 0 ms.
    if (progress != 0 && !m_startTimes.count(tag))
        m_startTimes[tag] = now;
    if (progress == 255) {
        const auto start = m_startTimes.find(tag);
        if (start != m_startTimes.end()) {
            // Nanoseconds become whole milliseconds, cut and not rounded: 12,900,000 ns give 12.
            const auto ms = static_cast<std::uint32_t>(double(now - start->second) / 1e6);
            m_timings[tag] = ms;
            // Quick steps no longer weigh in the overall progress.
            if (ms <= 10) {
                // The step leaves the total and the sum together. After a quick step, another one
                // at 51 counts as 51 of 255 instead of 306 of 510; the next report works with
                // these figures.
                m_progressTotal -= 255;
                m_progress[tag] = 0;
            }
        }
    }
}

void ProjectPanel::OnAnalysisFinished(int status)
{
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        // Key 0 holds the duration of the whole run, beside the steps stored under their tags.
        m_timings[0] = static_cast<std::uint32_t>(double(SteadyNow() - m_runStart) / 1e6);
        m_progressTotal = 0;
        m_progress.clear();
    }
    // Queued after the block above has released the lock, so the timings are complete by the time
    // the event is handled.
    QueueToHub(new AnalysisEvent(EVT_ANALYSIS_FINISHED, GetAnalysisId(), status));
}

std::map<std::uint32_t, std::uint32_t> ProjectPanel::GetTimings() const
{
    // Returns a copy made under the lock, so the caller can walk through it while a run changes
    // the table.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    return m_timings;
}

View* ProjectPanel::GetView(int viewId) const
{
    // Looks up with find, as operator[] would add a null view for an unknown id.
    const auto it = m_views.find(viewId);
    return it == m_views.end() ? nullptr : it->second;
}

int ProjectPanel::GetCurrentViewId() const
{
    // 0 stands for no current view.
    return m_currentView ? m_currentView->GetViewId() : 0;
}

bool ProjectPanel::IsScriptRunning() const
{
    return false;
}

int ProjectPanel::GetCharset() const
{
    return static_cast<int>(m_app->GetConfig()->ReadLong("GUI/Charset", 1));
}

void ProjectPanel::NotAvailable(const wxString& what) const
{
    wxLogStatus("%s is not available yet", what);
}

// Asks whether the panel may go. `force` skips just the check for a running script; a modified
// file is asked about in both cases. "No" closes without saving, while "Cancel" or a save that
// fails keeps the panel open.
bool ProjectPanel::CanClose(bool force)
{
    if (!force && IsScriptRunning()) {
        wxMessageBox("A python script is still running", "Busy");
        return false;
    }
    if (m_analysis->IsFileDirty()) {
        const int answer = wxMessageBox("The file was modified. Save it before closing?", "Unsaved file",
                                        wxYES_NO | wxCANCEL | wxICON_QUESTION);
        if (answer == wxCANCEL)
            return false;
        if (answer == wxYES && !Save())
            return false;
    }
    return true;
}

void ProjectPanel::ApplyAnalysisOptions()
{
    m_analysis->SetOptionInt("num_threads", m_app->GetConfig()->ReadLong("Analysis/NumberOfThreads", 0), false);
}

// An exception from the engine ends here as a status message and a false result, so callers have
// one kind of failure to handle.
bool ProjectPanel::LoadProject(const wxString& path)
{
    try {
        return m_analysis->Load(std::filesystem::path(path.utf8_string()));
    } catch (const std::exception& e) {
        wxLogStatus("Could not load project %s: %s", path, wxString::FromUTF8(e.what()));
        return false;
    }
}

void ProjectPanel::CreateViews(const std::set<int>&)
{
}

void ProjectPanel::SetFocus()
{
    if (m_currentView)
        m_currentView->SetFocus();
    else
        wxPanel::SetFocus();
}

// Saves under the file's own path. A file without a path cannot be saved this way, and the false
// result makes CanClose keep the panel open.
bool ProjectPanel::Save()
{
    const auto file = m_analysis->GetFile();
    if (!file || file->GetPath().empty())
        return false;
    return SaveAs(wxString(file->GetPath()));
}

bool ProjectPanel::SaveAs(const wxString&)
{
    NotAvailable("Saving");
    return false;
}

wxString ProjectPanel::GetDefaultDirectory() const
{
    // An empty string means that the file has no place on disk to start from.
    const auto file = m_analysis->GetFile();
    if (!file || file->GetPath().empty())
        return wxString();
    return wxFileName(wxString(file->GetPath())).GetPath();
}

void ProjectPanel::Copy(std::uint64_t, std::uint64_t, int, const std::vector<std::uint8_t>*)
{
    NotAvailable("Copy");
}

void ProjectPanel::MagicSelect(std::uint64_t, std::uint64_t)
{
    NotAvailable("Magic selection");
}

void ProjectPanel::Find(const wxString&, int)
{
    NotAvailable("Find");
}

void ProjectPanel::FindNext()
{
    NotAvailable("Find");
}

void ProjectPanel::FindPrev()
{
    NotAvailable("Find");
}

std::pair<std::uint64_t, std::uint64_t> ProjectPanel::TransformSelection(std::uint64_t, std::uint64_t)
{
    NotAvailable("Transforms");
    return {0, 0};
}

std::pair<std::uint64_t, std::uint64_t> ProjectPanel::TransformAgain(std::uint64_t, std::uint64_t)
{
    NotAvailable("Transforms");
    return {0, 0};
}

View* ProjectPanel::SwitchView(int viewId, bool, bool)
{
    // An id without a view leaves the current view unchanged and returns null, so callers must
    // check the result.
    if (GetView(viewId))
        m_currentView = GetView(viewId);
    return GetView(viewId);
}

// The position is stored in both cases; `post` decides whether the hub hears of it as well.
void ProjectPanel::ViewAs(std::uint64_t address, int, bool, bool post)
{
    m_currentOffset = address;
    if (post)
        PostToHub(NavigationEvent(EVT_LOCATION_CHANGED, GetAnalysisId(), address, address));
}

void ProjectPanel::GotoAddress(std::uint64_t address)
{
    // Passes true for `post`, so such a jump is announced to the hub.
    ViewAs(address, 22, true, true);
}

void ProjectPanel::Goto()
{
    NotAvailable("Goto");
}

std::vector<ProjectPanel::HistoryEntry> ProjectPanel::GetBackHistory() const
{
    std::vector<HistoryEntry> back;
    // Walks down from the entry before m_historyIndex, so the most recent place comes first: an
    // index of 3 gives entries 2, 1 and 0. The test precedes the decrement, so an index of 0 gives
    // an empty list and the unsigned counter is not used after wrapping.
    for (size_t i = m_historyIndex; i-- > 0;)
        back.push_back(m_history[i]);
    return back;
}

void ProjectPanel::GoBack(size_t)
{
    NotAvailable("Navigation history");
}

void ProjectPanel::GoForth(size_t)
{
    NotAvailable("Navigation history");
}

void ProjectPanel::ToggleBookmark(std::uint64_t offset, unsigned number)
{
    NotAvailable("Bookmarks");
}

void ProjectPanel::InteractiveSetImagebase()
{
    NotAvailable("Changing the image base");
}

void ProjectPanel::RunCapa()
{
    NotAvailable("Capa scans");
}

bool ProjectPanel::RunScript(const wxString&)
{
    NotAvailable("Scripts");
    return false;
}

void ProjectPanel::RunTilmarexLookup(const wxString&)
{
    NotAvailable("Similarity lookups");
}

void ProjectPanel::SetupIntelligenceServices()
{
    NotAvailable("Intelligence services");
}

void ProjectPanel::SyncDiffScroll()
{
}
