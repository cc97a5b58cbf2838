// Stage 1: the function's code, followed from its start (branches and
// jumps; calls return; jump tables through the control-flow graph's
// successors), and its basic blocks.
#include "engine/code/decompiler/lifter.h"

#include "engine/code/cfg.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace zefra::decompile {

// Finds the machine code that belongs to one function and cuts it into basic blocks. Discover
// walks from the start address through a queue of branch targets; each step goes through Decode,
// which takes its bytes from ReadCode. It leaves instructions in m_insns and block starts in
// m_leaders, and BuildBlocks works from these, so Discover has to succeed first. BuildBlocks then
// fills m_blocks, sorted by address, and m_index, which maps a start address to a position. Both
// steps ask the control-flow graph, when there is one, for the targets of indirect jumps.
std::size_t FunctionLifter::ReadCode(Address ea, std::uint8_t* buf) const
{
    const Region* region = m_mapping->GetRegion(ea);
    if (!region)
        return 0;
    const std::uint64_t offset = region->Ea2Off(ea);
    if (offset == kNoAddress)
        return 0;
    const std::uint64_t end = region->GetOffset() + region->GetFileSize();
    if (offset >= end)
        return 0;
    // Clipped at the end of the region's file bytes: with 4 bytes left the decoder sees 4, and an
    // instruction that needs more fails to decode.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ZYDIS_MAX_INSTRUCTION_LENGTH, end - offset));
    const std::uint8_t* p = m_file->Read(offset, n);
    if (!p)
        return 0;
    std::memcpy(buf, p, n);
    return n;
}

bool FunctionLifter::Decode(Address ea, Decoded& d) const
{
    std::uint8_t buf[ZYDIS_MAX_INSTRUCTION_LENGTH];
    const std::size_t n = ReadCode(ea, buf);
    if (n == 0)
        return false;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, buf, n, &d.insn, d.ops)))
        return false;
    d.ea = ea;
    // Relative operands are resolved against the virtual address, so both forms of the address are
    // kept.
    d.va = EaToVa(ea);
    return true;
}

bool FunctionLifter::Discover(std::string& error)
{
    std::deque<Address> work{m_start};
    m_leaders.insert(m_start);
    std::set<Address> started;
    while (!work.empty()) {
        Address a = work.front();
        work.pop_front();
        if (!started.insert(a).second)
            continue;
        for (;;) {
            // Stopping here keeps each address decoded once and ends loops. Marking it a leader
            // splits the earlier straight run, so the second way in lands on a block start.
            if (m_insns.count(a)) {
                m_leaders.insert(a); // reached again: two ways in
                break;
            }
            // Checked before each new instruction: a function of exactly the limit still passes,
            // one more fails the whole discovery.
            if (m_insns.size() >= FunctionDecompiler::kMaxInstructions) {
                error = "function too large to decompile (more than " +
                        std::to_string(FunctionDecompiler::kMaxInstructions) + " instructions)";
                return false;
            }
            Decoded d;
            InsnInfo info;
            // Unreadable or undecodable bytes don't fail the function. They become an invalid
            // instruction that ends this path and starts a block of its own.
            if (!Decode(a, d)) {
                info.invalid = true;
                info.term = Term::STOP;
                m_insns[a] = info;
                m_leaders.insert(a);
                break;
            }
            info.length = d.insn.length;
            const Address next = a + d.insn.length;
            // Gives kNoAddress for a register or memory operand, and for a target that maps to no
            // analysis address.
            auto directTarget = [&]() -> Address {
                const auto& op = d.ops[0];
                if (d.insn.operand_count_visible < 1 || op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE)
                    return kNoAddress;
                ZyanU64 va = 0;
                if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va)))
                    return kNoAddress;
                return VaToEa(va);
            };
            bool stop = false;
            switch (d.insn.meta.category) {
            case ZYDIS_CATEGORY_RET:
                info.term = Term::RET;
                stop = true;
                break;
            case ZYDIS_CATEGORY_UNCOND_BR: {
                const Address t = directTarget();
                stop = true;
                if (t == kNoAddress) {
                    // A jump through one fixed memory cell, with no index and no base but RIP,
                    // leaves the function. A jump through a register or an indexed table is
                    // INDIRECT, and so is a direct jump whose target could not be mapped.
                    const bool viaMemory = d.ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                                           d.ops[0].mem.index == ZYDIS_REGISTER_NONE &&
                                           (d.ops[0].mem.base == ZYDIS_REGISTER_NONE ||
                                            d.ops[0].mem.base == ZYDIS_REGISTER_RIP);
                    info.term = viaMemory ? Term::TAILCALL : Term::INDIRECT;
                    if (!viaMemory && m_cfg) {
                        // Jump tables: the targets the control-flow graph found.
                        if (const BasicBlock* b = m_cfg->FindContaining(a)) {
                            for (const auto& e : b->Successors())
                                if (e.kind == BasicBlock::JUMP && e.address != kNoAddress) {
                                    m_leaders.insert(e.address);
                                    work.push_back(e.address);
                                }
                        }
                    }
                } else if (t != m_start && m_functions->FindAt(t)) {
                    // A jump to another function's start is not followed, so that function's code
                    // stays out of this one. A jump back to m_start is an ordinary loop.
                    info.term = Term::TAILCALL;
                    info.target = t;
                } else {
                    info.term = Term::JUMP;
                    info.target = t;
                    m_leaders.insert(t);
                    work.push_back(t);
                }
                break;
            }
            case ZYDIS_CATEGORY_COND_BR: {
                const Address t = directTarget();
                info.term = Term::COND;
                info.target = t;
                if (t != kNoAddress) {
                    m_leaders.insert(t);
                    work.push_back(t);
                }
                // The walk itself goes on at next, since stop stays false; the leader mark makes
                // the fall-through path begin a new block.
                m_leaders.insert(next);
                break;
            }
            case ZYDIS_CATEGORY_INTERRUPT:
                // Other interrupts, such as a system call, are expected to return, so the walk
                // continues after them.
                if (d.insn.mnemonic == ZYDIS_MNEMONIC_INT3) {
                    info.term = Term::STOP;
                    stop = true;
                }
                break;
            default:
                if (d.insn.mnemonic == ZYDIS_MNEMONIC_HLT || d.insn.mnemonic == ZYDIS_MNEMONIC_UD2 ||
                    d.insn.mnemonic == ZYDIS_MNEMONIC_UD0 || d.insn.mnemonic == ZYDIS_MNEMONIC_UD1) {
                    info.term = Term::STOP;
                    stop = true;
                }
                break;
            }
            m_insns[a] = info;
            // The second test catches an address that wraps around past the top of the address
            // space.
            if (stop || next < a)
                break;
            a = next;
        }
    }
    return true;
}

void FunctionLifter::BuildBlocks()
{
    std::set<Address> inBlock;
    for (Address leader : m_leaders) {
        if (!m_insns.count(leader) || inBlock.count(leader))
            continue;
        Block b;
        b.start = leader;
        Address cur = leader;
        for (;;) {
            const InsnInfo& info = m_insns[cur];
            b.insns.push_back(cur);
            inBlock.insert(cur);
            if (info.term != Term::FALL) {
                b.term = info.term;
                b.target = info.target;
                if (info.term == Term::COND)
                    b.fall = cur + info.length;
                break;
            }
            const Address next = cur + info.length;
            // A block also ends before the next leader. With leaders 0x10 and 0x18 and
            // instructions at 0x10 and 0x13, the block from 0x10 closes after 0x13 and falls to
            // 0x18.
            if (next <= cur || !m_insns.count(next) || m_leaders.count(next) || inBlock.count(next)) {
                b.term = Term::FALL;
                b.fall = next;
                break;
            }
            cur = next;
        }
        m_blocks.push_back(std::move(b));
    }
    // m_index and preds hold positions in m_blocks, so the order must be final before either is
    // filled. The entry block need not be first: a jump can lead below m_start.
    std::sort(m_blocks.begin(), m_blocks.end(), [](const Block& x, const Block& y) { return x.start < y.start; });
    for (std::size_t i = 0; i < m_blocks.size(); ++i)
        m_index[m_blocks[i].start] = i;
    // Jump-table targets of indirect jumps.
    for (auto& b : m_blocks) {
        if (b.term != Term::INDIRECT || !m_cfg)
            continue;
        if (const BasicBlock* cb = m_cfg->FindContaining(b.insns.back()))
            for (const auto& e : cb->Successors())
                if (e.kind == BasicBlock::JUMP && m_index.count(e.address))
                    b.tableTargets.push_back(e.address);
    }
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        // Edges that lead to no known block are dropped. A conditional jump whose two ways meet in
        // one block enters itself there twice.
        auto link = [&](Address to) {
            const std::size_t j = IndexOf(to);
            if (j != SIZE_MAX)
                m_blocks[j].preds.push_back(i);
        };
        const Block& b = m_blocks[i];
        if (b.term == Term::JUMP || b.term == Term::COND)
            link(b.target);
        if (b.term == Term::FALL || b.term == Term::COND)
            link(b.fall);
        for (Address t : b.tableTargets)
            link(t);
    }
}

} // namespace zefra::decompile
