// The whole default analysis (every component, default options, as the
// application runs it) next to a peer tool in the same run, each in a
// child process of its own so that its peak resident memory is its own:
//
//   Whole/node: the node executable against `objdump -d` (goal: time ratio
//     below 1.0, peak memory below 10 times the file);
//   Whole/TinyFunctions/N: a generated x64 PE of N functions of one call and
//     one return (tests/engine/fixtures/make_large_pe.py), to see that the
//     cost per function stays flat from 250,000 to 1,000,000 functions;
//   Whole/Imports: a generated PE importing 200,000 functions from 4,096
//     libraries.
//
// Counters: ours_s and peer_s (wall seconds), ratio (ours / peer), ours_MB
// and peer_MB (peak resident memory), mem_x_file (ours_MB over the file's
// size), us_per_fn for the generated functions, and the load average. Run by
// hand:
//   build/bin/bench_engine --benchmark_filter=Whole
#include "bench/engine/loadaverage.h"
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ChildCost {
    bool ok = false;
    double seconds = 0;
    double peakMB = 0;
};

// Runs f in a forked child; its wall time and peak resident memory.
ChildCost InChild(const std::function<int()>& f)
{
    ChildCost cost;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return cost;
    if (pid == 0)
        _exit(f());
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

ChildCost Analyse(const fs::path& path)
{
    return InChild([&] {
        auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path.string()), nullptr);
        analysis->Run();
        return analysis->GetAnnotation<zefra::Functions>() ? 0 : 1;
    });
}

ChildCost Peer(const std::string& command)
{
    return InChild([&] {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

// Each iteration: the peer, then the analysis.
void Compare(benchmark::State& state, const fs::path& path, const std::string& peer)
{
    ChildCost ours, theirs;
    double oursTotal = 0, peerTotal = 0;
    for (auto _ : state) {
        if (!peer.empty()) {
            theirs = Peer(peer);
            if (!theirs.ok) {
                state.SkipWithError("the peer tool failed");
                return;
            }
            peerTotal += theirs.seconds;
        }
        ours = Analyse(path);
        if (!ours.ok) {
            state.SkipWithError("the analysis failed");
            return;
        }
        oursTotal += ours.seconds;
        state.SetIterationTime(ours.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    const double fileMB = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["ours_s"] = oursTotal / n;
    state.counters["ours_MB"] = ours.peakMB;
    state.counters["mem_x_file"] = fileMB > 0 ? ours.peakMB / fileMB : 0;
    if (!peer.empty()) {
        state.counters["peer_s"] = peerTotal / n;
        state.counters["ratio"] = peerTotal > 0 ? oursTotal / peerTotal : 0;
        state.counters["peer_MB"] = theirs.peakMB;
    }
    state.counters["load"] = LoadAverage();
    state.SetLabel(path.filename().string());
}

fs::path Node()
{
    std::error_code ec;
    for (const char* p : {"/usr/bin/node", "/usr/bin/nodejs"})
        if (fs::exists(p, ec))
            return fs::canonical(p, ec);
    return {};
}

void WholeNode(benchmark::State& state)
{
    const fs::path path = Node();
    if (path.empty()) {
        state.SkipWithError("no node executable (Debian package nodejs)");
        return;
    }
    Compare(state, path, "objdump -d '" + path.string() + "' > /dev/null 2>&1");
}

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
    const std::string command = "python3 '" + std::string(QUORIX_SOURCE_DIR) +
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
    Compare(state, path, "");
    state.counters["us_per_fn"] = state.counters["ours_s"] * 1e6 / static_cast<double>(state.range(0));
}

void WholeImports(benchmark::State& state)
{
    const fs::path path = Generated("imports", "4096 200000");
    if (path.empty()) {
        state.SkipWithError("could not generate the file");
        return;
    }
    Compare(state, path, "objdump -p '" + path.string() + "' > /dev/null 2>&1");
}

BENCHMARK(WholeNode)->Name("Whole/node")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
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
