#include "tests/support/buildpaths.h"
// Small helpers of the engine tests: a program's output and a file's bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// What `command` writes to its standard output; empty when it cannot start.
inline std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// One export of a PE file as pefile reads it (tests/tools/pe_reference.py):
// its RVA, its ordinal and its name (empty when exported by ordinal only).
struct PefileExport {
    std::uint64_t rva = 0;
    std::string ordinal;
    std::string name;
};

// The exports pefile finds in the file; none when Python or pefile is
// missing.
inline std::vector<PefileExport> PefileExports(const std::filesystem::path& path)
{
    std::vector<PefileExport> out;
    std::istringstream lines(RunCommand("/usr/bin/python3 " + std::string(buildpaths::SourceDir()) + "/tests/tools/pe_reference.py --exports '" +
                                        path.string() + "' 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line.substr(7));
        PefileExport e;
        std::string rva;
        std::getline(f, rva, ',');
        std::getline(f, e.ordinal, ',');
        std::getline(f, e.name);
        e.rva = std::stoull(rva);
        out.push_back(std::move(e));
    }
    return out;
}

// The whole file; empty when it cannot be read.
inline std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
