// The decoders of the architectures other than x86 (capstone) against GNU
// objdump: Thumb instructions inside "it" blocks carry their conditions,
// PowerPC conditional branches read as objdump reads them, s390x code is
// found past the instructions capstone does not know, SPARC V8+ files are
// decoded, files of processors without a decoder say so in the log, and the
// library is loaded only when such code is read.
#include "engine/code/codecontext.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"
#include "tests/support/commandoutput.h"
#include "tests/support/ondemandlibrary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace disasm_cs_test {

namespace fs = std::filesystem;
using namespace zefra;

namespace {

using buildpaths::Fixture;

std::shared_ptr<Analysis> AnalyseFile(std::shared_ptr<File> file, std::map<std::string, OptionValue> options = {})
{
    auto analysis = std::make_shared<Analysis>(std::move(file), nullptr);
    for (const auto& [k, v] : options)
        analysis->SetOption(k, v, true);
    analysis->Run();
    return analysis;
}

std::shared_ptr<Analysis> Analyse(const fs::path& path)
{
    return AnalyseFile(std::make_shared<CFile>(path.string()));
}

// Raw code of the given architecture, found from its first byte.
std::shared_ptr<Analysis> AnalyseCode(std::vector<std::uint8_t> bytes, int architecture)
{
    return AnalyseFile(std::make_shared<FileBuffer>(std::move(bytes), L"code.bin", L""),
                       {{"architecture_force", OptionValue(std::int64_t{architecture})},
                        {"cfg_disable_markov", OptionValue(true)}});
}

// A big-endian decoder of the architecture, without a file to read.
std::shared_ptr<CodeContext> Decoder(int architecture)
{
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16, 0), L"x.bin", L"");
    return CodeContext::Create(architecture, true, file, nullptr);
}

std::string Narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

std::string MnemonicOf(const std::vector<Instruction::InstructionToken>& tokens)
{
    for (const auto& t : tokens)
        if (t.kind == TOKEN_MNEMONIC)
            return Narrow(t.text);
    return {};
}

std::string MnemonicOf(const Instruction& insn)
{
    std::vector<Instruction::InstructionToken> tokens;
    insn.Tokenize(tokens, true);
    return MnemonicOf(tokens);
}

// The instructions of an analysis by virtual address.
std::map<std::uint64_t, FoundInstruction> ByVa(Analysis& analysis)
{
    std::map<std::uint64_t, FoundInstruction> out;
    auto assembly = analysis.GetAnnotation<Assembly>();
    auto mapping = analysis.GetMapping();
    if (assembly && mapping)
        for (const auto& insn : assembly->GetInstructions())
            if (!insn.IsData())
                out[mapping->Ea2Va(insn.GetStart())] = FoundInstruction(insn);
    return out;
}

struct ObjdumpRow {
    std::uint64_t va = 0;
    std::string mnemonic;
    std::string operands;
};

// objdump -d -w: its instruction rows in file order ("  addr:\tbytes\tmnemonic operands").
std::vector<ObjdumpRow> Objdump(const std::string& options, const fs::path& path)
{
    std::vector<ObjdumpRow> rows;
    std::istringstream in(RunCommand("objdump -d -w " + options + " '" + path.string() + "' 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.find_first_not_of(' ') >= colon)
            continue;
        const std::size_t text = line.find('\t', colon + 2);
        if (text == std::string::npos)
            continue;
        ObjdumpRow row;
        try {
            row.va = std::stoull(line.substr(0, colon), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        std::istringstream words(line.substr(text + 1));
        words >> row.mnemonic;
        std::getline(words, row.operands);
        rows.push_back(row);
    }
    return rows;
}

bool HasObjdump()
{
    return !RunCommand("command -v objdump").empty();
}

// ARM condition names that mean the same ("hs" is "cs", "lo" is "cc"), and
// objdump's "neg" for "rsb" from 0; the width suffix is not compared.
std::string ArmCanonical(std::string m)
{
    if (auto dot = m.find('.'); dot != std::string::npos)
        m.resize(dot);
    if (m.size() > 2 && m.compare(m.size() - 2, 2, "hs") == 0)
        m.replace(m.size() - 2, 2, "cs");
    else if (m.size() > 2 && m.compare(m.size() - 2, 2, "lo") == 0)
        m.replace(m.size() - 2, 2, "cc");
    if (m.rfind("neg", 0) == 0)
        m.replace(0, 3, "rsb");
    return m;
}

// Thumb code of the halfwords given, found from its first one: the
// mnemonics at the addresses expected, and the conditional return at
// `conditionalReturn`, inside an "it" block, falls through to the block after
// it. Returns the instructions by address.
std::map<std::uint64_t, FoundInstruction> ExpectItBlock(const std::vector<std::uint16_t>& halfwords,
                                                          const std::map<std::uint64_t, std::string>& expected,
                                                          std::uint64_t conditionalReturn,
                                                          std::shared_ptr<Analysis>& analysis)
{
    std::vector<std::uint8_t> code;
    for (std::uint16_t h : halfwords) {
        code.push_back(static_cast<std::uint8_t>(h));
        code.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    code.resize(0x40, 0);
    analysis = AnalyseCode(code, ARCH_ARM_THUMB);
    auto insns = ByVa(*analysis);
    for (const auto& [va, mnemonic] : expected) {
        auto it = insns.find(va);
        if (it == insns.end()) {
            ADD_FAILURE() << std::hex << "no instruction at 0x" << va;
            continue;
        }
        EXPECT_EQ(MnemonicOf(*it->second), mnemonic) << std::hex << "at 0x" << va;
    }
    if (auto it = insns.find(conditionalReturn); it != insns.end()) {
        EXPECT_EQ(it->second->type, INSN_CJUMP);
    }
    auto cfg = analysis->GetAnnotation<CFG>();
    const BasicBlock* after = cfg ? cfg->FindAt(conditionalReturn + 2) : nullptr;
    EXPECT_TRUE(after && after->Predecessors().size() == 1 && after->Predecessors()[0].address == conditionalReturn &&
                after->Predecessors()[0].kind == BasicBlock::FALL_THROUGH)
        << "the block after the conditional return is not reached by falling through";
    return insns;
}

} // namespace

// An "it" block: its instructions carry their conditions (and the 16-bit
// forms that set the flags outside a block do not inside one), and a
// conditional return inside it lets the flow go on.
TEST(CapstoneDecoders, ThumbItBlockCarriesItsConditions)
{
    std::shared_ptr<Analysis> analysis;
    const auto insns = ExpectItBlock(
        {
            0x2800, // 0x0: cmp r0, #0
            0xBF0C, // 0x2: ite eq
            0x2001, // 0x4: moveq r0, #1
            0x2002, // 0x6: movne r0, #2
            0xBF18, // 0x8: it ne
            0x4770, // 0xa: bxne lr
            0x2003, // 0xc: movs r0, #3 (after the block)
            0x4770, // 0xe: bx lr
        },
        {{0x2, "ite"}, {0x4, "moveq"}, {0x6, "movne"}, {0x8, "it"}, {0xa, "bxne"}, {0xc, "movs"}, {0xe, "bx"}}, 0xa,
        analysis);
    ASSERT_TRUE(insns.count(0xe));
    EXPECT_EQ(insns.at(0xe)->type, INSN_RET);
}

// An instruction of an "it" block that a branch reaches before the walk
// through the block does (armhf libc's 0x667d8) still carries the block's
// condition, and a return there lets the flow go on.
TEST(CapstoneDecoders, ItBlockReachedInsideKeepsItsConditions)
{
    std::shared_ptr<Analysis> analysis;
    ExpectItBlock(
        {
            0x2800, // 0x0: cmp r0, #0
            0xD003, // 0x2: beq.n 0xc (into the block, walked first)
            0xE000, // 0x4: b.n 0x8
            0xBF00, // 0x6: nop
            0xBF0C, // 0x8: ite eq
            0x2001, // 0xa: moveq r0, #1
            0x4770, // 0xc: bxne lr
            0x2003, // 0xe: movs r0, #3
            0x4770, // 0x10: bx lr
        },
        {{0x8, "ite"}, {0xa, "moveq"}, {0xc, "bxne"}, {0xe, "movs"}, {0x10, "bx"}}, 0xc, analysis);
}

// Every instruction objdump shows inside an "it" block of the armhf C
// library, and that the analysis finds, has objdump's mnemonic with its
// condition.
TEST(CapstoneDecoders, ThumbConditionalsAgreeWithObjdump)
{
    const fs::path libc = "/usr/arm-linux-gnueabihf/lib/libc.so.6";
    if (!fs::exists(libc) || !HasObjdump())
        GTEST_SKIP() << "no " << libc << " or objdump";
    const auto rows = Objdump("-M force-thumb", libc);
    std::map<std::uint64_t, std::string> conditional; // va -> objdump's mnemonic
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& m = rows[i].mnemonic;
        if (m.size() < 2 || m.size() > 5 || m.compare(0, 2, "it") != 0 ||
            m.find_first_not_of("te", 2) != std::string::npos)
            continue;
        for (std::size_t k = 1; k < m.size() && i + k < rows.size(); ++k)
            conditional[rows[i + k].va] = rows[i + k].mnemonic;
    }
    ASSERT_GT(conditional.size(), 1000u);
    auto analysis = Analyse(libc);
    const auto insns = ByVa(*analysis);
    std::size_t both = 0, agree = 0;
    std::ostringstream examples;
    for (const auto& [va, mnemonic] : conditional) {
        auto it = insns.find(va);
        if (it == insns.end())
            continue;
        ++both;
        const std::string ours = MnemonicOf(*it->second);
        if (ArmCanonical(ours) == ArmCanonical(mnemonic))
            ++agree;
        else if (both - agree <= 5)
            examples << std::hex << "\n  at 0x" << va << ": " << ours << ", objdump " << mnemonic;
    }
    ASSERT_GT(both, conditional.size() * 9 / 10) << both << " of " << conditional.size() << " found";
    // objdump reads each "it" it meets, even in the data between functions
    // that the analysis leaves alone or reaches from elsewhere: a few may
    // differ there.
    EXPECT_GE(agree * 100, both * 99) << agree << " of " << both << " conditional instructions agree, e.g."
                                      << examples.str();
}

// PowerPC conditional branches: the text objdump gives each encoding (from
// objdump -D -b binary -m powerpc -EB of the words), and how the flow
// leaves them.
TEST(CapstoneDecoders, PowerPcBranchFormsReadAsObjdumpReadsThem)
{
    struct Case {
        std::uint32_t word;
        const char* mnemonic;
        std::uint8_t type;
        bool fallsThrough;
    };
    const Case cases[] = {
        {0x429F0005, "bcl", INSN_CALL, true},     // bcl 20,4*cr7+so,$+4: loads the program counter
        {0x42800010, "bc", INSN_JUMP, false},     // bc 20,lt: branch always
        {0x42800013, "bcla", INSN_CALL, true},    // bcla 20,lt,0x10
        {0x4E810020, "bclr", INSN_RET, false},    // bclr 20,gt
        {0x4E810421, "bcctrl", INSN_CALL, true},  // bcctrl 20,gt
        {0x42010010, "bc", INSN_CJUMP, true},     // bc 16,gt: counter only
        {0x43010010, "bc-", INSN_CJUMP, true},    // bc- 24,gt
        {0x43210011, "bcl+", INSN_CALL, true},    // bcl+ 25,gt
        {0x4E000420, "bcctr", INSN_CJUMP, true},  // bcctr 16,lt: counts the counter it jumps through
        {0x4C000420, "bcctr", INSN_CJUMP, true},  // bcctr 0,lt
        {0x4CA30020, "bnslr+", INSN_CJUMP, true}, // the old "y" hint
        {0x4CA40020, "bgelr+", INSN_CJUMP, true}, // bgelr+ cr1
        {0x4DA20420, "beqctr+", INSN_CJUMP, true},
        // capstone's own text stands for these.
        {0x42000010, "bdnz", INSN_CJUMP, true},
        {0x43400010, "bdz-", INSN_CJUMP, true},
        {0x40E20010, "bne+", INSN_CJUMP, true},
        {0x4E800020, "blr", INSN_RET, false},
        {0x4E800421, "bctrl", INSN_CALL, true},
        {0x4D820020, "beqlr", INSN_CJUMP, true},
        {0x48000011, "bl", INSN_CALL, true},
    };
    auto context = Decoder(ARCH_PPC);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(c.word >> 24), static_cast<std::uint8_t>(c.word >> 16),
                                      static_cast<std::uint8_t>(c.word >> 8), static_cast<std::uint8_t>(c.word)};
        DecodedInstruction d;
        ASSERT_TRUE(context->Decode(bytes, 4, 0x1000, d));
        std::vector<Instruction::InstructionToken> tokens;
        context->Tokenize(bytes, 4, 0x1000, true, tokens);
        EXPECT_EQ(MnemonicOf(tokens), c.mnemonic);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.fallsThrough, c.fallsThrough);
    }
    // The plain form names its fields as objdump does, the target an address.
    const std::uint8_t bcl[] = {0x42, 0x9F, 0x00, 0x05};
    std::vector<Instruction::InstructionToken> tokens;
    context->Tokenize(bcl, 4, 0x1000, false, tokens);
    std::wstring text;
    for (const auto& t : tokens)
        text += t.text;
    EXPECT_EQ(text, L"bcl 20,4*cr7+so,4100");
    EXPECT_EQ(tokens.back().kind, TOKEN_ADDRESS);
}

// Words capstone names from another revision of the instruction set than
// objdump (objdump -D -b binary -EB, -m powerpc:common64 / sparc /
// sparc:v8plus): POWER's "cntlz" is "cntlzw", and the V8 "rett" is the V9
// "return" in V8+ code, whose files say so.
TEST(CapstoneDecoders, MnemonicsOfTheRevisionObjdumpReads)
{
    struct Case {
        int architecture;
        bool sparcV9;
        std::uint32_t word;
        const char* mnemonic;
    };
    const Case cases[] = {
        {ARCH_PPC, false, 0x7C630034, "cntlzw"},  {ARCH_PPC, false, 0x7C630035, "cntlzw."},
        {ARCH_PPC64, false, 0x7C630034, "cntlzw"}, {ARCH_PPC64, false, 0x7C630074, "cntlzd"},
        {ARCH_SPARC, true, 0x81CFE008, "return"},  {ARCH_SPARC, false, 0x81CFE008, "rett"},
        {ARCH_SPARC, true, 0x81C7E008, "ret"},
    };
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16, 0), L"x.bin", L"");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.sparcV9);
        auto context = CodeContext::Create(c.architecture, true, file, nullptr, c.sparcV9);
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(c.word >> 24), static_cast<std::uint8_t>(c.word >> 16),
                                      static_cast<std::uint8_t>(c.word >> 8), static_cast<std::uint8_t>(c.word)};
        std::vector<Instruction::InstructionToken> tokens;
        context->Tokenize(bytes, 4, 0x1000, true, tokens);
        EXPECT_EQ(MnemonicOf(tokens), c.mnemonic);
    }
    // A "return" leaves the function, after its delay slot.
    auto v8plus = CodeContext::Create(ARCH_SPARC, true, file, nullptr, true);
    const std::uint8_t ret[] = {0x81, 0xCF, 0xE0, 0x08};
    DecodedInstruction d;
    ASSERT_TRUE(v8plus->Decode(ret, 4, 0x1000, d));
    EXPECT_EQ(d.type, INSN_RET);
    // The V8+ fixture (machine 18) is read as such; plain 32-bit SPARC is not.
    const fs::path path = Fixture("sample-sparc-v8plus.elf");
    if (!fs::exists(path))
        return;
    auto analysis = Analyse(path);
    auto type = analysis->GetAnnotation<FileType>();
    ASSERT_TRUE(type);
    EXPECT_TRUE(IsSparcV8Plus(*type));
    std::vector<std::uint8_t> v8(fs::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(v8.data()), static_cast<std::streamsize>(v8.size()));
    v8[19] = 2; // EM_SPARC
    auto plain = AnalyseFile(std::make_shared<FileBuffer>(std::move(v8), L"v8.elf", L""));
    auto plainType = plain->GetAnnotation<FileType>();
    ASSERT_TRUE(plainType);
    EXPECT_EQ(plainType->GetArchitecture(), ARCH_SPARC);
    EXPECT_FALSE(IsSparcV8Plus(*plainType));
}

// Every branch of the PowerPC C library that objdump and the analysis both
// decode has objdump's mnemonic, hint included.
TEST(CapstoneDecoders, PowerPcBranchesAgreeWithObjdump)
{
    const fs::path libc = "/usr/powerpc-linux-gnu/lib/libc.so.6";
    if (!fs::exists(libc) || !HasObjdump())
        GTEST_SKIP() << "no " << libc << " or objdump";
    auto analysis = Analyse(libc);
    const auto insns = ByVa(*analysis);
    std::size_t both = 0, differ = 0;
    for (const auto& row : Objdump("", libc)) {
        if (row.mnemonic.empty() || row.mnemonic[0] != 'b')
            continue;
        auto it = insns.find(row.va);
        if (it == insns.end())
            continue;
        ++both;
        const std::string ours = MnemonicOf(*it->second);
        if (ours != row.mnemonic && ++differ <= 5)
            ADD_FAILURE() << std::hex << "at 0x" << row.va << ": " << ours << ", objdump " << row.mnemonic << " "
                          << row.operands;
    }
    EXPECT_GT(both, 50000u);
    EXPECT_EQ(differ, 0u) << "of " << both << " branches";
}

// s390x instructions capstone does not decode keep their length and their
// effect on the flow; the padding between functions does nothing.
TEST(CapstoneDecoders, S390InstructionsCapstoneLacks)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
        std::uint8_t type;
        bool controlFlow;
        bool fallsThrough;
        bool padding;
    };
    const Case cases[] = {
        {{0x0A, 0xAF}, "svc 175", INSN_PRIVILEGED, false, true, false},
        {{0x47, 0xF3, 0x40, 0x00}, "b 0(%r3, %r4)", INSN_JUMP, true, false, false},
        {{0x47, 0x81, 0x40, 0x08}, "be 8(%r1, %r4)", INSN_CJUMP, true, true, false},
        {{0x47, 0x00, 0x07, 0x00}, "nop 1792", INSN_NOP, false, true, true},
        {{0x07, 0x07}, "nopr %r7", INSN_NOP, false, true, true},
        {{0xBF, 0x04, 0x30, 0x05}, ".byte 191, 4, 48, 5", INSN_OTHER, false, true, false}, // icm
        {{0xC6, 0x10, 0x00, 0x00, 0x0C, 0x0C}, ".byte 198, 16, 0, 0, 12, 12", INSN_OTHER, false, true, false}, // exrl
    };
    auto context = Decoder(ARCH_S390);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DecodedInstruction d;
        ASSERT_TRUE(context->Decode(c.bytes.data(), c.bytes.size(), 0x1000, d));
        EXPECT_EQ(d.length, c.bytes.size());
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.controlFlow, c.controlFlow);
        EXPECT_EQ(d.fallsThrough, c.fallsThrough);
        EXPECT_EQ(d.padding, c.padding);
        std::vector<Instruction::InstructionToken> tokens;
        context->Tokenize(c.bytes.data(), c.bytes.size(), 0x1000, false, tokens);
        std::wstring text;
        for (const auto& t : tokens)
            text += t.text;
        EXPECT_EQ(Narrow(text), c.text);
    }
    // Too few bytes for the length the opcode gives.
    const std::uint8_t cut[] = {0xC6, 0x10, 0x00};
    DecodedInstruction d;
    EXPECT_FALSE(context->Decode(cut, sizeof cut, 0x1000, d));
}

// s390x branches capstone decodes without saying they branch: the
// conditional jumps, returns and compares that jump.
TEST(CapstoneDecoders, S390ConditionalBranches)
{
    constexpr std::uint64_t none = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint8_t type;
        bool fallsThrough;
        std::uint64_t target;
    };
    const Case cases[] = {
        {"je 0x1020", {0xA7, 0x84, 0x00, 0x10}, INSN_CJUMP, true, 0x1020},
        {"jgne 0x1020", {0xC0, 0x74, 0x00, 0x00, 0x00, 0x10}, INSN_CJUMP, true, 0x1020},
        {"jg 0x1020", {0xC0, 0xF4, 0x00, 0x00, 0x00, 0x10}, INSN_JUMP, false, 0x1020},
        {"cgije %r1, 0, 0x100a", {0xEC, 0x18, 0x00, 0x05, 0x00, 0x7C}, INSN_CJUMP, true, 0x100a},
        {"brct %r1, 0x1020", {0xA7, 0x16, 0x00, 0x10}, INSN_CJUMP, true, 0x1020},
        {"ber %r14", {0x07, 0x8E}, INSN_CJUMP, true, none},
        {"bner %r1", {0x07, 0x71}, INSN_CJUMP, true, none},
        {"br %r14", {0x07, 0xFE}, INSN_RET, false, none},
        {"br %r1", {0x07, 0xF1}, INSN_JUMP, false, none},
        {"brasl %r14, 0x1020", {0xC0, 0xE5, 0x00, 0x00, 0x00, 0x10}, INSN_CALL, true, 0x1020},
        {"basr %r14, %r1", {0x0D, 0xE1}, INSN_CALL, true, none},
    };
    auto context = Decoder(ARCH_S390);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedInstruction d;
        ASSERT_TRUE(context->Decode(c.bytes.data(), c.bytes.size(), 0x1000, d));
        EXPECT_TRUE(d.controlFlow);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.fallsThrough, c.fallsThrough);
        EXPECT_EQ(d.target, c.target);
    }
    // "basr %r1, %r0" only loads the next instruction's address.
    const std::uint8_t basr[] = {0x0D, 0x10};
    DecodedInstruction d;
    ASSERT_TRUE(context->Decode(basr, sizeof basr, 0x1000, d));
    EXPECT_FALSE(d.controlFlow);
}

// Nearly all of the s390x C library's code that objdump shows is found: the
// system calls no longer end the walk, conditional branches lead to their
// targets, and the sweeps read its instructions as code.
TEST(CapstoneDecoders, S390LibraryCodeIsFound)
{
    const fs::path libc = "/usr/s390x-linux-gnu/lib/libc.so.6";
    if (!fs::exists(libc) || !HasObjdump())
        GTEST_SKIP() << "no " << libc << " or objdump";
    const auto rows = Objdump("", libc);
    ASSERT_GT(rows.size(), 100000u);
    auto analysis = Analyse(libc);
    const auto insns = ByVa(*analysis);
    std::size_t both = 0;
    for (const auto& row : rows)
        both += insns.count(row.va);
    EXPECT_GE(both * 100, rows.size() * 95) << both << " of objdump's " << rows.size() << " instructions found";
}

// A SPARC V8+ executable (machine 18) is decoded as 32-bit SPARC, its V9
// instructions included, as objdump decodes it.
TEST(CapstoneDecoders, SparcV8PlusIsDecoded)
{
    const fs::path path = Fixture("sample-sparc-v8plus.elf");
    if (!fs::exists(path))
        GTEST_SKIP() << "no fixture " << path;
    auto analysis = Analyse(path);
    auto type = analysis->GetAnnotation<FileType>();
    ASSERT_TRUE(type);
    EXPECT_EQ(type->GetArchitecture(), ARCH_SPARC);
    const auto insns = ByVa(*analysis);
    EXPECT_EQ(insns.size(), 12u);
    if (!HasObjdump())
        return;
    const auto rows = Objdump("", path);
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& row : rows) {
        auto it = insns.find(row.va);
        ASSERT_NE(it, insns.end()) << std::hex << "no instruction at 0x" << row.va;
        EXPECT_EQ(MnemonicOf(*it->second), row.mnemonic) << std::hex << "at 0x" << row.va;
    }
    EXPECT_EQ(insns.at(0x10064)->type, INSN_CALL);
    EXPECT_EQ(insns.at(0x10070)->type, INSN_CJUMP);
}

// A file of a processor the engine has no number for says so, naming the
// machine; its bytes stay data.
TEST(CapstoneDecoders, UnknownMachineIsLogged)
{
    const fs::path path = Fixture("sample-sparc-v8plus.elf");
    if (!fs::exists(path))
        GTEST_SKIP() << "no fixture " << path;
    std::vector<std::uint8_t> bytes = ReadAll(path);
    ASSERT_GT(bytes.size(), 20u);
    bytes[18] = 0; // e_machine 113 (Nios II), big-endian
    bytes[19] = 113;
    auto analysis = AnalyseFile(std::make_shared<FileBuffer>(std::move(bytes), L"nios.elf", L""));
    auto type = analysis->GetAnnotation<FileType>();
    ASSERT_TRUE(type);
    EXPECT_EQ(type->GetArchitecture(), ARCH_NONE);
    bool logged = false;
    for (const auto& e : analysis->GetLog())
        logged = logged || e.message.find("ELF machine 113") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(ByVa(*analysis).empty());
}

// Noise read as the code of each capstone architecture: nothing crashes,
// every edge leads to a block, and each instruction decodes again (under
// the "it" state its walk gave it) to the length it was found with.
TEST(CapstoneDecoders, NoiseNeverCrashesAndDecodesAgain)
{
    std::mt19937 rng(20261215);
    std::vector<std::uint8_t> noise(1 << 16);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(rng());
    for (int architecture : {ARCH_ARM_THUMB, ARCH_ARM, ARCH_PPC, ARCH_S390, ARCH_SPARC}) {
        SCOPED_TRACE(GetArchitectureName(architecture));
        auto analysis = AnalyseCode(noise, architecture);
        auto cfg = analysis->GetAnnotation<CFG>();
        auto assembly = analysis->GetAnnotation<Assembly>();
        ASSERT_TRUE(cfg && assembly);
        for (const auto& [start, block] : cfg->GetElements())
            for (const auto& e : block.Successors())
                ASSERT_NE(cfg->FindAt(e.address), nullptr);
        std::size_t checked = 0, differ = 0;
        for (const auto& insn : assembly->GetInstructions()) {
            std::vector<Instruction::EncodingPart> parts;
            if (insn.IsData())
                continue;
            ++checked;
            if (!insn.GetEncodingParts(parts) || parts.size() != 1 || parts[0].size != insn.GetSize())
                ++differ;
        }
        EXPECT_GT(checked, 0u);
        EXPECT_EQ(differ, 0u) << "of " << checked;
    }
}

// capstone is loaded the first time code other than x86 is decoded: an
// analysis of x86-64 code leaves it out of the process, and ARM code brings
// it in. Checked in a process of its own, which no earlier test loaded it
// into.
TEST(CapstoneDecoders, LoadedOnlyWhenCodeOtherThanX86IsRead)
{
    const fs::path x64 = "/usr/bin/true";
    if (!fs::exists(x64) || !fs::exists(Fixture("thread-arm.macho")))
        GTEST_SKIP() << "no " << x64 << " or ARM fixture";
    testsupport::ExpectLoadedOnlyBy(
        "libcapstone.so.4",
        [&]() -> std::string {
            auto amd64 = Analyse(x64);
            auto type = amd64->GetAnnotation<FileType>();
            if (!type || type->GetArchitecture() != ARCH_AMD64 || ByVa(*amd64).empty())
                return "no x86-64 code read";
            return {};
        },
        [&]() -> std::string {
            auto arm = Analyse(Fixture("thread-arm.macho"));
            const auto insns = ByVa(*arm);
            if (!insns.count(0x1400) || MnemonicOf(*insns.at(0x1400)) != "push")
                return "ARM code not decoded";
            return {};
        });
}

} // namespace disasm_cs_test
