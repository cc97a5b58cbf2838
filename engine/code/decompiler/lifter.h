// The function decompiler's lifter: what its stages share. Internal to the
// decompiler (function.cpp runs the stages; each has a file of its own).
#pragma once

#include "engine/code/decompiler.h"
#include "engine/core/annotation.h"
#include "engine/core/mapping.h"

#include <Zydis/Zydis.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class Analysis;
class CFG;
class File;
class Function;
class Functions;
class Symbols;

namespace decompile {

using Tokens = std::vector<DecompiledToken>;
using Kind = DecompiledToken::Kind;

inline std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

inline std::string Narrow(const std::wstring& s)
{
    std::string out;
    for (wchar_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

inline std::wstring HexText(std::uint64_t v)
{
    if (v < 10)
        return std::to_wstring(v);
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
    return Widen(buf);
}

inline std::wstring Suffix(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIX64, v);
    return Widen(buf);
}

// An expression: its tokens, whether it needs brackets inside another, and
// whether it is a prefix operation (which needs brackets before a call's
// argument list: "(*rax)()").
struct Expr {
    Tokens t;
    bool atomic = true;
    bool prefix = false;
};

inline bool SameTokens(const Expr& a, const Expr& b)
{
    if (a.t.size() != b.t.size())
        return false;
    for (std::size_t i = 0; i < a.t.size(); ++i)
        if (a.t[i].kind != b.t[i].kind || a.t[i].text != b.t[i].text || a.t[i].value != b.t[i].value)
            return false;
    return true;
}

enum class Term { FALL, JUMP, COND, RET, TAILCALL, STOP, INDIRECT };

struct InsnInfo {
    std::uint8_t length = 0;
    Term term = Term::FALL; // FALL: an ordinary instruction
    Address target = kNoAddress;
    bool invalid = false;
};

struct Block {
    Address start = 0;
    std::vector<Address> insns;
    Term term = Term::FALL;
    Address target = kNoAddress; // JUMP, COND
    Address fall = kNoAddress;   // FALL, COND
    std::vector<Address> tableTargets; // INDIRECT
    std::vector<std::size_t> preds;
};

struct Decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    Address ea = 0;
    Address va = 0;
};

// What the flags hold: the operands of the last compare, test or arithmetic.
struct FlagState {
    enum Kind { NONE, CMP, TEST, RESULT } kind = NONE;
    Expr a, b;
    Expr aSigned; // a read as a signed number
    Expr bSigned; // and b (compares)
    unsigned width = 0; // bytes
    std::set<ZydisRegister> regs;
    bool readsMemory = false;
    Address ea = kNoAddress;
    bool shown = false; // the instruction that set them is written out
};

struct Condition {
    Expr lhs;
    std::wstring op; // empty: lhs is the whole condition
    Expr rhs;
};

struct Line {
    int indent = 0;
    Tokens tokens;
    Address blockStart = kNoAddress; // first line of a block: its start
};

enum class Convention { WIN64, SYSV, STACK };

// The number of arguments a commonly imported function of Windows or the C
// library takes, by the name the file gives it ("CloseHandle", "_free",
// "free@plt", "__imp_Sleep", "_Sleep@4"); none for other names and for
// functions of variable arguments (prototypes.cpp).
std::optional<std::size_t> KnownArgumentCount(const std::wstring& name);

class FunctionLifter {
public:
    FunctionLifter(Analysis& analysis, bool noCast, Address start, const Function* function)
        : m_analysis(analysis), m_noCast(noCast), m_start(start), m_function(function)
    {
    }

    // Runs the stages in turn (function.cpp).
    bool Run(Tokens& out, std::string& error);

private:
    // ---- input (discover.cpp, stack.cpp) ----
    std::size_t ReadCode(Address ea, std::uint8_t* buf) const;
    bool Decode(Address ea, Decoded& d) const;
    Address VaToEa(std::uint64_t va) const { return m_mapping->Va2Ea(va); }
    std::uint64_t EaToVa(Address ea) const { return m_mapping->Ea2Va(ea); }
    bool Discover(std::string& error);
    void BuildBlocks();
    void TrackStack();
    std::optional<std::int64_t> StepStack(const Decoded& d, std::optional<std::int64_t> delta);

    // ---- expressions (expressions.cpp) ----
    DecompiledToken Tok(Kind kind, std::wstring text, std::uint64_t value = 0) const
    {
        return {kind, std::move(text), value, m_ea};
    }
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
    static std::wstring SlotName(std::int64_t offset);
    // The name of a global the file names at va ("" when none).
    std::wstring GlobalName(std::uint64_t va) const;
    // The absolute address a memory operand reads (rip-relative or plain),
    // when it has one.
    std::optional<std::uint64_t> AbsoluteAddress(const Decoded& d, const ZydisDecodedOperand& op) const;
    Expr AddressExpr(const Decoded& d, const ZydisDecodedOperand& op);
    Expr Read(const Decoded& d, int i, bool isSigned = false);
    Expr Write(const Decoded& d, int i);
    void UseRegister(ZydisRegister reg);

    // ---- statements (statements.cpp) ----
    void Emit(Tokens tokens);
    void Assign(const Expr& lhs, const Expr& rhs);
    void Statement(const Expr& e);
    void LiftBlock(const Block& block);
    // One instruction as statements: each family of instructions has its
    // own step, which tells whether it took the instruction; what none
    // takes is written as inline assembly.
    void LiftInstruction(const Decoded& d, const Block& block, std::size_t index);
    void NoteArgumentWrites(const Decoded& d);
    static bool IsRegisterOperand(const Decoded& d, int i);
    bool MovesStackPointer(const Decoded& d) const; // its first operand is the stack pointer
    bool IsFrameSetup(const Decoded& d) const;      // mov rbp, rsp
    bool LiftStackOperation(const Decoded& d, bool savedRegister);
    bool LiftMove(const Decoded& d);
    bool LiftArithmetic(const Decoded& d);
    bool LiftMultiplication(const Decoded& d);
    bool LiftIncrement(const Decoded& d);
    bool LiftFlagOperation(const Decoded& d);
    bool LiftConditional(const Decoded& d);
    bool LiftTrap(const Decoded& d);
    void LiftCall(const Decoded& d, const Block& block, std::size_t index);
    void LiftUnknown(const Decoded& d);
    void LiftCarry(const Decoded& d);
    // How many argument registers the function at ea reads before writing
    // them, on any path from its start (a callee of the file reads its own
    // parameters; a register only pushed and popped is not read). Paths are
    // followed for at most kMaxParameterSteps instructions, callees to
    // kMaxParameterDepth levels.
    std::size_t RegisterParameters(Address ea, int depth = 0);
    static constexpr std::size_t kMaxParameterSteps = 8192;
    static constexpr int kMaxParameterDepth = 8;
    // The argument registers a call or tail call at d passes: those written
    // since the block began and those its callee (a function of the file)
    // reads.
    // A callee of a known prototype (KnownArgumentCount) takes its own
    // count.
    std::vector<Expr> RegisterArguments(const Decoded& d, const Expr& callee);
    // The pushed values a call at d passes (stack convention); when the
    // caller frees the stack right after the call, only as many as it frees.
    std::vector<Expr> StackArguments(const Block& block, std::size_t index, const Expr& callee);
    // The argument count of the callee's known prototype, when it has one.
    static std::optional<std::size_t> PrototypeArguments(const Expr& callee);
    // One-operand mul and imul: the double-width product in rdx:rax,
    // edx:eax or dx:ax, by the operand's size (ax for bytes).
    void LiftWideMultiply(const Decoded& d);
    const ZydisRegister* ArgumentRegisters(std::size_t& count) const;
    // The parameters in registers a function of variable arguments names
    // (the registers its prologue saves for its variable ones are the
    // rest); every argument register for any other function.
    std::size_t NamedParameters(Address start);
    Expr CallTarget(const Decoded& d);
    // What a call or jump at d reaches by name: a direct target, or an import
    // through the pointer slot a symbol names.
    std::optional<Expr> NamedCallTarget(const Decoded& d) const;
    std::wstring NameOf(Address ea) const;
    bool ResultUsedAfter(const Block& block, std::size_t index) const;
    void SetFlags(FlagState::Kind kind, const Decoded& d, Expr a, Expr b, unsigned width);
    void InvalidateFlags(const Decoded& d);
    static bool ChangesFlags(const Decoded& d);
    // Whether an instruction after index in the block reads the flags
    // before any changes them.
    bool FlagsReadAfter(const Block& block, std::size_t index) const;
    // A register a compare read and d overwrites while the flags wait for a
    // later reader ("cmp rbx, rdx; mov edx, 0; cmovb rax, rdx"): its value is
    // copied to old_<register> first, and the condition reads the copy.
    void KeepComparedValues(const Decoded& d, const Block& block, std::size_t index);
    Condition MakeCondition(const std::string& cc, const FlagState& flags) const;
    Expr ConditionExpr(Condition c, bool negate) const;

    // ---- structure (structure.cpp) ----
    struct Loop {
        Address header = kNoAddress;
        Address exit = kNoAddress;
        bool endless = false;
    };
    struct Context {
        Address join = kNoAddress; // where control goes after the range
        const Loop* loop = nullptr;
        std::size_t suppressTerm = SIZE_MAX; // a block whose terminator the caller writes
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

    // ---- output (output.cpp) ----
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

    std::map<Address, InsnInfo> m_insns;
    std::set<Address> m_leaders;
    std::vector<Block> m_blocks;
    std::map<Address, std::size_t> m_index;
    std::map<Address, std::optional<std::int64_t>> m_delta; // stack delta before each instruction
    std::optional<std::int64_t> m_frameDelta;               // stack delta the frame pointer holds
    bool m_frameConflict = false;

    // While lifting.
    Address m_ea = kNoAddress;
    int m_indent = 0;
    std::vector<Line> m_lines;
    Address m_pendingBlock = kNoAddress;
    FlagState m_flags;
    std::vector<Expr> m_pushes;
    std::size_t m_pushesKept = 0; // the first m_pushesKept pushes wait for their pop: no arguments
    std::vector<bool> m_argWritten;
    struct OutgoingStore {
        std::optional<std::int64_t> delta; // the stack delta at the store, when known
        std::int64_t disp = 0;             // its offset from the stack pointer
        Expr where;                        // the slot as the statement writes it
    };
    std::vector<OutgoingStore> m_outgoing;             // stores to the top of the stack since the last call
    std::map<Address, std::size_t> m_parameterCounts;  // RegisterParameters, by function start
    bool m_inPrologue = true;
    std::map<std::wstring, std::pair<std::int64_t, unsigned>> m_stackVars; // name -> offset, bytes
    std::map<std::wstring, unsigned> m_registerVars;                      // name -> bytes
    std::map<Address, FlagState> m_blockFlags;                             // flags at each block's end
    std::set<Address> m_gotoTargets;
};

} // namespace decompile

} // namespace zefra
