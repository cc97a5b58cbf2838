// The code analyses: instructions ('ASMB') against GNU objdump on the
// fixtures, basic blocks and edges ('CFG'), functions ('FUNC'), loops
// ('LOOP'), and hostile code that must neither crash nor hang.
#include "engine/code/builtstrings.h"
#include "engine/code/codecontext.h"
#include "engine/code/unwind.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/bytes.h"
#include "tests/support/commandoutput.h"
#include "tests/support/objdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace codeanalyses_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

using buildpaths::Fixture;

std::shared_ptr<Analysis> Analyse(const fs::path& path, std::map<std::string, OptionValue> options = {})
{
    auto file = std::make_shared<CFile>(path.string());
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    for (const auto& [k, v] : options)
        analysis->SetOption(k, v, true);
    analysis->Run();
    return analysis;
}

std::shared_ptr<Analysis> AnalyseBytes(std::vector<std::uint8_t> bytes, std::map<std::string, OptionValue> options = {})
{
    auto file = std::make_shared<FileBuffer>(std::move(bytes), L"code.bin", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->SetOptionInt("architecture_force", ARCH_AMD64, true);
    for (const auto& [k, v] : options)
        analysis->SetOption(k, v, true);
    analysis->Run();
    return analysis;
}

using testsupport::Canonical;
using testsupport::Objdump;
using testsupport::SameMnemonic;

std::string MnemonicOf(const Instruction& insn)
{
    std::vector<Instruction::InstructionToken> tokens;
    insn.Tokenize(tokens, true);
    for (const auto& t : tokens)
        if (t.kind == TOKEN_MNEMONIC)
            return std::string(t.text.begin(), t.text.end());
    return {};
}

struct FixtureCase {
    const char* file;
    const char* objdump;
};

class CodeFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

} // namespace

// Every instruction that both we and objdump decode has the same boundaries
// and mnemonic; most of the code objdump shows is found; every direct call
// target is a function start.
TEST_P(CodeFixtureTest, AgreesWithObjdumpAndFindsFunctions)
{
    const auto param = GetParam();
    const fs::path path = Fixture(param.file);
    if (!fs::exists(path))
        GTEST_SKIP() << "no fixture " << param.file;
    if (RunCommand(std::string("command -v ") + param.objdump).empty())
        GTEST_SKIP() << "no " << param.objdump;
    auto analysis = Analyse(path);
    auto assembly = analysis->GetAnnotation<Assembly>();
    auto functions = analysis->GetAnnotation<Functions>();
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(assembly && functions && cfg);
    auto mapping = analysis->GetMapping();
    const auto reference = Objdump(param.objdump, path);
    ASSERT_GT(reference.size(), 50u);

    std::size_t both = 0, mismatches = 0, oursOnly = 0;
    const std::uint64_t low = reference.begin()->first, high = reference.rbegin()->first;
    for (const auto& insn : assembly->GetInstructions()) {
        const std::uint64_t va = mapping->Ea2Va(insn.GetStart());
        auto it = reference.find(va);
        if (it == reference.end()) {
            oursOnly += va >= low && va <= high;
            continue;
        }
        ++both;
        const std::string ours = Canonical(MnemonicOf(insn));
        if (insn.GetSize() != it->second.size || !SameMnemonic(ours, it->second.mnemonic)) {
            if (++mismatches <= 10)
                ADD_FAILURE() << std::hex << "at 0x" << va << ": ours " << ours << "/" << std::dec << insn.GetSize()
                              << ", objdump " << it->second.mnemonic << "/" << it->second.size;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // objdump walks the whole section linearly, padding and data included;
    // the recursive descent must still reach most of it.
    EXPECT_GT(both * 10, reference.size() * 7) << both << " of " << reference.size();
    // The counts agree but for what only one side decodes: objdump's padding
    // and data between functions, and (rarely) our overlapping decodes. No
    // instruction is counted twice, no byte offset decoded wholesale, no data
    // region swept as code.
    EXPECT_LE(oursOnly, std::max<std::size_t>(3, both / 200)) << oursOnly << " instructions objdump does not have";
    EXPECT_LE(assembly->size(), reference.size() + reference.size() / 10 + 16)
        << assembly->size() << " instructions, objdump " << reference.size();

    // Every direct call target inside the decoded code starts a function.
    std::size_t targets = 0;
    for (const auto& [va, insn] : reference) {
        if (!insn.callTarget || !reference.count(insn.callTarget))
            continue;
        const Address ea = mapping->Va2Ea(insn.callTarget);
        if (!assembly->GetInstructionAt(mapping->Va2Ea(va)))
            continue; // a call we did not reach
        ++targets;
        EXPECT_NE(functions->FindAt(ea), nullptr) << std::hex << "call target 0x" << insn.callTarget;
    }
    EXPECT_GT(targets, 0u);

    // The entry point is a function, and instruction starts are answered
    // inside blocks.
    const Address entry = analysis->GetEntryPoint();
    ASSERT_NE(entry, kNoAddress);
    EXPECT_NE(functions->FindAt(entry), nullptr);
    for (const auto& [start, block] : cfg->GetElements()) {
        if (!block.IsCode())
            continue;
        EXPECT_EQ(cfg->GetInstructionStart(start), start);
        EXPECT_EQ(cfg->GetInstructionStart(block.GetEnd() - 1), assembly->GetInstructionStart(block.GetEnd() - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CodeFixtureTest,
                         ::testing::Values(FixtureCase{"sample-native.elf", "objdump"},
                                           FixtureCase{"sample-cpp.elf", "objdump"},
                                           FixtureCase{"sample-x86_64.exe", "x86_64-w64-mingw32-objdump"},
                                           FixtureCase{"sample-i686.exe", "i686-w64-mingw32-objdump"},
                                           FixtureCase{"nocrt-x86_64.exe", "x86_64-w64-mingw32-objdump"},
                                           FixtureCase{"nocrt-i686.exe", "i686-w64-mingw32-objdump"}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// Every function of the ELF symbol tables (readelf) is found, with its name.
TEST(CodeAnalyses, ElfSymbolFunctionsAreFunctions)
{
    for (const char* name : {"sample-native.elf", "sample-cpp.elf"}) {
        const fs::path path = Fixture(name);
        if (!fs::exists(path))
            continue;
        auto analysis = Analyse(path);
        auto functions = analysis->GetAnnotation<Functions>();
        ASSERT_TRUE(functions);
        auto mapping = analysis->GetMapping();
        const std::string text = RunCommand("readelf -sW '" + path.string() + "'");
        std::istringstream in(text);
        std::string line;
        std::size_t checked = 0;
        static const std::regex row(R"(^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+FUNC\s+\w+\s+\w+\s+(\d+)\s+(\S+))");
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, row))
                continue;
            const std::uint64_t va = std::stoull(m[1].str(), nullptr, 16);
            if (va == 0)
                continue;
            const Function* f = functions->FindAt(mapping->Va2Ea(va));
            ASSERT_NE(f, nullptr) << name << ": " << m[3].str();
            std::string symbol = m[3].str();
            if (auto at = symbol.find('@'); at != std::string::npos)
                symbol.resize(at);
            EXPECT_FALSE(f->HasDefaultName()) << symbol;
            ++checked;
        }
        EXPECT_GT(checked, 3u) << name;
    }
}

namespace {

// Calls f with the match of every line of the text the pattern matches.
template <class F>
void ForEachMatch(const std::string& text, const std::regex& pattern, F f)
{
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, pattern))
            f(m);
}

} // namespace

// Every exported function and every function of the COFF symbol table that
// MinGW leaves in its executables (objdump -p / -t) is a function with its
// name, and the COFF functions are 'SYMS' function symbols.
TEST(CodeAnalyses, PeExportAndCoffFunctionsAreFunctions)
{
    for (const auto& [name, tool] : {std::pair<std::string, std::string>{"sample-x86_64.exe", "x86_64-w64-mingw32-objdump"},
                                     {"sample-i686.exe", "i686-w64-mingw32-objdump"}}) {
        const fs::path path = Fixture(name);
        if (!fs::exists(path) || RunCommand("command -v " + tool).empty())
            continue;
        auto analysis = Analyse(path);
        auto functions = analysis->GetAnnotation<Functions>();
        auto symbols = analysis->GetAnnotation<Symbols>();
        ASSERT_TRUE(functions && symbols);
        auto mapping = analysis->GetMapping();
        const std::string headers = RunCommand(tool + " -h -p '" + path.string() + "'");

        // Section addresses (COFF section numbers count from 1) and the image base.
        std::vector<std::uint64_t> sections;
        std::uint64_t imageBase = 0;
        ForEachMatch(headers, std::regex(R"(^\s*\d+\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+2\*\*)"),
                     [&](const std::smatch& m) { sections.push_back(std::stoull(m[1].str(), nullptr, 16)); });
        ForEachMatch(headers, std::regex(R"(^ImageBase\s+([0-9a-f]+))"),
                     [&](const std::smatch& m) { imageBase = std::stoull(m[1].str(), nullptr, 16); });
        ASSERT_FALSE(sections.empty()) << name;
        ASSERT_NE(imageBase, 0u) << name;

        // "[  5](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 0) 0x00000000000004b0 WinMainCRTStartup";
        // section 0 holds undefined (weak) names, not in the file.
        std::size_t coff = 0;
        ForEachMatch(RunCommand(tool + " -t '" + path.string() + "'"),
                     std::regex(R"(\(sec\s+([1-9]\d*)\)\(fl 0x[0-9a-f]+\)\(ty\s+20\)\(scl\s+[23]\) \(nx \d+\) 0x([0-9a-f]+) (\S+)$)"),
                     [&](const std::smatch& m) {
                         const std::size_t section = std::stoul(m[1].str());
                         ASSERT_LE(section, sections.size()) << m[3].str();
                         const Address ea = mapping->Va2Ea(sections[section - 1] + std::stoull(m[2].str(), nullptr, 16));
                         const Function* f = functions->FindAt(ea);
                         ASSERT_NE(f, nullptr) << name << ": " << m[3].str();
                         EXPECT_FALSE(f->HasDefaultName()) << m[3].str();
                         bool symbol = false;
                         for (const Symbol* s : symbols->GetSymbolsAt(ea))
                             symbol = symbol || s->GetType() == Symbol::FUNCTION;
                         EXPECT_TRUE(symbol) << m[3].str();
                         ++coff;
                     });
        EXPECT_GT(coff, 20u) << name;

        // "[   0] +base[   1] 1530 Export RVA"
        std::size_t exports = 0;
        ForEachMatch(headers, std::regex(R"(^\s*\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA)"),
                     [&](const std::smatch& m) {
                         const Function* f = functions->FindAt(mapping->Va2Ea(imageBase + std::stoull(m[1].str(), nullptr, 16)));
                         ASSERT_NE(f, nullptr) << m[0].str();
                         EXPECT_FALSE(f->HasDefaultName()) << m[0].str();
                         EXPECT_EQ(f->source, CFG::FunctionStart::EXPORT);
                         ++exports;
                     });
        EXPECT_GT(exports, 0u) << name;
    }
}

// An import stub ("jmp [slot]", PE thunks and ELF linkage-table entries)
// takes the module of the import at its slot; functions of the file itself
// have none. The module leads the full name and the signature.
TEST(CodeAnalyses, ImportStubsTakeTheModuleOfTheirImport)
{
    struct Case {
        const char* file;
        const wchar_t* function;
        const wchar_t* module;
    };
    const Case cases[] = {
        {"sample-x86_64.exe", L"MessageBoxA", L"user32"},
        {"sample-i686.exe", L"___getmainargs", L"msvcrt"},
        {"sample-x86_64.exe", L"main", L""},
        {"sample-native.elf", L"printf@plt", L"libc"},
        {"sample-native.elf", L"main", L""},
    };
    std::map<std::string, std::shared_ptr<Analysis>> analyses;
    for (const Case& c : cases) {
        const fs::path path = Fixture(c.file);
        if (!fs::exists(path))
            continue;
        auto& analysis = analyses[c.file];
        if (!analysis)
            analysis = Analyse(path);
        auto functions = analysis->GetAnnotation<Functions>();
        ASSERT_TRUE(functions) << c.file;
        const Function* found = nullptr;
        std::size_t withModule = 0;
        for (const auto& [start, f] : functions->GetElements()) {
            if (f.GetName() == c.function)
                found = &f;
            const FunctionPrototype& p = f.GetPrototype();
            if (p.GetModule().empty()) {
                EXPECT_EQ(p.GetFullName(), f.GetName());
                continue;
            }
            ++withModule;
            EXPECT_EQ(p.GetFullName(), p.GetModule() + L"." + f.GetName());
            EXPECT_NE(p.GetFullSig(false).find(p.GetFullName() + L"("), std::wstring::npos);
        }
        ASSERT_NE(found, nullptr) << c.file << " has no " << ConvertToUtf8(c.function);
        EXPECT_EQ(found->GetPrototype().GetModule(), c.module) << c.file << ": " << ConvertToUtf8(c.function);
        EXPECT_GT(withModule, 0u) << c.file;
    }
}

// A function kept as its name and module alone gives the prototype one made
// of them would; one given a prototype keeps all of it, in its copies too.
TEST(CodeAnalyses, FunctionRecordsGiveTheirPrototypes)
{
    const struct {
        const wchar_t* name;
        const wchar_t* module;
    } cases[] = {{L"sub_401000", L""}, {L"MessageBoxA", L"user32"}, {L"", L""}, {L"init", L"a.b"}};
    for (const auto& c : cases) {
        const FunctionPrototype full(c.name, c.module, {}, Type{}, {}, false, false, false, Visbility::Default,
                                     CallingConvention::Unknown);
        const Function plain(0x10, 4, c.name, c.module, true);
        const FunctionPrototype made = plain.GetPrototype();
        EXPECT_EQ(plain.GetName(), full.GetPrototypeName());
        EXPECT_EQ(made.GetPrototypeName(), full.GetPrototypeName());
        EXPECT_EQ(made.GetModule(), full.GetModule());
        EXPECT_EQ(made.GetFullName(), full.GetFullName());
        EXPECT_EQ(made.GetFullSig(true), full.GetFullSig(true));
        EXPECT_TRUE(made.GetParameters().empty());
    }
    const FunctionPrototype given(L"decode", L"lib", {FunctionParameter{}, FunctionParameter{}}, Type(L"int", 4), {},
                                  true, false, false, Visbility::Default, CallingConvention::Stdcall);
    const Function original(0x20, 8, given, false);
    const Function copy = original;
    for (const Function* f : {&original, &copy}) {
        EXPECT_EQ(f->GetName(), L"decode");
        EXPECT_FALSE(f->HasDefaultName());
        EXPECT_EQ(f->GetPrototype().GetParameters().size(), 2u);
        EXPECT_EQ(f->GetPrototype().GetFullSig(true), given.GetFullSig(true));
    }
}

// A self-loop: xor eax, eax; jmp $ (to itself).
TEST(CodeAnalyses, SelfLoopBlocksEdgesAndLoop)
{
    auto analysis = AnalyseBytes({0x31, 0xC0, 0xEB, 0xFE});
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg);
    const BasicBlock* first = cfg->FindAt(0);
    const BasicBlock* loop = cfg->FindAt(2);
    ASSERT_TRUE(first && loop);
    EXPECT_EQ(first->GetSize(), 2u);
    EXPECT_TRUE(first->flags & BasicBlock::CONTINUES);
    ASSERT_EQ(first->Successors().size(), 1u);
    EXPECT_EQ(first->Successors()[0].address, 2u);
    EXPECT_EQ(first->Successors()[0].kind, BasicBlock::FALL_THROUGH);
    ASSERT_EQ(loop->Successors().size(), 1u);
    EXPECT_EQ(loop->Successors()[0].address, 2u);
    EXPECT_EQ(loop->Successors()[0].kind, BasicBlock::JUMP);
    EXPECT_EQ(loop->Predecessors().size(), 2u);
    auto loops = analysis->GetAnnotation<Loops>();
    ASSERT_TRUE(loops);
    ASSERT_NE(loops->FindAt(2), nullptr);
    EXPECT_EQ(loops->FindAt(2)->GetSize(), 2u);
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(functions && functions->FindAt(0));
    EXPECT_EQ(functions->FindAt(0)->GetName(), L"sub_0");
    EXPECT_EQ(functions->FindAt(0)->blockCount, 2u);
}

// A block's lists read the analysis's table in either width: 8-byte edges
// where every address fits in 32 bits, 12-byte ones where some does not.
// Copied or grown, a list of either holds its own edges.
TEST(CodeAnalyses, EdgeListsReadNarrowAndWideTables)
{
    using Edge = BasicBlock::Edge;
    std::vector<Edge> wide = {{0x100000000ull, BasicBlock::JUMP}, {0x200000004ull, BasicBlock::CALL}, {3, BasicBlock::EXCEPTION}};
    std::vector<BasicBlock::NarrowEdge> narrow(3);
    const std::pair<std::uint32_t, std::uint8_t> values[] = {{7, BasicBlock::FALL_THROUGH}, {0xFFFFFFFFu, BasicBlock::EXCEPTION}, {9, BasicBlock::CALL}};
    for (std::size_t i = 0; i < 3; ++i) {
        narrow[i].address = values[i].first;
        narrow[i].kind = values[i].second;
    }
    auto pairs = [](const BasicBlock::EdgeList& list) {
        std::vector<std::pair<Address, unsigned>> out;
        for (const Edge& e : list)
            out.emplace_back(e.address, unsigned(e.kind));
        return out;
    };
    using Pairs = std::vector<std::pair<Address, unsigned>>;
    BasicBlock::EdgeList fromWide, fromNarrow;
    fromWide.Borrow(wide.data() + 1, 2);
    fromNarrow.Borrow(narrow.data() + 1, 2);
    EXPECT_EQ(pairs(fromWide), (Pairs{{0x200000004ull, BasicBlock::CALL}, {3, BasicBlock::EXCEPTION}}));
    EXPECT_EQ(pairs(fromNarrow), (Pairs{{0xFFFFFFFFu, BasicBlock::EXCEPTION}, {9, BasicBlock::CALL}}));
    EXPECT_EQ(fromNarrow[1].address, 9u);
    EXPECT_EQ(fromNarrow.end() - fromNarrow.begin(), 2);

    BasicBlock::EdgeList copy = fromNarrow;
    BasicBlock::EdgeList grown = fromNarrow;
    grown.push_back({0x300000000ull, BasicBlock::JUMP});
    BasicBlock::EdgeList wideCopy = fromWide;
    narrow.assign(3, BasicBlock::NarrowEdge());
    wide.assign(3, Edge());
    EXPECT_EQ(pairs(copy), (Pairs{{0xFFFFFFFFu, BasicBlock::EXCEPTION}, {9, BasicBlock::CALL}}));
    EXPECT_EQ(pairs(grown), (Pairs{{0xFFFFFFFFu, BasicBlock::EXCEPTION}, {9, BasicBlock::CALL}, {0x300000000ull, BasicBlock::JUMP}}));
    EXPECT_EQ(pairs(wideCopy), (Pairs{{0x200000004ull, BasicBlock::CALL}, {3, BasicBlock::EXCEPTION}}));
}

// The blocks of an analysis share one edge table: a copy of a block keeps
// its edges after the analysis is gone, and an edge added to the copy
// changes neither the table nor the other blocks.
TEST(CodeAnalyses, CopiedBlockEdgesOutliveTheAnalysis)
{
    // xor eax, eax; jmp $ (a block falling into a self-loop).
    auto analysis = AnalyseBytes({0x31, 0xC0, 0xEB, 0xFE});
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg);
    const BasicBlock* loop = cfg->FindAt(2);
    ASSERT_TRUE(loop);
    ASSERT_EQ(loop->Predecessors().size(), 2u);
    BasicBlock copy = *loop;
    copy.AddPredecessor({0x40, BasicBlock::CALL});
    EXPECT_EQ(loop->Predecessors().size(), 2u);
    ASSERT_EQ(cfg->FindAt(0)->Successors().size(), 1u);
    EXPECT_EQ(cfg->FindAt(0)->Successors()[0].address, 2u);
    BasicBlock moved = std::move(copy);
    EXPECT_TRUE(copy.Predecessors().empty());
    BasicBlock assigned;
    assigned = moved;
    // Lists made of edges taken from other lists count their own edges: a
    // list's size is not carried by its first edge into another list.
    BasicBlock::EdgeList tail(std::vector<BasicBlock::Edge>(loop->Predecessors().begin() + 1, loop->Predecessors().end()));
    BasicBlock::EdgeList grown;
    grown.push_back(loop->Predecessors()[0]);
    grown.push_back(cfg->FindAt(0)->Successors()[0]);
    cfg.reset();
    analysis.reset();
    for (const BasicBlock* b : {&moved, &assigned}) {
        ASSERT_EQ(b->Successors().size(), 1u);
        EXPECT_EQ(b->Successors()[0].address, 2u);
        EXPECT_EQ(b->Successors()[0].kind, BasicBlock::JUMP);
        ASSERT_EQ(b->Predecessors().size(), 3u);
        EXPECT_EQ(b->Predecessors()[2].address, 0x40u);
        EXPECT_EQ(b->Predecessors()[2].kind, BasicBlock::CALL);
    }
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].address, assigned.Predecessors()[1].address);
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(grown[0].address, assigned.Predecessors()[0].address);
    EXPECT_EQ(grown[1].address, 2u);
    EXPECT_EQ(std::distance(grown.begin(), grown.end()), 2);
}

// Each block's lists are runs of one table, next to each other: every list
// keeps its own size and edges.
TEST(CodeAnalyses, AdjacentEdgeRunsKeepTheirOwnSizes)
{
    // 0: call 7; 5: jmp 5; 7: test eax, eax; 9: je 0xC; 0xB: ret; 0xC: ret.
    auto analysis = AnalyseBytes({0xE8, 0x02, 0x00, 0x00, 0x00, 0xEB, 0xFE, 0x85, 0xC0, 0x74, 0x01, 0xC3, 0xC3});
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg);
    const struct {
        Address block;
        std::vector<std::pair<Address, std::uint8_t>> successors;
        std::vector<std::pair<Address, std::uint8_t>> predecessors;
    } cases[] = {
        {0, {{7, BasicBlock::CALL}, {5, BasicBlock::FALL_THROUGH}}, {}},
        {5, {{5, BasicBlock::JUMP}}, {{0, BasicBlock::FALL_THROUGH}, {5, BasicBlock::JUMP}}},
        {7, {{0xC, BasicBlock::JUMP}, {0xB, BasicBlock::FALL_THROUGH}}, {{0, BasicBlock::CALL}}},
        {0xB, {}, {{9, BasicBlock::FALL_THROUGH}}},
        {0xC, {}, {{9, BasicBlock::JUMP}}},
    };
    auto pairs = [](const BasicBlock::EdgeList& list) {
        std::vector<std::pair<Address, std::uint8_t>> out;
        for (const auto& e : list)
            out.emplace_back(e.address, e.kind);
        return out;
    };
    for (const auto& c : cases) {
        const BasicBlock* block = cfg->FindAt(c.block);
        ASSERT_TRUE(block) << c.block;
        EXPECT_EQ(pairs(block->Successors()), c.successors) << c.block;
        EXPECT_EQ(pairs(block->Predecessors()), c.predecessors) << c.block;
        EXPECT_EQ(block->Successors().empty(), c.successors.empty()) << c.block;
    }
}

// A block reaches both its lists from one run of a table, in either width,
// whichever of them is empty; a copy owns its edges, and edges added by hand
// go to their own list and leave the other as it was.
TEST(CodeAnalyses, BlockEdgeRunsSplitIntoTheirLists)
{
    using Edge = BasicBlock::Edge;
    using Pairs = std::vector<std::pair<Address, unsigned>>;
    auto pairs = [](const BasicBlock::EdgeList& list) {
        Pairs out;
        for (const Edge& e : list)
            out.emplace_back(e.address, unsigned(e.kind));
        return out;
    };
    const std::vector<Edge> run = {{0x10, BasicBlock::JUMP}, {0x20, BasicBlock::FALL_THROUGH},
                                   {0x30, BasicBlock::CALL}, {0xFFFFFFFFu, BasicBlock::EXCEPTION}};
    const struct {
        std::size_t successors, predecessors;
    } cases[] = {{2, 2}, {0, 3}, {3, 0}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        const auto split = static_cast<std::ptrdiff_t>(c.successors);
        const auto total = static_cast<std::ptrdiff_t>(c.successors + c.predecessors);
        const Pairs successors = pairs(std::vector<Edge>(run.begin(), run.begin() + split));
        const Pairs predecessors = pairs(std::vector<Edge>(run.begin() + split, run.begin() + total));
        // The table's other runs sit on both sides.
        std::vector<Edge> wide(run);
        wide.insert(wide.begin(), Edge(0x100000000ull, BasicBlock::JUMP));
        wide.push_back(Edge(0x200000000ull, BasicBlock::CALL));
        std::vector<BasicBlock::NarrowEdge> narrow(wide.size());
        for (std::size_t i = 0; i < wide.size(); ++i) {
            narrow[i].address = static_cast<std::uint32_t>(wide[i].address);
            narrow[i].kind = wide[i].kind;
        }
        BasicBlock fromWide(0, 1, 1, 0), fromNarrow(0, 1, 1, 0);
        fromWide.BorrowEdges(wide.data() + 1, c.successors, c.predecessors);
        fromNarrow.BorrowEdges(narrow.data() + 1, c.successors, c.predecessors);
        for (const BasicBlock* b : {&fromWide, &fromNarrow}) {
            EXPECT_EQ(pairs(b->Successors()), successors) << c.successors << "+" << c.predecessors;
            EXPECT_EQ(pairs(b->Predecessors()), predecessors) << c.successors << "+" << c.predecessors;
        }
        BasicBlock copy = fromNarrow;
        BasicBlock grown(fromWide);
        grown.AddSuccessor({0x40, BasicBlock::JUMP});
        narrow.assign(narrow.size(), BasicBlock::NarrowEdge());
        wide.assign(wide.size(), Edge());
        EXPECT_EQ(pairs(copy.Successors()), successors);
        EXPECT_EQ(pairs(copy.Predecessors()), predecessors);
        Pairs more = successors;
        more.emplace_back(0x40, BasicBlock::JUMP);
        EXPECT_EQ(pairs(grown.Successors()), more);
        EXPECT_EQ(pairs(grown.Predecessors()), predecessors);
    }
    BasicBlock made(0, 1, 1, 0);
    made.SetEdges({}, {{0x50, BasicBlock::CALL}});
    made.AddSuccessor({0x60, BasicBlock::FALL_THROUGH});
    made.AddPredecessor({0x70, BasicBlock::JUMP});
    EXPECT_EQ(pairs(made.Successors()), (Pairs{{0x60, BasicBlock::FALL_THROUGH}}));
    EXPECT_EQ(pairs(made.Predecessors()), (Pairs{{0x50, BasicBlock::CALL}, {0x70, BasicBlock::JUMP}}));
    made.SetEdges({}, {});
    EXPECT_TRUE(made.Successors().empty());
    EXPECT_TRUE(made.Predecessors().empty());
}

// Edges are packed in 12 bytes: the whole 64-bit address, every kind and
// long lists come back as they were put, in a list of its own or a run of a
// table; a run too long for a list is refused and leaves the list as it was.
TEST(CodeAnalyses, PackedEdgesKeepAddressesKindsAndSizes)
{
    const Address addresses[] = {0, 0xFFFFFFFFu, 0x100000000u, 0x7FFFFFFFFFFFFFF0u, kNoAddress};
    std::vector<BasicBlock::Edge> edges;
    for (Address a : addresses)
        for (std::uint8_t kind : {BasicBlock::FALL_THROUGH, BasicBlock::JUMP, BasicBlock::CALL, BasicBlock::EXCEPTION})
            edges.emplace_back(a, kind);
    auto check = [&](const BasicBlock::EdgeList& list, const std::vector<BasicBlock::Edge>& expected) {
        ASSERT_EQ(list.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(list[i].address, expected[i].address) << i;
            EXPECT_EQ(list[i].kind, expected[i].kind) << i;
        }
    };
    BasicBlock::EdgeList pushed;
    for (const auto& e : edges)
        pushed.push_back(e);
    check(pushed, edges);
    check(BasicBlock::EdgeList(edges), edges);

    // Two runs of one table, the second longer than 16 bits can count.
    std::vector<BasicBlock::Edge> table(edges);
    for (std::size_t i = 0; i < 70000; ++i)
        table.emplace_back(0x123456789ABCull + i, static_cast<std::uint8_t>(i % 4));
    BasicBlock::EdgeList first, second;
    first.Borrow(table.data(), edges.size());
    second.Borrow(table.data() + edges.size(), table.size() - edges.size());
    check(first, edges);
    check(second, std::vector<BasicBlock::Edge>(table.begin() + static_cast<std::ptrdiff_t>(edges.size()), table.end()));
    const BasicBlock::EdgeList copied(second);
    EXPECT_EQ(copied.size(), 70000u);
    EXPECT_EQ(copied[69999].address, 0x123456789ABCull + 69999);
    EXPECT_EQ(copied[69999].kind, 3u);

    EXPECT_THROW(first.Borrow(table.data(), BasicBlock::EdgeList::kMaxSize + 1), std::length_error);
    check(first, edges);
}

// A branch to bytes that do not decode makes a one-byte error block in its
// place among the others, with the edges of any other block.
TEST(CodeAnalyses, ErrorBlockAmongTheBlocks)
{
    // 0: test eax, eax ; 2: jz 0x10 ; 4: jmp 0x20 ; 0x10: (invalid in 64-bit
    // code) ; 0x20: ret
    std::vector<std::uint8_t> code(0x30, 0x00);
    const std::uint8_t head[] = {0x85, 0xC0, 0x74, 0x0C, 0xEB, 0x1A};
    std::copy(std::begin(head), std::end(head), code.begin());
    code[0x10] = 0x06;
    code[0x20] = 0xC3;
    auto analysis = AnalyseBytes(code);
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg);
    std::vector<Address> starts;
    for (const auto& [start, block] : cfg->GetElements())
        starts.push_back(start);
    EXPECT_EQ(starts, (std::vector<Address>{0, 4, 0x10, 0x20}));
    const BasicBlock* bad = cfg->FindAt(0x10);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->flags & BasicBlock::ERROR, BasicBlock::ERROR);
    EXPECT_EQ(bad->GetSize(), 1u);
    EXPECT_FALSE(bad->IsCode());
    ASSERT_EQ(bad->Predecessors().size(), 1u);
    EXPECT_EQ(bad->Predecessors()[0].address, 2u);
    EXPECT_EQ(cfg->FindContaining(0x10), bad);
    EXPECT_EQ(cfg->FindContaining(0x11), nullptr);
    ASSERT_NE(cfg->FindAt(0x20), nullptr);
    ASSERT_EQ(cfg->FindAt(0x20)->Predecessors().size(), 1u);
    EXPECT_EQ(cfg->FindAt(0x20)->Predecessors()[0].address, 4u);
    EXPECT_EQ(cfg->GetNextBlock(*bad), cfg->FindAt(0x20));
}

// MIPS runs the instruction after a transfer (its delay slot) before the
// transfer takes effect: the slot ends the transfer's block, unless a branch
// leads to it, which makes it a block of its own.
TEST(CodeAnalyses, DelaySlotsEndTheirBlocks)
{
    struct Case {
        const char* name;
        std::uint32_t branchBack; // the branch at 0x14
        std::vector<std::pair<Address, std::uint64_t>> blocks;
        Address fallThrough; // of the first block
    };
    const Case cases[] = {
        // b 0x10: a loop on the last block; the slots stay with their transfers.
        {"slots in their blocks", 0x1000FFFE, {{0x0, 8}, {0x8, 8}, {0x10, 12}}, 0x8},
        // b 0x4: the first slot is a branch target.
        {"slot reached by a branch", 0x1000FFFB, {{0x0, 4}, {0x4, 4}, {0x8, 8}, {0x10, 12}}, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x0: beq $a0, $zero, 0x10 ; 0x4: addiu $v0, $zero, 1 (slot)
        // 0x8: jr $ra ; 0xc: nop (slot)
        // 0x10: addiu $v0, $zero, 2 ; 0x14: b ... ; 0x18: nop (slot)
        const std::uint32_t words[] = {0x10800003, 0x24020001, 0x03E00008, 0x00000000,
                                       0x24020002, c.branchBack, 0x00000000};
        std::vector<std::uint8_t> code;
        for (std::uint32_t w : words)
            for (int shift = 0; shift <= 24; shift += 8)
                code.push_back(static_cast<std::uint8_t>(w >> shift));
        code.resize(0x40, 0);
        auto analysis = AnalyseBytes(code, {{"architecture_force", OptionValue(std::int64_t{ARCH_MIPS})},
                                            {"cfg_disable_markov", OptionValue(true)}});
        auto cfg = analysis->GetAnnotation<CFG>();
        ASSERT_TRUE(cfg);
        std::vector<std::pair<Address, std::uint64_t>> blocks;
        for (const auto& [start, block] : cfg->GetElements())
            if (block.IsCode())
                blocks.emplace_back(start, block.GetSize());
        EXPECT_EQ(blocks, c.blocks);
        // The branch's edges leave from the branch, not from its slot.
        const BasicBlock* first = cfg->FindAt(0);
        ASSERT_TRUE(first);
        std::set<std::pair<Address, int>> edges;
        for (const auto& e : first->Successors())
            edges.emplace(e.address, static_cast<int>(e.kind));
        EXPECT_EQ(edges, (std::set<std::pair<Address, int>>{{c.fallThrough, BasicBlock::FALL_THROUGH},
                                                             {0x10, BasicBlock::JUMP}}));
        const BasicBlock* target = cfg->FindAt(0x10);
        ASSERT_TRUE(target);
        ASSERT_FALSE(target->Predecessors().empty());
        EXPECT_EQ(target->Predecessors()[0].address, 0u);
    }
}

// Instructions name their decoder by a number: it answers the context while
// it lives (each analysis its own), and nothing once it is gone.
TEST(CodeAnalyses, InstructionsFindTheirDecoder)
{
    auto first = AnalyseBytes({0x31, 0xC0, 0xC3});
    auto second = AnalyseBytes({0x31, 0xC9, 0xC3});
    auto cfg = first->GetAnnotation<CFG>();
    auto other = second->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg && other);
    ASSERT_EQ(cfg->GetInstructions().size(), 2u);
    ASSERT_FALSE(other->GetInstructions().empty());
    const Instruction& x = cfg->GetInstructions()[0];
    EXPECT_EQ(x.context.get(), cfg->GetContext().get());
    EXPECT_EQ(other->GetInstructions()[0].context.get(), other->GetContext().get());
    EXPECT_NE(x.context.get(), other->GetInstructions()[0].context.get());
    EXPECT_EQ(x.Disassemble(true, false), L"xor eax, eax");
    Instruction copy = x;
    EXPECT_EQ(copy.GetBytes(), (std::vector<std::uint8_t>{0x31, 0xC0}));
    cfg.reset();
    first.reset();
    EXPECT_EQ(copy.context.get(), nullptr);
    EXPECT_TRUE(copy.GetBytes().empty());
    EXPECT_TRUE(copy.GetOutgoingReferences().empty());
    EXPECT_EQ(other->GetInstructions()[0].Disassemble(true, false), L"xor ecx, ecx");
}

// Traits are packed beside the type and flags: every row and level they
// can hold reads back as set, a fourth is dropped, and a copy keeps them.
TEST(CodeAnalyses, InstructionTraitsReadBackAsSet)
{
    using T = Instruction::Trait;
    const std::vector<std::vector<T>> cases = {
        {},
        {{0, 0}},
        {{7, 3}},
        {{1, 2}, {2, 1}},
        {{6, 3}, {5, 0}, {7, 3}},
        {{3, 1}, {4, 2}, {5, 3}, {6, 1}}, // the fourth is dropped
    };
    for (const auto& traits : cases) {
        Instruction insn(0x10, 15, INSN_SIMD);
        insn.flags = Instruction::CONTROL_FLOW | Instruction::NO_FILE_BYTES;
        insn.SetTraits(traits.data(), traits.size());
        const Instruction copy = insn;
        const Instruction* both[] = {&insn, &copy};
        for (const Instruction* i : both) {
            ASSERT_EQ(i->GetTraitCount(), std::min<std::size_t>(traits.size(), 3));
            for (std::size_t k = 0; k < i->GetTraitCount(); ++k) {
                EXPECT_EQ(i->GetTrait(k).row, traits[k].row) << k;
                EXPECT_EQ(i->GetTrait(k).level, traits[k].level) << k;
            }
            EXPECT_EQ(i->GetTrait(3).row, 0);
            EXPECT_EQ(i->GetTrait(i->GetTraitCount()).level, 0);
            EXPECT_EQ(i->type, INSN_SIMD);
            EXPECT_EQ(i->flags, Instruction::CONTROL_FLOW | Instruction::NO_FILE_BYTES);
            EXPECT_EQ(i->GetSize(), 15u);
        }
    }
}

// Calls make call edges both ways; a conditional jump two edges; the bytes
// after the code are data items.
TEST(CodeAnalyses, CallEdgesAndDataItems)
{
    // 0: call 0x0b ; 5: test eax,eax ; 7: jz 0x0a ; 9: nop ; a: ret ; b: xor eax,eax ; d: ret ; e..: data
    std::vector<std::uint8_t> code = {0xE8, 0x06, 0x00, 0x00, 0x00, 0x85, 0xC0, 0x74, 0x01, 0x90,
                                      0xC3, 0x31, 0xC0, 0xC3, 'h', 'e', 'l', 'l', 'o', 0};
    auto analysis = AnalyseBytes(code);
    auto cfg = analysis->GetAnnotation<CFG>();
    auto functions = analysis->GetAnnotation<Functions>();
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(cfg && functions && assembly);
    const BasicBlock* caller = cfg->FindAt(0);
    ASSERT_TRUE(caller);
    bool callEdge = false;
    for (const auto& e : caller->Successors())
        callEdge = callEdge || (e.address == 0x0b && e.kind == BasicBlock::CALL);
    EXPECT_TRUE(callEdge);
    const BasicBlock* callee = cfg->FindAt(0x0b);
    ASSERT_TRUE(callee);
    ASSERT_FALSE(callee->Predecessors().empty());
    EXPECT_EQ(callee->Predecessors()[0].address, 0u);
    EXPECT_EQ(callee->Predecessors()[0].kind, BasicBlock::CALL);
    const BasicBlock* branch = cfg->FindAt(5);
    ASSERT_TRUE(branch);
    EXPECT_EQ(branch->Successors().size(), 2u);
    EXPECT_FALSE(branch->flags & BasicBlock::CONTINUES);
    EXPECT_NE(functions->FindAt(0x0b), nullptr);
    EXPECT_EQ(cfg->GetInstructionStart(8), 7u);

    // Walking the assembly covers every byte: instructions, then data items.
    Address expect = 0;
    std::size_t data = 0;
    for (auto it = assembly->begin(); !it.AtEnd(); ++it) {
        auto* item = dynamic_cast<const Instruction*>(it.Get());
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetStart(), expect);
        expect = item->GetEnd();
        if (item->IsData()) {
            ++data;
            EXPECT_EQ(item->Disassemble(true, false).rfind(L"db ", 0), 0u);
        }
    }
    EXPECT_EQ(expect, code.size());
    EXPECT_GT(data, 0u);
    auto found = assembly->find(0x0c);
    ASSERT_FALSE(found.AtEnd());
    EXPECT_EQ(found.GetAddress(), 0x0bu);
}

// Tokens, references, encoding parts and details of one instruction.
TEST(CodeAnalyses, InstructionTokensAndEncoding)
{
    // mov eax, 0x41 ; lea rcx, [rip+0x10] ; ret
    std::vector<std::uint8_t> code = {0xB8, 0x41, 0, 0, 0, 0x48, 0x8D, 0x0D, 0x10, 0, 0, 0, 0xC3};
    code.resize(0x40, 0); // the lea's target lies in the file
    auto analysis = AnalyseBytes(code);
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    const FoundInstruction mov = assembly->GetInstructionAt(0);
    ASSERT_TRUE(mov);
    EXPECT_EQ(mov->type, INSN_MOVE);
    std::vector<Instruction::InstructionToken> tokens;
    mov->Tokenize(tokens, true);
    ASSERT_GE(tokens.size(), 4u);
    EXPECT_EQ(tokens[0].kind, TOKEN_MNEMONIC);
    EXPECT_EQ(tokens[0].text, L"mov");
    EXPECT_EQ(tokens.back().kind, TOKEN_IMMEDIATE);
    EXPECT_EQ(tokens.back().value, 0x41u);
    EXPECT_EQ(tokens[tokens.size() - 2].kind, TOKEN_SEPARATOR);
    EXPECT_EQ(mov->Disassemble(true, false), L"mov eax, 0x41");
    EXPECT_EQ(mov->Disassemble(false, false), L"mov eax, 65");
    std::vector<Instruction::EncodingPart> parts;
    ASSERT_TRUE(mov->GetEncodingParts(parts));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].kind, 1);
    EXPECT_EQ(parts[1].kind, 6);
    EXPECT_EQ(parts[0].size + parts[1].size, 5u);

    const FoundInstruction lea = assembly->GetInstructionAt(5);
    ASSERT_TRUE(lea);
    const auto refs = lea->GetOutgoingReferences();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].address, 5u + 7u + 0x10u);
    std::vector<std::pair<std::string, std::string>> details;
    ASSERT_TRUE(lea->GetDetails(details));
    EXPECT_EQ(details[0].first, "Mnemonic");
    EXPECT_EQ(details[0].second, "lea");
    const FoundInstruction ret = assembly->GetInstructionAt(12);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->type, INSN_RET);
    EXPECT_TRUE(ret->IsControlFlow());
}

// x86 text as objdump writes it (objdump -D -b binary -M intel of the
// bytes, in lower case): a memory operand that no other operand gives a
// width names its width (a second operand of the same width leaves it out);
// the AVX-512 compares name their predicate (but the always-false and
// always-true ones).
TEST(CodeAnalyses, InstructionTextAsObjdumpWritesIt)
{
    struct Case {
        int architecture;
        std::vector<std::uint8_t> bytes;
        const wchar_t* text;
    };
    const Case cases[] = {
        {ARCH_AMD64, {0x48, 0xFF, 0x0B}, L"dec qword ptr [rbx]"},
        {ARCH_AMD64, {0xFF, 0x0B}, L"dec dword ptr [rbx]"},
        {ARCH_AMD64, {0x66, 0xFF, 0x03}, L"inc word ptr [rbx]"},
        {ARCH_AMD64, {0xFE, 0x03}, L"inc byte ptr [rbx]"},
        {ARCH_AMD64, {0xF7, 0x1B}, L"neg dword ptr [rbx]"},
        {ARCH_AMD64, {0x48, 0xF7, 0x7C, 0x24, 0x08}, L"idiv qword ptr [rsp+0x08]"},
        {ARCH_AMD64, {0xFF, 0x33}, L"push qword ptr [rbx]"},
        {ARCH_AMD64, {0xFF, 0x50, 0x30}, L"call qword ptr [rax+0x30]"},
        {ARCH_AMD64, {0xFF, 0x23}, L"jmp qword ptr [rbx]"},
        {ARCH_AMD64, {0x0F, 0x94, 0x03}, L"setz byte ptr [rbx]"},
        {ARCH_AMD64, {0xD9, 0x00}, L"fld dword ptr [rax]"},
        {ARCH_AMD64, {0x0F, 0xAE, 0x00}, L"fxsave [rax]"}, // no width word for 512 bytes
        {ARCH_AMD64, {0x48, 0x8B, 0x03}, L"mov rax, [rbx]"},
        {ARCH_AMD64, {0x48, 0x8D, 0x43, 0x08}, L"lea rax, [rbx+0x08]"},
        {ARCH_X86, {0xFF, 0x35, 0x10, 0x20, 0x30, 0x40}, L"push dword ptr [0x40302010]"},
        {ARCH_X86, {0xFF, 0x0B}, L"dec dword ptr [ebx]"},
        {ARCH_AMD64, {0x62, 0xF3, 0x5D, 0x4A, 0x3F, 0xC1, 0x04}, L"vpcmpneqb k0 {k2}, zmm4, zmm1"},
        {ARCH_AMD64, {0x62, 0xF3, 0x6D, 0x20, 0x3E, 0x0F, 0x01}, L"vpcmpltub k1, ymm18, [rdi]"},
        {ARCH_AMD64, {0x62, 0xF3, 0x6D, 0x20, 0x1E, 0x0F, 0x06}, L"vpcmpnleud k1, ymm18, [rdi]"},
        {ARCH_AMD64, {0x62, 0xF3, 0xED, 0x20, 0x1F, 0x0F, 0x00}, L"vpcmpeqq k1, ymm18, [rdi]"},
        {ARCH_AMD64, {0x62, 0xF3, 0x6D, 0x20, 0x1F, 0x0F, 0x03}, L"vpcmpd k1, ymm18, [rdi], 0x03"},
    };
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16, 0), L"x.bin", L"");
    for (const Case& c : cases) {
        auto context = CodeContext::Create(c.architecture, false, file, nullptr);
        std::vector<Instruction::InstructionToken> tokens;
        context->Tokenize(c.bytes.data(), c.bytes.size(), 0x1000, true, tokens);
        std::wstring text;
        for (const auto& t : tokens)
            text += t.text;
        EXPECT_EQ(text, c.text);
    }
}

// On compiled x86-64 code (an ELF and a PE program), every decoded
// instruction splits into encoding parts that cover exactly its bytes, with
// kinds the previews know; its details name its mnemonic and length; its
// text is its tokens; and an immediate part holds the immediate's bytes.
TEST(CodeAnalyses, EncodingPartsAndDetailsOfCompiledCode)
{
    for (const char* name : {"sample-native.elf", "sample-x86_64.exe"}) {
        SCOPED_TRACE(name);
        const fs::path path = Fixture(name);
        if (!fs::exists(path)) {
            ASSERT_STRNE(name, "sample-native.elf") << path;
            continue; // no cross compiler
        }
        auto analysis = Analyse(path);
        auto assembly = analysis->GetAnnotation<Assembly>();
        ASSERT_TRUE(assembly);
        std::size_t checked = 0, immediates = 0;
        for (const Instruction& insn : assembly->GetInstructions()) {
            if (insn.IsData())
                continue;
            const std::string at = "at " + std::to_string(insn.GetStart());
            std::vector<Instruction::EncodingPart> parts;
            ASSERT_TRUE(insn.GetEncodingParts(parts)) << at;
            std::uint64_t total = 0;
            int opcodes = 0;
            for (const auto& part : parts) {
                EXPECT_GE(part.kind, 0) << at;
                EXPECT_LE(part.kind, 9) << at;
                EXPECT_FALSE(part.name.empty()) << at;
                opcodes += part.kind == 1;
                total += part.size;
            }
            EXPECT_EQ(total, insn.GetSize()) << at;
            EXPECT_GE(opcodes, 1) << at;

            std::vector<std::pair<std::string, std::string>> details;
            ASSERT_TRUE(insn.GetDetails(details)) << at;
            std::map<std::string, std::string> byKey(details.begin(), details.end());
            EXPECT_EQ(byKey["Length"], std::to_string(insn.GetSize())) << at;
            EXPECT_EQ(byKey["Mnemonic"], MnemonicOf(insn)) << at;

            for (const bool hex : {true, false}) {
                std::vector<Instruction::InstructionToken> tokens;
                insn.Tokenize(tokens, hex);
                std::wstring joined;
                for (const auto& t : tokens)
                    joined += t.text;
                EXPECT_EQ(insn.Disassemble(hex, false), joined) << at;
                // The immediate's bytes are those of the immediate part.
                const auto imm = std::find_if(tokens.begin(), tokens.end(),
                                              [](const auto& t) { return t.kind == TOKEN_IMMEDIATE; });
                const auto part = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p.kind == 6; });
                if (!hex || insn.IsControlFlow() || imm == tokens.end() || part == parts.end() || part->size > 8)
                    continue;
                std::uint64_t first = 0;
                for (auto p = parts.begin(); p != part; ++p)
                    first += p->size;
                const auto bytes = insn.GetBytes();
                ASSERT_GE(bytes.size(), first + part->size) << at;
                std::uint64_t stored = 0;
                for (std::uint64_t i = part->size; i-- > 0;)
                    stored = stored << 8 | bytes[first + i];
                const std::uint64_t mask = part->size == 8 ? ~0ull : (1ull << (8 * part->size)) - 1;
                EXPECT_EQ(imm->value & mask, stored) << at;
                ++immediates;
            }
            ++checked;
        }
        EXPECT_GT(checked, 50u);
        EXPECT_GT(immediates, 10u);
    }
}

// A user function start is honoured, with the user's name.
TEST(CodeAnalyses, UserFunctionStart)
{
    // Unreachable code at 4 after a ret (the sweeps are off).
    std::vector<std::uint8_t> code = {0x31, 0xC0, 0xC3, 0x00, 0x48, 0x89, 0xC8, 0xC3};
    auto file = std::make_shared<FileBuffer>(code, L"code.bin", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->SetOptionInt("architecture_force", ARCH_AMD64, true);
    analysis->SetOptionBool("cfg_disable_linear_sweep", true, true);
    analysis->Run();
    auto before = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->FindAt(4), nullptr);

    DebugFunction fn(4, 1, L"my_function",
                     FunctionPrototype(L"my_function", L"", {}, Type{}, {}, false, false, false, Visbility::Default,
                                       CallingConvention::Unknown));
    auto copy = std::make_shared<UserFunctions>(*analysis);
    copy->SetElement(4, fn);
    analysis->Annotate(copy, false);
    analysis->Invalidate(MakeTag("CFG"));
    analysis->Run();
    auto after = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(after);
    ASSERT_NE(after->FindAt(4), nullptr);
    EXPECT_EQ(after->FindAt(4)->GetName(), L"my_function");
    EXPECT_FALSE(after->FindAt(4)->HasDefaultName());

    // The start's name is the user function's own: the control flow keeps
    // the user's functions it was made from, after the user removed the
    // function and the analysis ran again without it.
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg);
    analysis->Annotate(std::make_shared<UserFunctions>(*analysis), false);
    copy.reset();
    analysis->Invalidate(MakeTag("CFG"));
    analysis->Run();
    EXPECT_EQ(analysis->GetAnnotation<Functions>()->FindAt(4), nullptr);
    const auto& starts = cfg->GetFunctionStarts();
    auto named = std::find_if(starts.begin(), starts.end(), [](const CFG::FunctionStart& s) { return s.address == 4; });
    ASSERT_NE(named, starts.end());
    EXPECT_EQ(named->GetName(), L"my_function");
    EXPECT_EQ(named->source, CFG::FunctionStart::USER);
}

// A user label at a function's start is the function's name, before the
// engine's and a user prototype's (whose parameters stay); a label inside
// a function names no function; the undo takes the names back.
TEST(CodeAnalyses, UserLabelsNameTheFunctionsTheyStart)
{
    // 0: call 7; ret; 6: nop; 7: xor eax,eax; jz 13; nop; 13: ret
    std::vector<std::uint8_t> code = {0xE8, 0x02, 0x00, 0x00, 0x00, 0xC3, 0x90,
                                      0x31, 0xC0, 0x74, 0x01, 0x90, 0xC3};
    auto analysis = AnalyseBytes(code);
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(functions);
    ASSERT_NE(functions->FindAt(7), nullptr) << functions->size();
    EXPECT_EQ(functions->FindAt(7)->GetName(), L"sub_7");

    UndoRedoManager& undo = analysis->GetUndoRedoManager();
    ASSERT_TRUE(undo.Do(std::make_shared<UserLabelOperation>(7, L"decode")));
    ASSERT_TRUE(undo.Do(std::make_shared<UserLabelOperation>(12, L"done")));
    analysis->Run();
    functions = analysis->GetAnnotation<Functions>();
    const Function* named = functions->FindAt(7);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->GetName(), L"decode");
    EXPECT_FALSE(named->HasDefaultName());
    EXPECT_NE(named->GetPrototype().GetFullSig(false).find(L"decode"), std::wstring::npos);
    EXPECT_EQ(functions->FindAt(12), nullptr) << "a label is no function start";
    EXPECT_EQ(functions->FindContaining(12), named);

    // A user prototype's name gives way to the label, its parameters stay.
    DebugFunction fn(7, 1, L"proto",
                     FunctionPrototype(L"proto", L"", {FunctionParameter{}}, Type{}, {}, false, false, false,
                                       Visbility::Default, CallingConvention::Unknown));
    auto forced = std::make_shared<UserFunctions>(*analysis);
    forced->SetElement(7, fn);
    analysis->Annotate(forced, false);
    analysis->Invalidate(UserFunctions::tag);
    analysis->Run();
    named = analysis->GetAnnotation<Functions>()->FindAt(7);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->GetName(), L"decode");
    EXPECT_EQ(named->GetPrototype().GetParameters().size(), 1u);

    ASSERT_TRUE(undo.UndoAll());
    analysis->Run();
    EXPECT_EQ(analysis->GetAnnotation<Functions>()->FindAt(7)->GetName(), L"proto");
}

// The switches: without 'CFG' the instructions come from a linear decode;
// functions and loops can be switched off.
TEST(CodeAnalyses, OptionSwitches)
{
    std::vector<std::uint8_t> code = {0x31, 0xC0, 0xEB, 0xFE};
    auto analysis = AnalyseBytes(code, {{"cfg_disable", true}});
    EXPECT_FALSE(analysis->HasAnnotation(MakeTag("CFG")));
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    EXPECT_EQ(assembly->GetInstructions().size(), 2u);
    EXPECT_TRUE(analysis->HasAnnotation(MakeTag("FUNC"))); // computed from no blocks: empty
    EXPECT_EQ(analysis->GetAnnotation<Functions>()->size(), 0u);

    auto off = AnalyseBytes(code, {{"func_disable", true}, {"loop_disable", true}});
    EXPECT_TRUE(off->HasAnnotation(MakeTag("CFG")));
    EXPECT_FALSE(off->HasAnnotation(MakeTag("FUNC")));
    EXPECT_FALSE(off->HasAnnotation(MakeTag("LOOP")));
}

// Hostile code: random bytes, overlapping instructions, tables of pointers
// into anywhere, and hundreds of thousands of tiny functions. Nothing may
// crash or hang, and the results stay consistent.
TEST(CodeAnalyses, HostileCode)
{
    std::mt19937 rng(12345);
    std::vector<std::uint8_t> noise(1 << 20);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    {
        auto analysis = AnalyseBytes(noise);
        auto cfg = analysis->GetAnnotation<CFG>();
        ASSERT_TRUE(cfg);
        for (const auto& [start, block] : cfg->GetElements())
            for (const auto& e : block.Successors())
                ASSERT_NE(cfg->FindAt(e.address), nullptr);
    }
    {
        // jmp into its own second byte: eb ff -> ff c0 (inc eax) overlaps.
        auto analysis = AnalyseBytes({0x31, 0xC0, 0xEB, 0xFF, 0xC0, 0xC3});
        auto assembly = analysis->GetAnnotation<Assembly>();
        ASSERT_TRUE(assembly);
        EXPECT_NE(assembly->GetInstructionAt(2), nullptr);
        EXPECT_NE(assembly->GetInstructionAt(3), nullptr);
        std::size_t items = 0;
        for (auto it = assembly->begin(); !it.AtEnd() && items < 100; ++it)
            ++items;
        EXPECT_LT(items, 100u);
    }
    {
        // 200000 calls, each to the call after it (over a ret): a function each.
        std::vector<std::uint8_t> calls;
        for (int i = 0; i < 200000; ++i)
            calls.insert(calls.end(), {0xE8, 1, 0, 0, 0, 0xC3});
        calls.push_back(0xC3);
        auto analysis = AnalyseBytes(calls);
        auto functions = analysis->GetAnnotation<Functions>();
        ASSERT_TRUE(functions);
        EXPECT_GE(functions->size(), 200000u);
    }
    {
        // Calls to the next instruction read the program counter: no function each.
        std::vector<std::uint8_t> calls;
        for (int i = 0; i < 1000; ++i)
            calls.insert(calls.end(), {0xE8, 0, 0, 0, 0});
        calls.push_back(0xC3);
        auto analysis = AnalyseBytes(calls);
        auto functions = analysis->GetAnnotation<Functions>();
        ASSERT_TRUE(functions);
        EXPECT_EQ(functions->size(), 1u);
        EXPECT_EQ(functions->FindAt(0)->GetSize(), calls.size());
    }
    {
        // A "jump table" of pointers to everywhere, then an indirect jump.
        std::vector<std::uint8_t> table = {0xFF, 0x24, 0xC5, 0x10, 0, 0, 0, 0xC3};
        for (int i = 0; i < 4096; ++i) {
            const std::uint64_t v = rng() % 0x20000;
            for (int k = 0; k < 8; ++k)
                table.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        }
        auto analysis = AnalyseBytes(table);
        EXPECT_TRUE(analysis->GetAnnotation<CFG>());
    }
}

// ---- against the toolchain's readers on real files of several architectures ------------

namespace {

struct Decoded {
    std::uint64_t size = 0;
    std::string mnemonic;
    std::uint64_t target = 0; // the address a branch names ("1234 <name>"), 0 when none
};

// objdump -d of any architecture: address -> size and mnemonic (its first
// word without a width suffix such as ".w"). Bytes are counted from the
// hexadecimal digits, whatever their grouping (words on ARM).
std::map<std::uint64_t, Decoded> ObjdumpAny(const std::string& options, const fs::path& path)
{
    std::map<std::uint64_t, Decoded> out;
    const std::string text = RunCommand("objdump -d -w " + options + " '" + path.string() + "' 2>/dev/null");
    static const std::regex row(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$)");
    static const std::set<std::string> prefixes = {"rep", "repz", "repnz", "repe", "repne", "lock", "bnd", "notrack",
                                                   "data16", "data32", "addr32", "cs", "ds", "es", "ss", "fs", "gs"};
    ForEachMatch(text, row, [&](const std::smatch& m) {
        std::size_t digits = 0;
        for (char c : m[2].str())
            digits += c != ' ';
        std::istringstream words(m[3].str());
        std::string mnemonic;
        while (words >> mnemonic && (prefixes.count(mnemonic) || mnemonic.rfind("rex", 0) == 0))
            ;
        std::string rest;
        std::getline(words, rest);
        if (mnemonic == "xchg" && rest.find("ax,ax") != std::string::npos)
            mnemonic = "nop"; // 66 90, the two-byte no-operation
        mnemonic = Canonical(mnemonic);
        if (auto dot = mnemonic.find('.'); dot != std::string::npos && dot > 0)
            mnemonic.resize(dot);
        if (mnemonic == "(bad)" || digits == 0)
            return;
        std::uint64_t target = 0;
        static const std::regex branch(R"((?:^|[\s,])([0-9a-f]+) <)");
        std::smatch b;
        if (std::regex_search(rest, b, branch))
            target = std::stoull(b[1].str(), nullptr, 16);
        out[std::stoull(m[1].str(), nullptr, 16)] = {digits / 2, mnemonic, target};
    });
    return out;
}

// The frame description entries readelf finds: [start, end) ranges.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ReadelfFdes(const fs::path& path)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    ForEachMatch(RunCommand("readelf --debug-dump=frames '" + path.string() + "' 2>/dev/null"),
                 std::regex(R"(FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.([0-9a-f]+))"), [&](const std::smatch& m) {
                     const auto s = std::stoull(m[1].str(), nullptr, 16), e = std::stoull(m[2].str(), nullptr, 16);
                     if (e > s)
                         out.emplace_back(s, e);
                 });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Defined function symbols of the dynamic symbol table with a size (nm).
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> NmFunctions(const fs::path& path)
{
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    ForEachMatch(RunCommand("nm -D -S --defined-only '" + path.string() + "' 2>/dev/null"),
                 std::regex(R"(^([0-9a-f]+) ([0-9a-f]+) [Tt] (\S+)$)"), [&](const std::smatch& m) {
                     std::string name = m[3].str();
                     if (auto at = name.find('@'); at != std::string::npos)
                         name.resize(at);
                     out[name] = {std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16)};
                 });
    return out;
}

struct ArchitectureCase {
    const char* name;
    const char* path;
    int architecture;
    const char* objdumpOptions;
    double mnemonics; // share of the instructions both decode whose mnemonics agree, at least
};

class ArchitectureTest : public ::testing::TestWithParam<ArchitectureCase> {};

} // namespace

// Each architecture on a library of its own (the cross libraries the setup
// installs): instruction starts and lengths as objdump has them, mnemonics
// mostly the same (the decoders spell a few aliases differently), most of
// objdump's instructions found, and no two instructions overlapping.
TEST_P(ArchitectureTest, InstructionsAgreeWithObjdump)
{
    const auto c = GetParam();
    if (!fs::exists(c.path))
        GTEST_SKIP() << "no " << c.path;
    const auto reference = ObjdumpAny(c.objdumpOptions, c.path);
    if (reference.size() < 1000)
        GTEST_SKIP() << "objdump does not read " << c.path;
    auto analysis = Analyse(c.path);
    auto type = analysis->GetAnnotation<FileType>();
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(type && assembly);
    EXPECT_EQ(type->GetArchitecture(), c.architecture);
    auto mapping = analysis->GetMapping();

    // Code really overlaps where a branch leads inside an instruction (the
    // x86 "je over the lock prefix"): only there may two instructions overlap.
    std::set<std::uint64_t> targets;
    for (const auto& [va, insn] : reference)
        if (insn.target)
            targets.insert(insn.target);
    std::size_t both = 0, lengths = 0, agree = 0, overlaps = 0;
    FoundInstruction previous;
    for (const auto& insn : assembly->GetInstructions()) {
        if (previous && previous->GetEnd() > insn.GetStart() && !targets.count(mapping->Ea2Va(insn.GetStart())) &&
            ++overlaps <= 5)
            ADD_FAILURE() << std::hex << "overlap at 0x" << mapping->Ea2Va(insn.GetStart());
        previous = FoundInstruction(insn);
        // Thumb code compares with objdump's forced Thumb decode only.
        if (c.architecture == ARCH_ARM && (!insn.context || !insn.context->IsThumb()))
            continue;
        const std::uint64_t va = mapping->Ea2Va(insn.GetStart());
        auto it = reference.find(va);
        if (it == reference.end())
            continue;
        ++both;
        if (insn.GetSize() != it->second.size && ++lengths <= 5)
            ADD_FAILURE() << std::hex << "at 0x" << va << std::dec << ": length " << insn.GetSize() << ", objdump "
                          << it->second.size << " (" << it->second.mnemonic << ")";
        std::string ours = Canonical(MnemonicOf(insn));
        if (auto dot = ours.find('.'); dot != std::string::npos && dot > 0)
            ours.resize(dot);
        agree += ours == it->second.mnemonic || ours.rfind(it->second.mnemonic, 0) == 0;
    }
    EXPECT_EQ(lengths, 0u);
    EXPECT_EQ(overlaps, 0u);
    ASSERT_GT(both, reference.size() / 2) << both << " of " << reference.size() << " instructions found";
    EXPECT_GE(static_cast<double>(agree), c.mnemonics * static_cast<double>(both))
        << agree << " of " << both << " mnemonics agree";
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ArchitectureTest,
    ::testing::Values(ArchitectureCase{"x86_64", "/usr/lib/x86_64-linux-gnu/libz.so.1", ARCH_AMD64, "-M intel", 0.99},
                      ArchitectureCase{"i386", "/usr/i686-linux-gnu/lib/ld-linux.so.2", ARCH_X86, "-M intel", 0.99},
                      ArchitectureCase{"arm64", "/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1", ARCH_ARM64, "", 0.9},
                      ArchitectureCase{"powerpc_big_endian", "/usr/powerpc-linux-gnu/lib/ld.so.1", ARCH_PPC, "", 0.9},
                      ArchitectureCase{"arm_thumb", "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3", ARCH_ARM,
                                       "-M force-thumb", 0.9}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// The x64 PE function table as pefile reads it: [start, end) virtual
// addresses of its records.
std::vector<std::pair<std::uint64_t, std::uint64_t>> PefileFunctions(const fs::path& path)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const std::string script =
        "import pefile,sys\n"
        "pe=pefile.PE(sys.argv[1])\n"
        "b=pe.OPTIONAL_HEADER.ImageBase\n"
        "for e in getattr(pe,'DIRECTORY_ENTRY_EXCEPTION',[]):\n"
        "    print('%x %x' % (b+e.struct.BeginAddress, b+e.struct.EndAddress))\n";
    ForEachMatch(RunCommand("/usr/bin/python3 -c \"" + script + "\" '" + path.string() + "' 2>/dev/null"),
                 std::regex(R"(^([0-9a-f]+) ([0-9a-f]+)$)"), [&](const std::smatch& m) {
                     out.emplace_back(std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16));
                 });
    std::sort(out.begin(), out.end());
    return out;
}

// Every function symbol's address (nm, both symbol tables; not the local
// labels of assembly code, ".l_start"), and the stubs of the procedure
// linkage table that objdump names ("name@plt").
std::set<std::uint64_t> NmFunctionStarts(const fs::path& path)
{
    std::set<std::uint64_t> out;
    for (const char* table : {"", "-D "})
        ForEachMatch(RunCommand(std::string("nm ") + table + "--defined-only '" + path.string() + "' 2>/dev/null"),
                     std::regex(R"(^([0-9a-f]+) [Tt] [^.])"),
                     [&](const std::smatch& m) { out.insert(std::stoull(m[1].str(), nullptr, 16)); });
    ForEachMatch(RunCommand("objdump -d '" + path.string() + "' 2>/dev/null"), std::regex(R"(^([0-9a-f]+) <[^>]*@plt>:$)"),
                 [&](const std::smatch& m) { out.insert(std::stoull(m[1].str(), nullptr, 16)); });
    return out;
}

} // namespace

// Function bounds against the unwinding records (readelf's .eh_frame FDEs,
// pefile's .pdata) and the symbol sizes (nm): each record starts a
// function that ends where the record ends, unless a symbol starts inside
// it; no function starts inside a record where no symbol does; a sized
// symbol's function ends where the symbol does. The unwinding reader itself
// gives exactly the peers' ranges.
TEST(CodeAnalyses, FunctionBoundsFollowUnwindRecordsAndSymbols)
{
    struct Case {
        fs::path path;
        bool pe;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libz.so.1", false},
        {"/usr/i686-linux-gnu/lib/ld-linux.so.2", false},
        {"/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1", false},
        {"/usr/powerpc-linux-gnu/lib/ld.so.1", false},
        {Fixture("decompile-native.elf"), false},
        {Fixture("decompile-x86_64.exe"), true},
        {Fixture("sample-x86_64.exe"), true},
    };
    std::size_t files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (!fs::exists(c.path))
            continue;
        const auto records = c.pe ? PefileFunctions(c.path) : ReadelfFdes(c.path);
        if (records.empty())
            continue;
        ++files;
        auto analysis = Analyse(c.path);
        auto functions = analysis->GetAnnotation<Functions>();
        auto type = analysis->GetAnnotation<FileType>();
        ASSERT_TRUE(functions && type);
        auto mapping = analysis->GetMapping();

        // The reader gives the peer's ranges.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> read;
        for (const auto& r : ReadUnwindRanges(*type, *analysis->GetFile()))
            read.emplace_back(r.start, r.end);
        std::sort(read.begin(), read.end());
        read.erase(std::unique(read.begin(), read.end()), read.end());
        EXPECT_EQ(read, records);

        // Where functions may start inside a record: where a symbol does.
        std::set<std::uint64_t> starts = NmFunctionStarts(c.path);
        for (const auto& [s, e] : records)
            starts.insert(s);
        auto nextStart = [&](std::uint64_t va) {
            auto it = starts.upper_bound(va);
            return it == starts.end() ? ~std::uint64_t{0} : *it;
        };
        std::size_t wrongEnds = 0;
        for (const auto& [s, e] : records) {
            const Function* f = functions->FindAt(mapping->Va2Ea(s));
            if (!f) {
                ADD_FAILURE() << std::hex << "no function at the record 0x" << s;
                continue;
            }
            const std::uint64_t end = f->vaStart + f->GetSize();
            // Records of one start (a function and its alias) may differ; the longest wins.
            std::uint64_t expected = e;
            for (const auto& [s2, e2] : records)
                if (s2 == s)
                    expected = std::max(expected, e2);
            expected = std::min(expected, nextStart(s));
            if (end != expected && ++wrongEnds <= 5)
                ADD_FAILURE() << std::hex << "function 0x" << s << " ends at 0x" << end << ", record 0x" << expected;
        }
        EXPECT_EQ(wrongEnds, 0u);
        std::size_t inside = 0;
        for (const auto& [ea, f] : functions->GetElements()) {
            const std::uint64_t va = f.vaStart;
            if (starts.count(va))
                continue;
            auto it = std::upper_bound(records.begin(), records.end(), std::make_pair(va, ~std::uint64_t{0}));
            if (it != records.begin() && std::prev(it)->first < va && va < std::prev(it)->second && ++inside <= 5)
                ADD_FAILURE() << std::hex << "function 0x" << va << " starts inside the record 0x"
                              << std::prev(it)->first << "..0x" << std::prev(it)->second;
        }
        EXPECT_EQ(inside, 0u);

        // Sized function symbols.
        for (const auto& [name, symbol] : NmFunctions(c.path)) {
            const auto [va, size] = symbol;
            if (!size)
                continue;
            const Function* f = functions->FindAt(mapping->Va2Ea(va));
            ASSERT_NE(f, nullptr) << name;
            EXPECT_EQ(f->vaStart + f->GetSize(), std::min(va + size, nextStart(va))) << name;
        }
    }
    EXPECT_GT(files, 0u);
}

// Jump tables of the forms compilers write, hand-assembled: each table's
// targets are blocks of the jumping function, reached by JUMP edges; the
// table's bytes are not decoded; the bound before the jump limits it.
TEST(CodeAnalyses, JumpTablesAreFollowed)
{
    struct Case {
        const char* name;
        int architecture;
        std::vector<std::uint8_t> code;
        Address jump;
        std::vector<Address> targets;
        Address table, tableEnd;
    };
    auto le32 = [](std::int32_t v) {
        return std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    };
    std::vector<Case> cases;
    {
        // x86-64 position-independent: offsets from the table's own address.
        std::vector<std::uint8_t> c = {0x83, 0xFF, 0x03,                        // 0: cmp edi, 3
                                       0x77, 0x28,                              // 3: ja 0x2d
                                       0x48, 0x8D, 0x05, 0x28, 0, 0, 0,         // 5: lea rax, [rip+0x28] (0x34)
                                       0x48, 0x63, 0x14, 0xB8,                  // c: movsxd rdx, [rax+rdi*4]
                                       0x48, 0x01, 0xC2,                        // 10: add rdx, rax
                                       0xFF, 0xE2};                             // 13: jmp rdx
        for (std::uint8_t v : {0, 1, 2, 3, 0xFF})                               // 15, 1b, 21, 27, 2d
            c.insert(c.end(), {0xB8, v, 0, 0, 0, 0xC3});
        c.push_back(0xCC);                                                      // 33
        for (std::int32_t target : {0x15, 0x1B, 0x21, 0x27})                    // 34: the table
            for (std::uint8_t b : le32(target - 0x34))
                c.push_back(b);
        cases.push_back({"x86_64 PIC", ARCH_AMD64, c, 0x13, {0x15, 0x1B, 0x21, 0x27}, 0x34, 0x44});
    }
    {
        // x86 absolute: a table of addresses read by the jump itself.
        std::vector<std::uint8_t> c = {0x83, 0xF8, 0x02,                        // 0: cmp eax, 2
                                       0x77, 0x10,                              // 3: ja 0x15
                                       0xFF, 0x24, 0x85, 0x18, 0, 0, 0,         // 5: jmp [eax*4+0x18]
                                       0x31, 0xC0, 0xC3,                        // c: xor eax, eax; ret
                                       0xB0, 0x01, 0xC3,                        // f: mov al, 1; ret
                                       0xB0, 0x02, 0xC3,                        // 12: mov al, 2; ret
                                       0xB0, 0xFF, 0xC3};                       // 15: mov al, 0xff; ret
        for (std::int32_t target : {0x0C, 0x0F, 0x12})                          // 18: the table
            for (std::uint8_t b : le32(target))
                c.push_back(b);
        // A fourth word past the bound that would look like a target.
        for (std::uint8_t b : le32(0x15))
            c.push_back(b);
        cases.push_back({"x86 absolute", ARCH_X86, c, 0x05, {0x0C, 0x0F, 0x12}, 0x18, 0x24});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = std::make_shared<FileBuffer>(c.code, L"code.bin", L"");
        auto analysis = std::make_shared<Analysis>(file, nullptr);
        analysis->SetOptionInt("architecture_force", c.architecture, true);
        // Raw code has no entry point: the sweep of pointers would guess the
        // absolute table's entries before the sweep of code finds the jump.
        analysis->SetOptionBool("cfg_disable_dataref_sweep", true, true);
        analysis->Run();
        auto cfg = analysis->GetAnnotation<CFG>();
        auto functions = analysis->GetAnnotation<Functions>();
        auto assembly = analysis->GetAnnotation<Assembly>();
        ASSERT_TRUE(cfg && functions && assembly);
        const BasicBlock* jump = cfg->FindContaining(c.jump);
        ASSERT_TRUE(jump);
        std::vector<Address> targets;
        for (const auto& e : jump->Successors())
            if (e.kind == BasicBlock::JUMP)
                targets.push_back(e.address);
        EXPECT_EQ(targets, c.targets);
        for (Address t : c.targets) {
            ASSERT_NE(cfg->FindAt(t), nullptr) << t;
            EXPECT_EQ(functions->FindAt(t), nullptr) << "a case is no function: " << t;
            bool back = false;
            for (const auto& p : cfg->FindAt(t)->Predecessors())
                back = back || (p.address == c.jump && p.kind == BasicBlock::JUMP);
            EXPECT_TRUE(back) << t;
        }
        const Function* f = functions->FindAt(0);
        ASSERT_TRUE(f);
        EXPECT_GE(f->GetEnd(), c.targets.back() + 1);
        for (Address a = c.table; a < c.tableEnd; ++a)
            EXPECT_EQ(assembly->FindInstruction(a), nullptr) << "table byte decoded at " << a;
    }
}

// Real jump tables: zlib's inflate (position-independent offsets, bounded
// by "cmp eax, 0x1e") spans its whole symbol, and the decompiler fixture's
// switch has its eight cases.
TEST(CodeAnalyses, JumpTablesOfRealCode)
{
    const fs::path libz = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (fs::exists(libz)) {
        const auto symbols = NmFunctions(libz);
        auto it = symbols.find("inflate");
        ASSERT_NE(it, symbols.end());
        auto analysis = Analyse(libz, {{"cfg_disable_linear_sweep", true}, {"cfg_disable_dataref_sweep", true}});
        auto functions = analysis->GetAnnotation<Functions>();
        ASSERT_TRUE(functions);
        const Function* inflate = functions->FindAt(analysis->GetMapping()->Va2Ea(it->second.first));
        ASSERT_TRUE(inflate);
        // Without the sweeps, only the tables reach the cases.
        EXPECT_EQ(inflate->GetSize(), it->second.second);
        for (const auto& [start, f] : functions->GetElements())
            EXPECT_FALSE(start > inflate->GetStart() && start < inflate->GetEnd()) << f.GetName() << " inside inflate";
    }
    const fs::path fixture = Fixture("decompile-native.elf");
    if (fs::exists(fixture)) {
        const auto symbols = NmFunctionStarts(fixture);
        auto analysis = Analyse(fixture);
        auto cfg = analysis->GetAnnotation<CFG>();
        ASSERT_TRUE(cfg);
        std::size_t widest = 0;
        for (const auto& [start, block] : cfg->GetElements())
            widest = std::max(widest, block.Successors().size());
        EXPECT_EQ(widest, 8u) << "the switch's eight cases";
    }
}

namespace {

using testsupport::Put16;
using testsupport::Put32;

// A 32-bit PE of the given machine with one code section at RVA 0x1000
// (file offset 0x200) holding `code`, its entry point at entryRva.
std::vector<std::uint8_t> MakePe32(std::uint16_t machine, const std::vector<std::uint8_t>& code, std::uint32_t entryRva)
{
    std::vector<std::uint8_t> b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    Put32(b, 0x40, 0x00004550);
    Put16(b, 0x44, machine);
    Put16(b, 0x46, 1);      // sections
    Put16(b, 0x54, 0xE0);   // optional header size
    Put16(b, 0x56, 0x102);  // executable, 32-bit
    const std::size_t o = 0x58;
    Put16(b, o, 0x10B);
    Put32(b, o + 16, entryRva);
    Put32(b, o + 20, 0x1000);
    Put32(b, o + 28, 0x400000); // image base
    Put32(b, o + 32, 0x1000);
    Put32(b, o + 36, 0x200);
    Put32(b, o + 56, 0x2000);
    Put32(b, o + 60, 0x200);
    Put16(b, o + 68, 3);
    Put32(b, o + 92, 16);
    const std::size_t s = o + 0xE0;
    std::memcpy(&b[s], ".text", 5);
    Put32(b, s + 8, 0x200);
    Put32(b, s + 12, 0x1000);
    Put32(b, s + 16, 0x200);
    Put32(b, s + 20, 0x200);
    Put32(b, s + 36, 0x60000020);
    std::copy(code.begin(), code.end(), b.begin() + 0x200);
    return b;
}

} // namespace

// 32-bit ARM code in the Thumb state: a Windows image for ARMv7 (Thumb-2
// code, its entry point's low bit set) and an ELF library whose entry point
// is Thumb code: decoded in Thumb, and followed through a branch with link.
TEST(CodeAnalyses, ThumbStateOfEntryPointsSymbolsAndBranches)
{
    // 1000: push {r4, lr}; 1002: bl 0x100c; 1006: movs r0, #1; 1008: pop {r4, pc}
    // 100a: nop; 100c: movs r0, #2; 100e: bx lr
    const std::vector<std::uint8_t> thumb = {0x10, 0xB5, 0x00, 0xF0, 0x03, 0xF8, 0x01, 0x20,
                                             0x10, 0xBD, 0x00, 0xBF, 0x02, 0x20, 0x70, 0x47};
    auto file = std::make_shared<FileBuffer>(MakePe32(0x1C4, thumb, 0x1001), L"thumb.exe", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->Run();
    auto assembly = analysis->GetAnnotation<Assembly>();
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(assembly && functions);
    auto mapping = analysis->GetMapping();
    const Address entry = mapping->Va2Ea(0x401000);
    struct Expected {
        std::uint64_t va;
        std::uint64_t size;
        const char* mnemonic;
    } expected[] = {{0x401000, 2, "push"}, {0x401002, 4, "bl"}, {0x401006, 2, "movs"},
                    {0x401008, 2, "pop"},  {0x40100c, 2, "movs"}, {0x40100e, 2, "bx"}};
    for (const auto& e : expected) {
        const FoundInstruction insn = assembly->GetInstructionAt(mapping->Va2Ea(e.va));
        ASSERT_NE(insn, nullptr) << std::hex << e.va;
        EXPECT_EQ(insn->GetSize(), e.size) << std::hex << e.va;
        EXPECT_EQ(MnemonicOf(*insn), e.mnemonic) << std::hex << e.va;
    }
    ASSERT_NE(functions->FindAt(entry), nullptr);
    EXPECT_NE(functions->FindAt(mapping->Va2Ea(0x40100c)), nullptr) << "the branch with link's target";
    EXPECT_EQ(functions->FindAt(entry)->GetSize(), 10u) << "pop {pc} returns";

    // A library's entry point in the state its low bit says (readelf), and
    // its exported functions (Thumb code).
    const fs::path armhf = "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3";
    if (!fs::exists(armhf))
        return;
    std::uint64_t entryVa = 0;
    ForEachMatch(RunCommand("readelf -h '" + armhf.string() + "'"), std::regex(R"(Entry point address:\s+0x([0-9a-f]+))"),
                 [&](const std::smatch& m) { entryVa = std::stoull(m[1].str(), nullptr, 16); });
    auto lib = Analyse(armhf);
    auto libAssembly = lib->GetAnnotation<Assembly>();
    auto libSymbols = lib->GetAnnotation<Symbols>();
    ASSERT_TRUE(libAssembly && libSymbols);
    const FoundInstruction first = libAssembly->GetInstructionAt(lib->GetMapping()->Va2Ea(entryVa & ~std::uint64_t{1}));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->context && first->context->IsThumb(), (entryVa & 1) != 0);
    std::size_t thumbSymbols = 0;
    for (const auto& [ea, note] : libSymbols->GetIndex()) {
        const auto* s = dynamic_cast<const Symbol*>(note);
        if (!s || !s->thumb)
            continue;
        ++thumbSymbols;
        const FoundInstruction insn = libAssembly->GetInstructionAt(ea);
        ASSERT_NE(insn, nullptr) << ConvertToUtf8(s->GetName());
        EXPECT_TRUE(insn->context && insn->context->IsThumb()) << ConvertToUtf8(s->GetName());
    }
    EXPECT_GT(thumbSymbols, 3u);
}

// Architectures without a decoder say so in the log; code of no known
// architecture stays data.
TEST(CodeAnalyses, ArchitectureWithoutDecoderIsLogged)
{
    auto analysis = AnalyseBytes(std::vector<std::uint8_t>(64, 0x13), {{"architecture_force", std::int64_t{ARCH_IA64}}});
    bool logged = false;
    for (const auto& e : analysis->GetLog())
        logged = logged || (e.tag == CFG::tag && e.message.find("no decoder") != std::string::npos);
    EXPECT_TRUE(logged);
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    EXPECT_EQ(assembly->size(), 0u);
}

// Zero fill a pointer in the data points at is data, not "add [rax], al".
TEST(CodeAnalyses, ZeroFillReachedThroughAPointerIsData)
{
    std::vector<std::uint8_t> bytes(0x100, 0);
    bytes[0] = 0xC3;   // ret
    bytes[8] = 0x40;   // a pointer to 0x40, in the zero fill
    bytes[0x80] = 0xC3;
    auto analysis = AnalyseBytes(bytes);
    auto functions = analysis->GetAnnotation<Functions>();
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(functions && assembly);
    EXPECT_EQ(functions->FindAt(0x40), nullptr);
    for (const auto& insn : assembly->GetInstructions())
        EXPECT_FALSE(insn.GetStart() >= 0x10 && insn.GetStart() < 0x80) << "instruction at " << insn.GetStart();
}

// The loader's init and fini functions of the dynamic section (readelf -d)
// start functions, named as the symbols name them.
TEST(CodeAnalyses, InitAndFiniFunctions)
{
    const fs::path libz = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    if (!fs::exists(libz))
        GTEST_SKIP() << "no " << libz;
    std::map<std::string, std::uint64_t> dynamic;
    ForEachMatch(RunCommand("readelf -dW '" + libz.string() + "'"), std::regex(R"(\((INIT|FINI)\)\s+0x([0-9a-f]+))"),
                 [&](const std::smatch& m) { dynamic[m[1].str()] = std::stoull(m[2].str(), nullptr, 16); });
    ASSERT_EQ(dynamic.size(), 2u);
    auto analysis = Analyse(libz);
    auto functions = analysis->GetAnnotation<Functions>();
    auto symbols = analysis->GetAnnotation<Symbols>();
    ASSERT_TRUE(functions && symbols);
    for (const auto& [tag, va] : dynamic) {
        const Address ea = analysis->GetMapping()->Va2Ea(va);
        EXPECT_NE(functions->FindAt(ea), nullptr) << tag;
        bool named = false;
        for (const Symbol* s : symbols->GetSymbolsAt(ea))
            named = named || (s->GetType() == Symbol::ENTRY_POINT && s->GetName() == (tag == "INIT" ? L"_init" : L"_fini"));
        EXPECT_TRUE(named) << tag;
    }
}

// find_or_previous over instructions and data items: the item starting at
// the address (data items start where they are asked for), else the one
// before the item holding it.
TEST(CodeAnalyses, AssemblyFindOrPrevious)
{
    // 0: xor eax, eax; 2: ret; 3..: data
    auto analysis = AnalyseBytes({0x31, 0xC0, 0xC3, 'd', 'a', 't', 'a', 0});
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    struct Case {
        Address a;
        Address previous;
    } cases[] = {{0, 0}, {1, kNoAddress}, {2, 2}, {3, 3}, {4, 4}, {0x100, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(assembly->find_or_previous(c.a).GetAddress(), c.previous) << c.a;
}

namespace {

// The strings of the dynamic kind, by start.
std::map<Address, const String*> BuiltStrings(const std::shared_ptr<Analysis>& analysis)
{
    std::map<Address, const String*> out;
    auto strings = analysis->GetOrCreate<Strings>();
    for (const auto& s : strings->GetStrings())
        if (s->GetKind() == String::DYNAMIC)
            out[s->GetStart()] = s.get();
    return out;
}

} // namespace

// Each string counts the references to its start once the cross references
// are known; the component published with the counts keeps the strings
// whose count did not change, and its address lookup finds the counted
// copies; the display text cuts long texts.
TEST(CodeAnalyses, StringsCountTheirReferences)
{
    std::vector<std::uint8_t> code;
    auto lea = [&code](std::uint8_t modrm, Address target) {      // lea r64, [rip + target]
        const Address next = code.size() + 7;
        const auto disp = static_cast<std::uint32_t>(target - next);
        code.insert(code.end(), {0x48, 0x8D, modrm, std::uint8_t(disp), std::uint8_t(disp >> 8),
                                 std::uint8_t(disp >> 16), std::uint8_t(disp >> 24)});
    };
    lea(0x3D, 0x80); // rdi
    lea(0x35, 0x80); // rsi
    lea(0x15, 0xA0); // rdx
    code.push_back(0xC3);
    code.resize(0x80, 0);
    const std::string twice = "referenced twice", once = "referenced once", never = "never referenced";
    code.insert(code.end(), twice.begin(), twice.end());
    code.resize(0xA0, 0);
    code.insert(code.end(), once.begin(), once.end());
    code.resize(0xC0, 0);
    code.insert(code.end(), never.begin(), never.end());
    code.push_back(0);

    auto analysis = AnalyseBytes(code);
    auto strings = analysis->GetOrCreate<Strings>();
    std::map<std::wstring, std::uint32_t> counts;
    for (const auto& s : strings->GetStrings())
        counts[s->GetText()] = s->xrefCount;
    EXPECT_EQ(counts[L"referenced twice"], 2u);
    EXPECT_EQ(counts[L"referenced once"], 1u);
    EXPECT_EQ(counts[L"never referenced"], 0u);
    const auto* found = dynamic_cast<const String*>(strings->find(0x80).Get());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->xrefCount, 2u);
    EXPECT_EQ(found->GetDisplayText(10, L"..", ASCII_CHARSET_DECODED), L"referenced..");
    EXPECT_EQ(found->GetDisplayText(16, L"..", ASCII_CHARSET_DECODED), L"referenced twice");

    // Without the cross references every count stays 0.
    auto noXrefs = AnalyseBytes(code, {{"xref_disable", true}});
    for (const auto& s : noXrefs->GetOrCreate<Strings>()->GetStrings())
        EXPECT_EQ(s->xrefCount, 0u) << ConvertToUtf8(s->GetText());
}

// Strings that code builds: stores of immediates into neighbouring stack
// bytes, and of a register loaded with a constant into a buffer, become
// strings of the dynamic kind located at the instructions that build them;
// each option switches its kind off; the strings of the bytes stay; runs
// again neither lose nor double them.
TEST(CodeAnalyses, StringsBuiltByCode)
{
    std::vector<std::uint8_t> code = {0x55, 0x48, 0x89, 0xE5};           // 0: push rbp; mov rbp, rsp
    const char* word = "hidden";
    for (int i = 0; i <= 6; ++i)                                          // 4: mov byte [rbp-0x10+i], c
        code.insert(code.end(), {0xC6, 0x45, std::uint8_t(0xF0 + i), std::uint8_t(word[i])});
    const Address stackEnd = code.size();
    // movabs rax, "buffered" ; mov [rdi], rax ; mov byte [rdi+8], 0
    code.insert(code.end(), {0x48, 0xB8, 'b', 'u', 'f', 'f', 'e', 'r', 'e', 'd', 0x48, 0x89, 0x07, 0xC6, 0x47, 0x08, 0x00});
    const Address bufferStart = stackEnd, bufferEnd = code.size();
    code.insert(code.end(), {0xC9, 0xC3});                                // leave; ret
    code.resize(0x80, 0);
    const std::string plain = "a plain string";
    code.insert(code.end(), plain.begin(), plain.end());
    code.push_back(0);

    auto analysis = AnalyseBytes(code);
    auto built = BuiltStrings(analysis);
    ASSERT_EQ(built.size(), 2u);
    const String* stack = built[4];
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->GetText(), L"hidden");
    EXPECT_EQ(stack->GetEnd(), stackEnd);
    EXPECT_EQ(stack->GetSubKind(), String::ASCII);
    EXPECT_EQ(stack->GetDanger(), L"built on the stack");
    const String* buffer = built[bufferStart];
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->GetText(), L"buffered");
    EXPECT_EQ(buffer->GetEnd(), bufferEnd);
    EXPECT_EQ(buffer->GetDanger(), L"built in a buffer");
    // Found by address too, next to the strings of the bytes.
    auto strings = analysis->GetOrCreate<Strings>();
    EXPECT_EQ(strings->find(4).GetAddress(), 4u);
    bool scanned = false;
    for (const auto& s : strings->GetStrings())
        scanned = scanned || (s->GetKind() == String::SCAN && s->GetText() == L"a plain string");
    EXPECT_TRUE(scanned);

    // Runs again: the code's strings are there once.
    analysis->Invalidate(MakeTag("CFG"));
    analysis->Run();
    EXPECT_EQ(BuiltStrings(analysis).size(), 2u);
    analysis->Invalidate(Strings::tag);
    analysis->Run();
    EXPECT_EQ(BuiltStrings(analysis).size(), 2u);

    // Each option switches its kind off.
    auto noStack = AnalyseBytes(code, {{"str_dynamic_strings", false}});
    auto b = BuiltStrings(noStack);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b.begin()->second->GetText(), L"buffered");
    auto noBuffers = AnalyseBytes(code, {{"str_dynamic_buffers", false}});
    b = BuiltStrings(noBuffers);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b.begin()->second->GetText(), L"hidden");
    auto none = AnalyseBytes(code, {{"str_disable", true}});
    EXPECT_FALSE(none->HasAnnotation(Strings::tag));

    // The strings of the bytes do not wait for the code: they need the
    // mapping and the format's structures only.
    for (const auto& c : GetRegisteredComputations()) {
        if (c.tag == Strings::tag) {
            EXPECT_EQ(c.dependencies, (std::vector<Tag>{MakeTag("MAPP"), MakeTag("FSTC")}));
        }
    }

    // Read in slices on several threads, the code gives what one pass gives:
    // 300 functions that each build a string, so that most slice borders
    // fall inside a run of stores and move on to the next return.
    std::vector<std::uint8_t> many;
    for (int f = 0; f < 300; ++f) {
        many.insert(many.end(), {0x55, 0x48, 0x89, 0xE5});
        const std::string text = "word" + std::to_string(f);
        for (std::size_t i = 0; i <= text.size(); ++i)
            many.insert(many.end(), {0xC6, 0x45, std::uint8_t(0xE0 + i), std::uint8_t(text.c_str()[i])});
        many.insert(many.end(), {0xC9, 0xC3});
    }
    auto manyAnalysis = AnalyseBytes(many, {{"cfg_disable_dataref_sweep", true}});
    const Assembly& assembly = *manyAnalysis->GetOrCreate<Assembly>();
    const auto onePass = FindBuiltStrings(assembly, true, true, 4, 1);
    ASSERT_EQ(onePass.size(), 300u);
    for (int threads : {2, 8, 64}) {
        const auto sliced = FindBuiltStrings(assembly, true, true, 4, threads);
        ASSERT_EQ(sliced.size(), onePass.size()) << threads;
        for (std::size_t i = 0; i < sliced.size(); ++i) {
            EXPECT_EQ(sliced[i].start, onePass[i].start);
            EXPECT_EQ(sliced[i].end, onePass[i].end);
            EXPECT_EQ(sliced[i].text, onePass[i].text);
        }
    }

    // A compiled function that fills a stack array character by character.
    const fs::path fixture = Fixture("decompile-native.elf");
    if (fs::exists(fixture)) {
        auto compiled = Analyse(fixture);
        bool found = false;
        for (const auto& [start, s] : BuiltStrings(compiled))
            found = found || s->GetText() == L"password123";
        EXPECT_TRUE(found);
    }
}

} // namespace codeanalyses_test
