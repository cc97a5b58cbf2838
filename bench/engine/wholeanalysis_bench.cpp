// Whole processes next to a peer tool in the same run: each side is a
// freshly started process, so that its time includes its start-up and its
// peak resident memory is its own (bench_measure forks it: see
// process/measure.c for why the benchmark cannot). Every iteration runs the
// peer, then ours.
//
//   Whole/<file>: the whole analysis as the program runs it (bench_analyse:
//     the build's application root, every component, the capability scan
//     included, no output) against `objdump -d`, for node, libLLVM-15,
//     python3.11, the MinGW libstdc++-6.dll and /usr/bin/true, a small
//     program whose cost is mostly the fixed one (goal: ratio below 1.0,
//     peak below 6 times the file);
//   Dump/<file>: `zefra_dump FILE > /dev/null`, the analysis and its JSON,
//     against `objdump -d` for the same files;
//   Strings/<file>: `zefra_dump --only STR` against GNU `strings -a -n 4`
//     plus `strings -a -el -n 4` (the UTF-16 ones);
//   Digests/<file>: `zefra_dump --only ETPY` (entropy and the digests)
//     against `sha256sum`;
//   Whole/TinyFunctions/N: a generated x64 PE of N functions of one call and
//     one return (tests/engine/fixtures/make_large_pe.py), to see that the
//     cost per function stays flat from 250,000 to 1,000,000 functions;
//   Whole/Imports: a generated PE importing 200,000 functions from 4,096
//     libraries, against `objdump -p`.
//
// Counters: ours_s and peer_s (wall seconds), ratio (ours / peer), ours_MB
// and peer_MB (peak resident memory), mem_x_file (ours_MB over the file's
// size), us_per_fn for the generated functions, and the load average. A
// file or a peer tool missing on the machine skips its benchmark with a
// message. Run by hand, one big file at a time:
//   build/bin/bench_engine --benchmark_filter='Whole|Dump|Strings|Digests'
#include "bench/engine/loadaverage.h"
#include "bench/engine/process/processcost.h"
#include "tests/support/buildpaths.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using processbench::BinFolder;
using processbench::Dump;
using processbench::HasProgram;
using processbench::Measure;
using processbench::ProcessCost;
using processbench::Quote;

// ours and peer: shell commands. Each iteration: the peer, then ours.
void Compare(benchmark::State& state, const fs::path& path, const std::string& ours, const std::string& peer)
{
    ProcessCost mine, theirs;
    double oursTotal = 0, peerTotal = 0;
    for (auto _ : state) {
        if (!peer.empty()) {
            theirs = Measure(peer);
            if (!theirs.ok) {
                state.SkipWithError(("the peer failed: " + peer).c_str());
                return;
            }
            peerTotal += theirs.seconds;
        }
        mine = Measure(ours);
        if (!mine.ok) {
            state.SkipWithError(("ours failed: " + ours).c_str());
            return;
        }
        oursTotal += mine.seconds;
        state.SetIterationTime(mine.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    const double fileMB = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["ours_s"] = oursTotal / n;
    state.counters["ours_MB"] = mine.peakMB;
    state.counters["mem_x_file"] = fileMB > 0 ? mine.peakMB / fileMB : 0;
    if (!peer.empty()) {
        state.counters["peer_s"] = peerTotal / n;
        state.counters["ratio"] = peerTotal > 0 ? oursTotal / peerTotal : 0;
        state.counters["peer_MB"] = theirs.peakMB;
    }
    state.counters["load"] = LoadAverage();
    state.SetLabel(path.filename().string());
}

// The whole analysis of the file, alone.
std::string Analyse(const fs::path& path)
{
    return Quote((BinFolder() / "bench_analyse").string()) + " " + Quote(path.string());
}

// The real files measured, by the name the benchmarks give them.
struct RealFile {
    const char* name;
    std::vector<const char*> paths; // the first one present counts
    const char* package;            // the Debian package that installs it
};

const RealFile kRealFiles[] = {
    {"node", {"/usr/bin/node", "/usr/bin/nodejs"}, "nodejs"},
    {"libLLVM-15", {"/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1"}, "libllvm15"},
    {"python3.11", {"/usr/bin/python3.11"}, "python3.11-minimal"},
    {"libstdc++-6.dll", {"/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll"}, "g++-mingw-w64-x86-64-win32"},
    {"true", {"/usr/bin/true", "/bin/true"}, "coreutils"},
};

fs::path Find(const RealFile& file)
{
    std::error_code ec;
    for (const char* p : file.paths)
        if (fs::exists(p, ec))
            return fs::canonical(p, ec);
    return {};
}

// One comparison on a real file: ours(path) against peer(path), which needs
// the program `tool`. A missing file or tool skips it, saying which.
template <class Ours, class Peer>
void RegisterReal(const std::string& kind, const RealFile& file, const char* tool, Ours ours, Peer peer)
{
    benchmark::RegisterBenchmark((kind + "/" + file.name).c_str(),
                                 [&file, tool, ours, peer](benchmark::State& state) {
                                     const fs::path path = Find(file);
                                     if (path.empty()) {
                                         state.SkipWithError((std::string("skipped: ") + file.paths[0] +
                                                              " is not on this machine (Debian package " +
                                                              file.package + ")")
                                                                 .c_str());
                                         return;
                                     }
                                     if (!HasProgram(tool)) {
                                         state.SkipWithError((std::string("skipped: no ") + tool).c_str());
                                         return;
                                     }
                                     Compare(state, path, ours(path), peer(path));
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}

const bool g_realFilesRegistered = [] {
    auto objdump = [](const fs::path& p) { return "objdump -d " + Quote(p.string()) + " > /dev/null"; };
    for (const RealFile& file : kRealFiles)
        RegisterReal("Whole", file, "objdump", Analyse, objdump);
    for (const RealFile& file : kRealFiles)
        RegisterReal("Dump", file, "objdump", [](const fs::path& p) { return Dump("", p); }, objdump);
    for (const RealFile& file : kRealFiles)
        RegisterReal("Strings", file, "strings", [](const fs::path& p) { return Dump("--only STR", p); },
                     [](const fs::path& p) {
                         return "strings -a -n 4 " + Quote(p.string()) + " > /dev/null && strings -a -el -n 4 " +
                                Quote(p.string()) + " > /dev/null";
                     });
    for (const RealFile& file : kRealFiles)
        RegisterReal("Digests", file, "sha256sum", [](const fs::path& p) { return Dump("--only ETPY", p); },
                     [](const fs::path& p) { return "sha256sum " + Quote(p.string()) + " > /dev/null"; });
    return true;
}();

// A generated file in the temporary folder, made once per arguments.
fs::path Generated(const std::string& kind, const std::string& args)
{
    std::string name = "quorix-bench-" + kind + "-" + args + "-" + std::to_string(getpid()) + ".exe";
    for (char& c : name)
        if (c == ' ')
            c = '_';
    const fs::path path = fs::temp_directory_path() / name;
    std::error_code ec;
    if (fs::exists(path, ec))
        return path;
    const std::string command = "python3 '" + std::string(buildpaths::SourceDir()) +
                                "/tests/engine/fixtures/make_large_pe.py' " + kind + " '" + path.string() + "' " + args;
    if (std::system(command.c_str()) != 0)
        return {};
    static const bool cleanup = std::atexit([] {
        std::error_code e;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), e))
            if (entry.path().filename().string().rfind("quorix-bench-", 0) == 0 &&
                entry.path().filename().string().find("-" + std::to_string(getpid()) + ".exe") != std::string::npos)
                fs::remove(entry.path(), e);
    }) == 0;
    (void)cleanup;
    return path;
}

// range(0): number of functions.
void WholeTinyFunctions(benchmark::State& state)
{
    const fs::path path = Generated("tiny", std::to_string(state.range(0)));
    if (path.empty()) {
        state.SkipWithError("could not generate the file");
        return;
    }
    Compare(state, path, Analyse(path), "");
    state.counters["us_per_fn"] = state.counters["ours_s"] * 1e6 / static_cast<double>(state.range(0));
}

void WholeImports(benchmark::State& state)
{
    const fs::path path = Generated("imports", "4096 200000");
    if (path.empty()) {
        state.SkipWithError("could not generate the file");
        return;
    }
    Compare(state, path, Analyse(path), "objdump -p " + Quote(path.string()) + " > /dev/null");
}

BENCHMARK(WholeTinyFunctions)
    ->Name("Whole/TinyFunctions")
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(WholeImports)->Name("Whole/Imports")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
