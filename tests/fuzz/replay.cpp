// Replays every fuzz target over seed files and deterministic mutations of
// them (truncations, bit flips, huge counts), for the ordinary build where
// libFuzzer is not available. Run as a test with a time budget:
//
//   fuzz_replay [--seconds N] [--target NAME] PATH...
//
// PATHs are seed files or folders of them (searched recursively); a few
// small seeds of the formats the fixtures lack are built in. An input that
// crashes, throws or runs longer than the hang limit ends the program with
// its target and mutation named, and the input written to
// "fuzz-failure-<target>.bin" in the current folder.
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/bytes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSeedSize = std::size_t{8} << 20;
constexpr int kHangSeconds = 20;
constexpr std::uint64_t kAddressSpaceLimit = std::uint64_t{6} << 30;
constexpr long kPeakMemoryLimitKb = 2L << 20; // 2 GiB

struct Seed {
    std::string name;
    Bytes bytes;
};

// What runs now, for the failure report (read from a signal handler).
struct Current {
    const char* target = "";
    char what[256] = {};
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::atomic<std::int64_t> startedMs{0};
};
Current g_current;

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void WriteText(const char* text)
{
    if (write(STDERR_FILENO, text, std::strlen(text)) < 0)
        return;
}

// Async-signal-safe: names the input and saves it.
void ReportCurrent(const char* why)
{
    WriteText("\nfuzz_replay: ");
    WriteText(why);
    WriteText(" in target ");
    WriteText(g_current.target);
    WriteText(" on ");
    WriteText(g_current.what);
    WriteText("\n");
    char path[128] = "fuzz-failure-";
    std::strncat(path, g_current.target, 64);
    std::strcat(path, ".bin");
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (g_current.data && g_current.size && write(fd, g_current.data, g_current.size) < 0)
            WriteText("fuzz_replay: the input could not be saved\n");
        close(fd);
        WriteText("fuzz_replay: input saved as ");
        WriteText(path);
        WriteText("\n");
    }
}

void OnSignal(int signal)
{
    ReportCurrent(signal == SIGSEGV ? "SIGSEGV" : signal == SIGABRT ? "SIGABRT" : signal == SIGBUS ? "SIGBUS"
                                                                      : signal == SIGFPE ? "SIGFPE" : "SIGILL");
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void InstallHandlers()
{
    for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
        std::signal(s, OnSignal);
    std::set_terminate([] {
        WriteText("\nfuzz_replay: uncaught exception");
        try {
            if (auto e = std::current_exception())
                std::rethrow_exception(e);
        } catch (const std::exception& e) {
            WriteText(": ");
            WriteText(e.what());
        } catch (...) {
        }
        ReportCurrent("uncaught exception");
        std::_Exit(3);
    });
    // Memory stays bounded: a parser that allocates from a forged count
    // fails here instead of swapping the machine.
    rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
    setrlimit(RLIMIT_AS, &limit);
}

// A hang ends the run with the input named.
void StartWatchdog()
{
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const std::int64_t started = g_current.startedMs.load();
            if (started && NowMs() - started > kHangSeconds * 1000) {
                ReportCurrent("hang (more than 20 s on one input)");
                std::_Exit(4);
            }
        }
    }).detach();
}

void Run(const fuzz::Target& target, const Bytes& input, const std::string& what)
{
    g_current.target = target.name;
    std::snprintf(g_current.what, sizeof g_current.what, "%s", what.c_str());
    g_current.data = input.data();
    g_current.size = input.size();
    g_current.startedMs = NowMs();
    // An empty vector's data may be null; targets get a valid pointer.
    static const std::uint8_t empty = 0;
    target.run(input.empty() ? &empty : input.data(), input.size());
    g_current.startedMs = 0;
}

// ---- seeds ----------------------------------------------------------------------

using testsupport::Put16;
using testsupport::Put32;
void Put32Be(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// Small files of the formats that the generated fixtures do not cover.
std::vector<Seed> BuiltinSeeds()
{
    std::vector<Seed> seeds;
    {
        // A 2x2 24-bit BMP.
        Bytes b(54 + 16, 0);
        b[0] = 'B', b[1] = 'M';
        Put32(b, 2, static_cast<std::uint32_t>(b.size()));
        Put32(b, 10, 54);
        Put32(b, 14, 40);
        Put32(b, 18, 2);
        Put32(b, 22, 2);
        Put16(b, 26, 1);
        Put16(b, 28, 24);
        Put32(b, 34, 16);
        seeds.push_back({"builtin.bmp", b});
        seeds.push_back({"builtin.dib", Bytes(b.begin() + 14, b.end())});
    }
    {
        // A PNG signature, IHDR, an empty IDAT and IEND (checksums not checked
        // by a format parser).
        Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        auto chunk = [&](const char* type, Bytes body) {
            Bytes c(8, 0);
            Put32Be(c, 0, static_cast<std::uint32_t>(body.size()));
            std::memcpy(&c[4], type, 4);
            c.insert(c.end(), body.begin(), body.end());
            c.insert(c.end(), 4, 0);
            b.insert(b.end(), c.begin(), c.end());
        };
        Bytes ihdr(13, 0);
        Put32Be(ihdr, 0, 16);
        Put32Be(ihdr, 4, 16);
        ihdr[8] = 8, ihdr[9] = 6;
        chunk("IHDR", ihdr);
        chunk("tEXt", Text("Comment\0hello"));
        chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
        chunk("IEND", {});
        seeds.push_back({"builtin.png", b});
    }
    {
        Bytes b = Text("GIF89a");
        b.insert(b.end(), {2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0,
                           2, 2, 0x44, 0x01, 0, 0x3B});
        seeds.push_back({"builtin.gif", b});
    }
    {
        // JPEG: SOI, APP0 JFIF, SOF0 of 8x8 with one component, SOS, EOI.
        Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                   0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0,
                   0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34, 0xFF, 0xD9};
        seeds.push_back({"builtin.jpg", b});
    }
    {
        // ICO with one 16x16 entry holding the DIB above.
        Bytes b(6 + 16, 0);
        Put16(b, 2, 1);
        Put16(b, 4, 1);
        b[6] = 16, b[7] = 16;
        Put16(b, 10, 1);
        Put16(b, 12, 32);
        Put32(b, 14, 40 + 16 * 16 * 4);
        Put32(b, 18, 22);
        Bytes dib(40 + 16 * 16 * 4, 0);
        Put32(dib, 0, 40);
        Put32(dib, 4, 16);
        Put32(dib, 8, 32);
        Put16(dib, 12, 1);
        Put16(dib, 14, 32);
        b.insert(b.end(), dib.begin(), dib.end());
        seeds.push_back({"builtin.ico", b});
    }
    for (bool is64 : {false, true}) {
        // A thin Mach-O: header, one segment with one section, LC_UUID and
        // LC_MAIN, then a few bytes of code.
        const std::size_t header = is64 ? 32 : 28;
        const std::size_t segment = is64 ? 72 + 80 : 56 + 68;
        Bytes b(header + segment + 24 + 24 + 64, 0);
        Put32(b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
        Put32(b, 4, is64 ? 0x01000007 : 7);
        Put32(b, 12, 2);
        Put32(b, 16, 3);
        Put32(b, 20, static_cast<std::uint32_t>(segment + 48));
        std::size_t at = header;
        Put32(b, at, is64 ? 0x19 : 1);
        Put32(b, at + 4, static_cast<std::uint32_t>(segment));
        std::memcpy(&b[at + 8], "__TEXT", 6);
        const std::size_t fields = at + 24;
        if (is64) {
            Put32(b, fields, 0x1000);              // vmaddr
            Put32(b, fields + 8, 0x1000);          // vmsize
            Put32(b, fields + 24, static_cast<std::uint32_t>(b.size())); // filesize
            Put32(b, fields + 40, 1);              // nsects
        } else {
            Put32(b, fields, 0x1000);
            Put32(b, fields + 4, 0x1000);
            Put32(b, fields + 12, static_cast<std::uint32_t>(b.size()));
            Put32(b, fields + 24, 1);
        }
        const std::size_t section = at + (is64 ? 72 : 56);
        std::memcpy(&b[section], "__text", 6);
        std::memcpy(&b[section + 16], "__TEXT", 6);
        at += segment;
        Put32(b, at, 0x1B);
        Put32(b, at + 4, 24);
        at += 24;
        Put32(b, at, 0x80000028);
        Put32(b, at + 4, 24);
        Put32(b, at + 8, static_cast<std::uint32_t>(at + 24));
        seeds.push_back({is64 ? "builtin-64.macho" : "builtin-32.macho", b});
    }
    seeds.push_back({"builtin.sh", Text("#!/bin/sh\n# a script\necho \"http://example.org/a\" > /tmp/x\n"
                                        "C:\\Windows\\System32\\cmd.exe SGVsbG8gd29ybGQh dGVzdA==\n")});
    {
        Bytes b = {0xFF, 0xFE};
        for (char c : std::string("wide text, with a BOM\r\n"))
            b.insert(b.end(), {static_cast<std::uint8_t>(c), 0});
        seeds.push_back({"builtin-utf16.txt", b});
    }
    seeds.push_back({"builtin-utf8.txt", Text("gr\xC3\xBC\xC3\x9F Gott \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\x28 end")});
    // A library signature file whose definitions match its own first bytes.
    seeds.push_back({"builtin.libsig", Text("format libsig 1\narch x86_64\nlib seed\n"
                                            "666f726d........ 8 00000000 self,alias 4:R4-2=*format 0:S1\n"
                                            "666f72..6174206c696273696720310a61726368 14 00000000 other 3:A1=format\n")});
    return seeds;
}

std::vector<Seed> LoadSeeds(const std::vector<std::string>& paths)
{
    std::vector<Seed> seeds = BuiltinSeeds();
    std::vector<fs::path> files;
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(path, ec))
                if (entry.is_regular_file(ec))
                    files.push_back(entry.path());
        } else if (fs::is_regular_file(path, ec)) {
            files.emplace_back(path);
        } else {
            std::fprintf(stderr, "fuzz_replay: no seed file or folder %s\n", path.c_str());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::error_code ec;
        if (fs::file_size(file, ec) > kMaxSeedSize)
            continue;
        std::ifstream in(file, std::ios::binary);
        seeds.push_back({file.filename().string(),
                         Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    // Every seed also carries an embedded copy of another, for the carver.
    if (seeds.size() >= 2) {
        Bytes mixed(4096, 0xCC);
        for (std::size_t i = 0; i < seeds.size(); i += 3)
            if (seeds[i].bytes.size() < (1u << 20))
                mixed.insert(mixed.end(), seeds[i].bytes.begin(), seeds[i].bytes.end());
        seeds.push_back({"concatenated", std::move(mixed)});
    }
    return seeds;
}

// ---- mutations -------------------------------------------------------------------

// The n-th mutation of a seed, deterministic; false when n is past the
// truncations and the seed is empty.
bool Mutate(const Bytes& seed, std::size_t n, std::mt19937_64& random, Bytes& out, std::string& what)
{
    static const std::size_t cuts[] = {0, 1, 2, 4, 8, 16, 20, 24, 52, 60, 64, 100, 128, 256, 512, 1024, 4096};
    constexpr std::size_t kCuts = sizeof cuts / sizeof cuts[0];
    out = seed;
    if (n == 0) {
        what = "the seed itself";
        return true;
    }
    if (n <= kCuts + 2) {
        const std::size_t cut = n <= kCuts ? cuts[n - 1] : n == kCuts + 1 ? seed.size() / 2 : seed.size() - 1;
        if (cut >= seed.size())
            return false;
        out.resize(cut);
        what = "truncated to " + std::to_string(cut) + " bytes";
        return true;
    }
    if (seed.empty())
        return false;
    // Most of what a parser trusts lies in the first few KiB.
    const std::size_t head = std::min<std::size_t>(seed.size(), 4096);
    switch (n % 4) {
    case 0: {
        const std::size_t flips = 1 + random() % 8;
        what = std::to_string(flips) + " bit flips (round " + std::to_string(n) + ")";
        for (std::size_t i = 0; i < flips; ++i) {
            const std::size_t at = (random() % 4 == 0) ? random() % seed.size() : random() % head;
            out[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        }
        return true;
    }
    case 1: {
        // Counts, sizes and offsets at their extremes.
        static const std::uint64_t values[] = {0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFull,
                                               0x7FFFull, 0x10000ull, 0, 1};
        const std::size_t width = std::size_t{1} << (random() % 4);
        const std::uint64_t value = values[random() % 8];
        const std::size_t count = 1 + random() % 4;
        what = std::to_string(count) + " huge values of " + std::to_string(width) + " bytes (round " +
               std::to_string(n) + ")";
        for (std::size_t i = 0; i < count && head >= width; ++i) {
            const std::size_t at = (random() % (head - width + 1)) & ~(width - 1);
            for (std::size_t k = 0; k < width; ++k)
                out[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
        }
        return true;
    }
    case 2: {
        const std::size_t cut = random() % seed.size();
        out.resize(cut);
        what = "truncated to " + std::to_string(cut) + " bytes (round " + std::to_string(n) + ")";
        return true;
    }
    default: {
        // A block of the file copied over another: tables that point into
        // themselves, repeated headers.
        const std::size_t length = 1 + random() % std::min<std::size_t>(seed.size(), 512);
        const std::size_t from = random() % (seed.size() - length + 1);
        const std::size_t to = random() % (seed.size() - length + 1);
        std::memmove(&out[to], &seed[from], length);
        what = "block of " + std::to_string(length) + " copied from " + std::to_string(from) + " to " +
               std::to_string(to) + " (round " + std::to_string(n) + ")";
        return true;
    }
    }
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 20;
    std::string only;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--target" && i + 1 < argc)
            only = argv[++i];
        else
            paths.push_back(arg);
    }
    InstallHandlers();
    StartWatchdog();

    std::vector<fuzz::Target> targets;
    for (const auto& target : fuzz::Targets())
        if (only.empty() || only == target.name)
            targets.push_back(target);
    if (targets.empty()) {
        std::fprintf(stderr, "fuzz_replay: no target %s\n", only.c_str());
        return 2;
    }
    const std::vector<Seed> seeds = LoadSeeds(paths);
    std::printf("fuzz_replay: %zu targets, %zu seeds, %.0f s\n", targets.size(), seeds.size(), seconds);

    // Each target gets an equal share of the time. The seeds and their
    // truncations always run; further rounds run while time is left.
    const auto share = std::chrono::duration<double>(seconds / static_cast<double>(targets.size()));
    for (const auto& target : targets) {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(share);
        std::mt19937_64 random(0x5eed);
        std::size_t inputs = 0, round = 0;
        Bytes input;
        std::string what;
        for (bool any = true; any; ++round) {
            any = false;
            for (const auto& seed : seeds) {
                if (round > 19 && Clock::now() > deadline)
                    break;
                if (!Mutate(seed.bytes, round, random, input, what))
                    continue;
                any = true;
                Run(target, input, seed.name + ", " + what);
                ++inputs;
            }
            if (round > 19 && Clock::now() > deadline)
                break;
        }
        std::printf("  %-8s %7zu inputs in %zu rounds\n", target.name, inputs, round);
        std::fflush(stdout);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("fuzz_replay: peak memory %ld MiB\n", usage.ru_maxrss / 1024);
    if (usage.ru_maxrss > kPeakMemoryLimitKb) {
        std::fprintf(stderr, "fuzz_replay: peak memory above %ld MiB\n", kPeakMemoryLimitKb / 1024);
        return 1;
    }
    return 0;
}
