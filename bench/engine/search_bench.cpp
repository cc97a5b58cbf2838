// Search over a 400 MB file of pseudo-random bytes with a few planted
// matches, against `grep -c` looking for the same thing in the same file:
// exact bytes, bytes with a half-byte wild card, text in one case, text in
// any case in three encodings (ASCII, UTF-8, UTF-16LE) and a regular
// expression.
//
// Counters: ours_s and grep_s (wall seconds of one search), ratio (ours /
// grep), matches, and the load average. grep runs once per kind, in the C
// locale, on the file in the page cache. Run by hand:
//   build/bin/bench_engine --benchmark_filter=Search
#include "bench/engine/loadaverage.h"
#include "engine/zefra.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSize = std::size_t{400} << 20;

// The file, written once per run to the temporary folder and removed at exit.
const fs::path& BenchFile()
{
    static const fs::path path = [] {
        const fs::path p = fs::temp_directory_path() / ("quorix-bench-search-" + std::to_string(getpid()) + ".bin");
        std::vector<std::uint8_t> bytes(kSize);
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(&bytes[i], &v, 8);
        }
        const char* planted = "\x0d\x17\x56\xfd Hello id=12345 ";
        for (std::size_t at = 1 << 20; at + 32 < bytes.size(); at += 16 << 20)
            std::memcpy(&bytes[at], planted, std::strlen(planted));
        const char* wide = "h\0E\0l\0L\0o\0";
        for (std::size_t at = 9 << 20; at + 32 < bytes.size(); at += 32 << 20)
            std::memcpy(&bytes[at], wide, 10);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        std::atexit([] {
            std::error_code ec;
            fs::remove(BenchFile(), ec);
        });
        return p;
    }();
    return path;
}

// The analysis of the file, its pages mapped in already (as grep finds the
// file in the page cache).
std::shared_ptr<zefra::Analysis> SharedAnalysis()
{
    static std::shared_ptr<zefra::Analysis> analysis = [] {
        auto file = std::make_shared<zefra::FileMapped>(BenchFile().string());
        if (const std::uint8_t* p = file->Read(0, file->GetSize())) {
            std::uint8_t sum = 0;
            for (std::uint64_t i = 0; i < file->GetSize(); i += 4096)
                sum ^= p[i];
            benchmark::DoNotOptimize(sum);
        }
        return std::make_shared<zefra::Analysis>(file, nullptr);
    }();
    return analysis;
}

// Wall seconds of `grep -c ARGS FILE` in the C locale; negative when it
// could not run. Its output goes to a file: with its output on /dev/null,
// grep would stop at the first match.
double Grep(std::vector<std::string> args)
{
    const std::string output = BenchFile().string() + ".grep";
    args.insert(args.begin(), {"grep", "-c", "-a"});
    args.push_back(BenchFile().string());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp = {env[0].data(), env[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    const bool ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    fs::remove(output, ec);
    return ok ? seconds : -1;
}

void Run(benchmark::State& state, const zefra::FindPattern& pattern, const std::vector<std::string>& grepArgs)
{
    auto analysis = SharedAnalysis();
    const double grep = Grep(grepArgs);
    std::size_t found = 0;
    double ours = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<zefra::FoundRange> out;
        std::string note;
        pattern.Search(*analysis, out, zefra::kMaxSearchMatches, note);
        found = out.size();
        benchmark::DoNotOptimize(out.data());
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ours /= static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours;
    state.counters["matches"] = static_cast<double>(found);
    if (grep > 0) {
        state.counters["grep_s"] = grep;
        state.counters["ratio"] = ours / grep;
    } else {
        state.SetLabel("grep did not run");
    }
    state.counters["load"] = LoadAverage();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

void SearchHexExact(benchmark::State& state)
{
    Run(state, zefra::HexPattern("0d 17 56 fd"), {"-F", "\x0d\x17\x56\xfd"});
}

void SearchHexWildcard(benchmark::State& state)
{
    Run(state, zefra::HexPattern("0d 1? 56 fd"), {"-P", "\\x0d[\\x10-\\x1f]\\x56\\xfd"});
}

void SearchTextCaseSensitive(benchmark::State& state)
{
    Run(state, zefra::StringPattern(L"Hello", true, false, false, true, false), {"-F", "Hello"});
}

void SearchTextAnyCaseThreeEncodings(benchmark::State& state)
{
    // ASCII and UTF-8 are the same bytes for this text.
    Run(state, zefra::StringPattern(L"Hello", true, true, true, false, false),
        {"-i", "-P", "hello|h\\x00e\\x00l\\x00l\\x00o\\x00"});
}

void SearchRegex(benchmark::State& state)
{
    Run(state, zefra::RegexPattern("id=[0-9]+", false, true, true, true), {"-E", "id=[0-9]+"});
}

} // namespace

BENCHMARK(SearchHexExact)->Name("Search/HexExact")->Unit(benchmark::kMillisecond);
BENCHMARK(SearchHexWildcard)->Name("Search/HexWildcard")->Unit(benchmark::kMillisecond);
BENCHMARK(SearchTextCaseSensitive)->Name("Search/TextCaseSensitive")->Unit(benchmark::kMillisecond);
BENCHMARK(SearchTextAnyCaseThreeEncodings)->Name("Search/TextAnyCaseThreeEncodings")->Unit(benchmark::kMillisecond);
BENCHMARK(SearchRegex)->Name("Search/Regex")->Unit(benchmark::kMillisecond);
