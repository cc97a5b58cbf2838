// Stage 3: each instruction as a statement over register variables, stack
// variables and typed memory accesses; compare and test instructions become
// the conditions of the branches that use them, and calls get their
// arguments from the calling convention.
#include "engine/code/decompiler/lifter.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/mapping.h"

#include <algorithm>

namespace zefra::decompile {

// Every statement written here ends up in this method, which adds the current indent. The pending
// block address goes to the first line emitted after it was set and is then reset, so one line
// alone marks the start of a block.
void FunctionLifter::Emit(Tokens tokens)
{
    Line line;
    line.indent = m_indent;
    line.tokens = std::move(tokens);
    line.blockStart = m_pendingBlock;
    m_pendingBlock = kNoAddress;
    m_lines.push_back(std::move(line));
}

void FunctionLifter::Assign(const Expr& lhs, const Expr& rhs)
{
    Tokens t = lhs.t;
    t.push_back(Tok(Kind::OPERATOR, L" = "));
    t.insert(t.end(), rhs.t.begin(), rhs.t.end());
    t.push_back(Tok(Kind::SEPARATOR, L";"));
    Emit(std::move(t));
}

void FunctionLifter::Statement(const Expr& e)
{
    Tokens t = e.t;
    t.push_back(Tok(Kind::SEPARATOR, L";"));
    Emit(std::move(t));
}

// A non-empty function name wins over a symbol at the same address, and the first symbol with a
// non-empty name wins over the rest. Without either, the name is built from the virtual address,
// so the result always starts with sub_ in that case.
std::wstring FunctionLifter::NameOf(Address ea) const
{
    if (const Function* f = m_functions->FindAt(ea)) {
        const std::wstring name = f->GetName();
        if (!name.empty())
            return name;
    }
    for (const Symbol* s : m_symbols->GetSymbolsAt(ea))
        if (!s->GetName().empty())
            return s->GetName();
    return L"sub_" + Suffix(EaToVa(ea));
}

// Resolves a callee that is fixed in the instruction itself, without reading a register variable.
// That lets RegisterParameters ask about calls on paths it merely explores. Returns nullopt for a
// computed target, which CallTarget then writes as a dereference.
std::optional<Expr> FunctionLifter::NamedCallTarget(const Decoded& d) const
{
    const auto& op = d.ops[0];
    if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        ZyanU64 va = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va))) {
            const Address ea = VaToEa(va);
            if (ea != kNoAddress)
                return Expr{{Tok(Kind::ADDRESS, NameOf(ea), va)}, true};
            // The target lies outside the mapped addresses, so there is no name to look up and the
            // bare address is written.
            return AddressOf(va);
        }
    }
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.index == ZYDIS_REGISTER_NONE &&
        (op.mem.base == ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_RIP)) {
        // Through a pointer slot: an import when a symbol names the slot.
        ZyanU64 va = 0;
        // A rip-relative displacement counts from the end of the instruction, which Zydis works
        // out. Without a base the displacement is the address itself, but it is held
        // sign-extended: in 32-bit code 0xFFFFFFFF80401000 has to be cut to 0x80401000 before the
        // lookup.
        if (op.mem.base == ZYDIS_REGISTER_RIP)
            ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va);
        else
            va = static_cast<std::uint64_t>(op.mem.disp.value) &
                 (m_64 ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFF});
        const Address ea = VaToEa(va);
        if (ea != kNoAddress)
            for (const Symbol* s : m_symbols->GetSymbolsAt(ea))
                if (!s->GetName().empty())
                    return Expr{{Tok(Kind::SYMBOL, s->GetName(), va)}, true};
    }
    return std::nullopt;
}

Expr FunctionLifter::CallTarget(const Decoded& d)
{
    if (auto named = NamedCallTarget(d))
        return *named;
    // No name is known, so the operand's value is called through a pointer: call rbx becomes
    // (*rbx)(...). The parentheses keep the dereference bound before the argument list.
    Expr callee = Read(d, 0);
    return Paren(Unary(L"*", callee));
}

// Decides whether LiftCall writes "rax = f()" or just "f()". It scans the rest of the block for
// the first instruction that reads or overwrites the return register, and answers true when in
// doubt, since a needless assignment is harmless while a dropped one loses a value.
bool FunctionLifter::ResultUsedAfter(const Block& block, std::size_t index) const
{
    const ZydisRegister ret = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
    for (std::size_t k = index + 1; k < block.insns.size(); ++k) {
        Decoded d;
        if (!Decode(block.insns[k], d))
            return true;
        if (d.insn.meta.category == ZYDIS_CATEGORY_CALL)
            return false;
        bool reads = false, writes = false;
        // Hidden operands are included, because instructions such as cdq or a one-operand mul use
        // the accumulator without naming it.
        for (int i = 0; i < d.insn.operand_count; ++i) {
            const auto& op = d.ops[i];
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && Family(op.reg.value) == ret) {
                if (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ)
                    reads = true;
                if (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
                    writes = true;
            }
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                (Family(op.mem.base) == ret || Family(op.mem.index) == ret))
                reads = true;
        }
        // xor eax, eax and friends read nothing.
        if ((d.insn.mnemonic == ZYDIS_MNEMONIC_XOR || d.insn.mnemonic == ZYDIS_MNEMONIC_SUB) &&
            d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            d.ops[0].reg.value == d.ops[1].reg.value)
            reads = false;
        // The read is tested first: add eax, 1 both reads and writes the register, and there the
        // call's result is used.
        if (reads)
            return true;
        if (writes)
            return false;
    }
    // The end of the block settles nothing, so the result is kept. This also covers a function
    // that returns the result as it is, since ret has no operand for the return register.
    return true;
}

// The order of the tables is the order of the arguments: index k here is the same k as in
// m_argWritten and in the holds vector of RegisterParameters. With the stack convention there are
// none, and callers get null and a count of 0.
const ZydisRegister* FunctionLifter::ArgumentRegisters(std::size_t& count) const
{
    static const ZydisRegister win64[] = {ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_R8, ZYDIS_REGISTER_R9};
    static const ZydisRegister sysv[] = {ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDX,
                                         ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9};
    switch (m_convention) {
    case Convention::WIN64: count = 4; return win64;
    case Convention::SYSV: count = 6; return sysv;
    default: count = 0; return nullptr;
    }
}

// Finds how many register parameters the function at start takes by following its paths and noting
// which incoming argument values are read before they are lost. The result is the highest such
// position plus one, cut by NamedParameters, and is cached per start address.
std::size_t FunctionLifter::RegisterParameters(Address start, int depth)
{
    if (auto it = m_parameterCounts.find(start); it != m_parameterCounts.end())
        return it->second;
    std::size_t count = 0;
    const ZydisRegister* regs = ArgumentRegisters(count);
    // Past the depth limit the answer is 0 and is not cached, so a later request from a shallower
    // call can still work it out.
    if (!regs || depth > kMaxParameterDepth)
        return 0;
    m_parameterCounts[start] = 0; // while it is computed: a call back to it reads nothing more

    // One path through the function: what each argument register holds
    // (the caller's argument k, or -1 for any other value) and what the
    // pushes left on the stack, so that a register pushed to save it or to
    // align the stack is no read of it, and its value popped into another
    // register keeps its origin.
    struct Path {
        Address ea = kNoAddress;
        std::vector<std::int8_t> holds;
        std::vector<std::int8_t> stack;
    };
    // Paths are copied at branches and turned into keys at each step, so the modelled stack is
    // kept short.
    constexpr std::size_t kMaxStack = 32;
    const std::int64_t word = m_64 ? 8 : 4;
    // Registers are matched by family, so a read of ecx counts as a read of rcx. A result of -1
    // means no argument register.
    auto slot = [&](ZydisRegister r) -> int {
        for (std::size_t k = 0; k < count; ++k)
            if (Family(r) == regs[k])
                return static_cast<int>(k);
        return -1;
    };
    auto push = [&](Path& p, std::int8_t value) {
        if (p.stack.size() >= kMaxStack)
            p.stack.erase(p.stack.begin()); // the deepest value is lost: popped later, it is unknown
        p.stack.push_back(value);
    };
    auto pop = [](Path& p) -> std::int8_t {
        if (p.stack.empty())
            return -1;
        const std::int8_t v = p.stack.back();
        p.stack.pop_back();
        return v;
    };
    std::vector<bool> read(count, false);
    // Marks the origin of the value and not the register it sits in. Under Win64, after push rcx
    // and pop rdx, a read of rdx marks argument 0, because rdx then holds the caller's first
    // argument.
    auto use = [&](const Path& p, ZydisRegister r) {
        const int k = slot(r);
        if (k >= 0 && p.holds[k] >= 0)
            read[p.holds[k]] = true;
    };
    // A callee of the file reads the parameters it reads; its count is only
    // asked for while a caller's argument is still in a register.
    // A callee of a known prototype reads the arguments it takes.
    auto passOn = [&](const Path& p, const Decoded& d, Address target) {
        // Looking into the callee can only add something while a register still holds an argument
        // that has not been marked. Checking this first avoids many recursive walks.
        bool pending = false;
        for (std::size_t k = 0; k < count; ++k)
            pending = pending || (p.holds[k] >= 0 && !read[p.holds[k]]);
        if (!pending)
            return;
        const auto named = NamedCallTarget(d);
        std::optional<std::size_t> known = named ? PrototypeArguments(*named) : std::nullopt;
        if (!known && (target == kNoAddress || !m_functions->FindAt(target)))
            return;
        // A known prototype is preferred to a walk of the callee. The recursion passes depth + 1
        // so that long call chains end at the limit.
        const std::size_t passed = known ? *known : RegisterParameters(target, depth + 1);
        // The callee's parameter k is whatever regs[k] holds at this point, so a caller's argument
        // moved to another position by push and pop is still credited to its origin.
        for (std::size_t k = 0; k < passed && k < count; ++k)
            use(p, regs[k]);
    };

    std::vector<Path> work(1);
    work[0].ea = start;
    // At entry, argument register k holds the caller's argument k.
    for (std::size_t k = 0; k < count; ++k)
        work[0].holds.push_back(static_cast<std::int8_t>(k));
    // States already walked. A loop that changes neither the registers' origins nor the modelled
    // stack comes back to the same key and ends there, whereas the same address with other
    // contents is walked again.
    std::set<std::string> seen;
    // One budget for all paths of this function. When it runs out, the count rests on the reads
    // found so far.
    std::size_t steps = 0;
    while (!work.empty() && steps < kMaxParameterSteps) {
        Path p = std::move(work.back());
        work.pop_back();
        while (steps++ < kMaxParameterSteps) {
            // The address and holds have a fixed length within one call, so whatever follows them
            // in the key is the stack and two different states cannot give the same key.
            std::string key(reinterpret_cast<const char*>(&p.ea), sizeof p.ea);
            key.append(p.holds.begin(), p.holds.end());
            key.append(p.stack.begin(), p.stack.end());
            if (!seen.insert(std::move(key)).second)
                break;
            Decoded d;
            if (!Decode(p.ea, d))
                break;
            const auto m = d.insn.mnemonic;
            const auto& op0 = d.ops[0];
            const Address next = p.ea + d.insn.length;
            if ((m == ZYDIS_MNEMONIC_PUSH || m == ZYDIS_MNEMONIC_POP) && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                !IsStackPointer(op0.reg.value)) {
                const int k = slot(op0.reg.value);
                if (m == ZYDIS_MNEMONIC_PUSH) {
                    // Origin survives a push of the full register only. A narrower push stores
                    // part of the value, so it is recorded as unknown; the pop below follows the
                    // same rule.
                    push(p, k >= 0 && RegBytes(op0.reg.value) == word ? p.holds[k] : std::int8_t{-1});
                } else {
                    const std::int8_t v = pop(p);
                    if (k >= 0)
                        p.holds[k] = RegBytes(op0.reg.value) == word ? v : std::int8_t{-1};
                }
                // Leaving here skips the general operand loop, which would otherwise count the
                // push as a read of the parameter.
                p.ea = next;
                continue;
            }
            // xor eax, eax and friends read nothing.
            const bool zeroing = (m == ZYDIS_MNEMONIC_XOR || m == ZYDIS_MNEMONIC_SUB) &&
                                 d.insn.operand_count_visible >= 2 && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                 d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && op0.reg.value == d.ops[1].reg.value;
            // An instruction reads its operands before it writes them.
            bool writesSp = false;
            for (int i = 0; i < d.insn.operand_count; ++i) {
                const auto& op = d.ops[i];
                if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && !zeroing && (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ))
                    use(p, op.reg.value);
                if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                    use(p, op.mem.base);
                    use(p, op.mem.index);
                }
            }
            // A separate pass after the reads: mov rcx, [rcx+8] must first mark the argument in
            // rcx as read and only then forget it. A single pass over the operands would meet the
            // written one first.
            for (int i = 0; i < d.insn.operand_count; ++i) {
                const auto& op = d.ops[i];
                if (op.type != ZYDIS_OPERAND_TYPE_REGISTER || !(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                    continue;
                if (const int k = slot(op.reg.value); k >= 0)
                    p.holds[k] = -1;
                if (IsStackPointer(op.reg.value))
                    writesSp = true;
            }
            const bool pushes = m == ZYDIS_MNEMONIC_PUSH || m == ZYDIS_MNEMONIC_PUSHFQ || m == ZYDIS_MNEMONIC_PUSHFD ||
                                m == ZYDIS_MNEMONIC_PUSHF;
            const bool pops = m == ZYDIS_MNEMONIC_POP || m == ZYDIS_MNEMONIC_POPFQ || m == ZYDIS_MNEMONIC_POPFD ||
                              m == ZYDIS_MNEMONIC_POPF;
            if (pushes) {
                // Pushes that get here, such as constants, memory and flags, take up a slot
                // without holding an argument. The placeholder keeps later pops matched to their
                // own pushes.
                push(p, -1);
            } else if (pops) {
                pop(p);
            } else if (writesSp && d.insn.meta.category != ZYDIS_CATEGORY_CALL &&
                       d.insn.meta.category != ZYDIS_CATEGORY_RET) {
                // add rsp, n and sub rsp, n move the stack's top; anything
                // else that sets the stack pointer leaves the stack unknown.
                const auto& op1 = d.ops[1];
                const bool byConstant = (m == ZYDIS_MNEMONIC_ADD || m == ZYDIS_MNEMONIC_SUB) &&
                                        op1.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op1.imm.value.s >= 0 &&
                                        op1.imm.value.s % word == 0;
                if (!byConstant) {
                    p.stack.clear();
                } else {
                    // Each word of the adjustment is one modelled slot: add rsp, 0x18 in 64-bit
                    // code drops three values. The loop ends early once the modelled stack is
                    // empty.
                    for (std::int64_t n = op1.imm.value.s / word; n > 0 && (m == ZYDIS_MNEMONIC_ADD || n <= 64); --n) {
                        if (m == ZYDIS_MNEMONIC_ADD) {
                            if (p.stack.empty())
                                break;
                            pop(p);
                        } else {
                            push(p, -1);
                        }
                    }
                }
            }
            ZyanU64 va = 0;
            const bool direct = d.insn.operand_count_visible >= 1 && op0.type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                                ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op0, d.va, &va));
            // Stays kNoAddress for targets in a register or memory, which the branches below tell
            // apart from direct ones.
            const Address target = direct ? VaToEa(va) : kNoAddress;
            const auto category = d.insn.meta.category;
            if (category == ZYDIS_CATEGORY_CALL) {
                // Must come before the registers are forgotten, because it reads what they hold at
                // the call.
                passOn(p, d, target);
                // Every argument register is the callee's to change.
                std::fill(p.holds.begin(), p.holds.end(), std::int8_t{-1});
            } else if (category == ZYDIS_CATEGORY_RET) {
                break;
            } else if (category == ZYDIS_CATEGORY_COND_BR) {
                // The taken side is queued as a copy with its own registers and stack, while the
                // current path goes on with the fall-through.
                if (target != kNoAddress) {
                    Path other = p;
                    other.ea = target;
                    work.push_back(std::move(other));
                }
            } else if (category == ZYDIS_CATEGORY_UNCOND_BR) {
                // A jump to another function hands over the registers as they stand, so it is
                // treated like a call that ends the path. A jump back to start is a loop and is
                // followed as an ordinary jump below.
                if (target != kNoAddress && target != start && m_functions->FindAt(target)) {
                    passOn(p, d, target); // a tail call
                    break;
                }
                if (target == kNoAddress && op0.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                    const auto named = NamedCallTarget(d);
                    if (named && PrototypeArguments(*named)) {
                        passOn(p, d, target); // a tail call through an import slot
                        break;
                    }
                }
                // A plain jump inside the function: the path goes on at the target.
                if (target != kNoAddress) {
                    p.ea = target;
                    continue;
                }
                // A jump table: the targets the control-flow graph found.
                if (m_cfg)
                    if (const BasicBlock* b = m_cfg->FindContaining(p.ea))
                        for (const auto& e : b->Successors())
                            if (e.kind == BasicBlock::JUMP && e.address != kNoAddress) {
                                Path other = p;
                                other.ea = e.address;
                                work.push_back(std::move(other));
                            }
                break;
            } else if (m == ZYDIS_MNEMONIC_INT3 || m == ZYDIS_MNEMONIC_HLT || m == ZYDIS_MNEMONIC_UD2 ||
                       m == ZYDIS_MNEMONIC_UD0 || m == ZYDIS_MNEMONIC_UD1) {
                break;
            }
            // Ends the path if the address fails to advance, as on wrap-around at the top of the
            // address range.
            if (next <= p.ea)
                break;
            p.ea = next;
        }
    }
    // Positions are fixed by the convention, so a gap counts too: if arguments 0 and 2 are read,
    // the result is 3 although argument 1 never was.
    std::size_t used = 0;
    for (std::size_t k = 0; k < count; ++k)
        if (read[k])
            used = k + 1;
    used = std::min(used, NamedParameters(start));
    // Replaces the 0 stored while the walk was under way.
    m_parameterCounts[start] = used;
    return used;
}

// Gives an upper limit for RegisterParameters: the number of named parameters when the prologue
// has the variable-argument shape, otherwise the full register count, which cuts nothing.
std::size_t FunctionLifter::NamedParameters(Address start)
{
    // A System V function of variable arguments saves the argument
    // registers after its named parameters to the stack in its prologue,
    // then the vector registers if al (their count) is not 0:
    //     mov [rsp+0x28], rsi ... mov [rsp+0x48], r9; test al, al; je ...
    // Those saves read no parameter.
    std::size_t count = 0;
    const ZydisRegister* regs = ArgumentRegisters(count);
    if (m_convention != Convention::SYSV || !regs)
        return count;
    // The lowest argument position saved so far; count means none yet. For a function with one
    // named parameter the saves start at rsi, position 1, so the limit becomes 1.
    std::size_t lowest = count;
    Address ea = start;
    // The scan follows straight-line code and gives up at the first branch, call or return, since
    // the pattern belongs to the prologue.
    for (int n = 0; n < 32; ++n) {
        Decoded d;
        if (!Decode(ea, d))
            break;
        const auto& op0 = d.ops[0];
        const auto& op1 = d.ops[1];
        if (d.insn.mnemonic == ZYDIS_MNEMONIC_TEST && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            op0.reg.value == ZYDIS_REGISTER_AL && op1.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            op1.reg.value == ZYDIS_REGISTER_AL)
            return lowest < count ? lowest : count; // the saves end at r9
        if (d.insn.meta.category == ZYDIS_CATEGORY_CALL || d.insn.meta.category == ZYDIS_CATEGORY_RET ||
            d.insn.meta.category == ZYDIS_CATEGORY_COND_BR || d.insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR)
            break;
        bool writesRax = false;
        for (int i = 0; i < d.insn.operand_count; ++i)
            writesRax = writesRax || (d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                      (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
                                      Family(d.ops[i].reg.value) == ZYDIS_REGISTER_RAX);
        if (writesRax)
            break; // al is no longer the caller's
        // A save is a full 64-bit register stored relative to the stack or frame pointer. Stores
        // through other registers are ordinary work of the function and do not count.
        if (d.insn.mnemonic == ZYDIS_MNEMONIC_MOV && op0.type == ZYDIS_OPERAND_TYPE_MEMORY &&
            op1.type == ZYDIS_OPERAND_TYPE_REGISTER && op1.size == 64 &&
            (IsStackPointer(op0.mem.base) || Family(op0.mem.base) == ZYDIS_REGISTER_RBP))
            for (std::size_t k = 0; k < count; ++k)
                if (op1.reg.value == regs[k])
                    lowest = std::min(lowest, k);
        ea += d.insn.length;
    }
    return count;
}

// Looks up the argument count by name, so it needs a callee that is exactly one symbol or address
// token. A dereferenced pointer consists of several tokens and gives nullopt, which makes callers
// fall back on what the code shows.
std::optional<std::size_t> FunctionLifter::PrototypeArguments(const Expr& callee)
{
    if (callee.t.size() != 1 || (callee.t[0].kind != Kind::SYMBOL && callee.t[0].kind != Kind::ADDRESS))
        return std::nullopt;
    return KnownArgumentCount(callee.t[0].text);
}

// Lists the argument registers in convention order, up to the highest one that appears to be
// passed. Two sources are merged by taking the larger count, and a known prototype overrides both,
// even downwards.
std::vector<Expr> FunctionLifter::RegisterArguments(const Decoded& d, const Expr& callee)
{
    std::vector<Expr> args;
    std::size_t total = 0;
    const ZydisRegister* regs = ArgumentRegisters(total);
    // The registers written for the call, and those the callee reads
    // (values the caller passes on from its own arguments).
    std::size_t count = 0;
    // The last written register decides the count, as positions cannot be skipped: under Win64, if
    // just r8 was written, the count is 3 and rcx and rdx are listed as well.
    for (std::size_t i = 0; i < m_argWritten.size(); ++i)
        if (m_argWritten[i])
            count = i + 1;
    const auto& op = d.ops[0];
    ZyanU64 va = 0;
    if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va))) {
        const Address target = VaToEa(va);
        if (target != kNoAddress && m_functions->FindAt(target))
            count = std::max(count, RegisterParameters(target));
    }
    if (const auto known = PrototypeArguments(callee))
        count = *known;
    // Arguments beyond the registers are not listed: with a known count of 8 under System V, the
    // six registers are written.
    for (std::size_t i = 0; i < count && i < total; ++i) {
        UseRegister(regs[i]);
        args.push_back(Var(RegName(regs[i])));
    }
    // The next call starts with no writes noted; otherwise it would take over the arguments set up
    // for this one.
    std::fill(m_argWritten.begin(), m_argWritten.end(), false);
    return args;
}

// Collects the arguments of a call in the stack convention. Pending pushes are tried first; if
// they yield none, stores to the slots at the top of the stack are used. Slots are 4 bytes wide
// throughout.
std::vector<Expr> FunctionLifter::StackArguments(const Block& block, std::size_t index, const Expr& callee)
{
    const std::optional<std::size_t> known = PrototypeArguments(callee);
    std::vector<Expr> args;
    // "add esp, n" right after the call frees the arguments: a push before
    // them (one that aligns the stack or keeps a value for a later pop) is
    // none, and stays for its pop.
    std::size_t take = m_pushes.size() - std::min(m_pushesKept, m_pushes.size());
    Decoded after;
    if (index + 1 < block.insns.size() && Decode(block.insns[index + 1], after) &&
        after.insn.mnemonic == ZYDIS_MNEMONIC_ADD && after.insn.operand_count_visible >= 2 &&
        after.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && IsStackPointer(after.ops[0].reg.value) &&
        after.ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && after.ops[1].imm.value.u % 4 == 0)
        take = std::min<std::uint64_t>(take, after.ops[1].imm.value.u / 4);
    if (known)
        take = std::min(take, *known);
    // Arguments are pushed from right to left, so the last push is the first argument.
    for (std::size_t i = 0; i < take; ++i)
        args.push_back(m_pushes[m_pushes.size() - 1 - i]);
    m_pushes.resize(m_pushes.size() - take);
    m_pushesKept = m_pushes.size(); // no argument of a later call either
    // Arguments stored at the top of the stack ("mov [esp+4], eax"), by
    // their offset from the stack pointer at the call.
    if (args.empty() && !m_outgoing.empty()) {
        // m_ea is the address of the call here, so this is the stack depth at the call itself.
        auto it = m_delta.find(m_ea);
        const std::optional<std::int64_t> now = it != m_delta.end() ? it->second : std::nullopt;
        std::map<std::int64_t, Expr> slots;
        for (const auto& store : m_outgoing)
            slots[store.delta && now ? *store.delta + store.disp - *now : store.disp] = store.where;
        const std::size_t most = known ? *known : 16;
        // The slots must follow each other from offset 0; the first gap ends the list. Without a
        // known count, 16 arguments are the most.
        for (std::int64_t at = 0; slots.count(at) && args.size() < most; at += 4)
            args.push_back(slots[at]);
    }
    return args;
}

// Writes a call with its arguments and, if the result is used, its assignment. The callee is built
// first because its name may give the argument count. Afterwards, state that the call uses up or
// may change is dropped: outgoing stores, pushed values and flags.
void FunctionLifter::LiftCall(const Decoded& d, const Block& block, std::size_t index)
{
    const Expr callee = CallTarget(d);
    const std::vector<Expr> args =
        m_convention == Convention::STACK ? StackArguments(block, index, callee) : RegisterArguments(d, callee);
    m_outgoing.clear();
    // Pushes left for a later pop name registers or memory the callee may
    // change: popped after it, their value is no longer known by that name.
    for (Expr& pushed : m_pushes)
        if (std::any_of(pushed.t.begin(), pushed.t.end(), [](const DecompiledToken& t) {
                return t.kind != Kind::NUMBER && t.kind != Kind::ADDRESS;
            }))
            pushed = {};
    const Expr call = Call(callee, args);
    if (ResultUsedAfter(block, index)) {
        const ZydisRegister ret = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
        UseRegister(ret);
        Assign(Var(RegName(ret)), call);
    } else {
        Statement(call);
    }
    // Flags are not preserved across a call, so no later condition may use a compare made before
    // it.
    m_flags = {};
}

// Handles the one-operand mul and imul, whose product is twice as wide as the operand and is split
// over two registers, except for bytes, where it goes to ax alone.
void FunctionLifter::LiftWideMultiply(const Decoded& d)
{
    const bool isSigned = d.insn.mnemonic == ZYDIS_MNEMONIC_IMUL;
    const unsigned bytes = d.ops[0].size / 8;
    const ZydisRegister a = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
    const ZydisRegister dx = m_64 ? ZYDIS_REGISTER_RDX : ZYDIS_REGISTER_EDX;
    // The accumulator it reads and the registers it writes are hidden
    // operands of the instruction.
    int factor = -1, low = -1, high = -1;
    for (int i = d.insn.operand_count_visible; i < d.insn.operand_count; ++i) {
        const auto& op = d.ops[i];
        if (op.type != ZYDIS_OPERAND_TYPE_REGISTER)
            continue;
        if (Family(op.reg.value) == a && (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) && factor < 0)
            factor = i;
        if (Family(op.reg.value) == a && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
            low = i;
        if (Family(op.reg.value) == dx && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
            high = i;
    }
    // A byte multiply has no high half, so a missing one matters for wider operands only. If the
    // expected operands are not there, the instruction is written as assembly.
    if (factor < 0 || low < 0 || (bytes > 1 && high < 0) || (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8)) {
        LiftUnknown(d);
        m_flags = {};
        return;
    }
    const Expr source = Read(d, 0, isSigned);
    if (bytes == 1) {
        // ax = al * r/m8
        Assign(Write(d, low), Cast(IntType(2, isSigned), Bin(Read(d, factor, isSigned), L"*", source)));
    } else {
        // The cast goes on one factor, before the multiplication, because C would otherwise
        // compute the product in the operand's width and lose the high half. For mul ecx the line
        // is edx:eax = (uint64_t)eax * ecx.
        const std::wstring wide = bytes == 8 ? (isSigned ? L"int128_t" : L"uint128_t") : IntType(bytes * 2, isSigned);
        const Expr product = Bin(Cast(wide, Read(d, factor, isSigned)), L"*", source);
        // The pair is named by the operand's size: rdx:rax, edx:eax, dx:ax.
        UseRegister(d.ops[high].reg.value);
        UseRegister(d.ops[low].reg.value);
        const Expr pair{{Tok(Kind::VARIABLE, RegName(d.ops[high].reg.value)), Tok(Kind::OPERATOR, L":"),
                         Tok(Kind::VARIABLE, RegName(d.ops[low].reg.value))},
                        true};
        Assign(pair, product);
    }
    // The result spans two registers, which the flag state has no form for, so later conditions
    // are written as unknown.
    m_flags = {};
}

// The fallback for instructions without a C form: writes the formatted assembly text as an __asm
// statement. It does not update m_flags for the instruction itself; callers do that.
void FunctionLifter::LiftUnknown(const Decoded& d)
{
    // An instruction that reads the flags a compare set: the compare is
    // written before it, so that what it reads stays in the text.
    if (d.insn.cpu_flags && d.insn.cpu_flags->tested && !m_flags.shown &&
        (m_flags.kind == FlagState::CMP || m_flags.kind == FlagState::TEST) && m_flags.ea != kNoAddress &&
        m_flags.ea != d.ea) {
        Decoded setter;
        // Set before the nested call so that the compare is written once, however many
        // instructions read its flags.
        m_flags.shown = true;
        if (Decode(m_flags.ea, setter)) {
            const Address ea = m_ea;
            // m_ea must name the compare while its line is emitted and the current instruction
            // again afterwards, so it is swapped and put back.
            m_ea = setter.ea;
            LiftUnknown(setter);
            m_ea = ea;
        }
    }
    char text[256] = {};
    // If formatting fails, the mnemonic alone is written, so the instruction still leaves a trace
    // in the text.
    if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&m_formatter, &d.insn, d.ops, d.insn.operand_count_visible,
                                                      text, sizeof text, d.va, ZYAN_NULL)))
        std::snprintf(text, sizeof text, "%s", ZydisMnemonicGetString(d.insn.mnemonic));
    Tokens t;
    t.push_back(Tok(Kind::KEYWORD, L"__asm"));
    t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
    t.push_back(Tok(Kind::ERROR, L"\"" + Widen(text) + L"\""));
    t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    t.push_back(Tok(Kind::SEPARATOR, L";"));
    Emit(std::move(t));
}

// adc and sbb: the carry flag is the "below" condition of the compare before.
void FunctionLifter::LiftCarry(const Decoded& d)
{
    const bool add = d.insn.mnemonic == ZYDIS_MNEMONIC_ADC;
    const unsigned width = d.ops[0].size / 8;
    // Taken before the destination is written and the flags are replaced. After cmp eax, ebx the
    // carry reads eax < ebx; when the flags come from something other than a compare, it becomes
    // the unknown condition __cond_b.
    const Expr carry = ConditionExpr(MakeCondition("b", m_flags), false);
    Expr value;
    if (!add && d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        d.ops[0].reg.value == d.ops[1].reg.value)
        value = Unary(L"-", Paren(carry)); // sbb r, r: all ones when the carry is set, else 0
    else
        value = Bin(Bin(Read(d, 0), add ? L"+" : L"-", Read(d, 1)), add ? L"+" : L"-", Paren(carry));
    // C may compute the sum wider than the operand, so the result is cut to its width: uint8_t for
    // al, uint32_t for eax in 64-bit code. Operands of the machine's full width need no cast.
    if (width < 8 && (m_64 || width < 4))
        value = Cast(IntType(width, false), value);
    Assign(Write(d, 0), value);
    SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
}

// Records what the flags now stand for, as expressions that MakeCondition can turn into a
// comparison later. For RESULT the callers write the destination first, so that a names the new
// value. The previous state is discarded whole, including its shown mark.
void FunctionLifter::SetFlags(FlagState::Kind kind, const Decoded& d, Expr a, Expr b, unsigned width)
{
    m_flags = {};
    m_flags.kind = kind;
    m_flags.a = std::move(a);
    m_flags.b = std::move(b);
    m_flags.width = width;
    m_flags.ea = d.ea;
    // The signed readings are taken now, while the instruction is at hand; MakeCondition has just
    // the stored expressions to work with.
    if (d.insn.operand_count_visible >= 1)
        m_flags.aSigned = Read(d, 0, true);
    if (kind == FlagState::CMP && d.insn.operand_count_visible >= 2)
        m_flags.bSigned = Read(d, 1, true);
    for (int i = 0; i < d.insn.operand_count_visible; ++i) {
        const auto& op = d.ops[i];
        // The registers and memory that the expressions depend on. InvalidateFlags and
        // KeepComparedValues check later writes against them.
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER)
            m_flags.regs.insert(Family(op.reg.value));
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            m_flags.readsMemory = true;
            m_flags.regs.insert(Family(op.mem.base));
            m_flags.regs.insert(Family(op.mem.index));
        }
    }
    // A memory operand without a base or index puts the NONE register into the set, where it
    // stands for no dependency.
    m_flags.regs.erase(ZYDIS_REGISTER_NONE);
}

bool FunctionLifter::ChangesFlags(const Decoded& d)
{
    const auto* f = d.insn.cpu_flags;
    // Flags left undefined count as changed, since a compare made before can no longer be read
    // from them.
    return f && (f->modified || f->set_0 || f->set_1 || f->undefined);
}

// Tells whether the flags in force after the instruction at index are still read within this
// block, its closing branch included. Flags are not followed into other blocks, which matches
// LiftBlock starting each block with none.
bool FunctionLifter::FlagsReadAfter(const Block& block, std::size_t index) const
{
    for (std::size_t k = index + 1; k < block.insns.size(); ++k) {
        Decoded d;
        if (!Decode(block.insns[k], d) || d.insn.meta.category == ZYDIS_CATEGORY_CALL)
            return false;
        // Reading is tested before changing, because adc and sbb do both and the read sees the old
        // flags.
        if (d.insn.cpu_flags && d.insn.cpu_flags->tested)
            return true;
        if (ChangesFlags(d))
            return false;
    }
    return false;
}

// Saves a compared register in a variable of its own when it is overwritten between the compare
// and the use of its flags. In 32-bit code, cmp eax, ebx; mov eax, 1; jl becomes old_eax = eax;
// eax = 1; and the branch tests old_eax < ebx.
void FunctionLifter::KeepComparedValues(const Decoded& d, const Block& block, std::size_t index)
{
    // An instruction that changes the flags itself ends the life of the compare, so there is
    // nothing to save.
    if ((m_flags.kind != FlagState::CMP && m_flags.kind != FlagState::TEST) || m_flags.ea == d.ea ||
        ChangesFlags(d))
        return;
    std::vector<ZydisRegister> overwritten;
    for (int i = 0; i < d.insn.operand_count; ++i) {
        const auto& op = d.ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) &&
            m_flags.regs.count(Family(op.reg.value)) && !IsStackPointer(op.reg.value) &&
            std::find(overwritten.begin(), overwritten.end(), Family(op.reg.value)) == overwritten.end())
            overwritten.push_back(Family(op.reg.value));
    }
    // Without a later reader the copy would be a dead statement in the output.
    if (overwritten.empty() || !FlagsReadAfter(block, index))
        return;
    for (const ZydisRegister reg : overwritten) {
        const std::wstring name = RegName(reg);
        const std::wstring old = L"old_" + name;
        UseRegister(reg);
        // The same old_ variable may be used by several compares, so its recorded size is the
        // largest one needed.
        m_registerVars[old] = std::max(m_registerVars[old], RegBytes(reg));
        Assign(Var(old), Var(name));
        // The copy has just been written, so the stored comparison is switched over to it in all
        // four readings.
        for (Expr* e : {&m_flags.a, &m_flags.b, &m_flags.aSigned, &m_flags.bSigned})
            for (DecompiledToken& t : e->t)
                if (t.kind == Kind::VARIABLE && t.text == name)
                    t.text = old;
        // The comparison no longer depends on this register. If it stayed in the set,
        // InvalidateFlags would throw away the compare that was just saved.
        m_flags.regs.erase(reg);
    }
}

// Drops the flag state when the instruction overwrites something its expressions name, as the text
// would then show the new value in an old comparison. Any write to memory counts if the compare
// read memory, because no attempt is made to tell addresses apart.
void FunctionLifter::InvalidateFlags(const Decoded& d)
{
    if (m_flags.kind == FlagState::NONE)
        return;
    for (int i = 0; i < d.insn.operand_count; ++i) {
        const auto& op = d.ops[i];
        if (!(op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
            continue;
        if ((op.type == ZYDIS_OPERAND_TYPE_REGISTER && m_flags.regs.count(Family(op.reg.value))) ||
            (op.type == ZYDIS_OPERAND_TYPE_MEMORY && m_flags.readsMemory)) {
            m_flags.kind = FlagState::NONE;
            return;
        }
    }
}

// Writes to the argument registers and stores to the top of the stack:
// what the next call passes.
void FunctionLifter::NoteArgumentWrites(const Decoded& d)
{
    const auto& op0 = d.ops[0];
    if (m_convention != Convention::STACK) {
        std::size_t count = 0;
        const ZydisRegister* regs = ArgumentRegisters(count);
        // Hidden operands count as well. A register written for some other purpose is marked too;
        // RegisterArguments clears the marks at the next call.
        for (int i = 0; i < d.insn.operand_count; ++i)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                for (std::size_t k = 0; k < m_argWritten.size() && k < count; ++k)
                    if (Family(d.ops[i].reg.value) == regs[k])
                        m_argWritten[k] = true;
    } else if (d.insn.operand_count_visible >= 1 && op0.type == ZYDIS_OPERAND_TYPE_MEMORY &&
               IsStackPointer(op0.mem.base) && op0.mem.index == ZYDIS_REGISTER_NONE &&
               (op0.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) && d.insn.meta.category != ZYDIS_CATEGORY_PUSH) {
        // The displacement alone does not identify the slot, since the stack pointer may move
        // before the call. The delta is kept with it so that StackArguments can relate the two.
        auto it = m_delta.find(m_ea);
        OutgoingStore store;
        store.delta = it != m_delta.end() ? it->second : std::nullopt;
        store.disp = op0.mem.disp.has_displacement ? op0.mem.disp.value : 0;
        // Keeps the name of the slot and not the stored value: the store is still lifted as a
        // statement of its own, and the call then refers to that slot.
        store.where = Write(d, 0);
        m_outgoing.push_back(std::move(store));
    }
}

bool FunctionLifter::IsRegisterOperand(const Decoded& d, int i)
{
    // Checks the visible count first, so an operand the instruction does not have is never taken
    // for a register.
    return d.insn.operand_count_visible > i && d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER;
}

bool FunctionLifter::MovesStackPointer(const Decoded& d) const
{
    return IsRegisterOperand(d, 0) && IsStackPointer(d.ops[0].reg.value);
}

// Lifts one instruction other than a block's terminator. The handlers are tried in turn and the
// first to return true ends the search; one that returns false must not have emitted anything, or
// the instruction would appear twice.
void FunctionLifter::LiftInstruction(const Decoded& d, const Block& block, std::size_t index)
{
    NoteArgumentWrites(d);
    if (d.insn.meta.category == ZYDIS_CATEGORY_CALL) {
        LiftCall(d, block, index);
        return;
    }
    // Registers the prologue pushes are saved, not passed; the prologue
    // ends at its first instruction that is neither a push nor frame set-up.
    const auto m = d.insn.mnemonic;
    const bool prologueOp = m == ZYDIS_MNEMONIC_PUSH || m == ZYDIS_MNEMONIC_NOP || m == ZYDIS_MNEMONIC_ENDBR64 ||
                            m == ZYDIS_MNEMONIC_ENDBR32 || MovesStackPointer(d) || IsFrameSetup(d);
    const bool savedRegister = m_inPrologue && m == ZYDIS_MNEMONIC_PUSH && IsRegisterOperand(d, 0);
    // The flag goes from true to false here and is not set again, so a push of a register later in
    // the function is taken as an argument or a value to be popped.
    if (!prologueOp)
        m_inPrologue = false;

    if (LiftStackOperation(d, savedRegister) || LiftMove(d) || LiftArithmetic(d) || LiftMultiplication(d) ||
        LiftIncrement(d) || LiftFlagOperation(d) || LiftConditional(d) || LiftTrap(d))
        return;
    LiftUnknown(d);
    // The compare before it no longer describes the flags, and there is no expression for the new
    // ones.
    if (d.insn.cpu_flags && d.insn.cpu_flags->modified)
        m_flags = {};
}

// The same pattern from which StepStack records the frame delta. It needs no statement, as stack
// variables are named by their offset and not through the frame register.
bool FunctionLifter::IsFrameSetup(const Decoded& d) const
{
    return d.insn.mnemonic == ZYDIS_MNEMONIC_MOV && IsRegisterOperand(d, 0) && IsRegisterOperand(d, 1) &&
           IsFramePointer(d.ops[0].reg.value) && IsStackPointer(d.ops[1].reg.value);
}

// push and pop, and what needs no statement (nop, endbr, leave).
bool FunctionLifter::LiftStackOperation(const Decoded& d, bool savedRegister)
{
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_NOP:
    case ZYDIS_MNEMONIC_ENDBR64:
    case ZYDIS_MNEMONIC_ENDBR32:
    case ZYDIS_MNEMONIC_LEAVE:
        return true;
    case ZYDIS_MNEMONIC_PUSH:
        // Registers saved by the prologue are no arguments.
        if (!savedRegister)
            m_pushes.push_back(Read(d, 0));
        return true;
    case ZYDIS_MNEMONIC_POP:
        // With nothing pending, the pop restores a register that the prologue saved, or has no
        // push in this block, and no statement is written.
        if (!m_pushes.empty()) {
            Expr value = m_pushes.back();
            m_pushes.pop_back();
            // Keeps the count of passed-over pushes from exceeding the pushes that remain.
            m_pushesKept = std::min(m_pushesKept, m_pushes.size());
            // A value no longer known (pushed before a call) is not written.
            if (!value.t.empty()) {
                Expr dst = Write(d, 0);
                // A register pushed and popped back into itself would give an assignment such as
                // eax = eax.
                if (!SameTokens(dst, value))
                    Assign(dst, value);
            }
        }
        return true;
    default:
        return false;
    }
}

// int3, hlt and ud2: a call of the intrinsic of that name.
bool FunctionLifter::LiftTrap(const Decoded& d)
{
    const auto m = d.insn.mnemonic;
    if (m != ZYDIS_MNEMONIC_INT3 && m != ZYDIS_MNEMONIC_HLT && m != ZYDIS_MNEMONIC_UD2)
        return false;
    const wchar_t* name = m == ZYDIS_MNEMONIC_INT3 ? L"__debugbreak" : m == ZYDIS_MNEMONIC_HLT ? L"__halt" : L"__ud2";
    Statement(Call({{Tok(Kind::SYMBOL, name)}, true}, {}));
    return true;
}

// mov and its widening, vector and sign-extending kin, lea.
bool FunctionLifter::LiftMove(const Decoded& d)
{
    const int n = d.insn.operand_count_visible;
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
        // Stack pointer changes are already accounted for in the deltas, so writing them would add
        // a variable that nothing in the text needs.
        if (IsFrameSetup(d) || MovesStackPointer(d))
            return true;
        [[fallthrough]];
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVAPS: case ZYDIS_MNEMONIC_MOVUPS: case ZYDIS_MNEMONIC_MOVAPD: case ZYDIS_MNEMONIC_MOVUPD:
    case ZYDIS_MNEMONIC_MOVDQA: case ZYDIS_MNEMONIC_MOVDQU: case ZYDIS_MNEMONIC_MOVQ: case ZYDIS_MNEMONIC_MOVD:
    case ZYDIS_MNEMONIC_MOVSS: case ZYDIS_MNEMONIC_MOVSD:
        // The mnemonic movsd is shared by the scalar double move and the string move. The category
        // tells them apart, and the string form is left to LiftUnknown.
        if (n >= 2 && d.insn.meta.category != ZYDIS_CATEGORY_STRINGOP) {
            Assign(Write(d, 0), Read(d, 1));
            return true;
        }
        return false;
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD:
        // The source is read as signed, so that widening it in C extends the sign as the
        // instruction does.
        Assign(Write(d, 0), Read(d, 1, true));
        return true;
    case ZYDIS_MNEMONIC_LEA: {
        if (MovesStackPointer(d))
            return true;
        Expr value = Read(d, 1);
        // A 32-bit result of a 64-bit computation is cut to 32 bits.
        if (m_64 && d.ops[0].size == 32 && !value.atomic)
            value = Cast(L"uint32_t", value);
        Assign(Write(d, 0), value);
        return true;
    }
    case ZYDIS_MNEMONIC_CDQE:
        // Sign-extends the lower half of rax into the whole register: the cast keeps 32 bits as
        // signed, and the assignment widens them.
        Assign(Var(RegName(ZYDIS_REGISTER_RAX)), Cast(L"int32_t", Var(RegName(ZYDIS_REGISTER_RAX))));
        return true;
    case ZYDIS_MNEMONIC_CDQ:
    case ZYDIS_MNEMONIC_CQO: {
        const ZydisRegister a = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
        const ZydisRegister dx = m_64 ? ZYDIS_REGISTER_RDX : ZYDIS_REGISTER_EDX;
        UseRegister(a);
        UseRegister(dx);
        const bool q = d.insn.mnemonic == ZYDIS_MNEMONIC_CQO;
        // Fills the register with copies of the sign bit: shifting the signed value right by its
        // width less one gives 0 for 7 and -1 for -5. This is the usual step before a signed
        // division.
        Assign(Var(RegName(dx)), Bin(Cast(q ? L"int64_t" : L"int32_t", Var(RegName(a))), L">>", Num(q ? 63 : 31)));
        return true;
    }
    default:
        return false;
    }
}

// Two-operand arithmetic, logic and shifts, and adc/sbb.
bool FunctionLifter::LiftArithmetic(const Decoded& d)
{
    const auto m = d.insn.mnemonic;
    const auto& op0 = d.ops[0];
    const auto& op1 = d.ops[1];
    const int n = d.insn.operand_count_visible;
    const unsigned width = op0.size / 8;
    const bool touchesSp = MovesStackPointer(d);
    switch (m) {
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_PXOR:
    case ZYDIS_MNEMONIC_XORPS:
        // The zeroing idiom has to be caught before the general path, which would write the
        // register as an operation on itself and suggest that its old value matters.
        if (IsRegisterOperand(d, 0) && IsRegisterOperand(d, 1) && op0.reg.value == op1.reg.value) {
            Assign(Write(d, 0), Num(0));
            SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
            return true;
        }
        break;
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_SAR:
        break;
    case ZYDIS_MNEMONIC_ADC:
    case ZYDIS_MNEMONIC_SBB:
        if (n >= 2 && !touchesSp) {
            LiftCarry(d);
            return true;
        }
        return false;
    default:
        return false;
    }
    // Returns true with nothing emitted and the flags state untouched; StepStack has already
    // followed the change.
    if (touchesSp)
        return true; // stack adjustment
    if (n < 2)
        return false;
    std::wstring op;
    bool isSigned = false;
    switch (m) {
    case ZYDIS_MNEMONIC_ADD: op = L"+"; break;
    case ZYDIS_MNEMONIC_SUB: op = L"-"; break;
    case ZYDIS_MNEMONIC_AND: op = L"&"; break;
    case ZYDIS_MNEMONIC_OR: op = L"|"; break;
    case ZYDIS_MNEMONIC_SHL: op = L"<<"; break;
    case ZYDIS_MNEMONIC_SHR: op = L">>"; break;
    case ZYDIS_MNEMONIC_SAR: op = L">>"; isSigned = true; break;
    default: op = L"^"; break;
    }
    Expr src = Read(d, 1);
    // add x, -1 reads better as x -= 1.
    if ((op == L"+" || op == L"-") && op1.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op1.imm.is_signed &&
        op1.imm.value.s < 0 && op1.imm.value.s > -0x10000) {
        op = op == L"+" ? L"-" : L"+";
        src = Num(static_cast<std::uint64_t>(-op1.imm.value.s));
    }
    Expr dst = Write(d, 0);
    // A 32-bit operation in 64-bit code computes in 32 bits and clears
    // the upper half: written as an assignment of the 32-bit result.
    const bool narrow = m_64 && width == 4 && op0.type == ZYDIS_OPERAND_TYPE_REGISTER;
    if (isSigned) {
        // Both shifts right are written >>, and C chooses the arithmetic one by the type of the
        // left side, so sar needs the signed reading. In the narrow case the cast back to uint32_t
        // keeps the sign from spreading into the upper half.
        Expr value = Bin(Read(d, 0, true), op, src);
        if (narrow)
            value = Cast(L"uint32_t", value);
        Assign(dst, value);
    } else if (narrow) {
        Assign(dst, Bin(Read(d, 0), op, src));
    } else {
        Tokens t = dst.t;
        t.push_back(Tok(Kind::OPERATOR, L" " + op + L"= "));
        t.insert(t.end(), src.t.begin(), src.t.end());
        t.push_back(Tok(Kind::SEPARATOR, L";"));
        Emit(std::move(t));
    }
    // Comes after the assignment, because the flags describe the new value: add eax, ebx followed
    // by je tests eax == 0 on the sum.
    SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
    return true;
}

// mul and imul of one, two and three operands.
bool FunctionLifter::LiftMultiplication(const Decoded& d)
{
    const auto m = d.insn.mnemonic;
    const int n = d.insn.operand_count_visible;
    const unsigned width = d.ops[0].size / 8;
    if (m != ZYDIS_MNEMONIC_MUL && m != ZYDIS_MNEMONIC_IMUL)
        return false;
    if (n == 1) {
        LiftWideMultiply(d);
        return true;
    }
    // Only imul has forms with two and three operands.
    if (m == ZYDIS_MNEMONIC_MUL)
        return false;
    if (n == 3) {
        Expr value = Bin(Read(d, 1), L"*", Read(d, 2));
        // A 32-bit destination in 64-bit code has its upper half cleared, so the product is cut to
        // 32 bits before it is assigned.
        if (m_64 && width == 4)
            value = Cast(L"uint32_t", value);
        Assign(Write(d, 0), value);
    } else if (n == 2 && m_64 && width == 4) {
        Assign(Write(d, 0), Cast(L"uint32_t", Bin(Read(d, 0), L"*", Read(d, 1))));
    } else if (n == 2) {
        Tokens t = Write(d, 0).t;
        const Expr src = Read(d, 1);
        t.push_back(Tok(Kind::OPERATOR, L" *= "));
        t.insert(t.end(), src.t.begin(), src.t.end());
        t.push_back(Tok(Kind::SEPARATOR, L";"));
        Emit(std::move(t));
    } else {
        return false;
    }
    // After imul just carry and overflow are defined, and the flag state can express neither, so
    // no condition is derived from the product.
    m_flags = {};
    return true;
}

// inc, dec, neg and not.
bool FunctionLifter::LiftIncrement(const Decoded& d)
{
    const auto m = d.insn.mnemonic;
    const unsigned width = d.ops[0].size / 8;
    switch (m) {
    case ZYDIS_MNEMONIC_INC:
    case ZYDIS_MNEMONIC_DEC: {
        // Written out as an assignment for the same reason as narrow arithmetic: the 32-bit result
        // replaces the whole register, which ++ on the register would not show.
        if (m_64 && width == 4 && IsRegisterOperand(d, 0)) {
            Assign(Write(d, 0), Bin(Read(d, 0), m == ZYDIS_MNEMONIC_INC ? L"+" : L"-", Num(1)));
        } else {
            Tokens t = Write(d, 0).t;
            t.push_back(Tok(Kind::OPERATOR, m == ZYDIS_MNEMONIC_INC ? L"++" : L"--"));
            t.push_back(Tok(Kind::SEPARATOR, L";"));
            Emit(std::move(t));
        }
        SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
        return true;
    }
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_NOT:
        // Read(d, 0) of a 32-bit register is already the 32-bit value.
        Assign(Write(d, 0), Unary(m == ZYDIS_MNEMONIC_NEG ? L"-" : L"~", Read(d, 0)));
        // not leaves the flags alone, so a compare made before it stays in force; neg sets them
        // from its result.
        if (m == ZYDIS_MNEMONIC_NEG)
            SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
        return true;
    default:
        return false;
    }
}

// cmp and test: they only set the flags.
bool FunctionLifter::LiftFlagOperation(const Decoded& d)
{
    const unsigned width = d.ops[0].size / 8;
    switch (d.insn.mnemonic) {
    case ZYDIS_MNEMONIC_CMP:
        // No line is emitted. The operands wait in m_flags until a branch, setcc, cmovcc or carry
        // instruction uses them, or LiftUnknown has to write the compare out.
        SetFlags(FlagState::CMP, d, Read(d, 0), Read(d, 1), width);
        return true;
    case ZYDIS_MNEMONIC_TEST:
        SetFlags(FlagState::TEST, d, Read(d, 0), Read(d, 1), width);
        return true;
    default:
        return false;
    }
}

// setcc and cmovcc: the condition of the flags as a value or a guard.
bool FunctionLifter::LiftConditional(const Decoded& d)
{
    const int n = d.insn.operand_count_visible;
    const char* mnemonic = ZydisMnemonicGetString(d.insn.mnemonic);
    const std::string name = mnemonic ? mnemonic : "";
    // The condition code is the rest of the mnemonic: setl gives "l" and cmovge gives "ge". The
    // operand count is checked as well, as the prefix alone does not prove the form.
    if (name.rfind("set", 0) == 0 && n == 1) {
        const Condition c = MakeCondition(name.substr(3), m_flags);
        Assign(Write(d, 0), ConditionExpr(c, false));
        return true;
    }
    if (name.rfind("cmov", 0) == 0 && n == 2) {
        // The move becomes a guarded assignment: cmp eax, ebx; cmovl ecx, edx gives if
        // ((condition)) around ecx = edx, where the condition is eax < ebx read as signed. The
        // else case needs no text, since the destination keeps its value.
        const Condition c = MakeCondition(name.substr(4), m_flags);
        Tokens t;
        t.push_back(Tok(Kind::KEYWORD, L"if"));
        t.push_back(Tok(Kind::SEPARATOR, L" "));
        t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
        const Expr ce = ConditionExpr(c, false);
        t.insert(t.end(), ce.t.begin(), ce.t.end());
        t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
        t.push_back(Tok(Kind::SEPARATOR, L" "));
        const Expr dst = Write(d, 0), src = Read(d, 1);
        t.insert(t.end(), dst.t.begin(), dst.t.end());
        t.push_back(Tok(Kind::OPERATOR, L" = "));
        t.insert(t.end(), src.t.begin(), src.t.end());
        t.push_back(Tok(Kind::SEPARATOR, L";"));
        Emit(std::move(t));
        return true;
    }
    return false;
}

// Condition codes: the part of a jcc, setcc or cmovcc mnemonic after its stem.
Condition FunctionLifter::MakeCondition(const std::string& ccIn, const FlagState& f) const
{
    // Several spellings name the same condition, so each is reduced to one code before the tables
    // are consulted: "nae" and "c" both become "b".
    std::string cc = ccIn;
    static const std::map<std::string, std::string> aliases = {
        {"e", "z"}, {"ne", "nz"}, {"c", "b"}, {"nae", "b"}, {"nc", "nb"}, {"ae", "nb"}, {"na", "be"},
        {"a", "nbe"}, {"nge", "l"}, {"ge", "nl"}, {"ng", "le"}, {"g", "nle"}, {"pe", "p"}, {"po", "np"}};
    if (auto it = aliases.find(cc); it != aliases.end())
        cc = it->second;
    // An empty operator marks a condition that is no comparison. ConditionExpr relies on this and
    // writes the placeholder alone, with ! in front when it is negated.
    auto unknown = [&]() {
        Condition c;
        c.lhs = {{Tok(Kind::ERROR, Widen("__cond_" + cc))}, true};
        return c;
    };
    // Maps a code to its operator and whether the operands are signed: below and above compare
    // unsigned, less and greater signed.
    static const std::map<std::string, std::pair<std::wstring, bool>> compare = {
        {"z", {L"==", false}}, {"nz", {L"!=", false}}, {"b", {L"<", false}},  {"nb", {L">=", false}},
        {"be", {L"<=", false}}, {"nbe", {L">", false}}, {"l", {L"<", true}},  {"nl", {L">=", true}},
        {"le", {L"<=", true}},  {"nle", {L">", true}}};
    const std::wstring st = IntType(f.width ? f.width : 4, true);
    // The signed form of the first operand, made by a cast when no signed reading was stored.
    const Expr as = f.aSigned.t.empty() ? Cast(st, f.a) : f.aSigned;
    switch (f.kind) {
    case FlagState::CMP: {
        // These codes look at the sign of the difference alone, which is not the same as a signed
        // comparison when the subtraction overflows, so the subtraction is written out.
        if (cc == "s" || cc == "ns")
            return {Cast(st, Bin(f.a, L"-", f.b)), cc == "s" ? L"<" : L">=", Num(0)};
        auto it = compare.find(cc);
        if (it == compare.end())
            return unknown();
        // A signed branch compares both sides signed: C compares an int32
        // with a uint32 unsigned.
        const bool isSigned = it->second.second;
        if (!isSigned)
            return {f.a, it->second.first, f.b};
        return {as, it->second.first, f.bSigned.t.empty() ? f.b : f.bSigned};
    }
    case FlagState::TEST: {
        // test eax, eax asks about eax itself, while test eax, 4 asks about eax & 4.
        const bool same = SameTokens(f.a, f.b);
        const Expr x = same ? f.a : Bin(f.a, L"&", f.b);
        const Expr xs = same ? as : Cast(st, x);
        // test clears carry and overflow. Below-or-equal therefore comes down to zero, and less
        // comes down to the sign, which is why these codes share a branch. Codes that depend on
        // carry or parity alone are left unknown.
        if (cc == "z" || cc == "be")
            return {x, L"==", Num(0)};
        if (cc == "nz" || cc == "nbe")
            return {x, L"!=", Num(0)};
        if (cc == "s" || cc == "l")
            return {xs, L"<", Num(0)};
        if (cc == "ns" || cc == "nl")
            return {xs, L">=", Num(0)};
        if (cc == "le")
            return {xs, L"<=", Num(0)};
        if (cc == "nle")
            return {xs, L">", Num(0)};
        return unknown();
    }
    case FlagState::RESULT:
        // The value alone tells whether it is zero or negative. Carry and overflow also depend on
        // the operands, which are gone by now, so jb after an add gives __cond_b.
        if (cc == "z")
            return {f.a, L"==", Num(0)};
        if (cc == "nz")
            return {f.a, L"!=", Num(0)};
        if (cc == "s")
            return {as, L"<", Num(0)};
        if (cc == "ns")
            return {as, L">=", Num(0)};
        return unknown();
    default:
        return unknown();
    }
}

// Turns a condition into text. Negation flips the operator where there is one, so that a negated
// == reads as != and not as !(...). The table covers the six operators that conditions are built
// with here.
Expr FunctionLifter::ConditionExpr(Condition c, bool negate) const
{
    if (c.op.empty())
        return negate ? Unary(L"!", c.lhs) : c.lhs;
    if (negate) {
        static const std::map<std::wstring, std::wstring> inverse = {{L"==", L"!="}, {L"!=", L"=="}, {L"<", L">="},
                                                                     {L">=", L"<"},  {L"<=", L">"},  {L">", L"<="}};
        c.op = inverse.at(c.op);
    }
    return Bin(c.lhs, c.op, c.rhs);
}

void FunctionLifter::LiftBlock(const Block& block)
{
    // Nothing carries over from the block lifted before, which need not be the one that runs
    // before this one. Flags, pushes, stores and argument writes are therefore matched within a
    // single block.
    m_flags = {};
    m_pushes.clear();
    m_pushesKept = 0;
    m_outgoing.clear();
    std::fill(m_argWritten.begin(), m_argWritten.end(), false);
    for (std::size_t k = 0; k < block.insns.size(); ++k) {
        const Address ea = block.insns[k];
        // The methods called below use m_ea to find the stack depth of the current instruction, so
        // it has to be set before lifting.
        m_ea = ea;
        Decoded d;
        if (m_insns[ea].invalid || !Decode(ea, d)) {
            Emit({Tok(Kind::ERROR, L"/* invalid or unreadable instruction */")});
            break;
        }
        const Term term = m_insns[ea].term;
        if (term == Term::JUMP || term == Term::COND || term == Term::RET || term == Term::INDIRECT ||
            term == Term::TAILCALL) {
            // The decrement is written here, ahead of the branch, so that the condition from
            // BranchCondition can test the counter as already reduced: a counter of 1 becomes 0
            // and the loop ends.
            if (d.insn.mnemonic == ZYDIS_MNEMONIC_LOOP) {
                UseRegister(m_64 ? ZYDIS_REGISTER_RCX : ZYDIS_REGISTER_ECX);
                Tokens t = Var(RegName(m_64 ? ZYDIS_REGISTER_RCX : ZYDIS_REGISTER_ECX)).t;
                t.push_back(Tok(Kind::OPERATOR, L"--"));
                t.push_back(Tok(Kind::SEPARATOR, L";"));
                Emit(std::move(t));
            }
            break; // the structure writes the terminator
        }
        // What this instruction writes spoils a compare that read it; an
        // instruction that sets the flags sets them again while lifted. One
        // that reads the flags ("sbb eax, eax", "sete al") reads them before
        // its own writes spoil them.
        const bool readsFlags = d.insn.cpu_flags && d.insn.cpu_flags->tested;
        // Must run before InvalidateFlags: it renames overwritten operands to their old_ copies
        // and takes them off the list, so the compare survives the check that follows.
        KeepComparedValues(d, block, k);
        if (!readsFlags)
            InvalidateFlags(d);
        LiftInstruction(d, block, k);
        // The flags are kept if this instruction set them itself, as sbb does. Its own write would
        // otherwise wipe out the state it has just recorded.
        if (readsFlags && m_flags.ea != d.ea)
            InvalidateFlags(d);
    }
    // Saved per block because m_flags is reused by the next one. BranchCondition reads the entry
    // when the closing branch is written.
    m_blockFlags[block.start] = m_flags;
}

// Builds the condition of the block's last instruction from the flags that LiftBlock saved, so the
// block must have been lifted first and must not be empty. With negate set, the result is the
// condition for not taking the branch.
Expr FunctionLifter::BranchCondition(const Block& block, bool negate)
{
    const Address ea = block.insns.back();
    m_ea = ea;
    Decoded d;
    if (!Decode(ea, d))
        return {{Tok(Kind::ERROR, L"__cond")}, true};
    const std::string name = ZydisMnemonicGetString(d.insn.mnemonic);
    const FlagState& flags = m_blockFlags[block.start];
    const ZydisRegister cx = m_64 ? ZYDIS_REGISTER_RCX : ZYDIS_REGISTER_ECX;
    Condition c;
    // These branches test the counter register and not the flags, so they are picked out before
    // the general rule for names starting with j.
    if (name == "jcxz" || name == "jecxz" || name == "jrcxz") {
        UseRegister(cx);
        c = {Var(RegName(cx)), L"==", Num(0)};
    } else if (name == "loop") {
        // Tests the counter after the decrement that LiftBlock wrote at the end of the block.
        c = {Var(RegName(cx)), L"!=", Num(0)};
    } else if (name.size() > 1 && name[0] == 'j') {
        // The code follows the j: jle gives "le".
        c = MakeCondition(name.substr(1), flags);
    } else {
        c.lhs = {{Tok(Kind::ERROR, Widen("__cond_" + name))}, true};
    }
    return ConditionExpr(std::move(c), negate);
}

} // namespace zefra::decompile
