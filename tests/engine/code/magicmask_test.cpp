// The magic mask of a selection (which bytes of the selected instructions
// vary between builds), the offsets function hashing masks, the
// references of instructions, and the no-operation instruction of each
// architecture.
#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/zefra.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace magicmask_test {

using namespace zefra;

namespace {

// 32-bit x86 code at offset 0 of a raw file, and what each byte is:
// '.' fixed, 'R' register numbers in the whole byte, 'r' in its low half,
// 'O' an offset or address, 'D' a displacement, 'C' a constant.
const std::vector<std::uint8_t> kCode = {
    0x55,                         // push ebp
    0x8B, 0xEC,                   // mov ebp, esp
    0x83, 0xEC, 0x10,             // sub esp, 0x10 (reg field: the /5 of sub)
    0x8B, 0x45, 0x08,             // mov eax, [ebp+8]
    0xA1, 0x10, 0x10, 0x00, 0x00, // mov eax, [0x1010]
    0x68, 0x20, 0x10, 0x00, 0x00, // push 0x1020 (an address of the file)
    0x68, 0x78, 0x56, 0x34, 0x12, // push 0x12345678
    0xE8, 0x00, 0x00, 0x00, 0x00, // call next
    0xC3,                         // ret
};
const std::string kRoles = "r.R.rC.RD.OOOO.OOOO.CCCC.OOOO.";

std::shared_ptr<Analysis> AnalyseCode()
{
    std::vector<std::uint8_t> bytes = kCode;
    bytes.resize(0x2000, 0xCC); // 0x1010 and 0x1020 lie in the file
    auto file = std::make_shared<FileBuffer>(std::move(bytes), L"code.bin", L"");
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->SetOptionInt("architecture_force", ARCH_X86, true);
    analysis->Run();
    return analysis;
}

// The selection's keep value of each byte: 'B' byte, 'H' high half only,
// 'L' low half only, '-' nothing.
std::string KeepText(const SelectedRange& range, Address from, Address to)
{
    std::string out;
    for (Address a = from; a < to; ++a)
        out += "-LHB"[range.GetMask(a)];
    return out;
}

// The code a fixture program's 'CFG' finds.
std::shared_ptr<Analysis> AnalyseProgram(const char* name)
{
    auto program = std::make_shared<AnalysisEnvironment>("", "", "", "", "", "")
                       ->NewAnalysis(std::make_shared<CFile>(buildpaths::Fixture(name).string()));
    program->RestrictRuns({CFG::tag});
    program->Run();
    return program;
}

// Random encodings of 15 bytes, many behind REX, two-byte opcode and
// address-size prefixes, at addresses in and around the image from base:
// visit(bytes, va) for each.
template <typename Visit>
void RandomEncodings(std::uint64_t seed, std::uint64_t base, Visit&& visit)
{
    std::mt19937_64 random(seed);
    for (int k = 0; k < 200000; ++k) {
        std::uint8_t bytes[15];
        for (std::uint8_t& b : bytes)
            b = static_cast<std::uint8_t>(random());
        if (k % 3 == 0)
            bytes[0] = static_cast<std::uint8_t>(0x40 + k % 16);
        else if (k % 5 == 0)
            bytes[0] = 0x0F;
        else if (k % 7 == 0)
            bytes[0] = 0x67;
        visit(bytes, base + random() % 0x100000);
    }
}

} // namespace

TEST(MagicMask, MasksOnlyThePartsOfTheChosenRoles)
{
    auto analysis = AnalyseCode();
    ASSERT_NE(analysis->GetMapping()->Va2Ea(0x1020), kNoAddress);
    ASSERT_TRUE(analysis->GetAnnotation<Assembly>());
    ASSERT_EQ(kRoles.size(), kCode.size());

    struct Case {
        bool offsets, displacements, registers, constants;
    };
    const Case cases[] = {
        {true, true, true, true},    {true, true, false, true}, {true, true, true, false},
        {true, true, false, false},  {true, false, false, false}, {false, true, false, false},
        {false, false, true, false}, {false, false, false, true}, {false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (char role : kRoles) {
            const bool masked = (role == 'O' && c.offsets) || (role == 'D' && c.displacements) ||
                                ((role == 'R' || role == 'r') && c.registers) || (role == 'C' && c.constants);
            expected += !masked ? 'B' : role == 'r' ? 'H' : '-';
        }
        analysis->Select(SelectedRange(0, kCode.size()));
        auto selected = analysis->GetAnnotation<Selected>();
        ASSERT_TRUE(selected);
        const SelectedRange masked = selected->MagicMask(*analysis, c.offsets, c.displacements, c.registers,
                                                         c.constants);
        SCOPED_TRACE(std::to_string(c.offsets) + std::to_string(c.displacements) + std::to_string(c.registers) +
                     std::to_string(c.constants));
        EXPECT_EQ(KeepText(masked, 0, kCode.size()), expected);
        // The masked selection is the analysis' selection now.
        const SelectedRange published = analysis->GetAnnotation<Selected>()->GetLastSelection();
        EXPECT_EQ(KeepText(published, 0, kCode.size()), expected);
        EXPECT_EQ(published.GetStart(), 0u);
        EXPECT_EQ(published.GetEnd(), kCode.size());
    }
}

TEST(MagicMask, StaysInsideTheSelectionAndReplacesTheOldMask)
{
    auto analysis = AnalyseCode();
    // From the middle of "sub esp, 0x10" to the middle of "mov eax, [0x1010]".
    SelectedRange range(4, 12);
    range.SetMask(4, 12, MASK_LOW);
    analysis->Select(range);
    const SelectedRange masked =
        analysis->GetAnnotation<Selected>()->MagicMask(*analysis, true, true, true, true);
    EXPECT_EQ(masked.GetStart(), 4u);
    EXPECT_EQ(masked.GetEnd(), 12u);
    EXPECT_EQ(KeepText(masked, 0, 14), "BBBBH-B--B--BB");
}

TEST(MagicMask, KeepsEveryByteWithoutInstructions)
{
    // A text file has no code: nothing is masked, the selection is kept.
    std::vector<std::uint8_t> text(64, 'a');
    auto analysis = std::make_shared<Analysis>(std::make_shared<FileBuffer>(std::move(text), L"a.txt", L""), nullptr);
    analysis->Run();
    analysis->Select(SelectedRange(8, 24));
    const SelectedRange masked =
        analysis->GetAnnotation<Selected>()->MagicMask(*analysis, true, true, true, true);
    EXPECT_FALSE(masked.HasMask());
    EXPECT_EQ(masked.GetStart(), 8u);
    EXPECT_EQ(masked.GetEnd(), 24u);
}

// The offsets of an instruction, which function hashing zeroes, are the
// bytes the encoding parts name offsets: on the code above, byte by byte,
// and on every instruction of real programs and on random bytes in both
// x86 modes (the x86 decoder finds them without making the parts).
TEST(OffsetMask, IsTheOffsetPartsOfTheEncoding)
{
    auto analysis = AnalyseCode();
    const auto cfg = analysis->GetAnnotation<CFG>();
    ASSERT_TRUE(cfg);
    std::string offsets;
    for (const Instruction& insn : cfg->GetInstructions()) {
        if (insn.IsData() || insn.GetStart() >= kCode.size())
            continue;
        const CodeContext* context = insn.context.get();
        ASSERT_TRUE(context);
        std::uint8_t bytes[16];
        const std::size_t n = context->ReadAt(insn.GetStart(), bytes, insn.GetSize());
        std::uint32_t mask = 0;
        ASSERT_TRUE(context->GetOffsetMask(bytes, n, context->Ea2Va(insn.GetStart()), mask));
        for (std::size_t i = 0; i < n; ++i)
            offsets += (mask >> i) & 1 ? 'O' : '.';
    }
    std::string expected = kRoles;
    for (char& c : expected)
        c = c == 'O' ? 'O' : '.';
    EXPECT_EQ(offsets, expected);

    for (const char* name : {"libfuncs-i686.exe", "sample-x86_64.exe"}) {
        SCOPED_TRACE(name);
        auto program = AnalyseProgram(name);
        const auto found = program->GetAnnotation<CFG>();
        ASSERT_TRUE(found);
        const CodeContext* context = nullptr;
        std::size_t checked = 0, withOffsets = 0;
        const auto agree = [&](const std::uint8_t* bytes, std::size_t n, std::uint64_t va) {
            std::uint32_t fromParts = 0, mask = 0;
            const bool parts = context->CodeContext::GetOffsetMask(bytes, n, va, fromParts);
            ASSERT_EQ(context->GetOffsetMask(bytes, n, va, mask), parts) << va;
            if (parts) {
                ASSERT_EQ(mask, fromParts) << std::hex << va;
            }
            ++checked;
            withOffsets += fromParts != 0;
        };
        for (const Instruction& insn : found->GetInstructions()) {
            if (insn.IsData())
                continue;
            context = insn.context.get();
            std::uint8_t bytes[16];
            const std::size_t n = context->ReadAt(insn.GetStart(), bytes, insn.GetSize());
            agree(bytes, n, context->Ea2Va(insn.GetStart()));
        }
        ASSERT_TRUE(context);
        RandomEncodings(1, context->Ea2Va(found->GetInstructions().front().GetStart()),
                        [&](const std::uint8_t* bytes, std::uint64_t va) { agree(bytes, 15, va); });
        EXPECT_GT(withOffsets, checked / 20);
    }
}

// The code walk's decoding tells which instructions have no references
// and no offset bytes, so that the cross references and function hashing
// skip decoding them again: on every instruction of real programs, as the
// list keeps them, and on random bytes in both x86 modes, what it tells is
// what decoding them again gives.
TEST(DecodingSummary, TellsWhichInstructionsHaveNoReferencesOrOffsets)
{
    for (const char* name : {"libfuncs-i686.exe", "sample-x86_64.exe"}) {
        SCOPED_TRACE(name);
        auto program = AnalyseProgram(name);
        const auto found = program->GetAnnotation<CFG>();
        ASSERT_TRUE(found);
        const CodeContext* context = nullptr;
        // What decoding again gives: whether there are references, offsets.
        const auto again = [&](const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool& refers,
                               bool& offsets) {
            std::vector<OperandReference> refs;
            context->GetReferences(bytes, n, va, refs);
            std::uint32_t mask = 0;
            const bool decoded = context->GetOffsetMask(bytes, n, va, mask);
            refers = !refs.empty();
            offsets = mask != 0;
            return decoded;
        };
        std::size_t listed[2][2] = {};
        for (const Instruction& insn : found->GetInstructions()) {
            if (insn.IsData())
                continue;
            context = insn.context.get();
            std::uint8_t bytes[16];
            const std::size_t n = context->ReadAt(insn.GetStart(), bytes, insn.GetSize());
            bool refers = false, offsets = false;
            ASSERT_TRUE(again(bytes, n, context->Ea2Va(insn.GetStart()), refers, offsets));
            const bool noReferences = insn.flags & Instruction::NO_REFERENCES;
            const bool noOffsets = insn.flags & Instruction::NO_OFFSETS;
            ASSERT_EQ(noReferences, !refers) << std::hex << insn.GetStart();
            ASSERT_EQ(noOffsets, !offsets) << std::hex << insn.GetStart();
            ++listed[noReferences][noOffsets];
        }
        ASSERT_TRUE(context);
        // Real code has instructions of every kind.
        EXPECT_GT(listed[1][1], 100u);
        EXPECT_GT(listed[0][1], 100u);
        EXPECT_GT(listed[0][0], 100u);

        std::size_t skipped = 0;
        RandomEncodings(2, context->Ea2Va(found->GetInstructions().front().GetStart()),
                        [&](const std::uint8_t* bytes, std::uint64_t va) {
                            DecodedInstruction d;
                            if (!context->Decode(bytes, 15, va, d))
                                return;
                            bool refers = false, offsets = false;
                            ASSERT_TRUE(again(bytes, d.length, va, refers, offsets)) << std::hex << va;
                            ASSERT_EQ(d.noReferences, !refers) << std::hex << va << " first byte " << int(bytes[0]);
                            ASSERT_EQ(d.noOffsets, !offsets) << std::hex << va << " first byte " << int(bytes[0]);
                            skipped += d.noReferences;
                        });
        EXPECT_GT(skipped, 1000u);
    }
}

// The references of an instruction come from its immediates and
// displacements, and from the constant a shift by 1 implies.
TEST(InstructionReferences, ComeFromTheOperandsAsWritten)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint64_t> values;
    };
    const Case cases[] = {
        {{0x89, 0xC8}, {}},                                    // mov eax, ecx
        {{0x55}, {}},                                          // push ebp
        {{0x8B, 0x45, 0x08}, {}},                              // mov eax, [ebp+8]: a small displacement
        {{0x8B, 0x80, 0x00, 0x20, 0x00, 0x00}, {0x2000}},      // mov eax, [eax+0x2000]
        {{0xA1, 0x10, 0x10, 0x00, 0x00}, {0x1010}},            // mov eax, [0x1010]
        {{0x68, 0x20, 0x10, 0x00, 0x00}, {0x1020}},            // push 0x1020
        {{0xE8, 0x00, 0x00, 0x00, 0x00}, {0x1005}},            // call next
        {{0xD1, 0xE0}, {1}},                                   // shl eax, 1
        {{0xC1, 0xE0, 0x04}, {4}},                             // shl eax, 4
        {{0xD3, 0xE0}, {}},                                    // shl eax, cl
    };
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16, 0), L"x.bin", L"");
    const auto context = CodeContext::Create(ARCH_X86, false, file, nullptr);
    for (const Case& c : cases) {
        std::vector<OperandReference> refs;
        context->GetReferences(c.bytes.data(), c.bytes.size(), 0x1000, refs);
        std::vector<std::uint64_t> values;
        for (const OperandReference& r : refs)
            values.push_back(r.va);
        EXPECT_EQ(values, c.values) << "first byte " << std::hex << int(c.bytes[0]);
    }
}

// Each architecture's no-operation bytes decode, in that architecture and
// byte order, as one whole instruction that does nothing.
TEST(NopPattern, DecodesAsANoOperationOfEachArchitecture)
{
    struct Case {
        int architecture;
        bool bigEndian;
        const wchar_t* text;
    };
    const Case cases[] = {
        {ARCH_X86, false, L"nop"},           {ARCH_AMD64, false, L"nop"},
        {ARCH_ARM, false, L"mov r0, r0"},    {ARCH_ARM, true, L"mov r0, r0"},
        {ARCH_ARM_THUMB, false, L"mov r8, r8"}, {ARCH_ARM64, false, L"nop"},
        {ARCH_MIPS, false, L"nop"},          {ARCH_MIPS, true, L"nop"},
        {ARCH_MIPS64, true, L"nop"},         {ARCH_PPC, true, L"nop"},
        {ARCH_PPC64, false, L"nop"},         {ARCH_SPARC, true, L"nop"},
        {ARCH_M68K, true, L"nop"},           {ARCH_S390, true, L"nopr %r7"},
    };
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(16, 0), L"x.bin", L"");
    for (const Case& c : cases) {
        SCOPED_TRACE(GetArchitectureName(c.architecture) + (c.bigEndian ? " big-endian" : ""));
        auto context = CodeContext::Create(c.architecture, c.bigEndian, file, nullptr);
        ASSERT_EQ(context->GetArchitecture(), c.architecture);
        const std::vector<std::uint8_t> nop = context->GetNopPattern();
        ASSERT_FALSE(nop.empty());
        DecodedInstruction decoded;
        ASSERT_TRUE(context->Decode(nop.data(), nop.size(), 0x1000, decoded));
        EXPECT_EQ(decoded.length, nop.size());
        std::vector<Instruction::InstructionToken> tokens;
        context->Tokenize(nop.data(), nop.size(), 0x1000, true, tokens);
        std::wstring text;
        for (const auto& token : tokens)
            text += token.text;
        EXPECT_EQ(text, c.text);
    }
    // A file without code has no pattern, and the component says so too.
    EXPECT_TRUE(CodeContext::Create(ARCH_NONE, false, file, nullptr)->GetNopPattern().empty());
    auto analysis = std::make_shared<Analysis>(file, nullptr);
    analysis->SetOptionInt("architecture_force", ARCH_AMD64, true);
    analysis->Run();
    ASSERT_TRUE(analysis->GetAnnotation<Assembly>());
    EXPECT_EQ(analysis->GetAnnotation<Assembly>()->GetNopPattern(), std::vector<std::uint8_t>{0x90});
}

} // namespace magicmask_test
