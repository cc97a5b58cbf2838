// The per-file cost of the batch path: small files dumped one process each
// (`zefra_dump FILE > /dev/null`, every component, the shipped rules and
// the shared rule collections loaded), next to a peer tool on the same
// file. Each benchmark runs the two sides in turn, peer then ours, for
// several rounds and gives the medians, so that a machine whose speed
// drifts during the run counts alike on both sides.
//
//   Small/<file>: a small program against `objdump -d` (goal: under 30 ms);
//   SmallShipped/<file>: the same with the shipped rules alone (an empty
//     user data folder);
//   SmallPEs: every small PE of the MinGW tool chain (/usr/lib/gcc/*-w64-mingw32/
//     and /usr/*-w64-mingw32/, files under 8 MiB) and the PE fixtures the
//     build made, up to 200, one process per file, against `objdump -d` per
//     file over the same list (goal: ratio at or below 1.0);
//   FewMB/Digests/<file>: `zefra_dump --only ETPY` against `sha256sum`
//     (goal: below 1.5), on python3.11, libcrypto.so.3 and two MinGW DLLs
//     (libgomp-1.dll, 1.6 MB; libstdc++-6.dll, 22.6 MB);
//   FewMB/Strings/<file>: `zefra_dump --only STR` against `strings -a -n 4`
//     plus `strings -a -el -n 4` (goal: below 0.5), on the same files;
//   WholeDump/libstdc++-6.dll: the whole dump of the 22.6 MB MinGW DLL with
//     the shipped rules only (an empty user data folder) against
//     `objdump -d` (goal: below 1.0).
//
// The collections come from the shared data folder through a user data
// folder of links made in the temporary folder: capa-rules as the "capa"
// folder, the crypto, capabilities and anti-debugging index files of
// yara-rules in "signatures". Without the shared data, the shipped rules
// alone are loaded (the label says so). The first round is a warm-up (it
// also fills the cache of compiled rule sets) and is not counted.
//
// Counters: ours_s and peer_s (median wall seconds of a round), ratio (the
// median of the rounds' ratios), ours_MB and peer_MB (the largest peak of
// one process), files (for SmallPEs), load (the one-minute load average at
// the start and at the end: load_start, load_end). Run by hand:
//   build/bin/bench_engine --benchmark_filter='Small|FewMB|WholeDump'
#include "bench/engine/loadaverage.h"
#include "bench/engine/process/processcost.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <glob.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using processbench::Dump;
using processbench::HasProgram;
using processbench::Measure;
using processbench::ProcessCost;
using processbench::Quote;

constexpr int kRounds = 7; // counted, after one not counted
constexpr std::size_t kMaxFiles = 200;
constexpr std::uintmax_t kSmallFile = std::uintmax_t{8} << 20;

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The user data folder that links the shared collections; empty without
// them. Made once, removed when the benchmark ends.
const fs::path& CollectionFolder()
{
    static const fs::path folder = [] {
        const fs::path capa = buildpaths::SharedData("capa-rules");
        const fs::path yara = buildpaths::SharedData("yara-rules");
        std::error_code ec;
        if (!fs::is_directory(capa, ec) || !fs::is_directory(yara, ec))
            return fs::path();
        const fs::path made = fs::temp_directory_path() / ("quorix-bench-userdata-" + std::to_string(getpid()));
        fs::remove_all(made, ec);
        fs::create_directories(made / "signatures", ec);
        fs::create_directory_symlink(capa, made / "capa", ec);
        for (const char* family : {"crypto", "capabilities", "antidebug_antivm"}) {
            fs::create_directory_symlink(yara / family, made / "signatures" / family, ec);
            fs::create_symlink(yara / (std::string(family) + "_index.yar"),
                               made / "signatures" / (std::string(family) + "_index.yar"), ec);
        }
        std::atexit([] {
            std::error_code e;
            fs::remove_all(fs::temp_directory_path() / ("quorix-bench-userdata-" + std::to_string(getpid())), e);
        });
        return made;
    }();
    return folder;
}

// An empty user data folder: the shipped rules alone. Made once, removed
// when the benchmark ends.
const fs::path& EmptyUserData()
{
    static const fs::path folder = [] {
        const fs::path made = fs::temp_directory_path() / ("quorix-bench-empty-" + std::to_string(getpid()));
        std::error_code ec;
        fs::remove_all(made, ec);
        fs::create_directories(made, ec);
        std::atexit([] {
            std::error_code e;
            fs::remove_all(fs::temp_directory_path() / ("quorix-bench-empty-" + std::to_string(getpid())), e);
        });
        return made;
    }();
    return folder;
}

std::string DumpFlags()
{
    const fs::path& folder = CollectionFolder();
    return folder.empty() ? std::string() : "--user-data " + Quote(folder.string());
}

bool IsPe(const fs::path& path)
{
    char magic[2] = {};
    std::ifstream in(path, std::ios::binary);
    return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The small PEs: the tool chain's, then the build's fixtures, in name order.
std::vector<fs::path> SmallPes()
{
    std::vector<fs::path> files;
    auto add = [&](const fs::path& p) {
        std::error_code ec;
        if (files.size() < kMaxFiles && fs::is_regular_file(p, ec) && fs::file_size(p, ec) < kSmallFile && IsPe(p))
            files.push_back(p);
    };
    for (const char* pattern : {"/usr/lib/gcc/*-w64-mingw32", "/usr/*-w64-mingw32"}) {
        glob_t found{};
        if (glob(pattern, 0, nullptr, &found) == 0) {
            std::vector<fs::path> listed;
            for (std::size_t i = 0; i < found.gl_pathc; ++i) {
                std::error_code ec;
                for (fs::recursive_directory_iterator it(found.gl_pathv[i], ec), end; !ec && it != end;
                     it.increment(ec)) {
                    const std::string ext = it->path().extension().string();
                    if (ext == ".dll" || ext == ".exe" || ext == ".DLL" || ext == ".EXE")
                        listed.push_back(it->path());
                }
            }
            std::sort(listed.begin(), listed.end());
            for (const auto& p : listed)
                add(p);
        }
        globfree(&found);
    }
    std::vector<fs::path> fixtures;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(buildpaths::FixtureDir(), ec), end; !ec && it != end; it.increment(ec))
        fixtures.push_back(it->path());
    std::sort(fixtures.begin(), fixtures.end());
    for (const auto& p : fixtures)
        add(p);
    return files;
}

// Rounds of the peer's commands then ours (each side's commands run one
// after the other and count as one figure), the first round not counted.
void CompareRounds(benchmark::State& state, const std::vector<std::string>& ours,
                   const std::vector<std::string>& peer, int rounds)
{
    const double loadStart = LoadAverage();
    std::vector<double> mine, theirs, ratios;
    double oursMB = 0, peerMB = 0;
    int failures = 0;
    auto side = [&](const std::vector<std::string>& commands, double& peak) {
        double seconds = 0;
        for (const auto& command : commands) {
            const ProcessCost cost = Measure(command);
            // A peer or ours may refuse a damaged fixture: its time counts, its status is told.
            if (cost.status < 0 || cost.status >= 128)
                ++failures;
            seconds += cost.seconds;
            peak = std::max(peak, cost.peakMB);
        }
        return seconds;
    };
    for (auto _ : state) {
        for (int round = 0; round <= rounds; ++round) {
            const double p = side(peer, peerMB);
            const double o = side(ours, oursMB);
            if (round == 0)
                continue;
            theirs.push_back(p);
            mine.push_back(o);
            ratios.push_back(p > 0 ? o / p : 0);
        }
        state.SetIterationTime(Median(mine));
    }
    state.counters["ours_s"] = Median(mine);
    state.counters["peer_s"] = Median(theirs);
    state.counters["ratio"] = Median(ratios);
    state.counters["ours_MB"] = oursMB;
    state.counters["peer_MB"] = peerMB;
    state.counters["crashed"] = failures;
    state.counters["load_start"] = loadStart;
    state.counters["load_end"] = LoadAverage();
}

// withRules: ours loads the rule collections (the label says whether they
// were there).
void Register(const std::string& name, const char* tool, std::function<std::vector<fs::path>()> files,
              std::function<std::string(const fs::path&)> ours, std::function<std::string(const fs::path&)> peer,
              bool withRules, int rounds = kRounds)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& state) {
                                     if (!HasProgram(tool)) {
                                         state.SkipWithError((std::string("skipped: no ") + tool).c_str());
                                         return;
                                     }
                                     const auto paths = files();
                                     if (paths.empty()) {
                                         state.SkipWithError("skipped: none of the files is on this machine");
                                         return;
                                     }
                                     std::vector<std::string> o, p;
                                     for (const auto& path : paths) {
                                         o.push_back(ours(path));
                                         p.push_back(peer(path));
                                     }
                                     CompareRounds(state, o, p, rounds);
                                     if (withRules)
                                         state.SetLabel(CollectionFolder().empty()
                                                            ? "shipped rules only (no shared data)"
                                                            : "with the rule collections");
                                     state.counters["files"] = static_cast<double>(paths.size());
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// The first of the paths present.
std::function<std::vector<fs::path>()> OneOf(std::vector<const char*> paths)
{
    return [paths] {
        std::error_code ec;
        for (const char* p : paths)
            if (fs::exists(p, ec))
                return std::vector<fs::path>{fs::canonical(p, ec)};
        return std::vector<fs::path>{};
    };
}

// The first file a glob pattern names (the tool chain's folders carry its
// version), or none.
std::function<std::vector<fs::path>()> FirstMatch(const char* pattern)
{
    return [pattern] {
        std::vector<fs::path> out;
        glob_t found{};
        if (glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0)
            out.emplace_back(found.gl_pathv[0]);
        globfree(&found);
        return out;
    };
}

std::string Objdump(const fs::path& p)
{
    return "objdump -d " + Quote(p.string()) + " > /dev/null 2>&1";
}

std::string WholeDump(const fs::path& p)
{
    return Dump(DumpFlags(), p) + " 2>/dev/null";
}

std::string ShippedRulesDump(const fs::path& p)
{
    return Dump("--user-data " + Quote(EmptyUserData().string()), p) + " 2>/dev/null";
}

const bool g_registered = [] {
    Register("Small/true", "objdump", OneOf({"/usr/bin/true"}), WholeDump, Objdump, true);
    Register("Small/libwinpthread-1.dll", "objdump", OneOf({"/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"}),
             WholeDump, Objdump, true);
    Register("SmallShipped/true", "objdump", OneOf({"/usr/bin/true"}), ShippedRulesDump, Objdump, false);
    Register("SmallShipped/libwinpthread-1.dll", "objdump",
             OneOf({"/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"}), ShippedRulesDump, Objdump, false);
    // A round of the folder takes minutes: fewer rounds.
    Register("SmallPEs", "objdump", SmallPes, WholeDump, Objdump, true, 3);
    const std::vector<const char*> fewMB = {"/usr/bin/python3.11"};
    const std::vector<const char*> fewMBLibrary = {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3"};
    auto digests = [](const fs::path& p) { return Dump("--only ETPY", p); };
    auto sha256 = [](const fs::path& p) { return "sha256sum " + Quote(p.string()) + " > /dev/null"; };
    auto strings = [](const fs::path& p) { return Dump("--only STR", p); };
    auto gnuStrings = [](const fs::path& p) {
        return "strings -a -n 4 " + Quote(p.string()) + " > /dev/null && strings -a -el -n 4 " + Quote(p.string()) +
               " > /dev/null";
    };
    // MinGW DLLs: one of 1.6 MB and one of 22.6 MB.
    const char* const gomp = "/usr/lib/gcc/x86_64-w64-mingw32/*/libgomp-1.dll";
    const char* const stdcxx = "/usr/lib/gcc/x86_64-w64-mingw32/*/libstdc++-6.dll";
    Register("FewMB/Digests/python3.11", "sha256sum", OneOf(fewMB), digests, sha256, false);
    Register("FewMB/Digests/libcrypto.so.3", "sha256sum", OneOf(fewMBLibrary), digests, sha256, false);
    Register("FewMB/Digests/libgomp-1.dll", "sha256sum", FirstMatch(gomp), digests, sha256, false);
    Register("FewMB/Digests/libstdc++-6.dll", "sha256sum", FirstMatch(stdcxx), digests, sha256, false);
    Register("FewMB/Strings/python3.11", "strings", OneOf(fewMB), strings, gnuStrings, false);
    Register("FewMB/Strings/libcrypto.so.3", "strings", OneOf(fewMBLibrary), strings, gnuStrings, false);
    Register("FewMB/Strings/libgomp-1.dll", "strings", FirstMatch(gomp), strings, gnuStrings, false);
    Register("FewMB/Strings/libstdc++-6.dll", "strings", FirstMatch(stdcxx), strings, gnuStrings, false);
    auto shippedDump = [](const fs::path& p) {
        return Dump("--user-data " + Quote(EmptyUserData().string()), p) + " 2>/dev/null";
    };
    Register("WholeDump/libstdc++-6.dll", "objdump", FirstMatch(stdcxx), shippedDump, Objdump, false);
    return true;
}();

} // namespace
