// The similarity lookups ('TLMX'): item hashes against the TLSH module of
// the system's Python, the offline databases the build makes from the
// MinGW run time, the database reader and the online service.
#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/text.h"
#include "engine/lookup/lookup.h"
#include "engine/lookup/tilmarexdb.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <unistd.h>

namespace tilmarex_test {

namespace py = pybind11;
namespace fs = std::filesystem;
using namespace zefra;

namespace {

using buildpaths::Fixture;

fs::path Temp(const std::string& name)
{
    return fs::temp_directory_path() / ("quorix-tilmarex-" + std::to_string(getpid()) + "-" + name);
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<AnalysisEnvironment> Environment(const fs::path& data, const fs::path& userData = {})
{
    return std::make_shared<AnalysisEnvironment>("", data, userData, "", "", "");
}

fs::path ShippedData()
{
    return fs::path(buildpaths::BuildRoot()) / "data";
}

std::shared_ptr<Analysis> Analyse(const fs::path& path, const std::shared_ptr<AnalysisEnvironment>& environment,
                                  std::map<std::string, OptionValue> options = {})
{
    auto analysis = environment->NewAnalysis(std::make_shared<CFile>(path.string()));
    for (const auto& [k, v] : options)
        analysis->SetOption(k, v, false);
    analysis->Run();
    return analysis;
}

// The normalised bytes of the function starting at `start`, the way the
// items are made, and its raw bytes.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> FunctionBytes(Analysis& analysis, Address start)
{
    const auto functions = analysis.GetAnnotation<Functions>();
    const auto cfg = analysis.GetAnnotation<CFG>();
    const Function& function = functions->GetElements().at(start);
    std::vector<std::uint8_t> normalised, raw;
    for (const Instruction& i : cfg->GetInstructions())
        if (i.GetStart() >= start && i.GetStart() < function.GetEnd() && !i.IsData()) {
            AppendNormalisedInstruction(i, normalised);
            const auto bytes = i.GetBytes();
            raw.insert(raw.end(), bytes.begin(), bytes.end());
        }
    return {normalised, raw};
}

// What the system's Python computes for the bytes: its TLSH module's
// digest, or its SHA-256.
std::string PythonHash(const std::vector<std::uint8_t>& bytes, const char* expression)
{
    const fs::path file = Temp("bytes.bin");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string out = RunCommand(std::string("/usr/bin/python3 -c \"import sys, tlsh, hashlib; d = open(sys.argv[1], 'rb').read(); print(") +
                                              expression + ")\" '" + file.string() + "'");
    fs::remove(file);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Digests of functions of 256 bytes and more are those of the TLSH module
// on the same normalised bytes, whose address operands are zero; smaller
// functions give the SHA-256 of their normalised bytes.
TEST(TilmarexItems, HashesAgreeWithPythonOnNormalisedBytes)
{
    const auto analysis = Analyse(Fixture("libfuncs-x86_64.exe"), Environment(""), {{"tilmarex_offline_disable", true}});
    const std::vector<TilmarexItem> items = Tilmarex::ComputeItems(*analysis);
    ASSERT_FALSE(items.empty());
    ASSERT_TRUE(std::is_sorted(items.begin(), items.end(),
                               [](const auto& a, const auto& b) { return a.itemStart < b.itemStart; }));
    std::size_t fuzzy = 0, exact = 0, masked = 0;
    for (const TilmarexItem& item : items) {
        if (item.kind != TilmarexKind::Function || (fuzzy >= 6 && exact >= 4))
            continue;
        const auto [normalised, raw] = FunctionBytes(*analysis, item.itemStart);
        ASSERT_EQ(normalised.size(), raw.size());
        masked += normalised != raw;
        if (item.hash.rfind("tlsh:", 0) == 0 && fuzzy < 6) {
            ASSERT_GE(normalised.size(), 256u);
            EXPECT_EQ(item.hash, "tlsh:" + PythonHash(normalised, "tlsh.hash(d).upper()")) << item.itemStart;
            ++fuzzy;
        } else if (item.hash.rfind("exact:", 0) == 0 && exact < 4) {
            EXPECT_LT(normalised.size(), 256u);
            EXPECT_EQ(item.hash, "exact:" + PythonHash(normalised, "hashlib.sha256(d).hexdigest()")) << item.itemStart;
            ++exact;
        }
    }
    EXPECT_EQ(fuzzy, 6u);
    EXPECT_EQ(exact, 4u);
    EXPECT_GT(masked, 0u); // calls and addresses were zeroed
    // Strings of eight characters and more, hashed as UTF-8 text.
    const auto string = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.kind == TilmarexKind::String; });
    ASSERT_NE(string, items.end());
    EXPECT_GE(string->label.size(), 8u);
    std::string text(string->label.begin(), string->label.end());
    EXPECT_EQ(string->hash, "exact:" + PythonHash(std::vector<std::uint8_t>(text.begin(), text.end()),
                                                  "hashlib.sha256(d).hexdigest()"));
}

// Strings are hashed as their UTF-8 text whatever their encoding in the
// file and whichever characters they hold, and found in a database of
// those hashes: ASCII, accented letters and the euro sign in UTF-8 and
// UTF-16.
TEST(TilmarexItems, StringsAreHashedAsUtf8Text)
{
    const std::vector<std::pair<std::wstring, bool>> texts = {
        {L"plain ascii words here", false},
        {L"Gr\u00fc\u00dfe aus M\u00fcnchen und K\u00f6ln", false},
        {L"wide ascii text in the file", true},
        {L"wide caf\u00e9 cr\u00e8me br\u00fbl\u00e9e", true},
        {L"prix 20 \u20ac et 30 \u20ac ici", false},
    };
    std::string file(64, '\0');
    std::map<std::wstring, std::string> expected; // text -> its hash by Python
    for (const auto& [text, wide] : texts) {
        const std::string utf8 = ConvertToUtf8(text);
        if (wide) {
            for (const wchar_t c : text)
                file += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        } else {
            file += utf8;
        }
        file += std::string(64, '\0');
        expected[text] = "exact:" + PythonHash(std::vector<std::uint8_t>(utf8.begin(), utf8.end()),
                                               "hashlib.sha256(d).hexdigest()");
    }
    const fs::path path = Temp("strings.bin");
    WriteText(path, file);
    const fs::path user = Temp("strings-user");
    fs::remove_all(user);
    std::string database = "tilmarex-db 1\n";
    for (const auto& [text, hash] : expected)
        database += hash + "\t1\t7\tknown " + std::to_string(database.size()) + "\n";
    WriteText(user / "tilmarex" / "strings.tdb", database);

    const auto analysis = Analyse(path, Environment("", user));
    std::map<std::wstring, std::string> hashed;
    for (const TilmarexItem& item : Tilmarex::ComputeItems(*analysis))
        if (item.kind == TilmarexKind::String)
            hashed[item.label] = item.hash;
    const auto tilmarex = analysis->GetAnnotation<Tilmarex>();
    ASSERT_TRUE(tilmarex);
    std::set<std::wstring> hits;
    for (const auto& [start, match] : tilmarex->GetElements()) {
        EXPECT_EQ(int(match.GetLevel()), 7);
        hits.insert(match.GetLabel());
    }
    for (const auto& [text, hash] : expected) {
        SCOPED_TRACE(ConvertToUtf8(text));
        EXPECT_EQ(hashed[text], hash);
        EXPECT_EQ(hits.count(text), 1u);
    }
    fs::remove(path);
    fs::remove_all(user);
}

// The digest needs 256 bytes and enough different ones; anything less is
// hashed exactly.
TEST(TilmarexItems, ShortOrUniformBytesAreHashedExactly)
{
    std::vector<std::uint8_t> varied(600);
    for (std::size_t i = 0; i < varied.size(); ++i)
        varied[i] = static_cast<std::uint8_t>((i * 7919u) >> 3 ^ i);
    const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> cases = {
        {std::vector<std::uint8_t>(varied.begin(), varied.begin() + 255), "exact:"},
        {std::vector<std::uint8_t>(varied.begin(), varied.begin() + 300), "tlsh:"},
        {std::vector<std::uint8_t>(400, 0x90), "exact:"},
        {{}, "exact:"},
    };
    for (const auto& [bytes, prefix] : cases) {
        const std::string hash = HashTilmarexBytes(bytes.data(), bytes.size());
        EXPECT_EQ(hash.rfind(prefix, 0), 0u) << bytes.size() << " " << hash;
        if (hash.rfind("exact:", 0) == 0)
            EXPECT_EQ(hash, "exact:" + PythonHash(bytes, "hashlib.sha256(d).hexdigest()"));
        else
            EXPECT_EQ(hash, "tlsh:" + PythonHash(bytes, "tlsh.hash(d).upper()"));
    }
}

// The operands that hold addresses are zero, the rest of the instruction
// is kept: relative call targets and RIP-relative displacements.
TEST(TilmarexItems, AddressOperandsAreMasked)
{
    const auto analysis = Analyse(Fixture("libfuncs-x86_64.exe"), Environment(""), {{"tilmarex_offline_disable", true}});
    const auto cfg = analysis->GetAnnotation<CFG>();
    std::size_t calls = 0, leas = 0;
    for (const Instruction& i : cfg->GetInstructions()) {
        const auto bytes = i.GetBytes();
        std::vector<std::uint8_t> out;
        AppendNormalisedInstruction(i, out);
        if (i.type == INSN_CALL && bytes.size() == 5 && bytes[0] == 0xE8 && calls < 20) {
            EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE8, 0, 0, 0, 0})); // call rel32
            ++calls;
        } else if (bytes.size() == 7 && (bytes[0] & 0xFB) == 0x48 && bytes[1] == 0x8D && (bytes[2] & 0xC7) == 0x05 &&
                   leas < 20) {
            // lea reg, [rip + disp32]
            EXPECT_EQ(out, (std::vector<std::uint8_t>{bytes[0], bytes[1], bytes[2], 0, 0, 0, 0}));
            ++leas;
        } else if (i.type == INSN_RET || (i.type == INSN_PUSH && bytes.size() <= 2)) { // nothing to mask
            EXPECT_EQ(out, bytes);
        }
    }
    EXPECT_EQ(calls, 20u);
    EXPECT_EQ(leas, 20u);
}

// Virtual address -> names of the text symbols of a program, as nm lists
// them.
std::map<std::uint64_t, std::set<std::string>> TextSymbols(const std::string& prefix, const fs::path& program)
{
    std::map<std::uint64_t, std::set<std::string>> symbols;
    std::istringstream lines(RunCommand(prefix + "-w64-mingw32-nm --defined-only '" + program.string() + "'"));
    std::string address, kind, name;
    while (lines >> address >> kind >> name)
        if (kind == "T" || kind == "t")
            symbols[std::stoull(address, nullptr, 16)].insert(name);
    return symbols;
}

// The stripped program's run-time functions are named by the database the
// build made: library hits whose names are the symbols of the same
// functions in the program built with its symbol table.
TEST(TilmarexOffline, StrippedProgramGetsRunTimeNames)
{
    for (const std::string prefix : {"x86_64", "i686"}) {
        SCOPED_TRACE(prefix);
        ASSERT_TRUE(fs::exists(ShippedData() / "tilmarex" / ("mingw-" + prefix + ".tdb")));
        const auto symbols = TextSymbols(prefix, Fixture("libfuncs-" + prefix + ".exe"));
        const auto analysis = Analyse(Fixture("libfuncs-" + prefix + "-stripped.exe"), Environment(ShippedData()));
        const auto tilmarex = analysis->GetAnnotation<Tilmarex>();
        ASSERT_TRUE(tilmarex);
        const auto functions = analysis->GetAnnotation<Functions>();
        std::size_t agreeing = 0, disagreeing = 0;
        std::set<std::wstring> libraries;
        for (const auto& [start, match] : tilmarex->GetElements()) {
            if (match.GetKind() != TilmarexKind::Function)
                continue;
            EXPECT_EQ(int(match.GetLevel()), 2);
            EXPECT_EQ(match.GetScore(), 100.0f);
            const std::wstring& id = match.GetIdentification();
            const auto colon = id.find(L": ");
            ASSERT_NE(colon, std::wstring::npos) << std::string(id.begin(), id.end());
            libraries.insert(id.substr(0, colon));
            const std::string name(id.begin() + static_cast<std::ptrdiff_t>(colon) + 2, id.end());
            const auto it = symbols.find(functions->GetElements().at(start).vaStart);
            if (it == symbols.end())
                continue;
            // Identical code under two names (aliases, twins) names either.
            // (nm shows the i686 names with their leading underscore.)
            const bool same = it->second.count(name) || (prefix == "i686" && it->second.count("_" + name));
            (same ? agreeing : disagreeing)++;
        }
        // The linker map names the archive each function came from.
        EXPECT_TRUE(libraries.count(L"libgcc") && libraries.count(L"libmingwex"));
        EXPECT_GE(agreeing, 10u);
        EXPECT_LE(disagreeing * 10, agreeing) << agreeing << " agree, " << disagreeing << " do not";
    }
}

std::string FunctionDigest(const std::vector<std::uint8_t>& bytes)
{
    const std::string hash = HashTilmarexBytes(bytes.data(), bytes.size());
    return hash.rfind("tlsh:", 0) == 0 ? hash.substr(5) : std::string();
}

// Fuzzy hits only below the threshold of 101: a database entry made from a
// function's bytes with a few of them changed matches the function with
// the similarity of the two digests, and not at all when only exact
// matches count.
TEST(TilmarexOffline, FuzzyHitsFollowTheThreshold)
{
    const fs::path user = Temp("fuzzy-user");
    fs::remove_all(user);
    const auto plain = Analyse(Fixture("libfuncs-x86_64.exe"), Environment(""), {{"tilmarex_offline_disable", true}});
    const auto items = Tilmarex::ComputeItems(*plain);
    const auto item = std::find_if(items.begin(), items.end(), [](const auto& i) {
        return i.kind == TilmarexKind::Function && i.hash.rfind("tlsh:", 0) == 0 && i.size > 600;
    });
    ASSERT_NE(item, items.end());
    std::vector<std::uint8_t> bytes = FunctionBytes(*plain, item->itemStart).first;
    for (std::size_t i = 0; i < 24; ++i)
        bytes[(i * 131) % bytes.size()] ^= 0x5A;
    const std::string changed = FunctionDigest(bytes);
    ASSERT_FALSE(changed.empty());
    const int similarity = TilmarexSimilarity(item->hash.substr(5), changed);
    ASSERT_GT(similarity, 0);
    ASSERT_LT(similarity, 100);
    WriteText(user / "tilmarex" / "near.tdb",
              "tilmarex-db 1\ntlsh:" + changed + "\t0\t200\tnear copy\tnearfamily\n");

    for (const auto& [threshold, expected] : std::vector<std::pair<int, bool>>{
             {101, false}, {similarity + 1, false}, {similarity, true}, {0, true}}) {
        SCOPED_TRACE(threshold);
        const auto analysis = Analyse(Fixture("libfuncs-x86_64.exe"), Environment("", user),
                                      {{"tilmarex_threshold", std::int64_t{threshold}}});
        const auto tilmarex = analysis->GetAnnotation<Tilmarex>();
        ASSERT_TRUE(tilmarex);
        const auto hit = tilmarex->GetElements().find(item->itemStart);
        EXPECT_EQ(hit != tilmarex->GetElements().end(), expected);
        if (hit == tilmarex->GetElements().end())
            continue;
        EXPECT_EQ(hit->second.GetScore(), static_cast<float>(similarity));
        EXPECT_EQ(int(hit->second.GetLevel()), 200);
        EXPECT_EQ(hit->second.GetIdentification(), L"near copy");
        // One function of the file's matched the family.
        const std::size_t functionCount = static_cast<std::size_t>(
            std::count_if(items.begin(), items.end(), [](const auto& i) { return i.kind == TilmarexKind::Function; }));
        ASSERT_EQ(tilmarex->GetFamilies().count("nearfamily"), 1u);
        EXPECT_FLOAT_EQ(tilmarex->GetFamilies().at("nearfamily"), 100.0f / static_cast<float>(functionCount));
    }
    fs::remove_all(user);
}

// The component's matches and families are those of the file's items
// looked up one by one in the index of the same databases, in address
// order, the first item to hit a place keeping it: with string entries
// (hashes in either case), twin entries of several families, a function's
// hash filed as a string, and fuzzy thresholds.
TEST(TilmarexOffline, MatchesAreTheItemsLookedUpOneByOne)
{
    const fs::path user = Temp("onebyone-user");
    fs::remove_all(user);
    const auto plain = Analyse(Fixture("libfuncs-x86_64.exe"), Environment(""), {{"tilmarex_offline_disable", true}});
    const std::vector<TilmarexItem> items = Tilmarex::ComputeItems(*plain);
    std::ostringstream text;
    text << "tilmarex-db 1\n";
    std::size_t strings = 0, functions = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const TilmarexItem& item = items[i];
        const std::string upper = [&] {
            std::string h = item.hash;
            std::transform(h.begin(), h.end(), h.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
            return "exact:" + h.substr(6);
        }();
        if (item.kind == TilmarexKind::String && i % 3 == 0) {
            text << (strings % 2 ? upper : item.hash) << "\t1\t" << 3 + strings % 7 << "\tstring " << i
                 << (strings % 4 ? "\tstrfam\n" : "\n");
            ++strings;
        } else if (item.kind == TilmarexKind::Function && i % 4 == 0) {
            // Twins: two names, two families; and the hash filed as a string.
            text << item.hash << "\t0\t200\tfirst " << i << "\tfamA\n";
            text << item.hash << "\t0\t201\tsecond " << i << "\tfamB" << i % 3 << "\n";
            text << item.hash << "\t1\t9\tnot a string " << i << "\n";
            ++functions;
        } else if (item.kind == TilmarexKind::Function && item.hash.rfind("tlsh:", 0) == 0 && i % 4 == 1) {
            std::vector<std::uint8_t> bytes = FunctionBytes(*plain, item.itemStart).first;
            for (std::size_t k = 0; k < 12; ++k)
                bytes[(k * 97) % bytes.size()] ^= 0x33;
            const std::string near = FunctionDigest(bytes);
            if (!near.empty())
                text << "tlsh:" << near << "\t0\t150\tnear " << i << "\tnearfam\n";
        }
    }
    ASSERT_GT(strings, 10u);
    ASSERT_GT(functions, 10u);
    WriteText(user / "tilmarex" / "extra.tdb", text.str());

    const auto environment = Environment(ShippedData(), user);
    for (const int threshold : {kTilmarexExactOnly, 80, 0}) {
        SCOPED_TRACE(threshold);
        TilmarexIndex index;
        for (const fs::path& file : FindTilmarexDatabases(ShippedData(), user))
            index.Add(ReadTilmarexDatabase(file));
        std::map<Address, std::tuple<TilmarexKind, std::wstring, std::string, int, int>> expected;
        std::map<std::string, std::set<Address>> familyFunctions;
        std::size_t functionCount = 0;
        for (const TilmarexItem& item : items) {
            functionCount += item.kind == TilmarexKind::Function;
            const auto hits = index.Find(item.hash, item.kind, threshold);
            if (hits.empty())
                continue;
            expected.emplace(item.itemStart, std::make_tuple(item.kind, item.label, hits.front().entry->identification,
                                                             int(hits.front().entry->level), hits.front().similarity));
            if (item.kind == TilmarexKind::Function)
                for (const auto& hit : hits)
                    if (!hit.entry->family.empty())
                        familyFunctions[hit.entry->family].insert(item.itemStart);
        }

        const auto analysis = Analyse(Fixture("libfuncs-x86_64.exe"), environment,
                                      {{"tilmarex_threshold", std::int64_t{threshold}}});
        const auto tilmarex = analysis->GetAnnotation<Tilmarex>();
        ASSERT_TRUE(tilmarex);
        std::map<Address, std::tuple<TilmarexKind, std::wstring, std::string, int, int>> actual;
        for (const auto& [start, match] : tilmarex->GetElements()) {
            const std::wstring& id = match.GetIdentification();
            actual.emplace(start, std::make_tuple(match.GetKind(), match.GetLabel(), std::string(id.begin(), id.end()),
                                                  int(match.GetLevel()), static_cast<int>(match.GetScore())));
            EXPECT_EQ(match.GetItemStart(), start);
        }
        EXPECT_GT(std::count_if(actual.begin(), actual.end(), [](const auto& a) { return std::get<0>(a.second) == TilmarexKind::String; }),
                  5);
        EXPECT_TRUE(actual == expected) << actual.size() << " matches, expected " << expected.size();
        std::map<std::string, float> families;
        for (const auto& [family, starts] : familyFunctions)
            families[family] = 100.0f * static_cast<float>(starts.size()) / static_cast<float>(functionCount);
        EXPECT_EQ(tilmarex->GetFamilies(), families);
        EXPECT_EQ(families.count("nearfam"), threshold <= 80 ? 1u : 0u);
    }
    fs::remove_all(user);
}

// A database is read again once its size or time changes, and a broken one
// is reported by every analysis, not only the first.
TEST(TilmarexOffline, ChangedDatabasesAreReadAgain)
{
    const fs::path user = Temp("changed-user");
    fs::remove_all(user);
    const auto plain = Analyse(Fixture("libfuncs-x86_64.exe"), Environment(""), {{"tilmarex_offline_disable", true}});
    const auto items = Tilmarex::ComputeItems(*plain);
    const auto item = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.kind == TilmarexKind::Function; });
    ASSERT_NE(item, items.end());
    const fs::path file = user / "tilmarex" / "mine.tdb";
    const auto environment = Environment("", user);
    auto identification = [&]() -> std::wstring {
        const auto analysis = Analyse(Fixture("libfuncs-x86_64.exe"), environment);
        const auto log = analysis->GetLog();
        if (std::any_of(log.begin(), log.end(), [](const AnalysisError& e) {
                return e.message.find("mine.tdb:2: expected 4 or 5") != std::string::npos;
            }))
            return L"(broken)";
        const auto tilmarex = analysis->GetAnnotation<Tilmarex>();
        const auto hit = tilmarex->GetElements().find(item->itemStart);
        return hit == tilmarex->GetElements().end() ? L"(none)" : hit->second.GetIdentification();
    };
    const auto time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Same size, another time; then another size; then broken, twice.
    const std::vector<std::tuple<std::string, int, std::wstring>> steps = {
        {item->hash + "\t0\t2\tfirst name\n", 0, L"first name"},
        {item->hash + "\t0\t2\tfirst name\n", 0, L"first name"},
        {item->hash + "\t0\t2\tother name\n", 1, L"other name"},
        {item->hash + "\t0\t2\ta longer other name\n", 1, L"a longer other name"},
        {"nonsense\n", 2, L"(broken)"},
        {"nonsense\n", 2, L"(broken)"},
    };
    for (const auto& [line, minute, expected] : steps) {
        WriteText(file, "tilmarex-db 1\n" + line);
        fs::last_write_time(file, time + std::chrono::minutes(minute));
        EXPECT_EQ(identification(), expected) << line;
    }
    fs::remove_all(user);
}

// Malformed files are refused with the file and line; a bad collection in
// a folder is reported in the log and the others still match.
TEST(TilmarexDatabase, MalformedFilesAreRefusedClearly)
{
    const std::string good = "exact:" + std::string(64, 'a');
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"", 1, "empty file"},
        {"something else\n", 1, "not a similarity database"},
        {"tilmarex-db 1\n" + good + "\t0\t2\n", 2, "expected 4 or 5"},
        {"tilmarex-db 1\n# fine\n\nmd5:abc\t0\t2\tx\n", 4, "malformed hash"},
        {"tilmarex-db 1\ntlsh:ZZ\t0\t2\tx\n", 2, "malformed hash"},
        {"tilmarex-db 1\n" + good + "\t3\t2\tx\n", 2, "kind must be"},
        {"tilmarex-db 1\n" + good + "\t0\t256\tx\n", 2, "level must be"},
        {"tilmarex-db 1\n" + good + "\t0\t-1\tx\n", 2, "level must be"},
        {"tilmarex-db 1\n" + good + "\t0\t2\t\n", 2, "empty identification"},
        {"tilmarex-db 1\n" + good + "\t0\t2\tx\tf\textra\n", 2, "expected 4 or 5"},
        {"tilmarex-db 1\n" + good + "\t0\t2\tx\n" + std::string("\x00\x01\xff", 3), 3, "expected 4 or 5"},
    };
    const fs::path file = Temp("bad.tdb");
    for (const auto& [text, line, what] : cases) {
        WriteText(file, text);
        try {
            ReadTilmarexDatabase(file);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const TilmarexDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(file.string() + ":" + std::to_string(line) + ": " + what),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_THROW(ReadTilmarexDatabase(Temp("missing.tdb")), TilmarexDatabaseError);

    // Written and read back alike; a field with a tab cannot be written.
    const std::vector<TilmarexEntry> entries = {{good, TilmarexKind::String, SimilarityLevel::Library, "libx: some string", ""},
                                                {good, TilmarexKind::Function, SimilarityLevel{255}, "evil", "family one"}};
    WriteTilmarexDatabase(file, entries);
    const TilmarexDatabase read = ReadTilmarexDatabase(file);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[1].identification, "evil");
    EXPECT_EQ(read.entries[1].family, "family one");
    EXPECT_EQ(int(read.entries[1].level), 255);
    EXPECT_EQ(read.entries[0].kind, TilmarexKind::String);
    EXPECT_THROW(WriteTilmarexDatabase(file, {{good, TilmarexKind::Function, SimilarityLevel::Library, "a\tb", ""}}),
                 std::runtime_error);
    fs::remove(file);

    // In the user's folder: logged, and the shipped collection still names
    // the run time.
    const fs::path user = Temp("bad-user");
    WriteText(user / "tilmarex" / "broken.tdb", "tilmarex-db 1\nnonsense\n");
    const auto analysis = Analyse(Fixture("libfuncs-x86_64-stripped.exe"), Environment(ShippedData(), user));
    const auto log = analysis->GetLog();
    const auto entry = std::find_if(log.begin(), log.end(), [](const AnalysisError& e) {
        return e.message.find("broken.tdb:2: expected 4 or 5") != std::string::npos;
    });
    EXPECT_NE(entry, log.end());
    const auto tilmarex = analysis->GetAnnotation<Tilmarex>();
    ASSERT_TRUE(tilmarex);
    EXPECT_GT(tilmarex->GetHitCount(), 0u);
    fs::remove_all(user);
}

// Several files indexed together, as LoadTilmarexCollections reads them
// (side by side): every exact digest of every file is found, whatever the
// case of its text and however the files' digests interleave (some share
// their first bytes, where the order is decided further on); TLSH entries
// written in either case are found by a lookup in the other, and a file that
// cannot be read is reported in its place while the others still count.
TEST(TilmarexDatabase, FilesIndexedTogetherFindEveryEntry)
{
    const std::string tlsh = "1ED01744CC7245B8E880833486364BB8DBDB36D938302D05531E20598B608A68A2D97E";
    std::string lower = tlsh;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
    auto digest = [](unsigned file, unsigned i) {
        // Scattered first bytes, the same for pairs of entries, whose order
        // the bytes after decide.
        std::uint64_t head = (i / 2 + 1) * 0x9E3779B97F4A7C15ull ^ (file + 1) * 0xC2B2AE3D27D4EB4Full;
        char hex[65];
        std::snprintf(hex, sizeof hex, "%016llx%08x%08x%032x", static_cast<unsigned long long>(head), i, file, 0u);
        return std::string(hex);
    };
    const fs::path folder = Temp("together");
    std::vector<fs::path> files;
    std::vector<std::string> digests;
    for (unsigned file = 0; file < 3; ++file) {
        std::string text = "tilmarex-db 1\n";
        for (unsigned i = 0; i < 40; ++i) {
            std::string hex = digest(file, i);
            digests.push_back(hex);
            if (i % 2)
                std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return char(std::toupper(c)); });
            text += "exact:" + hex + "\t1\t2\tstring " + std::to_string(file) + "/" + std::to_string(i) + "\n";
        }
        text += "tlsh:" + (file == 0 ? lower : tlsh) + "\t0\t2\tfunction " + std::to_string(file) + "\n";
        files.push_back(folder / ("db" + std::to_string(file) + ".tdb"));
        WriteText(files.back(), text);
    }
    files.push_back(folder / "missing.tdb");

    const TilmarexCollections collections = LoadTilmarexCollections(files);
    ASSERT_TRUE(collections.index);
    ASSERT_EQ(collections.errors.size(), 1u);
    EXPECT_NE(collections.errors[0].find("missing.tdb"), std::string::npos) << collections.errors[0];
    EXPECT_EQ(collections.index->size(), 3u * 41u);
    for (const std::string& hex : digests) {
        TilmarexSha256 bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        EXPECT_TRUE(collections.index->HasExact(bytes)) << hex;
        const auto hits = collections.index->Find("exact:" + hex, TilmarexKind::String, 101);
        ASSERT_EQ(hits.size(), 1u) << hex;
        EXPECT_EQ(hits[0].similarity, 100);
        bytes[31] ^= 0x80; // one bit off: another digest
        EXPECT_FALSE(collections.index->HasExact(bytes)) << hex;
    }
    for (const std::string& asked : {tlsh, lower}) {
        const auto hits = collections.index->Find("tlsh:" + asked, TilmarexKind::Function, 101);
        EXPECT_EQ(hits.size(), 3u) << asked;
    }
    // Near, not equal: the fuzzy search finds one of them.
    std::string near = tlsh;
    near[40] = near[40] == '0' ? '1' : '0';
    const auto fuzzy = collections.index->Find("tlsh:" + near, TilmarexKind::Function, 50);
    ASSERT_EQ(fuzzy.size(), 1u);
    EXPECT_GT(fuzzy[0].similarity, 50);
    EXPECT_LT(fuzzy[0].similarity, 100);
    fs::remove_all(folder);
}

// ---- the online service -------------------------------------------------------------

class TilmarexOnlineTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_env = Environment(ShippedData());
        if (!Py_IsInitialized())
            s_env->GetPython()->Start({});
        Locks locks;
        py::module_ sys = py::module_::import("sys");
        sys.attr("path").attr("insert")(0, std::string(buildpaths::SourceDir()) + "/data");
        sys.attr("path").attr("insert")(0, std::string(buildpaths::SourceDir()) + "/tests/support");
    }

    struct Locks {
        std::lock_guard<std::recursive_mutex> lock{s_env->GetPython()->GetPybindLock()};
        py::gil_scoped_acquire gil;
    };

    static std::shared_ptr<AnalysisEnvironment> s_env;
};

std::shared_ptr<AnalysisEnvironment> TilmarexOnlineTest::s_env;

// The service's hits land on the items it names, with their kind, size and
// label; its families arrive as sent.
TEST_F(TilmarexOnlineTest, HitsAndFamiliesArrive)
{
    const auto analysis = Analyse(Fixture("sample-x86_64.exe"), s_env, {{"tilmarex_offline_disable", true}});
    const auto items = Tilmarex::ComputeItems(*analysis);
    const auto function = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.kind == TilmarexKind::Function; });
    const auto string = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.kind == TilmarexKind::String; });
    ASSERT_NE(function, items.end());
    ASSERT_NE(string, items.end());

    py::object server;
    std::string url;
    {
        Locks locks;
        py::dict similar;
        similar[py::str(function->hash)] = py::make_tuple(250, 87.5, "Dropper.Loader");
        similar[py::str(string->hash)] = py::make_tuple(2, 100, "libfoo: banner");
        py::dict families;
        families["Dropper"] = 42.0;
        server = py::module_::import("lookupserver").attr("LookupServer")(py::dict(), py::arg("similar") = similar,
                                                                            py::arg("families") = families);
        url = server.attr("url")().cast<std::string>();
    }
    // As the program asks: annotated, computed by the next run on the
    // thread that runs it.
    analysis->Annotate(std::make_shared<TilmarexOnline>(*analysis, url, true, 70), true);
    analysis->Run();
    const auto found = std::dynamic_pointer_cast<TilmarexOnline>(analysis->GetAnnotation(Tilmarex::tag));
    ASSERT_TRUE(found);
    const TilmarexOnline& online = *found;
    {
        Locks locks;
        const py::list posted = server.attr("posted");
        ASSERT_EQ(py::len(posted), 1u);
        EXPECT_EQ(posted[0].cast<py::tuple>()[1]["threshold"].cast<int>(), 70);
        EXPECT_EQ(py::len(posted[0].cast<py::tuple>()[1]["items"]), items.size());
        server.attr("close")();
        server = py::none();
    }
    // Every item of the two hashes (identical code elsewhere too).
    const auto sameHash = static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [&](const auto& i) {
        return i.hash == function->hash || i.hash == string->hash;
    }));
    ASSERT_EQ(online.GetHitCount(), sameHash);
    const TilmarexMatch& f = online.GetElements().at(function->itemStart);
    EXPECT_EQ(f.GetKind(), TilmarexKind::Function);
    EXPECT_EQ(f.GetSize(), function->size);
    EXPECT_EQ(f.GetLabel(), function->label);
    EXPECT_EQ(f.GetIdentification(), L"Dropper.Loader");
    EXPECT_EQ(int(f.GetLevel()), 250);
    EXPECT_FLOAT_EQ(f.GetScore(), 87.5f);
    const TilmarexMatch& s = online.GetElements().at(string->itemStart);
    EXPECT_EQ(s.GetKind(), TilmarexKind::String);
    EXPECT_EQ(s.GetLabel(), string->label);
    EXPECT_EQ(int(s.GetLevel()), 2);
    EXPECT_EQ(online.GetFamilies(), (std::map<std::string, float>{{"Dropper", 42.0f}}));
}

// An empty address and an unreachable service fail with a clear error.
TEST_F(TilmarexOnlineTest, UnreachableServiceFailsClearly)
{
    const auto analysis = Analyse(Fixture("sample-x86_64.exe"), s_env, {{"tilmarex_offline_disable", true}});
    ComputeContext ctx(*analysis, Tilmarex::tag);
    {
        TilmarexOnline online(*analysis, "", true, 101);
        try {
            online.Compute(ctx);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("no address"), std::string::npos) << e.what();
        }
    }
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        Locks locks;
        py::module_ socket = py::module_::import("socket");
        py::object s = socket.attr("socket")();
        s.attr("bind")(py::make_tuple("127.0.0.1", 0));
        port = s.attr("getsockname")().cast<py::tuple>()[1].cast<int>();
        s.attr("close")();
    }
    TilmarexOnline online(*analysis, "http://127.0.0.1:" + std::to_string(port), true, 101);
    analysis->SetOption("intelligence_timeout", std::int64_t{3}, false);
    try {
        online.Compute(ctx);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("similarity service failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(online.GetHitCount(), 0u);
}

} // namespace

namespace {

// An intelligence service's similarity lookup: the items go to the
// service with its settings from the analysis, the hits come back as with
// the online service; a service that is not there fails clearly.
TEST_F(TilmarexOnlineTest, ExternalServiceAnswersWithItsSettings)
{
    const auto analysis = Analyse(Fixture("sample-x86_64.exe"), s_env, {{"tilmarex_offline_disable", true}});
    const auto items = Tilmarex::ComputeItems(*analysis);
    const auto function = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.kind == TilmarexKind::Function; });
    ASSERT_NE(function, items.end());
    py::object server;
    std::string url;
    {
        Locks locks;
        py::dict similar;
        similar[py::str(function->hash)] = py::make_tuple(2, 100, "libfoo: helper");
        py::dict families;
        families["libfoo"] = 12.5;
        server = py::module_::import("lookupserver").attr("LookupServer")(py::dict(), py::arg("similar") = similar,
                                                                            py::arg("families") = families);
        url = server.attr("url")().cast<std::string>();
    }
    IntelligenceService service;
    service.name = "jsonservice";
    service.settings = {{"url", std::string(url)}, {"api_key", std::string("k-123")}};
    analysis->SetIntelligenceServices({service});
    analysis->Annotate(std::make_shared<TilmarexExternal>(*analysis, "jsonservice", true), true);
    analysis->Run();
    const auto external = std::dynamic_pointer_cast<TilmarexExternal>(analysis->GetAnnotation(Tilmarex::tag));
    {
        Locks locks;
        const py::list requests = server.attr("requests");
        ASSERT_GE(py::len(requests), 1u);
        const py::tuple last = requests[py::len(requests) - 1].cast<py::tuple>();
        EXPECT_EQ(last[0].cast<std::string>(), "/v1/similarity");
        EXPECT_EQ(py::str(last[1].attr("get")("Authorization")).cast<std::string>(), "Bearer k-123");
        server.attr("close")();
        server = py::none();
    }
    ASSERT_TRUE(external);
    ASSERT_GE(external->GetHitCount(), 1u);
    const TilmarexMatch& hit = external->GetElements().at(function->itemStart);
    EXPECT_EQ(hit.GetIdentification(), L"libfoo: helper");
    EXPECT_EQ(int(hit.GetLevel()), 2);
    EXPECT_EQ(hit.GetLabel(), function->label);
    EXPECT_EQ(external->GetFamilies(), (std::map<std::string, float>{{"libfoo", 12.5f}}));

    TilmarexExternal missing(*analysis, "nosuchservice", true);
    ComputeContext ctx(*analysis, Tilmarex::tag);
    try {
        missing.Compute(ctx);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("nosuchservice"), std::string::npos) << e.what();
    }
}

} // namespace

} // namespace tilmarex_test
