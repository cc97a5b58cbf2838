// Component types of the core: the parsed structures ('FSTC'), the stack
// ('STCK', computed in engine/stack), and the types of the analyses
// this engine does not compute yet. Each of those
// exists with its tag and answers from empty content; it refuses to compute
// (the run logs the failure) rather than pretending it found nothing.
//
// The component types of the analyses above the core are declared by their
// layers (engine/formats, engine/data and engine/code: components.h,
// search.h, assembly.h, cfg.h, decompiler.h; engine/signatures:
// signatures.h; engine/diff: diff.h); engine/components.h gathers them all.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/structaccess.h"
#include "engine/core/usertype.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zefra {

// Compute of a component whose analysis does not exist yet.
[[noreturn]] void ThrowNotAvailable(Tag tag);

#define ZEFRA_NOT_COMPUTED(Deps)                                               \
public:                                                                        \
    void Compute(::zefra::ComputeContext&) override { ::zefra::ThrowNotAvailable(tag); } \
    std::vector<::zefra::Tag> GetDependencies() const override { return Deps; }

// ---- rule matches ('CAPA'; the Yara matches 'SIGN' are engine/signatures) -----

// ---- structures ('FSTC') ------------------------------------------------------

// The parsed structures of the file, placed at their analysis addresses (top
// level: they do not overlap). Built from the file type's structures.
class FileStructure : public MapAnnotation<StructAccess> {
    ZEFRA_COMPONENT(FileStructure, "FSTC")
public:
    explicit FileStructure(Analysis& analysis) : MapAnnotation(analysis), m_analysis(&analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("USTP")}; }
    bool IsDisplayable() const override { return true; }
    bool HasMenuEntries() const override { return true; }

    // Places a structure; refused (false) when it overlaps another one.
    bool Add(const StructAccess& structure);
    // The accesses nested at the address: the structure holding it, then each
    // member, element or bit down to the innermost field; empty outside every
    // structure.
    std::vector<StructAccess> FullAccess(Address a) const;
    // The same inside one given structure.
    static std::vector<StructAccess> FullAccess(const StructAccess& top, Address a);
    // "Structure.member.member[index]" of the innermost step of the chain at
    // the step's start; withStructure false leaves the structure's name out.
    std::wstring GetFullPath(const StructAccess& step, bool withStructure) const;

    // The user data types of the "usertypes" folders (ReadUserTypes, in
    // usertype.h), read afresh; they are also kept for InstanciateType. A
    // type file that cannot be read is left out (GetTypeProblems says why);
    // the others load. Throws std::runtime_error when the folders cannot be
    // read at all.
    UserTypeDefinitions ParseTypesDefinitions() const;
    // Why type files were left out at the last ParseTypesDefinitions, one
    // "<file>:<line>: <reason>" a file; empty when all loaded.
    std::vector<std::string> GetTypeProblems() const;
    // The type `name` laid at a file offset: a top-level structure access
    // at the offset's address, covering the type's bytes. Uses the
    // definitions last read (reading them when none were). Throws
    // std::runtime_error for an unknown type, an offset outside the
    // mapping, a type of no bytes or running past the end of the file, and
    // for what the type's own definition refuses.
    StructAccess InstanciateType(std::uint64_t offset, const std::string& name) const;

private:
    // Lays the types the user applied ('USTP') before the file type's
    // structures, which give way to them.
    void PlaceUserTypes(Analysis& analysis);

    Analysis* m_analysis; // the analysis that owns the component
    mutable std::mutex m_typesMutex; // guards m_types
    mutable std::shared_ptr<const UserTypeDefinitions> m_types;
    mutable std::vector<std::string> m_typeProblems; // guarded by m_typesMutex
};

// ---- stack ('STCK') -------------------------------------------------------------

// One value on the stack as the listing shows it: the constant or address
// (0 for a register or memory operand whose value is not known) and its text
// (a number, a quoted string, a symbol or function name, a register name or
// a memory operand).
using StackValue = std::pair<std::int64_t, std::wstring>;

// The values on top of the stack, the top last.
struct TopStack {
    std::vector<StackValue> values;
};

// What one instruction does to the stack.
struct StackEffect {
    // The values it places on the stack (a push, a store to the top).
    std::vector<StackValue> pushed;
    // (place, value): the arguments of a call (the argument's place: "arg1"
    // for the top of the stack, or the argument register) and a value popped
    // into a register (the register).
    std::vector<std::pair<std::optional<StackValue>, StackValue>> assigned;
    // The values it takes off the stack without keeping them.
    std::vector<StackValue> dropped;
    bool empty() const { return pushed.empty() && assigned.empty() && dropped.empty(); }
};

// Computed by the stack analysis (engine/stack), which fills it through
// the setters before it is published; tests fill it the same way.
class TopStackAnalysis : public Annotation {
    ZEFRA_COMPONENT(TopStackAnalysis, "STCK")
    ZEFRA_NOT_COMPUTED((std::vector<Tag>{MakeTag("FUNC"), MakeTag("ASMB"), MakeTag("STR"), MakeTag("SYMS")}))
public:
    explicit TopStackAnalysis(Analysis& analysis);
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }
    // Some instruction has a value on the stack or a stack effect.
    bool HasResults() const { return m_hasValues; }
    // The stack before the instruction at the address (a block start or an
    // instruction inside a block); empty when unknown.
    TopStack GetStackAtAddress(Address a) const;
    // The effect of the instruction starting at insn; running becomes the
    // stack after it (empty when unknown).
    StackEffect GetStackEffect(Address insn, TopStack& running) const;

    // Filling, best in address order (each setter then appends). The stack
    // at the start of a basic block the analysis reached (null: empty).
    void SetBlockStack(Address blockStart, const std::shared_ptr<const TopStack>& stack);
    // The stack after each instruction of [start, end) (neighbouring
    // instructions of one block; equal stacks are kept once). An
    // instruction whose stack is not set has none.
    void SetStackAfter(Address start, Address end, const std::shared_ptr<const TopStack>& stack);
    void SetEffect(Address insn, StackEffect effect);
    // The same from stacks and texts interned first (equal ones get one
    // id): a filler that sets one stack or text at many places interns it
    // once. An effect's values come in the order of StackEffect: pushed
    // values, (place, value) pairs, dropped values; a pair without a place
    // has the text kNoText in the place.
    static constexpr std::uint32_t kNoText = 0xFFFFFFFFu;
    struct InternedValue {
        std::int64_t number = 0;
        std::uint32_t text = 0;
    };
    std::uint32_t AddStack(const std::shared_ptr<const TopStack>& stack);
    std::uint32_t AddText(const std::wstring& text);
    void SetBlockStack(Address blockStart, std::uint32_t stack);
    void SetStackAfter(Address start, Address end, std::uint32_t stack);
    void SetEffect(Address insn, std::uint32_t pushed, std::uint32_t assigned, std::uint32_t dropped,
                   const InternedValue* values);
    // Room for that many more block stacks, runs, effects and values of
    // effects (an assigned value with its place counts two): a filler that
    // knows its counts makes the arrays at their size, without the slack and
    // the copies of growing them, and on up to `threads` threads gets their
    // memory ready (see PrepareLargeArray).
    void Reserve(std::size_t blocks, std::size_t runs, std::size_t effects, std::size_t effectValues, int threads = 1);

private:
    // Values are kept as (number, text index), those of stacks in
    // m_stackValues, those of effects in m_effectValues; texts once in
    // m_texts; equal stacks once. An analysis of a large program records
    // millions of effects, most of them a value or two: a value takes 12
    // bytes, an effect 16.
    struct Packed {
        std::uint32_t low = 0, high = 0; // the number
        std::uint32_t text = 0;          // index in m_texts, kNoPlace for an assigned value without a place
        std::int64_t Value() const
        {
            return static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
        }
        bool operator==(const Packed&) const = default;
    };
    static constexpr std::uint32_t kNoPlace = 0xFFFFFFFFu;
    struct Span {
        std::uint32_t first = 0; // in m_stackValues
        std::uint32_t count = 0;
    };
    // Runs of neighbouring instructions in 16 bytes: a run longer than a
    // length holds is kept in pieces, which the lookups read as one.
    struct Run {
        static constexpr std::uint64_t kMaxLength = 0xFFFFFFFFu;
        Address start = kNoAddress;
        std::uint32_t length = 0;
        std::uint32_t stack = 0; // in m_stackSpans; 0: none
        Address End() const { return start + length; }
    };
    // Puts one run of at most kMaxLength.
    void PutRun(Address start, Address end, std::uint32_t stack);
    // The counts of pushed values, (place, value) pairs and dropped values
    // share one word; an instruction has a few of each.
    static constexpr int kPushedBits = 11, kAssignedBits = 10, kDroppedBits = 11;
    struct Effect {
        Address insn = kNoAddress;
        std::uint32_t first = 0; // in m_effectValues: pushed values, (place, value) pairs, dropped values
        std::uint32_t counts = 0;
        std::uint32_t Pushed() const { return counts & ((1u << kPushedBits) - 1); }
        std::uint32_t Assigned() const { return (counts >> kPushedBits) & ((1u << kAssignedBits) - 1); }
        std::uint32_t Dropped() const { return counts >> (kPushedBits + kAssignedBits); }
    };
    const Run* FindRun(Address a) const;
    TopStack MakeStack(std::uint32_t id) const;
    StackValue MakeValue(const Packed& p) const;
    std::uint32_t InternStack(const std::shared_ptr<const TopStack>& stack);
    Packed Pack(const StackValue& v);
    std::uint32_t InternText(const std::wstring& text);

    // Sorted by address.
    std::vector<std::pair<Address, std::uint32_t>> m_stacks;
    std::vector<Run> m_after;
    std::vector<Effect> m_effects;
    std::vector<Packed> m_effectValues;
    std::vector<Packed> m_stackValues;
    std::vector<Span> m_stackSpans;                                  // 0: no stack
    std::unordered_multimap<std::uint64_t, std::uint32_t> m_stackIds; // hash of the values -> stack
    std::deque<std::wstring> m_texts;                                // 0: ""
    std::unordered_map<std::wstring_view, std::uint32_t> m_textIds;
    bool m_hasValues = false;
};

#undef ZEFRA_NOT_COMPUTED

} // namespace zefra
