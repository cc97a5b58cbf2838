// Code discovery ('CFG' feeding 'ASMB') on real programs: what the sweeps
// guess never overlaps code reached by flow, the instructions flow reaches
// agree with GNU objdump, and symbols that name functions in code sections
// start code.
#include "engine/code/codecontext.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/objdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace codediscovery_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

std::shared_ptr<Analysis> Analyse(const fs::path& path)
{
    auto file = std::make_shared<CFile>(path.string());
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->Run();
    return analysis;
}

// Bytes as x86 code (64-bit unless said) with nothing but the sweeps to
// find it.
std::shared_ptr<Analysis> AnalyseCode(std::vector<std::uint8_t> bytes, int architecture = ARCH_AMD64)
{
    auto file = std::make_shared<FileBuffer>(std::move(bytes), L"code.bin", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->SetOptionInt("architecture_force", architecture, true);
    analysis->Run();
    return analysis;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

std::string MnemonicOf(const Instruction& insn)
{
    std::vector<Instruction::InstructionToken> tokens;
    insn.Tokenize(tokens, true);
    for (const auto& t : tokens)
        if (t.kind == TOKEN_MNEMONIC)
            return Narrow(t.text);
    return {};
}

// x86 code may jump past the prefixes of an instruction (glibc's "je 1f;
// lock; 1: cmpxchg"): both decodings run, and both are listed. first holds
// second when second is first without some of its leading prefixes.
bool SkipsPrefix(const Instruction& first, const Instruction& second)
{
    if (first.GetStart() + first.GetSize() != second.GetStart() + second.GetSize())
        return false;
    const std::vector<std::uint8_t> bytes = first.GetBytes();
    const std::size_t skipped = static_cast<std::size_t>(second.GetStart() - first.GetStart());
    if (bytes.size() < skipped)
        return false;
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(skipped), [](std::uint8_t b) {
        return b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 ||
               b == 0x64 || b == 0x65 || b == 0x66 || b == 0x67;
    });
}

// The pairs of listed instructions that overlap (the first ten described).
std::size_t CountOverlaps(Analysis& analysis, std::string& examples)
{
    auto assembly = analysis.GetAnnotation<Assembly>();
    if (!assembly)
        return 0;
    const auto& list = assembly->GetInstructions();
    const bool x86 = assembly->GetArchitecture() == ARCH_X86 || assembly->GetArchitecture() == ARCH_AMD64;
    std::size_t overlaps = 0;
    FoundInstruction reach; // the instruction ending furthest so far
    for (const Instruction& insn : list) {
        if (insn.IsData())
            continue;
        if (reach && insn.GetStart() < reach->GetStart() + reach->GetSize() && !(x86 && SkipsPrefix(*reach, insn))) {
            if (++overlaps <= 10) {
                std::ostringstream out;
                out << std::hex << "0x" << reach->GetStart() << " " << Narrow(reach->Disassemble(true, false))
                    << " / 0x" << insn.GetStart() << " " << Narrow(insn.Disassemble(true, false)) << "\n";
                examples += out.str();
            }
        }
        if (!reach || insn.GetStart() + insn.GetSize() > reach->GetStart() + reach->GetSize())
            reach = FoundInstruction(insn);
    }
    return overlaps;
}

class NoOverlapTest : public ::testing::TestWithParam<const char*> {};

} // namespace

// Every instruction listed owns its bytes: a sweep never decodes into or
// over code found before, and a place it guessed gives way to code that flow
// reaches later (the "xor" decoded from the middle of python3.11's
// "call [rax+0x30]" at 0x430fae, the 16-byte step landing inside code).
TEST_P(NoOverlapTest, ListedInstructionsDoNotOverlap)
{
    const fs::path path = GetParam();
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto analysis = Analyse(path);
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    ASSERT_GT(assembly->size(), 1000u);
    std::string examples;
    EXPECT_EQ(CountOverlaps(*analysis, examples), 0u) << examples;
}

INSTANTIATE_TEST_SUITE_P(Programs, NoOverlapTest,
                         ::testing::Values("/usr/bin/python3.11", "/usr/i686-linux-gnu/lib/libc.so.6",
                                           "/lib/x86_64-linux-gnu/libc.so.6",
                                           "/usr/arm-linux-gnueabihf/lib/libc.so.6",
                                           "/usr/aarch64-linux-gnu/lib/libc.so.6",
                                           "/usr/powerpc-linux-gnu/lib/libc.so.6"));

// The same for every program the build makes for the tests.
TEST(NoOverlapFixturesTest, ListedInstructionsDoNotOverlap)
{
    const fs::path dir(buildpaths::FixtureDir());
    if (!fs::is_directory(dir))
        GTEST_SKIP() << "no fixtures";
    std::size_t analysed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        auto analysis = Analyse(entry.path());
        auto assembly = analysis->GetAnnotation<Assembly>();
        if (!assembly || assembly->size() == 0)
            continue;
        ++analysed;
        std::string examples;
        EXPECT_EQ(CountOverlaps(*analysis, examples), 0u) << entry.path() << "\n" << examples;
    }
    EXPECT_GT(analysed, 5u);
}

// The linear sweep's 16-byte step lands inside "call [rax+0x30]" (the
// python3.11 case in small) and decodes a run from there; code found later
// jumps to the real start of that code: its instructions take the bytes, the
// guessed run and the function start it made go.
TEST(CodeDiscoveryTest, GuessInsideCodeGivesWayToFlow)
{
    std::vector<std::uint8_t> code = {0xF4}; // hlt: no code here, the sweep steps to 0x10
    code.resize(0x0B, 0x41);
    for (std::uint8_t b : {0x48, 0x8B, 0x47, 0x08,        // 0x0b mov rax, [rdi+0x08]
                           0xFF, 0x50, 0x30,              // 0x0f call [rax+0x30]
                           0x4C, 0x8B, 0x54, 0x24, 0x10,  // 0x12 mov r10, [rsp+0x10]
                           0xC3})                         // 0x17 ret
        code.push_back(b);
    code.resize(0x20, 0xCC);
    for (std::uint8_t b : {0x31, 0xC0, 0xEB, 0xE7}) // 0x20 xor eax, eax; jmp 0x0b
        code.push_back(b);
    code.resize(0x30, 0xCC);
    auto analysis = AnalyseCode(code);
    auto assembly = analysis->GetAnnotation<Assembly>();
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(assembly && cfg);
    const std::vector<std::pair<Address, std::string>> expected = {{0x0B, "mov rax, [rdi+0x08]"},
                                                                   {0x0F, "call qword ptr [rax+0x30]"},
                                                                   {0x12, "mov r10, [rsp+0x10]"},
                                                                   {0x17, "ret"},
                                                                   {0x20, "xor eax, eax"},
                                                                   {0x22, "jmp 0x000000000000000b"}};
    std::vector<std::pair<Address, std::string>> listed;
    for (const Instruction& insn : assembly->GetInstructions())
        if (!insn.IsData())
            listed.emplace_back(insn.GetStart(), Narrow(insn.Disassemble(true, false)));
    EXPECT_EQ(listed, expected);
    for (const auto& start : cfg->GetFunctionStarts())
        EXPECT_TRUE(start.address == 0x20 || start.address == 0x0B) << std::hex << "a function at 0x" << start.address;
    // The block at 0x0b runs through the call to the code after it.
    const BasicBlock* block = cfg->FindAt(0x0B);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->GetSize(), 7u);
}

// s390: a sweep that steps past a run it rejected to the next 16-byte place
// lands inside an instruction nothing reached ("la %r2,1(%r1)" ends in the
// "lpr %r0,%r1" of the s390x libc's 0x63330); it starts no run there, only at
// the instructions that the code before it decodes to.
TEST(CodeDiscoveryTest, S390SweepStartsNoRunInsideAnInstruction)
{
    const std::vector<std::uint8_t> code = {
        0x07, 0xFE,             // 0x00 br %r14
        0xA7, 0xF4, 0x7F, 0xFF, // 0x02 j 0x10000: out of the code, no run from here
        0xA7, 0x18, 0x00, 0x05, // 0x06 lhi %r1, 5
        0xA7, 0x28, 0x00, 0x07, // 0x0a lhi %r2, 7
        0x41, 0x20, 0x10, 0x01, // 0x0e la %r2, 1(%r1); 0x10 alone: lpr %r0, %r1
        0x1A, 0x21,             // 0x12 ar %r2, %r1
        0x07, 0xFE,             // 0x14 br %r14
    };
    auto analysis = AnalyseCode(code, ARCH_S390);
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    std::vector<std::pair<Address, std::string>> listed;
    for (const Instruction& insn : assembly->GetInstructions())
        if (!insn.IsData())
            listed.emplace_back(insn.GetStart(), MnemonicOf(insn));
    const std::vector<std::pair<Address, std::string>> expected = {{0x12, "ar"}, {0x14, "br"}};
    EXPECT_EQ(listed, expected);
}

// 32-bit ARM code that nothing calls after Thumb code (glibc's armhf memcpy
// variants in the ARM state after Thumb functions, swept as Thumb: "movs r1,
// r3; cmp r2, #0; adds r0, #0x38; b ..." for "mov ip, r0; cmp r2, #64"):
// its words say it is ARM code, and the sweep decodes it so. objdump reads
// the mapping symbols of the build with symbols; the stripped build is
// analysed.
TEST(CodeDiscoveryTest, ArmCodeAfterThumbCodeIsSweptAsArm)
{
    const fs::path reference = buildpaths::Fixture("arm-after-thumb-symbols.elf");
    const fs::path stripped = buildpaths::Fixture("arm-after-thumb-stripped.elf");
    if (!fs::exists(reference) || !fs::exists(stripped))
        GTEST_SKIP() << "the ARM fixtures were not built (no clang and lld)";
    // objdump's instructions by address: true for those of the ARM state
    // (one word of eight digits), false for Thumb (halfwords of four).
    std::map<std::uint64_t, bool> arm;
    std::istringstream lines(RunCommand("objdump -d '" + reference.string() + "'"));
    static const std::regex line(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(\S+))");
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line) || m[3].str()[0] == '.')
            continue;
        arm[std::stoull(m[1].str(), nullptr, 16)] = m[2].str().size() == 8;
    }
    const auto armCount = std::count_if(arm.begin(), arm.end(), [](const auto& e) { return e.second; });
    ASSERT_GT(armCount, 20) << "objdump lists no ARM code";

    auto analysis = Analyse(stripped);
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    const auto mapping = analysis->GetMapping();
    std::size_t armFound = 0;
    for (const Instruction& insn : assembly->GetInstructions()) {
        if (insn.IsData())
            continue;
        const std::uint64_t va = mapping->Ea2Va(insn.GetStart());
        const bool thumb = insn.context && insn.context->IsThumb();
        auto it = arm.upper_bound(va);
        if (it == arm.begin())
            continue;
        --it;
        // Inside objdump's ARM code only ARM instructions, each where
        // objdump has one.
        if (it->second) {
            EXPECT_FALSE(thumb) << std::hex << "a Thumb instruction in ARM code at 0x" << va;
            EXPECT_EQ(it->first, va) << std::hex << "inside an ARM instruction at 0x" << va;
            armFound += !thumb && it->first == va;
        }
    }
    EXPECT_GE(armFound * 10, static_cast<std::size_t>(armCount) * 9)
        << armFound << " of objdump's " << armCount << " ARM instructions found";
}

// 32-bit assemblers pad between the blocks of a function, and between
// functions, with moves that do nothing ("lea esi, [esi+0]" in its 4, 6 and
// 7-byte forms, "mov esi, esi"): the linear sweep steps over them whole, so
// no function starts on them and the function they sit in is one
// (libgcc_s_dw2-1.dll's __divtf3 in small).
TEST(CodeDiscoveryTest, FillerStartsNoFunction)
{
    const std::vector<std::uint8_t> code = {
        0x55,                                     // 0x00 push ebp
        0x89, 0xE5,                               // 0x01 mov ebp, esp
        0x85, 0xC0,                               // 0x03 test eax, eax
        0x74, 0x09,                               // 0x05 jz 0x10
        0x31, 0xC0,                               // 0x07 xor eax, eax
        0x5D,                                     // 0x09 pop ebp
        0xC3,                                     // 0x0a ret
        0x8D, 0x74, 0x26, 0x00,                   // 0x0b lea esi, [esi+0]
        0x90,                                     // 0x0f nop
        0xB8, 0x01, 0x00, 0x00, 0x00,             // 0x10 mov eax, 1
        0x5D,                                     // 0x15 pop ebp
        0xC3,                                     // 0x16 ret
        0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00, // 0x17 lea esi, [esi+0]
        0x89, 0xF6,                               // 0x1e mov esi, esi
        0x8D, 0xB6, 0x00, 0x00, 0x00, 0x00,       // 0x20 lea esi, [esi+0]
        0x66, 0x90,                               // 0x26 nop
        0x55,                                     // 0x28 push ebp
        0x89, 0xE5,                               // 0x29 mov ebp, esp
        0xB8, 0x02, 0x00, 0x00, 0x00,             // 0x2b mov eax, 2
        0x5D,                                     // 0x30 pop ebp
        0xC3,                                     // 0x31 ret
    };
    auto analysis = AnalyseCode(code, ARCH_X86);
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(functions);
    std::vector<std::pair<Address, Address>> found;
    for (const auto& [start, fn] : functions->GetElements())
        found.emplace_back(start, start + fn.GetSize());
    const std::vector<std::pair<Address, Address>> expected = {{0x00, 0x17}, {0x28, 0x32}};
    EXPECT_EQ(found, expected);
}

// Against objdump, whose linear decoding of GCC's code is the truth there:
// the runs of instructions that begin where nothing the file states and no
// branch leads (a sweep's guesses) begin where objdump's instructions do,
// never inside one of them (python3.11's 0x433600 inside "mov r8,
// [rsp+0x28]", after a run that an indirect call made look unlike code; the
// i386 libc's guesses from constants inside its SSE code). A branch past
// the prefixes of an instruction ("lock") is real code.
class GuessedRunsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GuessedRunsTest, BeginWhereObjdumpsInstructionsBegin)
{
    const fs::path path = GetParam();
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    if (RunCommand("command -v objdump").empty())
        GTEST_SKIP() << "no objdump";
    const auto reference = testsupport::Objdump("objdump", path);
    ASSERT_GT(reference.size(), 10000u);
    auto analysis = Analyse(path);
    auto assembly = analysis->GetAnnotation<Assembly>();
    auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(assembly && cfg);
    std::set<Address> stated;
    for (const auto& start : cfg->GetFunctionStarts())
        if (start.source != CFG::FunctionStart::CODEREF && start.source != CFG::FunctionStart::DATAREF &&
            start.source != CFG::FunctionStart::SWEEP)
            stated.insert(start.address);
    const auto mapping = analysis->GetMapping();
    std::size_t inside = 0;
    std::string examples;
    Address end = kNoAddress;
    for (const Instruction& insn : assembly->GetInstructions()) {
        const bool runStart = insn.GetStart() != end;
        end = insn.GetStart() + insn.GetSize();
        if (!runStart || insn.IsData() || stated.count(insn.GetStart()))
            continue;
        const BasicBlock* block = cfg->FindAt(insn.GetStart());
        if (block && !block->Predecessors().empty())
            continue;
        const std::uint64_t va = mapping->Ea2Va(insn.GetStart());
        auto it = reference.upper_bound(va);
        if (it == reference.begin())
            continue;
        --it;
        if (it->first == va || va >= it->first + it->second.size)
            continue; // objdump starts one there, or has none over it
        ++inside;
        if (inside <= 10) {
            std::ostringstream out;
            out << std::hex << "0x" << va << " " << Narrow(insn.Disassemble(true, false)) << " inside objdump's 0x"
                << it->first << " " << it->second.mnemonic << "\n";
            examples += out.str();
        }
    }
    EXPECT_EQ(inside, 0u) << examples;
}

INSTANTIATE_TEST_SUITE_P(Programs, GuessedRunsTest,
                         ::testing::Values("/usr/bin/python3.11", "/lib/x86_64-linux-gnu/libc.so.6",
                                           "/usr/i686-linux-gnu/lib/libc.so.6"));

// The functions of MinGW's 32-bit libgcc_s_dw2-1.dll (no unwinding data to
// give their ranges): each one starts where the COFF symbol table names a
// function, and __divtf3 runs up to __eqtf2 (objdump: 0x6eb4c470-0x6eb4d860)
// over the filler between its blocks.
TEST(CodeDiscoveryTest, FunctionsOfA32BitGccDllStartAtItsFunctionSymbols)
{
    const std::string dll = RunCommand("i686-w64-mingw32-gcc -print-file-name=libgcc_s_dw2-1.dll 2>/dev/null");
    const fs::path path = dll.substr(0, dll.find_last_not_of("\n") + 1);
    if (!path.is_absolute() || !fs::exists(path))
        GTEST_SKIP() << "no libgcc_s_dw2-1.dll";
    // "[2227](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 1) 0x0000b470 ___divtf3": a symbol of
    // .text, external (2) or static (3), a function (type 20) or the assembly
    // routines' untyped ones (___chkstk).
    std::set<std::uint64_t> symbols;
    std::map<std::string, std::uint64_t> named;
    std::istringstream table(RunCommand("i686-w64-mingw32-objdump -t '" + path.string() + "'"));
    const std::regex function(R"(\(sec  1\)\(fl 0x00\)\(ty +(?:20|0)\)\(scl +[23]\).* 0x([0-9a-f]+) (\S+)$)");
    for (std::string line; std::getline(table, line);) {
        std::smatch m;
        if (std::regex_search(line, m, function)) {
            symbols.insert(std::stoull(m[1].str(), nullptr, 16));
            named[m[2].str()] = std::stoull(m[1].str(), nullptr, 16);
        }
    }
    if (!named.count("___divtf3") || !named.count("___eqtf2"))
        GTEST_SKIP() << "not the libgcc this test knows";
    auto analysis = Analyse(path);
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(functions);
    // The values the table gives are offsets in .text.
    std::uint64_t text = kNoAddress;
    for (const auto& [start, region] : analysis->GetMapping()->GetElements())
        if (region.GetName() == L".text")
            text = region.GetVa();
    ASSERT_NE(text, kNoAddress);
    std::size_t outside = 0;
    for (const auto& [start, fn] : functions->GetElements())
        if (!symbols.count(fn.vaStart - text) && ++outside <= 10)
            ADD_FAILURE() << "a function at 0x" << std::hex << fn.vaStart << ": " << Narrow(fn.GetName());
    EXPECT_EQ(outside, 0u);
    const Address divtf3 = analysis->GetMapping()->Va2Ea(text + named["___divtf3"]);
    const Address eqtf2 = analysis->GetMapping()->Va2Ea(text + named["___eqtf2"]);
    auto fn = functions->GetElements().find(divtf3);
    ASSERT_NE(fn, functions->GetElements().end());
    const Address end = divtf3 + fn->second.GetSize();
    EXPECT_LE(end, eqtf2);
    EXPECT_GT(end + 16, eqtf2) << "__divtf3 ends at 0x" << std::hex << end;
}

// The instruction list keeps, for each x86 instruction, the summary the
// walk made of it when it decoded it (not decoded again): it is what
// decoding the instruction's bytes gives, on programs of both widths and on
// code a guess decoded before flow took its bytes back.
TEST(CodeDiscoveryTest, ListedInstructionsKeepWhatTheirBytesDecodeTo)
{
    std::vector<std::shared_ptr<Analysis>> analyses;
    for (const char* path : {"/usr/bin/python3.11", "/usr/i686-linux-gnu/lib/libc.so.6"})
        if (fs::exists(path))
            analyses.push_back(Analyse(path));
    std::vector<std::uint8_t> evicted = {0xF4};
    evicted.resize(0x0B, 0x41);
    for (std::uint8_t b : {0x48, 0x8B, 0x47, 0x08, 0xFF, 0x50, 0x30, 0x4C, 0x8B, 0x54, 0x24, 0x10, 0xC3})
        evicted.push_back(b);
    evicted.resize(0x20, 0xCC);
    for (std::uint8_t b : {0x31, 0xC0, 0xEB, 0xE7})
        evicted.push_back(b);
    evicted.resize(0x30, 0xCC);
    analyses.push_back(AnalyseCode(evicted));
    for (const auto& analysis : analyses) {
        auto cfg = analysis->GetAnnotation<CFG>();
        ASSERT_TRUE(cfg);
        ASSERT_FALSE(cfg->GetInstructions().empty());
        std::size_t differing = 0;
        for (const Instruction& insn : cfg->GetInstructions()) {
            const std::vector<std::uint8_t> bytes = insn.GetBytes();
            DecodedInstruction d;
            ASSERT_TRUE(insn.context->Decode(bytes.data(), bytes.size(), insn.context->Ea2Va(insn.GetStart()), d));
            Instruction again(insn.GetStart(), d.length, d.type);
            again.SetTraits(d.traits, d.traitCount);
            bool same = insn.GetSize() == d.length && insn.type == d.type && insn.IsControlFlow() == d.controlFlow &&
                        ((insn.flags & Instruction::HAS_TARGET) != 0) == (d.firstOperand != kNoAddress) &&
                        insn.GetTraitCount() == again.GetTraitCount();
            for (std::size_t i = 0; same && i < insn.GetTraitCount(); ++i)
                same = insn.GetTrait(i).row == again.GetTrait(i).row && insn.GetTrait(i).level == again.GetTrait(i).level;
            if (!same && ++differing <= 5)
                ADD_FAILURE() << std::hex << "the instruction at 0x" << insn.GetStart() << " of "
                              << Narrow(analysis->GetFile()->GetName()) << " differs from its decoding";
        }
        EXPECT_EQ(differing, 0u);
    }
}

// The walks of code reached by flow run side by side on x86: the code they
// find, its blocks and edges and its function starts are those one walk at
// a time finds (python3.11: jump tables, calls into the middle of code the
// file's function ranges state, branches past prefixes).
TEST(CodeDiscoveryTest, WalksSideBySideFindWhatOneWalkFinds)
{
    const fs::path path = "/usr/bin/python3.11";
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    auto analyse = [&](std::int64_t threads) {
        auto analysis = std::make_shared<Analysis>(std::make_shared<CFile>(path.string()), nullptr);
        analysis->SetOptionInt("num_threads", threads, true);
        analysis->RestrictRuns({CFG::tag});
        analysis->Run();
        return std::pair(analysis, analysis->GetAnnotation<CFG>());
    };
    const auto [oneRun, one] = analyse(1);
    const auto [manyRun, many] = analyse(8);
    ASSERT_TRUE(one && many);
    const InstructionList& a = one->GetInstructions();
    const InstructionList& b = many->GetInstructions();
    ASSERT_GT(a.size(), 100000u);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE(a[i].GetStart() == b[i].GetStart() && a[i].GetSize() == b[i].GetSize() && a[i].type == b[i].type &&
                    a[i].flags == b[i].flags)
            << std::hex << "instruction 0x" << a[i].GetStart();
    auto edges = [](const BasicBlock::EdgeList& list) {
        std::vector<std::pair<Address, unsigned>> out;
        for (const auto& e : list)
            out.emplace_back(e.address, e.kind);
        return out;
    };
    ASSERT_EQ(one->GetElements().size(), many->GetElements().size());
    for (auto x = one->GetElements().begin(), y = many->GetElements().begin(); x != one->GetElements().end(); ++x, ++y) {
        ASSERT_TRUE(x->first == y->first && x->second.GetSize() == y->second.GetSize() &&
                    x->second.flags == y->second.flags)
            << std::hex << "block 0x" << x->first;
        ASSERT_EQ(edges(x->second.Successors()), edges(y->second.Successors())) << std::hex << "block 0x" << x->first;
        ASSERT_EQ(edges(x->second.Predecessors()), edges(y->second.Predecessors())) << std::hex << "block 0x" << x->first;
    }
    const auto& s = one->GetFunctionStarts();
    const auto& t = many->GetFunctionStarts();
    ASSERT_EQ(s.size(), t.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        ASSERT_TRUE(s[i].address == t[i].address && s[i].source == t[i].source && s[i].GetName() == t[i].GetName() &&
                    s[i].end == t[i].end)
            << std::hex << "function start 0x" << s[i].address;
}

// Operands without the size words Intel syntax adds to memory operands
// ("QWORD PTR [rax+0x30]" is "[rax+0x30]"; objdump writes them on more
// operands than the listing does), spaces collapsed.
std::string PlainOperands(std::string text)
{
    static const std::regex sizeWord(R"(\b(BYTE|WORD|DWORD|QWORD|TBYTE|XMMWORD|YMMWORD|ZMMWORD|FWORD) PTR )",
                                     std::regex::icase);
    text = std::regex_replace(text, sizeWord, "");
    text = std::regex_replace(text, std::regex(R"(\s+#.*$)"), "");
    text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// The instruction at python3.11's 0x430fae, reached by flow after the linear
// sweep guessed a place inside it, is objdump's: same text, same length.
TEST(CodeDiscoveryTest, FlowTakesBackTheBytesOfAGuessInsideIt)
{
    const fs::path path = "/usr/bin/python3.11";
    if (!fs::exists(path))
        GTEST_SKIP() << "no " << path;
    if (RunCommand("command -v objdump").empty())
        GTEST_SKIP() << "no objdump";
    const std::uint64_t va = 0x430fae;
    // Up to the longest x86 instruction: objdump shows the whole of the first.
    const std::string line =
        RunCommand("objdump -d -M intel -w --start-address=0x430fae --stop-address=0x430fbd '" + path.string() + "'");
    // "  430fae:\tff 50 30             \tcall   QWORD PTR [rax+0x30]"
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(430fae:\t([0-9a-f ]+)\t(\S+)\s+([^\n]*))")));
    std::size_t length = 0;
    std::istringstream bytes(m[1].str());
    for (std::string b; bytes >> b;)
        ++length;
    const std::string mnemonic = m[2].str();
    const std::string operands = PlainOperands(m[3].str());
    if (mnemonic != "call")
        GTEST_SKIP() << "not the python3.11 this test knows";

    auto analysis = Analyse(path);
    auto assembly = analysis->GetAnnotation<Assembly>();
    ASSERT_TRUE(assembly);
    const Address ea = analysis->GetMapping()->Va2Ea(va);
    ASSERT_NE(ea, kNoAddress);
    const FoundInstruction insn = assembly->GetInstructionAt(ea);
    ASSERT_TRUE(insn) << "nothing starts at 0x430fae";
    EXPECT_EQ(insn->GetSize(), length);
    EXPECT_EQ(PlainOperands(Narrow(insn->Disassemble(true, false))), mnemonic + " " + operands);
    // Nothing starts inside it.
    for (Address a = ea + 1; a < ea + insn->GetSize(); ++a)
        EXPECT_FALSE(assembly->GetInstructionAt(a)) << std::hex << "an instruction at 0x" << a;
}

// The import stubs of the x86-64 PE fixture ("MessageBoxA": jmp through its
// import slot), which nothing in the program calls, are named by the COFF
// symbol table only (global symbols of .text without a type): they start
// functions, and their code is objdump's.
TEST(CodeDiscoveryTest, FunctionSymbolsInCodeStartCode)
{
    const fs::path path = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    const std::string tool = "x86_64-w64-mingw32-objdump";
    if (!fs::exists(path))
        GTEST_SKIP() << "no fixture";
    if (RunCommand("command -v " + tool).empty())
        GTEST_SKIP() << "no " << tool;
    // "0000000140001580 <MessageBoxA>:" and the line after it,
    // "   140001580:\tff 25 4a 7d 00 00 \tjmp    QWORD PTR [rip+0x7d4a]        # 1400092d0 <__imp_MessageBoxA>"
    std::istringstream dump(RunCommand(tool + " -d -M intel -w '" + path.string() + "'"));
    const std::regex label(R"(^([0-9a-f]+) <([^>]+)>:$)");
    const std::regex first(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(\S+)\s.*<__imp_[^>]+>)");
    struct Stub {
        std::uint64_t va;
        std::string name;
        std::size_t length;
        std::string mnemonic;
    };
    std::vector<Stub> stubs;
    std::string line, name;
    while (std::getline(dump, line)) {
        std::smatch m;
        if (std::regex_search(line, m, label)) {
            name = m[2].str();
            std::string next;
            if (!std::getline(dump, next) || !std::regex_search(next, m, first))
                continue;
            std::size_t length = 0;
            std::istringstream bytes(m[2].str());
            for (std::string b; bytes >> b;)
                ++length;
            stubs.push_back({std::stoull(m[1].str(), nullptr, 16), name, length, m[3].str()});
        }
    }
    ASSERT_TRUE(std::any_of(stubs.begin(), stubs.end(), [](const Stub& s) { return s.name == "MessageBoxA"; }));

    auto analysis = Analyse(path);
    auto assembly = analysis->GetAnnotation<Assembly>();
    auto functions = analysis->GetAnnotation<Functions>();
    ASSERT_TRUE(assembly && functions);
    for (const Stub& stub : stubs) {
        SCOPED_TRACE(stub.name);
        const Address ea = analysis->GetMapping()->Va2Ea(stub.va);
        ASSERT_NE(ea, kNoAddress);
        const FoundInstruction insn = assembly->GetInstructionAt(ea);
        ASSERT_TRUE(insn && !insn->IsData()) << "shown as data";
        EXPECT_EQ(insn->GetSize(), stub.length);
        EXPECT_EQ(MnemonicOf(*insn), stub.mnemonic);
        auto fn = functions->GetElements().find(ea);
        ASSERT_NE(fn, functions->GetElements().end()) << "no function starts there";
        EXPECT_EQ(Narrow(fn->second.GetName()), stub.name);
    }
}

} // namespace codediscovery_test
