// Jump tables of x86 and x86-64 code: the table an indirect jump reads and
// the bound the compare before it puts on the index. The forms compilers
// write:
//   absolute          jmp [table + index*w]               (w: the pointer width)
//                     mov reg, [table + index*w]; jmp reg
//   x86-64 PIC        lea base, [rip + table]
//                     movsxd reg, dword [base + index*4]; add reg, base; jmp reg
//   x64 PE            lea base, [rip + image]             (the image base)
//                     mov reg32, [base + index*4 + rva]; add reg, base; jmp reg
//   x86 PIC           mov reg, [got + index*4 + offset]; add reg, got; jmp reg
//                     (got: the register holding the global offset table)
// and the bound: "cmp index, n" followed by "ja"/"jae" (or "jbe"/"jb" to
// the table code) before the load, the index possibly copied to another
// register in between, or loaded from the place the compare reads
// ("cmp [esi+4], n; ja ...; mov eax, [esi+4]"); an "and index, 2^k - 1"
// bounds it too.
#include "engine/code/codecontext.h"

#include <Zydis/Zydis.h>

#include <optional>
#include <set>

namespace zefra {

namespace {

struct Decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    std::uint64_t va = 0;
};

class TableReader {
public:
    TableReader(bool is64, std::uint64_t gotVa) : m_is64(is64), m_gotVa(gotVa)
    {
        ZydisDecoderInit(&m_decoder, is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         is64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    }

    bool Read(const std::vector<RunInstruction>& run, JumpTable& table)
    {
        m_run.clear();
        for (const auto& r : run) {
            Decoded d;
            if (!r.bytes || !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, r.bytes, r.size, &d.insn, d.ops)))
                return false;
            d.va = r.va;
            m_run.push_back(d);
        }
        if (m_run.empty())
            return false;
        const std::size_t last = m_run.size() - 1;
        const Decoded& jump = m_run[last];
        if (jump.insn.mnemonic != ZYDIS_MNEMONIC_JMP || jump.insn.operand_count_visible < 1)
            return false;
        const ZydisDecodedOperand& target = jump.ops[0];
        if (target.type == ZYDIS_OPERAND_TYPE_MEMORY)
            return Load(last, target, table, false);
        if (target.type != ZYDIS_OPERAND_TYPE_REGISTER)
            return false;

        // jmp reg: the register is a loaded entry, or a loaded entry plus a base.
        ZydisRegister reg = Family(target.reg.value);
        std::size_t at = last;
        std::optional<std::uint64_t> base;
        bool relative = false;
        for (std::size_t steps = 0; at-- > 0 && steps < 16; ++steps) {
            const Decoded& d = m_run[at];
            if (!Writes(d, reg))
                continue;
            if (!relative && d.insn.mnemonic == ZYDIS_MNEMONIC_ADD && d.insn.operand_count_visible >= 2 &&
                d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER) {
                // reg += other: the other register holds the base.
                const ZydisRegister other = Family(d.ops[1].reg.value);
                base = ValueBefore(at, other);
                relative = true;
                m_baseRegister = other;
                continue;
            }
            const bool load = (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV || d.insn.mnemonic == ZYDIS_MNEMONIC_MOVSXD) &&
                              d.insn.operand_count_visible >= 2 && d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY;
            if (!load)
                return false;
            if (!Load(at, d.ops[1], table, relative))
                return false;
            if (relative) {
                if (!base && !m_is64 && m_gotVa)
                    base = m_gotVa; // table offsets relative to the global offset table
                if (!base)
                    return false;
                table.base = *base;
                table.isSigned = d.insn.mnemonic == ZYDIS_MNEMONIC_MOVSXD || (!m_is64 && table.entrySize == 4);
            }
            return true;
        }
        return false;
    }

private:
    ZydisRegister Family(ZydisRegister r) const
    {
        if (r == ZYDIS_REGISTER_NONE)
            return r;
        const ZydisRegister f = ZydisRegisterGetLargestEnclosing(
            m_is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32, r);
        return f == ZYDIS_REGISTER_NONE ? r : f;
    }

    bool Writes(const Decoded& d, ZydisRegister family) const
    {
        for (unsigned i = 0; i < d.insn.operand_count; ++i)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
                Family(d.ops[i].reg.value) == family)
                return true;
        return false;
    }

    // The value a register holds before instruction `at`, when the run
    // sets it to a known address.
    std::optional<std::uint64_t> ValueBefore(std::size_t at, ZydisRegister family) const
    {
        while (at-- > 0) {
            const Decoded& d = m_run[at];
            if (!Writes(d, family))
                continue;
            if (d.insn.mnemonic == ZYDIS_MNEMONIC_LEA && d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                d.ops[1].mem.index == ZYDIS_REGISTER_NONE &&
                (d.ops[1].mem.base == ZYDIS_REGISTER_RIP || d.ops[1].mem.base == ZYDIS_REGISTER_EIP ||
                 d.ops[1].mem.base == ZYDIS_REGISTER_NONE)) {
                ZyanU64 v = 0;
                if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &d.ops[1], d.va, &v)))
                    return v;
            }
            if (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV && d.ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE)
                return d.ops[1].imm.value.u & (m_is64 ? ~std::uint64_t{0} : 0xFFFFFFFFull);
            return std::nullopt;
        }
        return std::nullopt;
    }

    // The table a memory operand [base + index*scale + disp] reads at
    // instruction `at`, and the bound on its index.
    bool Load(std::size_t at, const ZydisDecodedOperand& mem, JumpTable& table, bool relative)
    {
        if (mem.mem.index == ZYDIS_REGISTER_NONE || mem.mem.segment == ZYDIS_REGISTER_FS ||
            mem.mem.segment == ZYDIS_REGISTER_GS)
            return false;
        const unsigned width = mem.size / 8;
        if (mem.mem.scale != width || (width != 4 && width != 8) || (!relative && width != (m_is64 ? 8u : 4u)))
            return false;
        std::uint64_t address = mem.mem.disp.has_displacement ? static_cast<std::uint64_t>(mem.mem.disp.value) : 0;
        if (mem.mem.base != ZYDIS_REGISTER_NONE) {
            const ZydisRegister base = Family(mem.mem.base);
            std::optional<std::uint64_t> value = ValueBefore(at, base);
            if (!value && relative && base == m_baseRegister && !m_is64 && m_gotVa)
                value = m_gotVa;
            if (!value)
                return false;
            address += *value;
        }
        if (!m_is64)
            address &= 0xFFFFFFFFull;
        table = JumpTable{};
        table.tableVa = address;
        table.entrySize = width;
        table.relative = relative;
        table.count = Bound(at, Family(mem.mem.index));
        return true;
    }

    // Whether two memory operands name the same place of the same size.
    static bool SamePlace(const ZydisDecodedOperand& a, const ZydisDecodedOperand& b)
    {
        return a.size == b.size && a.mem.base == b.mem.base && a.mem.index == b.mem.index &&
               a.mem.scale == b.mem.scale && a.mem.segment == b.mem.segment && a.mem.disp.value == b.mem.disp.value;
    }

    // The number of entries the compare before instruction `at` allows the
    // index register, following copies of it back; 0 when none is found.
    std::uint64_t Bound(std::size_t at, ZydisRegister index) const
    {
        constexpr std::uint64_t kMaxEntries = 1u << 16;
        std::set<ZydisRegister> tracked{index};
        // The index loaded from memory: the compare may read the same place
        // ("cmp [esi+4], 5; ja ...; mov eax, [esi+4]").
        const ZydisDecodedOperand* loaded = nullptr;
        const Decoded* branch = nullptr; // the nearest conditional jump after the instruction looked at
        while (at-- > 0) {
            const Decoded& d = m_run[at];
            const auto m = d.insn.mnemonic;
            if (d.insn.meta.category == ZYDIS_CATEGORY_COND_BR) {
                branch = &d;
                continue;
            }
            const bool memImm = d.insn.operand_count_visible >= 2 && d.ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                                d.ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
            const bool regImm = d.insn.operand_count_visible >= 2 && d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                d.ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
            if (m == ZYDIS_MNEMONIC_CMP && ((regImm && tracked.count(Family(d.ops[0].reg.value))) ||
                                            (memImm && loaded && SamePlace(d.ops[0], *loaded)))) {
                if (!branch)
                    return 0;
                const std::uint64_t n = d.ops[1].imm.value.u & (d.ops[0].size >= 64 ? ~std::uint64_t{0}
                                                                                     : (std::uint64_t{1} << d.ops[0].size) - 1);
                if (n >= kMaxEntries)
                    return 0;
                switch (branch->insn.mnemonic) {
                case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_JNLE: case ZYDIS_MNEMONIC_JLE:
                    return n + 1; // index <= n
                case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_JNL: case ZYDIS_MNEMONIC_JL:
                    return n; // index < n
                default:
                    return 0;
                }
            }
            if (m == ZYDIS_MNEMONIC_AND && regImm && tracked.count(Family(d.ops[0].reg.value))) {
                const std::uint64_t mask = d.ops[1].imm.value.u;
                if (mask < kMaxEntries && ((mask + 1) & mask) == 0)
                    return mask + 1;
                return 0;
            }
            // A copy moves the index from another register.
            const bool copy = (m == ZYDIS_MNEMONIC_MOV || m == ZYDIS_MNEMONIC_MOVZX || m == ZYDIS_MNEMONIC_MOVSXD ||
                               m == ZYDIS_MNEMONIC_MOVSX) &&
                              d.insn.operand_count_visible >= 2 && d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                              d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER;
            if (copy && tracked.count(Family(d.ops[0].reg.value))) {
                tracked.erase(Family(d.ops[0].reg.value));
                tracked.insert(Family(d.ops[1].reg.value));
                continue;
            }
            const bool load = (m == ZYDIS_MNEMONIC_MOV || m == ZYDIS_MNEMONIC_MOVZX) &&
                              d.insn.operand_count_visible >= 2 && d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                              d.ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY && d.ops[1].mem.type == ZYDIS_MEMOP_TYPE_MEM;
            if (load && !loaded && tracked.size() == 1 && tracked.count(Family(d.ops[0].reg.value))) {
                loaded = &d.ops[1];
                tracked.clear();
                continue;
            }
            for (unsigned i = 0; i < d.insn.operand_count; ++i) {
                const ZydisDecodedOperand& op = d.ops[i];
                if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)) {
                    tracked.erase(Family(op.reg.value));
                    // What the place is read through changes: nothing is known of it before.
                    if (loaded && (Family(op.reg.value) == Family(loaded->mem.base) ||
                                   Family(op.reg.value) == Family(loaded->mem.index)))
                        return 0;
                }
                if (loaded && op.type == ZYDIS_OPERAND_TYPE_MEMORY && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                    return 0; // the place may be written
            }
            if (tracked.empty() && !loaded)
                return 0;
        }
        return 0;
    }

    bool m_is64;
    std::uint64_t m_gotVa;
    ZydisDecoder m_decoder{};
    std::vector<Decoded> m_run;
    ZydisRegister m_baseRegister = ZYDIS_REGISTER_NONE;
};

} // namespace

bool FindX86JumpTable(bool is64, const std::vector<RunInstruction>& run, std::uint64_t gotVa, JumpTable& table)
{
    TableReader reader(is64, gotVa);
    return reader.Read(run, table);
}

} // namespace zefra
