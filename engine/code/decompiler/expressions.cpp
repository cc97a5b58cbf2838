// The expressions of stage 3: numbers, addresses, casts, operators and
// calls, register and stack variables, and the operands of an instruction
// as typed reads and writes.
#include "engine/code/decompiler/lifter.h"

#include "engine/code/cfg.h"
#include "engine/code/components.h"
#include "engine/core/mapping.h"

#include <algorithm>

namespace zefra::decompile {

// Builds C-like expressions as token lists, from plain numbers up to whole instruction operands.
// Read and Write turn a decoded operand into an expression by combining the small builders: Bin,
// Unary, Cast, Deref and Call join token lists, and Paren adds brackets according to the atomic
// flag. Along the way, UseRegister and StackSlot record the registers and stack slots met, with
// their widest size, in m_registerVars and m_stackVars. Stack slots depend on m_ea and on the
// stack and frame offsets, which must be set for the current instruction before its operands are
// read. With m_noCast the casts are left out and the rest of the expression stays.
Expr FunctionLifter::SignedNum(std::int64_t v, std::uint64_t raw) const
{
    if (v >= 0)
        return Num(static_cast<std::uint64_t>(v));
    // The text shows the signed value while the token keeps the raw bits: -8 from a 32-bit operand
    // is written with a minus sign but carries 0xFFFFFFF8.
    return {{Tok(Kind::NUMBER, L"-" + HexText(static_cast<std::uint64_t>(-v)), raw)}, true};
}

// Takes the first symbol at the address that has a name; empty when the address is not mapped or
// no symbol there is named.
std::wstring FunctionLifter::GlobalName(std::uint64_t va) const
{
    const Address ea = VaToEa(va);
    if (ea == kNoAddress)
        return {};
    for (const Symbol* s : m_symbols->GetSymbolsAt(ea))
        if (!s->GetName().empty())
            return s->GetName();
    return {};
}

Expr FunctionLifter::AddressOf(std::uint64_t va) const
{
    // A function by its name, a global the symbols name by "&name".
    const Address ea = VaToEa(va);
    if (ea != kNoAddress) {
        // Functions that still have a default name are passed over here, so they end up with a
        // symbol's name or the bare address. A function name needs no "&", as in C it already
        // stands for its address.
        if (const Function* f = m_functions->FindAt(ea); f && !f->HasDefaultName())
            return {{Tok(Kind::ADDRESS, f->GetName(), va)}, true};
        const std::wstring name = GlobalName(va);
        if (!name.empty()) {
            Expr out{{Tok(Kind::OPERATOR, L"&"), Tok(Kind::SYMBOL, name, va)}, true};
            // Lets Call put brackets around it, because "&name(...)" would take the address of the
            // call's result.
            out.prefix = true;
            return out;
        }
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, va);
    return {{Tok(Kind::ADDRESS, Widen(buf), va)}, true};
}

Expr FunctionLifter::Paren(const Expr& e) const
{
    if (e.atomic)
        return e;
    Expr out;
    out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
    out.t.insert(out.t.end(), e.t.begin(), e.t.end());
    out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    return out;
}

// Without casts the operand comes back untouched, flags included, so a sum still gets its brackets
// when it is used in a larger expression.
Expr FunctionLifter::Cast(const std::wstring& type, const Expr& e) const
{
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

// Typical output is "*(uint32_t*)(rax + rcx)". Without casts it is "*(rax + rcx)", and the access
// width no longer shows.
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
    out.prefix = true;
    return out;
}

// Both sides are bracketed unless atomic, so the result never relies on operator precedence:
// adding rax to the product of rcx and rdx gives "rax + (rcx * rdx)".
Expr FunctionLifter::Bin(const Expr& a, const std::wstring& op, const Expr& b) const
{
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
    out.prefix = true;
    return out;
}

Expr FunctionLifter::Call(const Expr& callee, const std::vector<Expr>& args) const
{
    Expr out;
    // The argument list binds tighter than a prefix operator: "(*rax)()".
    if (callee.prefix) {
        out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
        out.t.insert(out.t.end(), callee.t.begin(), callee.t.end());
        out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    } else {
        out.t = Paren(callee).t;
    }
    out.t.push_back(Tok(Kind::BRACKET_OPEN, L"("));
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out.t.push_back(Tok(Kind::SEPARATOR, L", "));
        // Arguments go in without Paren, since the commas already separate them.
        out.t.insert(out.t.end(), args[i].t.begin(), args[i].t.end());
    }
    out.t.push_back(Tok(Kind::BRACKET_CLOSE, L")"));
    return out;
}

// The sign matters only for 1, 2, 4 and 8 bytes. Sizes without a type of their own become byte
// arrays, so 6 gives "uint8_t[6]".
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

// Maps a general-purpose register to the widest one that contains it, so al, ax and eax all become
// rax in 64-bit code and share one variable. Other registers stand for themselves, so xmm0 and
// ymm0 stay separate.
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

void FunctionLifter::UseRegister(ZydisRegister reg)
{
    const ZydisRegister f = Family(reg);
    const std::wstring name = RegName(f);
    // Keyed by the family's name and sized by the family, so a use of al records rax with 8 bytes.
    unsigned& bytes = m_registerVars[name];
    bytes = std::max(bytes, RegBytes(f));
}

// Names a stack access by its offset from a common base, so the same slot gets the same name
// through either register. With a stack offset of -0x28 and displacement 0x20 the result is -8,
// the same as a frame offset of -8 and displacement 0. Gives nothing for indexed or fs/gs
// operands, or when the offset is unknown; callers then fall back to a plain address.
std::optional<std::wstring> FunctionLifter::StackSlot(const ZydisDecodedOperand& op, unsigned bytes)
{
    if (op.mem.index != ZYDIS_REGISTER_NONE || op.mem.base == ZYDIS_REGISTER_NONE)
        return std::nullopt;
    if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
        return std::nullopt;
    const std::int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
    std::optional<std::int64_t> rel;
    if (IsStackPointer(op.mem.base)) {
        auto it = m_delta.find(m_ea);
        if (it != m_delta.end() && it->second)
            rel = *it->second + disp;
    } else if (IsFramePointer(op.mem.base) && m_frameDelta && !m_frameConflict) {
        rel = *m_frameDelta + disp;
    }
    if (!rel)
        return std::nullopt;
    const std::wstring name = SlotName(*rel);
    auto& var = m_stackVars[name];
    var.first = *rel;
    // Keeps the widest access seen. Taking only the address passes 0 and so doesn't widen the
    // slot.
    var.second = std::max(var.second, bytes);
    return name;
}

// Negative offsets are locals; zero and above count as arguments.
std::wstring FunctionLifter::SlotName(std::int64_t offset)
{
    return offset < 0 ? L"local_" + Suffix(static_cast<std::uint64_t>(-offset))
                      : L"arg_" + Suffix(static_cast<std::uint64_t>(offset));
}

std::optional<std::uint64_t> FunctionLifter::AbsoluteAddress(const Decoded& d, const ZydisDecodedOperand& op) const
{
    // An fs or gs operand is relative to a segment base that isn't known here, so its displacement
    // is no address by itself.
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE ||
        op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
        return std::nullopt;
    if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
        ZyanU64 va = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va)))
            return va;
        return std::nullopt;
    }
    if (op.mem.base != ZYDIS_REGISTER_NONE)
        return std::nullopt;
    const std::int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
    // Displacements are sign-extended to 64 bits. In 32-bit code the mask undoes that:
    // 0xFFFFFFFF80401000 becomes 0x80401000.
    return static_cast<std::uint64_t>(disp) & (m_64 ? ~std::uint64_t{0} : std::uint64_t{0xFFFFFFFF});
}

Expr FunctionLifter::AddressExpr(const Decoded& d, const ZydisDecodedOperand& op)
{
    const bool segmented = op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS;
    if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
        ZyanU64 va = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d.insn, &op, d.va, &va)))
            return AddressOf(va);
    }
    const std::int64_t disp = op.mem.disp.has_displacement ? op.mem.disp.value : 0;
    // The full width is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask = d.insn.address_width >= 64 ? ~std::uint64_t{0}
                                                          : ((std::uint64_t{1} << d.insn.address_width) - 1);
    Expr e;
    bool have = false;
    if (op.mem.base != ZYDIS_REGISTER_NONE) {
        // Recorded as well as printed, so a register that appears only inside an address still
        // counts as used.
        UseRegister(op.mem.base);
        e = Var(RegName(Family(op.mem.base)));
        have = true;
    }
    if (op.mem.index != ZYDIS_REGISTER_NONE) {
        UseRegister(op.mem.index);
        Expr idx = Var(RegName(Family(op.mem.index)));
        if (op.mem.scale > 1)
            idx = Bin(idx, L"*", Num(op.mem.scale));
        e = have ? Bin(e, L"+", idx) : idx;
        have = true;
    }
    if (!have) {
        const std::uint64_t a = static_cast<std::uint64_t>(disp) & mask;
        // Behind a segment the value is an offset, so it stays a number and isn't looked up as a
        // function or symbol.
        e = segmented ? Num(a) : AddressOf(a);
    } else if (disp > 0) {
        e = Bin(e, L"+", Num(static_cast<std::uint64_t>(disp)));
    } else if (disp < 0) {
        // A negative displacement is written as a subtraction, so -8 from rbp reads as rbp minus 8
        // and not as a huge unsigned sum.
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
        // These are the second-lowest byte of their register, so ah reads as "(uint8_t)(rax >>
        // 8)", with the 8 as Num writes it.
        if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_BH || reg == ZYDIS_REGISTER_CH ||
            reg == ZYDIS_REGISTER_DH)
            return Cast(IntType(1, isSigned), Bin(v, L">>", Num(8)));
        // A partial read is cast down to its width, as in "(uint32_t)rax" for eax in 64-bit code.
        // A full register is cast only when a signed value is asked for.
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
        const std::uint64_t mask = op.size >= 64 || op.size == 0 ? ~std::uint64_t{0}
                                                                 : ((std::uint64_t{1} << op.size) - 1);
        const std::uint64_t raw = op.imm.value.u & mask;
        // Only -0xFFFF to -1 are shown as negative; lower values are more likely masks or
        // addresses and keep their unsigned form at the operand's size.
        if (op.imm.is_signed && op.imm.value.s < 0 && op.imm.value.s > -0x10000)
            return SignedNum(op.imm.value.s, raw);
        // Numbers that are addresses of the file are written as addresses.
        if (raw > 0xFFFF && VaToEa(raw) != kNoAddress)
            return AddressOf(raw);
        // Values up to 0xFFFF end up here even if the file maps such an address, as small
        // constants are far more common.
        return Num(raw);
    }
    case ZYDIS_OPERAND_TYPE_MEMORY: {
        // An address-generating operand, as in lea, touches no memory: the result is the address
        // itself, with no dereference and no access size to record.
        if (op.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
            if (auto slot = StackSlot(op, 0))
                return Unary(L"&", Var(*slot));
            return AddressExpr(d, op);
        }
        // The order matters: a stack slot first, then a named global, and a raw dereference only
        // when neither fits.
        if (auto slot = StackSlot(op, bytes)) {
            Expr v = Var(*slot);
            return isSigned ? Cast(IntType(bytes, true), v) : v;
        }
        // A global the symbols name is written by its name.
        if (auto va = AbsoluteAddress(d, op)) {
            const std::wstring name = GlobalName(*va);
            if (!name.empty()) {
                const Expr v{{Tok(Kind::SYMBOL, name, *va)}, true};
                return isSigned ? Cast(IntType(bytes, true), v) : v;
            }
        }
        return Deref(IntType(bytes, isSigned), AddressExpr(d, op));
    }
    case ZYDIS_OPERAND_TYPE_POINTER:
        return Num(op.ptr.offset);
    default:
        return {{Tok(Kind::ERROR, L"?")}, true};
    }
}

// Gives the expression to assign to. Only registers need their own treatment; a memory operand is
// written the same way as it is read.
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
        Expr address = Unary(L"&", v);
        if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_BH || reg == ZYDIS_REGISTER_CH ||
            reg == ZYDIS_REGISTER_DH) {
            // Without the cast, "&rax + 1" would step over the whole register instead of one byte,
            // so the plain register name is used.
            if (m_noCast)
                return v;
            // x86 is little-endian, so the byte at offset 1 of the register's storage is ah, bh,
            // ch or dh.
            address = Bin(Cast(L"uint8_t*", address), L"+", Num(1));
            return Unary(L"*", address);
        }
        if (m_noCast)
            return v;
        // A write to al or ax goes through a pointer to the register variable, which leaves its
        // upper bytes as they were.
        return Deref(IntType(bytes, false), address);
    }
    return Read(d, i);
}

} // namespace zefra::decompile
