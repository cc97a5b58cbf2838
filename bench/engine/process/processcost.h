// What the whole-process benchmarks share: one shell command run through
// bench_measure (so that its peak resident memory is its own), its wall
// time and peak, and the commands of the build's own programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace processbench {

struct ProcessCost {
    bool ok = false;
    int status = -1;
    double seconds = 0;
    double peakMB = 0;
};

// The folder of the running benchmark, which holds bench_measure,
// bench_analyse and zefra_dump.
inline std::filesystem::path BinFolder()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// The text quoted for /bin/sh.
inline std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the shell command through bench_measure: its exit status, wall time
// and peak. `ok` when it was measured and exited with status 0.
inline ProcessCost Measure(const std::string& command)
{
    ProcessCost cost;
    const std::string line = Quote((BinFolder() / "bench_measure").string()) + " " + Quote(command);
    std::FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return cost;
    long peakKB = 0;
    const bool read = std::fscanf(pipe, "%d %lf %ld", &cost.status, &cost.seconds, &peakKB) == 3;
    pclose(pipe);
    cost.ok = read && cost.status == 0;
    cost.peakMB = static_cast<double>(peakKB) / 1024.0;
    return cost;
}

// Whether the shell finds the program.
inline bool HasProgram(const std::string& name)
{
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// zefra_dump with the flags, its JSON thrown away.
inline std::string Dump(const std::string& flags, const std::filesystem::path& path)
{
    return Quote((BinFolder() / "zefra_dump").string()) + " " + flags + (flags.empty() ? "" : " ") +
           Quote(path.string()) + " > /dev/null";
}

} // namespace processbench
