// The capability scan shared out over threads gives what one thread gives:
// the same features (entries in the same order, the same places) for every
// count of threads and every length of the runs of instructions, down to
// one instruction a run; the same matches and log with the public rule
// collection; and the same features whether or not the strings that code
// builds have been added to the analysis yet.
#include "engine/capa/evaluate.h"
#include "engine/capa/features.h"
#include "engine/capa/rules.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/shareddata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace parallel_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

using testsupport::kCapaRules;

using buildpaths::Fixture;

std::shared_ptr<Analysis> Analyse(const fs::path& file, const fs::path& userData, int threads, bool scan)
{
    auto env = std::make_shared<AnalysisEnvironment>("", fs::path(buildpaths::SourceDir()) / "data", userData, "", "", "");
    auto analysis = env->NewAnalysis(std::make_shared<CFile>(file.string()));
    for (const char* off : {"anom_disable", "etpy_disable", "cons_disable", "subf_disable", "loop_disable"})
        analysis->SetOptionBool(off, true, true);
    analysis->SetOptionInt("num_threads", threads, true);
    if (scan)
        analysis->Annotate(std::make_shared<CapaScan>(*analysis), true);
    analysis->Run();
    return analysis;
}

// Everything the index holds, one line an entry, in entry order.
std::string Describe(const capa::FeatureIndex& index, const std::vector<std::string>& notes)
{
    std::ostringstream out;
    out << "bits " << index.bits << " unreadable " << index.unreadableInstructions << "\n";
    for (const auto* extents : {&index.instructions, &index.blocks, &index.functions}) {
        out << "extents";
        for (const auto& e : *extents)
            out << " " << e.start << "-" << e.end;
        out << "\n";
    }
    for (capa::FeatureId id = 0; id < index.size(); ++id) {
        const auto& f = index.Get(id);
        out << static_cast<int>(f.kind) << " " << static_cast<int>(f.level) << " " << f.global << " " << f.number << " "
            << static_cast<int>(f.operand) << " [" << f.Text() << "]";
        for (Address a : index.Places(id))
            out << " " << a;
        out << "\n";
    }
    for (const auto& n : notes)
        out << "note " << n << "\n";
    return out.str();
}

std::string Extract(Analysis& analysis, int threads, std::size_t perRun)
{
    std::vector<std::string> notes;
    auto index = capa::ExtractFeatures(analysis, notes, threads, perRun);
    return Describe(*index, notes);
}

void DescribeResult(const capa::StatementResult& r, int depth, std::ostringstream& out)
{
    out << std::string(depth, ' ') << r.matched << " " << (r.statement ? r.statement->ToString() : "?");
    for (auto a : r.locations)
        out << " " << a;
    out << "\n";
    for (const auto& c : r.children)
        DescribeResult(c, depth + 1, out);
}

// The rules, their matches with the whole statement trees, and the log of
// the scan (its times left out).
std::string DescribeScan(Analysis& analysis)
{
    auto scan = analysis.GetAnnotation<CapaScan>();
    if (!scan)
        return "no scan";
    std::ostringstream out;
    for (const auto& e : scan->GetRules()) {
        out << "rule " << e->rule->name << " " << e->matches.size() << "\n";
        for (const auto& m : e->matches) {
            out << " at " << m->address << " " << m->size << "\n";
            DescribeResult(m->result, 2, out);
        }
    }
    for (const auto& [at, note] : scan->GetElements()) {
        out << "note " << at << " " << note.GetSize();
        for (const auto* e : note.entries)
            out << " [" << e->rule->name << "]";
        out << "\n";
    }
    const std::regex times("[0-9]+ ms");
    for (const auto& e : analysis.GetLog())
        if (e.tag == CapaScan::tag)
            out << e.code << " " << std::regex_replace(e.message, times, "T") << "\n";
    return out.str();
}

// A user data folder whose "capa" folder links to the public collection.
class CollectionFolder {
public:
    CollectionFolder()
    {
        m_dir = fs::temp_directory_path() / ("quorix-capa-parallel-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::create_directory_symlink(kCapaRules, m_dir / "capa");
    }
    ~CollectionFolder() { fs::remove_all(m_dir); }
    const fs::path& Path() const { return m_dir; }

private:
    fs::path m_dir;
};

} // namespace

// x86-64 and i386 (decoded again for their operands), ARM64 (read through
// the instruction tokens), ELF and PE, with and without symbols.
// Embedded programs are found wherever an MZ header, plain or with each
// byte XORed with one key, points at its PE signature, among noise and
// next to the last place a header fits; lookalikes are not.
TEST(CapaEmbeddedPe, FoundPlainAndEncodedAmongNoise)
{
    std::vector<std::uint8_t> bytes(0x6000);
    std::mt19937 random(7);
    for (std::uint8_t& b : bytes)
        b = static_cast<std::uint8_t>(random() % 3 == 0 ? random() : 0);
    const auto put = [&](std::size_t at, std::uint8_t key, std::uint32_t lfanew, bool signature) {
        bytes[at] = 'M' ^ key;
        bytes[at + 1] = 'Z' ^ key;
        for (int i = 0; i < 4; ++i)
            bytes[at + 0x3C + i] = static_cast<std::uint8_t>(lfanew >> (8 * i)) ^ key;
        if (signature)
            for (int i = 0; i < 4; ++i)
                bytes[at + lfanew + i] = static_cast<std::uint8_t>("PE\0\0"[i] ^ key);
    };
    put(0x101, 0, 0x80, true);
    put(0x1007, 0x5A, 0x40, true);
    put(0x2000, 0x33, 0x80, false);        // no signature
    put(0x3000, 0, 0x20, true);            // the offset lies inside the header
    put(0x4001, 0xFF, 0x800, true);
    put(bytes.size() - 0x44, 0x17, 0x40, true); // the signature ends the file
    const std::set<Address> expected = {0x101, 0x1007, 0x4001, bytes.size() - 0x44};

    auto file = std::make_shared<FileBuffer>(bytes, L"noise.bin", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->Run();
    for (int threads : {1, 3}) {
        std::vector<std::string> notes;
        auto index = capa::ExtractFeatures(*analysis, notes, threads);
        const capa::FeatureId id = index->Find(capa::FeatureKind::CHARACTERISTIC, capa::Scope::FILE, "embedded pe");
        ASSERT_NE(id, capa::FeatureIndex::kNone);
        const auto places = index->Places(id);
        EXPECT_EQ(std::set<Address>(places.begin(), places.end()), expected) << threads << " threads";
    }
}

TEST(CapaParallel, FeaturesAreTheSameForAnyThreadsAndRuns)
{
    for (const char* name : {"capa-behaviours-x86_64.exe", "capa-behaviours-i686.exe", "libfuncs-x86_64.exe",
                             "decompile-native.elf", "sample-arm64.macho", "sample-cpp.elf"}) {
        SCOPED_TRACE(name);
        const fs::path file = Fixture(name);
        if (!fs::exists(file)) {
            ADD_FAILURE() << "no fixture " << file;
            continue;
        }
        auto analysis = Analyse(file, "", 1, false);
        const std::string serial = Extract(*analysis, 1, capa::kInstructionsPerRun);
        ASSERT_NE(serial.find("\n7 0 "), std::string::npos) << "no mnemonics: the fixture has no code";
        // Runs of one instruction, a few, around the size of a block, many.
        for (auto [threads, perRun] : {std::pair{2, std::size_t{1}}, {8, std::size_t{1}}, {8, std::size_t{2}},
                                      {2, std::size_t{7}}, {8, std::size_t{64}}, {8, std::size_t{1000}},
                                      {8, capa::kInstructionsPerRun}, {1, std::size_t{3}}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, runs of " + std::to_string(perRun));
            EXPECT_EQ(Extract(*analysis, threads, perRun), serial);
        }
    }
}

// Without the strings of the file the index holds every other entry as it
// was, in the same order and with the same places, and counts the distinct
// strings it left out, for any count of threads.
TEST(CapaParallel, FileStringsLeftOutAreCountedAndNothingElseChanges)
{
    for (const char* name : {"capa-behaviours-x86_64.exe", "sample-cpp.elf"}) {
        SCOPED_TRACE(name);
        auto analysis = Analyse(Fixture(name), "", 1, false);
        std::vector<std::string> notes;
        auto all = capa::ExtractFeatures(*analysis, notes, 1);
        std::size_t fileStrings = 0, repeated = 0;
        std::string oneString;
        for (capa::FeatureId id = 0; id < all->size(); ++id) {
            const auto& f = all->Get(id);
            if (f.kind == capa::FeatureKind::STRING && f.level == capa::Scope::FILE) {
                ++fileStrings;
                repeated += all->PlaceCount(id) > 1;
                oneString = f.Text();
            }
        }
        ASSERT_GT(fileStrings, 10u) << "the fixture has too few strings";
        ASSERT_GT(repeated, 0u) << "no string occurs twice: the count would not show duplicates";
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            std::vector<std::string> leftNotes;
            auto left = capa::ExtractFeatures(*analysis, leftNotes, threads, 7, false);
            EXPECT_EQ(left->countedOnly, fileStrings);
            EXPECT_EQ(left->size() + left->countedOnly, all->size());
            EXPECT_EQ(left->Find(capa::FeatureKind::STRING, capa::Scope::FILE, oneString), capa::FeatureIndex::kNone);
            // The entries kept: those of the full index less the file's
            // strings, in order, with their places.
            auto entry = [](const capa::FeatureIndex& index, capa::FeatureId id) {
                const auto& f = index.Get(id);
                return std::pair{std::to_string(static_cast<int>(f.kind)) + "/" + std::to_string(static_cast<int>(f.level)) +
                                     "/" + std::to_string(f.number) + "/" + std::string(f.Text()),
                                 index.Places(id)};
            };
            std::vector<std::pair<std::string, std::vector<Address>>> expected, got;
            for (capa::FeatureId id = 0; id < all->size(); ++id) {
                const auto& f = all->Get(id);
                if (f.kind != capa::FeatureKind::STRING || f.level != capa::Scope::FILE)
                    expected.push_back(entry(*all, id));
            }
            for (capa::FeatureId id = 0; id < left->size(); ++id)
                got.push_back(entry(*left, id));
            EXPECT_EQ(got, expected);
            EXPECT_EQ(leftNotes, notes);
        }
    }
}

TEST(CapaParallel, ScanWithTheCollectionIsTheSameOnOneTwoAndEightThreads)
{
    REQUIRE_SHARED_DATA(kCapaRules);
    CollectionFolder user;
    for (const char* name : {"capa-behaviours-x86_64.exe", "capa-behaviours-i686.exe"}) {
        SCOPED_TRACE(name);
        const fs::path file = Fixture(name);
        ASSERT_TRUE(fs::exists(file)) << file;
        const std::string one = DescribeScan(*Analyse(file, user.Path(), 1, true));
        ASSERT_NE(one.find("\n at "), std::string::npos) << "no rule matched";
        EXPECT_EQ(DescribeScan(*Analyse(file, user.Path(), 2, true)), one);
        EXPECT_EQ(DescribeScan(*Analyse(file, user.Path(), 8, true)), one);
    }
}

// The places of a rule evaluated on several threads, in tasks of one place,
// a few, and many: the same matches, statement trees and notes as on one.
TEST(CapaParallel, EvaluationIsTheSameWhateverTheTasks)
{
    REQUIRE_SHARED_DATA(kCapaRules);
    auto rules = capa::RuleSet::Load({{kCapaRules, true}});
    ASSERT_GT(rules->GetRules().size(), 100u);
    auto analysis = Analyse(Fixture("libfuncs-x86_64.exe"), "", 8, false);
    auto evaluate = [&](int threads, std::size_t perTask) {
        std::vector<std::string> notes;
        auto index = capa::ExtractFeatures(*analysis, notes, threads);
        capa::Evaluator evaluator(*index, threads, perTask);
        std::ostringstream out;
        for (const auto& rule : rules->GetRules()) {
            const auto matches = evaluator.Evaluate(*rule);
            if (!matches.empty())
                out << "rule " << rule->definition->name << "\n";
            for (const auto& m : matches) {
                out << " at " << m->address << " " << m->size << "\n";
                DescribeResult(m->result, 2, out);
            }
        }
        for (const auto& n : evaluator.TakeNotes())
            out << "note " << n << "\n";
        out << index->size() << " features\n";
        return out.str();
    };
    const std::string one = evaluate(1, capa::Evaluator::kPlacesPerTask);
    ASSERT_NE(one.find("rule "), std::string::npos) << "no rule matched";
    for (std::size_t perTask : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
        SCOPED_TRACE(perTask);
        EXPECT_EQ(evaluate(2, perTask), one);
        EXPECT_EQ(evaluate(8, perTask), one);
    }
}

// The collection's rules evaluated side by side, on one, two and eight
// threads: the matches, statement trees and notes one Evaluator gives
// taking the rules one at a time.
TEST(CapaParallel, RulesSideBySideGiveWhatOneEvaluatorGives)
{
    REQUIRE_SHARED_DATA(kCapaRules);
    auto rules = capa::RuleSet::Load({{kCapaRules, true}});
    ASSERT_GT(rules->GetRules().size(), 100u);
    for (const char* name : {"libfuncs-x86_64.exe", "capa-behaviours-x86_64.exe", "capa-behaviours-i686.exe"}) {
        SCOPED_TRACE(name);
        auto analysis = Analyse(Fixture(name), "", 8, false);
        using Matches = std::vector<std::vector<std::shared_ptr<capa::RuleMatch>>>;
        auto describe = [&](const capa::FeatureIndex& index, const Matches& matches, const std::vector<std::string>& notes) {
            std::ostringstream out;
            for (std::size_t i = 0; i < matches.size(); ++i) {
                if (!matches[i].empty())
                    out << "rule " << rules->GetRules()[i]->definition->name << "\n";
                for (const auto& m : matches[i]) {
                    out << " at " << m->address << " " << m->size << "\n";
                    DescribeResult(m->result, 2, out);
                }
            }
            for (const auto& n : notes)
                out << "note " << n << "\n";
            out << index.size() << " features\n";
            return out.str();
        };
        std::vector<std::string> notes;
        auto serialIndex = capa::ExtractFeatures(*analysis, notes, 1);
        capa::Evaluator evaluator(*serialIndex, 1);
        Matches serialMatches;
        for (const auto& rule : rules->GetRules())
            serialMatches.push_back(evaluator.Evaluate(*rule));
        const std::string one = describe(*serialIndex, serialMatches, evaluator.TakeNotes());
        ASSERT_NE(one.find("rule "), std::string::npos) << "no rule matched";
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            auto index = capa::ExtractFeatures(*analysis, notes, threads);
            std::size_t reported = 0;
            const auto side = capa::EvaluateRules(*index, rules->GetRules(), threads, [&](std::size_t done) {
                EXPECT_GT(done, reported);
                reported = done;
            });
            EXPECT_EQ(reported, rules->GetRules().size());
            EXPECT_EQ(describe(*index, side.matches, side.notes), one);
        }
    }
}

// Strings that code builds are published by a computation the scan does not
// wait for: a scan run again once they are there sees the same features.
TEST(CapaParallel, StringsBuiltByCodeDoNotChangeTheFeatures)
{
    const fs::path file = Fixture("decompile-native.elf");
    ASSERT_TRUE(fs::exists(file)) << file;
    auto analysis = Analyse(file, "", 8, false);
    auto strings = analysis->GetAnnotation<Strings>();
    ASSERT_TRUE(strings);
    ASSERT_TRUE(strings->HasDynamicStrings()) << "the fixture builds a string on the stack";
    const std::string now = Extract(*analysis, 8, capa::kInstructionsPerRun);
    EXPECT_EQ(now.find("[password123]"), std::string::npos);
    // Against the strings of the file alone, as published before the code
    // analysis adds the built ones.
    analysis->Annotate(strings->WithDynamicStrings({}), false);
    ASSERT_FALSE(analysis->GetAnnotation<Strings>()->HasDynamicStrings());
    EXPECT_EQ(Extract(*analysis, 8, capa::kInstructionsPerRun), now);
}

// Parts taken over in order give what one index gets from the same features
// made in the same order: entries already there keep their id and gain the
// places, a feature of several parts is one entry whose places follow part
// order, a feature made global in a part makes the entry global; places
// past 4 GiB, held apart, follow the same order. The many numbers spread
// the parts' features over every share of the merge.
TEST(CapaParallel, PartsTakenOverAreOnePassOverTheirFeatures)
{
    using capa::FeatureKind;
    using capa::Scope;
    struct Made {
        FeatureKind kind;
        Scope level;
        std::string text;
        std::uint64_t number;
        Address at; // kNoAddress: made global
    };
    std::vector<std::vector<Made>> parts = {
        {{FeatureKind::STRING, Scope::FILE, "alpha", 0, 40},
         {FeatureKind::NUMBER, Scope::INSTRUCTION, "", 7, 12},
         {FeatureKind::STRING, Scope::FILE, "beta", 0, 8},
         {FeatureKind::STRING, Scope::FILE, "far", 0, 0x1'0000'0010},
         {FeatureKind::STRING, Scope::FILE, "far", 0, 0x20}},
        {},
        {{FeatureKind::STRING, Scope::FILE, "beta", 0, 4},
         {FeatureKind::NUMBER, Scope::INSTRUCTION, "", 7, 3},
         {FeatureKind::STRING, Scope::INSTRUCTION, "beta", 0, 5},
         {FeatureKind::OS, Scope::INSTRUCTION, "windows", 0, kNoAddress},
         {FeatureKind::STRING, Scope::FILE, "alpha", 0, 2}},
        {{FeatureKind::FORMAT, Scope::INSTRUCTION, "pe", 0, kNoAddress},
         {FeatureKind::API, Scope::INSTRUCTION, "createfilea", 0, 9},
         {FeatureKind::NUMBER, Scope::INSTRUCTION, "", 7, 30},
         {FeatureKind::STRING, Scope::FILE, "far", 0, 0xFFFF'FFFF},
         {FeatureKind::STRING, Scope::FILE, "beta", 0, 0x2'0000'0000},
         {FeatureKind::STRING, Scope::FILE, "only far", 0, 0x1'0000'0000}},
    };
    for (std::uint64_t p = 0; p < 3; ++p)
        for (std::uint64_t i = 0; i < 3000; ++i)
            parts[p].push_back({FeatureKind::NUMBER, Scope::INSTRUCTION, "", i * (p + 1) % 5000, 1000 * p + i});
    auto make = [](capa::FeatureIndex& index, const Made& m) {
        const capa::FeatureId id = index.Intern(m.kind, m.level, m.text, m.number);
        if (m.at == kNoAddress)
            index.MakeGlobal(id);
        else
            index.Add(id, m.at);
    };
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        capa::FeatureIndex one, merged;
        for (auto* index : {&one, &merged}) {
            index->Add(index->Intern(FeatureKind::STRING, Scope::FILE, "beta"), 100);
            index->Add(index->Intern(FeatureKind::FORMAT, Scope::INSTRUCTION, "pe"), 1);
        }
        std::vector<capa::FeatureIndex> split(parts.size());
        for (std::size_t p = 0; p < parts.size(); ++p)
            for (const Made& m : parts[p]) {
                make(one, m);
                make(split[p], m);
            }
        merged.Absorb(split, threads);
        EXPECT_EQ(Describe(merged, {}), Describe(one, {}));
        EXPECT_TRUE(merged.Get(merged.Find(FeatureKind::FORMAT, Scope::INSTRUCTION, "pe")).global);
        for (const auto& part : split)
            EXPECT_EQ(part.size(), 0u);
        // Entries made after the merge are found like the others.
        const capa::FeatureId later = merged.Intern(FeatureKind::MATCH, Scope::FUNCTION, "later");
        EXPECT_EQ(later, one.Intern(FeatureKind::MATCH, Scope::FUNCTION, "later"));
        EXPECT_EQ(merged.Find(FeatureKind::NUMBER, Scope::INSTRUCTION, {}, 4998),
                  one.Find(FeatureKind::NUMBER, Scope::INSTRUCTION, {}, 4998));
    }
}

// Finished places are ascending and hold little spare room, whether a list
// grew in one part or was gathered from several.
TEST(CapaParallel, FinishedPlacesAreSortedAndCompact)
{
    using capa::FeatureKind;
    using capa::Scope;
    for (std::size_t count : {1u, 17u, 1000u, 1025u, 5000u}) {
        SCOPED_TRACE(count);
        capa::FeatureIndex index;
        std::vector<capa::FeatureIndex> split(3);
        for (std::size_t i = 0; i < count; ++i) {
            // One part alone, in falling order; and all three parts.
            split[1].Add(split[1].Intern(FeatureKind::MNEMONIC, Scope::INSTRUCTION, "mov"), 10 * (count - i));
            split[i % 3].Add(split[i % 3].Intern(FeatureKind::NUMBER, Scope::INSTRUCTION, "", 1), i);
        }
        index.Absorb(split, 2);
        index.Finish(2);
        for (capa::FeatureId id = 0; id < index.size(); ++id) {
            const auto& at = index.Get(id).at;
            EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
            EXPECT_LE(at.capacity(), std::max<std::size_t>(at.size() + at.size() / 4, 16));
        }
        EXPECT_EQ(index.Get(index.Find(FeatureKind::MNEMONIC, Scope::INSTRUCTION, "mov")).at.size(), count);
    }
}

// A feature's places read as a vector of them does, whether one is held in
// the list itself or many in an array; copies and moves keep them, and a
// list shrunk to one place holds it inline again.
TEST(CapaParallel, PlaceListsKeepTheirPlacesThroughGrowthCopiesAndMoves)
{
    for (std::size_t count : {0u, 1u, 2u, 5u, 1000u}) {
        SCOPED_TRACE(count);
        capa::PlaceList list;
        std::vector<std::uint32_t> expected;
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(static_cast<std::uint32_t>(7 * i + 3));
            expected.push_back(static_cast<std::uint32_t>(7 * i + 3));
        }
        auto same = [&](const capa::PlaceList& l) {
            EXPECT_EQ(std::vector<std::uint32_t>(l.begin(), l.end()), expected);
            EXPECT_EQ(l.size(), expected.size());
            EXPECT_EQ(l.empty(), expected.empty());
            EXPECT_GE(l.capacity(), l.size());
        };
        same(list);
        capa::PlaceList copy(list);
        same(copy);
        capa::PlaceList assigned;
        assigned.push_back(99);
        assigned = list;
        same(assigned);
        capa::PlaceList moved(std::move(copy));
        same(moved);
        EXPECT_TRUE(copy.empty());
        copy.push_back(1); // a list moved from is usable again
        EXPECT_EQ(std::vector<std::uint32_t>(copy.begin(), copy.end()), std::vector<std::uint32_t>{1});

        // Appending another list's places, then giving back the room.
        capa::PlaceList joined(list);
        joined.Append(list.begin(), list.end());
        std::vector<std::uint32_t> twice = expected;
        twice.insert(twice.end(), expected.begin(), expected.end());
        EXPECT_EQ(std::vector<std::uint32_t>(joined.begin(), joined.end()), twice);
        joined.reserve(joined.size() + 100);
        joined.shrink_to_fit();
        EXPECT_EQ(joined.capacity(), std::max<std::size_t>(joined.size(), 1));
        EXPECT_EQ(std::vector<std::uint32_t>(joined.begin(), joined.end()), twice);

        // Down to one place: it survives the move back inline.
        list.clear();
        list.push_back(42);
        list.shrink_to_fit();
        EXPECT_EQ(list.capacity(), 1u);
        EXPECT_EQ(std::vector<std::uint32_t>(list.begin(), list.end()), std::vector<std::uint32_t>{42});
    }
}

} // namespace parallel_test
