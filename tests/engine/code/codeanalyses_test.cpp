// The code analyses: instructions ('ASMB') against GNU objdump on the
// fixtures, basic blocks and edges ('CFG'), functions ('FUNC'), loops
// ('LOOP'), and hostile code that must neither crash nor hang.
#include "engine/zefra.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace zefra;

namespace {

fs::path Fixture(const std::string& name)
{
    return fs::path(QUORIX_FIXTURE_DIR) / name;
}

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

struct ObjdumpInstruction {
    std::uint64_t size = 0;
    std::string mnemonic;
    std::uint64_t callTarget = 0; // direct call target, 0 when none
};

// Strips prefixes and brings condition-code spellings to one form.
std::string Canonical(std::string m)
{
    static const std::map<std::string, std::string> cc = {
        {"e", "z"}, {"ne", "nz"}, {"ae", "nb"}, {"nae", "b"}, {"c", "b"}, {"nc", "nb"}, {"a", "nbe"}, {"na", "be"},
        {"ge", "nl"}, {"nge", "l"}, {"g", "nle"}, {"ng", "le"}, {"pe", "p"}, {"po", "np"}};
    for (const std::string prefix : {"cmov", "set", "j"}) {
        if (m.rfind(prefix, 0) == 0 && m.size() > prefix.size()) {
            auto it = cc.find(m.substr(prefix.size()));
            if (it != cc.end())
                return prefix + it->second;
        }
    }
    if (m == "movabs")
        return "mov";
    if (m == "retq" || m == "retl")
        return "ret";
    if (m == "callq" || m == "calll")
        return "call";
    if (m == "jmpq" || m == "jmpl")
        return "jmp";
    return m;
}

// objdump -d of the executable sections: address -> instruction.
std::map<std::uint64_t, ObjdumpInstruction> Objdump(const std::string& tool, const fs::path& path)
{
    std::map<std::uint64_t, ObjdumpInstruction> out;
    const std::string text = RunCommand(tool + " -d -M intel --insn-width=16 -w '" + path.string() + "' 2>/dev/null");
    std::istringstream in(text);
    std::string line;
    static const std::set<std::string> prefixes = {"rep", "repz", "repnz", "repe", "repne", "lock", "bnd", "notrack",
                                                   "data16", "data32", "addr32", "cs", "ds", "es", "ss", "fs", "gs",
                                                   "rex", "rex.W", "rex.B", "rex.R", "rex.X", "rex.WB", "rex.WR"};
    while (std::getline(in, line)) {
        // "  401000:\t55 48 89 e5   \tpush   rbp"
        const auto colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;
        const auto tab = line.find('\t', colon + 2);
        if (tab == std::string::npos)
            continue;
        char* end = nullptr;
        const std::uint64_t address = std::strtoull(line.c_str(), &end, 16);
        if (end != line.c_str() + colon)
            continue;
        std::istringstream bytes(line.substr(colon + 2, tab - colon - 2));
        std::string b;
        ObjdumpInstruction insn;
        while (bytes >> b)
            ++insn.size;
        std::istringstream words(line.substr(tab + 1));
        std::string w;
        while (words >> w && prefixes.count(w))
            ;
        insn.mnemonic = Canonical(w);
        std::string rest;
        std::getline(words, rest);
        if (insn.mnemonic == "xchg" && rest.find("ax,ax") != std::string::npos)
            insn.mnemonic = "nop"; // 66 90, the two-byte no-operation
        std::istringstream operands(rest);
        if (insn.mnemonic == "call") {
            std::string operand;
            if (operands >> operand)
                insn.callTarget = std::strtoull(operand.c_str(), nullptr, 16);
        }
        if (insn.size && !insn.mnemonic.empty() && insn.mnemonic != "(bad)")
            out[address] = insn;
    }
    return out;
}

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
        const bool stringOp = ours.rfind(it->second.mnemonic, 0) == 0; // stos vs stosq
        if (insn.GetSize() != it->second.size || (ours != it->second.mnemonic && !stringOp)) {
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
                                           FixtureCase{"sample-i686.exe", "i686-w64-mingw32-objdump"}),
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
    ASSERT_EQ(first->successors.size(), 1u);
    EXPECT_EQ(first->successors[0].address, 2u);
    EXPECT_EQ(first->successors[0].kind, BasicBlock::FALL_THROUGH);
    ASSERT_EQ(loop->successors.size(), 1u);
    EXPECT_EQ(loop->successors[0].address, 2u);
    EXPECT_EQ(loop->successors[0].kind, BasicBlock::JUMP);
    EXPECT_EQ(loop->predecessors.size(), 2u);
    auto loops = analysis->GetAnnotation<Loops>();
    ASSERT_TRUE(loops);
    ASSERT_NE(loops->FindAt(2), nullptr);
    EXPECT_EQ(loops->FindAt(2)->GetSize(), 2u);
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(functions && functions->FindAt(0));
    EXPECT_EQ(functions->FindAt(0)->GetName(), L"sub_0");
    EXPECT_EQ(functions->FindAt(0)->blockCount, 2u);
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
    for (const auto& e : caller->successors)
        callEdge = callEdge || (e.address == 0x0b && e.kind == BasicBlock::CALL);
    EXPECT_TRUE(callEdge);
    const BasicBlock* callee = cfg->FindAt(0x0b);
    ASSERT_TRUE(callee);
    ASSERT_FALSE(callee->predecessors.empty());
    EXPECT_EQ(callee->predecessors[0].address, 0u);
    EXPECT_EQ(callee->predecessors[0].kind, BasicBlock::CALL);
    const BasicBlock* branch = cfg->FindAt(5);
    ASSERT_TRUE(branch);
    EXPECT_EQ(branch->successors.size(), 2u);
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
    const Instruction* mov = assembly->GetInstructionAt(0);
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

    const Instruction* lea = assembly->GetInstructionAt(5);
    ASSERT_TRUE(lea);
    const auto refs = lea->GetOutgoingReferences();
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].address, 5u + 7u + 0x10u);
    std::vector<std::pair<std::string, std::string>> details;
    ASSERT_TRUE(lea->GetDetails(details));
    EXPECT_EQ(details[0].first, "Mnemonic");
    EXPECT_EQ(details[0].second, "lea");
    const Instruction* ret = assembly->GetInstructionAt(12);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->type, INSN_RET);
    EXPECT_TRUE(ret->IsControlFlow());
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
            for (const auto& e : block.successors)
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
        // 200000 calls to the next instruction: a function each.
        std::vector<std::uint8_t> calls;
        for (int i = 0; i < 200000; ++i)
            calls.insert(calls.end(), {0xE8, 0, 0, 0, 0});
        calls.push_back(0xC3);
        auto analysis = AnalyseBytes(calls);
        auto functions = analysis->GetAnnotation<Functions>();
        ASSERT_TRUE(functions);
        EXPECT_GE(functions->size(), 200000u);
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
