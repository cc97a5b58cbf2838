// The script editor view: a Python editor, a column of tool buttons with a
// progress gauge, and an output pane. The user writes or loads a script,
// saves it and runs it against the workspace's analysis; the output pane
// also lists the analysis log whenever the analysis finishes, and addresses
// and links printed into it can be clicked.
//
// A run executes the editor's text as a file on a worker thread that holds
// the interpreter lock (and Python's global lock) for its whole body. The
// script sees two globals: `analysis` and `gui`, the run's GuiBindings as the
// Python class quorix.UI. What the worker produces (output, progress, a
// navigation) waits in the bindings' queue, which a 100 ms timer on the GUI
// thread drains into the pane; what only the GUI thread may do (a message
// box, the cursor, the settings) is forwarded to it while the worker waits
// with Python's global lock released.
//
// Files: scriptedit.cpp (the view, its commands, links, log and colours),
// scriptrun.cpp (launch, worker, flush, stop and completion),
// guibindings.cpp (GuiBindings and the Python module's ViewId and UI).
#pragma once

#include "gui/views/view.h"

#include <wx/stopwatch.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pybind11 {
class module_;
}
namespace zefra {
class Analysis;
class Annotation;
class File;
class ZScript;
}
class AnalysisEvent;
class BinaryMarkupEditor;
class PythonInterrupt;
class ScriptEdit;
class wxBitmapButton;
class wxGauge;
class wxStyledTextCtrl;
class wxStyledTextEvent;
class wxThreadEvent;
class wxTimer;
class wxTimerEvent;

/// One piece of script output waiting for the next flush.
struct OutputChunk {
    std::wstring text;
    /// A markup of the output pane; 0 is the pane's default look.
    std::uint8_t markup = 0;
    /// The text holds markup tags to interpret.
    bool formatted = false;
};

/// The state one run shares between its worker and the GUI thread; scripts
/// see it as `gui` (quorix.UI). Built on the GUI thread at launch; the view
/// holds it until the run's completion, the worker for its body, and Python
/// for as long as a script keeps `gui`. Once the run has ended every call
/// from Python raises RuntimeError.
class GuiBindings : public std::enable_shared_from_this<GuiBindings>
{
public:
    /// For a run of `view` (GUI thread): copies the analysis' annotations,
    /// which stay alive until End, and the pane's markup ids.
    explicit GuiBindings(ScriptEdit* view);
    ~GuiBindings();

    /// Queues one chunk (any thread).
    void AppendOutput(std::wstring text, bool formatted, std::uint8_t markup);
    /// On the GUI thread, the flush: progress, queued output (one display
    /// update) and the pending navigation. On any other thread, CheckStop.
    void Idle();

    /// GUI thread: asks the script to stop. Every later stop check throws,
    /// and the worker gets "Script stopped by user" raised at its next Python
    /// instruction without the GUI thread waiting for anything.
    void RequestStop();
    bool IsStopRequested() const { return m_stopRequested; }
    /// Throws std::runtime_error "Script stopped by user" once a stop was
    /// requested.
    void CheckStop() const;

    /// The progress rule: the first value of the run, or one greater than
    /// the current value, is taken and marked pending; others are ignored.
    void SetProgress(std::uint32_t value);
    /// Records a navigation for the next flush, replacing a pending one.
    void SetPendingGoto(std::uint64_t address, int viewId);
    /// The buffer to open as a new workspace after a run that was not
    /// stopped; each call replaces the previous one.
    void SetFileToOpen(std::shared_ptr<zefra::File> file);
    std::shared_ptr<zefra::File> GetFileToOpen() const;

    /// The analysis of the run, for `select` on the worker; null once ended.
    std::shared_ptr<zefra::Analysis> GetAnalysis() const;
    /// Stops Python code of the worker (Enter and Leave on the worker).
    const std::shared_ptr<PythonInterrupt>& GetInterrupt() const { return m_interrupt; }

    /// Runs `request` on the GUI thread and returns when it has run. Call on
    /// the worker with Python's global lock held: it is released while
    /// waiting. Throws std::runtime_error when the run ends first (the view
    /// closed, or the run completed and a kept `gui` is used).
    void CallOnGuiThread(const std::function<void()>& request);
    /// Queues `event` to the view (taking ownership); dropped once the view
    /// is detached.
    void QueueToView(wxEvent* event);
    /// The run is over (GUI thread): the view is detached, waiting requests
    /// fail, the annotations and the file to open are released, and every
    /// later call from Python raises RuntimeError.
    void End();
    bool HasEnded() const { return m_ended; }
    /// Throws std::runtime_error when the run has ended.
    void CheckAlive() const;

    /// The worker's hold of the interpreter lock for the length of the run
    /// (null afterwards); set and read on the worker only.
    void AttachInterpreterLock(std::unique_lock<std::recursive_mutex>* lock);
    /// Worker, Python's global lock released: lets go of the interpreter
    /// lock so that analyses and other Python work go on while the script
    /// waits, and takes it back when it goes out of scope (waiting for it,
    /// as no Python code of the run may go on without it). Does nothing on
    /// another thread: a thread the script started holds no such lock.
    class InterpreterPause
    {
    public:
        explicit InterpreterPause(GuiBindings& bindings);
        ~InterpreterPause();
        InterpreterPause(const InterpreterPause&) = delete;
        InterpreterPause& operator=(const InterpreterPause&) = delete;

    private:
        std::unique_lock<std::recursive_mutex>* m_lock = nullptr;
    };

    /// The view while attached; GUI thread only.
    ScriptEdit* GetView() const { return m_view; }
    std::uint8_t GetNormalMarkup() const { return m_normalMarkup; }
    std::uint8_t GetErrorMarkup() const { return m_errorMarkup; }
    /// Whether `print` interprets markup tags when no `format` is given.
    bool GetDefaultFormat() const { return m_defaultFormat; }

private:
    ScriptEdit* m_view; // guarded by m_viewMutex for QueueToView
    mutable std::mutex m_viewMutex;
    std::shared_ptr<zefra::Analysis> m_analysis;
    std::unordered_map<std::uint32_t, std::shared_ptr<zefra::Annotation>> m_annotations;
    std::shared_ptr<PythonInterrupt> m_interrupt;
    std::uint8_t m_normalMarkup = 0;
    std::uint8_t m_errorMarkup = 0;
    const bool m_defaultFormat = true;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_ended{false};
    // The worker's own: its thread and its hold of the interpreter lock.
    std::thread::id m_worker;
    std::unique_lock<std::recursive_mutex>* m_interpreterLock = nullptr;

    mutable std::mutex m_mutex; // guards the members below
    bool m_progressPending = false;
    bool m_progressGiven = false;
    std::uint32_t m_progress = 0;
    std::vector<OutputChunk> m_queue;
    std::uint64_t m_gotoAddress = std::uint64_t(-1);
    int m_gotoView = 22;
    std::shared_ptr<zefra::File> m_fileToOpen;
    std::condition_variable m_answered; // a forwarded request ran, or End
};

/// Registers quorix.ViewId (exported into the module) and quorix.UI on the
/// application's module; called with Python's global lock held.
void DefineGuiBindings(pybind11::module_& module);

class ScriptEdit : public View
{
public:
    ScriptEdit(ViewHost* workspace, wxWindow* parent);
    /// A running script is asked to stop and waited for a short while; one
    /// that does not end is left to finish on its own, detached from the
    /// view. The temporary file goes in every case.
    ~ScriptEdit() override;

    /// Loads a Python file into the editor and runs it; false when the file
    /// is missing ("File does not exist"), cannot be read, the user kept an
    /// unsaved script, or the run was refused.
    bool RunScriptFile(const wxString& path);
    /// Lets the user pick a script in the script lister, loads it and runs
    /// it unless only loading was asked; false when nothing was loaded or
    /// the run was refused. An unsaved script in the editor is asked about
    /// before it is replaced.
    bool LoadFromScriptLister();
    /// Whether the editor holds typed text that no file has (a blank script
    /// counts as nothing).
    bool HoldsUnsavedScript() const;
    /// Starts a run of the editor's text; true when a run started.
    /// `fromFile`: the run ends scrolled to the top of the output.
    bool LaunchScript(bool fromFile);
    bool IsRunning() const { return m_running; }

    /// Shows or hides the editor and the output pane and lays out.
    void ShowPanes(bool source, bool output);
    /// Inserts a snippet at the editor's caret (showing and focusing the
    /// editor) and puts the caret behind it.
    void InsertSnippet(const wxString& snippet);
    /// Gives the keyboard focus to the output pane.
    void FocusOutput();

    wxStyledTextCtrl* GetEditor() const { return m_editor; }
    BinaryMarkupEditor* GetOutput() const { return m_output; }
    wxGauge* GetGauge() const { return m_gauge; }
    const wxString& GetScriptPath() const { return m_scriptPath; }
    /// The output pane's markup id of a name registered by OnThemeChanged
    /// ("normal", "error", "warning", "odd", "info", "clean", "ea", "va",
    /// "fa", "rva", "url"); 0 for another name.
    std::uint8_t GetMarkupId(const std::string& name) const;
    /// The bindings of the running script; null between runs.
    const std::shared_ptr<GuiBindings>& GetBindings() const { return m_bindings; }

    // View
    bool Copy() override;
    bool Paste() override;
    bool Undo() override;
    bool Redo() override;
    bool Save() override;
    bool SelectAll() override;
    bool Export() override;
    wxString GetStatusText() const override;
    void SetFocus() override;
    bool Show(bool show = true) override;
    /// Made after a run ended, the console lists that run's log.
    void ShowFinishedResults() override;

private:
    friend class GuiBindings;

    // scriptedit.cpp
    void CreateTools();
    void SetUpEditor();
    void SetInitialText();
    void OnBlankScript(wxCommandEvent& event);
    void OnSaveScript(wxCommandEvent& event);
    /// Saves the editor's text (asking a path for a new buffer); false when
    /// cancelled or failed.
    bool SaveScript();
    /// Before the editor's text is replaced: asks about an unsaved script
    /// (Yes saves it, No drops it); false when it is to stay.
    bool ConfirmReplaceScript();
    void SaveOutput(wxCommandEvent& event);
    void OnLoadFromLister(wxCommandEvent& event);
    void OnModified(wxStyledTextEvent& event);
    void OnMarginClick(wxStyledTextEvent& event);
    void OnToggleSource(wxCommandEvent& event);
    void OnToggleOutput(wxCommandEvent& event);
    void OnThemeChanged(wxCommandEvent& event);
    void ApplyTheme();
    void OnAnalysisFinished(AnalysisEvent& event);
    /// Loads a file into the editor and clears the change marks; false when
    /// the editor could not load it.
    bool LoadFile(const wxString& path);

    // scriptrun.cpp
    /// What the worker gets, moved into its thread.
    struct RunRecord {
        std::shared_ptr<GuiBindings> bindings;
        std::shared_ptr<zefra::ZScript> interpreter;
        std::shared_ptr<zefra::Analysis> analysis;
        std::filesystem::path scriptPath;
        std::wstring fileName;
        bool fromFile = false;
        /// Set by the worker as its very last step.
        std::shared_ptr<std::atomic<bool>> done;
    };
    static void RunScriptThread(RunRecord record);
    void OnRunScript(wxCommandEvent& event);
    void OnFlushTimer(wxTimerEvent& event);
    void OnScriptFinished(wxThreadEvent& event);
    /// Writes the editor's text to a new temporary file in the user data
    /// folder; false (after telling the user) when it cannot.
    bool WriteTemporaryFile();
    /// Stops and forgets a run whose view goes away (the destructor).
    void AbandonRun();

    wxStyledTextCtrl* m_editor = nullptr;
    wxWindow* m_tools = nullptr;
    wxGauge* m_gauge = nullptr;
    BinaryMarkupEditor* m_output = nullptr;
    wxBitmapButton* m_saveButton = nullptr;
    wxBitmapButton* m_runButton = nullptr;
    std::unordered_map<std::string, std::uint8_t> m_markups;
    wxString m_scriptPath;
    bool m_sourceShown = true;
    bool m_outputShown = true;
    bool m_outputHadFocus = false;
    int m_lineCount = 0;

    // The run (scriptrun.cpp).
    bool m_running = false;
    std::shared_ptr<GuiBindings> m_bindings;
    std::thread m_worker;
    std::shared_ptr<std::atomic<bool>> m_workerDone;
    std::unique_ptr<wxTimer> m_flushTimer;
    wxStopWatch m_stopwatch;
    wxString m_runPath;
    wxString m_tempPath;

    wxDECLARE_EVENT_TABLE();
};
