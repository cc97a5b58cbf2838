// The analysis of one file: its components by tag, its options, its log, its
// callbacks and the run that computes the components.
//
// Locks (none recursive, never two held at once by callers):
// - the annotation mutex guards the component map and the published mapping;
// - the option mutex guards both option maps;
// - the log has its own mutex, so Error may be called with the annotation
//   mutex held.
// Components are published whole: a run computes a new object and swaps it
// into the map, so a reader's shared pointer stays valid and unchanged.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/cost.h"
#include "engine/core/intelservice.h"
#include "engine/core/tag.h"
#include "engine/core/undo.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zefra {

class AnalysisEnvironment;
class File;
class FindPattern;
class MappingAnnotation;
class SelectedRange;
class Transformer;
class ZScript;
struct ProjectContents;

enum AnalysisStatus : std::uint32_t {
    ANALYSIS_SUCCESS = 0,
    ANALYSIS_ERROR = 1, // at least one component failed (see the log)
};

// The message of the entry (code 2) of a computation that ran out of memory.
inline constexpr const char* kOutOfMemoryText = "computation failed: out of memory";

// One log entry. Codes: 1 warning; 2 a component failed; 3 missing
// annotation; 4 bad option; 5 bad input; 0 and others information.
struct AnalysisError {
    int code = 0;
    std::string message;
    Tag tag = 0;
    Address address = 0;

    int GetKind() const { return code; }
    // Codes: 1 a warning, 2 to 5 an error (a failed computation, a bad
    // option, a failed part of a computation); any other code informs.
    bool IsWarning() const { return code == 1; }
    bool IsError() const { return code >= 2 && code <= 5; }
    // Whether a computation failed for want of memory.
    bool IsOutOfMemory() const { return code == 2 && message == kOutOfMemoryText; }
    // "[TAG] message" with " at 0x..." when an address is given.
    std::string ToString() const;
};

// Option values, kinds numbered in this order: 0 boolean, 1 signed 64-bit
// integer, 2 double, 3 text (UTF-8 bytes), 4 wide text.
using OptionValue = std::variant<bool, std::int64_t, double, std::string, std::wstring>;

struct Option {
    OptionValue value;
    bool forced = false;
};

// What a component computation sees while it runs.
class ComputeContext {
public:
    ComputeContext(Analysis& analysis, Tag tag) : m_analysis(analysis), m_tag(tag) {}
    Analysis& GetAnalysis() const { return m_analysis; }
    Tag GetTag() const { return m_tag; }
    // Reports progress 1..254 of this component through the progress callback.
    void Progress(std::uint8_t value);

private:
    Analysis& m_analysis;
    Tag m_tag;
};

// A component computation: builds the component of one tag from the
// components of its dependencies. It runs on one engine thread (on the thread
// that called Run when it uses the interpreter) and returns the new component
// (null: nothing is stored under the tag). Throwing logs code 2 and leaves
// the previous component in place.
struct Computation {
    Tag tag = 0;
    std::vector<Tag> dependencies;
    std::function<std::shared_ptr<Annotation>(ComputeContext&)> compute;
    // Boolean option that switches the computation off ("str_disable"); a
    // switched-off component is dropped from the analysis.
    std::string disableOption;
    // Calls into Python: runs on the thread that called Run (see zefra.h).
    bool usesPython = false;
    // The same, decided when the computation is about to start (its
    // dependencies are done): for a computation that calls into Python only
    // for some content.
    std::function<bool(const Analysis&)> usesPythonWhen;
    // Recomputed on every run, whatever was invalidated ('FILE').
    bool everyRun = false;
    // User state: stored only when the analysis holds nothing under the tag,
    // so that a run never replaces what the user set meanwhile ('SEL').
    bool keepExisting = false;
};

// Process-wide list of computations; each new analysis takes a copy.
// Registering the same tag again replaces the earlier entry.
void RegisterComputation(Computation computation);
std::vector<Computation> GetRegisteredComputations();

class Analysis : public std::enable_shared_from_this<Analysis> {
public:
    using StartedCallback = std::function<void()>;
    using ProgressCallback = std::function<void(std::uint32_t tag, std::uint8_t progress)>;
    using FinishedCallback = std::function<void(AnalysisStatus status)>;

    // Throws std::runtime_error when the file is null or every analysis id
    // is in use. The environment may be null (tests, tools).
    Analysis(std::shared_ptr<File> file, std::shared_ptr<AnalysisEnvironment> environment);
    // An independent copy: a new id, the same file, copies of the options
    // and of the component map (components are shared; they are immutable),
    // no callbacks.
    Analysis(const Analysis& other);
    Analysis& operator=(const Analysis&) = delete;
    ~Analysis();

    // Unique among the live analyses of the process, never 0.
    std::uint16_t GetId() const { return m_id; }
    std::shared_ptr<File> GetFile() const;
    // Replaces the analysed file; every component is invalidated.
    void SetFile(std::shared_ptr<File> file);
    // The current address mapping (never null).
    std::shared_ptr<MappingAnnotation> GetMapping() const;
    std::shared_ptr<AnalysisEnvironment> GetEnvironment() const { return m_environment; }
    // The interpreter of the environment; null without an environment.
    std::shared_ptr<ZScript> GetPyEnv() const;
    // The byte transforms of the environment; null without an environment.
    std::shared_ptr<Transformer> GetTransformer() const;
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    /// How many runs have ended, whatever their status. A run is counted
    /// after its finished callback, and before IsRunning turns false: who
    /// queued a run waits for this count to pass its value from before and
    /// for IsRunning to be false (a queued run not yet started is not
    /// running either).
    std::uint32_t GetFinishedRuns() const { return m_finishedRuns.load(std::memory_order_acquire); }

    // --- lookups -----------------------------------------------------------

    // The intelligence services the lookups of this analysis ask (the
    // application's list, with the user's settings); replaces the list.
    void SetIntelligenceServices(const std::vector<IntelligenceService>& services);
    std::vector<IntelligenceService> GetIntelligenceServices() const;
    // Asks the enabled services about the file at the next Run: a new 'INTL'
    // component with these settings is annotated to be computed (the
    // engine's lookup layer makes it; without one this throws
    // std::runtime_error).
    void CheckIntelligence(bool sslVerify, int timeoutSeconds);

    // --- components by tag -------------------------------------------------

    // The component of T's tag, or a fresh empty one that is not stored.
    template <class T>
    std::shared_ptr<T> GetOrCreate()
    {
        {
            std::lock_guard<std::mutex> lock(m_annotationMutex);
            auto it = m_annotations.find(T::tag);
            if (it != m_annotations.end())
                return std::static_pointer_cast<T>(it->second);
        }
        return MakeComponent<T>(*this);
    }

    // The component of T's tag, or null after logging code 3.
    template <class T>
    std::shared_ptr<T> GetAnnotation()
    {
        std::lock_guard<std::mutex> lock(m_annotationMutex);
        auto it = m_annotations.find(T::tag);
        if (it != m_annotations.end())
            return std::static_pointer_cast<T>(it->second);
        Error(3, "missing annotation", T::tag, 0);
        return {};
    }

    bool HasAnnotation(Tag tag) const;
    // Untyped lookup; null when absent (nothing is logged).
    std::shared_ptr<Annotation> GetAnnotation(Tag tag) const;
    std::unordered_map<Tag, std::shared_ptr<Annotation>> GetAnnotations() const;
    // Stores a component made elsewhere. compute true: it is computed by the
    // next Run (after its dependencies) and published then; false: it is
    // published at once and reported finished.
    void Annotate(std::shared_ptr<Annotation> annotation, bool compute);

    // --- log ---------------------------------------------------------------

    // Logs an entry of the computation of `tag` (0: of none). When a
    // computation runs again its earlier entries go, so that the log tells
    // what the last run of each component said.
    void Error(int code, std::string text, Tag tag, Address address);
    std::vector<AnalysisError> GetLog() const;
    void ClearLog();

    // --- options -----------------------------------------------------------

    void SetOption(const std::string& key, OptionValue value, bool forced);
    void SetOptionBool(const std::string& key, bool value, bool forced);
    void SetOptionInt(const std::string& key, std::int64_t value, bool forced);
    // Always stored forced.
    void SetOptionString(const std::string& key, const std::string& value);
    // Set map, then fallback map, then the default. A stored entry of another
    // kind throws std::bad_variant_access.
    std::int64_t GetOptionInt(const std::string& key, std::int64_t defaultValue) const;
    std::string GetOptionString(const std::string& key, const std::string& defaultValue) const;
    bool GetOptionBool(const std::string& key, bool defaultValue) const;
    void RemoveOption(const std::string& key);
    // The engine's own defaults, consulted after the set map.
    void SetFallbackOption(const std::string& key, OptionValue value);
    // Records the options forced so far as the user's own choices for this
    // file (the analyses switched off when a big file was opened). They hold
    // for the rest of the analysis' life: an unforced set never replaces
    // them (the rule of every forced option), runs keep them, and applying
    // a project file (ApplyProject, Load) sets them again after the file's
    // options. Calling it again records the forced options as they are then;
    // RemoveOption forgets a recorded one. Copies of the analysis keep them.
    void CommitUserFlags();

    // --- callbacks ---------------------------------------------------------
    // Called from engine threads (and from the thread of Select / Bookmark /
    // Annotate). A callback must not wait for the GUI thread.

    void RegisterCB(StartedCallback callback);
    void RegisterCB(ProgressCallback callback);
    void RegisterCB(FinishedCallback callback);
    // Removes the three callbacks; once it returns no callback runs any more
    // (it waits for callbacks running on other threads). Called from within a
    // callback it only stops later calls.
    void ClearAllCallbacks();

    // --- running -----------------------------------------------------------

    // Computes every invalidated component (and those depending on them) on
    // "num_threads" threads (0: one per core), reports 'FILE' and every
    // finished tag with progress 255, and returns when all are done. Two
    // calls on one analysis run one after the other.
    AnalysisStatus Run();
    // Calls `work` on this thread while no run of this analysis is going on
    // and none can start (the run lock is held around it); returns false at
    // once, without calling it, when a run holds the lock. Edits that change
    // the file's bytes go through here: a run reads the bytes on its threads
    // without locks, so it must never see them change under it.
    bool TryWhileIdle(const std::function<void()>& work);
    // The next Run recomputes this tag and everything computed from it.
    void Invalidate(Tag tag);
    // The next Run recomputes everything.
    void Invalidate();
    // Adds a computation to this analysis only (replacing one of the tag).
    void RegisterComputation(Computation computation);
    // Restricts the runs to the components of `tags` and those they depend
    // on, directly or not ('FILE', redone every run, runs too); an empty list
    // lifts the restriction (the default). What lies outside is neither
    // computed nor dropped, and a run without the restriction computes what
    // the restricted ones left out; a component annotated for a run that
    // leaves it out is not computed. Throws std::invalid_argument naming the
    // first tag that no computation of this analysis makes (registered or
    // annotated for the next run), and then changes nothing.
    void RestrictRuns(const std::vector<Tag>& tags);
    // Whether the next run may call into Python: whether one of the
    // computations it would start (under RestrictRuns the wanted ones and
    // those they depend on, else every one) says so, by its registration
    // (usesPython, or usesPythonWhen asked now, of the components as they
    // stand) or by its tag (AddPythonComponentTag, builtins.h). A program
    // with no other use for the interpreter may then leave it unstarted.
    bool RunNeedsPython() const;
    // A wait that each later run makes on its calling thread before the
    // first computation that calls into Python, for a program that starts
    // the interpreter while the analysis runs: `wait` returns once the
    // interpreter has started (or failed to). Empty: no wait.
    void SetPythonWait(std::function<void()> wait);
    // What the last run cost (cost.h): one entry per computation it ran, in
    // the order they ended (failed ones too), then one of tag 0 for the
    // whole run: its wall time, the CPU time of the process meanwhile and
    // the heap bytes its computations held. Empty before the first run;
    // partial while a run goes on.
    std::vector<ComponentCost> GetCosts() const;

    // --- user state ----------------------------------------------------------

    // Makes the range the selection and reports 'SEL' finished.
    void Select(SelectedRange range);
    // Sets bookmark n (0..9) at the address; kNoAddress removes it. Reports
    // 'USBK' finished. Out-of-range numbers are ignored.
    void Bookmark(unsigned n, Address address);

    bool IsFileDirty() const;
    bool IsProjectDirty() const { return m_projectDirty.load(); }
    bool IsDirty() const { return IsFileDirty() || IsProjectDirty(); }
    void SetProjectDirty(bool dirty) { m_projectDirty.store(dirty); }

    // The edits of this analysis and their history (undo.h).
    UndoRedoManager& GetUndoRedoManager() { return m_undo; }

    // --- project file and search (project.cpp, search.cpp) -------------------

    // Writes every user annotation, the bookmarks and the forced options to
    // `path` (an XML file, written beside it and renamed over it). True on
    // success; throws std::runtime_error with the reason otherwise. Clears
    // the project dirty state. May be called during a run.
    bool Save(const std::filesystem::path& path);
    // Reads a project file written by Save: replaces the user annotations
    // and sets its forced options. A missing, damaged or foreign file throws
    // std::runtime_error naming the problem and changes nothing.
    // Load is ReadProject followed by ApplyProject.
    bool Load(const std::filesystem::path& path);
    // The reading half of Load: parses and checks the whole file and builds
    // what it holds, without changing the analysis. Any thread. A project
    // file lies beside the sample it describes, so it is hostile input: it
    // must have the layout Save writes (no unknown or misplaced element, no
    // element where none belongs), and a file whose parse would take more
    // than a small multiple of its size in memory is refused before it is
    // parsed. Throws std::runtime_error naming the problem.
    std::shared_ptr<const ProjectContents> ReadProject(const std::filesystem::path& path);
    // The applying half: replaces the user annotations with what was read
    // and sets the forced options. Contents read for another analysis throw
    // std::invalid_argument.
    void ApplyProject(const ProjectContents& contents);
    // The next run searches the file with the pattern and publishes the
    // matches as 'FIND'; null or an empty pattern clears the results.
    void SearchInFile(std::shared_ptr<FindPattern> pattern);

    // --- reading -------------------------------------------------------------

    // The address as display text: hexadecimal digits of the mapped virtual
    // address, padded to 8 or 16 digits; prefix adds "0x"; region adds the
    // region name ("name:address"). "<none>" for kNoAddress or unmapped.
    std::wstring ppa(Address address, bool prefix = true, bool region = false) const;
    // Little-endian unsigned word of width 1, 2, 4 or 8 at a file offset;
    // std::out_of_range when the file cannot supply it, std::invalid_argument
    // for another width.
    std::uint64_t ReadWord(std::uint64_t offset, unsigned width) const;
    // The report of a template file (engine/report/template.h) as markup
    // text; throws std::runtime_error saying why it cannot be rendered.
    std::wstring RunTemplate(const std::filesystem::path& path);
    // Pointer-sized word (the file type's pointer width) at a file offset.
    std::uint64_t ReadPointer(std::uint64_t offset) const;
    // The entry point's analysis address, or kNoAddress.
    Address GetEntryPoint() const;

private:
    struct CallbackSlot;
    struct RunJob;
    class JobQueue;
    friend class ComputeContext;

    // The steps of Run, in order.
    std::vector<RunJob> TakeJobs(std::set<Tag>& changed);
    void DropSwitchedOff(std::vector<RunJob>& jobs, std::set<Tag>& changed);
    void SkipUnwanted(std::vector<RunJob>& jobs);
    static void SpreadChanges(std::vector<RunJob>& jobs, std::set<Tag>& changed);
    std::size_t RunThreadCount(std::size_t waiting);
    bool Execute(RunJob& job);
    // Removes the log entries of `tag` (a computation about to run again).
    void DropLog(Tag tag);

    void InvokeStarted();
    void InvokeProgress(Tag tag, std::uint8_t progress);
    void InvokeFinished(AnalysisStatus status);
    void Publish(Tag tag, std::shared_ptr<Annotation> annotation, bool onlyIfAbsent);
    void Drop(Tag tag);
    void Initialise();

    // Declaration order of the lookup members follows the engine header.
    mutable std::mutex m_annotationMutex;
    mutable std::mutex m_optionMutex;
    std::unordered_map<Tag, std::shared_ptr<Annotation>> m_annotations;
    std::unordered_map<std::string, Option> m_fallbackOptions;
    std::unordered_map<std::string, Option> m_setOptions;
    std::unordered_map<std::string, OptionValue> m_userFlags; // CommitUserFlags

    std::uint16_t m_id = 0;
    std::shared_ptr<AnalysisEnvironment> m_environment;
    std::shared_ptr<File> m_file;                   // guarded by m_annotationMutex
    std::shared_ptr<MappingAnnotation> m_mapping;   // guarded by m_annotationMutex

    mutable std::mutex m_logMutex;
    std::vector<AnalysisError> m_log;

    std::unique_ptr<CallbackSlot> m_callbacks;

    std::mutex m_runMutex;                          // serialises Run
    mutable std::mutex m_stateMutex;                // guards the members below
    std::vector<Computation> m_computations;
    std::set<Tag> m_computed;                       // computed at least once
    std::set<Tag> m_invalidated;                    // to recompute at the next run
    bool m_invalidAll = false;
    std::unordered_map<Tag, std::shared_ptr<Annotation>> m_pending; // Annotate(x, true)
    mutable std::mutex m_servicesMutex;
    std::vector<IntelligenceService> m_services; // guarded by m_servicesMutex
    std::vector<ComponentCost> m_costs;             // of the last run
    std::set<Tag> m_wanted;                         // RestrictRuns; empty: every component
    std::function<void()> m_pythonWait;             // SetPythonWait

    std::mutex m_userMutex;                         // serialises Select / Bookmark
    std::atomic<bool> m_running{false};
    std::atomic<std::uint32_t> m_finishedRuns{0};
    std::atomic<bool> m_projectDirty{false};

    UndoRedoManager m_undo{*this};
};

} // namespace zefra
