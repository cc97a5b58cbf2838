// Stage 2: the stack pointer's distance from the function's entry before
// each instruction, so that stack slots become named variables ("local_10"
// below the return address, "arg_8" above it) whatever register addresses
// them.
#include "engine/code/decompiler/lifter.h"

#include <algorithm>
#include <deque>

namespace zefra::decompile {

// Returns the delta after d, given the one before it; nullopt stands for unknown and passes
// through push, pop and constant adjustments as unknown. The delta is 0 at entry and falls as the
// stack grows: push rbp in 64-bit code gives -8, then sub rsp, 0x20 gives -40. TrackStack feeds
// each result into the next instruction of the block.
std::optional<std::int64_t> FunctionLifter::StepStack(const Decoded& d, std::optional<std::int64_t> delta)
{
    const std::int64_t word = m_64 ? 8 : 4;
    const auto& op0 = d.ops[0];
    const auto& op1 = d.ops[1];
    const bool dstSp = d.insn.operand_count_visible >= 1 && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       IsStackPointer(op0.reg.value);
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_PUSH:
        return delta ? std::optional<std::int64_t>(*delta - (op0.size ? op0.size / 8 : word)) : delta;
    case ZYDIS_MNEMONIC_POP:
        if (dstSp)
            return std::nullopt;
        return delta ? std::optional<std::int64_t>(*delta + (op0.size ? op0.size / 8 : word)) : delta;
    case ZYDIS_MNEMONIC_PUSHFQ: case ZYDIS_MNEMONIC_PUSHFD: case ZYDIS_MNEMONIC_PUSHF:
        return delta ? std::optional<std::int64_t>(*delta - word) : delta;
    case ZYDIS_MNEMONIC_POPFQ: case ZYDIS_MNEMONIC_POPFD: case ZYDIS_MNEMONIC_POPF:
        return delta ? std::optional<std::int64_t>(*delta + word) : delta;
    case ZYDIS_MNEMONIC_LEAVE:
        // leave is mov rsp, rbp followed by pop rbp, so the result rests on the recorded frame and
        // not on delta: a frame at -8 gives -8 + 8 = 0, even if delta was unknown.
        return m_frameDelta ? std::optional<std::int64_t>(*m_frameDelta + word) : std::nullopt;
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_ADD:
        if (dstSp) {
            if (op1.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !delta)
                return std::nullopt;
            const std::int64_t v = op1.imm.is_signed ? op1.imm.value.s : static_cast<std::int64_t>(op1.imm.value.u);
            return d.insn.mnemonic == ZYDIS_MNEMONIC_SUB ? *delta - v : *delta + v;
        }
        return delta;
    case ZYDIS_MNEMONIC_MOV:
        if (d.insn.operand_count_visible >= 2 && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            op1.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            if (IsFramePointer(op0.reg.value) && IsStackPointer(op1.reg.value) && delta) {
                // One frame delta is kept for the whole function. A second set-up at another depth
                // replaces it and raises the conflict flag.
                if (m_frameDelta && *m_frameDelta != *delta)
                    m_frameConflict = true;
                m_frameDelta = delta;
                return delta;
            }
            if (dstSp && IsFramePointer(op1.reg.value))
                return m_frameDelta;
        }
        return dstSp ? std::nullopt : delta;
    case ZYDIS_MNEMONIC_LEA:
        if (dstSp && op1.mem.base != ZYDIS_REGISTER_NONE && op1.mem.index == ZYDIS_REGISTER_NONE) {
            const std::int64_t disp = op1.mem.disp.has_displacement ? op1.mem.disp.value : 0;
            if (IsFramePointer(op1.mem.base) && m_frameDelta)
                return *m_frameDelta + disp;
            if (IsStackPointer(op1.mem.base) && delta)
                return *delta + disp;
        }
        return dstSp ? std::nullopt : delta;
    default:
        // Anything else that writes the stack pointer explicitly (and, ...)
        // leaves it unknown; calls are taken to return with it unchanged.
        if (dstSp && (op0.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
            return std::nullopt;
        return delta;
    }
}

// Walks the blocks breadth first from the entry, stepping each reached block once. The order
// matters because m_frameDelta is shared: a leave or mov rsp, rbp sees the frame set-up only if
// that was stepped earlier.
void FunctionLifter::TrackStack()
{
    std::map<std::size_t, std::optional<std::int64_t>> entry;
    std::deque<std::size_t> work;
    const std::size_t first = IndexOf(m_start);
    if (first == SIZE_MAX)
        return;
    entry[first] = 0;
    work.push_back(first);
    std::set<std::size_t> done;
    while (!work.empty()) {
        const std::size_t i = work.front();
        work.pop_front();
        if (!done.insert(i).second)
            continue;
        std::optional<std::int64_t> delta = entry[i];
        const Block& b = m_blocks[i];
        for (Address ea : b.insns) {
            // The value stored is the one before the instruction runs. StackArguments and
            // NoteArgumentWrites look it up by address.
            m_delta[ea] = delta;
            Decoded d;
            if (m_insns[ea].invalid || !Decode(ea, d))
                break;
            delta = StepStack(d, delta);
        }
        auto follow = [&](Address to) {
            const std::size_t j = IndexOf(to);
            if (j == SIZE_MAX || done.count(j))
                return;
            // The first predecessor to reach a block fixes its entry delta, even an unknown one;
            // later predecessors do not change it. Queueing a block twice is harmless, as done
            // drops the repeat.
            if (!entry.count(j))
                entry[j] = delta;
            work.push_back(j);
        };
        if (b.term == Term::JUMP || b.term == Term::COND)
            follow(b.target);
        if (b.term == Term::FALL || b.term == Term::COND)
            follow(b.fall);
        for (Address t : b.tableTargets)
            follow(t);
    }
}

} // namespace zefra::decompile
