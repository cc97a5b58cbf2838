// Running an analysis: the jobs of a run, the order their dependencies
// give them, and the threads that work through them.
#include "engine/core/analysis.h"

#include "engine/core/builtins.h"
#include "engine/core/cost.h"
#include "engine/core/environment.h"
#include "engine/core/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zefra {

namespace {

// What a computation freed stays in the arenas of the threads that used
// it: blocks below the mmap threshold, scattered among blocks still in use,
// so that neither the mappings nor the trim of the arenas' tops give them
// back, and the next computations, on other threads and with other sizes,
// reuse little of it. Once a computation ends, the whole free pages of
// every arena go back to the system (a few milliseconds, up to about 90
// after the largest): the whole analysis of a 99 MB executable otherwise
// ended holding about 100 MB more, and peaked 50 to 60 MB higher. The
// trims and the pages taken again cost it a few percent of its time.
void ReleaseFreePages()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Logs "prefix" + "text" where the caller must go on whatever happens: the
// report of a failure, the bookkeeping of a run. Out of memory, the entry
// is lost rather than the run.
void LogQuietly(Analysis& analysis, int code, const char* prefix, const char* text, Tag tag) noexcept
{
    try {
        analysis.Error(code, std::string(prefix) + text, tag, 0);
    } catch (...) {
    }
}

} // namespace

// ---- running ------------------------------------------------------------------

void Analysis::Invalidate(Tag tag)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_invalidated.insert(tag);
}

void Analysis::Invalidate()
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_invalidAll = true;
}

namespace {

enum class JobState { Idle, Waiting, Running, Done, Failed };

} // namespace

struct Analysis::RunJob {
    Computation computation;
    JobState state = JobState::Idle;
    bool manual = false;
};

bool Analysis::TryWhileIdle(const std::function<void()>& work)
{
    std::unique_lock<std::mutex> runLock(m_runMutex, std::try_to_lock);
    if (!runLock.owns_lock())
        return false;
    work();
    return true;
}

// The jobs of a run: every registered computation and every component
// annotated for this run (which replaces a computation of its tag). A job
// waits when its component was invalidated, was never computed, was
// annotated, or runs every time. `changed` gets the invalidated tags.
std::vector<Analysis::RunJob> Analysis::TakeJobs(std::set<Tag>& changed)
{
    std::vector<RunJob> jobs;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    for (const auto& c : m_computations)
        jobs.push_back({c, JobState::Idle, false});
    for (auto& [tag, annotation] : m_pending) {
        Computation c;
        c.tag = tag;
        c.dependencies = annotation->GetDependencies();
        c.usesPython = IsPythonComponentTag(tag);
        c.compute = [annotation = annotation](ComputeContext& ctx) {
            annotation->Compute(ctx);
            return annotation;
        };
        bool replaced = false;
        for (auto& job : jobs) {
            if (job.computation.tag == tag) {
                job = {std::move(c), JobState::Idle, true};
                replaced = true;
            }
        }
        if (!replaced)
            jobs.push_back({std::move(c), JobState::Idle, true});
    }
    m_pending.clear();
    for (auto& job : jobs) {
        const Tag tag = job.computation.tag;
        if (m_invalidAll || m_invalidated.count(tag) || !m_computed.count(tag) || job.manual ||
            job.computation.everyRun)
            job.state = JobState::Waiting;
    }
    changed = m_invalidated;
    if (m_invalidAll) {
        for (const auto& job : jobs)
            changed.insert(job.computation.tag);
        changed.insert(m_computed.begin(), m_computed.end());
    }
    m_invalidated.clear();
    m_invalidAll = false;
    return jobs;
}

// Switched-off components are dropped; what depends on them is redone.
void Analysis::DropSwitchedOff(std::vector<RunJob>& jobs, std::set<Tag>& changed)
{
    for (auto& job : jobs) {
        const auto& key = job.computation.disableOption;
        if (key.empty())
            continue;
        bool disabled = false;
        try {
            disabled = GetOptionBool(key, false);
        } catch (const std::bad_variant_access&) {
            Error(4, "option " + key + " is not a boolean", job.computation.tag, 0);
        }
        if (!disabled)
            continue;
        const Tag tag = job.computation.tag;
        if (HasAnnotation(tag))
            changed.insert(tag);
        Drop(tag);
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_computed.erase(tag);
        }
        job.state = JobState::Done; // nothing to do, satisfies dependents
    }
}

namespace {

// The components a run restricted to `wanted` computes: those, the ones
// redone every run, and all they depend on, directly or not.
std::set<Tag> NeededTags(std::set<Tag> needed, const std::vector<const Computation*>& computations)
{
    for (const Computation* c : computations)
        if (c->everyRun)
            needed.insert(c->tag);
    for (bool grew = true; grew;) {
        grew = false;
        for (const Computation* c : computations)
            if (needed.count(c->tag))
                for (Tag dep : c->dependencies)
                    grew = needed.insert(dep).second || grew;
    }
    return needed;
}

} // namespace

void Analysis::RestrictRuns(const std::vector<Tag>& tags)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    for (Tag tag : tags) {
        const bool known =
            m_pending.count(tag) || std::any_of(m_computations.begin(), m_computations.end(),
                                                [tag](const Computation& c) { return c.tag == tag; });
        if (!known)
            throw std::invalid_argument("no computation makes the component '" + TagToString(tag) + "'");
    }
    m_wanted = std::set<Tag>(tags.begin(), tags.end());
}

void Analysis::SetPythonWait(std::function<void()> wait)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_pythonWait = std::move(wait);
}

bool Analysis::RunNeedsPython() const
{
    std::vector<Computation> computations;
    std::set<Tag> wanted;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        computations = m_computations;
        // As TakeJobs makes them: an annotated component replaces the computation of its tag.
        for (const auto& [tag, annotation] : m_pending) {
            Computation c;
            c.tag = tag;
            c.dependencies = annotation->GetDependencies();
            auto same = std::find_if(computations.begin(), computations.end(),
                                     [tag = tag](const Computation& other) { return other.tag == tag; });
            if (same != computations.end())
                *same = std::move(c);
            else
                computations.push_back(std::move(c));
        }
        wanted = m_wanted;
    }
    std::set<Tag> needed;
    if (!wanted.empty()) {
        std::vector<const Computation*> pointers;
        for (const auto& c : computations)
            pointers.push_back(&c);
        needed = NeededTags(wanted, pointers);
    }
    for (const auto& c : computations) {
        if (!wanted.empty() && !needed.count(c.tag))
            continue;
        if (c.usesPython || IsPythonComponentTag(c.tag) || (c.usesPythonWhen && c.usesPythonWhen(*this)))
            return true;
    }
    return false;
}

// Under RestrictRuns, the jobs outside the wanted components and their
// dependencies stay out of the run; those that would have run are computed
// by a later run.
void Analysis::SkipUnwanted(std::vector<RunJob>& jobs)
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_wanted.empty())
        return;
    std::vector<const Computation*> computations;
    for (const auto& job : jobs)
        computations.push_back(&job.computation);
    const std::set<Tag> needed = NeededTags(m_wanted, computations);
    for (auto& job : jobs) {
        if (job.state != JobState::Waiting || needed.count(job.computation.tag))
            continue;
        if (!job.manual)
            m_invalidated.insert(job.computation.tag);
        job.state = JobState::Idle;
    }
}

// One computation of a run. A computation that throws fails alone, whatever
// it throws and on whichever thread (its own tasks' exceptions come back to
// it): running out of memory included, which the log tells apart
// (kOutOfMemoryText). False when it failed.
bool Analysis::Execute(RunJob& job)
{
    const Tag tag = job.computation.tag;
    CostMeter meter;
    auto recordCost = [this](const ComponentCost& cost) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_costs.push_back(cost);
    };
    // By the time a failure is reported, what the computation held is
    // freed; should memory still run short, the report is what is lost.
    auto fail = [&](const char* prefix, const char* what) {
        try {
            recordCost(meter.Read(tag));
        } catch (...) {
        }
        LogQuietly(*this, 2, prefix, what, tag);
        return false;
    };
    DropLog(tag);
    try {
        InvokeProgress(tag, 0);
        std::shared_ptr<Annotation> result;
        {
            CostScope scope(&meter);
            ComputeContext ctx(*this, tag);
            result = job.computation.compute ? job.computation.compute(ctx) : nullptr;
        }
        recordCost(meter.Read(tag));
        Publish(tag, std::move(result), job.computation.keepExisting);
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_computed.insert(tag);
    } catch (const std::bad_alloc&) {
        return fail(kOutOfMemoryText, "");
    } catch (const std::exception& e) {
        return fail("computation failed: ", e.what());
    } catch (...) {
        return fail("computation failed", "");
    }
    InvokeProgress(tag, 255);
    return true;
}

// The waiting jobs of a run and the threads that work through them: a job
// starts once every job it depends on in this run is done; a job whose
// dependency failed fails unrun. Python computations run on the calling
// thread only.
class Analysis::JobQueue {
public:
    JobQueue(Analysis& analysis, std::vector<RunJob>& jobs, std::function<void()> pythonWait)
        : m_analysis(analysis), m_jobs(jobs), m_pythonWait(std::move(pythonWait))
    {
        for (std::size_t i = 0; i < m_jobs.size(); ++i) {
            if (m_jobs[i].state == JobState::Waiting) {
                m_byTag[m_jobs[i].computation.tag] = i;
                ++m_remaining;
            }
        }
    }

    std::size_t Waiting() const { return m_remaining; }
    bool Failed() const { return m_failed; }

    // Takes and runs jobs until none is left; `caller` is the calling thread.
    void Work(bool caller)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_remaining > 0) {
            const long i = Pick(caller);
            if (i < 0) {
                if (m_remaining == 0)
                    break;
                if (m_running == 0 && Pick(true) < 0 && m_remaining > 0) {
                    FailCycle();
                    break;
                }
                m_changed.wait(lock);
                continue;
            }
            m_jobs[i].state = JobState::Running;
            ++m_running;
            const bool waitForPython = caller && m_pythonWait && UsesPython(m_jobs[i].computation);
            lock.unlock();
            if (waitForPython) {
                m_pythonWait();
                m_pythonWait = nullptr; // once: the interpreter does not stop
            }
            const bool ok = m_analysis.Execute(m_jobs[i]);
            lock.lock();
            m_jobs[i].state = ok ? JobState::Done : JobState::Failed;
            m_failed = m_failed || !ok;
            --m_running;
            --m_remaining;
            m_changed.notify_all();
            // Once the dependents may start: they need not wait for it.
            lock.unlock();
            ReleaseFreePages();
            lock.lock();
        }
    }

private:
    bool UsesPython(const Computation& computation) const
    {
        return computation.usesPython || (computation.usesPythonWhen && computation.usesPythonWhen(m_analysis));
    }

    // Index of a job this thread may start, or -1. Jobs whose dependency
    // failed are marked failed on the way. Called under m_mutex.
    long Pick(bool caller)
    {
        for (std::size_t i = 0; i < m_jobs.size(); ++i) {
            auto& job = m_jobs[i];
            if (job.state != JobState::Waiting)
                continue;
            bool ready = true;
            bool blocked = false;
            for (Tag dep : job.computation.dependencies) {
                auto it = m_byTag.find(dep);
                if (it == m_byTag.end() || it->second == i)
                    continue; // not part of this run: satisfied
                const JobState s = m_jobs[it->second].state;
                if (s == JobState::Failed)
                    blocked = true;
                else if (s != JobState::Done)
                    ready = false;
            }
            if (blocked) {
                job.state = JobState::Failed;
                --m_remaining;
                LogQuietly(m_analysis, 2, "not computed: ", "a component it depends on failed", job.computation.tag);
                m_changed.notify_all();
                continue;
            }
            if (ready && (caller || !UsesPython(job.computation)))
                return static_cast<long>(i);
        }
        return -1;
    }

    // Nothing runs and nothing can start: a dependency cycle. Called under
    // m_mutex.
    void FailCycle()
    {
        for (auto& job : m_jobs) {
            if (job.state == JobState::Waiting) {
                job.state = JobState::Failed;
                LogQuietly(m_analysis, 2, "not computed: ", "dependency cycle", job.computation.tag);
            }
        }
        m_remaining = 0;
        m_failed = true;
        m_changed.notify_all();
    }

    Analysis& m_analysis;
    std::vector<RunJob>& m_jobs;
    std::function<void()> m_pythonWait; // used and cleared by the calling thread only
    std::unordered_map<Tag, std::size_t> m_byTag;
    std::mutex m_mutex; // guards the job states and the counts below
    std::condition_variable m_changed;
    std::size_t m_remaining = 0;
    int m_running = 0;
    bool m_failed = false;
};

// The threads of a run: the "num_threads" option (every core available when
// not set: more threads than the process may run at once only take turns),
// at most 64 and no more than the jobs waiting.
std::size_t Analysis::RunThreadCount(std::size_t waiting)
{
    std::int64_t threads = 0;
    try {
        threads = GetOptionInt("num_threads", 0);
    } catch (const std::bad_variant_access&) {
        Error(4, "option num_threads is not an integer", 0, 0);
    }
    if (threads <= 0)
        threads = CoresAvailable();
    return static_cast<std::size_t>(
        std::min<std::int64_t>({threads, 64, static_cast<std::int64_t>(std::max<std::size_t>(waiting, 1))}));
}

// Whatever is computed from a changed component is computed again.
void Analysis::SpreadChanges(std::vector<RunJob>& jobs, std::set<Tag>& changed)
{
    for (const auto& job : jobs)
        if (job.state == JobState::Waiting && !job.computation.everyRun)
            changed.insert(job.computation.tag);
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& job : jobs) {
            if (job.state != JobState::Idle)
                continue;
            for (Tag dep : job.computation.dependencies) {
                if (changed.count(dep)) {
                    job.state = JobState::Waiting;
                    changed.insert(job.computation.tag);
                    grew = true;
                    break;
                }
            }
        }
    }
}

namespace {

// Runs `work` on `threads` threads, the calling one among them; fewer when
// the system gives no more.
void WorkOnThreads(std::size_t threads, const std::function<void(bool caller)>& work)
{
    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t t = 1; t < threads && workers.size() < workers.capacity(); ++t) {
        try {
            workers.emplace_back(work, false);
        } catch (...) {
            break; // no thread or no memory for one: run with the threads we have
        }
    }
    work(true); // the calling thread works too, and alone runs Python computations
    for (auto& w : workers)
        w.join();
}

} // namespace

AnalysisStatus Analysis::Run()
{
    std::lock_guard<std::mutex> runLock(m_runMutex);
    m_running.store(true, std::memory_order_release);
    struct RunningGuard {
        std::atomic<bool>& flag;
        std::atomic<std::uint32_t>& finished;
        ~RunningGuard()
        {
            finished.fetch_add(1, std::memory_order_acq_rel);
            flag.store(false, std::memory_order_release);
        }
    } runningGuard{m_running, m_finishedRuns};

    InvokeStarted();
    CostMeter runMeter;
    const std::uint64_t runCpuStart = ProcessCpuNs();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_costs.clear();
    }

    // Developer mode: data modules edited since the last run count in this one.
    bool reload = false;
    try {
        reload = GetOptionBool("invalidate_cache", false);
    } catch (const std::bad_variant_access&) {
        Error(4, "option invalidate_cache is not a boolean", 0, 0);
    }
    if (auto python = reload ? GetPyEnv() : nullptr)
        python->ForgetDataModules();

    std::set<Tag> changed;
    std::vector<RunJob> jobs = TakeJobs(changed);
    DropSwitchedOff(jobs, changed);
    SpreadChanges(jobs, changed);
    SkipUnwanted(jobs);

    std::function<void()> pythonWait;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        pythonWait = m_pythonWait;
    }
    JobQueue queue(*this, jobs, std::move(pythonWait));
    WorkOnThreads(RunThreadCount(queue.Waiting()), [&queue](bool caller) { queue.Work(caller); });

    {
        ComponentCost total = runMeter.Read(0);
        const std::uint64_t cpu = ProcessCpuNs();
        total.cpuNs = cpu > runCpuStart ? cpu - runCpuStart : 0;
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (CountsHeapBytes()) {
            total.heapBytes = 0;
            for (const auto& cost : m_costs)
                total.heapBytes += cost.heapBytes;
        }
        m_costs.push_back(total);
    }
    const AnalysisStatus status = queue.Failed() ? ANALYSIS_ERROR : ANALYSIS_SUCCESS;
    InvokeFinished(status);
    return status;
}

std::vector<ComponentCost> Analysis::GetCosts() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_costs;
}

} // namespace zefra
