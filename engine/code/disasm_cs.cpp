// Instructions of the architectures other than x86, through capstone.
#include "engine/code/capstoneloader.h"
#include "engine/code/codecontext.h"
#include "engine/core/filetype.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zefra {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// ---- PowerPC conditional branches ------------------------------------------

// bc (primary opcode 16), bclr and bcctr (opcode 19, extended 16 and 528).
bool PpcConditionalBranch(std::uint32_t word)
{
    const unsigned xo = (word >> 1) & 0x3FF;
    return (word >> 26) == 16 || ((word >> 26) == 19 && (xo == 16 || xo == 528));
}

unsigned PpcBo(std::uint32_t word)
{
    return (word >> 21) & 31;
}

// The text of the conditional branches whose BO field capstone 4 names
// wrongly, as GNU objdump gives it: "branch always" (BO 20) that capstone
// reads as "bdnz" (the "bcl 20,31,..." that loads the program counter), the
// counter-only forms that name a condition bit, the counter-decrementing
// bcctr (no simplified form), all in the plain form with their BO and BI
// fields; and the old "y" hint of the register forms, which capstone drops
// ("bnslr+"). False when capstone's text stands. target: the branch
// target of a bc.
bool PpcBranchText(std::uint32_t word, std::uint64_t target, std::string& mnemonic, std::string& ops)
{
    if (!PpcConditionalBranch(word))
        return false;
    const bool relative = (word >> 26) == 16;
    const bool viaCtr = !relative && ((word >> 1) & 0x3FF) == 528;
    const unsigned bo = PpcBo(word), bi = (word >> 16) & 31;
    bool plain = false;
    if (bo == 20)
        plain = relative || bi != 0; // "blr" and "bctr" test no bit
    else if ((bo & 0x14) == 0x10 && bo != 17 && bo != 19)
        plain = bi != 0 || viaCtr;   // "bdnz", "bdz" with their hints
    else if (viaCtr && !(bo & 4) && !(bo & 1))
        plain = true;                // bdnzf... through the counter it counts
    if (plain) {
        mnemonic = relative ? "bc" : viaCtr ? "bcctr" : "bclr";
        if (word & 1)
            mnemonic += 'l';
        if (relative && (word & 2))
            mnemonic += 'a';
        if (bo >= 24 && bo <= 27)
            mnemonic += (bo & 1) ? '+' : '-';
        static const char* const bits[] = {"lt", "gt", "eq", "so"};
        const std::string field = bi < 4 ? std::string() : "4*cr" + std::to_string(bi / 4) + "+";
        ops = std::to_string(bo) + "," + field + bits[bi % 4];
        if (relative) {
            char text[24];
            std::snprintf(text, sizeof text, ",0x%llx", static_cast<unsigned long long>(target));
            ops += text;
        }
        return true;
    }
    if (!relative && (bo & 1) && bo < 24 && (bo & 0x14) != 0x14 && (bo & 6) != 6 && !mnemonic.empty() &&
        mnemonic.back() != '+' && mnemonic.back() != '-') {
        mnemonic += '+';
        return true;
    }
    return false;
}

// ---- s390x instructions capstone does not decode --------------------------

// capstone 4 leaves out a few instructions of z/Architecture that ordinary
// code uses: the supervisor call, the branch on condition through memory
// (0x47: "b 0(%r2,%r1)" of the jump tables, and the 4-byte "nop"), icm,
// clm, ex, exrl and others. Their length is in the two high bits of the
// opcode, so the code after them is still found.
unsigned S390Length(std::uint8_t opcode)
{
    return opcode < 0x40 ? 2 : opcode < 0xC0 ? 4 : 6;
}

// What the control flow needs of such an instruction: the supervisor call
// is a trap that returns, the branch on condition jumps through memory
// (always with mask 15, never with mask 0), the rest fall through.
bool DecodeS390Unknown(const std::uint8_t* bytes, std::size_t n, DecodedInstruction& out)
{
    out = DecodedInstruction{};
    const unsigned length = S390Length(bytes[0]);
    if (n < length)
        return false;
    out.length = static_cast<std::uint8_t>(length);
    out.type = INSN_OTHER;
    if (bytes[0] == 0x0A) {
        out.type = INSN_PRIVILEGED;
    } else if (bytes[0] == 0x47) {
        const unsigned mask = bytes[1] >> 4;
        if (mask == 0) {
            out.type = INSN_NOP;
            out.padding = true;
        } else {
            out.type = mask == 15 ? INSN_JUMP : INSN_CJUMP;
            out.controlFlow = out.indirect = true;
            out.fallsThrough = mask != 15;
        }
    }
    return true;
}

// Its text: the supervisor call and the branch on condition by name, the
// others as their bytes.
bool S390UnknownText(const std::uint8_t* bytes, std::size_t n, std::string& mnemonic, std::string& ops)
{
    const unsigned length = S390Length(bytes[0]);
    if (n < length)
        return false;
    char text[64];
    if (bytes[0] == 0x0A) {
        mnemonic = "svc";
        ops = std::to_string(bytes[1]);
    } else if (bytes[0] == 0x47) {
        const unsigned mask = bytes[1] >> 4, index = bytes[1] & 15, base = bytes[2] >> 4;
        const unsigned displacement = (bytes[2] & 15u) << 8 | bytes[3];
        static const char* const names[] = {"nop", "bo",  "bh",  "bnle", "bl",  "bnhe", "blh", "bne",
                                            "be",  "bnlh", "bhe", "bnl", "ble", "bnh",  "bno", "b"};
        mnemonic = names[mask];
        ops.clear();
        std::snprintf(text, sizeof text, "0x%x", displacement);
        ops += text;
        if (index || base) {
            ops += "(";
            if (index)
                ops += "%r" + std::to_string(index) + ", ";
            ops += "%r" + std::to_string(base) + ")";
        }
    } else {
        mnemonic = ".byte";
        ops.clear();
        for (unsigned i = 0; i < length; ++i) {
            std::snprintf(text, sizeof text, "%s0x%02x", i ? ", " : "", bytes[i]);
            ops += text;
        }
    }
    return true;
}

// The type of an s390x instruction that transfers no control, by its
// mnemonic (capstone's groups tell nothing of it): the sweeps weigh how
// plausibly instruction types follow each other. The branches on condition
// with mask 0 ("nopr", the padding between functions) do nothing.
std::uint8_t S390Type(const std::string& m, const std::string& ops)
{
    auto starts = [&](const char* prefix) { return m.rfind(prefix, 0) == 0; };
    if (m.empty())
        return INSN_OTHER;
    if ((m == "bcr" || m == "bc" || m == "brc" || m == "brcl") && ops.rfind("0,", 0) == 0)
        return INSN_NOP;
    if (starts("st") || starts("mv") || starts("lm"))
        return INSN_MEMORY; // stores, storage-to-storage moves, load multiple
    if (starts("sll") || starts("sla"))
        return INSN_SHL;
    if (starts("srl") || starts("sra"))
        return INSN_SHR;
    if (m[0] == 'c' || starts("lt") || starts("tm"))
        return INSN_COMPARE; // compares, load and test, test under mask
    if (starts("la") || starts("lhi") || starts("lghi") || starts("lli") || starts("lgfi") || starts("iil"))
        return INSN_MOVE; // addresses and immediates
    switch (m[0]) {
    case 'l': return m.back() == 'r' ? INSN_MOVE : INSN_MEMORY; // "lgr" between registers, "lg" from storage
    case 'a': return INSN_ADD;
    case 's': return INSN_SUB;
    case 'n': return INSN_AND;
    case 'o': return INSN_OR;
    case 'x': return INSN_XOR;
    case 'm': return INSN_MUL;
    case 'd': return INSN_DIV;
    default: return INSN_OTHER;
    }
}

class CapstoneContext : public CodeContext {
public:
    CapstoneContext(const CapstoneApi& cs, cs_arch arch, cs_mode mode, int architecture, unsigned pointerWidth,
                    unsigned alignment, unsigned maxLength)
        : m_cs(cs), m_architecture(architecture), m_pointerWidth(pointerWidth), m_alignment(alignment),
          m_maxLength(maxLength), m_bigEndian((mode & CS_MODE_BIG_ENDIAN) != 0),
          m_sparcV9(arch == CS_ARCH_SPARC && (mode & CS_MODE_V9) != 0)
    {
        if (m_cs.open(arch, mode, &m_handle) != CS_ERR_OK)
            m_handle = 0;
        else
            m_cs.option(m_handle, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~CapstoneContext() override
    {
        if (m_handle)
            m_cs.close(&m_handle);
    }
    bool IsOpen() const { return m_handle != 0; }

    int GetArchitecture() const override { return m_architecture; }
    unsigned GetPointerWidth() const override { return m_pointerWidth; }
    unsigned GetMaxLength() const override { return m_maxLength; }
    unsigned GetAlignment() const override { return m_alignment; }

    std::vector<std::uint8_t> GetNopPattern() const override
    {
        // The instruction word, most significant byte first.
        std::vector<std::uint8_t> word;
        switch (m_architecture) {
        case ARCH_ARM: word = {0xE1, 0xA0, 0x00, 0x00}; break;  // mov r0, r0 (every ARM core)
        case ARCH_ARM_THUMB: word = {0x46, 0xC0}; break;        // mov r8, r8
        case ARCH_ARM64: word = {0xD5, 0x03, 0x20, 0x1F}; break; // nop
        case ARCH_MIPS:
        case ARCH_MIPS64: word = {0x00, 0x00, 0x00, 0x00}; break; // nop (sll $0, $0, 0)
        case ARCH_PPC:
        case ARCH_PPC64: word = {0x60, 0x00, 0x00, 0x00}; break;  // nop (ori 0, 0, 0)
        case ARCH_SPARC:
        case ARCH_SPARC64: word = {0x01, 0x00, 0x00, 0x00}; break; // nop (sethi 0, %g0)
        case ARCH_M68K: word = {0x4E, 0x71}; break;               // nop
        case ARCH_S390: word = {0x07, 0x07}; break;               // nopr (bcr 0, %r7)
        default: break;
        }
        // In the byte order this context decodes.
        if (!m_bigEndian)
            std::reverse(word.begin(), word.end());
        return word;
    }

    // Decodes one instruction and hands it to f under the handle's lock
    // (capstone handles are not safe for concurrent use), with whether it
    // was decoded under itState.
    //
    // A Thumb instruction inside an "it" block decodes as it runs there: it
    // carries the condition, and the 16-bit forms that set the flags outside
    // a block do not inside one ("movs" is "movne"). capstone follows an
    // "it" only within one call, so the state goes in front of the
    // instruction as the "it" that opens the rest of the block (the ITSTATE
    // bits are that instruction's low byte).
    template <class F>
    bool With(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, std::uint8_t itState, F&& f) const
    {
        if (!m_handle || !bytes || !n)
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        cs_insn* insn = nullptr;
        std::size_t count = 0;
        if ((itState & 0xF) && m_architecture == ARCH_ARM_THUMB && va >= 2) {
            std::uint8_t block[2 + 4];
            const std::size_t m = std::min<std::size_t>(n, 4);
            block[m_bigEndian ? 0 : 1] = 0xBF;
            block[m_bigEndian ? 1 : 0] = itState;
            std::copy(bytes, bytes + m, block + 2);
            count = m_cs.disasm(m_handle, block, 2 + m, va - 2, 2, &insn);
            if (count == 2 && insn[0].id == ARM_INS_IT && insn[0].size == 2) {
                f(insn[1], true);
                m_cs.free(insn, count);
                return true;
            }
            if (count)
                m_cs.free(insn, count);
            insn = nullptr; // a state no "it" opens: the instruction alone
        }
        count = m_cs.disasm(m_handle, bytes, n, va, 1, &insn);
        if (count == 0)
            return false;
        f(*insn, false);
        m_cs.free(insn, count);
        return true;
    }

    // The instruction word of a 4-byte instruction, in this context's byte
    // order (0 for other lengths).
    std::uint32_t Word(const cs_insn& insn) const
    {
        if (insn.size != 4)
            return 0;
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = w << 8 | insn.bytes[m_bigEndian ? i : 3 - i];
        return w;
    }

    // The mnemonic and operands as the listing shows them: capstone's, but
    // for the PowerPC branches it names wrongly and the names it gives from
    // an older revision of the instruction set.
    void Text(const cs_insn& insn, std::string& mnemonic, std::string& ops) const
    {
        mnemonic = insn.mnemonic;
        ops = insn.op_str;
        if (m_architecture == ARCH_PPC || m_architecture == ARCH_PPC64) {
            PpcBranchText(Word(insn), BranchTarget(insn), mnemonic, ops);
            if (insn.id == PPC_INS_CNTLZW && mnemonic.rfind("cntlzw", 0) != 0 && mnemonic.rfind("cntlz", 0) == 0)
                mnemonic.insert(5, "w"); // POWER's "cntlz" ("cntlz." sets cr0)
        } else if (m_sparcV9 && insn.id == SPARC_INS_RETT) {
            mnemonic = "return"; // V9 made the privileged V8 "rett" a return from a window
        } else if (m_architecture == ARCH_S390 && mnemonic == "bcr" && ops.rfind("0, ", 0) == 0) {
            mnemonic = "nopr"; // the padding between functions
            ops.erase(0, 3);
        }
    }

    bool InGroup(const cs_insn& insn, std::uint8_t group) const
    {
        if (!insn.detail)
            return false;
        for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i)
            if (insn.detail->groups[i] == group)
                return true;
        return false;
    }

    // The last immediate operand of a branch (after the register or bit
    // operands of the compare-and-branch forms), when there is one.
    std::uint64_t BranchTarget(const cs_insn& insn) const
    {
        if (!insn.detail)
            return kNone;
        const cs_detail& d = *insn.detail;
        std::uint64_t target = kNone;
        switch (m_architecture) {
        case ARCH_ARM: case ARCH_ARM_THUMB:
            for (std::uint8_t i = 0; i < d.arm.op_count; ++i)
                if (d.arm.operands[i].type == ARM_OP_IMM)
                    target = static_cast<std::uint32_t>(d.arm.operands[i].imm);
            break;
        case ARCH_ARM64:
            for (std::uint8_t i = 0; i < d.arm64.op_count; ++i)
                if (d.arm64.operands[i].type == ARM64_OP_IMM)
                    target = static_cast<std::uint64_t>(d.arm64.operands[i].imm);
            break;
        case ARCH_MIPS: case ARCH_MIPS64:
            for (std::uint8_t i = 0; i < d.mips.op_count; ++i)
                if (d.mips.operands[i].type == MIPS_OP_IMM)
                    target = static_cast<std::uint64_t>(d.mips.operands[i].imm);
            break;
        case ARCH_PPC: case ARCH_PPC64:
            for (std::uint8_t i = 0; i < d.ppc.op_count; ++i)
                if (d.ppc.operands[i].type == PPC_OP_IMM)
                    target = static_cast<std::uint64_t>(d.ppc.operands[i].imm);
            break;
        case ARCH_SPARC: case ARCH_SPARC64:
            for (std::uint8_t i = 0; i < d.sparc.op_count; ++i)
                if (d.sparc.operands[i].type == SPARC_OP_IMM)
                    target = static_cast<std::uint64_t>(d.sparc.operands[i].imm);
            break;
        case ARCH_M68K:
            for (std::uint8_t i = 0; i < d.m68k.op_count; ++i)
                if (d.m68k.operands[i].type == M68K_OP_BR_DISP)
                    target = insn.address + 2 + static_cast<std::int64_t>(d.m68k.operands[i].br_disp.disp);
            break;
        case ARCH_S390:
            for (std::uint8_t i = 0; i < d.sysz.op_count; ++i)
                if (d.sysz.operands[i].type == SYSZ_OP_IMM)
                    target = static_cast<std::uint64_t>(d.sysz.operands[i].imm);
            break;
        default:
            break;
        }
        if (target != kNone && m_pointerWidth == 4)
            target &= 0xFFFFFFFFull;
        return target;
    }

    // How a transfer of control leaves the instruction.
    enum class Flow { NONE, JUMP, CALL, RETURN, STOP };
    struct Transfer {
        Flow flow = Flow::NONE;
        bool conditional = false;
        bool direct = true; // the target is an operand (else through a register or memory)
        bool switchesSet = false; // ARM "blx" with a target: the other instruction set
        bool delaySlot = false;
    };

    Transfer ClassifyArm(const cs_insn& insn) const
    {
        Transfer t;
        const cs_arm& a = insn.detail->arm;
        t.conditional = a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID;
        bool writesPc = false, popsPc = false, fromStack = false, fromLr = false;
        for (std::uint8_t i = 0; i < a.op_count; ++i) {
            const cs_arm_op& op = a.operands[i];
            if (op.type == ARM_OP_REG && op.reg == ARM_REG_PC && (op.access & CS_AC_WRITE))
                writesPc = true;
            if (op.type == ARM_OP_REG && op.reg == ARM_REG_LR && i > 0)
                fromLr = true;
            if (op.type == ARM_OP_MEM && op.mem.base == ARM_REG_SP)
                fromStack = true;
        }
        switch (insn.id) {
        case ARM_INS_B:
            t.flow = Flow::JUMP;
            break;
        case ARM_INS_CBZ: case ARM_INS_CBNZ:
            t.flow = Flow::JUMP;
            t.conditional = true;
            break;
        case ARM_INS_BL:
            t.flow = Flow::CALL;
            break;
        case ARM_INS_BLX:
            t.flow = Flow::CALL;
            t.direct = a.op_count > 0 && a.operands[0].type == ARM_OP_IMM;
            t.switchesSet = t.direct;
            break;
        case ARM_INS_BX: case ARM_INS_BXJ:
            t.direct = false;
            t.flow = a.op_count > 0 && a.operands[0].type == ARM_OP_REG && a.operands[0].reg == ARM_REG_LR
                         ? Flow::RETURN
                         : Flow::JUMP;
            break;
        case ARM_INS_TBB: case ARM_INS_TBH:
            t.flow = Flow::JUMP;
            t.direct = false;
            break;
        case ARM_INS_UDF:
            t.flow = Flow::STOP;
            break;
        case ARM_INS_POP:
            popsPc = writesPc;
            break;
        case ARM_INS_LDM:
            popsPc = writesPc && a.op_count > 0 && a.operands[0].type == ARM_OP_REG && a.operands[0].reg == ARM_REG_SP;
            break;
        default:
            break;
        }
        if (t.flow == Flow::NONE && writesPc) {
            // Any other write of the program counter: a return when the value
            // comes from the stack or the link register, else an indirect jump.
            t.direct = false;
            t.flow = popsPc || fromStack || (insn.id == ARM_INS_MOV && fromLr) ? Flow::RETURN : Flow::JUMP;
        }
        return t;
    }

    Transfer ClassifyArm64(const cs_insn& insn) const
    {
        Transfer t;
        const cs_arm64& a = insn.detail->arm64;
        const std::string m = insn.mnemonic;
        switch (insn.id) {
        case ARM64_INS_B:
            t.flow = Flow::JUMP;
            t.conditional = a.cc != ARM64_CC_INVALID && a.cc != ARM64_CC_AL && a.cc != ARM64_CC_NV;
            break;
        case ARM64_INS_CBZ: case ARM64_INS_CBNZ: case ARM64_INS_TBZ: case ARM64_INS_TBNZ:
            t.flow = Flow::JUMP;
            t.conditional = true;
            break;
        case ARM64_INS_BL:
            t.flow = Flow::CALL;
            break;
        case ARM64_INS_BLR:
            t.flow = Flow::CALL;
            t.direct = false;
            break;
        case ARM64_INS_BR:
            t.flow = Flow::JUMP;
            t.direct = false;
            break;
        case ARM64_INS_RET:
            t.flow = Flow::RETURN;
            t.direct = false;
            break;
        case ARM64_INS_BRK: case ARM64_INS_HLT:
            t.flow = Flow::STOP;
            break;
        default:
            // Pointer-authenticating forms a decoder may spell out.
            if (m == "retaa" || m == "retab" || m == "eret" || m == "eretaa" || m == "eretab") {
                t.flow = Flow::RETURN;
                t.direct = false;
            } else if (m == "braa" || m == "brab" || m == "braaz" || m == "brabz") {
                t.flow = Flow::JUMP;
                t.direct = false;
            } else if (m == "blraa" || m == "blrab" || m == "blraaz" || m == "blrabz") {
                t.flow = Flow::CALL;
                t.direct = false;
            }
            break;
        }
        return t;
    }

    // PowerPC branch mnemonics: "b" + condition + "lr"/"ctr"/"tar" + "l"
    // (link) + "a" (absolute) + a hint "+"/"-". The simplified forms carry
    // the condition ("beq", "bdnz", "bgtlr", ...); "blt" and "ble" are
    // conditions, not links. The plain conditional forms ("bc", "bclr",
    // "bcctr") are conditional unless their BO field says "always".
    static Transfer ClassifyPpc(std::string m, std::uint32_t word)
    {
        Transfer t;
        while (!m.empty() && (m.back() == '+' || m.back() == '-'))
            m.pop_back();
        if (m.empty() || m[0] != 'b')
            return t;
        std::string rest = m.substr(1);
        static const char* const conditions[] = {"dnzt", "dnzf", "dzt", "dzf", "dnz", "dz", "lt", "le", "eq", "ge",
                                                 "gt", "nl", "ne", "ng", "so", "ns", "un", "nu", "c", "t", "f"};
        bool conditional = false;
        for (const char* c : conditions) {
            const std::size_t n = std::char_traits<char>::length(c);
            if (rest.compare(0, n, c) == 0) {
                // "bl..." is a link unless a condition spelled with l follows.
                std::string after = rest.substr(n);
                if (after.empty() || after == "a" || after == "l" || after == "la" || after == "lr" ||
                    after == "lrl" || after == "ctr" || after == "ctrl" || after == "tar" || after == "tarl") {
                    conditional = true;
                    rest = after;
                    break;
                }
            }
        }
        bool link = false;
        if (rest == "lr" || rest == "lrl") {
            t.direct = false;
            link = rest == "lrl";
            t.flow = link ? Flow::CALL : Flow::RETURN;
        } else if (rest == "ctr" || rest == "ctrl" || rest == "tar" || rest == "tarl") {
            t.direct = false;
            link = rest.back() == 'l';
            t.flow = link ? Flow::CALL : Flow::JUMP;
        } else if (rest.empty() || rest == "a") {
            t.flow = Flow::JUMP;
        } else if (rest == "l" || rest == "la") {
            t.flow = Flow::CALL;
        } else {
            return Transfer{}; // another instruction starting with b ("bpermd", "brinc")
        }
        t.conditional = conditional;
        if (PpcConditionalBranch(word))
            t.conditional = (PpcBo(word) & 0x14) != 0x14;
        return t;
    }

    Transfer ClassifyMips(const cs_insn& insn) const
    {
        Transfer t;
        const std::string m = insn.mnemonic;
        const cs_mips& d = insn.detail->mips;
        const bool viaRa = d.op_count > 0 && d.operands[0].type == MIPS_OP_REG && d.operands[0].reg == MIPS_REG_RA;
        // The compact branches of release 6 ("bc", "beqzc", "jrc", ...) have no delay slot.
        const bool compact = !m.empty() && m.back() == 'c';
        if (m == "j" || m == "b" || m == "bc") {
            t.flow = Flow::JUMP;
        } else if (m == "jal" || m == "jalx" || m == "bal" || m == "balc") {
            t.flow = Flow::CALL;
        } else if (m.rfind("jalr", 0) == 0) {
            t.flow = Flow::CALL;
            t.direct = false;
        } else if (m.rfind("jr", 0) == 0 || m == "jic") {
            t.direct = false;
            t.flow = viaRa ? Flow::RETURN : Flow::JUMP;
        } else if (m == "eret" || m == "deret") {
            t.flow = Flow::RETURN;
            t.direct = false;
            return t; // no delay slot
        } else if (m[0] == 'b' && m != "break" && (InGroup(insn, CS_GRP_JUMP) || InGroup(insn, CS_GRP_BRANCH_RELATIVE))) {
            t.conditional = true;
            t.flow = m.find("al") != std::string::npos && m.size() > 3 ? Flow::CALL : Flow::JUMP;
        }
        t.delaySlot = t.flow != Flow::NONE && !compact;
        return t;
    }

    Transfer ClassifySparc(const cs_insn& insn) const
    {
        Transfer t;
        const cs_sparc& d = insn.detail->sparc;
        const std::string m = insn.mnemonic;
        switch (insn.id) {
        case SPARC_INS_CALL:
            t.flow = Flow::CALL;
            t.direct = d.op_count > 0 && d.operands[0].type == SPARC_OP_IMM;
            break;
        case SPARC_INS_RET: case SPARC_INS_RETL: case SPARC_INS_RETT:
            t.flow = Flow::RETURN;
            t.direct = false;
            break;
        case SPARC_INS_JMPL: case SPARC_INS_JMP:
            t.flow = Flow::JUMP;
            t.direct = false;
            break;
        default:
            if (InGroup(insn, CS_GRP_JUMP)) {
                t.flow = Flow::JUMP;
                const int cc = d.cc;
                if (cc == SPARC_CC_ICC_N || cc == SPARC_CC_FCC_N)
                    return Transfer{}; // branch never
                t.conditional = cc != SPARC_CC_ICC_A && cc != SPARC_CC_FCC_A && cc != SPARC_CC_INVALID;
            }
            break;
        }
        // An unconditional branch that annuls its slot does not run it.
        t.delaySlot = t.flow != Flow::NONE && !(!t.conditional && t.flow == Flow::JUMP && (d.hint & SPARC_HINT_A));
        return t;
    }

    // s390x branches by mnemonic: capstone groups only the unconditional
    // ones. Relative ("j", "jg", "brasl", "brct", the compares that jump
    // "cgije") name their target; the others ("br", "ber", "basr") go through
    // a register; a condition after "j", "jg" or "b" ("jne", "bhr") or after
    // a compare makes them conditional; "%r14" is the return address.
    Transfer ClassifyS390(const cs_insn& insn) const
    {
        Transfer t;
        const std::string m = insn.mnemonic;
        const std::string ops = insn.op_str;
        if (m.empty() || S390Type(m, ops) == INSN_NOP)
            return t;
        static const char* const conditions[] = {"o", "h", "nle", "l", "nhe", "lh", "ne", "e", "nlh", "he", "nl",
                                                 "le", "nh", "no"};
        auto isCondition = [](const std::string& c) {
            for (const char* k : conditions)
                if (c == k)
                    return true;
            return false;
        };
        const bool viaR14 = ops == "%r14" || (ops.size() > 5 && ops.compare(ops.size() - 5, 5, ", %r14") == 0);
        if (m == "bras" || m == "brasl" || m == "jas" || m == "jasl") {
            t.flow = Flow::CALL;
        } else if (m == "basr" || m == "balr" || m == "bas" || m == "bal") {
            // "basr %r1, %r0" only loads the address of the next instruction.
            if (ops.size() < 3 || ops.compare(ops.size() - 3, 3, "%r0") != 0) {
                t.flow = Flow::CALL;
                t.direct = false;
            }
        } else if (m == "j" || m == "jg" || m == "br" || m == "b") {
            t.flow = m == "br" && viaR14 ? Flow::RETURN : Flow::JUMP;
            t.direct = m[0] == 'j';
        } else if ((m[0] == 'j' && isCondition(m.substr(m.rfind("jg", 0) == 0 ? 2 : 1))) || m == "brc" ||
                   m == "brcl" || m.rfind("brct", 0) == 0 || m.rfind("brx", 0) == 0) {
            t.flow = Flow::JUMP;
            t.conditional = true;
        } else if (m[0] == 'b' && m.size() > 2 && m.back() == 'r' && (isCondition(m.substr(1, m.size() - 2)) ||
                                                                        m == "bcr" || m.rfind("bct", 0) == 0)) {
            t.flow = viaR14 && m.rfind("bct", 0) != 0 ? Flow::RETURN : Flow::JUMP;
            t.conditional = true;
            t.direct = false;
        } else if (m[0] == 'c') {
            // Compare and branch: c[l][g][f](r|i)(j|b)[condition] ("cgije", "clrb").
            std::size_t i = 1;
            for (char c : {'l', 'g', 'f'})
                if (i < m.size() && m[i] == c)
                    ++i;
            if (i + 1 < m.size() && (m[i] == 'r' || m[i] == 'i') && (m[i + 1] == 'j' || m[i + 1] == 'b') &&
                (i + 2 == m.size() || isCondition(m.substr(i + 2)))) {
                t.flow = Flow::JUMP;
                t.conditional = true;
                t.direct = m[i + 1] == 'j';
            }
        }
        if (t.flow != Flow::NONE && t.direct && BranchTarget(insn) == kNone)
            t.direct = false;
        return t;
    }

    Transfer ClassifyGeneric(const cs_insn& insn) const
    {
        Transfer t;
        std::string m = insn.mnemonic;
        const std::size_t dot = m.find('.');
        if (dot != std::string::npos)
            m.resize(dot); // m68k size suffixes
        if (InGroup(insn, CS_GRP_RET) || InGroup(insn, CS_GRP_IRET)) {
            t.flow = Flow::RETURN;
            t.direct = false;
        } else if (InGroup(insn, CS_GRP_CALL) || m == "jsr" || m == "bsr" || m.rfind("bras", 0) == 0 ||
                   m.rfind("bas", 0) == 0) {
            t.flow = Flow::CALL;
            t.direct = BranchTarget(insn) != kNone;
        } else if (InGroup(insn, CS_GRP_JUMP)) {
            t.flow = Flow::JUMP;
            t.direct = BranchTarget(insn) != kNone;
            t.conditional = !(m == "bra" || m == "jmp" || m == "j" || m == "jg" || m == "b");
        }
        return t;
    }

    Transfer Classify(const cs_insn& insn) const
    {
        if (!insn.detail)
            return {};
        switch (m_architecture) {
        case ARCH_ARM: case ARCH_ARM_THUMB: return ClassifyArm(insn);
        case ARCH_ARM64: return ClassifyArm64(insn);
        case ARCH_PPC: case ARCH_PPC64: {
            std::string mnemonic, ops;
            Text(insn, mnemonic, ops);
            return ClassifyPpc(mnemonic, Word(insn));
        }
        case ARCH_MIPS: case ARCH_MIPS64: return ClassifyMips(insn);
        case ARCH_SPARC: case ARCH_SPARC64: return ClassifySparc(insn);
        case ARCH_S390: return ClassifyS390(insn);
        default: return ClassifyGeneric(insn);
        }
    }

    bool IsThumb() const override { return m_architecture == ARCH_ARM_THUMB; }

    bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, DecodedInstruction& out,
                std::uint8_t itState) const override
    {
        out = DecodedInstruction{};
        const bool decoded = With(bytes, n, va, itState, [&](const cs_insn& insn, bool inBlock) {
            out.length = static_cast<std::uint8_t>(insn.size);
            const std::string m = insn.mnemonic;
            const Transfer t = Classify(insn);
            out.type = INSN_OTHER;
            switch (t.flow) {
            case Flow::CALL:
                out.type = INSN_CALL;
                out.controlFlow = out.isCall = true;
                break;
            case Flow::RETURN:
                out.type = t.conditional ? INSN_CJUMP : INSN_RET;
                out.controlFlow = out.isReturn = true;
                out.fallsThrough = t.conditional;
                break;
            case Flow::JUMP:
                out.type = t.conditional ? INSN_CJUMP : INSN_JUMP;
                out.controlFlow = true;
                out.fallsThrough = t.conditional;
                break;
            case Flow::STOP:
                out.type = INSN_PRIVILEGED;
                out.controlFlow = true;
                out.fallsThrough = false;
                out.padding = true;
                break;
            case Flow::NONE:
                if (m_architecture == ARCH_S390) {
                    out.type = S390Type(m, insn.op_str);
                    out.padding = out.type == INSN_NOP;
                } else if (InGroup(insn, CS_GRP_INT)) {
                    out.type = INSN_PRIVILEGED;
                } else if (m.rfind("add", 0) == 0) {
                    out.type = INSN_ADD;
                } else if (m.rfind("sub", 0) == 0) {
                    out.type = INSN_SUB;
                } else if (m.rfind("mul", 0) == 0 || m.rfind("mla", 0) == 0) {
                    out.type = INSN_MUL;
                } else if (m.rfind("div", 0) == 0 || m.rfind("sdiv", 0) == 0 || m.rfind("udiv", 0) == 0) {
                    out.type = INSN_DIV;
                } else if (m.rfind("xor", 0) == 0 || m.rfind("eor", 0) == 0) {
                    out.type = INSN_XOR;
                } else if (m.rfind("and", 0) == 0) {
                    out.type = INSN_AND;
                } else if (m.rfind("or", 0) == 0) {
                    out.type = INSN_OR;
                } else if (m.rfind("cmp", 0) == 0 || m.rfind("tst", 0) == 0) {
                    out.type = INSN_COMPARE;
                } else if (m.rfind("ld", 0) == 0 || m.rfind("st", 0) == 0 || m.rfind("lw", 0) == 0 ||
                           m.rfind("sw", 0) == 0) {
                    out.type = INSN_MEMORY;
                } else if (m.rfind("mov", 0) == 0 || m == "li" || m == "la") {
                    out.type = INSN_MOVE;
                } else if (m == "nop") {
                    out.type = INSN_NOP;
                    out.padding = true;
                } else if (m == "push") {
                    out.type = INSN_PUSH;
                } else if (m == "pop") {
                    out.type = INSN_POP;
                }
                break;
            }
            if (out.controlFlow && t.flow != Flow::RETURN && t.flow != Flow::STOP) {
                out.target = t.direct ? BranchTarget(insn) : kNone;
                out.firstOperand = out.target;
                out.isJump = !out.isCall && out.target != kNone;
                out.indirect = out.target == kNone;
                out.targetThumb = IsThumb() != t.switchesSet;
            }
            out.delaySlot = t.delaySlot;
            if (inBlock) {
                // ITAdvance: the next condition comes from the mask, until
                // its closing bit is shifted out.
                out.itState = itState;
                out.itNext = (itState & 7) ? static_cast<std::uint8_t>((itState & 0xE0) | ((itState << 1) & 0x1F))
                                           : std::uint8_t{0};
            }
            if (insn.id == ARM_INS_IT && m_architecture == ARCH_ARM_THUMB && insn.size == 2)
                out.itNext = insn.bytes[m_bigEndian ? 1 : 0]; // firstcond and mask
        });
        if (!decoded && m_architecture == ARCH_S390 && bytes && n)
            return DecodeS390Unknown(bytes, n, out);
        return decoded;
    }

    void Tokenize(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool hex,
                  std::vector<Instruction::InstructionToken>& tokens, std::uint8_t itState) const override
    {
        DecodedInstruction d;
        const std::uint64_t target = Decode(bytes, n, va, d, itState) ? d.target : kNone;
        std::string mnemonic, ops;
        const bool ok = With(bytes, n, va, itState, [&](const cs_insn& insn, bool) { Text(insn, mnemonic, ops); }) ||
                        (m_architecture == ARCH_S390 && S390UnknownText(bytes, n, mnemonic, ops));
        if (!ok) {
            tokens.push_back({TOKEN_ERROR, va, L"(bad)"});
            return;
        }
        auto widen = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
        tokens.push_back({TOKEN_MNEMONIC, va, widen(mnemonic)});
        if (!ops.empty())
            tokens.push_back({TOKEN_SEPARATOR, 0, L" "});
        std::size_t i = 0;
        while (i < ops.size()) {
            const char c = ops[i];
            if (c == ',') {
                std::size_t j = i + 1;
                while (j < ops.size() && ops[j] == ' ')
                    ++j;
                tokens.push_back({TOKEN_SEPARATOR, 0, widen(ops.substr(i, j - i))});
                i = j;
            } else if (c == '[' || c == '(' || c == '{') {
                tokens.push_back({TOKEN_OPEN, 0, std::wstring(1, static_cast<wchar_t>(c))});
                ++i;
            } else if (c == ']' || c == ')' || c == '}') {
                tokens.push_back({TOKEN_CLOSE, 0, std::wstring(1, static_cast<wchar_t>(c))});
                ++i;
            } else if (c == '#' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
                std::size_t j = i;
                if (ops[j] == '#')
                    ++j;
                const bool negative = j < ops.size() && ops[j] == '-';
                if (negative)
                    ++j;
                std::size_t k = j;
                while (k < ops.size() && (std::isxdigit(static_cast<unsigned char>(ops[k])) || ops[k] == 'x'))
                    ++k;
                if (k == j) {
                    tokens.push_back({TOKEN_OPERATOR, 0, std::wstring(1, static_cast<wchar_t>(c))});
                    ++i;
                    continue;
                }
                const std::uint64_t magnitude = std::strtoull(ops.substr(j, k - j).c_str(), nullptr, 0);
                const std::uint64_t v = negative ? 0 - magnitude : magnitude;
                const bool address = target != kNone && v == target;
                std::wstring text = (ops[i] == '#' ? L"#" : L"") +
                                    (negative ? FormatSigned(static_cast<std::int64_t>(v), hex)
                                              : FormatNumber(v, hex));
                tokens.push_back({address ? TOKEN_ADDRESS : TOKEN_IMMEDIATE, v, text});
                i = k;
            } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '$' || c == '%' || c == '_' || c == '.') {
                std::size_t j = i + 1;
                while (j < ops.size() && (std::isalnum(static_cast<unsigned char>(ops[j])) || ops[j] == '_' ||
                                          ops[j] == '.' || ops[j] == '$'))
                    ++j;
                tokens.push_back({TOKEN_REGISTER, 0, widen(ops.substr(i, j - i))});
                i = j;
            } else if (c == ' ') {
                tokens.push_back({TOKEN_SEPARATOR, 0, L" "});
                ++i;
            } else {
                tokens.push_back({TOKEN_OPERATOR, 0, std::wstring(1, static_cast<wchar_t>(c))});
                ++i;
            }
        }
    }

    void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                       std::vector<OperandReference>& refs, std::uint8_t itState) const override
    {
        DecodedInstruction d;
        if (Decode(bytes, n, va, d, itState) && d.target != kNone)
            refs.push_back({d.target, 0, 4});
    }

    bool GetEncodingParts(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                          std::vector<Instruction::EncodingPart>& parts, std::uint8_t itState) const override
    {
        DecodedInstruction d;
        if (!Decode(bytes, n, va, d, itState))
            return false;
        parts.push_back({1, d.length, "instruction word"});
        return true;
    }

    bool GetDetails(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                    std::vector<std::pair<std::string, std::string>>& details, std::uint8_t itState) const override
    {
        const bool decoded = With(bytes, n, va, itState, [&](const cs_insn& insn, bool) {
            std::string mnemonic, ops;
            Text(insn, mnemonic, ops);
            details.emplace_back("Mnemonic", mnemonic);
            details.emplace_back("Operands", ops);
            details.emplace_back("Length", std::to_string(insn.size));
            std::string groups;
            if (insn.detail)
                for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i) {
                    const char* g = m_cs.groupName(m_handle, insn.detail->groups[i]);
                    if (g)
                        groups += (groups.empty() ? "" : ", ") + std::string(g);
                }
            if (!groups.empty())
                details.emplace_back("Groups", groups);
        });
        std::string mnemonic, ops;
        if (decoded || m_architecture != ARCH_S390 || !S390UnknownText(bytes, n, mnemonic, ops))
            return decoded;
        details.emplace_back("Mnemonic", mnemonic);
        details.emplace_back("Operands", ops);
        details.emplace_back("Length", std::to_string(S390Length(bytes[0])));
        return true;
    }

private:
    const CapstoneApi& m_cs;
    csh m_handle = 0;
    mutable std::mutex m_mutex;
    int m_architecture;
    unsigned m_pointerWidth;
    unsigned m_alignment;
    unsigned m_maxLength;
    bool m_bigEndian;
    bool m_sparcV9; // V9 code, or V8+ code that may use V9 instructions
};

// What capstone is opened with for an architecture.
struct CapstoneDecoder {
    cs_arch arch;
    int mode;
    unsigned pointerWidth, alignment, maxLength;
};

// False for an architecture capstone does not decode for us.
bool DecoderOf(int architecture, bool bigEndian, CapstoneDecoder& d)
{
    const int endian = bigEndian ? CS_MODE_BIG_ENDIAN : CS_MODE_LITTLE_ENDIAN;
    switch (architecture) {
    case ARCH_ARM: d = {CS_ARCH_ARM, CS_MODE_ARM | endian, 4, 4, 4}; break;
    case ARCH_ARM_THUMB: d = {CS_ARCH_ARM, CS_MODE_THUMB | endian, 4, 2, 4}; break;
    case ARCH_ARM64: d = {CS_ARCH_ARM64, endian, 8, 4, 4}; break;
    case ARCH_MIPS: d = {CS_ARCH_MIPS, CS_MODE_MIPS32 | endian, 4, 4, 4}; break;
    case ARCH_MIPS64: d = {CS_ARCH_MIPS, CS_MODE_MIPS64 | endian, 8, 4, 4}; break;
    case ARCH_PPC: d = {CS_ARCH_PPC, CS_MODE_32 | endian, 4, 4, 4}; break;
    case ARCH_PPC64: d = {CS_ARCH_PPC, CS_MODE_64 | endian, 8, 4, 4}; break;
    case ARCH_SPARC: d = {CS_ARCH_SPARC, CS_MODE_BIG_ENDIAN, 4, 4, 4}; break;
    case ARCH_SPARC64: d = {CS_ARCH_SPARC, CS_MODE_BIG_ENDIAN | CS_MODE_V9, 8, 4, 4}; break;
    case ARCH_M68K: d = {CS_ARCH_M68K, CS_MODE_BIG_ENDIAN, 4, 2, 10}; break;
    case ARCH_S390: d = {CS_ARCH_SYSZ, CS_MODE_BIG_ENDIAN, 8, 2, 6}; break;
    default: return false;
    }
    return true;
}

} // namespace

std::shared_ptr<CodeContext> MakeCapstoneContext(int architecture, bool bigEndian, bool sparcV9)
{
    CapstoneDecoder d;
    if (!DecoderOf(architecture, bigEndian, d))
        return nullptr;
    if (architecture == ARCH_SPARC && sparcV9)
        d.mode |= CS_MODE_V9;
    // The library is loaded here, the first time code other than x86 is read.
    const CapstoneApi* cs = LoadCapstone();
    if (!cs)
        return nullptr;
    auto c = std::make_shared<CapstoneContext>(*cs, d.arch, static_cast<cs_mode>(d.mode), architecture, d.pointerWidth,
                                               d.alignment, d.maxLength);
    return c->IsOpen() ? c : nullptr;
}

std::string NoDecoderText(int architecture)
{
    std::string text = "no decoder for " + GetArchitectureName(architecture) + " code: its bytes are shown as data";
    CapstoneDecoder d;
    if (const std::string error = CapstoneLoadError(); !error.empty() && DecoderOf(architecture, false, d))
        text += " (" + error + ")";
    return text;
}

} // namespace zefra
