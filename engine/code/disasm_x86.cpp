// x86 and x86-64 instructions through Zydis: classification for the code
// analysis, tokens for the listings, references, encoding and details.
#include "engine/code/codecontext.h"

#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstring>

namespace zefra {

namespace {

// Wraps the Zydis decoder and formatter for 32-bit and 64-bit code behind the CodeContext
// interface. Decode, the lookup for the code walk, turns bytes into a DecodedInstruction: it scans
// the visible operands, then derives type, control flow and traits. Tokenize, GetReferences,
// GetEncodingParts, GetOffsetMask and GetDetails each decode the bytes afresh, so no call depends
// on an earlier one. They stay consistent through shared helpers: EachReference backs both
// GetReferences and noReferences, and OffsetMask both GetOffsetMask and noOffsets. The decoder and
// formatters set up in the constructor are the state these const methods share. kNone stands for
// no address and doubles as the full 64-bit mask.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Maps a width in bits to a trait level by rounding up to the next class: 8 gives 0, 16 gives 1,
// 32 gives 2, and anything wider gives 3, so a 128-bit vector access ranks with a 64-bit one.
std::uint8_t SizeLevel(unsigned bits)
{
    return bits <= 8 ? 0 : bits <= 16 ? 1 : bits <= 32 ? 2 : 3;
}

// Records a trait row with its level, keeping one entry per row. A repeated row raises the stored
// level and never lowers it: a row at 1 that is added again at 3 ends at 3, and added again at 0
// stays as it is.
void AddTrait(DecodedInstruction& d, std::uint8_t row, std::uint8_t level)
{
    for (unsigned i = 0; i < d.traitCount; ++i) {
        if (d.traits[i].row == row) {
            if (level > d.traits[i].level)
                d.traits[i].level = level;
            return;
        }
    }
    // There are three slots, and a fourth distinct row is dropped without notice. The order of
    // calls in Decode is therefore a priority: "add dword ptr [rax], 0x12345" fills the slots with
    // rows 1, 2 and 3, and rows tested later would find no room.
    if (d.traitCount < 3)
        d.traits[d.traitCount++] = {row, level};
}

// Picks the INSN_ type in two passes, mnemonic first and Zydis category second. A mnemonic named
// in the first switch wins over its category, so a new special case belongs there. hasMemory must
// already be known, which is why Decode calls this after its operand loop.
std::uint8_t TypeOf(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops, bool hasMemory)
{
    switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_ADD: case ZYDIS_MNEMONIC_ADC: case ZYDIS_MNEMONIC_INC: case ZYDIS_MNEMONIC_XADD:
    case ZYDIS_MNEMONIC_ADCX: case ZYDIS_MNEMONIC_ADOX:
        return INSN_ADD;
    case ZYDIS_MNEMONIC_SUB: case ZYDIS_MNEMONIC_SBB: case ZYDIS_MNEMONIC_DEC: case ZYDIS_MNEMONIC_NEG:
        return INSN_SUB;
    case ZYDIS_MNEMONIC_MUL: case ZYDIS_MNEMONIC_IMUL: case ZYDIS_MNEMONIC_MULX:
        return INSN_MUL;
    case ZYDIS_MNEMONIC_DIV: case ZYDIS_MNEMONIC_IDIV:
        return INSN_DIV;
    case ZYDIS_MNEMONIC_SHL: case ZYDIS_MNEMONIC_ROL: case ZYDIS_MNEMONIC_RCL:
    case ZYDIS_MNEMONIC_SHLD: case ZYDIS_MNEMONIC_SHLX:
        return INSN_SHL;
    case ZYDIS_MNEMONIC_SHR: case ZYDIS_MNEMONIC_SAR: case ZYDIS_MNEMONIC_ROR: case ZYDIS_MNEMONIC_RCR:
    case ZYDIS_MNEMONIC_SHRD: case ZYDIS_MNEMONIC_SHRX: case ZYDIS_MNEMONIC_SARX: case ZYDIS_MNEMONIC_RORX:
        return INSN_SHR;
    case ZYDIS_MNEMONIC_XOR:
        return INSN_XOR;
    case ZYDIS_MNEMONIC_AND: case ZYDIS_MNEMONIC_ANDN: case ZYDIS_MNEMONIC_NOT:
        return INSN_AND;
    case ZYDIS_MNEMONIC_OR:
        return INSN_OR;
    case ZYDIS_MNEMONIC_CMP: case ZYDIS_MNEMONIC_TEST: case ZYDIS_MNEMONIC_BT: case ZYDIS_MNEMONIC_CMPXCHG:
        return INSN_COMPARE;
    case ZYDIS_MNEMONIC_ENTER: case ZYDIS_MNEMONIC_LEAVE: case ZYDIS_MNEMONIC_PUSHFD: case ZYDIS_MNEMONIC_PUSHFQ:
    case ZYDIS_MNEMONIC_POPFD: case ZYDIS_MNEMONIC_POPFQ: case ZYDIS_MNEMONIC_PUSHA: case ZYDIS_MNEMONIC_POPA:
    case ZYDIS_MNEMONIC_PUSHAD: case ZYDIS_MNEMONIC_POPAD:
        return INSN_STACK;
    case ZYDIS_MNEMONIC_INT3: case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_UD0: case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2: case ZYDIS_MNEMONIC_INT: case ZYDIS_MNEMONIC_INT1: case ZYDIS_MNEMONIC_INTO:
        return INSN_PRIVILEGED;
    default:
        break;
    }
    // The remaining instructions are sorted by category. Decode tests the jump, conditional jump
    // and call types given here again when it marks indirect branches, so moving one of these
    // categories to another type also changes that flag.
    switch (insn.meta.category) {
    case ZYDIS_CATEGORY_UNCOND_BR: return INSN_JUMP;
    case ZYDIS_CATEGORY_COND_BR: return INSN_CJUMP;
    case ZYDIS_CATEGORY_CALL: return INSN_CALL;
    case ZYDIS_CATEGORY_RET: case ZYDIS_CATEGORY_SYSRET: return INSN_RET;
    case ZYDIS_CATEGORY_PUSH: return INSN_PUSH;
    case ZYDIS_CATEGORY_POP: return INSN_POP;
    case ZYDIS_CATEGORY_NOP: case ZYDIS_CATEGORY_WIDENOP: return INSN_NOP;
    case ZYDIS_CATEGORY_X87_ALU: case ZYDIS_CATEGORY_FCMOV: return INSN_FPU;
    case ZYDIS_CATEGORY_MMX: case ZYDIS_CATEGORY_SSE: case ZYDIS_CATEGORY_AVX: case ZYDIS_CATEGORY_AVX2:
    case ZYDIS_CATEGORY_AVX512: case ZYDIS_CATEGORY_AVX2GATHER: case ZYDIS_CATEGORY_FMA4: case ZYDIS_CATEGORY_VFMA:
    case ZYDIS_CATEGORY_AMD3DNOW: case ZYDIS_CATEGORY_BROADCAST: case ZYDIS_CATEGORY_BLEND:
    case ZYDIS_CATEGORY_LOGICAL_FP: case ZYDIS_CATEGORY_STTNI: case ZYDIS_CATEGORY_GATHER:
    case ZYDIS_CATEGORY_SCATTER: case ZYDIS_CATEGORY_XOP: case ZYDIS_CATEGORY_AES: case ZYDIS_CATEGORY_SHA:
    case ZYDIS_CATEGORY_PCLMULQDQ: case ZYDIS_CATEGORY_VAES: case ZYDIS_CATEGORY_VPCLMULQDQ: case ZYDIS_CATEGORY_GFNI:
        return INSN_SIMD;
    case ZYDIS_CATEGORY_STRINGOP: case ZYDIS_CATEGORY_IOSTRINGOP: return INSN_STRING;
    case ZYDIS_CATEGORY_SYSTEM: case ZYDIS_CATEGORY_INTERRUPT: case ZYDIS_CATEGORY_SYSCALL: case ZYDIS_CATEGORY_IO:
    case ZYDIS_CATEGORY_VTX: case ZYDIS_CATEGORY_SGX:
        return INSN_PRIVILEGED;
    case ZYDIS_CATEGORY_DATAXFER: case ZYDIS_CATEGORY_CMOV: case ZYDIS_CATEGORY_CONVERT:
    case ZYDIS_CATEGORY_MISC: case ZYDIS_CATEGORY_SETCC: case ZYDIS_CATEGORY_SEMAPHORE:
        // The same mnemonic can land on either side: "mov eax, [rbx]" accesses memory and is
        // INSN_MEMORY, "mov eax, ebx" is INSN_MOVE. An lea computes an address without touching
        // memory and counts as a move even with brackets in its text.
        return hasMemory && insn.mnemonic != ZYDIS_MNEMONIC_LEA ? INSN_MEMORY : INSN_MOVE;
    default:
        break;
    }
    (void)ops;
    // The last resort for categories not listed above: the privileged attribute of the decoded
    // instruction decides, and what is left becomes INSN_OTHER.
    return insn.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED ? INSN_PRIVILEGED : INSN_OTHER;
}

// The moves that 32-bit assemblers write as alignment filler between code:
// "lea esi, [esi+0]" and "lea edi, [edi+0]" (with or without a SIB byte and
// an 8 or 32-bit displacement of 0) and "mov esi, esi". "mov edi, edi" is
// left out: it opens hot-patchable functions. In 64-bit code these forms
// clear the register's upper half: they are never filler there.
bool IsFillerMove(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops)
{
    // Both accepted forms have exactly two visible operands with a register first. Checking this
    // up front also makes the reads of ops[0] and ops[1] below valid, since no more than the
    // visible operands are sure to be decoded.
    if (insn.operand_count_visible != 2 || ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER)
        return false;
    const ZydisRegister reg = ops[0].reg.value;
    // The base must be the destination itself, with no index and a displacement of 0, so the
    // register keeps its value. "lea esi, [esi+4]" changes esi and "lea esi, [edi]" copies another
    // register, and neither passes.
    if (insn.mnemonic == ZYDIS_MNEMONIC_LEA)
        return (reg == ZYDIS_REGISTER_ESI || reg == ZYDIS_REGISTER_EDI) && ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
               ops[1].mem.base == reg && ops[1].mem.index == ZYDIS_REGISTER_NONE && ops[1].mem.disp.value == 0;
    return insn.mnemonic == ZYDIS_MNEMONIC_MOV && reg == ZYDIS_REGISTER_ESI &&
           ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[1].reg.value == reg;
}

// The AVX-512 integer compares with a predicate ("vpcmpub k1, ymm2, [rdi],
// 0x04") are written with the predicate in the name ("vpcmpnequb k1, ymm2,
// [rdi]"), as objdump writes them; the predicates without a name of their
// own (3, always false, and 7, always true) stay operands.
void NameComparePredicate(const ZydisDecodedInstruction& insn, std::vector<Instruction::InstructionToken>& tokens,
                          std::size_t first)
{
    switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_VPCMPB: case ZYDIS_MNEMONIC_VPCMPW: case ZYDIS_MNEMONIC_VPCMPD: case ZYDIS_MNEMONIC_VPCMPQ:
    case ZYDIS_MNEMONIC_VPCMPUB: case ZYDIS_MNEMONIC_VPCMPUW: case ZYDIS_MNEMONIC_VPCMPUD: case ZYDIS_MNEMONIC_VPCMPUQ:
        break;
    default:
        return;
    }
    // Indexed by the predicate value of the immediate. A null entry marks a predicate that stays
    // an operand.
    static const wchar_t* const predicates[] = {L"eq", L"lt", L"le", nullptr, L"neq", L"nlt", L"nle", nullptr};
    // Tests run from cheap to specific, and the range test must precede the table lookup, since
    // the table has eight entries. The predicate has to be the last token. A prefix token in front
    // of the mnemonic also ends the attempt, because tokens[first] is then not the mnemonic.
    if (tokens.size() <= first + 1 || tokens[first].kind != TOKEN_MNEMONIC || tokens.back().kind != TOKEN_IMMEDIATE ||
        tokens.back().value >= 8 || !predicates[tokens.back().value])
        return;
    std::wstring& mnemonic = tokens[first].text;
    if (mnemonic.rfind(L"vpcmp", 0) != 0)
        return;
    // Position 5 is just past "vpcmp", so the element suffix stays at the end: "vpcmpub" with
    // predicate 4 becomes "vpcmp" + "neq" + "ub", that is "vpcmpnequb".
    mnemonic.insert(5, predicates[tokens.back().value]);
    tokens.pop_back();
    // With the immediate gone, the comma and blank before it would trail the line. Tokenize gives
    // both the kind TOKEN_SEPARATOR, which this loop relies on. It stops at the mnemonic even if
    // nothing else is left.
    while (tokens.size() > first + 1 && tokens.back().kind == TOKEN_SEPARATOR)
        tokens.pop_back();
}

// Whether the instruction's one visible operand is a memory access
// ("dec [rbx]", "push [rax+8]", "sete [rcx]"): no other operand gives its
// width, which the listing then names ("dec qword ptr [rbx]").
bool SoleMemoryOperand(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops)
{
    return insn.operand_count_visible == 1 && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
           ops[0].mem.type == ZYDIS_MEMOP_TYPE_MEM;
}

// The instructions with a form whose visible operands hold a constant no
// field of the encoding carries: the rotates and shifts by 1.
bool ImpliesConstant(ZydisMnemonic mnemonic)
{
    // The answer is by mnemonic, not by form, so "shl eax, cl" also gets true. That costs one
    // operand decode and yields no reference, since its count is a register.
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_ROL: case ZYDIS_MNEMONIC_ROR: case ZYDIS_MNEMONIC_RCL: case ZYDIS_MNEMONIC_RCR:
    case ZYDIS_MNEMONIC_SHL: case ZYDIS_MNEMONIC_SHR: case ZYDIS_MNEMONIC_SAR:
        return true;
    default:
        return false;
    }
}

// The CodeContext for x86, one object per machine mode. The public methods take raw bytes and an
// address, and report undecodable input as false, as an error token or by adding nothing. The
// private helpers hold the rules on references and offsets that several of these methods must
// agree on.
class X86Context : public CodeContext {
public:
    // Prepares one decoder for the chosen mode and four formatters. The stack width has to match
    // the machine mode, as it decides the size of implicit stack operands.
    explicit X86Context(bool is64) : m_is64(is64)
    {
        ZydisDecoderInit(&m_decoder, is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         is64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
        // The index combines two choices: odd entries print decimal numbers, and entries 2 and 3
        // spell out operand sizes. Tokenize computes the same index, so both places must change
        // together. Decimal listing of an instruction whose one operand is memory, for example,
        // uses 1 + 2 = 3.
        for (int i = 0; i < 4; ++i) {
            ZydisFormatter& f = m_formatter[i];
            ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_INTEL);
            ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_FORCE_SEGMENT, ZYAN_FALSE);
            ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_FALSE);
            if (i >= 2)
                ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE);
            if (i % 2 == 1) {
                ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_ADDR_BASE, ZYDIS_NUMERIC_BASE_DEC);
                ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_DISP_BASE, ZYDIS_NUMERIC_BASE_DEC);
                ZydisFormatterSetProperty(&f, ZYDIS_FORMATTER_PROP_IMM_BASE, ZYDIS_NUMERIC_BASE_DEC);
            }
        }
    }

    int GetArchitecture() const override { return m_is64 ? 2 : 1; }
    unsigned GetPointerWidth() const override { return m_is64 ? 8 : 4; }
    unsigned GetMaxLength() const override { return ZYDIS_MAX_INSTRUCTION_LENGTH; }
    // x86 instructions can start at any byte.
    unsigned GetAlignment() const override { return 1; }
    // 0x90 is the one-byte nop, so a gap of any length can be filled by repeating the pattern.
    std::vector<std::uint8_t> GetNopPattern() const override { return {0x90}; }
    // Passes the run on to the x86 search together with the mode of this context, which the caller
    // does not supply.
    bool FindJumpTable(const std::vector<RunInstruction>& run, std::uint64_t gotVa, JumpTable& table) const override
    {
        return FindX86JumpTable(m_is64, run, gotVa, table);
    }

    // Decodes the instruction with its visible and hidden operands. The ops array must have room
    // for ZYDIS_MAX_OPERAND_COUNT entries, more than Visible needs. Null or empty input fails
    // before Zydis is called. Tokenize and GetDetails use this one: the formatter is handed the
    // full operand array, and the register lists include implicit registers.
    bool Full(const std::uint8_t* bytes, std::size_t n, ZydisDecodedInstruction& insn,
              ZydisDecodedOperand* ops) const
    {
        if (!bytes || !n)
            return false;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, bytes, n, &insn, ops)))
            return false;
        // The long no-operation forms (0f 1f /0 and the other reserved ones)
        // name a register operand the encoding does not use: the operand
        // shown is the memory one alone, as the processor manuals write it.
        if (insn.mnemonic == ZYDIS_MNEMONIC_NOP && insn.operand_count_visible > 1)
            insn.operand_count_visible = 1;
        return true;
    }

    // As Full, but decodes the visible operands only (ops[0, visible)):
    // what the summary of an instruction reads. The hidden ones (the stack
    // pointer of a push, the flags) cost as much to decode again and are
    // never looked at; the code walk decodes every instruction this way.
    bool Visible(const std::uint8_t* bytes, std::size_t n, ZydisDecodedInstruction& insn,
                 ZydisDecodedOperand* ops) const
    {
        if (!bytes || !n)
            return false;
        // The context carries what the first decoding step learned to the second one, so both
        // calls must use the same decoder, context and instruction.
        ZydisDecoderContext context;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&m_decoder, &context, bytes, n, &insn)))
            return false;
        // This sits between the two steps on purpose: the lowered count is what the next call is
        // given, so the unused register operand is not even decoded.
        if (insn.mnemonic == ZYDIS_MNEMONIC_NOP && insn.operand_count_visible > 1)
            insn.operand_count_visible = 1; // as Full shows it
        return ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&m_decoder, &context, &insn, ops, insn.operand_count_visible));
    }

    // Fills the summary of one instruction at address va. The operand loop gathers addresses,
    // constants and traits, and the steps after it build on each other: type, then control flow,
    // then padding, then the indirect and privileged traits that read those results. The address
    // matters because relative operands count from the end of the instruction.
    bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, DecodedInstruction& d,
                std::uint8_t) const override
    {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT_VISIBLE];
        // Clearing d before decoding means a failed call leaves a blank summary and nothing from
        // an earlier instruction. The kNone tests below also count on the address fields being
        // fresh.
        d = DecodedInstruction{};
        if (!Visible(bytes, n, insn, ops))
            return false;
        d.length = insn.length;
        bool hasMemory = false;
        unsigned valueCount = 0;
        for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            // The operand of an lea is of the AGEN type: an address is computed but nothing is
            // accessed. It must not set hasMemory or a read or write trait, though its address is
            // still recorded further down.
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type != ZYDIS_MEMOP_TYPE_AGEN) {
                hasMemory = true;
                if (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ)
                    AddTrait(d, 1, SizeLevel(op.size));
                // Tested apart from the read, because an operand can be both: "add dword ptr
                // [rax], 1" gets row 1 and row 2, each at level 2.
                if (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
                    AddTrait(d, 2, SizeLevel(op.size));
            }
            ZyanU64 abs = 0;
            // The address is known from the instruction alone when there is no index and no base
            // other than the instruction pointer. FS and GS operands are left out because they are
            // relative to a segment base that the bytes do not tell: gs:[0x28] is not address
            // 0x28.
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                (op.mem.base == ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_RIP ||
                 op.mem.base == ZYDIS_REGISTER_EIP) &&
                op.mem.index == ZYDIS_REGISTER_NONE && op.mem.segment != ZYDIS_REGISTER_FS &&
                op.mem.segment != ZYDIS_REGISTER_GS && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, va, &abs))) {
                // The first such operand wins and later ones do not overwrite it.
                if (d.memoryAddress == kNone) {
                    d.memoryAddress = abs;
                    d.memorySize = static_cast<std::uint8_t>(op.size / 8);
                }
                // For "jmp [rip+x]" this is the address of the slot that holds the destination,
                // not the destination. target stays kNone, and that marks the jump as indirect
                // below.
                if (i == 0 && d.firstOperand == kNone)
                    d.firstOperand = abs;
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.disp.has_displacement &&
                       op.mem.disp.value >= 0x1000 && valueCount < 2) {
                // A large displacement beside a register may be the address of a table: "mov eax,
                // [ebx*4+0x403000]" stores 0x403000. Displacements under 0x1000 are taken as
                // structure or stack offsets and skipped. The two slots of values are shared with
                // the immediates, filled in operand order.
                d.values[valueCount++] = static_cast<std::uint64_t>(op.mem.disp.value) &
                                         (m_is64 ? kNone : 0xFFFFFFFFull);
            } else if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                if (op.imm.is_relative) {
                    // The result is va plus the instruction length plus the encoded distance: a
                    // five-byte call at 0x401000 with distance 0x10 has the target 0x401015.
                    if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, va, &abs))) {
                        d.target = abs;
                        if (i == 0)
                            d.firstOperand = abs;
                    }
                } else {
                    // Cuts the 64-bit value to the operand width, so -1 in a 16-bit operand reads
                    // 0xFFFF. A width of 64 is handled apart because shifting a 64-bit one by 64
                    // is undefined in C++.
                    const std::uint64_t v = op.imm.value.u & (op.size >= 64 ? kNone : ((1ull << op.size) - 1));
                    // The level follows the size of the value, not of the operand: 0x1234 in a
                    // 32-bit operand gives row 3 level 1. It also passes the 0x1000 test below and
                    // is kept in values, while 0x200 gets the trait alone.
                    if (v >= 0x100)
                        AddTrait(d, 3, SizeLevel(v <= 0xFFFF ? 16 : v <= 0xFFFFFFFFull ? 32 : 64));
                    if (v >= 0x1000 && valueCount < 2)
                        d.values[valueCount++] = v;
                    if (i == 0 && (insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
                                   insn.meta.category == ZYDIS_CATEGORY_CALL))
                        d.firstOperand = v; // far pointer form
                }
            }
        }
        d.type = TypeOf(insn, ops, hasMemory);
        // Control flow comes from the category. A jump with no target known from its bytes has
        // isJump false and is marked indirect further down. Conditional branches leave
        // fallsThrough untouched, since execution can go on after them.
        switch (insn.meta.category) {
        case ZYDIS_CATEGORY_UNCOND_BR:
            d.controlFlow = true;
            d.fallsThrough = false;
            d.isJump = d.target != kNone;
            break;
        case ZYDIS_CATEGORY_COND_BR:
            d.controlFlow = true;
            d.isJump = d.target != kNone;
            break;
        case ZYDIS_CATEGORY_CALL:
            d.controlFlow = true;
            d.isCall = true;
            break;
        case ZYDIS_CATEGORY_RET:
        case ZYDIS_CATEGORY_SYSRET:
            d.controlFlow = true;
            d.fallsThrough = false;
            d.isReturn = true;
            break;
        default:
            break;
        }
        // Refines the result above by mnemonic. int3 ends the flow and is also padding, as it
        // commonly fills gaps between functions, while the ud forms and hlt end the flow without
        // being padding.
        switch (insn.mnemonic) {
        case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_UD0: case ZYDIS_MNEMONIC_UD1: case ZYDIS_MNEMONIC_UD2:
        case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD: case ZYDIS_MNEMONIC_IRETQ:
            d.controlFlow = true;
            d.fallsThrough = false;
            break;
        case ZYDIS_MNEMONIC_INT3:
            d.controlFlow = true;
            d.fallsThrough = false;
            d.padding = true;
            break;
        case ZYDIS_MNEMONIC_NOP:
            d.padding = true;
            break;
        default:
            d.padding = !m_is64 && IsFillerMove(insn, ops);
            break;
        }
        // Needs the type, the target and the return flag, so it has to follow all of the above.
        // "call rax" qualifies, and so does "call [rip+x]", whose destination is read from memory.
        // The type test keeps hlt and int3 out, as they end the flow without branching.
        if (d.controlFlow && !d.isReturn && d.target == kNone &&
            (d.type == INSN_JUMP || d.type == INSN_CJUMP || d.type == INSN_CALL)) {
            d.indirect = true;
            AddTrait(d, 4, 2);
        }
        // padding must be settled by now: it keeps runs of int3, which TypeOf classes as
        // privileged, from carrying this trait, while ud2 gets it.
        if (d.type == INSN_PRIVILEGED && !d.padding)
            AddTrait(d, 5, 3);
        // What the references and the function hashes would decode the
        // operands again for.
        bool refers = false;
        if (MayRefer(insn))
            EachReference(insn, ops, va, [&refers](const OperandReference&) { refers = true; });
        // True promises that GetReferences would add nothing for these bytes, so a caller can skip
        // that call. It holds because both go through MayRefer, the shortened nop and
        // EachReference. A change to one path must be made to the other.
        d.noReferences = !refers;
        // The same promise for GetOffsetMask: true means its mask would be 0. The answer depends
        // on what Va2Ea maps at this moment, since an immediate counts as an offset only when it
        // is a mapped address.
        d.noOffsets = OffsetMask(insn, ops) == 0;
        switch (insn.meta.isa_set) {
        case ZYDIS_ISA_SET_AES: case ZYDIS_ISA_SET_SHA: case ZYDIS_ISA_SET_PCLMULQDQ: case ZYDIS_ISA_SET_RDRAND:
        case ZYDIS_ISA_SET_RDSEED:
            AddTrait(d, 6, 3);
            break;
        default:
            if (insn.mnemonic == ZYDIS_MNEMONIC_CPUID || insn.mnemonic == ZYDIS_MNEMONIC_RDTSC)
                AddTrait(d, 6, 1);
            break;
        }
        return true;
    }

    // Appends the listing tokens of one instruction. The text comes from the Zydis formatter, but
    // the numeric values come from the decoded operands, since formatted text is not parsed back.
    // Bytes that do not decode or format give a single "(bad)" error token at va.
    void Tokenize(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool hex,
                  std::vector<Instruction::InstructionToken>& tokens, std::uint8_t) const override
    {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!Full(bytes, n, insn, ops)) {
            tokens.push_back({TOKEN_ERROR, va, L"(bad)"});
            return;
        }
        // The caller's vector may already hold tokens. Remembering the start lets the compare
        // renaming touch this instruction alone.
        const std::size_t first = tokens.size();
        // The formatter writes its tokens into this buffer and token points inside it, so the
        // buffer has to live until the loop below has read the last one.
        char buffer[512];
        const ZydisFormatterToken* token = nullptr;
        const ZydisFormatter& formatter = m_formatter[(hex ? 0 : 1) + (SoleMemoryOperand(insn, ops) ? 2 : 0)];
        if (!ZYAN_SUCCESS(ZydisFormatterTokenizeInstruction(&formatter, &insn, ops,
                                                           insn.operand_count_visible, buffer, sizeof buffer, va,
                                                           &token, nullptr))) {
            tokens.push_back({TOKEN_ERROR, va, L"(bad)"});
            return;
        }
        // Values of the operands in order, for the number tokens.
        std::vector<std::uint64_t> immediates, displacements;
        std::vector<std::uint64_t> addresses;
        // Collects the values in operand order into one queue per kind. The token loop takes the
        // next entry of the matching queue for each number it meets, so operands and tokens must
        // stay in the same order. An address relative to the instruction pointer enters both
        // addresses and displacements, which serves either way of printing it.
        for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            ZyanU64 abs = 0;
            if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                if (op.imm.is_relative && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, va, &abs)))
                    addresses.push_back(abs);
                else
                    immediates.push_back(op.imm.value.u & (op.size >= 64 || op.size == 0 ? kNone : ((1ull << op.size) - 1)));
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                // Unlike in Decode, FS and GS operands are not excluded: the listing shows the
                // number in any case, and its token needs a value.
                if ((op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP ||
                     (op.mem.base == ZYDIS_REGISTER_NONE && op.mem.index == ZYDIS_REGISTER_NONE)) &&
                    ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, va, &abs)))
                    addresses.push_back(abs);
                if (op.mem.disp.has_displacement)
                    displacements.push_back(static_cast<std::uint64_t>(op.mem.disp.value));
            }
        }
        std::size_t nextImm = 0, nextDisp = 0, nextAddr = 0;
        bool lastWasMinus = false;
        for (;;) {
            ZydisTokenType type = 0;
            ZyanConstCharPointer text = nullptr;
            if (!ZYAN_SUCCESS(ZydisFormatterTokenGetValue(token, &type, &text)))
                break;
            std::wstring w;
            for (const char* p = text; *p; ++p)
                w.push_back(static_cast<unsigned char>(*p));
            Instruction::InstructionToken t;
            t.text = w;
            switch (type) {
            case ZYDIS_TOKEN_WHITESPACE: t.kind = TOKEN_SEPARATOR; break;
            // A comma separates operands and counts as a separator, like a blank. Other
            // delimiters, such as the plus inside brackets, are operators.
            case ZYDIS_TOKEN_DELIMITER: t.kind = w.find(L',') != std::wstring::npos ? TOKEN_SEPARATOR : TOKEN_OPERATOR; break;
            case ZYDIS_TOKEN_PARENTHESIS_OPEN: t.kind = TOKEN_OPEN; break;
            case ZYDIS_TOKEN_PARENTHESIS_CLOSE: t.kind = TOKEN_CLOSE; break;
            case ZYDIS_TOKEN_PREFIX: t.kind = TOKEN_PREFIX; break;
            case ZYDIS_TOKEN_MNEMONIC: t.kind = TOKEN_MNEMONIC; t.value = va; break;
            case ZYDIS_TOKEN_REGISTER: t.kind = TOKEN_REGISTER; break;
            case ZYDIS_TOKEN_ADDRESS_ABS:
            case ZYDIS_TOKEN_ADDRESS_REL:
                t.kind = TOKEN_ADDRESS;
                // An exhausted queue gives 0 and is not read past its end. The displacement and
                // immediate cases do the same.
                t.value = nextAddr < addresses.size() ? addresses[nextAddr++] : 0;
                break;
            case ZYDIS_TOKEN_DISPLACEMENT: {
                // The sign can stand in the token before. In "[rbp-0x10]" the stored value is
                // 0xFFFFFFFFFFFFFFF0, and after a "-" token the value becomes the magnitude 0x10,
                // matching the text. "[rax+0x2000]" keeps 0x2000 and, being at least 0x1000, is
                // marked as a possible address. A subtracted number is never marked so. Negating
                // by 0 - v on the unsigned value is defined even for the most negative number.
                const std::uint64_t v = nextDisp < displacements.size() ? displacements[nextDisp++] : 0;
                const std::uint64_t magnitude = static_cast<std::int64_t>(v) < 0 ? 0 - v : v;
                t.value = lastWasMinus ? magnitude : v;
                t.kind = magnitude >= 0x1000 && !lastWasMinus ? TOKEN_NUMBER_ADDRESS : TOKEN_NUMBER;
                break;
            }
            case ZYDIS_TOKEN_IMMEDIATE:
                t.kind = TOKEN_IMMEDIATE;
                t.value = nextImm < immediates.size() ? immediates[nextImm++] : 0;
                break;
            case ZYDIS_TOKEN_TYPECAST: t.kind = TOKEN_CAST; break;
            case ZYDIS_TOKEN_DECORATOR: t.kind = TOKEN_DECORATOR; break;
            case ZYDIS_TOKEN_SYMBOL: t.kind = TOKEN_SYMBOL; break;
            default: t.kind = TOKEN_OPERATOR; break;
            }
            // Refreshed for each token, so a minus affects only the token directly after it.
            lastWasMinus = type == ZYDIS_TOKEN_DELIMITER && w == L"-";
            tokens.push_back(std::move(t));
            if (!ZYAN_SUCCESS(ZydisFormatterTokenNext(&token)))
                break;
        }
        // Runs last because it needs the finished tokens: the value of the final immediate selects
        // the name.
        NameComparePredicate(insn, tokens, first);
    }

    void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                       std::vector<OperandReference>& refs, std::uint8_t) const override
    {
        // References come from the operands as written: the hidden ones
        // (flags, implicit registers) are not decoded. Every reference is
        // an immediate or a displacement: an instruction that encodes
        // neither (most of them) has its operands left undecoded, unless
        // its operands name a constant the encoding implies (the 1 of
        // "shl eax, 1").
        if (!bytes || !n)
            return;
        ZydisDecoderContext context;
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT_VISIBLE];
        // MayRefer needs just the fields of the first decoding step, so most instructions return
        // here before any operand is decoded. Failure and no references look alike to the caller:
        // refs is left as it was.
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&m_decoder, &context, bytes, n, &insn)) || !MayRefer(insn))
            return;
        if (insn.mnemonic == ZYDIS_MNEMONIC_NOP && insn.operand_count_visible > 1)
            insn.operand_count_visible = 1; // as Full shows it
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&m_decoder, &context, &insn, ops, insn.operand_count_visible)))
            return;
        EachReference(insn, ops, va, [&refs](const OperandReference& r) { refs.push_back(r); });
    }

    // Appends the fields of the encoding in byte order, each with its size, kind, name and role.
    // In "mov rax, [rip+x]", bytes 48 8B 05 and four more, the parts are REX, opcode, ModRM with
    // register bits in both half-bytes, and a displacement with the offset role.
    bool GetEncodingParts(const std::uint8_t* bytes, std::size_t n, std::uint64_t,
                          std::vector<Instruction::EncodingPart>& parts, std::uint8_t) const override
    {
        // The operands the fields name are the visible ones: hidden
        // operands (the flags, implicit registers) have no field of their
        // own and never an absolute address, so they are not decoded.
        if (!bytes || !n)
            return false;
        ZydisDecoderContext context;
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT_VISIBLE];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&m_decoder, &context, bytes, n, &insn)) ||
            !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&m_decoder, &context, &insn, ops, insn.operand_count_visible)))
            return false;
        ZydisInstructionSegments segments;
        if (!ZYAN_SUCCESS(ZydisGetInstructionSegments(&insn, &segments)))
            return false;
        // Which operands the fields name, for the roles of the parts.
        bool regInModrm = false, rmIsRegister = false, regInOpcode = false, absoluteMemory = false;
        // The encoding of an operand tells which field names it. Memory operands in the rm field
        // do not set rmIsRegister: their base register is worked out from the raw ModRM bits
        // below. The absolute address test is separate, as it concerns the displacement and not a
        // register field.
        for (ZyanU8 k = 0; k < insn.operand_count_visible; ++k) {
            const ZydisDecodedOperand& op = ops[k];
            if (op.encoding == ZYDIS_OPERAND_ENCODING_MODRM_REG)
                regInModrm = true;
            else if (op.encoding == ZYDIS_OPERAND_ENCODING_MODRM_RM && op.type == ZYDIS_OPERAND_TYPE_REGISTER)
                rmIsRegister = true;
            else if (op.encoding == ZYDIS_OPERAND_ENCODING_OPCODE)
                regInOpcode = true;
            if (IsAbsoluteMemory(op))
                absoluteMemory = true;
        }
        // A memory operand's base register sits in the rm field unless a SIB
        // byte follows (rm 4) or the operand is a bare 32-bit offset (mod 0,
        // rm 5).
        const bool rmIsBase = (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) && insn.raw.modrm.mod != 3 &&
                              insn.raw.modrm.rm != 4 && !(insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 5);
        bool immediateSeen = false;
        for (ZyanU8 i = 0; i < segments.count; ++i) {
            const auto& s = segments.segments[i];
            Instruction::EncodingPart p;
            p.size = s.size;
            switch (s.type) {
            case ZYDIS_INSTR_SEGMENT_PREFIXES: p.kind = 0; p.name = "prefixes"; break;
            case ZYDIS_INSTR_SEGMENT_REX:
                p.kind = 4;
                p.name = "REX";
                // W R X B: the low half-byte widens the register numbers.
                p.role = Instruction::ROLE_REGISTER;
                // registerNibbles is a bit mask over the half-bytes of the part's register byte: 1
                // is the low half, 3 is both.
                p.registerNibbles = 1;
                break;
            case ZYDIS_INSTR_SEGMENT_XOP: p.kind = 4; p.name = "XOP"; break;
            case ZYDIS_INSTR_SEGMENT_VEX: p.kind = 4; p.name = "VEX"; break;
            case ZYDIS_INSTR_SEGMENT_EVEX: p.kind = 4; p.name = "EVEX"; break;
            case ZYDIS_INSTR_SEGMENT_MVEX: p.kind = 4; p.name = "MVEX"; break;
            case ZYDIS_INSTR_SEGMENT_OPCODE:
                p.kind = 1;
                p.name = "opcode";
                // push 50+r, mov B8+r...: the register is in the low bits of
                // the last opcode byte.
                if (regInOpcode) {
                    p.role = Instruction::ROLE_REGISTER;
                    p.registerNibbles = 1;
                }
                break;
            case ZYDIS_INSTR_SEGMENT_MODRM:
                p.kind = 2;
                p.name = "ModRM";
                // mod(2) reg(3) rm(3): reg spans both half-bytes, rm is in
                // the low one. A reg field that extends the opcode is kept.
                if (regInModrm) {
                    p.role = Instruction::ROLE_REGISTER;
                    p.registerNibbles = 3;
                } else if (rmIsRegister || rmIsBase) {
                    p.role = Instruction::ROLE_REGISTER;
                    p.registerNibbles = 1;
                }
                break;
            case ZYDIS_INSTR_SEGMENT_SIB:
                p.kind = 3;
                p.name = "SIB";
                p.role = Instruction::ROLE_REGISTER;
                // The index field spans both half-bytes and the base lies in the low one, as reg
                // and rm do in ModRM.
                p.registerNibbles = 3;
                break;
            case ZYDIS_INSTR_SEGMENT_DISPLACEMENT:
                p.kind = 5;
                p.name = "displacement";
                p.role = absoluteMemory ? Instruction::ROLE_OFFSET : Instruction::ROLE_DISPLACEMENT;
                break;
            case ZYDIS_INSTR_SEGMENT_IMMEDIATE:
                // An encoding can hold two immediates, as "enter 0x10, 0" does: a 16-bit one and
                // then an 8-bit one. The flag gives the second its own kind and makes
                // ImmediateRole look at the raw immediate with index 1.
                p.kind = immediateSeen ? 7 : 6;
                p.name = immediateSeen ? "second immediate" : "immediate";
                p.role = ImmediateRole(insn, immediateSeen ? 1 : 0);
                immediateSeen = true;
                break;
            default: p.kind = 9; p.name = "other"; break;
            }
            parts.push_back(std::move(p));
        }
        return !parts.empty();
    }

    // Sets bit i of mask when byte i of the instruction belongs to an address or a branch
    // distance. A near call, E8 and four bytes, gives 0x1E, bits 1 to 4. The result is false only
    // when decoding fails: an instruction without offsets returns true with a mask of 0.
    bool GetOffsetMask(const std::uint8_t* bytes, std::size_t n, std::uint64_t, std::uint32_t& mask,
                       std::uint8_t) const override
    {
        // The parts GetEncodingParts makes offsets, from the fields alone:
        // the operands are decoded only to see whether a displacement is
        // an absolute address.
        mask = 0;
        if (!bytes || !n)
            return false;
        ZydisDecoderContext context;
        ZydisDecodedInstruction insn;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&m_decoder, &context, bytes, n, &insn)))
            return false;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT_VISIBLE];
        // Without a displacement ops stays uninitialised. That is sound only because OffsetMask
        // does not read ops when raw.disp.size is 0, and this condition must stay in step with
        // that one.
        if (insn.raw.disp.size &&
            !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&m_decoder, &context, &insn, ops, insn.operand_count_visible)))
            return false;
        mask = OffsetMask(insn, ops);
        return true;
    }

    // Appends name and value pairs that describe one instruction for display. The register and
    // flag entries appear only when they have something to list.
    bool GetDetails(const std::uint8_t* bytes, std::size_t n, std::uint64_t,
                    std::vector<std::pair<std::string, std::string>>& details, std::uint8_t) const override
    {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!Full(bytes, n, insn, ops))
            return false;
        auto str = [](const char* s) { return std::string(s ? s : ""); };
        details.emplace_back("Mnemonic", str(ZydisMnemonicGetString(insn.mnemonic)));
        details.emplace_back("Category", str(ZydisCategoryGetString(insn.meta.category)));
        details.emplace_back("ISA set", str(ZydisISASetGetString(insn.meta.isa_set)));
        details.emplace_back("ISA extension", str(ZydisISAExtGetString(insn.meta.isa_ext)));
        details.emplace_back("Operand width", std::to_string(insn.operand_width));
        details.emplace_back("Address width", std::to_string(insn.address_width));
        details.emplace_back("Length", std::to_string(insn.length));
        std::string read, written;
        // Runs over operand_count, hidden operands included, so the stack pointer of a push and
        // the flags register show up in the lists.
        for (unsigned i = 0; i < insn.operand_count; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            auto add = [&](ZydisRegister r) {
                if (r == ZYDIS_REGISTER_NONE)
                    return;
                std::string name = str(ZydisRegisterGetString(r));
                // Base and index registers count as read even if the memory is written: "mov
                // [rax], ecx" reads rax and ecx. A register that is both read and written enters
                // both lists, and one named by two operands is listed once for each.
                if (op.type == ZYDIS_OPERAND_TYPE_MEMORY || (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ))
                    read += (read.empty() ? "" : ", ") + name;
                if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                    written += (written.empty() ? "" : ", ") + name;
            };
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER)
                add(op.reg.value);
            else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                add(op.mem.base);
                add(op.mem.index);
            }
        }
        if (!read.empty())
            details.emplace_back("Registers read", read);
        if (!written.empty())
            details.emplace_back("Registers written", written);
        if (insn.cpu_flags) {
            // The position in the table is the bit number in the flags register, and the empty
            // names are reserved bits that are passed over. A mask of 0x41 has bits 0 and 6 and
            // prints "CF ZF".
            static const char* const names[] = {"CF", "", "PF", "", "AF", "", "ZF", "SF", "TF", "IF", "DF", "OF"};
            auto flagText = [&](ZyanU32 mask) {
                std::string out;
                for (unsigned b = 0; b < 12; ++b)
                    if ((mask & (1u << b)) && names[b][0])
                        out += (out.empty() ? "" : " ") + std::string(names[b]);
                return out;
            };
            const std::string tested = flagText(insn.cpu_flags->tested);
            // Flags that are forced to 0 or 1 or left undefined count as modified too, because
            // their earlier value does not survive the instruction.
            const std::string modified =
                flagText(insn.cpu_flags->modified | insn.cpu_flags->set_0 | insn.cpu_flags->set_1 | insn.cpu_flags->undefined);
            if (!tested.empty())
                details.emplace_back("Flags tested", tested);
            if (!modified.empty())
                details.emplace_back("Flags modified", modified);
        }
        return true;
    }

private:
    // Whether the operands may refer to anything: every reference is an
    // immediate or a displacement, or a constant the encoding implies.
    static bool MayRefer(const ZydisDecodedInstruction& insn)
    {
        // Looking at the first immediate is enough, since a second one comes only after a first.
        // The raw sizes are known after the first decoding step, so no operands are needed for
        // this answer.
        return insn.raw.disp.size || insn.raw.imm[0].size || ImpliesConstant(insn.mnemonic);
    }

    // Calls add with each reference of the visible operands ops, as
    // GetReferences gives them.
    template <typename Add>
    void EachReference(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops, std::uint64_t va,
                       Add&& add) const
    {
        // In a branch or call, an immediate that is not relative is itself a code address, and
        // gets flag 4 like the relative targets.
        const bool branch = insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
                            insn.meta.category == ZYDIS_CATEGORY_COND_BR || insn.meta.category == ZYDIS_CATEGORY_CALL;
        for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            ZyanU64 abs = 0;
            if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                // Flag 4 marks a code target, 1 a read and 2 a write. Immediates are passed on
                // whatever their size, so "shl eax, 1" reports the value 1 with flags 0, and
                // telling constants from addresses is left to the receiver.
                if (op.imm.is_relative) {
                    if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, va, &abs)))
                        add(OperandReference{abs, 0, 4});
                } else {
                    const std::uint64_t v = op.imm.value.u & (op.size >= 64 || op.size == 0 ? kNone : ((1ull << op.size) - 1));
                    add(OperandReference{v, 0, static_cast<std::uint8_t>(branch ? 4 : 0)});
                }
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                // An lea names an address without accessing it, so its reference has size 0 and no
                // flags. "call [rip+x]" in 64-bit code, by contrast, is an 8-byte read of the
                // slot, flag 1, and not a code target.
                const bool agen = op.mem.type == ZYDIS_MEMOP_TYPE_AGEN;
                std::uint8_t flags = 0;
                if (!agen) {
                    if (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ)
                        flags |= 1;
                    if (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
                        flags |= 2;
                }
                const std::uint16_t size = agen ? 0 : static_cast<std::uint16_t>(op.size / 8);
                if ((op.mem.base == ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_RIP ||
                     op.mem.base == ZYDIS_REGISTER_EIP) &&
                    op.mem.index == ZYDIS_REGISTER_NONE && op.mem.segment != ZYDIS_REGISTER_FS &&
                    op.mem.segment != ZYDIS_REGISTER_GS && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &op, va, &abs)))
                    add(OperandReference{abs, size, flags});
                else if (op.mem.disp.has_displacement && op.mem.disp.value >= 0x1000)
                    add(OperandReference{static_cast<std::uint64_t>(op.mem.disp.value) & (m_is64 ? kNone : 0xFFFFFFFFull),
                                         size, flags});
            }
        }
    }

    // The offset bytes of the encoding, as GetOffsetMask gives them; ops:
    // the visible operands, read only when the encoding has a displacement.
    std::uint32_t OffsetMask(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops) const
    {
        std::uint32_t mask = 0;
        // Sets one bit per byte. The bound of 32 keeps the shift defined, and an x86 instruction
        // of at most 15 bytes fits well below it.
        const auto span = [&mask](unsigned offset, unsigned size) {
            for (unsigned i = offset; i < offset + size && i < 32; ++i)
                mask |= std::uint32_t{1} << i;
        };
        if (insn.raw.disp.size) {
            for (ZyanU8 k = 0; k < insn.operand_count_visible; ++k)
                if (IsAbsoluteMemory(ops[k])) {
                    // Zydis gives the raw size in bits and the offset in bytes, hence the
                    // division. An encoding has one displacement field, so the first absolute
                    // operand settles it.
                    span(insn.raw.disp.offset, insn.raw.disp.size / 8);
                    break;
                }
        }
        // The same role test as in GetEncodingParts, so the mask and the parts agree on which
        // immediates are offsets.
        for (int i = 0; i < 2; ++i)
            if (insn.raw.imm[i].size && ImmediateRole(insn, i) == Instruction::ROLE_OFFSET)
                span(insn.raw.imm[i].offset, insn.raw.imm[i].size / 8);
        return mask;
    }

    // A memory operand at an address of its own (no base but the
    // instruction pointer, no index): its displacement is that address.
    static bool IsAbsoluteMemory(const ZydisDecodedOperand& op)
    {
        // Both an access and the address operand of an lea qualify, because the type of memory
        // operand is not tested.
        return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.index == ZYDIS_REGISTER_NONE &&
               (op.mem.base == ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_RIP ||
                op.mem.base == ZYDIS_REGISTER_EIP);
    }

    // The role of immediate index (0 or 1) of the encoding: an offset when
    // it is relative (branches) or an address of the file; other
    // immediates are constants.
    std::uint8_t ImmediateRole(const ZydisDecodedInstruction& insn, int index) const
    {
        const auto& imm = insn.raw.imm[index];
        if (imm.is_relative)
            return Instruction::ROLE_OFFSET;
        // In 32-bit code the upper half is cut off, so a sign-extended value compares as the
        // 32-bit address it stands for.
        const std::uint64_t value = imm.value.u & (m_is64 ? kNone : 0xFFFFFFFFull);
        // A constant becomes an offset only with a field of at least 32 bits, a value of 0x1000 or
        // more and an address that Va2Ea can map. "push 0x403000" is an offset if that address is
        // mapped and a constant otherwise, while "mov eax, 0x100" is a constant in either case.
        if (imm.size >= 32 && value >= 0x1000 && Va2Ea(value) != kNoAddress)
            return Instruction::ROLE_OFFSET;
        return Instruction::ROLE_CONSTANT;
    }

    // Fixed at construction and in step with the decoder's mode. It selects the pointer width, the
    // address masks and whether filler moves count as padding.
    bool m_is64;
    ZydisDecoder m_decoder;
    // Hexadecimal, decimal; the same naming the width of every memory
    // operand, for the instructions whose only operand is one.
    ZydisFormatter m_formatter[4];
};

} // namespace

// The one way to obtain this context from outside, as the class is local to this source: callers
// hold it through the CodeContext interface, with shared ownership.
std::shared_ptr<CodeContext> MakeX86Context(bool is64)
{
    return std::make_shared<X86Context>(is64);
}

} // namespace zefra
