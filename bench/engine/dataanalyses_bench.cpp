// Speed of the data analyses against the tools of the field, each pair in
// the same run and interleaved (the tool, then ours, each iteration), on
// files over 100 MB: the largest shared library of the system and a
// generated sample.
//
//   Data/Strings: 'STR' against GNU `strings -a -n 4` plus `strings -a -el -n 4`
//   Data/Entropy: 'ETPY' (entropy and every digest) against `sha256sum`, on
//                 the largest library, the sample and /usr/bin/node
//
// Argument: "num_threads" (1, or 0 for every core). The component's own
// times come from the analysis' cost table. Counters: our and the tool's
// wall and CPU seconds, the ratios (ours / tool), and the load average
// before and after. DataScan and DataDigest time the pieces alone;
// DataTlshGigabyte checks TLSH in slices against the library on a generated
// gigabyte (an error when they differ). Run by hand:
//   build/bin/bench_engine --benchmark_filter=Data
#include "bench/engine/loadaverage.h"
#include "engine/data/digest.h"
#include "engine/data/strings.h"
#include "engine/data/tlsh.h"
#include "engine/zefra.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Half random bytes, a fifth English text, UTF-16 strings, the rest zeros
// and small integers: what executables and documents are made of.
const std::vector<std::uint8_t>& Sample()
{
    static const std::vector<std::uint8_t> bytes = [] {
        constexpr std::size_t kSize = 100u << 20;
        std::vector<std::uint8_t> out;
        out.reserve(kSize);
        std::mt19937_64 random(42);
        const std::string words[] = {"the ", "file ", "cannot ", "be ", "opened ", "kernel32.dll ", "http://x.org/a ",
                                     "GetProcAddress ", "error: ", "%s ", "C:\\Windows\\ "};
        while (out.size() < kSize) {
            const auto kind = random() % 10;
            const std::size_t n = 64 + random() % 4096;
            if (kind < 5) {
                for (std::size_t i = 0; i < n; ++i)
                    out.push_back(static_cast<std::uint8_t>(random()));
            } else if (kind < 7) {
                for (std::size_t i = 0; i < n / 8; ++i)
                    for (char c : words[random() % 11])
                        out.push_back(static_cast<std::uint8_t>(c));
                out.push_back(0);
            } else if (kind < 8) {
                for (std::size_t i = 0; i < n / 16; ++i) {
                    for (char c : words[random() % 11]) {
                        out.push_back(static_cast<std::uint8_t>(c));
                        out.push_back(0);
                    }
                }
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    out.push_back(static_cast<std::uint8_t>(random() % 4 == 0 ? random() % 16 : 0));
            }
        }
        out.resize(kSize);
        return out;
    }();
    return bytes;
}

// The sample as a file, written once and removed when the program ends.
fs::path SampleFile()
{
    struct Written {
        fs::path path = fs::temp_directory_path() / ("quorix_bench_sample_" + std::to_string(getpid()) + ".bin");
        Written()
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(Sample().data()), static_cast<std::streamsize>(Sample().size()));
        }
        ~Written()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    };
    static const Written file;
    return file.path;
}

// The largest shared library of the system (over 100 MB where LLVM is
// installed).
fs::path LargestLibrary()
{
    fs::path best;
    std::uintmax_t size = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", ec)) {
        const auto name = e.path().filename().string();
        if (name.find(".so") == std::string::npos || e.is_symlink(ec) || !e.is_regular_file(ec))
            continue;
        if (e.file_size(ec) > size) {
            size = e.file_size(ec);
            best = e.path();
        }
    }
    return best;
}

// A large program, where Node.js is installed.
fs::path Node()
{
    return "/usr/bin/node";
}

double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the shell commands one after the other; false when one fails.
bool RunTool(const std::vector<std::string>& commands, double& wall, double& cpu)
{
    const double cpuBefore = ChildrenCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& command : commands)
        if (std::system(command.c_str()) != 0)
            return false;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = ChildrenCpuSeconds() - cpuBefore;
    return true;
}

// One component alone (the others that could run beside it are switched
// off), on a mapped file; its cost as the analysis measured it.
zefra::ComponentCost RunComponent(const fs::path& path, zefra::Tag tag, std::int64_t threads)
{
    auto analysis = std::make_shared<zefra::Analysis>(std::make_shared<zefra::FileMapped>(path.string()), nullptr);
    analysis->SetOptionInt("num_threads", threads, true);
    for (const char* key : {"subf_disable", "anom_disable", "cons_disable", "xref_disable", "cfg_disable",
                            "func_disable", "loop_disable", "dbg_disable", "str_disable", "etpy_disable"})
        analysis->SetOptionBool(key, true, true);
    analysis->SetOptionBool(tag == zefra::Strings::tag ? "str_disable" : "etpy_disable", false, true);
    analysis->Run();
    for (const auto& cost : analysis->GetCosts())
        if (cost.tag == tag)
            return cost;
    return {};
}

void VersusTool(benchmark::State& state, fs::path (*find)(), zefra::Tag tag, std::vector<std::string> tool)
{
    const fs::path path = find();
    if (path.empty() || !fs::exists(path)) {
        state.SkipWithError("no such file");
        return;
    }
    for (auto& command : tool)
        command += " '" + path.string() + "' > /dev/null";
    const double loadBefore = LoadAverage();
    double ours = 0, oursCpu = 0, peer = 0, peerCpu = 0;
    for (auto _ : state) {
        double wall = 0, cpu = 0;
        if (!RunTool(tool, wall, cpu)) {
            state.SkipWithError("the tool failed");
            return;
        }
        peer += wall;
        peerCpu += cpu;
        const zefra::ComponentCost cost = RunComponent(path, tag, state.range(0));
        ours += static_cast<double>(cost.wallNs) / 1e9;
        oursCpu += static_cast<double>(cost.cpuNs) / 1e9;
        state.SetIterationTime(static_cast<double>(cost.wallNs) / 1e9);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / n;
    state.counters["tool_s"] = peer / n;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
    state.counters["ours_cpu_s"] = oursCpu / n;
    state.counters["tool_cpu_s"] = peerCpu / n;
    state.counters["cpu_ratio"] = peerCpu > 0 ? oursCpu / peerCpu : 0;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = LoadAverage();
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.SetLabel(path.filename().string());
}

const std::vector<std::string> kStrings = {"strings -a -n 4", "strings -a -el -n 4"};
const std::vector<std::string> kSha256 = {"sha256sum"};

BENCHMARK_CAPTURE(VersusTool, StringsLibrary, LargestLibrary, zefra::Strings::tag, kStrings)
    ->Name("Data/Strings/library")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VersusTool, StringsSample, SampleFile, zefra::Strings::tag, kStrings)
    ->Name("Data/Strings/sample")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VersusTool, EntropyLibrary, LargestLibrary, zefra::Entropy::tag, kSha256)
    ->Name("Data/Entropy/library")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VersusTool, EntropySample, SampleFile, zefra::Entropy::tag, kSha256)
    ->Name("Data/Entropy/sample")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VersusTool, EntropyNode, Node, zefra::Entropy::tag, kSha256)
    ->Name("Data/Entropy/node")->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The string scanner alone (no classification, no component).
void DataScan(benchmark::State& state)
{
    const auto& bytes = Sample();
    // 0: every core, as "num_threads" 0 means.
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                           : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::size_t found = 0;
    for (auto _ : state)
        found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, threads).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["strings"] = static_cast<double>(found);
}
BENCHMARK(DataScan)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

int AllCores()
{
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Each digest alone on one thread, over the sample; TLSH also in slices on
// one thread and on every core.
void DataDigest(benchmark::State& state)
{
    const auto& bytes = Sample();
    const char* names[] = {"crc32", "md5", "sha1", "sha256", "tlsh", "tlsh sliced, 1 thread", "tlsh sliced, all cores"};
    for (auto _ : state) {
        std::string hash;
        switch (state.range(0)) {
        case 0: hash = zefra::ComputeCrc32(bytes.data(), bytes.size()).getHash(); break;
        case 1: hash = zefra::ComputeMd5(bytes.data(), bytes.size()).getHash(); break;
        case 2: hash = zefra::ComputeSha1(bytes.data(), bytes.size()).getHash(); break;
        case 3: hash = zefra::ComputeSha256(bytes.data(), bytes.size()).getHash(); break;
        case 4: hash = zefra::ComputeTlsh(bytes.data(), bytes.size()).getHash(); break;
        case 5: hash = zefra::SlicedTlsh(bytes.data(), bytes.size(), 1); break;
        default: hash = zefra::SlicedTlsh(bytes.data(), bytes.size(), AllCores()); break;
        }
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(DataDigest)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

// TLSH of a gigabyte in slices on every core against the library's one
// stream, too slow for a unit test: runs of zeros, of text and of random
// bytes, the same every time. Counters: both times and their ratio.
void DataTlshGigabyte(benchmark::State& state)
{
    std::vector<std::uint8_t> bytes(std::size_t{1} << 30);
    std::mt19937_64 random(9);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 4096 + random() % (1 << 20));
        const auto kind = random() % 3;
        for (std::size_t i = 0; i < n; ++i)
            bytes[at + i] = kind == 0 ? 0 : kind == 1 ? static_cast<std::uint8_t>("the file cannot be opened "[i % 26])
                                                      : static_cast<std::uint8_t>(random());
        at += n;
    }
    double sliced = 0, library = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const std::string ours = zefra::SlicedTlsh(bytes.data(), bytes.size(), AllCores());
        sliced += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        const std::string theirs = zefra::ComputeTlsh(bytes.data(), bytes.size()).getHash();
        library += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (ours != theirs || ours.empty()) {
            state.SkipWithError(("TLSH differs: " + ours + " against the library's " + theirs).c_str());
            return;
        }
        state.SetLabel(ours);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sliced_s"] = sliced / n;
    state.counters["library_s"] = library / n;
    state.counters["ratio"] = library > 0 ? sliced / library : 0;
    state.counters["load"] = LoadAverage();
}
BENCHMARK(DataTlshGigabyte)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
