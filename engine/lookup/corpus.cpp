// The corpus search ('CORP'): the samples of local folders and of the other
// open projects that a Yara rule matches, and those the intelligence
// services that search their collections report.
//
// Folders are hostile ground: below the corpus folder itself (which may be
// reached through a link the user chose) the walk never follows a symbolic
// link (so a link loop is one skipped entry), goes no deeper than the query's bound,
// and lists only regular files; each sample is opened without following a
// link and without blocking (a named pipe swapped in for a file never
// hangs the search), looked at again once open, and read only when it is a
// regular file within the size bound. What is left out is counted, and the
// reasons go to the analysis log (one line per reason, with one example).
//
// The samples are read and scanned on the analysis' threads
// ("num_threads"); the services are asked on the thread that called Run
// (the component calls into Python: engine/zefra.h).
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/fdguard.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/lookup/pycall.h"
#include "engine/lookup/services.h"
#include "engine/signatures/yara.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;
namespace fs = std::filesystem;

namespace zefra {

namespace {

// libyara runs at most this many scans at once in the process.
constexpr int kMaxScanThreads = 16;

struct Sample {
    fs::path path;
    bool project = false; // list 2: a file of another open project
    std::wstring corpus;
};

// Why samples were left out: the count of each reason and one example.
class Skips {
public:
    void Add(const std::string& reason, const fs::path& example)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& entry = m_reasons[reason];
        if (entry.first++ == 0)
            entry.second = example;
        ++m_total;
    }
    std::size_t GetTotal() const { return m_total; }
    void Log(Analysis& analysis) const
    {
        for (const auto& [reason, entry] : m_reasons)
            analysis.Error(1,
                           "corpus search: " + std::to_string(entry.first) + " skipped (" + reason + "), e.g. " +
                               entry.second.string(),
                           CorpusMatches::tag, 0);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::pair<std::size_t, fs::path>> m_reasons;
    std::size_t m_total = 0;
};

std::string SizeBoundText(std::uint64_t bound)
{
    return "larger than " + std::to_string(bound) + " bytes";
}

std::string KindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "symbolic link, not followed";
    if (S_ISFIFO(mode))
        return "named pipe";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device";
    return "special file";
}

// Adds the regular files of a folder and its sub-folders to `samples`, in
// path order, until it holds `maxFiles`; answers false when the bound
// stopped the walk. A corpus folder that is none is logged, not counted.
bool Walk(Analysis& analysis, const fs::path& root, const std::wstring& corpus, const CorpusQuery& query,
          std::vector<Sample>& samples, Skips& skips)
{
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        analysis.Error(1, "corpus search: the corpus folder " + root.string() + " cannot be read", CorpusMatches::tag,
                       0);
        return true;
    }
    std::vector<std::pair<fs::path, int>> folders{{root, 0}};
    while (!folders.empty()) {
        const auto [folder, depth] = folders.back();
        folders.pop_back();
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        if (ec) {
            skips.Add("folder cannot be read: " + ec.message(), folder);
            if (entries.empty())
                continue;
        }
        std::sort(entries.begin(), entries.end());
        std::vector<fs::path> below;
        for (auto& entry : entries) {
            if (::lstat(entry.c_str(), &info) != 0) {
                skips.Add(std::string("cannot be read: ") + std::strerror(errno), entry);
            } else if (S_ISDIR(info.st_mode)) {
                if (depth + 1 > query.maxDepth)
                    skips.Add("deeper than " + std::to_string(query.maxDepth) + " folders", entry);
                else
                    below.push_back(std::move(entry));
            } else if (!S_ISREG(info.st_mode)) {
                skips.Add(KindOf(info.st_mode), entry);
            } else if (static_cast<std::uint64_t>(info.st_size) > query.maxFileSize) {
                skips.Add(SizeBoundText(query.maxFileSize), entry);
            } else {
                if (samples.size() >= query.maxFiles)
                    return false;
                samples.push_back({std::move(entry), false, corpus});
            }
        }
        // Depth first, in path order.
        for (auto it = below.rbegin(); it != below.rend(); ++it)
            folders.emplace_back(std::move(*it), depth + 1);
    }
    return true;
}

// The read buffer of one scanning thread, kept from one sample to the next
// up to kKeptBuffer bytes: one large sample does not hold its size on every
// thread for the rest of the search.
constexpr std::size_t kKeptBuffer = std::size_t{32} << 20;

struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    std::uint8_t* Reserve(std::size_t size)
    {
        if (size > capacity) {
            bytes.reset();
            capacity = 0;
            bytes.reset(new std::uint8_t[size]);
            capacity = size;
        }
        return bytes.get();
    }
    void Trim()
    {
        if (capacity > kKeptBuffer) {
            bytes.reset();
            capacity = 0;
        }
    }
};

struct Outcome {
    bool scanned = false;
    bool hit = false;
    std::uint64_t hits = 0;
};

Outcome ScanSample(const Sample& sample, const YaraRuleSet& rules, const CorpusQuery& query, Buffer& buffer,
                   Skips& skips)
{
    Outcome outcome;
    const FdGuard opened{::open(sample.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (opened.fd < 0) {
        skips.Add(errno == ELOOP ? std::string("symbolic link, not followed")
                                 : std::string("cannot be read: ") + std::strerror(errno),
                  sample.path);
        return outcome;
    }
    struct stat info {};
    if (::fstat(opened.fd, &info) != 0) {
        skips.Add(std::string("cannot be read: ") + std::strerror(errno), sample.path);
        return outcome;
    }
    if (!S_ISREG(info.st_mode)) {
        skips.Add(KindOf(info.st_mode), sample.path);
        return outcome;
    }
    if (static_cast<std::uint64_t>(info.st_size) > query.maxFileSize) {
        skips.Add(SizeBoundText(query.maxFileSize), sample.path);
        return outcome;
    }
    // As long as it was when opened: a file that grows meanwhile is read
    // that far, one that shrinks as far as it goes.
    const auto size = static_cast<std::size_t>(info.st_size);
    std::uint8_t* bytes = nullptr;
    try {
        bytes = buffer.Reserve(std::max<std::size_t>(size, 1));
    } catch (const std::bad_alloc&) {
        skips.Add("not enough memory to read it", sample.path);
        return outcome;
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(opened.fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            skips.Add(std::string("cannot be read: ") + std::strerror(errno), sample.path);
            return outcome;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    YaraRuleSet::ScanResult result;
    try {
        result = rules.Scan(bytes, got, query.scanTimeoutSeconds);
    } catch (const std::runtime_error& e) {
        skips.Add(e.what(), sample.path);
        return outcome;
    }
    outcome.scanned = true;
    for (const auto& rule : result.rules) {
        if (rule->id != query.rule)
            continue;
        bool some = false;
        for (const auto& pattern : rule->patterns) {
            outcome.hits += pattern.matches.size();
            some = some || !pattern.matches.empty();
        }
        outcome.hit = rule->matched || (query.partial && some);
    }
    return outcome;
}

std::wstring FromPython(py::handle text)
{
    return ConvertFromUtf8Lossy(Utf8Of(text));
}

// What the enabled services that search their collections report. Every
// failure goes to the log (redacted); the others still answer.
std::vector<CorpusExternalHit> SearchServices(Analysis& analysis, const CorpusQuery& query)
{
    std::vector<CorpusExternalHit> found;
    const auto environment = analysis.GetEnvironment();
    if (!environment) {
        analysis.Error(1, "corpus search: the services cannot be asked without an analysis environment",
                       CorpusMatches::tag, 0);
        return found;
    }
    std::vector<IntelligenceService> services;
    for (auto& service : analysis.GetIntelligenceServices())
        if (service.enabled)
            services.push_back(std::move(service));
    if (services.empty())
        return found;
    if (!query.sslVerify)
        analysis.Error(1, "certificate verification is off for the corpus search of the services",
                       CorpusMatches::tag, 0);
    try {
        const FileDigests digests = GetFileDigests(analysis);
        DataModuleCall call(*environment);
        py::object package = call.Import("intelligence");
        py::dict providers = package.attr("providers")(call.DataDir(), call.UserDataDir());
        py::dict request;
        request["sha256"] = digests.sha256;
        request["rule_source"] = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            query.ruleSource.data(), static_cast<Py_ssize_t>(query.ruleSource.size()), "replace"));
        request["rule"] = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(query.rule.data(), static_cast<Py_ssize_t>(query.rule.size()), "replace"));
        for (const auto& service : services) {
            const py::str name(service.name);
            if (!providers.contains(name) || !py::hasattr(providers[name], "corpus_search"))
                continue;
            const auto secrets = SecretValues(service);
            // A service without its address is not asked: the user has not
            // set it up, which is no failure of the search.
            if (!package.attr("configured")(call.DataDir(), call.UserDataDir(), name, SettingsToPython(service))
                     .cast<bool>()) {
                analysis.Error(0,
                               "corpus search: " + service.name +
                                   " is not asked: its address is not set (Preferences, Intelligence)",
                               CorpusMatches::tag, 0);
                continue;
            }
            try {
                py::object answer = package.attr("search")(call.DataDir(), call.UserDataDir(), name, request,
                                                           SettingsToPython(service), py::bool_(query.sslVerify),
                                                           py::int_(query.timeoutSeconds));
                // All of a service's answer or none of it.
                std::vector<CorpusExternalHit> hits;
                for (py::handle item : py::list(answer)) {
                    py::tuple pair = py::tuple(py::reinterpret_borrow<py::object>(item));
                    if (pair.size() != 2)
                        throw std::runtime_error("an answer entry of " + std::to_string(pair.size()) +
                                                 " items, not 2");
                    hits.push_back({FromPython(pair[0]), FromPython(pair[1])});
                }
                found.insert(found.end(), hits.begin(), hits.end());
            } catch (const py::error_already_set& e) {
                analysis.Error(1,
                               "corpus search of " + service.name + " failed: " +
                                   Redact(PythonErrorText(e), secrets),
                               CorpusMatches::tag, 0);
            } catch (const std::runtime_error& e) {
                analysis.Error(1, "corpus search of " + service.name + " failed: " + Redact(e.what(), secrets),
                               CorpusMatches::tag, 0);
            }
        }
    } catch (const py::error_already_set& e) {
        analysis.Error(1, "corpus search: the services cannot be asked: " + PythonErrorText(e), CorpusMatches::tag,
                       0);
    } catch (const std::runtime_error& e) {
        analysis.Error(1, std::string("corpus search: the services cannot be asked: ") + e.what(),
                       CorpusMatches::tag, 0);
    }
    return found;
}

} // namespace

CorpusMatches::CorpusMatches(Analysis& analysis) : Annotation(analysis) {}

CorpusMatches::CorpusMatches(Analysis& analysis, CorpusQuery query)
    : Annotation(analysis), m_query(std::move(query))
{
}

std::vector<Tag> CorpusMatches::GetDependencies() const
{
    return {MakeTag("FILE")};
}

void CorpusMatches::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    const auto rules = YaraRuleSet::CompileText(m_query.ruleSource);
    {
        // The rule is looked for in the results of a scan of no bytes.
        const auto empty = rules->Scan(nullptr, 0, 1);
        if (std::none_of(empty.rules.begin(), empty.rules.end(),
                         [&](const auto& rule) { return rule->id == m_query.rule; }))
            throw std::runtime_error("the Yara source holds no rule named \"" + m_query.rule + "\"");
    }

    // The samples: the corpus folders' files, then the projects' files.
    Skips skips;
    std::vector<Sample> samples;
    bool complete = true;
    for (const auto& [name, folder] : m_query.corpora)
        if (complete)
            complete = Walk(analysis, folder, name, m_query, samples, skips);
    for (const auto& project : m_query.projects) {
        if (samples.size() >= m_query.maxFiles) {
            complete = false;
            break;
        }
        // A project's sample is named by its own file name.
        samples.push_back({project, true, project.filename().wstring()});
    }
    if (!complete)
        analysis.Error(1,
                       "corpus search: stopped at " + std::to_string(m_query.maxFiles) +
                           " samples; the files past them are not searched",
                       tag, 0);

    std::vector<Outcome> outcomes(samples.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex progressMutex;
    std::uint8_t reported = 0;
    const int threads = std::clamp(ThreadBudget(analysis), 1, kMaxScanThreads);
    const int workers = static_cast<int>(std::min<std::size_t>(threads, std::max<std::size_t>(samples.size(), 1)));
    std::vector<std::function<void()>> tasks;
    for (int t = 0; t < workers; ++t)
        tasks.push_back([&] {
            Buffer buffer;
            for (std::size_t i = next++; i < samples.size(); i = next++) {
                outcomes[i] = ScanSample(samples[i], *rules, m_query, buffer, skips);
                buffer.Trim();
                const auto value = static_cast<std::uint8_t>(1 + ++done * 250 / samples.size());
                std::lock_guard<std::mutex> lock(progressMutex);
                if (value > reported) {
                    reported = value;
                    ctx.Progress(value);
                }
            }
        });
    RunTasks(std::move(tasks), workers);

    std::vector<CorpusHit> local, projects;
    std::size_t scanned = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        scanned += outcomes[i].scanned;
        if (outcomes[i].hit)
            (samples[i].project ? projects : local)
                .push_back({samples[i].path.wstring(), samples[i].corpus, outcomes[i].hits});
    }
    skips.Log(analysis);

    std::vector<CorpusExternalHit> external;
    if (m_query.external)
        external = SearchServices(analysis, m_query);

    const auto byPath = [](const auto& a, const auto& b) { return a.path < b.path; };
    std::stable_sort(local.begin(), local.end(), byPath);
    std::stable_sort(projects.begin(), projects.end(), byPath);
    std::stable_sort(external.begin(), external.end(), byPath);
    m_local = std::move(local);
    m_projects = std::move(projects);
    m_external = std::move(external);
    m_scanned = scanned;
    m_skipped = skips.GetTotal();
}

} // namespace zefra
