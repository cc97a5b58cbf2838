// tilmarex_build: makes an offline similarity database (tilmarexdb.h) from
// run-time libraries, at build time.
//
//   tilmarex_build OUTPUT.tdb [--program=EXE --map=MAP --own=OBJECT] [--dll=DLL]...
//
// --program: a reference program linked statically against the libraries,
// with its linker map (--map, GNU ld's -Map): every function the engine
// finds with a symbol name is recorded as "<library>: <symbol>", the
// library being the archive (or start-up object) that the map says the
// function's code came from; functions of the reference program's own
// object (--own, the object's file name as the map shows it) and functions
// the map places in no input are left out. --dll: a run-time DLL, whose
// exported functions are recorded as "<dll name>: <export>". Every entry is
// of level 2 (library). Functions smaller than kMinSize bytes are left
// out: a few bytes say nothing about where they came from.
#include "engine/zefra.h"
#include "engine/code/cfg.h"
#include "engine/lookup/lookup.h"
#include "engine/lookup/tilmarexdb.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace zefra;

namespace {

constexpr std::uint64_t kMinSize = 16;

struct Input {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string library; // empty: the reference program's own code
};

// The input sections of a linker map by virtual address.
std::map<std::uint64_t, Input> ReadMap(const fs::path& path, const std::string& ownObject)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the linker map " + path.string());
    // " .text  0x0000000140001000  0x4c0 /path/libgcc.a(_udivdi3.o)", the
    // section's name possibly on the line before.
    static const std::regex line(R"(^\s*(?:\.\S+\s+)?0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*\.o\)?)\s*$)");
    static const std::regex archive(R"(([^/]+)\.a\([^)]*\)$)");
    std::map<std::uint64_t, Input> inputs;
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        Input input;
        input.start = std::stoull(m[1].str(), nullptr, 16);
        input.size = std::stoull(m[2].str(), nullptr, 16);
        const std::string file = m[3].str();
        if (input.size == 0 || input.start == 0)
            continue;
        std::smatch a;
        if (std::regex_search(file, a, archive))
            input.library = a[1].str();
        else if (fs::path(file).filename() != ownObject)
            input.library = fs::path(file).stem().string();
        inputs[input.start] = input;
    }
    return inputs;
}

const Input* FindInput(const std::map<std::uint64_t, Input>& inputs, std::uint64_t va)
{
    auto it = inputs.upper_bound(va);
    if (it == inputs.begin())
        return nullptr;
    --it;
    return va < it->second.start + it->second.size ? &it->second : nullptr;
}

std::shared_ptr<Analysis> Analyse(const fs::path& path)
{
    auto environment = std::make_shared<AnalysisEnvironment>("", "", "", "", "", "");
    auto analysis = environment->NewAnalysis(std::make_shared<CFile>(path.string()));
    if (!analysis)
        throw std::runtime_error("cannot analyse " + path.string());
    analysis->SetOptionBool("tilmarex_offline_disable", true, false);
    analysis->Run();
    if (!analysis->GetAnnotation(Functions::tag))
        throw std::runtime_error("no functions found in " + path.string());
    return analysis;
}

// (address, "<library>: <name>") of the functions to record.
using Names = std::map<Address, std::string>;

void Record(Analysis& analysis, const Names& names, std::vector<TilmarexEntry>& entries,
            std::set<std::pair<std::string, std::string>>& seen)
{
    for (const TilmarexItem& item : Tilmarex::ComputeItems(analysis)) {
        const auto it = names.find(item.itemStart);
        if (item.kind != TilmarexKind::Function || it == names.end() || item.size < kMinSize)
            continue;
        if (!seen.emplace(item.hash, it->second).second)
            continue;
        TilmarexEntry entry;
        entry.hash = item.hash;
        entry.kind = TilmarexKind::Function;
        entry.level = SimilarityLevel::Library;
        entry.identification = it->second;
        entries.push_back(std::move(entry));
    }
}

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

int Main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: tilmarex_build OUTPUT.tdb [--program=EXE --map=MAP --own=OBJECT] [--dll=DLL]...\n";
        return 2;
    }
    const fs::path output = argv[1];
    fs::path program, map;
    std::string own;
    std::vector<fs::path> dlls;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* prefix) { return arg.substr(std::string(prefix).size()); };
        if (arg.rfind("--program=", 0) == 0)
            program = value("--program=");
        else if (arg.rfind("--map=", 0) == 0)
            map = value("--map=");
        else if (arg.rfind("--own=", 0) == 0)
            own = value("--own=");
        else if (arg.rfind("--dll=", 0) == 0)
            dlls.emplace_back(value("--dll="));
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    std::vector<TilmarexEntry> entries;
    std::set<std::pair<std::string, std::string>> seen;
    if (!program.empty()) {
        if (map.empty())
            throw std::runtime_error("--program needs --map");
        const auto inputs = ReadMap(map, own);
        const auto analysis = Analyse(program);
        const auto functions = analysis->GetAnnotation<Functions>();
        Names names;
        for (const auto& [start, function] : functions->GetElements()) {
            if (function.HasDefaultName())
                continue;
            const Input* input = FindInput(inputs, function.vaStart);
            if (!input || input->library.empty())
                continue;
            names[start] = input->library + ": " + Narrow(function.GetName());
        }
        Record(*analysis, names, entries, seen);
    }
    for (const fs::path& dll : dlls) {
        const auto analysis = Analyse(dll);
        const auto functions = analysis->GetAnnotation<Functions>();
        Names names;
        for (const auto& [start, function] : functions->GetElements())
            if (function.source == CFG::FunctionStart::EXPORT && !function.HasDefaultName())
                names[start] = dll.stem().string() + ": " + Narrow(function.GetName());
        Record(*analysis, names, entries, seen);
    }
    fs::create_directories(output.parent_path());
    WriteTilmarexDatabase(output, entries);
    std::cout << output.string() << ": " << entries.size() << " entries\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tilmarex_build: " << e.what() << "\n";
        return 1;
    }
}
