// The function form of 'DCMP': x86 and x86-64 machine code to C-like source.
//
// What it does, per function, on request:
// 1. follows the code from the function's start (branches and jumps; calls
//    return; jump tables through the control-flow graph's successors) and
//    cuts it into basic blocks;
// 2. tracks the stack pointer, so that stack slots become named variables
//    ("local_10" below the return address, "arg_8" above it) whatever
//    register addresses them;
// 3. turns each instruction into a statement over register variables (named
//    after the full register), stack variables and typed memory accesses;
//    compare and test instructions become the conditions of the branches that
//    use them; calls get their arguments from the calling convention;
// 4. rebuilds if, if-else, do-while and endless loops where the blocks allow
//    it, and writes gotos to labels where they do not.
// It does no data-flow simplification: one statement per instruction.
#include "engine/code/decompiler.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace zefra {

namespace {

using Tokens = std::vector<DecompiledToken>;
using Kind = DecompiledToken::Kind;

// Copies byte by byte without decoding. The callers pass ASCII: formatted numbers, register names,
// mnemonics and disassembly text. UTF-8 beyond ASCII would come out as one wrong character for
// each byte.
std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// Lossy on purpose of length: a character outside ASCII becomes one '?', so the result has as many
// characters as the input. The error messages use it for the printed address of a function.
std::string Narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Values below 10 read the same in decimal and hexadecimal and get no prefix: 9 gives "9", 10
// gives "0xA".
std::wstring HexText(std::uint64_t v)
{
    if (v < 10)
        return std::to_wstring(v);
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
    return Widen(buf);
}

// Hexadecimal digits without "0x", to be glued onto a name: 16 gives "10", which makes "local_10",
// "sub_10" or "label_10". WriteHeader recognises stack parameters by such a prefix, so the names
// must keep this form.
std::wstring Suffix(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIX64, v);
    return Widen(buf);
}

// An expression: its tokens, and whether it needs brackets inside another.
struct Expr {
    Tokens t;
    // True unless a builder says otherwise. Names, numbers, prefix operators and calls bind
    // tightly enough to stand inside another expression; Bin is the builder that clears it, and
    // Paren then adds the brackets.
    bool atomic = true;
};

// Compares kind, text and value but not the address a token carries, so the same expression built
// for two different instructions counts as equal. "test eax, eax" is recognised as a test against
// zero this way, and a pop into the register that was pushed writes nothing.
bool SameTokens(const Expr& a, const Expr& b)
{
    if (a.t.size() != b.t.size())
        return false;
    for (std::size_t i = 0; i < a.t.size(); ++i)
        if (a.t[i].kind != b.t[i].kind || a.t[i].text != b.t[i].text || a.t[i].value != b.t[i].value)
            return false;
    return true;
}

// How control leaves an instruction or a block. TAILCALL is a direct jump to the start of another
// known function, or a jump through a pointer slot at a fixed address; INDIRECT is a jump whose
// target was not resolved, with or without table targets. STOP covers int3, hlt, the undefined
// instructions and bytes that do not decode: nothing follows them.
enum class Term { FALL, JUMP, COND, RET, TAILCALL, STOP, INDIRECT };

// What Discover remembers of an instruction, keyed by its address in m_insns. The full decoding is
// not kept: later passes call Decode again when they need the operands.
struct InsnInfo {
    std::uint8_t length = 0;
    Term term = Term::FALL; // FALL: an ordinary instruction
    Address target = kNoAddress;
    // The bytes did not decode. The length stays 0 and the term is STOP, so the address still
    // forms a block, which is lifted to a comment.
    bool invalid = false;
};

// A straight run of instructions with one way in at the top. Its position in the sorted m_blocks
// serves as its number: preds, m_index and the structuring code all speak in these positions, so
// the vector must not be reordered once they are filled in.
struct Block {
    Address start = 0;
    std::vector<Address> insns;
    Term term = Term::FALL;
    Address target = kNoAddress; // JUMP, COND
    // Stays kNoAddress for the other terms. It may name an address at which no block starts, in
    // which case IndexOf gives SIZE_MAX.
    Address fall = kNoAddress;   // FALL, COND
    std::vector<Address> tableTargets; // INDIRECT
    // Positions in m_blocks of the blocks that lead here by jump, fall-through or jump table. A
    // block appears twice when two of its edges lead to the same place.
    std::vector<std::size_t> preds;
};

// One decoded instruction with both of its addresses: ea is its place in the analysis, used for
// lookups and tokens; va is what rip-relative and branch operands are computed from.
struct Decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    Address ea = 0;
    Address va = 0;
};

// What the flags hold: the operands of the last compare, test or arithmetic.
struct FlagState {
    // CMP keeps both compared operands and TEST both tested ones. RESULT keeps in a the
    // destination as it reads after an arithmetic instruction, with b empty. NONE means that no
    // known expression describes the flags, and a condition then becomes a "__cond_" placeholder.
    enum Kind { NONE, CMP, TEST, RESULT } kind = NONE;
    Expr a, b;
    Expr aSigned; // a read as a signed number
    unsigned width = 0; // bytes
    // The full registers that the kept expressions mention, base and index registers of memory
    // operands included. A later write to one of them makes the text stale: after "cmp eax, 5" and
    // "mov eax, ebx", "rax == 5" would test the new value.
    std::set<ZydisRegister> regs;
    // Set when an operand lies in memory. Any later write to memory then drops the state, since no
    // attempt is made to tell whether the two addresses overlap.
    bool readsMemory = false;
    Address ea = kNoAddress;
};

// A comparison kept in three parts, so that ConditionExpr can negate it by swapping the operator
// instead of wrapping it in "!".
struct Condition {
    Expr lhs;
    std::wstring op; // empty: lhs is the whole condition
    Expr rhs;
};

// One line of output, held back until the whole body is lifted. The header needs the variables
// that lifting finds, and a label can be placed only when it is known which blocks a goto names.
struct Line {
    int indent = 0;
    Tokens tokens;
    Address blockStart = kNoAddress; // first line of a block: its start
};

// Where a call's arguments are: the four registers of Windows x64, the six of the System V ABI, or
// pushes on the stack in 32-bit code.
enum class Convention { WIN64, SYSV, STACK };

// Lifts one function in a fixed order: Discover finds the instructions, BuildBlocks cuts them,
// TrackStack computes stack depths, EmitRange lifts and structures the blocks into m_lines, and
// WriteHeader comes last because it declares the variables that lifting collected. The members
// build up across these stages and are not reset, so an object serves for a single Run.
class FunctionLifter {
public:
    FunctionLifter(Analysis& analysis, bool noCast, Address start, const Function* function)
        : m_analysis(analysis), m_noCast(noCast), m_start(start), m_function(function)
    {
    }

    // Appends the function's tokens to out. On false, error holds the reason; the stages that can
    // fail come before the first token is written.
    bool Run(Tokens& out, std::string& error);

private:
    // ---- input ----
    std::size_t ReadCode(Address ea, std::uint8_t* buf) const;
    bool Decode(Address ea, Decoded& d) const;
    Address VaToEa(std::uint64_t va) const { return m_mapping->Va2Ea(va); }
    std::uint64_t EaToVa(Address ea) const { return m_mapping->Ea2Va(ea); }
    bool Discover(std::string& error);
    void BuildBlocks();
    void TrackStack();
    // The stack pointer's offset after d, given the offset before it, relative to its value at
    // function entry; nullopt means unknown. It also records the frame pointer's offset in
    // m_frameDelta as a side effect.
    std::optional<std::int64_t> StepStack(const Decoded& d, std::optional<std::int64_t> delta);

    // ---- expressions ----
    DecompiledToken Tok(Kind kind, std::wstring text, std::uint64_t value = 0) const
    {
        // Stamps the token with m_ea, the instruction being lifted. Whoever builds expressions
        // must set m_ea first, or the tokens point at the wrong instruction.
        return {kind, std::move(text), value, m_ea};
    }
    // Makes the token and nothing else. A register named here gets a declaration only through
    // UseRegister.
    Expr Var(const std::wstring& name) const { return {{Tok(Kind::VARIABLE, name)}, true}; }
    Expr Num(std::uint64_t v) const { return {{Tok(Kind::NUMBER, HexText(v), v)}, true}; }
    Expr SignedNum(std::int64_t v, std::uint64_t raw) const;
    Expr AddressOf(std::uint64_t va) const;
    Expr Paren(const Expr& e) const;
    Expr Cast(const std::wstring& type, const Expr& e) const;
    Expr Deref(const std::wstring& type, const Expr& address) const;
    Expr Bin(const Expr& a, const std::wstring& op, const Expr& b) const;
    Expr Unary(const std::wstring& op, const Expr& e) const;
    Expr Call(const Expr& callee, const std::vector<Expr>& args) const;
    static std::wstring IntType(unsigned bytes, bool isSigned);
    std::wstring RegName(ZydisRegister reg) const;
    ZydisRegister Family(ZydisRegister reg) const;
    unsigned RegBytes(ZydisRegister reg) const;
    bool IsStackPointer(ZydisRegister reg) const { return Family(reg) == (m_64 ? ZYDIS_REGISTER_RSP : ZYDIS_REGISTER_ESP); }
    bool IsFramePointer(ZydisRegister reg) const { return Family(reg) == (m_64 ? ZYDIS_REGISTER_RBP : ZYDIS_REGISTER_EBP); }
    std::optional<std::wstring> StackSlot(const ZydisDecodedOperand& op, unsigned bytes);
    Expr AddressExpr(const Decoded& d, const ZydisDecodedOperand& op);
    Expr Read(const Decoded& d, int i, bool isSigned = false);
    Expr Write(const Decoded& d, int i);
    void UseRegister(ZydisRegister reg);

    // ---- statements ----
    void Emit(Tokens tokens);
    void Assign(const Expr& lhs, const Expr& rhs);
    void Statement(const Expr& e);
    void LiftBlock(const Block& block);
    void LiftInstruction(const Decoded& d, const Block& block, std::size_t index);
    void LiftCall(const Decoded& d, const Block& block, std::size_t index);
    void LiftUnknown(const Decoded& d);
    Expr CallTarget(const Decoded& d);
    std::wstring NameOf(Address ea) const;
    bool ResultUsedAfter(const Block& block, std::size_t index) const;
    void SetFlags(FlagState::Kind kind, const Decoded& d, Expr a, Expr b, unsigned width);
    void InvalidateFlags(const Decoded& d);
    Condition MakeCondition(const std::string& cc, const FlagState& flags) const;
    Expr ConditionExpr(Condition c, bool negate) const;

    // ---- structure ----
    struct Loop {
        // The first block of the body, which is also the target of the jump that closes the loop.
        Address header = kNoAddress;
        // Where a "break" leads. It is kNoAddress when the code written after the loop is not
        // where the loop's exit goes, and exits are then written as gotos.
        Address exit = kNoAddress;
        bool endless = false;
    };
    // What a nested range must know of its surroundings. It is passed by reference to const and
    // copied for nested ranges, so changes for an inner range do not leak outwards.
    struct Context {
        Address join = kNoAddress; // where control goes after the range
        const Loop* loop = nullptr;
        // The loop's last block: its backward jump is expressed by the closing "}" or "} while
        // (...);", so writing it in the body too would repeat it.
        std::size_t suppressTerm = SIZE_MAX; // a block whose terminator the caller writes
        // The block whose loop is already open. Without it the range of the loop body, which
        // starts at the same header, would find the same loop again and recurse.
        std::size_t loopHeaderDone = SIZE_MAX;
    };
    void EmitRange(std::size_t lo, std::size_t hi, int indent, const Context& ctx, int depth);
    bool SingleEntry(std::size_t first, std::size_t last) const; // blocks (first, last] entered only from [first, last]
    std::size_t IndexOf(Address ea) const
    {
        auto it = m_index.find(ea);
        return it == m_index.end() ? SIZE_MAX : it->second;
    }
    Expr BranchCondition(const Block& block, bool negate);
    void EmitJump(Address target, int indent, const Context& ctx, const Tokens& prefix);
    void EmitBlockStatements(std::size_t i, int indent);

    // ---- output ----
    void WriteHeader(Tokens& out);
    void Line_(Tokens& out, int indent) const;

    Analysis& m_analysis;
    bool m_noCast;
    Address m_start;
    const Function* m_function;
    std::shared_ptr<MappingAnnotation> m_mapping;
    std::shared_ptr<File> m_file;
    std::shared_ptr<Functions> m_functions;
    std::shared_ptr<Symbols> m_symbols;
    std::shared_ptr<CFG> m_cfg;
    ZydisDecoder m_decoder{};
    ZydisFormatter m_formatter{};
    ZydisMachineMode m_mode = ZYDIS_MACHINE_MODE_LONG_64;
    bool m_64 = true;
    Convention m_convention = Convention::WIN64;

    // Ordered by address. Overlapping instructions are possible here: the key is where decoding
    // started, and a jump into the middle of an instruction gives a second entry.
    std::map<Address, InsnInfo> m_insns;
    // Addresses at which a block must start: the entry, branch targets, the instruction after a
    // conditional branch, undecodable addresses and places reached by more than one path.
    std::set<Address> m_leaders;
    std::vector<Block> m_blocks;
    std::map<Address, std::size_t> m_index;
    // Written by TrackStack and read by StackSlot for the instruction at m_ea. An address with no
    // entry was not reached by the tracking; an empty value means the depth is unknown there.
    std::map<Address, std::optional<std::int64_t>> m_delta; // stack delta before each instruction
    std::optional<std::int64_t> m_frameDelta;               // stack delta the frame pointer holds
    // Set when the frame pointer is loaded from the stack pointer at two different depths. One
    // offset for the whole function would then misname slots, so accesses through the frame
    // pointer stay plain memory accesses.
    bool m_frameConflict = false;

    // While lifting.
    Address m_ea = kNoAddress;
    int m_indent = 0;
    std::vector<Line> m_lines;
    // The start of the block whose first line is still to come. Emit hands it to the next line and
    // clears it; if it is still set after LiftBlock, the block produced no line.
    Address m_pendingBlock = kNoAddress;
    FlagState m_flags;
    // Values pushed in the current block and not yet popped, oldest first. In 32-bit code they
    // become the arguments of the next call.
    std::vector<Expr> m_pushes;
    // One flag for each argument register, in the convention's order: written since the last call
    // or the start of the block. It is empty in 32-bit code.
    std::vector<bool> m_argWritten;
    // Turns false at the first instruction that is not part of frame set-up and stays so for the
    // rest of the function.
    bool m_inPrologue = true;
    // Filled by StackSlot while lifting and read by WriteHeader for the declarations. The byte
    // count is the widest access seen, 0 when only the slot's address was taken.
    std::map<std::wstring, std::pair<std::int64_t, unsigned>> m_stackVars; // name -> offset, bytes
    std::map<std::wstring, unsigned> m_registerVars;                      // name -> bytes
    // Keyed by block start. The branch that uses the flags is written after its block, sometimes
    // with nested code lifted in between, when m_flags already belongs to another block.
    std::map<Address, FlagState> m_blockFlags;                             // flags at each block's end
    // Blocks named by some goto or listed as jump-table targets. Run writes labels for these and
    // no others, and so must wait until all ranges are emitted.
    std::set<Address> m_gotoTargets;
};

// ---------------------------------------------------------------------------
// Input

std::size_t FunctionLifter::ReadCode(Address ea, std::uint8_t* buf) const
{
    // Reads up to the longest x86 instruction, cut at the end of the region's file bytes so that
    // code of one region is not continued with bytes of whatever follows it in the file. The
    // buffer must hold ZYDIS_MAX_INSTRUCTION_LENGTH bytes; 0 means there is nothing to read.
    const Region* region = m_mapping->GetRegion(ea);
    if (!region)
        return 0;
    const std::uint64_t offset = region->Ea2Off(ea);
    if (offset == kNoAddress)
        return 0;
    const std::uint64_t end = region->GetOffset() + region->GetFileSize();
    if (offset >= end)
        return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ZYDIS_MAX_INSTRUCTION_LENGTH, end - offset));
    const std::uint8_t* p = m_file->Read(offset, n);
    if (!p)
        return 0;
    std::memcpy(buf, p, n);
    return n;
}

// False for an address without file bytes as well as for bytes that are no instruction. Callers do
// not tell the two apart.
bool FunctionLifter::Decode(Address ea, Decoded& d) const
{
    std::uint8_t buf[ZYDIS_MAX_INSTRUCTION_LENGTH];
    const std::size_t n = ReadCode(ea, buf);
    if (n == 0)
        return false;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&m_decoder, buf, n, &d.insn, d.ops)))
        return false;
    d.ea = ea;
    d.va = EaToVa(ea);
    return true;
}

bool FunctionLifter::Discover(std::string& error)
{
    // Walks straight on from each start in the queue until the path ends or meets known code;
    // branch targets join the queue on the way. An instruction start is decoded here once, so
    // loops in the code end the walk.
    std::deque<Address> work{m_start};
    m_leaders.insert(m_start);
    std::set<Address> started;
    while (!work.empty()) {
        Address a = work.front();
        work.pop_front();
        if (!started.insert(a).second)
            continue;
        for (;;) {
            if (m_insns.count(a)) {
                // The second path may arrive in the middle of what was one straight run. As a
                // leader the instruction splits it, so that the block keeps a single way in.
                m_leaders.insert(a); // reached again: two ways in
                break;
            }
            // Checked before an instruction is added, so a function of exactly kMaxInstructions
            // still passes.
            if (m_insns.size() >= FunctionDecompiler::kMaxInstructions) {
                error = "function too large to decompile (more than " +
                        std::to_string(FunctionDecompiler::kMaxInstructions) + " instructions)";
                return false;
            }
            Decoded d;
            InsnInfo info;
            if (!Decode(a, d)) {
                info.invalid = true;
                info.term = Term::STOP;
                m_insns[a] = info;
                m_leaders.insert(a);
                break;
            }
            info.length = d.insn.length;
            const Address next = a + d.insn.length;
            // The mapped address an immediate operand leads to. kNoAddress covers both a target in
            // a register or memory and a direct target outside the mapping.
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
                    // "jmp [rip+x]" and "jmp [address]" read one fixed slot, as import stubs do,
                    // and leave the function. With an index register, as in "jmp [table+rax*8]",
                    // or with a target in a register, the jump may stay inside it.
                    const bool viaMemory = d.ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                                           d.ops[0].mem.index == ZYDIS_REGISTER_NONE &&
                                           (d.ops[0].mem.base == ZYDIS_REGISTER_NONE ||
                                            d.ops[0].mem.base == ZYDIS_REGISTER_RIP);
                    info.term = viaMemory ? Term::TAILCALL : Term::INDIRECT;
                    if (!viaMemory && m_cfg) {
                        // Jump tables: the targets the control-flow graph found.
                        if (const BasicBlock* b = m_cfg->FindContaining(a)) {
                            // The graph's JUMP edges are taken as code of this function: they are
                            // walked like ordinary branch targets. An edge without an address is
                            // skipped.
                            for (const auto& e : b->successors)
                                if (e.kind == BasicBlock::JUMP && e.address != kNoAddress) {
                                    m_leaders.insert(e.address);
                                    work.push_back(e.address);
                                }
                        }
                    }
                } else if (t != m_start && m_functions->FindAt(t)) {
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
            // Both ways are followed: the target through the queue, the next instruction by simply
            // going on, since stop stays false. The next instruction must be a leader even if
            // nothing jumps to it, because a block ends here.
            case ZYDIS_CATEGORY_COND_BR: {
                const Address t = directTarget();
                info.term = Term::COND;
                info.target = t;
                if (t != kNoAddress) {
                    m_leaders.insert(t);
                    work.push_back(t);
                }
                m_leaders.insert(next);
                break;
            }
            // Int3 is treated as the end of a path, so filler after code is not walked. Other
            // software interrupts are taken to return and the walk goes on.
            case ZYDIS_CATEGORY_INTERRUPT:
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
            // The comparison catches an address that wraps around at the top of the address space.
            if (stop || next < a)
                break;
            a = next;
        }
    }
    return true;
}

void FunctionLifter::BuildBlocks()
{
    // Instructions already placed in a block. A leader found in it is passed over, so that no
    // instruction starts two blocks.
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
            // The first instruction that is not FALL ends the block and gives it its term and
            // target. Calls are FALL and therefore stay inside blocks.
            if (info.term != Term::FALL) {
                b.term = info.term;
                b.target = info.target;
                if (info.term == Term::COND)
                    b.fall = cur + info.length;
                break;
            }
            const Address next = cur + info.length;
            // The run also ends, without a branch, before another leader, before code already
            // placed, and where no instruction was found. The block then falls through to next.
            if (next <= cur || !m_insns.count(next) || m_leaders.count(next) || inBlock.count(next)) {
                b.term = Term::FALL;
                b.fall = next;
                break;
            }
            cur = next;
        }
        m_blocks.push_back(std::move(b));
    }
    std::sort(m_blocks.begin(), m_blocks.end(), [](const Block& x, const Block& y) { return x.start < y.start; });
    // The positions become meaningful only after the sort; preds and m_index are therefore filled
    // from here on.
    for (std::size_t i = 0; i < m_blocks.size(); ++i)
        m_index[m_blocks[i].start] = i;
    // Jump-table targets of indirect jumps.
    for (auto& b : m_blocks) {
        if (b.term != Term::INDIRECT || !m_cfg)
            continue;
        // The jump is the last instruction of its block, and the graph is asked for the block
        // holding it. Targets at which no block starts are left out, so an entry of tableTargets
        // can be looked up in m_index.
        if (const BasicBlock* cb = m_cfg->FindContaining(b.insns.back()))
            for (const auto& e : cb->successors)
                if (e.kind == BasicBlock::JUMP && m_index.count(e.address))
                    b.tableTargets.push_back(e.address);
    }
    for (std::size_t i = 0; i < m_blocks.size(); ++i) {
        // Edges that lead out of the function, or to an address without code, find no block and
        // are dropped.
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

std::optional<std::int64_t> FunctionLifter::StepStack(const Decoded& d, std::optional<std::int64_t> delta)
{
    // The size of a push, a pop or a saved frame pointer when the operand gives no size.
    const std::int64_t word = m_64 ? 8 : 4;
    const auto& op0 = d.ops[0];
    const auto& op1 = d.ops[1];
    const bool dstSp = d.insn.operand_count_visible >= 1 && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       IsStackPointer(op0.reg.value);
    switch (d.insn.mnemonic) {
    // The operand's own size counts: "push ax" moves the pointer by 2 bytes, an ordinary push in
    // 64-bit code by 8. An unknown offset stays unknown.
    case ZYDIS_MNEMONIC_PUSH:
        return delta ? std::optional<std::int64_t>(*delta - (op0.size ? op0.size / 8 : word)) : delta;
    case ZYDIS_MNEMONIC_POP:
        // "pop rsp" loads the stack pointer from memory, so the offset is lost.
        if (dstSp)
            return std::nullopt;
        return delta ? std::optional<std::int64_t>(*delta + (op0.size ? op0.size / 8 : word)) : delta;
    case ZYDIS_MNEMONIC_PUSHFQ: case ZYDIS_MNEMONIC_PUSHFD: case ZYDIS_MNEMONIC_PUSHF:
        return delta ? std::optional<std::int64_t>(*delta - word) : delta;
    case ZYDIS_MNEMONIC_POPFQ: case ZYDIS_MNEMONIC_POPFD: case ZYDIS_MNEMONIC_POPF:
        return delta ? std::optional<std::int64_t>(*delta + word) : delta;
    case ZYDIS_MNEMONIC_LEAVE:
        // Leave sets the stack pointer to the frame pointer and then pops one word. After "push
        // rbp; mov rbp, rsp" the frame offset is -8, so leave gives 0: back at the return address.
        // The offset before it does not matter and may be unknown.
        return m_frameDelta ? std::optional<std::int64_t>(*m_frameDelta + word) : std::nullopt;
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_ADD:
        if (dstSp) {
            // An amount in a register or memory, as for variable-sized stack allocation, cannot be
            // followed. Later slots addressed through the stack pointer are then written as memory
            // accesses, while the frame pointer may still name them.
            if (op1.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !delta)
                return std::nullopt;
            const std::int64_t v = op1.imm.is_signed ? op1.imm.value.s : static_cast<std::int64_t>(op1.imm.value.u);
            return d.insn.mnemonic == ZYDIS_MNEMONIC_SUB ? *delta - v : *delta + v;
        }
        return delta;
    case ZYDIS_MNEMONIC_MOV:
        if (d.insn.operand_count_visible >= 2 && op0.type == ZYDIS_OPERAND_TYPE_REGISTER &&
            op1.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            // The usual frame set-up. A second one at the same depth is harmless; at another depth
            // it raises m_frameConflict.
            if (IsFramePointer(op0.reg.value) && IsStackPointer(op1.reg.value) && delta) {
                if (m_frameDelta && *m_frameDelta != *delta)
                    m_frameConflict = true;
                m_frameDelta = delta;
                return delta;
            }
            // "mov rsp, rbp" drops the locals and brings back a known depth even if it had been
            // lost in between.
            if (dstSp && IsFramePointer(op1.reg.value))
                return m_frameDelta;
        }
        return dstSp ? std::nullopt : delta;
    case ZYDIS_MNEMONIC_LEA:
        // The form base plus displacement can be followed from either pointer: "lea rsp,
        // [rbp-0x20]" with the frame at -8 gives -0x28. An index register makes the result
        // unknown.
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

void FunctionLifter::TrackStack()
{
    // The offset at the start of a block, keyed by position, as its first known way in gives it.
    std::map<std::size_t, std::optional<std::int64_t>> entry;
    std::deque<std::size_t> work;
    const std::size_t first = IndexOf(m_start);
    if (first == SIZE_MAX)
        return;
    // At entry the stack pointer addresses the return address, which is offset 0 for the whole
    // function: locals lie below it, stack arguments above.
    entry[first] = 0;
    work.push_back(first);
    std::set<std::size_t> done;
    while (!work.empty()) {
        const std::size_t i = work.front();
        work.pop_front();
        // A block is worked through once, with the depth it was first reached with. Loops end the
        // walk here.
        if (!done.insert(i).second)
            continue;
        std::optional<std::int64_t> delta = entry[i];
        const Block& b = m_blocks[i];
        for (Address ea : b.insns) {
            // Stored before the instruction takes effect, because an operand such as [rsp+8] is
            // addressed with the old stack pointer.
            m_delta[ea] = delta;
            Decoded d;
            // The rest of the block gets no depth, but its successors are still followed, with the
            // last offset known.
            if (m_insns[ea].invalid || !Decode(ea, d))
                break;
            delta = StepStack(d, delta);
        }
        auto follow = [&](Address to) {
            const std::size_t j = IndexOf(to);
            if (j == SIZE_MAX || done.count(j))
                return;
            // The first edge to reach a block decides its depth; a different depth from another
            // edge is not merged in.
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

// ---------------------------------------------------------------------------
// Expressions

Expr FunctionLifter::SignedNum(std::int64_t v, std::uint64_t raw) const
{
    // A negative number is written as "-" and its magnitude, while the token's value keeps the raw
    // bits: -1 of a 32-bit operand is shown as "-1" with the value 0xFFFFFFFF.
    if (v >= 0)
        return Num(static_cast<std::uint64_t>(v));
    return {{Tok(Kind::NUMBER, L"-" + HexText(static_cast<std::uint64_t>(-v)), raw)}, true};
}

// Differs from Num in the token kind and in always having the "0x" prefix, so that a reader of the
// tokens can treat the value as a place.
Expr FunctionLifter::AddressOf(std::uint64_t va) const
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, va);
    return {{Tok(Kind::ADDRESS, Widen(buf), va)}, true};
}

Expr FunctionLifter::Paren(const Expr& e) const
{
    // Brackets appear just where they change the reading: a name or a cast passes unchanged, "rax
    // + 8" becomes "(rax + 8)". The result counts as atomic.
    if (e.atomic)
        return e;
    Expr out;
    out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
    out.t.insert(out.t.end(), e.t.begin(), e.t.end());
    out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    return out;
}

Expr FunctionLifter::Cast(const std::wstring& type, const Expr& e) const
{
    // With the option decomp_no_cast the expression is returned as it is, its atomic flag
    // included.
    if (m_noCast)
        return e;
    Expr out;
    out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
    out.t.push_back(Tok(Kind::TYPE, type));
    out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    const Expr inner = Paren(e);
    out.t.insert(out.t.end(), inner.t.begin(), inner.t.end());
    out.atomic = true; // a cast binds tighter than any binary operator
    return out;
}

// Gives "*(uint32_t*)(rax + 8)", or "*(rax + 8)" without casts, in which case the access width is
// no longer visible. The result also serves as the left side of an assignment.
Expr FunctionLifter::Deref(const std::wstring& type, const Expr& address) const
{
    Expr out;
    out.t.push_back(Tok(Kind::OPERATOR, L"*"));
    if (!m_noCast) {
        out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
        out.t.push_back(Tok(Kind::TYPE, type + L"*"));
        out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    }
    const Expr inner = Paren(address);
    out.t.insert(out.t.end(), inner.t.begin(), inner.t.end());
    return out;
}

Expr FunctionLifter::Bin(const Expr& a, const std::wstring& op, const Expr& b) const
{
    // Operands that are binary themselves are bracketed whatever their operators are, so no
    // precedence is weighed: "(rax + (rcx * 4)) + 16" keeps the order in which the parts were
    // joined.
    Expr out;
    const Expr pa = Paren(a), pb = Paren(b);
    out.t = pa.t;
    out.t.push_back(Tok(Kind::OPERATOR, L" " + op + L" "));
    out.t.insert(out.t.end(), pb.t.begin(), pb.t.end());
    out.atomic = false;
    return out;
}

Expr FunctionLifter::Unary(const std::wstring& op, const Expr& e) const
{
    Expr out;
    out.t.push_back(Tok(Kind::OPERATOR, op));
    const Expr inner = Paren(e);
    out.t.insert(out.t.end(), inner.t.begin(), inner.t.end());
    return out;
}

Expr FunctionLifter::Call(const Expr& callee, const std::vector<Expr>& args) const
{
    Expr out;
    out.t = callee.t;
    out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Arguments need no brackets of their own, since the comma separates them.
        if (i)
            out.t.push_back(Tok(Kind::SEPARATOR, L", "));
        out.t.insert(out.t.end(), args[i].t.begin(), args[i].t.end());
    }
    out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    return out;
}

// The type is chosen from the width alone. The 16, 32 and 64 byte names ignore what kind of
// elements a vector holds, and widths without a name become a byte array.
std::wstring FunctionLifter::IntType(unsigned bytes, bool isSigned)
{
    switch (bytes) {
    case 1: return isSigned ? L"int8_t" : L"uint8_t";
    case 2: return isSigned ? L"int16_t" : L"uint16_t";
    case 4: return isSigned ? L"int32_t" : L"uint32_t";
    case 8: return isSigned ? L"int64_t" : L"uint64_t";
    case 10: return L"long double";
    case 16: return L"__m128";
    case 32: return L"__m256";
    case 64: return L"__m512";
    default: return L"uint8_t[" + std::to_wstring(bytes) + L"]";
    }
}

std::wstring FunctionLifter::RegName(ZydisRegister reg) const
{
    const char* s = ZydisRegisterGetString(reg);
    return s ? Widen(s) : L"reg";
}

// Maps the parts of a general register to the full one, so that al, ax and eax share the variable
// rax in 64-bit code and eax in 32-bit code. Other registers, vector registers among them, stand
// for themselves. Comparing families is how reads and writes of the same register are matched
// throughout.
ZydisRegister FunctionLifter::Family(ZydisRegister reg) const
{
    const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
    if (cls == ZYDIS_REGCLASS_GPR8 || cls == ZYDIS_REGCLASS_GPR16 || cls == ZYDIS_REGCLASS_GPR32 ||
        cls == ZYDIS_REGCLASS_GPR64) {
        const ZydisRegister f = ZydisRegisterGetLargestEnclosing(m_mode, reg);
        return f == ZYDIS_REGISTER_NONE ? reg : f;
    }
    return reg;
}

unsigned FunctionLifter::RegBytes(ZydisRegister reg) const
{
    return static_cast<unsigned>(ZydisRegisterGetWidth(m_mode, reg) / 8);
}

// Records the full register for the declarations in WriteHeader. It is called for partial
// registers too, and the variable is then as wide as the full register.
void FunctionLifter::UseRegister(ZydisRegister reg)
{
    const ZydisRegister f = Family(reg);
    const std::wstring name = RegName(f);
    unsigned& bytes = m_registerVars[name];
    bytes = std::max(bytes, RegBytes(f));
}

// Names the slot an operand addresses and notes it for the declarations. Example: after "sub rsp,
// 0x28" the offset is -0x28, so [rsp+0x20] is -8 and becomes "local_8"; the same slot reached
// through the frame pointer gets the same name. nullopt means that the operand is no known slot.
std::optional<std::wstring> FunctionLifter::StackSlot(const ZydisDecodedOperand& op, unsigned bytes)
{
    // With an index the place varies, and without a base it is a fixed address.
    if (op.mem.index != ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_NONE)
        return std::nullopt;
    // These segments have their own base, so an offset in them does not lie on the stack even with
    // a stack register as base.
    if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
        return std::nullopt;
    const std::int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
    std::optional<std::int64_t> rel;
    if (IsStackPointer(op.mem.base)) {
        // The depth is the one at m_ea, which must be the instruction the operand belongs to.
        auto it = m_delta.find(m_ea);
        if (it != m_delta.end() && it->second)
            rel = *it->second + disp;
    } else if (IsFramePointer(op.mem.base) && m_frameDelta && !m_frameConflict) {
        rel = *m_frameDelta + disp;
    }
    if (!rel)
        return std::nullopt;
    // Offset 0, the return address, counts as "arg_0". The sign goes into the prefix, so the
    // digits are always the distance from it.
    const std::wstring name = *rel < 0 ? L"local_" + Suffix(static_cast<std::uint64_t>(-*rel))
                                       : L"arg_" + Suffix(static_cast<std::uint64_t>(*rel));
    auto& var = m_stackVars[name];
    var.first = *rel;
    // An access of another width shares the variable; the widest one decides its type.
    var.second = std::max(var.second, bytes);
    return name;
}

Expr FunctionLifter::AddressExpr(const Decoded& d, const ZydisDecodedOperand& op)
{
    const bool segmented = op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS;
    // Resolved to the absolute address, as rip itself is no variable of the output.
    if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
        ZyanU64 va = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va)))
            return AddressOf(va);
    }
    const std::int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for full-width
    // addresses. For 32-bit addressing the mask is 0xFFFFFFFF.
    const std::uint64_t mask = d.insn.address_width >= 64 ? ~std::uint64_t{0}
                                                          : ((std::uint64_t{1} << d.insn.address_width) - 1);
    Expr e;
    bool have = false;
    if (op.mem.base != ZYDIS_REGISTER_NONE) {
        UseRegister(op.mem.base);
        e = Var(RegName(Family(op.mem.base)));
        have = true;
    }
    if (op.mem.index != ZYDIS_REGISTER_NONE) {
        UseRegister(op.mem.index);
        Expr idx = Var(RegName(Family(op.mem.index)));
        // A scale of 1 is left out: [rax+rcx*1] reads "rax + rcx", [rax+rcx*4] reads "rax + (rcx *
        // 4)".
        if (op.mem.scale > 1)
            idx = Bin(idx, L"*", Num(op.mem.scale));
        e = have ? Bin(e, L"+", idx) : idx;
        have = true;
    }
    if (!have) {
        // The displacement is stored sign-extended, so a high 32-bit address must be cut back:
        // -0x1000 becomes 0xFFFFF000. With fs or gs it is an offset in the segment and is written
        // as a number, not as an address of the file.
        const std::uint64_t a = static_cast<std::uint64_t>(disp) & mask;
        e = segmented ? Num(a) : AddressOf(a);
    } else if (disp > 0) {
        e = Bin(e, L"+", Num(static_cast<std::uint64_t>(disp)));
    } else if (disp < 0) {
        e = Bin(e, L"-", Num(static_cast<std::uint64_t>(-disp)));
    }
    if (segmented) {
        Expr s;
        s.t.push_back(Tok(Kind::KEYWORD, op.mem.segment == ZYDIS_REGISTER_FS ? L"fs:" : L"gs:"));
        const Expr inner = Paren(e);
        s.t.insert(s.t.end(), inner.t.begin(), inner.t.end());
        return s;
    }
    return e;
}

// The value of operand i as an expression; isSigned asks for a signed type where the width
// matters. Reading also registers variables: registers through UseRegister, stack slots through
// StackSlot.
Expr FunctionLifter::Read(const Decoded& d, int i, bool isSigned)
{
    const ZydisDecodedOperand& op = d.ops[i];
    const unsigned bytes = op.size / 8;
    switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
        const ZydisRegister reg = op.reg.value;
        const ZydisRegister f = Family(reg);
        UseRegister(reg);
        Expr v = Var(RegName(f));
        // The high byte registers are bits 8 to 15 of their full register: ah reads as
        // "(uint8_t)(rax >> 8)".
        if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_BH || reg == ZYDIS_REGISTER_CH ||
            reg == ZYDIS_REGISTER_DH)
            return Cast(IntType(1, isSigned), Bin(v, L">>", Num(8)));
        // A partial register is a cast of the full one, eax being "(uint32_t)rax" in 64-bit code.
        // A full register needs a cast just for a signed reading; registers that are not general
        // ones are returned without any.
        if (f != reg || isSigned) {
            const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
            if (cls == ZYDIS_REGCLASS_GPR8 || cls == ZYDIS_REGCLASS_GPR16 || cls == ZYDIS_REGCLASS_GPR32 ||
                cls == ZYDIS_REGCLASS_GPR64)
                return Cast(IntType(RegBytes(reg), isSigned), v);
        }
        return v;
    }
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
        if (op.imm.is_relative) {
            ZyanU64 va = 0;
            if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va)))
                return AddressOf(va);
        }
        // Cuts the sign extension of the decoder down to the operand's size, with the full-width
        // case apart because a shift by 64 is undefined. A size of 0 leaves the value whole.
        const std::uint64_t mask = op.size >= 64 || op.size == 0 ? ~std::uint64_t{0}
                                                                 : ((std::uint64_t{1} << op.size) - 1);
        const std::uint64_t raw = op.imm.value.u & mask;
        // Small negative numbers are shown with a minus sign. At -0x10000 and below the raw bits
        // are shown instead, since such a value may as well be an address or a mask.
        if (op.imm.is_signed && op.imm.value.s < 0 && op.imm.value.s > -0x10000)
            return SignedNum(op.imm.value.s, raw);
        // Numbers that are addresses of the file are written as addresses.
        if (raw > 0xFFFF && VaToEa(raw) != kNoAddress)
            return AddressOf(raw);
        return Num(raw);
    }
    case ZYDIS_OPERAND_TYPE_MEMORY: {
        // The operand of lea is computed and not read, so no dereference is written: a stack slot
        // gives its address, "&local_10". The width 0 registers the slot without claiming a size
        // for it.
        if (op.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
            if (auto slot = StackSlot(op, 0))
                return Unary(L"&", Var(*slot));
            return AddressExpr(d, op);
        }
        // A stack slot is a named variable and needs no dereference. The width goes into its
        // declaration.
        if (auto slot = StackSlot(op, bytes)) {
            Expr v = Var(*slot);
            return isSigned ? Cast(IntType(bytes, true), v) : v;
        }
        return Deref(IntType(bytes, isSigned), AddressExpr(d, op));
    }
    case ZYDIS_OPERAND_TYPE_POINTER:
        return Num(op.ptr.offset);
    default:
        return {{Tok(Kind::ERROR, L"?")}, true};
    }
}

// The left side for an assignment to operand i. Memory operands read and write alike, so they are
// left to Read.
Expr FunctionLifter::Write(const Decoded& d, int i)
{
    const ZydisDecodedOperand& op = d.ops[i];
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const ZydisRegister reg = op.reg.value;
        const ZydisRegister f = Family(reg);
        UseRegister(reg);
        Expr v = Var(RegName(f));
        const unsigned bytes = RegBytes(reg);
        // A 32-bit write clears the upper half in 64-bit code: the whole
        // register is assigned. Narrower writes keep the other bytes.
        if (f == reg || (m_64 && bytes == 4))
            return v;
        // A narrow write must leave the other bytes alone, which an assignment to the variable
        // would not: "mov al, 1" becomes "*(uint8_t*)&rax = 1". For ah the address is one byte
        // further, x86 being little-endian. Without casts the width cannot be shown and the plain
        // name is used.
        Expr address = Unary(L"&", v);
        if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_BH || reg == ZYDIS_REGISTER_CH ||
            reg == ZYDIS_REGISTER_DH) {
            if (m_noCast)
                return v;
            address = Bin(Cast(L"uint8_t*", address), L"+", Num(1));
            return Unary(L"*", address);
        }
        if (m_noCast)
            return v;
        return Deref(IntType(bytes, false), address);
    }
    return Read(d, i);
}

// ---------------------------------------------------------------------------
// Statements

void FunctionLifter::Emit(Tokens tokens)
{
    Line line;
    line.indent = m_indent;
    line.tokens = std::move(tokens);
    // The first line after the block was begun carries its start; the later ones carry kNoAddress.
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

std::wstring FunctionLifter::NameOf(Address ea) const
{
    // A name from the function list goes before symbols, and among symbols the first with a name
    // wins. What has no name is called "sub_" and its virtual address.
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

Expr FunctionLifter::CallTarget(const Decoded& d)
{
    // Known targets are shown by name while the token's value keeps the virtual address, so the
    // name can still be followed to its place.
    const auto& op = d.ops[0];
    if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        ZyanU64 va = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va))) {
            const Address ea = VaToEa(va);
            if (ea != kNoAddress)
                return {{Tok(Kind::ADDRESS, NameOf(ea), va)}, true};
            return AddressOf(va);
        }
    }
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.index == ZYDIS_REGISTER_NONE &&
        (op.mem.base == ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_RIP)) {
        // Through a pointer slot: an import when a symbol names the slot.
        ZyanU64 va = 0;
        // In 32-bit code the displacement is stored sign-extended and must be cut to 32 bits
        // before it can be looked up.
        if (op.mem.base == ZYDIS_REGISTER_RIP)
            ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va);
        else
            va = static_cast<std::uint64_t>(op.mem.disp.value) &
                 (m_64 ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFF});
        const Address ea = VaToEa(va);
        if (ea != kNoAddress)
            for (const Symbol* s : m_symbols->GetSymbolsAt(ea))
                if (!s->GetName().empty())
                    return {{Tok(Kind::SYMBOL, s->GetName(), va)}, true};
    }
    Expr callee = Read(d, 0);
    return Paren(Unary(L"*", callee));
}

// Decides between "rax = f();" and "f();" by looking through the rest of the block for a use of
// the return register. In doubt the answer is true: an extra assignment does no harm, a missing
// one would lose a value.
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
        // Hidden operands are included, so instructions that use the register without naming it
        // count too.
        for (int i = 0; i < d.insn.operand_count; ++i) {
            const auto& op = d.ops[i];
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && Family(op.reg.value) == ret) {
                if (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ)
                    reads = true;
                if (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE)
                    writes = true;
            }
            // A register that forms an address is read, even when the memory itself is written.
            if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                (Family(op.mem.base) == ret || Family(op.mem.index) == ret))
                reads = true;
        }
        // xor eax, eax and friends read nothing.
        if ((d.insn.mnemonic == ZYDIS_MNEMONIC_XOR || d.insn.mnemonic == ZYDIS_MNEMONIC_SUB) &&
            d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            d.ops[0].reg.value == d.ops[1].reg.value)
            reads = false;
        // Reads are judged before writes: "add eax, 1" does both and needs the call's result.
        if (reads)
            return true;
        if (writes)
            return false;
    }
    // The block ended with the value untouched. A later block or the function's return may still
    // use it.
    return true;
}

void FunctionLifter::LiftCall(const Decoded& d, const Block& block, std::size_t index)
{
    Expr callee = CallTarget(d);
    std::vector<Expr> args;
    if (m_convention == Convention::STACK) {
        // Arguments are pushed from last to first, so the newest push is the first one: "push 2;
        // push 1; call f" gives "f(1, 2)". The pushes are used up by the call.
        for (auto it = m_pushes.rbegin(); it != m_pushes.rend(); ++it)
            args.push_back(*it);
        m_pushes.clear();
    } else {
        static const ZydisRegister win64[] = {ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_R8,
                                              ZYDIS_REGISTER_R9};
        static const ZydisRegister sysv[] = {ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDX,
                                             ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9};
        const ZydisRegister* regs = m_convention == Convention::WIN64 ? win64 : sysv;
        std::size_t count = 0;
        // The argument list reaches to the last register written, gaps included: writes to rcx and
        // r8 give three arguments, with rdx in the middle. The position decides which parameter a
        // register is, so the gap cannot be left out.
        for (std::size_t i = 0; i < m_argWritten.size(); ++i)
            if (m_argWritten[i])
                count = i + 1;
        for (std::size_t i = 0; i < count; ++i) {
            UseRegister(regs[i]);
            args.push_back(Var(RegName(regs[i])));
        }
        // Argument registers do not survive a call, so the next call counts its own writes from
        // the beginning.
        std::fill(m_argWritten.begin(), m_argWritten.end(), false);
    }
    const Expr call = Call(callee, args);
    if (ResultUsedAfter(block, index)) {
        const ZydisRegister ret = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
        UseRegister(ret);
        Assign(Var(RegName(ret)), call);
    } else {
        Statement(call);
    }
    // The callee may leave the flags in any state.
    m_flags = {};
}

// The way out for instructions without a translation: the statement shows the disassembly, so
// nothing vanishes from the output. If formatting fails, the mnemonic alone is written.
void FunctionLifter::LiftUnknown(const Decoded& d)
{
    char text[256] = {};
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

// Replaces the whole state. The operands come in as expressions built at this instruction; their
// registers and memory use are collected from d so that InvalidateFlags can tell when they go
// stale.
void FunctionLifter::SetFlags(FlagState::Kind kind, const Decoded& d, Expr a, Expr b, unsigned width)
{
    m_flags = {};
    m_flags.kind = kind;
    m_flags.a = std::move(a);
    m_flags.b = std::move(b);
    m_flags.width = width;
    m_flags.ea = d.ea;
    if (d.insn.operand_count_visible >= 1)
        m_flags.aSigned = Read(d, 0, true);
    for (int i = 0; i < d.insn.operand_count_visible; ++i) {
        const auto& op = d.ops[i];
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER)
            m_flags.regs.insert(Family(op.reg.value));
        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
            m_flags.readsMemory = true;
            m_flags.regs.insert(Family(op.mem.base));
            m_flags.regs.insert(Family(op.mem.index));
        }
    }
    // An absent base or index was put in as NONE. Left there, it would be one more key for
    // InvalidateFlags to match.
    m_flags.regs.erase(ZYDIS_REGISTER_NONE);
}

// Compares the written operands of d, hidden ones included, with what the kept expressions read.
// Instructions that write neither leave a compare usable further down the block.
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

// Writes the statements of one instruction that is not a block's branch. Cases that return are
// done; those that break go on to the setcc and cmovcc forms and finally to LiftUnknown.
void FunctionLifter::LiftInstruction(const Decoded& d, const Block& block, std::size_t index)
{
    const auto m = d.insn.mnemonic;
    const auto& op0 = d.ops[0];
    const auto& op1 = d.ops[1];
    const int n = d.insn.operand_count_visible;
    const unsigned width = op0.size / 8;
    auto isReg = [&](int i) { return n > i && d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER; };
    auto sameRegs = [&]() { return isReg(0) && isReg(1) && op0.reg.value == op1.reg.value; };
    const bool touchesSp = isReg(0) && IsStackPointer(op0.reg.value);

    // Writes to the argument registers, for the next call's arguments.
    if (m_convention != Convention::STACK) {
        static const ZydisRegister win64[] = {ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_R8,
                                              ZYDIS_REGISTER_R9};
        static const ZydisRegister sysv[] = {ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDX,
                                             ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9};
        const ZydisRegister* regs = m_convention == Convention::WIN64 ? win64 : sysv;
        // Hidden operands count as writes too, and the family is compared, so "mov ecx, 1" marks
        // rcx.
        for (int i = 0; i < d.insn.operand_count; ++i)
            if (d.ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && (d.ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                for (std::size_t k = 0; k < m_argWritten.size(); ++k)
                    if (Family(d.ops[i].reg.value) == regs[k])
                        m_argWritten[k] = true;
    }

    if (d.insn.meta.category == ZYDIS_CATEGORY_CALL) {
        LiftCall(d, block, index);
        return;
    }
    const bool prologueOp = m == ZYDIS_MNEMONIC_PUSH || m == ZYDIS_MNEMONIC_NOP || m == ZYDIS_MNEMONIC_ENDBR64 ||
                            m == ZYDIS_MNEMONIC_ENDBR32 || touchesSp ||
                            (m == ZYDIS_MNEMONIC_MOV && isReg(0) && isReg(1) && IsFramePointer(op0.reg.value) &&
                             IsStackPointer(op1.reg.value));
    // Evaluated before m_inPrologue can change. A push is itself a prologue instruction and does
    // not end the prologue, so a row of register saves is recognised as a whole.
    const bool savedRegister = m_inPrologue && m == ZYDIS_MNEMONIC_PUSH && isReg(0);
    if (!prologueOp)
        m_inPrologue = false;

    switch (m) {
    case ZYDIS_MNEMONIC_NOP:
    case ZYDIS_MNEMONIC_ENDBR64:
    case ZYDIS_MNEMONIC_ENDBR32:
    case ZYDIS_MNEMONIC_LEAVE:
        return;
    case ZYDIS_MNEMONIC_PUSH:
        // Registers saved by the prologue are no arguments.
        if (!savedRegister)
            m_pushes.push_back(Read(d, 0));
        return;
    case ZYDIS_MNEMONIC_POP:
        // A pop with a matching push in this block moves the value: "push 5; pop rcx" gives "rcx =
        // 5;". With nothing left to match, as when an epilogue restores saved registers, no
        // statement is written.
        if (!m_pushes.empty()) {
            Expr value = m_pushes.back();
            m_pushes.pop_back();
            Expr dst = Write(d, 0);
            if (!SameTokens(dst, value))
                Assign(dst, value);
        }
        return;
    case ZYDIS_MNEMONIC_MOV:
        if (isReg(0) && isReg(1) && IsFramePointer(op0.reg.value) && IsStackPointer(op1.reg.value))
            return; // frame set-up
        if (touchesSp)
            return;
        [[fallthrough]];
    case ZYDIS_MNEMONIC_MOVZX:
    case ZYDIS_MNEMONIC_MOVAPS: case ZYDIS_MNEMONIC_MOVUPS: case ZYDIS_MNEMONIC_MOVAPD: case ZYDIS_MNEMONIC_MOVUPD:
    case ZYDIS_MNEMONIC_MOVDQA: case ZYDIS_MNEMONIC_MOVDQU: case ZYDIS_MNEMONIC_MOVQ: case ZYDIS_MNEMONIC_MOVD:
    case ZYDIS_MNEMONIC_MOVSS: case ZYDIS_MNEMONIC_MOVSD:
        // Movsd names both the SSE move and the string copy. The string form has no plain
        // destination and source to assign and goes to LiftUnknown.
        if (n >= 2 && d.insn.meta.category != ZYDIS_CATEGORY_STRINGOP) {
            Assign(Write(d, 0), Read(d, 1));
            return;
        }
        break;
    case ZYDIS_MNEMONIC_MOVSX:
    case ZYDIS_MNEMONIC_MOVSXD:
        // The source is read as signed so that C's conversion to the wider type extends the sign,
        // which is what the instruction does.
        Assign(Write(d, 0), Read(d, 1, true));
        return;
    case ZYDIS_MNEMONIC_LEA: {
        if (touchesSp)
            return;
        Expr value = Read(d, 1);
        // A 32-bit result of a 64-bit computation is cut to 32 bits.
        if (m_64 && width == 4 && !value.atomic)
            value = Cast(L"uint32_t", value);
        Assign(Write(d, 0), value);
        return;
    }
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_SUB:
    case ZYDIS_MNEMONIC_PXOR:
    case ZYDIS_MNEMONIC_XORPS:
        // Clearing a register by combining it with itself is written as "= 0". This keeps a
        // meaningless read of the old value out of the text.
        if (sameRegs()) {
            Assign(Write(d, 0), Num(0));
            SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
            return;
        }
        [[fallthrough]];
    case ZYDIS_MNEMONIC_ADD:
    case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
    case ZYDIS_MNEMONIC_SAR: {
        // The adjustment was already accounted for by StepStack and shows in the names of the
        // slots.
        if (touchesSp)
            return; // stack adjustment
        if (n < 2)
            break;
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
            // The operator and the sign turn together: "add x, -8" gives "x -= 8" and "sub x, -8"
            // gives "x += 8". The same bound as in Read keeps large values in their raw form.
            op = op == L"+" ? L"-" : L"+";
            src = Num(static_cast<std::uint64_t>(-op1.imm.value.s));
        }
        Expr dst = Write(d, 0);
        if (isSigned) {
            // An arithmetic shift needs a signed left operand, and a compound assignment has no
            // place for the cast, so the operand is written out: "rax = (int32_t)rax >> 2".
            Assign(dst, Bin(Read(d, 0, true), op, src));
        } else {
            Tokens t = dst.t;
            t.push_back(Tok(Kind::OPERATOR, L" " + op + L"= "));
            t.insert(t.end(), src.t.begin(), src.t.end());
            t.push_back(Tok(Kind::SEPARATOR, L";"));
            Emit(std::move(t));
        }
        // Read after the statement was emitted, since the flags describe the new value and the
        // expression will be evaluated after the assignment.
        SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
        return;
    }
    case ZYDIS_MNEMONIC_IMUL:
        // Three operands: the product of the second and third goes to the first. In 64-bit code a
        // 32-bit product is cut, because the destination variable is the full register.
        if (n == 3) {
            Expr value = Bin(Read(d, 1), L"*", Read(d, 2));
            if (m_64 && width == 4)
                value = Cast(L"uint32_t", value);
            Assign(Write(d, 0), value);
            m_flags = {};
            return;
        }
        if (n == 2) {
            Tokens t = Write(d, 0).t;
            const Expr src = Read(d, 1);
            t.push_back(Tok(Kind::OPERATOR, L" *= "));
            t.insert(t.end(), src.t.begin(), src.t.end());
            t.push_back(Tok(Kind::SEPARATOR, L";"));
            Emit(std::move(t));
            m_flags = {};
            return;
        }
        break;
    case ZYDIS_MNEMONIC_INC:
    case ZYDIS_MNEMONIC_DEC: {
        Tokens t = Write(d, 0).t;
        t.push_back(Tok(Kind::OPERATOR, m == ZYDIS_MNEMONIC_INC ? L"++" : L"--"));
        t.push_back(Tok(Kind::SEPARATOR, L";"));
        Emit(std::move(t));
        SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
        return;
    }
    case ZYDIS_MNEMONIC_NEG:
    case ZYDIS_MNEMONIC_NOT:
        Assign(Write(d, 0), Unary(m == ZYDIS_MNEMONIC_NEG ? L"-" : L"~", Read(d, 0)));
        // Not leaves the flags as they were, neg sets them from its result.
        if (m == ZYDIS_MNEMONIC_NEG)
            SetFlags(FlagState::RESULT, d, Read(d, 0), {}, width);
        return;
    case ZYDIS_MNEMONIC_CMP:
        // Writes no statement. The operands wait in m_flags until a branch, setcc or cmovcc asks
        // for them.
        SetFlags(FlagState::CMP, d, Read(d, 0), Read(d, 1), width);
        return;
    case ZYDIS_MNEMONIC_TEST:
        SetFlags(FlagState::TEST, d, Read(d, 0), Read(d, 1), width);
        return;
    case ZYDIS_MNEMONIC_CDQE:
        Assign(Var(RegName(ZYDIS_REGISTER_RAX)), Cast(L"int32_t", Var(RegName(ZYDIS_REGISTER_RAX))));
        return;
    case ZYDIS_MNEMONIC_CDQ:
    case ZYDIS_MNEMONIC_CQO: {
        const ZydisRegister a = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
        const ZydisRegister dx = m_64 ? ZYDIS_REGISTER_RDX : ZYDIS_REGISTER_EDX;
        UseRegister(a);
        UseRegister(dx);
        const bool q = m == ZYDIS_MNEMONIC_CQO;
        // Shifting the signed value right by all but one bit spreads its sign: rdx becomes 0 or
        // all ones, the upper half for a division that follows.
        Assign(Var(RegName(dx)), Bin(Cast(q ? L"int64_t" : L"int32_t", Var(RegName(a))), L">>", Num(q ? 63 : 31)));
        return;
    }
    case ZYDIS_MNEMONIC_INT3:
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD2: {
        const wchar_t* name = m == ZYDIS_MNEMONIC_INT3 ? L"__debugbreak" : m == ZYDIS_MNEMONIC_HLT ? L"__halt"
                                                                                                   : L"__ud2";
        // These end their block as STOP, yet they are lifted as statements, so the place where
        // execution ends is visible.
        Statement(Call({{Tok(Kind::SYMBOL, name)}, true}, {}));
        return;
    }
    default:
        break;
    }
    const std::string name = ZydisMnemonicGetString(m) ? ZydisMnemonicGetString(m) : "";
    // The condition is what follows the stem: "setnz" gives "nz", "cmovle" below gives "le".
    if (name.rfind("set", 0) == 0 && n == 1) {
        const Condition c = MakeCondition(name.substr(3), m_flags);
        Assign(Write(d, 0), ConditionExpr(c, false));
        return;
    }
    if (name.rfind("cmov", 0) == 0 && n == 2) {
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
        return;
    }
    LiftUnknown(d);
    // An instruction written as text may have changed the flags, so a compare before it no longer
    // describes them. One that modifies no flags leaves the compare in force.
    if (d.insn.cpu_flags && d.insn.cpu_flags->modified)
        m_flags = {};
}

// Condition codes: the part of a jcc, setcc or cmovcc mnemonic after its stem.
Condition FunctionLifter::MakeCondition(const std::string& ccIn, const FlagState& f) const
{
    std::string cc = ccIn;
    // Several mnemonics name one condition. After this step the rest of the method needs to know
    // just one spelling of each.
    static const std::map<std::string, std::string> aliases = {
        {"e", "z"}, {"ne", "nz"}, {"c", "b"}, {"nae", "b"}, {"nc", "nb"}, {"ae", "nb"}, {"na", "be"},
        {"a", "nbe"}, {"nge", "l"}, {"ge", "nl"}, {"ng", "le"}, {"g", "nle"}, {"pe", "p"}, {"po", "np"}};
    if (auto it = aliases.find(cc); it != aliases.end())
        cc = it->second;
    // For conditions that the kept state cannot express, such as overflow or parity. The
    // placeholder keeps the code's name, and its empty operator makes it a whole condition that
    // ConditionExpr negates with "!".
    auto unknown = [&]() {
        Condition c;
        c.lhs = {{Tok(Kind::ERROR, Widen("__cond_" + cc))}, true};
        return c;
    };
    // The operator for each code, and whether it compares as signed: "b" (below) and "l" (less)
    // are both "<" and differ in that flag alone.
    static const std::map<std::string, std::pair<std::wstring, bool>> compare = {
        {"z", {L"==", false}}, {"nz", {L"!=", false}}, {"b", {L"<", false}},  {"nb", {L">=", false}},
        {"be", {L"<=", false}}, {"nbe", {L">", false}}, {"l", {L"<", true}},  {"nl", {L">=", true}},
        {"le", {L"<=", true}},  {"nle", {L">", true}}};
    const std::wstring st = IntType(f.width ? f.width : 4, true);
    const Expr as = f.aSigned.t.empty() ? Cast(st, f.a) : f.aSigned;
    switch (f.kind) {
    case FlagState::CMP: {
        // The sign flag is the top bit of the difference, which is not the same as "less" when the
        // subtraction overflows. The difference is therefore written out and cast to the operand's
        // width.
        if (cc == "s" || cc == "ns")
            return {Cast(st, Bin(f.a, L"-", f.b)), cc == "s" ? L"<" : L">=", Num(0)};
        auto it = compare.find(cc);
        if (it == compare.end())
            return unknown();
        const bool isSigned = it->second.second;
        return {isSigned ? as : f.a, it->second.first, f.b};
    }
    case FlagState::TEST: {
        // "test eax, eax" asks about the value itself, so "x & x" is shortened to x.
        const bool same = SameTokens(f.a, f.b);
        const Expr x = same ? f.a : Bin(f.a, L"&", f.b);
        const Expr xs = same ? as : Cast(st, x);
        // Test clears carry and overflow. "Below or equal" is then just "zero", and "less" further
        // down is just "negative".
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
    // After arithmetic the result alone tells zero and sign. The other codes depend on carry or
    // overflow, which the result does not show, and get the placeholder.
    case FlagState::RESULT:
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

Expr FunctionLifter::ConditionExpr(Condition c, bool negate) const
{
    if (c.op.empty())
        return negate ? Unary(L"!", c.lhs) : c.lhs;
    // Each of the six operators has its opposite here; at() throws for any other, so an operator
    // added to MakeCondition needs an entry as well.
    if (negate) {
        static const std::map<std::wstring, std::wstring> inverse = {{L"==", L"!="}, {L"!=", L"=="}, {L"<", L">="},
                                                                     {L">=", L"<"},  {L"<=", L">"},  {L">", L"<="}};
        c.op = inverse.at(c.op);
    }
    return Bin(c.lhs, c.op, c.rhs);
}

void FunctionLifter::LiftBlock(const Block& block)
{
    // Nothing is carried over from the block lifted before, which need not be the one that runs
    // before. Pushes, argument registers and flags are known within one block.
    m_flags = {};
    m_pushes.clear();
    std::fill(m_argWritten.begin(), m_argWritten.end(), false);
    for (std::size_t k = 0; k < block.insns.size(); ++k) {
        const Address ea = block.insns[k];
        // Must come before any expression is built: tokens take their address from it, and
        // StackSlot looks up the stack depth by it.
        m_ea = ea;
        Decoded d;
        if (m_insns[ea].invalid || !Decode(ea, d)) {
            Emit({Tok(Kind::ERROR, L"/* invalid or unreadable instruction */")});
            break;
        }
        const Term term = m_insns[ea].term;
        if (term == Term::JUMP || term == Term::COND || term == Term::RET || term == Term::INDIRECT ||
            term == Term::TAILCALL) {
            // Loop counts down before it tests. The decrement becomes a statement of its own here,
            // and BranchCondition then tests the new value against 0.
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
        // instruction that sets the flags sets them again while lifted.
        InvalidateFlags(d);
        LiftInstruction(d, block, k);
    }
    // Kept for BranchCondition, which may run after other blocks were lifted.
    m_blockFlags[block.start] = m_flags;
}

// The condition under which block's last instruction jumps, or with negate the one under which it
// falls through. LiftBlock must have run for the block, as the flags come from m_blockFlags.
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
    // These test the count register and not the flags.
    if (name == "jcxz" || name == "jecxz" || name == "jrcxz") {
        UseRegister(cx);
        c = {Var(RegName(cx)), L"==", Num(0)};
    } else if (name == "loop") {
        c = {Var(RegName(cx)), L"!=", Num(0)};
    } else if (name.size() > 1 && name[0] == 'j') {
        c = MakeCondition(name.substr(1), flags);
    } else {
        c.lhs = {{Tok(Kind::ERROR, Widen("__cond_" + name))}, true};
    }
    return ConditionExpr(std::move(c), negate);
}

// ---------------------------------------------------------------------------
// Structure

bool FunctionLifter::SingleEntry(std::size_t first, std::size_t last) const
{
    // The first block's own ways in are not examined: a loop header or the block of an if may be
    // entered from anywhere. For first equal to last there is nothing to check and the answer is
    // true.
    for (std::size_t k = first + 1; k <= last && k < m_blocks.size(); ++k)
        for (std::size_t p : m_blocks[k].preds)
            if (p < first || p > last)
                return false;
    return true;
}

void FunctionLifter::EmitJump(Address target, int indent, const Context& ctx, const Tokens& prefix)
{
    Tokens t = prefix;
    // Inside a loop a jump can often be said without a label. "continue" is offered for endless
    // loops alone: in a do-while it would go on to the condition, while the machine code jumps to
    // the header and skips the test.
    if (ctx.loop && target == ctx.loop->exit && target != kNoAddress) {
        t.push_back(Tok(Kind::KEYWORD, L"break"));
    } else if (ctx.loop && ctx.loop->endless && target == ctx.loop->header) {
        t.push_back(Tok(Kind::KEYWORD, L"continue"));
    } else {
        t.push_back(Tok(Kind::KEYWORD, L"goto"));
        t.push_back(Tok(Kind::SEPARATOR, L" "));
        t.push_back(Tok(Kind::LABEL, L"label_" + Suffix(EaToVa(target)), EaToVa(target)));
        // Makes Run write the label in front of the target's first line.
        m_gotoTargets.insert(target);
    }
    // The prefix, empty or "if (...) ", makes one statement together with the jump.
    t.push_back(Tok(Kind::SEPARATOR, L";"));
    m_indent = indent;
    Emit(std::move(t));
}

void FunctionLifter::EmitBlockStatements(std::size_t i, int indent)
{
    m_indent = indent;
    m_pendingBlock = m_blocks[i].start;
    LiftBlock(m_blocks[i]);
    // Emit did not run, so the block start was not handed to a line. An empty line takes it; Run
    // writes its label if a goto needs it and otherwise skips the line.
    if (m_pendingBlock != kNoAddress) {
        // A block without statements still needs a line for its label.
        m_ea = m_blocks[i].insns.front();
        m_pendingBlock = m_blocks[i].start;
        m_lines.push_back({indent, {}, m_blocks[i].start});
        m_pendingBlock = kNoAddress;
    }
}

// Writes the blocks at positions [lo, hi) in order, turning loops and ifs into nested ranges and
// the remaining transfers into jumps. A transfer to the place that follows anyway is not written.
// Every block of the range is emitted once, since a nested range is skipped by moving i past it.
void FunctionLifter::EmitRange(std::size_t lo, std::size_t hi, int indent, const Context& ctx, int depth)
{
    // Beyond these bounds blocks are still written, with gotos and no nesting. That limits the
    // recursion and the searches below, which may scan the whole range again for each block.
    const bool structure = depth < 48 && m_blocks.size() <= 2000;
    auto open = [&](const std::wstring& keyword, const Expr* cond, int at) {
        Tokens t;
        t.push_back(Tok(Kind::KEYWORD, keyword));
        if (cond) {
            t.push_back(Tok(Kind::SEPARATOR, L" "));
            t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
            t.insert(t.end(), cond->t.begin(), cond->t.end());
            t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
        }
        t.push_back(Tok(Kind::SEPARATOR, L" "));
        t.push_back(Tok(Kind::BRACKET_OPEN, L"{"));
        m_indent = at;
        Emit(std::move(t));
    };
    auto close = [&](int at, Tokens tail = {}) {
        Tokens t;
        t.push_back(DecompiledToken{Kind::BRACKET_CLOSE, L"}", 0, kNoAddress});
        t.insert(t.end(), tail.begin(), tail.end());
        m_indent = at;
        Emit(std::move(t));
    };
    // Where control goes when block i's range position ends.
    auto continuation = [&](std::size_t i) -> Address {
        // For the last block of the range this is what follows the enclosing construct, which may
        // be kNoAddress; a jump is then always written.
        return i + 1 < hi ? m_blocks[i + 1].start : ctx.join;
    };

    for (std::size_t i = lo; i < hi;) {
        const Block& b = m_blocks[i];

        // A loop headed by this block: the last block in range jumping back.
        if (structure && i != ctx.loopHeaderDone) {
            std::size_t tail = SIZE_MAX;
            // Searched from the end, so the loop reaches as far as its last backward jump; earlier
            // jumps to the header lie in the body. k may equal i: a block that jumps to itself is
            // a loop of one.
            for (std::size_t k = hi; k-- > i;) {
                const Block& c = m_blocks[k];
                if ((c.term == Term::JUMP || c.term == Term::COND) && c.target == b.start) {
                    tail = k;
                    break;
                }
            }
            // A jump into the middle of the body from outside rules out the loop form, and the
            // backward jump is then written as a goto.
            if (tail != SIZE_MAX && SingleEntry(i, tail)) {
                const Block& t = m_blocks[tail];
                Loop loop;
                loop.header = b.start;
                // An unconditional jump back closes a "while (true)", a conditional one a "do ...
                // while".
                loop.endless = t.term == Term::JUMP;
                loop.exit = t.term == Term::COND ? t.fall : (tail + 1 < m_blocks.size() ? m_blocks[tail + 1].start : kNoAddress);
                // For a do-while the exit is the tail's fall-through, and "break" is right only if
                // that is also what is written after the loop.
                if (!loop.endless && !(tail + 1 < hi ? m_blocks[tail + 1].start == t.fall : t.fall == ctx.join))
                    loop.exit = kNoAddress; // the fall-through goes elsewhere: written as a goto below
                Context inner;
                inner.loop = &loop;
                inner.join = kNoAddress;
                inner.suppressTerm = tail;
                // Lets the nested range lift the header as an ordinary block.
                inner.loopHeaderDone = i;
                m_ea = b.insns.front();
                open(loop.endless ? L"while" : L"do", nullptr, indent);
                if (loop.endless) {
                    // "while (true) {": the keyword and its condition.
                    Tokens& line = m_lines.back().tokens;
                    line.insert(line.begin() + 1, {Tok(Kind::SEPARATOR, L" "), Tok(Kind::BRACKET_OPEN, L"("),
                                                   Tok(Kind::KEYWORD, L"true"), Tok(Kind::BRACKET_CLOSE, L")")});
                }
                // The header's label line belongs before the loop.
                m_lines.back().blockStart = b.start;
                const std::size_t openLine = m_lines.size() - 1;
                EmitRange(i, tail + 1, indent + 1, inner, depth + 1);
                // The header's first line took the block start: give it to
                // the loop's opening line instead.
                for (std::size_t k = openLine + 1; k < m_lines.size(); ++k)
                    if (m_lines[k].blockStart == b.start)
                        m_lines[k].blockStart = kNoAddress;
                if (loop.endless) {
                    close(indent);
                } else {
                    // The condition to jump back is the condition to go on, so it is not negated.
                    // It is built after the body, when the tail's flags have been recorded.
                    const Expr cond = BranchCondition(t, false);
                    Tokens tail2;
                    tail2.push_back(Tok(Kind::SEPARATOR, L" "));
                    tail2.push_back(Tok(Kind::KEYWORD, L"while"));
                    tail2.push_back(Tok(Kind::SEPARATOR, L" "));
                    tail2.push_back(Tok(Kind::BRACKET_OPEN, L"("));
                    tail2.insert(tail2.end(), cond.t.begin(), cond.t.end());
                    tail2.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
                    tail2.push_back(Tok(Kind::SEPARATOR, L";"));
                    close(indent, tail2);
                    if (loop.exit == kNoAddress && t.fall != continuation(tail))
                        EmitJump(t.fall, indent, ctx, {});
                }
                i = tail + 1;
                continue;
            }
        }

        EmitBlockStatements(i, indent);
        // Lifting moved m_ea about; the terminator's tokens belong to the block's last
        // instruction.
        m_ea = b.insns.back();
        if (i == ctx.suppressTerm) {
            ++i;
            continue;
        }
        switch (b.term) {
        case Term::RET: {
            Tokens t{Tok(Kind::KEYWORD, L"return")};
            const ZydisRegister ret = m_64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
            // Without a known function, or with a return type other than "void", the return
            // register is written as the result.
            const bool isVoid = m_function && m_function->GetPrototype().GetReturnType().name == L"void";
            if (!isVoid) {
                UseRegister(ret);
                t.push_back(Tok(Kind::SEPARATOR, L" "));
                t.push_back(Tok(Kind::VARIABLE, RegName(ret)));
            }
            t.push_back(Tok(Kind::SEPARATOR, L";"));
            m_indent = indent;
            Emit(std::move(t));
            break;
        }
        case Term::TAILCALL: {
            Decoded d;
            if (Decode(b.insns.back(), d)) {
                Expr callee = CallTarget(d);
                Tokens t{Tok(Kind::KEYWORD, L"return"), Tok(Kind::SEPARATOR, L" ")};
                const Expr call = Call(callee, {});
                t.insert(t.end(), call.t.begin(), call.t.end());
                t.push_back(Tok(Kind::SEPARATOR, L";"));
                t.push_back(Tok(Kind::COMMENT, L"  /* tail call */"));
                m_indent = indent;
                Emit(std::move(t));
            }
            break;
        }
        case Term::INDIRECT: {
            Decoded d;
            if (Decode(b.insns.back(), d)) {
                Tokens t{Tok(Kind::KEYWORD, L"goto"), Tok(Kind::SEPARATOR, L" ")};
                // The target is shown as the machine computes it. The blocks it may reach follow
                // in a comment, and naming them there requests their labels.
                const Expr target = Unary(L"*", Read(d, 0));
                t.insert(t.end(), target.t.begin(), target.t.end());
                t.push_back(Tok(Kind::SEPARATOR, L";"));
                if (!b.tableTargets.empty()) {
                    t.push_back(Tok(Kind::COMMENT, L"  /* one of "));
                    for (std::size_t k = 0; k < b.tableTargets.size(); ++k) {
                        if (k)
                            t.push_back(Tok(Kind::COMMENT, L", "));
                        const std::uint64_t va = EaToVa(b.tableTargets[k]);
                        t.push_back(Tok(Kind::LABEL, L"label_" + Suffix(va), va));
                        m_gotoTargets.insert(b.tableTargets[k]);
                    }
                    t.push_back(Tok(Kind::COMMENT, L" */"));
                }
                m_indent = indent;
                Emit(std::move(t));
            }
            break;
        }
        case Term::STOP:
            break;
        case Term::JUMP:
            // A jump over nothing, or to the end of the range, is already expressed by the order
            // of the lines.
            if (b.target != continuation(i))
                EmitJump(b.target, indent, ctx, {});
            break;
        case Term::FALL:
            if (b.fall != continuation(i))
                EmitJump(b.fall, indent, ctx, {});
            break;
        case Term::COND: {
            const std::size_t t = IndexOf(b.target);
            const bool fallsOn = b.fall == continuation(i);
            // if (!cond) { blocks i+1 .. t-1 }
            const bool targetIsEnd = t == hi ? b.target == ctx.join : false;
            // The skipped blocks i+1 to t-1 become the body of an if when the branch goes forward
            // within the range, or to its very end, and nothing jumps into them from outside. In a
            // loop a target at the range's end is not taken: it lies past the body and is written
            // as a jump.
            if (structure && fallsOn && t != SIZE_MAX && t > i + 1 && (t < hi || targetIsEnd) &&
                SingleEntry(i, t - 1) && !(ctx.loop && t == hi)) {
                const Block& last = m_blocks[t - 1];
                // An else part: the then part ends by jumping over it.
                std::size_t e = SIZE_MAX;
                // Example: "jz E; X; jmp J; E: Y; J:" has the then part X ending in a jump over Y.
                // Here t is the block E, je the block J, and the blocks from t to je-1 become the
                // else part.
                if (last.term == Term::JUMP && t - 1 != ctx.suppressTerm) {
                    const std::size_t je = IndexOf(last.target);
                    const bool joinEnd = je == hi && last.target == ctx.join && !ctx.loop;
                    if (je != SIZE_MAX && je > t && (je < hi || joinEnd)) {
                        bool ok = true;
                        // SingleEntry does not look at the first block of its range, so the ways
                        // into the else part's first block are checked here: from the if itself or
                        // from within the part.
                        for (std::size_t p : m_blocks[t].preds)
                            if (p != i && (p < t || p >= je))
                                ok = false;
                        if (ok && SingleEntry(t, je - 1))
                            e = je;
                    }
                }
                // The branch skips the body, so the body runs when the branch is not taken.
                const Expr cond = BranchCondition(b, true);
                open(L"if", &cond, indent);
                Context thenCtx = ctx;
                // With an else part both halves continue after it. As the join equals the then
                // part's final jump target, that jump is not written.
                thenCtx.join = e != SIZE_MAX ? m_blocks[t - 1].target : b.target;
                // The blocks of the body are not the loop's tail or header, so neither mark
                // applies in there. The loop itself stays in the context, which keeps break and
                // continue available inside the if.
                thenCtx.suppressTerm = SIZE_MAX;
                thenCtx.loopHeaderDone = SIZE_MAX;
                EmitRange(i + 1, t, indent + 1, thenCtx, depth + 1);
                if (e != SIZE_MAX) {
                    m_ea = m_blocks[t].insns.front();
                    Tokens t2{DecompiledToken{Kind::BRACKET_CLOSE, L"}", 0, kNoAddress}, Tok(Kind::SEPARATOR, L" "),
                              Tok(Kind::KEYWORD, L"else"), Tok(Kind::SEPARATOR, L" "), Tok(Kind::BRACKET_OPEN, L"{")};
                    // Braces and "else" come from no instruction, so they carry no address.
                    for (auto& tok : t2)
                        tok.address = kNoAddress;
                    m_indent = indent;
                    Emit(std::move(t2));
                    Context elseCtx = thenCtx;
                    EmitRange(t, e, indent + 1, elseCtx, depth + 1);
                    close(indent);
                    i = e;
                } else {
                    close(indent);
                    i = t;
                }
                continue;
            }
            Tokens prefix{Tok(Kind::KEYWORD, L"if"), Tok(Kind::SEPARATOR, L" "), Tok(Kind::BRACKET_OPEN, L"(")};
            // No structure fits: the branch becomes "if (cond) goto", break or continue, and a
            // second jump follows if the fall-through is not the next block written.
            const Expr cond = BranchCondition(b, false);
            prefix.insert(prefix.end(), cond.t.begin(), cond.t.end());
            prefix.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
            prefix.push_back(Tok(Kind::SEPARATOR, L" "));
            if (b.target != kNoAddress)
                EmitJump(b.target, indent, ctx, prefix);
            if (!fallsOn)
                EmitJump(b.fall, indent, ctx, {});
            break;
        }
        }
        ++i;
    }
}

// ---------------------------------------------------------------------------
// Output

void FunctionLifter::Line_(Tokens& out, int indent) const
{
    // Four spaces a level; a level of 0 adds no token.
    if (indent > 0)
        out.push_back({Kind::SEPARATOR, std::wstring(static_cast<std::size_t>(indent) * 4, L' '), 0, kNoAddress});
}

// Writes the signature, the opening brace and the declarations. It must run after lifting, which
// fills m_stackVars and m_registerVars.
void FunctionLifter::WriteHeader(Tokens& out)
{
    auto eol = [&] { out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress}); };
    auto tok = [&](Kind kind, std::wstring text, std::uint64_t value = 0) {
        out.push_back({kind, std::move(text), value, kNoAddress});
    };
    const std::wstring word = m_64 ? L"uint64_t" : L"uint32_t";
    std::wstring ret = word;
    std::vector<std::pair<std::wstring, std::wstring>> params; // type, name
    std::set<std::wstring> paramNames;
    if (m_function) {
        // A prototype known to the analysis goes first. Empty type names fall back to the machine
        // word, and if it lists no parameters they are worked out from the code below.
        const FunctionPrototype& p = m_function->GetPrototype();
        if (!p.GetReturnType().name.empty())
            ret = p.GetReturnType().name;
        for (const auto& param : p.GetParameters())
            params.push_back({param.type.name.empty() ? word : param.type.name, param.name});
    }
    if (params.empty()) {
        if (m_convention == Convention::STACK) {
            // Offset 0 holds the return address, so the first argument of 32-bit code is "arg_4".
            // Arguments the code does not touch have no slot and are missing from the list.
            for (const auto& [name, var] : m_stackVars)
                if (var.first >= 4 && name.rfind(L"arg_", 0) == 0)
                    params.push_back({IntType(var.second ? var.second : 4, false), name});
            // The map is ordered by name, which puts "arg_10" before "arg_4"; the offsets give the
            // true order.
            std::sort(params.begin(), params.end(), [&](const auto& a, const auto& b) {
                return m_stackVars[a.second].first < m_stackVars[b.second].first;
            });
        } else {
            // Argument registers the entry block reads before writing them.
            static const ZydisRegister win64[] = {ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_R8,
                                                  ZYDIS_REGISTER_R9};
            static const ZydisRegister sysv[] = {ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDX,
                                                 ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9};
            const ZydisRegister* regs = m_convention == Convention::WIN64 ? win64 : sysv;
            const std::size_t count = m_convention == Convention::WIN64 ? 4 : 6;
            std::vector<int> state(count, 0); // 0 untouched, 1 read first, 2 written first
            const std::size_t first = IndexOf(m_start);
            if (first != SIZE_MAX) {
                for (Address ea : m_blocks[first].insns) {
                    Decoded d;
                    if (m_insns[ea].invalid || !Decode(ea, d))
                        break;
                    // After a call the argument registers hold nothing of the caller's, so later
                    // reads say nothing about parameters.
                    if (d.insn.meta.category == ZYDIS_CATEGORY_CALL)
                        break;
                    for (int i = 0; i < d.insn.operand_count; ++i) {
                        const auto& op = d.ops[i];
                        auto mark = [&](ZydisRegister r, bool read, bool write) {
                            // The first touch decides and later ones are ignored. An operand that
                            // is read and written, as in "add ecx, 1", counts as read.
                            for (std::size_t k = 0; k < count; ++k)
                                if (Family(r) == regs[k] && state[k] == 0)
                                    state[k] = read ? 1 : write ? 2 : 0;
                        };
                        // "xor ecx, ecx" formally reads the register but does not depend on its
                        // value, so it counts as a write.
                        const bool zeroing = (d.insn.mnemonic == ZYDIS_MNEMONIC_XOR ||
                                              d.insn.mnemonic == ZYDIS_MNEMONIC_SUB) &&
                                             d.ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                             d.ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                             d.ops[0].reg.value == d.ops[1].reg.value;
                        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER)
                            mark(op.reg.value, !zeroing && (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ),
                                 op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE);
                        if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                            mark(op.mem.base, true, false);
                            mark(op.mem.index, true, false);
                        }
                    }
                }
            }
            std::size_t used = 0;
            // Parameters reach to the last register read first, those between included: if r8 is
            // read and rdx is not, the Windows list is still rcx, rdx, r8.
            for (std::size_t k = 0; k < count; ++k)
                if (state[k] == 1)
                    used = k + 1;
            for (std::size_t k = 0; k < used; ++k)
                params.push_back({word, RegName(regs[k])});
        }
    }
    tok(Kind::TYPE, ret);
    tok(Kind::SEPARATOR, L" ");
    const std::uint64_t va = EaToVa(m_start);
    tok(Kind::ADDRESS, m_function ? m_function->GetName() : NameOf(m_start), va);
    // A function without a name still needs one in the signature.
    if (out.back().text.empty())
        out.back().text = L"sub_" + Suffix(va);
    tok(Kind::BRACKET_OPEN, L"(");
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i)
            tok(Kind::SEPARATOR, L", ");
        tok(Kind::TYPE, params[i].first);
        tok(Kind::SEPARATOR, L" ");
        tok(Kind::VARIABLE, params[i].second);
        paramNames.insert(params[i].second);
    }
    tok(Kind::BRACKET_CLOSE, L")");
    eol();
    tok(Kind::BRACKET_OPEN, L"{");
    eol();
    // Declarations: stack variables from the top of the frame down, then
    // the registers the body uses.
    std::vector<std::pair<std::int64_t, std::wstring>> locals;
    // Parameters already stand in the signature and are not declared a second time.
    for (const auto& [name, var] : m_stackVars)
        if (!paramNames.count(name))
            locals.push_back({var.first, name});
    std::sort(locals.begin(), locals.end());
    for (const auto& [offset, name] : locals) {
        Line_(out, 1);
        const unsigned bytes = m_stackVars[name].second;
        // A slot whose address alone was taken has no width and is declared as a machine word.
        tok(Kind::TYPE, IntType(bytes ? bytes : (m_64 ? 8 : 4), false));
        tok(Kind::SEPARATOR, L" ");
        tok(Kind::VARIABLE, name);
        tok(Kind::SEPARATOR, L";");
        eol();
    }
    const std::wstring sp = RegName(m_64 ? ZYDIS_REGISTER_RSP : ZYDIS_REGISTER_ESP);
    for (const auto& [name, bytes] : m_registerVars) {
        // The stack pointer shows up where an offset could not be followed, and even then gets no
        // declaration.
        if (paramNames.count(name) || name == sp)
            continue;
        Line_(out, 1);
        tok(Kind::TYPE, IntType(bytes ? bytes : (m_64 ? 8 : 4), false));
        tok(Kind::SEPARATOR, L" ");
        tok(Kind::VARIABLE, name);
        tok(Kind::SEPARATOR, L";");
        eol();
    }
    if (!locals.empty() || !m_registerVars.empty())
        eol();
}

// Prepares the decoder and the analysis data, then runs the stages in order. The checks come
// first, so a function that cannot be handled leaves out untouched.
bool FunctionLifter::Run(Tokens& out, std::string& error)
{
    auto type = std::dynamic_pointer_cast<FileType>(m_analysis.GetAnnotation(FileType::tag));
    if (!type) {
        error = "the file type is not known";
        return false;
    }
    const int arch = type->GetArchitecture();
    if (arch != ARCH_X86 && arch != ARCH_AMD64) {
        error = "code of architecture " + GetArchitectureName(arch) +
                " cannot be decompiled: the decompiler reads x86 and x86-64 code only";
        return false;
    }
    m_64 = arch == ARCH_AMD64;
    m_mode = m_64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
    // The ABI is judged by the file format: 64-bit code in a PE file passes arguments the Windows
    // way, in other formats the System V way.
    m_convention = !m_64 ? Convention::STACK : type->GetFiletypeName() == "PE" ? Convention::WIN64 : Convention::SYSV;
    m_argWritten.assign(m_convention == Convention::WIN64 ? 4 : m_convention == Convention::SYSV ? 6 : 0, false);
    ZydisDecoderInit(&m_decoder, m_mode, m_64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);

    m_mapping = m_analysis.GetMapping();
    m_file = m_analysis.GetFile();
    m_functions = m_analysis.GetOrCreate<Functions>();
    m_symbols = m_analysis.GetOrCreate<Symbols>();
    // The graph is asked for only if the analysis already has it. Without it indirect jumps have
    // no known targets, and code reached through a jump table alone is missing from the output.
    if (m_analysis.HasAnnotation(CFG::tag))
        m_cfg = m_analysis.GetOrCreate<CFG>();
    if (!m_mapping || !m_file) {
        error = "the analysis has no file";
        return false;
    }
    if (m_mapping->Ea2Off(m_start) == kNoAddress) {
        error = "no file bytes at the function's start";
        return false;
    }
    if (!Discover(error))
        return false;
    BuildBlocks();
    // Checked before stack tracking and structuring, whose work grows with the number of blocks.
    if (m_blocks.size() > FunctionDecompiler::kMaxBlocks) {
        error = "function too large to decompile (" + std::to_string(m_blocks.size()) + " blocks)";
        return false;
    }
    if (IndexOf(m_start) == SIZE_MAX) {
        error = "no code at the function's start";
        return false;
    }
    TrackStack();

    // The entry block comes first; the others follow in address order.
    Context top;
    // Position 0 is the lowest address, which is not the entry when a backward jump reaches code
    // in front of it.
    const std::size_t first = IndexOf(m_start);
    if (first > 0) {
        // Blocks below the entry (reached by backward jumps) are written
        // after the entry's range; a goto leads there.
        EmitRange(first, m_blocks.size(), 1, top, 0);
        EmitRange(0, first, 1, top, 0);
    } else {
        EmitRange(0, m_blocks.size(), 1, top, 0);
    }

    WriteHeader(out);
    for (const Line& line : m_lines) {
        // By now m_gotoTargets is complete, so backward gotos emitted after their target's line
        // find their label too. Labels stand one level further out than the code they mark.
        if (line.blockStart != kNoAddress && m_gotoTargets.count(line.blockStart)) {
            Line_(out, std::max(0, line.indent - 1));
            const std::uint64_t va = EaToVa(line.blockStart);
            out.push_back({Kind::LABEL, L"label_" + Suffix(va), va, line.blockStart});
            out.push_back({Kind::SEPARATOR, L":", 0, kNoAddress});
            out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress});
        }
        // Such a line stood for a block without statements and has done its work as a place for
        // the label.
        if (line.tokens.empty())
            continue;
        Line_(out, line.indent);
        out.insert(out.end(), line.tokens.begin(), line.tokens.end());
        out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress});
    }
    out.push_back({Kind::BRACKET_CLOSE, L"}", 0, kNoAddress});
    out.push_back({Kind::END_OF_LINE, L"", 0, kNoAddress});
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

FunctionDecompiler::FunctionDecompiler(Analysis& analysis) : Decompiler(analysis), m_analysis(&analysis)
{
    // The weak pointer does not keep the analysis alive. It is expired already if no shared_ptr
    // owns the analysis, and m_shared remembers this, because later an expired pointer must mean
    // that the analysis is gone.
    m_owner = analysis.weak_from_this();
    m_shared = !m_owner.expired();
    try {
        m_noCast = analysis.GetOptionBool("decomp_no_cast", false);
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option decomp_no_cast is not a boolean", tag, 0);
    }
}

// Null when a shared analysis was destroyed in the meantime. Holding the result keeps a shared
// analysis alive for the length of a call.
std::shared_ptr<Analysis> FunctionDecompiler::LockAnalysis() const
{
    if (m_shared)
        return m_owner.lock();
    // Not shared-owned: the owner keeps the analysis alive for as long as
    // this component (tests and tools on the stack).
    return std::shared_ptr<Analysis>(std::shared_ptr<Analysis>(), m_analysis);
}

// A failure is logged with the function's address and leaves tokens empty, so callers never see
// half a function. If the analysis is gone, it returns false without a message.
bool FunctionDecompiler::Decompile(const Function& function, std::vector<DecompiledToken>& tokens) const
{
    tokens.clear();
    auto analysis = LockAnalysis();
    if (!analysis)
        return false;
    std::string error;
    bool ok = false;
    // Exceptions from the analysis or from the lifting become an ordinary failure with their text
    // as the reason.
    try {
        FunctionLifter lifter(*analysis, m_noCast, function.GetStart(), &function);
        ok = lifter.Run(tokens, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        tokens.clear();
        analysis->Error(5, "function at " + Narrow(analysis->ppa(function.GetStart())) + ": " + error,
                        tag, function.GetStart());
    }
    return ok;
}

bool FunctionDecompiler::Decompile(Address functionStart, std::vector<DecompiledToken>& tokens) const
{
    tokens.clear();
    auto analysis = LockAnalysis();
    if (!analysis)
        return false;
    // A known function goes through the other overload, which supplies its name and prototype. For
    // any other address the lifter works from the code alone.
    auto functions = analysis->GetOrCreate<Functions>();
    if (const Function* f = functions->FindAt(functionStart))
        return Decompile(*f, tokens);
    std::string error;
    bool ok = false;
    try {
        FunctionLifter lifter(*analysis, m_noCast, functionStart, nullptr);
        ok = lifter.Run(tokens, error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!ok) {
        tokens.clear();
        analysis->Error(5, "function at " + Narrow(analysis->ppa(functionStart)) + ": " + error, tag,
                        functionStart);
    }
    return ok;
}

} // namespace zefra
