// The workspace of one open file: its analysis, its views and the commands
// that act on them.
#pragma once

#include <wx/panel.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace zefra {
class Analysis;
class FindPattern;
}
class DisasmApp;
class MultiProjectsPanel;
class View;

class ProjectPanel : public wxPanel
{
public:
    // Sentinel of "no current offset".
    static constexpr std::uint64_t NoOffset = ~std::uint64_t(0);

    struct HistoryEntry
    {
        std::uint64_t address;
        int viewId;
    };

    // Builds the workspace in `tab`, registers the analysis' three callbacks
    // (they only queue hub events) and binds its hub handlers.
    ProjectPanel(DisasmApp* app, std::shared_ptr<zefra::Analysis> analysis, MultiProjectsPanel* tab,
                 ProjectPanel* parentProject, const wxPoint& pos = wxDefaultPosition, bool createFirstView = true,
                 bool show = true);
    ~ProjectPanel() override;

    const std::shared_ptr<zefra::Analysis>& GetAnalysis() const { return m_analysis; }
    std::uint16_t GetAnalysisId() const;
    MultiProjectsPanel* GetTab() const { return m_tab; }
    ProjectPanel* GetParentProject() const { return m_parentProject; }
    ProjectPanel* GetPartner() const { return m_partner; }
    void SetPartner(ProjectPanel* partner) { m_partner = partner; }

    // The view in front, or null; views by id (1-21).
    View* GetCurrentView() const { return m_currentView; }
    View* GetView(int viewId) const;
    int GetCurrentViewId() const;
    // Whether a script of this workspace is running.
    bool IsScriptRunning() const;

    std::uint64_t GetCurrentOffset() const { return m_currentOffset; }
    std::uint64_t GetCursorAddress() const { return m_cursorAddress; }
    int GetCharset() const;
    // Per-tag step timings in milliseconds; tag 0 holds the whole run.
    // A copy, since engine threads write them while a run goes on.
    std::map<std::uint32_t, std::uint32_t> GetTimings() const;
    const std::vector<HistoryEntry>& GetHistory() const { return m_history; }
    size_t GetHistoryIndex() const { return m_historyIndex; }

    // Asks about unsaved changes; with `force` false also refuses while a
    // script runs. True when the workspace may close.
    bool CanClose(bool force);
    // Copies the analysis settings into the analysis' options, unforced.
    void ApplyAnalysisOptions();
    bool LoadProject(const wxString& path);
    // Creates the views whose ids are in the set; empty: every missing view.
    void CreateViews(const std::set<int>& viewIds);
    void SetFocus() override;
    bool Save();
    bool SaveAs(const wxString& path);
    wxString GetDefaultDirectory() const;
    void Copy(std::uint64_t start, std::uint64_t size, int format, const std::vector<std::uint8_t>* mask = nullptr);
    void MagicSelect(std::uint64_t start, std::uint64_t size);
    void Find(const wxString& initialText, int kindMask);
    void FindNext();
    void FindPrev();
    std::pair<std::uint64_t, std::uint64_t> TransformSelection(std::uint64_t start, std::uint64_t size);
    std::pair<std::uint64_t, std::uint64_t> TransformAgain(std::uint64_t start, std::uint64_t size);
    View* SwitchView(int viewId, bool post, bool show);
    void ViewAs(std::uint64_t address, int viewId, bool record, bool post);
    void GotoAddress(std::uint64_t address);
    void Goto();
    std::vector<HistoryEntry> GetBackHistory() const;
    void GoBack(size_t n);
    void GoForth(size_t n);
    void ToggleBookmark(std::uint64_t offset, unsigned number);
    void InteractiveSetImagebase();
    void RunCapa();
    bool RunScript(const wxString& scriptName);
    void RunTilmarexLookup(const wxString& provider);
    void SetupIntelligenceServices();
    void SyncDiffScroll();

    // Engine callbacks; they run on engine threads and only queue events.
    void OnAnalysisStarted();
    void OnAnnotationProgress(std::uint32_t tag, std::uint8_t progress);
    void OnAnalysisFinished(int status);

private:
    void RegisterCallbacks();
    void NotAvailable(const wxString& what) const;

    DisasmApp* m_app;
    std::shared_ptr<zefra::Analysis> m_analysis;
    MultiProjectsPanel* m_tab;
    ProjectPanel* m_parentProject;
    ProjectPanel* m_partner = nullptr;
    View* m_currentView = nullptr;
    std::map<int, View*> m_views;
    std::uint64_t m_currentOffset = NoOffset;
    std::uint64_t m_cursorAddress = 0;
    // Progress of the current run, written by the engine's threads.
    mutable std::mutex m_progressMutex;
    std::unordered_map<std::uint32_t, std::uint8_t> m_progress;
    std::uint32_t m_progressTotal = 0;
    std::uint8_t m_lastOverall = 0;
    std::int64_t m_runStart = 0;
    std::map<std::uint32_t, std::int64_t> m_startTimes;
    std::map<std::uint32_t, std::uint32_t> m_timings;
    std::uint64_t m_fileSize = 0;
    std::vector<HistoryEntry> m_history;
    size_t m_historyIndex = 0;
    wxWindow* m_placeholder = nullptr;
};
