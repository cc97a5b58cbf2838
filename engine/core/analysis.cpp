/*
 * Keeps the state of an analysis (file, mapping, components, options, log and callbacks) and the
 * process-wide registry of computations, which each new analysis copies when it is constructed.
 * Components become visible through Publish, which swaps a shared pointer under m_annotationMutex,
 * so readers keep the object they fetched even after it is replaced. Annotate, Select and Bookmark
 * publish first, then mark the tag as computed, then report progress 255. Options, log, run state
 * and callbacks have a mutex each. The registry fills itself on first use through EnsureBuiltins,
 * which needs SetBuiltinInstaller to have been called before.
 */
#include "engine/core/analysis.h"

#include "engine/core/builtins.h"
#include "engine/core/chunkedlist.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/user.h"

#include <algorithm>
#include <bitset>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <new>
#include <stdexcept>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zefra {

namespace {

// ---- allocator --------------------------------------------------------------

// The analyses build large arrays that live only while a component runs
// (instructions being collected, references before they are sorted, the
// slices of threaded scans). glibc raises its mmap threshold to the size of
// each such array once it is freed, so the next ones come from the arenas
// and, freed, stay there, resident and too scattered to serve the next
// large array: the peak grows by them. Fixed thresholds (kOwnMappingBytes)
// give arrays from this size on their own mappings, returned to the system
// when freed, and trim the arenas' tops beyond it. Set once, when the first
// analysis is made; a user who tunes the allocator through GLIBC_TUNABLES
// keeps that. The whole analysis of a 99 MB executable peaks about 150 MB
// lower for it; 256 KB gained little more and cost a tenth more time in
// mapping and freeing, 4 MB kept less.
constexpr int kAllocatorThreshold = static_cast<int>(kOwnMappingBytes);

void TuneAllocator()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        // Any glibc.malloc. entry in the variable turns off both settings below, not just the one
        // it names.
        if (tunables && std::strstr(tunables, "glibc.malloc."))
            return;
        mallopt(M_MMAP_THRESHOLD, kAllocatorThreshold);
        mallopt(M_TRIM_THRESHOLD, kAllocatorThreshold);
    });
#endif
}

// ---- analysis ids -----------------------------------------------------------

std::mutex g_idMutex;
// One bit per 16-bit value. Id 0 is never handed out, because the counter starts at 1 and goes
// from 65535 back to 1.
std::bitset<65536> g_idsInUse;
std::uint32_t g_nextId = 1;

// The search goes on behind the id handed out last, so a released id is not reused until the
// counter has come round to it again.
std::uint16_t AllocateId()
{
    std::lock_guard<std::mutex> lock(g_idMutex);
    // 65,535 tries look at each id from 1 to 65535 exactly once, wherever the counter stands.
    for (std::uint32_t tries = 0; tries < 65535; ++tries) {
        const std::uint32_t id = g_nextId;
        g_nextId = g_nextId == 65535 ? 1 : g_nextId + 1;
        if (!g_idsInUse.test(id)) {
            g_idsInUse.set(id);
            return static_cast<std::uint16_t>(id);
        }
    }
    throw std::runtime_error("every analysis id is in use");
}

void ReleaseId(std::uint16_t id)
{
    std::lock_guard<std::mutex> lock(g_idMutex);
    g_idsInUse.reset(id);
}

// ---- computation registry -------------------------------------------------

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers hold RegistryMutex while they use the reference. As a local static the list is created
// on first use, so it exists even for a registration made during the start-up of another source
// file.
std::vector<Computation>& Registry()
{
    static std::vector<Computation> registry;
    return registry;
}

// A replaced computation keeps its place in the list, so a tag occurs once and the order of the
// others does not change. The caller holds the lock that guards the list.
void AddOrReplace(std::vector<Computation>& list, Computation computation)
{
    for (auto& c : list) {
        if (c.tag == computation.tag) {
            c = std::move(computation);
            return;
        }
    }
    list.push_back(std::move(computation));
}

// The analyses whose callbacks this thread is inside of (for ClearAllCallbacks
// called from within a callback), innermost first: a list through the frames
// of CallbackSlot::Invoke. Plain pointers, so that a thread's first callback
// registers no destructor of a thread-local object, which waits for the
// dynamic loader while another thread loads a library (the first digest, the
// first Yara rule set), and so held up each new thread of a run.
struct CallbackFrame {
    // Used only for comparison, never dereferenced.
    const void* owner;
    const CallbackFrame* outer;
};
// Points into the stack of a running Invoke and is null when this thread is in no callback.
thread_local const CallbackFrame* t_innermostCallback = nullptr;

bool InsideCallbackOf(const void* owner)
{
    // The whole chain is searched, not just its head: if a callback of analysis A triggers one of
    // analysis B, code in there that clears A's callbacks is still found to be inside A.
    for (const CallbackFrame* frame = t_innermostCallback; frame; frame = frame->outer)
        if (frame->owner == owner)
            return true;
    return false;
}

constexpr std::size_t kMaxLogEntries = 10000;

} // namespace

void AddBuiltinComputation(Computation computation)
{
    std::lock_guard<std::mutex> lock(RegistryMutex());
    AddOrReplace(Registry(), std::move(computation));
}

// Changes this analysis' own list; the registry and other analyses keep theirs. The tag is marked
// as invalidated under the same lock, so no thread holding it finds the new computation without
// the mark.
void Analysis::RegisterComputation(Computation computation)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_invalidated.insert(computation.tag);
    AddOrReplace(m_computations, std::move(computation));
}

namespace {
std::atomic<BuiltinInstaller> g_builtinInstaller{nullptr};
} // namespace

void SetBuiltinInstaller(BuiltinInstaller installer)
{
    // The release store pairs with the acquire load in EnsureBuiltins. Once an installer has run
    // to its end, setting another has no effect.
    g_builtinInstaller.store(installer, std::memory_order_release);
}

// Built-ins go in first, so that a later registration of the same tag wins.
// An installer that throws is called again by the next caller.
void EnsureBuiltins()
{
    static std::atomic<bool> installed{false};
    static std::mutex mutex;
    if (installed.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have finished the installation while this one waited for the mutex.
    if (installed.load(std::memory_order_relaxed))
        return;
    const BuiltinInstaller installer = g_builtinInstaller.load(std::memory_order_acquire);
    // The flag stays unset here, so an installer that is set later still gets its turn.
    if (!installer)
        return;
    // The installer runs with the mutex held. It has to register through AddBuiltinComputation:
    // RegisterComputation, GetRegisteredComputations and the other functions that call
    // EnsureBuiltins would lock the same mutex again on this thread.
    installer();
    installed.store(true, std::memory_order_release);
}

namespace {
std::atomic<TemplateRenderer> g_templateRenderer{nullptr};
std::atomic<IntelligenceCheckFactory> g_intelligenceFactory{nullptr};

std::mutex& PythonTagsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::set<Tag>& PythonTags()
{
    static std::set<Tag> tags;
    return tags;
}
} // namespace

// Does not call EnsureBuiltins, unlike the query below, so the installer itself can add tags.
void AddPythonComponentTag(Tag tag)
{
    std::lock_guard<std::mutex> lock(PythonTagsMutex());
    PythonTags().insert(tag);
}

bool IsPythonComponentTag(Tag tag)
{
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(PythonTagsMutex());
    return PythonTags().count(tag) != 0;
}

void SetIntelligenceCheckFactory(IntelligenceCheckFactory factory)
{
    g_intelligenceFactory.store(factory, std::memory_order_release);
}

IntelligenceCheckFactory GetIntelligenceCheckFactory()
{
    EnsureBuiltins();
    return g_intelligenceFactory.load(std::memory_order_acquire);
}

void Analysis::SetIntelligenceServices(const std::vector<IntelligenceService>& services)
{
    std::lock_guard<std::mutex> lock(m_servicesMutex);
    m_services = services;
}

std::vector<IntelligenceService> Analysis::GetIntelligenceServices() const
{
    std::lock_guard<std::mutex> lock(m_servicesMutex);
    return m_services;
}

// Only queues the check: with compute set, Annotate stores the component as pending and returns,
// so no result is there yet when this method ends.
void Analysis::CheckIntelligence(bool sslVerify, int timeoutSeconds)
{
    const IntelligenceCheckFactory factory = GetIntelligenceCheckFactory();
    if (!factory)
        throw std::runtime_error("intelligence lookups are not part of this engine");
    Annotate(factory(*this, sslVerify, timeoutSeconds), true);
}

void SetTemplateRenderer(TemplateRenderer renderer)
{
    g_templateRenderer.store(renderer, std::memory_order_release);
}

std::wstring Analysis::RunTemplate(const std::filesystem::path& path)
{
    EnsureBuiltins();
    // Loaded once into a local, so the null test and the call see the same function even if
    // another thread replaces it in between.
    const TemplateRenderer renderer = g_templateRenderer.load(std::memory_order_acquire);
    if (!renderer)
        throw std::runtime_error("report templates are not part of this engine");
    return renderer(*this, path);
}

// Reaches only analyses constructed later, since each copies the registry in its constructor. Use
// Analysis::RegisterComputation for one that already exists.
void RegisterComputation(Computation computation)
{
    EnsureBuiltins();
    AddBuiltinComputation(std::move(computation));
}

std::vector<Computation> GetRegisteredComputations()
{
    EnsureBuiltins();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry();
}

// Tag 0 leaves out the bracketed prefix, and address 0 or kNoAddress leaves out the suffix.
// Address 0x401000 adds " at 0x401000"; the longest suffix, with 16 digits, takes 23 of the 32
// characters including the terminator.
std::string AnalysisError::ToString() const
{
    std::string out;
    if (tag != 0)
        out += "[" + TagToString(tag) + "] ";
    out += message;
    if (address != 0 && address != kNoAddress) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " at 0x%llX", static_cast<unsigned long long>(address));
        out += buf;
    }
    return out;
}

void ComputeContext::Progress(std::uint8_t value)
{
    // 255 is reserved for "published"; the run reports it itself.
    m_analysis.InvokeProgress(m_tag, std::min<std::uint8_t>(value, 254));
}

// ---- callbacks --------------------------------------------------------------

struct Analysis::CallbackSlot {
    std::mutex mutex;
    std::condition_variable idle;
    // Counts the calls now running, of all three kinds and on all threads. ClearAllCallbacks waits
    // until it is 0.
    int active = 0;
    // Shared pointers let Invoke hold the function it is calling, so replacing or clearing it
    // meanwhile does not destroy it under the call.
    std::shared_ptr<StartedCallback> started;
    std::shared_ptr<ProgressCallback> progress;
    std::shared_ptr<FinishedCallback> finished;

    // Takes its copy of the function under the lock but calls it without, so that a callback can
    // itself register or clear callbacks. A slot that is unset or holds an empty function is
    // skipped.
    template <class F, class... Args>
    void Invoke(const void* owner, std::shared_ptr<F> CallbackSlot::*member, Args... args)
    {
        std::shared_ptr<F> fn;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fn = this->*member;
            if (!fn || !*fn)
                return;
            // Counted in the same locked section that copied the function. Otherwise
            // ClearAllCallbacks could see 0 in between and return just before the call starts.
            ++active;
        }
        const CallbackFrame frame{owner, t_innermostCallback};
        t_innermostCallback = &frame;
        try {
            (*fn)(args...);
        } catch (...) {
            // A callback must not break the run; its failure is its own.
        }
        // Also reached after a callback that threw, because the exception ends in the handler
        // above. Without it the thread's pointer would refer to a frame that is gone.
        t_innermostCallback = frame.outer;
        std::lock_guard<std::mutex> lock(mutex);
        --active;
        // Sent while the mutex is still held, so a waiting ClearAllCallbacks can return, and its
        // caller destroy the analysis, only after the notification is done.
        idle.notify_all();
    }
};

void Analysis::InvokeStarted()
{
    m_callbacks->Invoke(this, &CallbackSlot::started);
}

void Analysis::InvokeProgress(Tag tag, std::uint8_t progress)
{
    m_callbacks->Invoke(this, &CallbackSlot::progress, tag, progress);
}

void Analysis::InvokeFinished(AnalysisStatus status)
{
    m_callbacks->Invoke(this, &CallbackSlot::finished, status);
}

// There is one callback of each kind, and registering another replaces it. A call already running
// finishes with the old function.
void Analysis::RegisterCB(StartedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacks->mutex);
    m_callbacks->started = std::make_shared<StartedCallback>(std::move(callback));
}

void Analysis::RegisterCB(ProgressCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacks->mutex);
    m_callbacks->progress = std::make_shared<ProgressCallback>(std::move(callback));
}

void Analysis::RegisterCB(FinishedCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbacks->mutex);
    m_callbacks->finished = std::make_shared<FinishedCallback>(std::move(callback));
}

void Analysis::ClearAllCallbacks()
{
    // The pointers go first, so no new call can start with the old functions while the wait below
    // lets the running ones finish.
    std::unique_lock<std::mutex> lock(m_callbacks->mutex);
    m_callbacks->started.reset();
    m_callbacks->progress.reset();
    m_callbacks->finished.reset();
    // Called from within one of this analysis' callbacks, waiting could
    // deadlock (on itself, or on another callback clearing at the same time):
    // then only later calls are stopped.
    if (InsideCallbackOf(this))
        return;
    // The wait gives up the mutex, which Invoke needs in order to lower the count.
    m_callbacks->idle.wait(lock, [&] { return m_callbacks->active == 0; });
}

// ---- construction -----------------------------------------------------------

Analysis::Analysis(std::shared_ptr<File> file, std::shared_ptr<AnalysisEnvironment> environment)
    : m_environment(std::move(environment)), m_file(std::move(file)),
      m_callbacks(std::make_unique<CallbackSlot>())
{
    // Tested before an id is taken, so there is nothing to give back.
    if (!m_file)
        throw std::runtime_error("no file to analyse");
    TuneAllocator();
    m_id = AllocateId();
    m_computations = GetRegisteredComputations();
    try {
        Initialise();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the id has to be
        // released here.
        ReleaseId(m_id);
        throw;
    }
}

// Takes the locks of the other analysis one after another, never two at once, so each group is
// consistent in itself. Annotations, file and mapping are shared by pointer, not duplicated, while
// later changes to either analysis' tables do not show in the other. Callbacks are not taken over:
// the copy starts with an empty slot.
Analysis::Analysis(const Analysis& other)
    : std::enable_shared_from_this<Analysis>(), m_callbacks(std::make_unique<CallbackSlot>())
{
    {
        std::lock_guard<std::mutex> lock(other.m_annotationMutex);
        m_annotations = other.m_annotations;
        m_file = other.m_file;
        m_mapping = other.m_mapping;
    }
    {
        std::lock_guard<std::mutex> lock(other.m_optionMutex);
        m_fallbackOptions = other.m_fallbackOptions;
        m_setOptions = other.m_setOptions;
        m_userFlags = other.m_userFlags;
    }
    {
        std::lock_guard<std::mutex> lock(other.m_logMutex);
        m_log = other.m_log;
    }
    m_services = other.GetIntelligenceServices();
    {
        std::lock_guard<std::mutex> lock(other.m_stateMutex);
        m_computations = other.m_computations;
        m_computed = other.m_computed;
        m_invalidated = other.m_invalidated;
        m_invalidAll = other.m_invalidAll;
        m_wanted = other.m_wanted;
    }
    m_environment = other.m_environment;
    m_projectDirty.store(other.m_projectDirty.load());
    // Comes last, so an exception in one of the steps above cannot leave an id marked as used.
    m_id = AllocateId();
}

Analysis::~Analysis()
{
    ReleaseId(m_id);
}

void Analysis::Initialise()
{
    // The file type is read before any run; the mapping is never null. The
    // first run keeps this type unless the file's bytes or the forcing
    // options changed meanwhile.
    auto fileType = std::make_shared<FileType>(*this);
    auto mapping = std::make_shared<MappingAnnotation>(*this);
    mapping->MapFileType(*fileType);
    // Locked only now because both objects were handed this analysis while being built, and its
    // getters take the same mutex.
    std::lock_guard<std::mutex> lock(m_annotationMutex);
    m_annotations[FileType::tag] = fileType;
    // Stored here but not under its tag in m_annotations, so GetMapping already has an answer
    // while this method has published no mapping component.
    m_mapping = mapping;
}

std::shared_ptr<File> Analysis::GetFile() const
{
    std::lock_guard<std::mutex> lock(m_annotationMutex);
    return m_file;
}

void Analysis::SetFile(std::shared_ptr<File> file)
{
    if (!file)
        throw std::invalid_argument("no file to analyse");
    {
        std::lock_guard<std::mutex> lock(m_annotationMutex);
        m_file = std::move(file);
    }
    // Follows the swap, so that work started after the invalidation reads the new file.
    Invalidate();
}

std::shared_ptr<MappingAnnotation> Analysis::GetMapping() const
{
    std::lock_guard<std::mutex> lock(m_annotationMutex);
    return m_mapping;
}

std::shared_ptr<ZScript> Analysis::GetPyEnv() const
{
    return m_environment ? m_environment->GetPython() : nullptr;
}

std::shared_ptr<Transformer> Analysis::GetTransformer() const
{
    return m_environment ? m_environment->GetTransformer() : nullptr;
}

// ---- components ---------------------------------------------------------------

bool Analysis::HasAnnotation(Tag tag) const
{
    std::lock_guard<std::mutex> lock(m_annotationMutex);
    return m_annotations.count(tag) != 0;
}

std::shared_ptr<Annotation> Analysis::GetAnnotation(Tag tag) const
{
    std::lock_guard<std::mutex> lock(m_annotationMutex);
    auto it = m_annotations.find(tag);
    return it == m_annotations.end() ? nullptr : it->second;
}

std::unordered_map<Tag, std::shared_ptr<Annotation>> Analysis::GetAnnotations() const
{
    std::lock_guard<std::mutex> lock(m_annotationMutex);
    return m_annotations;
}

// A null annotation removes the entry. With onlyIfAbsent an existing entry stays as it is,
// whatever is passed.
void Analysis::Publish(Tag tag, std::shared_ptr<Annotation> annotation, bool onlyIfAbsent)
{
    std::shared_ptr<Annotation> old; // released after the lock
    {
        std::lock_guard<std::mutex> lock(m_annotationMutex);
        auto it = m_annotations.find(tag);
        if (it != m_annotations.end() && onlyIfAbsent)
            return;
        if (!annotation) {
            if (it != m_annotations.end()) {
                old = std::move(it->second);
                m_annotations.erase(it);
            }
            return;
        }
        if (it != m_annotations.end()) {
            old = std::move(it->second);
            it->second = annotation;
        } else {
            m_annotations.emplace(tag, annotation);
        }
        // Keeps GetMapping in step with the published component. Removing the tag returns earlier
        // and leaves m_mapping at the last mapping, so it does not become null. The cast is
        // unchecked: whatever carries this tag must be a MappingAnnotation.
        if (tag == MappingAnnotation::tag)
            m_mapping = std::static_pointer_cast<MappingAnnotation>(annotation);
    }
}

void Analysis::Drop(Tag tag)
{
    Publish(tag, nullptr, false);
}

void Analysis::Annotate(std::shared_ptr<Annotation> annotation, bool compute)
{
    if (!annotation)
        return;
    // Read before the pointer is moved away in either branch.
    const Tag tag = annotation->GetTag();
    if (compute) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // Held back rather than published; a second one with the same tag replaces the first.
        m_pending[tag] = std::move(annotation);
        m_invalidated.insert(tag);
        return;
    }
    Publish(tag, std::move(annotation), false);
    {
        // Marked after publishing, so a thread that finds the tag computed also finds the
        // component. No lock is held any more when the progress callback runs, which may call back
        // into the analysis.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_computed.insert(tag);
    }
    InvokeProgress(tag, 255);
}

// ---- log ----------------------------------------------------------------------

void Analysis::Error(int code, std::string text, Tag tag, Address address)
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    // A hostile file must not grow the log without bound.
    if (m_log.size() >= kMaxLogEntries) {
        // The notice becomes entry 10,001. From then on the size is past the limit, so later
        // errors return without adding another notice, until entries are removed.
        if (m_log.size() == kMaxLogEntries)
            m_log.push_back({1, "too many log entries, later ones dropped", 0, 0});
        return;
    }
    m_log.push_back({code, std::move(text), tag, address});
}

std::vector<AnalysisError> Analysis::GetLog() const
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
}

void Analysis::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.clear();
}

void Analysis::DropLog(Tag tag)
{
    // Tag 0 marks entries that belong to no component, such as the overflow notice; only ClearLog
    // removes those.
    if (tag == 0)
        return;
    std::lock_guard<std::mutex> lock(m_logMutex);
    std::erase_if(m_log, [tag](const AnalysisError& entry) { return entry.tag == tag; });
}

// ---- options ------------------------------------------------------------------

void Analysis::SetOption(const std::string& key, OptionValue value, bool forced)
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    auto it = m_setOptions.find(key);
    // The first value is stored whether forced or not. After that, a forced 5 survives an unforced
    // 7, while an unforced 5 gives way to either kind.
    if (it == m_setOptions.end()) {
        m_setOptions.emplace(key, Option{std::move(value), forced});
        return;
    }
    // An unforced set never replaces a forced value.
    if (forced || it->second.forced == forced)
        it->second = Option{std::move(value), forced};
}

void Analysis::SetOptionBool(const std::string& key, bool value, bool forced)
{
    SetOption(key, OptionValue(value), forced);
}

void Analysis::SetOptionInt(const std::string& key, std::int64_t value, bool forced)
{
    SetOption(key, OptionValue(value), forced);
}

// Strings are stored as forced: they replace any earlier value and are picked up by
// CommitUserFlags.
void Analysis::SetOptionString(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    m_setOptions[key] = Option{OptionValue(value), true};
}

namespace {
// A set value wins over a fallback, and a fallback over the caller's default. The stored type must
// be the one asked for: std::get throws for a number read as a bool instead of converting it.
// Callers hold m_optionMutex, and the result is a copy that stays valid after they release it.
template <class T>
T GetOptionOf(const std::unordered_map<std::string, Option>& set,
              const std::unordered_map<std::string, Option>& fallback, const std::string& key, const T& def)
{
    auto it = set.find(key);
    if (it != set.end())
        return std::get<T>(it->second.value);
    it = fallback.find(key);
    if (it != fallback.end())
        return std::get<T>(it->second.value);
    return def;
}
} // namespace

std::int64_t Analysis::GetOptionInt(const std::string& key, std::int64_t defaultValue) const
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    return GetOptionOf<std::int64_t>(m_setOptions, m_fallbackOptions, key, defaultValue);
}

std::string Analysis::GetOptionString(const std::string& key, const std::string& defaultValue) const
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    return GetOptionOf<std::string>(m_setOptions, m_fallbackOptions, key, defaultValue);
}

bool Analysis::GetOptionBool(const std::string& key, bool defaultValue) const
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    return GetOptionOf<bool>(m_setOptions, m_fallbackOptions, key, defaultValue);
}

void Analysis::RemoveOption(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    m_setOptions.erase(key);
    m_fallbackOptions.erase(key);
    m_userFlags.erase(key);
}

// Kept apart from the set options, so a fallback never hides a set value, whichever of the two
// came first.
void Analysis::SetFallbackOption(const std::string& key, OptionValue value)
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    m_fallbackOptions[key] = Option{std::move(value), false};
}

void Analysis::CommitUserFlags()
{
    std::lock_guard<std::mutex> lock(m_optionMutex);
    // Rebuilt from nothing, so options removed or no longer forced since the last commit do not
    // linger.
    m_userFlags.clear();
    for (const auto& [key, option] : m_setOptions)
        if (option.forced)
            m_userFlags.emplace(key, option.value);
}

// ---- user state -------------------------------------------------------------

void Analysis::Select(SelectedRange range)
{
    // Held to the end, so selections report their progress in the order in which they were
    // published.
    std::lock_guard<std::mutex> lock(m_userMutex);
    Publish(Selected::tag, std::make_shared<Selected>(*this, std::move(range)), false);
    {
        std::lock_guard<std::mutex> stateLock(m_stateMutex);
        m_computed.insert(Selected::tag);
    }
    InvokeProgress(Selected::tag, 255);
}

void Analysis::Bookmark(unsigned n, Address address)
{
    // Only the ten slots 0 to 9 exist; other numbers are ignored without an error.
    if (n > 9)
        return;
    // Reading the current bookmarks and publishing the changed set must be one step. Otherwise two
    // threads could start from the same set and one bookmark would be lost.
    std::lock_guard<std::mutex> lock(m_userMutex);
    auto current = std::dynamic_pointer_cast<UserBookmarks>(GetAnnotation(UserBookmarks::tag));
    UserBookmarks empty(*this);
    // Builds a new object from the current one instead of changing it, so whoever holds the old
    // pointer still reads a consistent set.
    auto next = std::make_shared<UserBookmarks>(*this, current ? *current : empty, n, address);
    Publish(UserBookmarks::tag, std::move(next), false);
    {
        std::lock_guard<std::mutex> stateLock(m_stateMutex);
        m_computed.insert(UserBookmarks::tag);
    }
    SetProjectDirty(true);
    InvokeProgress(UserBookmarks::tag, 255);
}

bool Analysis::IsFileDirty() const
{
    auto file = GetFile();
    return file && file->IsDirty();
}

// ---- reading ------------------------------------------------------------------

std::wstring Analysis::ppa(Address address, bool prefix, bool region) const
{
    auto mapping = GetMapping();
    // Without a mapping this is kNoAddress, so the test below also guards the uses of mapping that
    // follow.
    const Address va = mapping ? mapping->Ea2Va(address) : kNoAddress;
    if (address == kNoAddress || va == kNoAddress)
        return L"<none>";
    // The end is exclusive, hence the minus 1; an end of 0 is kept from wrapping round to the
    // highest address.
    const Address last = mapping->Ea2Va(mapping->GetEnd() ? mapping->GetEnd() - 1 : 0);
    // The last mapped address decides the width, so that addresses of one file line up. If it is
    // 0x140005FFF, address 0x140001000 prints as 0000000140001000; in a file that ends below 4 GB,
    // 0x401000 prints as 00401000.
    const bool wide = (last != kNoAddress && last > 0xFFFFFFFFull) || va > 0xFFFFFFFFull;
    wchar_t buf[40];
    // swprintf takes the buffer size in characters, not bytes. The longest text, "0x" and 16
    // digits, needs 19 of the 40 with its terminator.
    std::swprintf(buf, sizeof buf / sizeof buf[0], wide ? L"%ls%016llX" : L"%ls%08llX", prefix ? L"0x" : L"",
                  static_cast<unsigned long long>(va));
    std::wstring out;
    if (region) {
        // A region without a name adds no prefix, not even the colon.
        if (const Region* r = mapping->GetRegion(address); r && !r->GetName().empty())
            out = r->GetName() + L":";
    }
    return out + buf;
}

std::uint64_t Analysis::ReadWord(std::uint64_t offset, unsigned width) const
{
    // More than 8 bytes would not fit the 64-bit result, and the loop would shift beyond its
    // width.
    if (width != 1 && width != 2 && width != 4 && width != 8)
        throw std::invalid_argument("word width must be 1, 2, 4 or 8");
    auto file = GetFile();
    // The local shared pointer keeps the file object alive during the read, even if SetFile
    // replaces it on another thread.
    const std::uint8_t* p = file ? file->Read(offset, width) : nullptr;
    if (!p)
        throw std::out_of_range("invalid read at " + std::to_string(offset));
    std::uint64_t value = 0;
    // Puts the bytes together in little-endian order on any host: 78 56 34 12 gives 0x12345678.
    for (unsigned i = 0; i < width; ++i)
        value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
}

std::uint64_t Analysis::ReadPointer(std::uint64_t offset) const
{
    auto fileType = std::dynamic_pointer_cast<FileType>(GetAnnotation(FileType::tag));
    // Without a file type, pointers are taken to be 4 bytes wide. Failures surface as the
    // exceptions of ReadWord.
    return ReadWord(offset, fileType ? fileType->GetPointerSize() : 4);
}

Address Analysis::GetEntryPoint() const
{
    auto fileType = std::dynamic_pointer_cast<FileType>(GetAnnotation(FileType::tag));
    return fileType ? fileType->GetEntryPoint() : kNoAddress;
}

} // namespace zefra
