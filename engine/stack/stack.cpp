// The stack analysis (stack.h).
//
// Each function is followed block by block from its start, through the
// fall-through and jump edges that stay inside it. The state of a path is
// the stack pointer's distance from the function's entry, the values known
// at distances on the stack (pushes, and stores through the stack or frame
// pointer), the frame pointer's distance when it was set from the stack
// pointer, and what each general register holds: a constant or address, a
// description (a register or memory operand whose value is not known), or
// still the caller's value. Where paths meet only what they agree on stays;
// the blocks are followed again until nothing changes, and a last pass
// records the stack at each block start, the stack after each instruction
// and each instruction's effect.
//
// A path stops at an instruction whose effect on the stack pointer is not
// known (a subtraction of a register, a load of the pointer, "enter", an
// undecodable instruction): the instructions after it get no stack. A call
// is taken to leave the stack pointer where it was; its arguments (the
// values on top of the stack, or the argument registers of x86-64 code)
// are used up, and the registers a call may change are forgotten. A push of
// a register that still holds the caller's value saves it: such a value is
// shown on the stack but is never taken for an argument.
//
// Bounds: the instructions and blocks followed per function, the passes over
// the blocks, the values kept on a path's stack and the values shown.
#include "engine/stack/stack.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"
#include "engine/code/codecontext.h"
#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/chunkedlist.h"
#include "engine/core/components.h"
#include "engine/core/filetype.h"
#include "engine/core/tasks.h"
#include "engine/data/components.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace zefra {

namespace {

constexpr std::size_t kMaxInstructions = 20000; // followed per function
constexpr std::size_t kMaxBlocks = 4000;        // followed per function
constexpr std::size_t kMaxSlots = 64;           // values kept on a path's stack
constexpr std::size_t kShownValues = 8;         // values on top of the stack shown
constexpr std::size_t kMaxArguments = 8;        // stack values taken as a call's arguments
constexpr std::size_t kStringChars = 32;        // characters of a string shown
constexpr std::uint64_t kSmallNumbers = 0x100;  // never taken for addresses
constexpr std::size_t kMinSlice = 32;         // functions followed by one task at least
constexpr int kRegisters = 16;
constexpr int kSp = 4, kFp = 5;                 // indices of the stack and frame pointers

// A value; its text is an index into the finder's table of texts.
struct Value {
    enum Kind : std::uint8_t { CALLER, KNOWN, NAMED };
    Kind kind = NAMED;
    std::uint32_t text = 0;
    std::int64_t value = 0;
    bool operator==(const Value&) const = default;
};

// The values at stack distances, in distance order.
using Slots = std::vector<std::pair<std::int64_t, Value>>;

struct State {
    bool reached = false;
    bool lost = false; // the stack pointer is not known
    std::int64_t sp = 0;
    std::optional<std::int64_t> fp;
    Slots slots;
    std::array<std::optional<Value>, kRegisters> regs;

    // Not reached; the room of the slots is kept.
    void Reset()
    {
        reached = lost = false;
        sp = 0;
        fp.reset();
        slots.clear();
        regs.fill(std::nullopt);
    }
};

Slots::iterator LowerSlot(Slots& slots, std::int64_t at)
{
    return std::lower_bound(slots.begin(), slots.end(), at, [](const auto& e, std::int64_t k) { return e.first < k; });
}

const Value* FindSlot(const State& state, std::int64_t at)
{
    auto it = std::lower_bound(state.slots.begin(), state.slots.end(), at,
                               [](const auto& e, std::int64_t k) { return e.first < k; });
    return it != state.slots.end() && it->first == at ? &it->second : nullptr;
}

// Keeps in `into` what `from` agrees with; true when `into` changed.
bool Merge(State& into, const State& from)
{
    if (!from.reached)
        return false;
    if (!into.reached) {
        into = from;
        return true;
    }
    if (into.lost)
        return false;
    if (from.lost || from.sp != into.sp) {
        into.lost = true;
        return true;
    }
    bool changed = false;
    if (into.fp && into.fp != from.fp) {
        into.fp.reset();
        changed = true;
    }
    const std::size_t before = into.slots.size();
    // Both in distance order: one walk over the two.
    auto other = from.slots.begin();
    std::erase_if(into.slots, [&](const auto& e) {
        while (other != from.slots.end() && other->first < e.first)
            ++other;
        return other == from.slots.end() || other->first != e.first || !(other->second == e.second);
    });
    changed = changed || into.slots.size() != before;
    for (int r = 0; r < kRegisters; ++r) {
        if (into.regs[r] && into.regs[r] != from.regs[r]) {
            into.regs[r].reset();
            changed = true;
        }
    }
    return changed;
}

// One operand, as far as the stack cares.
struct Operand {
    enum Kind : std::uint8_t { NONE, IMM, REG, MEM } kind = NONE;
    std::uint16_t size = 0;    // bits
    int reg = -1;              // REG: the general register's index (-1: another register)
    int base = -1;             // MEM: the base register's index (-1: none or another)
    bool plain = false;        // MEM: base (or none) plus displacement, no index or segment
    bool absolute = false;     // MEM: the address is known (rip-relative or absolute): value
    std::int64_t value = 0;    // IMM: the value; MEM: the displacement or the absolute address
    std::uint32_t text = 0;    // REG: the register's name; MEM (of a push): the operand as text
};

// One instruction, decoded once per function.
struct Step {
    Address ea = 0;
    Address end = 0;
    bool valid = false;
    ZydisMnemonic mnemonic = ZYDIS_MNEMONIC_INVALID;
    std::uint8_t operandCount = 0;
    Operand op[2];
    std::uint32_t regWrites = 0;  // general registers written (other than through op[0])
    bool writesMemory = false;    // op[0] is memory written
};

struct Block {
    const BasicBlock* block = nullptr;
    Address start = 0;
    Address end = 0;
    std::size_t first = 0, count = 0;         // its steps
    std::size_t succFirst = 0, succCount = 0; // its successors' indices, in the finder's list
    State entry;
};

// The block starts of one function met so far, each with its block's index
// (kNone until the block is made): an open-addressing table that keeps its
// room from one function to the next, emptied by a new generation number.
class AddressTable {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    void Clear()
    {
        m_size = 0;
        if (++m_generation == 0) {
            for (Entry& e : m_entries)
                e.generation = 0;
            m_generation = 1;
        }
    }
    // Adds the address (with kNone) when it is not in the table: true when added.
    bool Insert(Address a)
    {
        if ((m_size + 1) * 2 > m_entries.size())
            Grow();
        Entry& e = Slot(a);
        if (e.generation == m_generation)
            return false;
        e = {a, kNone, m_generation};
        ++m_size;
        return true;
    }
    // The index kept for the address, or null when it is not in the table.
    std::uint32_t* Find(Address a)
    {
        if (m_entries.empty())
            return nullptr;
        Entry& e = Slot(a);
        return e.generation == m_generation ? &e.index : nullptr;
    }

private:
    struct Entry {
        Address address = 0;
        std::uint32_t index = kNone;
        std::uint32_t generation = 0;
    };
    // The entry of the address, or the free one where it would go.
    Entry& Slot(Address a)
    {
        const std::size_t mask = m_entries.size() - 1;
        for (std::size_t i = static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 20) & mask;; i = (i + 1) & mask) {
            Entry& e = m_entries[i];
            if (e.generation != m_generation || e.address == a)
                return e;
        }
    }
    void Grow()
    {
        std::vector<Entry> old(std::max<std::size_t>(64, m_entries.size() * 2));
        old.swap(m_entries);
        for (const Entry& e : old)
            if (e.generation == m_generation)
                Slot(e.address) = e;
    }

    std::vector<Entry> m_entries;
    std::size_t m_size = 0;
    std::uint32_t m_generation = 1;
};

std::wstring Widen(const char* s)
{
    std::wstring out;
    while (s && *s)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*s++));
    return out;
}

// The text of a string as a quoted, escaped literal cut after kStringChars.
std::wstring Quote(const String& s)
{
    std::wstring out = L"\"";
    const std::wstring text = s.GetDisplayText(kStringChars, L"..", static_cast<AsciiCharset>(5));
    for (wchar_t c : text) {
        switch (c) {
        case L'\n': out += L"\\n"; break;
        case L'\r': out += L"\\r"; break;
        case L'\t': out += L"\\t"; break;
        case L'"': out += L"\\\""; break;
        case L'\\': out += L"\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                wchar_t buf[8];
                std::swprintf(buf, 8, L"\\x%02x", static_cast<unsigned>(c));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + L"\"";
}

// What the finders read, shared by all of them.
struct Inputs {
    const Assembly* assembly = nullptr;
    const CFG* cfg = nullptr;
    const CodeContext* context = nullptr;
    std::shared_ptr<Strings> strings;
    std::shared_ptr<Symbols> symbols;
    std::shared_ptr<Functions> functions;
    bool windows = false;
};

// A value as the records keep it: its number (0 but for a constant) and
// its text, an index into the finder's table of texts.
struct ShownValue {
    std::int64_t number = 0;
    std::uint32_t text = 0;
};

// What one instruction does to the stack, in the terms of ShownValue (see
// StackEffect).
struct ShownEffect {
    std::vector<ShownValue> pushed;
    std::vector<std::pair<ShownValue, ShownValue>> assigned; // (place, value)
    std::vector<ShownValue> dropped;
    bool empty() const { return pushed.empty() && assigned.empty() && dropped.empty(); }
    void clear()
    {
        pushed.clear();
        assigned.clear();
        dropped.clear();
    }
};

// The values on top of a stack as a finder keys it: (number, text), the top
// last.
using StackKey = std::vector<std::pair<std::int64_t, std::uint32_t>>;

struct StackKeyHash {
    std::size_t operator()(const StackKey& key) const
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const auto& [number, text] : key)
            for (std::uint64_t part : {static_cast<std::uint64_t>(number), std::uint64_t{text}})
                h = (h ^ part) * 0x100000001b3ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// What a finder found, in the order it found it. The functions are followed
// in slices on several threads; the slices' records are then written into
// the component one slice after the other, as one pass over all functions
// would have written them. Until then the effects are kept small: each
// value as its number and the index of its text in the finder's table (12
// bytes), an effect in 16 bytes followed by its values, a run of stacks in
// 16; each stack once a slice, the records naming it by number.
struct Records {
    struct After {
        Address start;
        std::uint32_t length; // an instruction's, or of neighbours joined while they fit
        std::uint32_t stack;  // in stacks
        Address End() const { return start + length; }
    };
    struct Effect {
        Address insn;
        std::uint8_t pushed, assigned, dropped; // its values, next in values: pushed, (place, value) pairs, dropped
    };
    struct Kept {
        std::uint32_t low, high; // the number
        std::uint32_t text;      // kNoPlace: an assigned value without a place
        std::int64_t Number() const { return static_cast<std::int64_t>((std::uint64_t{high} << 32) | low); }
    };
    static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;
    // A slice's records are a small part of the whole: their chunks grow
    // with them, the large ones mappings of their own that go back to the
    // system as soon as they are written into the component. (A mapping for
    // every list of every slice, however short, would make that many more to
    // give back, each a stop of all the threads of the process.)
    template <class T>
    using List = ChunkedList<T, 64 * 1024, kOwnMappingBytes>;
    List<std::pair<Address, std::uint32_t>> blocks;
    List<After> after;
    List<Effect> effects;
    List<Kept> values;
    // The finder's texts, handed over when it is done.
    std::vector<std::wstring> texts;
    // The stacks the records name (0: none), each once.
    std::vector<const StackKey*> stacks{nullptr};
    std::unordered_map<StackKey, std::uint32_t, StackKeyHash> stackIds;

    // The number of the stack (not empty), added on first use.
    std::uint32_t StackId(const StackKey& key)
    {
        auto [it, added] = stackIds.try_emplace(key, static_cast<std::uint32_t>(stacks.size()));
        if (added)
            stacks.push_back(&it->first);
        return it->second;
    }
    void SetBlockStack(Address blockStart, std::uint32_t stack) { blocks.push_back({blockStart, stack}); }
    void SetStackAfter(Address start, Address end, std::uint32_t stack)
    {
        // Neighbours holding one stack become one record, as the component
        // joins them.
        if (!after.empty() && after.back().start < start && after.back().End() == start &&
            after.back().stack == stack && end - after.back().start <= 0xFFFFFFFFu)
            after.back().length = static_cast<std::uint32_t>(end - after.back().start);
        else if (end - start <= 0xFFFFFFFFu)
            after.push_back({start, static_cast<std::uint32_t>(end - start), stack});
        else
            throw std::length_error("an instruction too long for the stack's records");
    }
    void SetEffect(Address insn, const ShownEffect& effect)
    {
        if (effect.empty())
            return;
        // The finder's bounds keep each count far below this.
        if (std::max({effect.pushed.size(), effect.assigned.size(), effect.dropped.size()}) > 0xFF)
            throw std::length_error("too many stack values in one instruction's effect");
        effects.push_back({insn, static_cast<std::uint8_t>(effect.pushed.size()),
                           static_cast<std::uint8_t>(effect.assigned.size()),
                           static_cast<std::uint8_t>(effect.dropped.size())});
        for (const ShownValue& v : effect.pushed)
            Keep(v);
        for (const auto& [place, value] : effect.assigned) {
            Keep(place);
            Keep(value);
        }
        for (const ShownValue& v : effect.dropped)
            Keep(v);
    }

private:
    void Keep(const ShownValue& v)
    {
        const auto n = static_cast<std::uint64_t>(v.number);
        values.push_back({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32), v.text});
    }
};

// What a finder works in while it follows a function: the function's
// blocks (the first ones of the array), their steps and successors, the
// blocks met and still to make, the queue of blocks to follow again, the
// blocks in address order; the state and effect of the instruction
// followed. The arrays keep their room from one function to the next, and
// are handed from one finder to the next on a thread.
struct Scratch {
    std::vector<Block> blocks;
    std::vector<Step> steps;
    std::vector<std::uint32_t> succ;
    AddressTable index;
    std::vector<Address> queue;
    std::vector<std::uint32_t> work;
    std::vector<std::uint32_t> rank, byRank;                 // reverse post-order: a block's rank, the block of a rank
    std::vector<std::pair<std::uint32_t, std::uint32_t>> path; // the depth-first walk: (block, next successor)
    std::vector<std::uint8_t> queued;
    std::vector<const Block*> order;
    State state;
    ShownEffect effect;
};

class StackFinder {
public:
    StackFinder(const Inputs& in, Records& out, Scratch& scratch)
        : m_assembly(*in.assembly), m_list(in.assembly->GetInstructions()), m_cfg(*in.cfg), m_context(in.context),
          m_out(out), m_strings(in.strings), m_symbols(in.symbols), m_functions(in.functions), m_windows(in.windows),
          m_scratch(scratch)
    {
        if (m_context)
            m_bytes.emplace(*m_context);
        m_is64 = m_assembly.GetArchitecture() == ARCH_AMD64;
        m_width = m_is64 ? 8 : 4;
        m_mode = m_is64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32;
        ZydisDecoderInit(&m_decoder, m_mode, m_is64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
        ZydisFormatterInit(&m_formatter, ZYDIS_FORMATTER_STYLE_INTEL);
        m_texts.emplace_back(); // 0: no text
        for (int r = 0; r < kRegisters; ++r)
            m_names[r] = RegisterText(Register(r));
        for (std::size_t i = 0; i < m_argNames.size(); ++i)
            m_argNames[i] = Intern(L"arg" + std::to_wstring(i + 1));
    }

    void FollowFunction(const Function& function)
    {
        if (m_context)
            Follow(function);
    }
    // Hands the texts the records name over to them; the finder is done.
    void Finish() { m_out.texts = std::move(m_texts); }

private:
    ZydisRegister Register(int index) const
    {
        return static_cast<ZydisRegister>((m_is64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX) + index);
    }

    // The index of the general register enclosing r, or -1.
    int Index(ZydisRegister r) const
    {
        if (r == ZYDIS_REGISTER_NONE)
            return -1;
        const ZydisRegister f = ZydisRegisterGetLargestEnclosing(m_mode, r);
        const int base = m_is64 ? ZYDIS_REGISTER_RAX : ZYDIS_REGISTER_EAX;
        const int i = static_cast<int>(f) - base;
        return i >= 0 && i < (m_is64 ? 16 : 8) ? i : -1;
    }

    // ---- naming values ----------------------------------------------------------------

    std::uint32_t Intern(std::wstring text) const
    {
        auto [it, added] = m_textIds.try_emplace(std::move(text), static_cast<std::uint32_t>(m_texts.size()));
        if (added)
            m_texts.push_back(it->first);
        return it->second;
    }

    std::uint32_t RegisterText(ZydisRegister r) const
    {
        const auto i = static_cast<std::size_t>(r);
        if (i >= m_registerTexts.size())
            m_registerTexts.resize(i + 1, 0);
        if (!m_registerTexts[i])
            m_registerTexts[i] = Intern(Widen(ZydisRegisterGetString(r)));
        return m_registerTexts[i];
    }

    // A constant, named by the string, function or symbol at its address.
    Value Known(std::uint64_t v) const
    {
        auto [cached, added] = m_known.try_emplace(v, 0);
        if (added)
            cached->second = Intern(Name(v));
        return Value{Value::KNOWN, cached->second, static_cast<std::int64_t>(v)};
    }

    std::wstring Name(std::uint64_t v) const
    {
        // Small numbers are counts and flags, even where the file is
        // mapped from address 0 (raw code).
        const Address ea = v >= kSmallNumbers ? m_context->Va2Ea(v) : kNoAddress;
        if (ea != kNoAddress) {
            const auto& index = m_strings->GetIndex();
            for (auto [it, last] = index.equal_range(ea); it != last; ++it)
                if (const auto* s = dynamic_cast<const String*>(it->second); s && s->GetStart() == ea)
                    return Quote(*s);
            if (const Function* f = m_functions->FindAt(ea))
                return f->GetName();
            auto symbols = m_symbols->GetSymbolsAt(ea);
            if (!symbols.empty())
                return symbols.front()->GetName();
        }
        return FormatNumber(v, true);
    }

    static ShownValue Shown(const Value& v) { return {v.kind == Value::KNOWN ? v.value : 0, v.text}; }

    // ---- decoding -----------------------------------------------------------------------

    // describe: a memory operand gets its text.
    Operand Convert(const ZydisDecodedInstruction& d, const ZydisDecodedOperand& o, std::uint64_t va, bool describe) const
    {
        Operand out;
        out.size = o.size;
        switch (o.type) {
        case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
            out.kind = Operand::IMM;
            std::uint64_t v = o.imm.value.u;
            if (o.size > 0 && o.size < 64)
                v &= (std::uint64_t{1} << o.size) - 1;
            out.value = static_cast<std::int64_t>(v);
            break;
        }
        case ZYDIS_OPERAND_TYPE_REGISTER:
            out.kind = Operand::REG;
            out.reg = Index(o.reg.value);
            out.text = RegisterText(o.reg.value);
            break;
        case ZYDIS_OPERAND_TYPE_MEMORY: {
            out.kind = Operand::MEM;
            const bool segment = o.mem.segment == ZYDIS_REGISTER_FS || o.mem.segment == ZYDIS_REGISTER_GS;
            out.plain = !segment && o.mem.index == ZYDIS_REGISTER_NONE;
            out.base = Index(o.mem.base);
            out.value = o.mem.disp.has_displacement ? o.mem.disp.value : 0;
            ZyanU64 absolute = 0;
            if (out.plain && (o.mem.base == ZYDIS_REGISTER_NONE || o.mem.base == ZYDIS_REGISTER_RIP ||
                              o.mem.base == ZYDIS_REGISTER_EIP) &&
                ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&d, &o, va, &absolute))) {
                out.absolute = true;
                out.value = static_cast<std::int64_t>(absolute);
            }
            char buf[96];
            if (describe && ZYAN_SUCCESS(ZydisFormatterFormatOperand(&m_formatter, &d, &o, buf, sizeof buf, va, nullptr)))
                out.text = Intern(Widen(buf));
            break;
        }
        default:
            break;
        }
        return out;
    }

    // Instructions whose effect Apply works out from their visible operands
    // alone, never from the registers they write (Step::regWrites).
    static bool HiddenOperandsUnused(ZydisMnemonic m)
    {
        switch (m) {
        case ZYDIS_MNEMONIC_PUSH: case ZYDIS_MNEMONIC_POP: case ZYDIS_MNEMONIC_CALL: case ZYDIS_MNEMONIC_LEAVE:
        case ZYDIS_MNEMONIC_RET: case ZYDIS_MNEMONIC_JMP: case ZYDIS_MNEMONIC_NOP:
            return true;
        default:
            return false;
        }
    }

    Step Decode(const Instruction& insn) const
    {
        Step s;
        s.ea = insn.GetStart();
        s.end = insn.GetEnd();
        std::size_t n = 0;
        const std::uint8_t* bytes =
            m_bytes->At(insn.GetStart(), std::min<std::uint64_t>(insn.GetSize(), ZYDIS_MAX_INSTRUCTION_LENGTH), n);
        ZydisDecoderContext context;
        ZydisDecodedInstruction d;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!n || !ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&m_decoder, &context, bytes, n, &d)) ||
            d.length != insn.GetSize())
            return s;
        // The hidden operands (the stack pointer, the flags) only tell the
        // registers written besides the first operand, which the effects of
        // these never read: their visible operands are decoded alone.
        const ZyanU8 decoded = HiddenOperandsUnused(d.mnemonic) ? d.operand_count_visible : d.operand_count;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&m_decoder, &context, &d, ops, decoded)))
            return s;
        const std::uint64_t va = m_bytes->Ea2Va(insn.GetStart());
        s.valid = true;
        s.mnemonic = d.mnemonic;
        s.operandCount = std::min<std::uint8_t>(d.operand_count_visible, 2);
        for (std::uint8_t i = 0; i < s.operandCount; ++i)
            s.op[i] = Convert(d, ops[i], va, d.mnemonic == ZYDIS_MNEMONIC_PUSH);
        s.writesMemory = s.operandCount > 0 && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                         (ops[0].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE);
        for (std::uint8_t i = 0; i < decoded; ++i) {
            if (ops[i].type != ZYDIS_OPERAND_TYPE_REGISTER || !(ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE))
                continue;
            const int r = Index(ops[i].reg.value);
            if (r >= 0)
                s.regWrites |= 1u << r;
        }
        return s;
    }

    // ---- following a function -----------------------------------------------------------

    // Lookups within the function followed: the blocks and instructions of
    // an address from its start to its end (the start alone for a function
    // without bytes), where the blocks followed start, are searched among
    // those of that range; a block that runs past the end reads its last
    // instructions through a search over them all.
    void Narrow(Address fStart, Address fEnd)
    {
        const Address last = fEnd > fStart ? fEnd - 1 : fStart;
        m_first = fStart;
        m_last = last;
        const auto& blocks = m_cfg.GetElements();
        m_firstBlock = blocks.lower_bound(fStart);
        m_lastBlock = blocks.upper_bound(last);
        m_firstInsn = m_list.UpperBound(fStart);
        m_lastInsn = m_list.UpperBound(last, m_firstInsn, m_list.size());
    }

    // The block starting at a, as CFG::FindAt finds it.
    const BasicBlock* BlockAt(Address a) const
    {
        if (a < m_first || a > m_last)
            return m_cfg.FindAt(a);
        auto it = std::lower_bound(m_firstBlock, m_lastBlock, a, [](const auto& x, Address v) { return x.first < v; });
        return it != m_lastBlock && it->first == a ? &it->second : nullptr;
    }

    // The instruction starting at a, as Assembly::GetInstructionAt finds it:
    // the last one starting at or before a, when it starts there and holds
    // a byte.
    // Its index in the list, or kNone.
    static constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t InstructionAt(Address a) const
    {
        const std::size_t next =
            a < m_first || a > m_last ? m_list.UpperBound(a) : m_list.UpperBound(a, m_firstInsn, m_lastInsn);
        if (next == 0)
            return kNone;
        const std::size_t at = next - 1;
        return m_list.StartAt(at) == a && m_list[at].GetSize() > 0 ? at : kNone;
    }

    // The reverse post-order of the function's blocks from its entry (the
    // first block), through their successors: Scratch::rank and byRank.
    // Every block made is reached from the entry (it was met as a
    // successor of one made before it).
    void Rank(std::size_t blockCount)
    {
        Scratch& w = m_scratch;
        constexpr std::uint32_t kUnranked = 0xFFFFFFFFu;
        w.rank.assign(blockCount, kUnranked);
        w.byRank.assign(blockCount, 0);
        std::uint32_t next = static_cast<std::uint32_t>(blockCount);
        auto finish = [&](std::uint32_t b) {
            w.rank[b] = --next;
            w.byRank[next] = b;
        };
        w.path.assign(1, {0, 0});
        w.rank[0] = kUnranked - 1; // on the path
        while (!w.path.empty()) {
            auto& [b, n] = w.path.back();
            if (n == w.blocks[b].succCount) {
                finish(b);
                w.path.pop_back();
                continue;
            }
            const std::uint32_t s = w.succ[w.blocks[b].succFirst + n++];
            if (w.rank[s] == kUnranked) {
                w.rank[s] = kUnranked - 1;
                w.path.push_back({s, 0});
            }
        }
        // A block not reached through the successors kept (never expected)
        // is never queued: it takes a rank left.
        for (std::uint32_t b = 0; b < blockCount; ++b)
            if (w.rank[b] == kUnranked)
                finish(b);
    }

    void Follow(const Function& function)
    {
        const Address fStart = function.GetStart(), fEnd = function.GetEnd();
        Scratch& w = m_scratch;
        Narrow(fStart, fEnd);
        // The function's blocks and steps go into the scratch arrays, which
        // keep their room from one function to the next.
        std::size_t blockCount = 0;
        std::vector<Step>& steps = w.steps;
        steps.clear();
        w.succ.clear();
        w.index.Clear();
        w.queue.assign(1, fStart);
        w.index.Insert(fStart);
        for (std::size_t head = 0; head < w.queue.size() && blockCount < kMaxBlocks && steps.size() < kMaxInstructions;) {
            const Address a = w.queue[head++];
            const BasicBlock* bb = BlockAt(a);
            if (!bb || !BasicBlock::IsValid(*bb))
                continue;
            const std::size_t first = steps.size();
            // The block's own chain of instructions (other paths may decode
            // overlapping ones in the same bytes).
            const Address end = bb->GetEnd();
            Address at = a;
            std::size_t k = InstructionAt(at);
            while (at < end && steps.size() < kMaxInstructions) {
                if (k == kNone)
                    break;
                const Instruction insn = m_list[k];
                if (insn.GetStart() != at || insn.IsData() || insn.GetSize() == 0)
                    break;
                steps.push_back(Decode(insn));
                at = insn.GetEnd();
                // The next instruction of the list, when it follows (else a
                // search: overlapping instructions lie between).
                k = k + 1 < m_list.size() && m_list.StartAt(k + 1) == at ? k + 1 : InstructionAt(at);
            }
            if (at < end) {
                // Cut short (the bound, or a chain of instructions that does
                // not reach the block's end): the block is left out.
                steps.resize(first);
                continue;
            }
            if (blockCount == w.blocks.size())
                w.blocks.emplace_back();
            Block& b = w.blocks[blockCount];
            b.block = bb;
            b.start = a;
            b.end = end;
            b.first = first;
            b.count = steps.size() - first;
            b.entry.Reset();
            *w.index.Find(a) = static_cast<std::uint32_t>(blockCount++);
            for (const auto& e : bb->Successors()) {
                if ((e.kind == BasicBlock::FALL_THROUGH || e.kind == BasicBlock::JUMP) && e.address >= fStart &&
                    e.address < fEnd && w.index.Insert(e.address))
                    w.queue.push_back(e.address);
            }
        }
        if (blockCount == 0)
            return;
        for (std::size_t i = 0; i < blockCount; ++i) {
            Block& b = w.blocks[i];
            b.succFirst = w.succ.size();
            for (const auto& e : b.block->Successors()) {
                const std::uint32_t* it = w.index.Find(e.address);
                if ((e.kind == BasicBlock::FALL_THROUGH || e.kind == BasicBlock::JUMP) && it && *it != AddressTable::kNone)
                    w.succ.push_back(*it);
            }
            b.succCount = w.succ.size() - b.succFirst;
        }

        // The states at the block starts, until they settle.
        State& entry = w.blocks[0].entry;
        entry.reached = true;
        for (int r = 0; r < kRegisters; ++r)
            if (r != kSp)
                entry.regs[r] = Value{Value::CALLER, m_names[r], 0};
        // The blocks are followed in reverse post-order from the entry,
        // always the first waiting one of that order: a block is met after
        // the blocks leading to it, outside of loops, so that most are
        // followed once or twice rather than once for every change that
        // reaches them.
        Rank(blockCount);
        // The waiting blocks by rank (a heap, smallest first); each is in it
        // once at most.
        w.work.assign(1, 0);
        w.queued.assign(blockCount, 0);
        w.queued[0] = 1;
        std::size_t budget = blockCount * 16 + 64;
        State& state = w.state;
        const auto later = std::greater<std::uint32_t>();
        while (!w.work.empty() && budget-- > 0) {
            std::pop_heap(w.work.begin(), w.work.end(), later);
            const std::size_t i = w.byRank[w.work.back()];
            w.work.pop_back();
            w.queued[i] = 0;
            state = w.blocks[i].entry;
            for (std::size_t k = 0; k < w.blocks[i].count && !state.lost; ++k)
                Apply(state, steps[w.blocks[i].first + k], nullptr);
            for (std::size_t n = 0; n < w.blocks[i].succCount; ++n) {
                const std::uint32_t next = w.succ[w.blocks[i].succFirst + n];
                if (Merge(w.blocks[next].entry, state) && !w.queued[next]) {
                    w.queued[next] = 1;
                    w.work.push_back(w.rank[next]);
                    std::push_heap(w.work.begin(), w.work.end(), later);
                }
            }
        }
        if (!w.work.empty())
            return; // did not settle: nothing of this function is shown

        // The record, in address order.
        std::uint32_t lastTop = 0; // the stack after the last instruction recorded, ending at lastEnd
        Address lastEnd = kNoAddress;
        w.order.clear();
        for (std::size_t i = 0; i < blockCount; ++i)
            w.order.push_back(&w.blocks[i]);
        std::sort(w.order.begin(), w.order.end(), [](const Block* x, const Block* y) { return x->start < y->start; });
        ShownEffect& effect = w.effect;
        for (const Block* block : w.order) {
            const Block& b = *block;
            if (!b.entry.reached || b.entry.lost)
                continue;
            state = b.entry;
            // A block start needs its own stack when it has one, or when the
            // instruction before it leaves one (the component would give
            // that one otherwise).
            const std::uint32_t entryTop = Top(state);
            if (entryTop || (lastEnd == b.start && lastTop))
                m_out.SetBlockStack(b.start, entryTop);
            lastTop = entryTop;
            for (std::size_t k = 0; k < b.count; ++k) {
                const Step& step = steps[b.first + k];
                effect.clear();
                Apply(state, step, &effect);
                if (state.lost)
                    break;
                m_out.SetEffect(step.ea, effect);
                // An instruction with no stack before or after it is not
                // stored: the component has none for it.
                const std::uint32_t before = lastTop;
                lastTop = Top(state);
                lastEnd = step.end;
                if (lastTop || before)
                    m_out.SetStackAfter(step.ea, step.end, lastTop);
            }
        }
    }

    // The values on top of the stack, as the number of the records' stack
    // (0 when there are none).
    std::uint32_t Top(const State& state)
    {
        m_key.clear();
        for (std::int64_t at = state.sp; m_key.size() < kShownValues; at += m_width) {
            const Value* v = FindSlot(state, at);
            if (!v)
                break;
            m_key.emplace_back(v->kind == Value::KNOWN ? v->value : 0, v->text);
        }
        if (m_key.empty())
            return m_lastTop = 0;
        std::reverse(m_key.begin(), m_key.end());
        if (m_lastTop && m_key == m_lastKey)
            return m_lastTop;
        m_lastTop = m_out.StackId(m_key);
        m_lastKey.swap(m_key);
        return m_lastTop;
    }

    // ---- the effect of one instruction ------------------------------------------------

    // The stack distance a plain memory operand addresses, if it is on the stack.
    std::optional<std::int64_t> Slot(const State& state, const Operand& o) const
    {
        if (o.kind != Operand::MEM || !o.plain || o.absolute)
            return std::nullopt;
        if (o.base == kSp)
            return state.sp + o.value;
        if (o.base == kFp && state.fp)
            return *state.fp + o.value;
        return std::nullopt;
    }

    // What an operand holds, when something is known or can be said of it.
    // describe: a memory operand whose value is not known is described by
    // its text (the value a push puts on the stack); otherwise only memory
    // at a known address is.
    std::optional<Value> Read(const State& state, const Operand& o, bool describe) const
    {
        switch (o.kind) {
        case Operand::IMM:
            return Known(static_cast<std::uint64_t>(o.value));
        case Operand::REG:
            if (o.reg >= 0 && o.reg != kSp && o.size >= 32 && state.regs[o.reg]) {
                Value v = *state.regs[o.reg];
                if (v.kind == Value::CALLER)
                    v.text = o.text;
                return v;
            }
            return Value{Value::NAMED, o.text, 0};
        case Operand::MEM:
            if (auto at = Slot(state, o)) {
                const Value* v = FindSlot(state, *at);
                if (v && v->kind != Value::CALLER)
                    return *v;
            }
            if (o.absolute) {
                const std::uint32_t name = Known(static_cast<std::uint64_t>(o.value)).text;
                return Value{Value::NAMED, Intern(L"[" + m_texts[name] + L"]"), 0};
            }
            if (describe && o.text)
                return Value{Value::NAMED, o.text, 0};
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

    // The values that overlap [from, from + size) are no longer known.
    void Forget(State& state, std::int64_t from, std::int64_t size) const
    {
        auto first = LowerSlot(state.slots, from - m_width + 1);
        auto last = LowerSlot(state.slots, from + size);
        state.slots.erase(first, last);
    }

    void Store(State& state, std::int64_t at, std::optional<Value> v, std::int64_t size) const
    {
        Forget(state, at, size);
        if (v && (size == 4 || size == m_width)) {
            state.slots.insert(LowerSlot(state.slots, at), {at, *v});
            if (state.slots.size() > kMaxSlots)
                state.slots.pop_back(); // the deepest
        }
    }

    void SetRegister(State& state, int r, std::optional<Value> v) const
    {
        if (r < 0)
            return;
        if (r == kSp) {
            state.lost = true;
            return;
        }
        if (r == kFp)
            state.fp.reset();
        state.regs[r] = std::move(v);
    }

    // The stack pointer moves to `to`; the values above it are gone.
    void MoveSp(State& state, std::int64_t to, ShownEffect* effect) const
    {
        auto last = LowerSlot(state.slots, to);
        if (effect)
            for (auto it = state.slots.begin(); it != last; ++it)
                if (it->first >= state.sp && it->second.kind != Value::CALLER)
                    effect->dropped.push_back(Shown(it->second));
        state.slots.erase(state.slots.begin(), last);
        state.sp = to;
    }

    void Call(State& state, ShownEffect* effect) const
    {
        static const int win64[] = {1, 2, 8, 9};            // rcx rdx r8 r9
        static const int sysv[] = {7, 6, 2, 1, 8, 9};       // rdi rsi rdx rcx r8 r9
        std::size_t number = 0;
        std::int64_t at = state.sp;
        if (m_is64) {
            const int* regs = m_windows ? win64 : sysv;
            const std::size_t count = m_windows ? 4 : 6;
            for (std::size_t i = 0; i < count; ++i) {
                const auto& v = state.regs[regs[i]];
                if (effect && v && v->kind != Value::CALLER)
                    effect->assigned.push_back({ShownValue{0, m_names[regs[i]]}, Shown(*v)});
            }
            number = count;
            at += m_windows ? 0x20 : 0;
        }
        std::array<std::int64_t, kMaxArguments> used;
        std::size_t uses = 0;
        for (std::size_t i = 0; i < kMaxArguments; ++i, at += m_width) {
            const Value* v = FindSlot(state, at);
            if (!v || v->kind == Value::CALLER)
                break;
            if (effect)
                effect->assigned.push_back({ShownValue{0, m_argNames[number + i]}, Shown(*v)});
            used[uses++] = at;
        }
        std::erase_if(state.slots, [&](const auto& e) {
            return std::find(used.begin(), used.begin() + uses, e.first) != used.begin() + uses;
        });
        // What a call may change: eax, ecx, edx; on x86-64 also r8 to r11,
        // and rsi and rdi outside Windows.
        for (int r : {0, 1, 2})
            state.regs[r].reset();
        if (m_is64) {
            for (int r = 8; r <= 11; ++r)
                state.regs[r].reset();
            if (!m_windows)
                state.regs[6].reset(), state.regs[7].reset();
        }
    }

    void Apply(State& state, const Step& s, ShownEffect* effect) const
    {
        if (!s.valid) {
            state.lost = true;
            return;
        }
        const Operand& a = s.op[0];
        const Operand& b = s.op[1];
        switch (s.mnemonic) {
        case ZYDIS_MNEMONIC_PUSH: {
            if (a.kind == Operand::NONE || (a.kind != Operand::IMM && a.size != m_width * 8)) {
                state.lost = true; // a push of another width, or of a segment register
                return;
            }
            std::optional<Value> v = Read(state, a, true);
            if (a.kind == Operand::REG && a.reg == kSp)
                v = Value{Value::NAMED, a.text, 0};
            state.sp -= m_width;
            Store(state, state.sp, v, m_width);
            if (effect && v && v->kind != Value::CALLER)
                effect->pushed.push_back(Shown(*v));
            return;
        }
        case ZYDIS_MNEMONIC_POP: {
            if (a.kind == Operand::NONE || a.size != m_width * 8) {
                state.lost = true;
                return;
            }
            std::optional<Value> v;
            if (const Value* top = FindSlot(state, state.sp))
                v = *top;
            MoveSp(state, state.sp + m_width, nullptr);
            if (a.kind == Operand::REG) {
                if (a.reg == kSp) {
                    state.lost = true;
                    return;
                }
                if (effect && v && v->kind != Value::CALLER)
                    effect->assigned.push_back({ShownValue{0, a.text}, Shown(*v)});
                SetRegister(state, a.reg, v);
            } else if (auto at = Slot(state, a)) {
                Store(state, *at, v, m_width);
            }
            return;
        }
        case ZYDIS_MNEMONIC_CALL:
            Call(state, effect);
            return;
        case ZYDIS_MNEMONIC_LEAVE:
            if (!state.fp) {
                state.lost = true;
                return;
            }
            MoveSp(state, *state.fp, effect);
            {
                std::optional<Value> saved;
                if (const Value* top = FindSlot(state, state.sp))
                    saved = *top;
                MoveSp(state, state.sp + m_width, nullptr);
                SetRegister(state, kFp, saved);
            }
            return;
        case ZYDIS_MNEMONIC_RET:
        case ZYDIS_MNEMONIC_JMP:
        case ZYDIS_MNEMONIC_NOP:
            return;
        default:
            break;
        }
        if (s.operandCount == 2 && a.kind == Operand::REG && a.reg == kSp) {
            // add/sub esp, n; and esp, -n; mov esp, ebp; lea esp, [ebp-n]
            if ((s.mnemonic == ZYDIS_MNEMONIC_ADD || s.mnemonic == ZYDIS_MNEMONIC_SUB) && b.kind == Operand::IMM) {
                const std::int64_t n = b.value;
                if (n % m_width == 0 || s.mnemonic == ZYDIS_MNEMONIC_SUB) {
                    if (s.mnemonic == ZYDIS_MNEMONIC_ADD)
                        MoveSp(state, state.sp + n, effect);
                    else
                        state.sp -= n;
                    return;
                }
            }
            if (s.mnemonic == ZYDIS_MNEMONIC_AND && b.kind == Operand::IMM) {
                // Aligned: the distance to the entry is lost, but not the
                // stack from here on (the frame pointer no longer says where
                // it is).
                state.slots.clear();
                state.sp = 0;
                state.fp.reset();
                return;
            }
            if (s.mnemonic == ZYDIS_MNEMONIC_MOV && b.kind == Operand::REG && b.reg == kFp && state.fp) {
                MoveSp(state, *state.fp, effect);
                return;
            }
            if (s.mnemonic == ZYDIS_MNEMONIC_LEA && b.kind == Operand::MEM && b.plain) {
                if (b.base == kSp) {
                    MoveSp(state, state.sp + b.value, effect);
                    return;
                }
                if (b.base == kFp && state.fp) {
                    MoveSp(state, *state.fp + b.value, effect);
                    return;
                }
            }
            state.lost = true;
            return;
        }
        if (s.mnemonic == ZYDIS_MNEMONIC_MOV && a.kind == Operand::REG && a.reg == kFp && b.kind == Operand::REG &&
            b.reg == kSp) {
            state.fp = state.sp;
            state.regs[kFp] = Value{Value::NAMED, a.text, 0};
            return;
        }
        if (s.mnemonic == ZYDIS_MNEMONIC_MOV && s.operandCount == 2) {
            if (a.kind == Operand::REG && a.reg >= 0) {
                std::optional<Value> v;
                if (a.size >= 32 && !(b.kind == Operand::REG && b.reg == kSp))
                    v = Read(state, b, false);
                if (v && v->kind == Value::CALLER)
                    v = Value{Value::NAMED, v->text, 0};
                SetRegister(state, a.reg, v);
                return;
            }
            if (auto at = Slot(state, a)) {
                std::optional<Value> v = Read(state, b, false);
                Store(state, *at, v, a.size / 8);
                if (effect && v && v->kind != Value::CALLER && *at == state.sp)
                    effect->pushed.push_back(Shown(*v));
                return;
            }
        }
        if (s.mnemonic == ZYDIS_MNEMONIC_LEA && a.kind == Operand::REG && a.reg >= 0 && a.reg != kSp) {
            if (b.absolute && a.size >= 32)
                SetRegister(state, a.reg, Known(static_cast<std::uint64_t>(b.value)));
            else
                SetRegister(state, a.reg, std::nullopt);
            return;
        }
        if ((s.mnemonic == ZYDIS_MNEMONIC_XOR || s.mnemonic == ZYDIS_MNEMONIC_SUB) && a.kind == Operand::REG &&
            b.kind == Operand::REG && a.reg >= 0 && a.reg == b.reg && a.reg != kSp && a.size >= 32) {
            SetRegister(state, a.reg, Known(0));
            return;
        }
        // Anything else: what it writes is no longer known.
        if (s.writesMemory) {
            if (auto at = Slot(state, a))
                Forget(state, *at, std::max<std::int64_t>(a.size / 8, 1));
        }
        for (int r = 0; r < kRegisters; ++r) {
            if (s.regWrites & (1u << r))
                SetRegister(state, r, std::nullopt);
            if (state.lost)
                return;
        }
    }

    const Assembly& m_assembly;
    const InstructionList& m_list;
    const CFG& m_cfg;
    // The blocks and instructions of the function followed (Narrow).
    Address m_first = 0, m_last = 0;
    FlatMap<BasicBlock>::const_iterator m_firstBlock, m_lastBlock;
    std::size_t m_firstInsn = 0;
    std::size_t m_lastInsn = 0;
    const CodeContext* m_context;
    mutable std::optional<CodeBytes> m_bytes; // the instructions' bytes, read through m_context
    Records& m_out;
    std::shared_ptr<Strings> m_strings;
    std::shared_ptr<Symbols> m_symbols;
    std::shared_ptr<Functions> m_functions;
    bool m_windows = false;
    ZydisDecoder m_decoder;
    ZydisFormatter m_formatter;
    ZydisMachineMode m_mode;
    bool m_is64 = false;
    std::int64_t m_width = 4;
    std::uint32_t m_names[kRegisters] = {};
    // The texts of values, each once; the names of constants and registers.
    mutable std::vector<std::wstring> m_texts;
    mutable std::unordered_map<std::wstring, std::uint32_t> m_textIds;
    mutable std::unordered_map<std::uint64_t, std::uint32_t> m_known;
    mutable std::vector<std::uint32_t> m_registerTexts;
    std::array<std::uint32_t, kMaxArguments + 6> m_argNames = {}; // "arg1" on
    Scratch& m_scratch;
    // The stack last given by Top and its number.
    StackKey m_key, m_lastKey;
    std::uint32_t m_lastTop = 0;
};

// Writes the slices' records into the component in slice order, as one
// pass over all functions would have written them (the component keeps
// equal stacks once): the stacks of all slices, then their effects (the
// component keeps the two apart). The component's arrays are made at their
// size first, and each slice's part is freed as soon as it is written.
void Publish(std::vector<Records>& slices, TopStackAnalysis& out, int threads)
{
    std::size_t blocks = 0, runs = 0, effects = 0, values = 0;
    for (const Records& slice : slices) {
        blocks += slice.blocks.size();
        runs += slice.after.size();
        effects += slice.effects.size();
        values += slice.values.size();
    }
    out.Reserve(blocks, runs, effects, values, threads);
    // Each slice's stacks and texts are interned in the component once, on
    // first use.
    constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
    std::vector<std::uint32_t> ids;
    for (Records& slice : slices) {
        ids.assign(slice.stacks.size(), kUnset);
        auto stack = [&](std::uint32_t k) {
            if (ids[k] == kUnset) {
                std::shared_ptr<const TopStack> top;
                if (k != 0) {
                    auto made = std::make_shared<TopStack>();
                    made->values.reserve(slice.stacks[k]->size());
                    for (const auto& [number, text] : *slice.stacks[k])
                        made->values.emplace_back(number, slice.texts[text]);
                    top = std::move(made);
                }
                ids[k] = out.AddStack(top);
            }
            return ids[k];
        };
        slice.blocks.Drain([&](const auto& block) { out.SetBlockStack(block.first, stack(block.second)); });
        slice.after.Drain([&](const Records::After& run) { out.SetStackAfter(run.start, run.End(), stack(run.stack)); });
        decltype(slice.stacks)().swap(slice.stacks);
        decltype(slice.stackIds)().swap(slice.stackIds);
    }
    std::vector<TopStackAnalysis::InternedValue> effectValues;
    for (Records& slice : slices) {
        ids.assign(slice.texts.size(), kUnset);
        auto text = [&](std::uint32_t k) {
            if (k == Records::kNoPlace)
                return TopStackAnalysis::kNoText;
            if (ids[k] == kUnset)
                ids[k] = out.AddText(slice.texts[k]);
            return ids[k];
        };
        while (!slice.effects.empty()) {
            const Records::Effect e = slice.effects.PopFront();
            effectValues.clear();
            for (std::size_t n = std::size_t{e.pushed} + 2 * std::size_t{e.assigned} + e.dropped; n > 0; --n) {
                const Records::Kept k = slice.values.PopFront();
                effectValues.push_back({k.Number(), text(k.text)});
            }
            out.SetEffect(e.insn, e.pushed, e.assigned, e.dropped, effectValues.data());
        }
        slice = Records{};
    }
}

} // namespace

std::shared_ptr<TopStackAnalysis> ComputeStacks(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto out = std::make_shared<TopStackAnalysis>(analysis);
    auto assembly = analysis.GetOrCreate<Assembly>();
    auto cfg = analysis.GetOrCreate<CFG>();
    const int arch = assembly->GetArchitecture();
    if ((arch != ARCH_X86 && arch != ARCH_AMD64) || !assembly->GetContext())
        return out;
    Inputs in;
    in.assembly = assembly.get();
    in.cfg = cfg.get();
    in.context = assembly->GetContext().get();
    in.strings = analysis.GetOrCreate<Strings>();
    in.symbols = analysis.GetOrCreate<Symbols>();
    in.functions = analysis.GetOrCreate<Functions>();
    auto type = std::dynamic_pointer_cast<const FileType>(analysis.GetAnnotation(FileType::tag));
    std::string name = type ? type->GetFiletypeName() : std::string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    in.windows = name.find("pe") != std::string::npos;

    std::vector<const Function*> functions;
    for (const auto& [start, function] : in.functions->GetElements())
        functions.push_back(&function);
    // Slices of neighbouring functions, several per thread so that a slice
    // of large functions does not hold the others up; one pass on one thread.
    // The slices are cut at about equal costs (a function's bytes, up to
    // what the bounds let a finder follow, and a share for each function),
    // and the costliest are followed first.
    const int threads = ThreadBudget(analysis);
    const std::size_t count =
        threads == 1 ? 1 : std::clamp<std::size_t>(functions.size() / kMinSlice, 1, static_cast<std::size_t>(threads) * 8);
    std::vector<std::size_t> bounds{0}; // slice k: functions [bounds[k], bounds[k + 1])
    std::vector<std::uint64_t> costs;
    {
        std::vector<std::uint64_t> cost(functions.size());
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < functions.size(); ++i) {
            const Address start = functions[i]->GetStart(), end = functions[i]->GetEnd();
            cost[i] = std::min<std::uint64_t>(end > start ? end - start : 0, kMaxInstructions * 4) + 64;
            total += cost[i];
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < functions.size(); ++i) {
            sum += cost[i];
            if (bounds.size() < count && sum * count >= total * bounds.size() && i + 1 < functions.size())
                bounds.push_back(i + 1);
        }
        bounds.push_back(functions.size());
        costs.assign(bounds.size() - 1, 0);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
            for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i)
                costs[k] += cost[i];
    }
    const std::size_t sliceCount = bounds.size() - 1;
    std::vector<std::size_t> order(sliceCount);
    for (std::size_t k = 0; k < sliceCount; ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return costs[x] > costs[y]; });
    std::vector<Records> slices(sliceCount);
    std::vector<std::exception_ptr> failed(sliceCount);
    std::atomic<std::size_t> done{0};
    const auto caller = std::this_thread::get_id();
    std::mutex scratchMutex;
    std::vector<std::unique_ptr<Scratch>> scratches;
    std::vector<std::function<void()>> tasks;
    for (std::size_t k : order)
        tasks.push_back([&, k] {
            try {
                // A scratch no other task is using, kept for the next.
                std::unique_ptr<Scratch> scratch;
                {
                    std::lock_guard<std::mutex> lock(scratchMutex);
                    if (!scratches.empty()) {
                        scratch = std::move(scratches.back());
                        scratches.pop_back();
                    }
                }
                if (!scratch)
                    scratch = std::make_unique<Scratch>();
                StackFinder finder(in, slices[k], *scratch);
                for (std::size_t i = bounds[k]; i < bounds[k + 1]; ++i) {
                    finder.FollowFunction(*functions[i]);
                    if (++done % 1024 == 0 && std::this_thread::get_id() == caller)
                        ctx.Progress(static_cast<std::uint8_t>(1 + 250 * done / functions.size()));
                }
                finder.Finish();
                std::lock_guard<std::mutex> lock(scratchMutex);
                scratches.push_back(std::move(scratch));
            } catch (...) {
                failed[k] = std::current_exception();
            }
        });
    RunTasks(std::move(tasks), threads);
    // The scratch arrays (their room grown to the largest function each
    // met) are not needed to publish: they go before the component's
    // arrays are made.
    std::vector<std::unique_ptr<Scratch>>().swap(scratches);
    for (const auto& e : failed)
        if (e)
            std::rethrow_exception(e);
    Publish(slices, *out, threads);
    return out;
}

} // namespace zefra
