// Decoded instructions, as the control-flow analysis ('CFG') finds them and
// the instruction component ('ASMB', assembly.h) lists them.
//
// x86 and x86-64 are decoded with Zydis; the other architectures a format
// names go through capstone. An Instruction keeps only its place, its type
// and a few summary bits: its text, operands, outgoing references and
// encoding are decoded again from the file's bytes when asked (cheap), so
// that millions of instructions stay small in memory; the list of a run
// (InstructionList) keeps a smaller record still and makes Instructions
// from it.
//
// Instruction types (`Instruction::type`, 0 to 25):
//   0 invalid            1 unconditional jump   2 call            3 conditional jump
//   4 return             5 memory access        6 move            7 privileged / trap
//   8 no operation       9 other (data items)   10 push           11 pop
//   12 other stack       13 compare / test      14 add            15 subtract
//   16 multiply          17 divide              18 shift left     19 shift right
//   20 floating point    21 vector (MMX/SSE/AVX/NEON)             22 xor
//   23 and               24 or                  25 string / repeated operation
//
// Token kinds (`Instruction::InstructionToken::kind`, 0 to 15): see TokenKind.
//
// Traits: up to three (row, level) pairs per instruction, row 0 to 6, level 0
// to 3: row 1 reads memory, 2 writes memory, 3 carries a constant (level by
// its size), 4 indirect control transfer, 5 system / privileged, 6
// cryptographic or random-number instruction.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/indexediterator.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class FileStructure;
class Functions;
class Strings;
class Symbols;

enum InstructionType : std::uint8_t {
    INSN_INVALID = 0, INSN_JUMP = 1, INSN_CALL = 2, INSN_CJUMP = 3, INSN_RET = 4, INSN_MEMORY = 5, INSN_MOVE = 6,
    INSN_PRIVILEGED = 7, INSN_NOP = 8, INSN_OTHER = 9, INSN_PUSH = 10, INSN_POP = 11, INSN_STACK = 12,
    INSN_COMPARE = 13, INSN_ADD = 14, INSN_SUB = 15, INSN_MUL = 16, INSN_DIV = 17, INSN_SHL = 18, INSN_SHR = 19,
    INSN_FPU = 20, INSN_SIMD = 21, INSN_XOR = 22, INSN_AND = 23, INSN_OR = 24, INSN_STRING = 25,
    INSN_TYPE_COUNT = 26
};

enum TokenKind : int {
    TOKEN_ERROR = 0,          // undecodable bytes
    TOKEN_SEPARATOR = 1,      // ", " between operands, " " after the mnemonic
    TOKEN_OPERATOR = 2,       // + - * : in memory operands
    TOKEN_OPEN = 3,           // [
    TOKEN_CLOSE = 4,          // ]
    TOKEN_PREFIX = 5,         // lock, rep, ...
    TOKEN_MNEMONIC = 6,
    TOKEN_REGISTER = 7,
    TOKEN_ADDRESS = 8,        // an address operand (branch target, absolute or rip-relative memory)
    TOKEN_NUMBER_ADDRESS = 9, // a displacement that may be an address
    TOKEN_NUMBER = 10,        // a number that is never an address (scale, small displacement)
    TOKEN_IMMEDIATE = 11,     // an immediate operand
    TOKEN_CAST = 12,          // "dword ptr "
    TOKEN_SYMBOL = 13,        // a value with a name of its own (value + text)
    TOKEN_DECORATOR = 14,     // mnemonic-like words inside operands ({k1}, {sae}, dup(?))
    TOKEN_SEGMENT = 15,       // segment override ("fs:")
};

// The decoder and the file an Instruction decodes itself from. Shared by the
// 'CFG' and 'ASMB' components of one run; instructions point at it.
class CodeContext;

// How an instruction points at its decoder: the number the context drew
// from the table of live contexts when it was made (2 bytes where a pointer
// takes 8, which millions of instructions pay). Reads like a pointer to the
// context; null once the context is gone.
class ContextRef {
public:
    ContextRef() = default;
    ContextRef(const CodeContext* context) : m_id(IdOf(context)) {}
    ContextRef& operator=(const CodeContext* context)
    {
        m_id = IdOf(context);
        return *this;
    }
    const CodeContext* get() const { return m_id ? Lookup(m_id) : nullptr; }
    operator const CodeContext*() const { return get(); }
    const CodeContext* operator->() const { return get(); }

private:
    static std::uint16_t IdOf(const CodeContext* context);
    static const CodeContext* Lookup(std::uint16_t id);

    std::uint16_t m_id = 0;
};

class Instruction : public LocalizedNote {
public:
    struct InstructionToken {
        int kind = TOKEN_ERROR;
        std::uint64_t value = 0;
        std::wstring text;
    };
    struct EncodingPart {
        // 0 prefix, 1 opcode, 2 ModRM, 3 SIB, 4 REX/VEX/EVEX, 5 displacement,
        // 6 immediate, 7 second immediate, 8 data, 9 other
        int kind = 0;
        std::uint64_t size = 0;
        std::string name;
        // What may change between two copies of the same code, for masking
        // (EncodingRole; ROLE_NONE for the fixed parts). A register part
        // names its registers in the half-bytes of its last byte that
        // `registerNibbles` gives (bit 0 the low one, bit 1 the high one).
        std::uint8_t role = 0;
        std::uint8_t registerNibbles = 0;
    };
    enum EncodingRole : std::uint8_t {
        ROLE_NONE = 0,
        ROLE_OFFSET = 1,       // an address or a relative branch or memory offset
        ROLE_DISPLACEMENT = 2, // a memory displacement from a base or index register
        ROLE_REGISTER = 4,     // register numbers (ModRM, SIB, REX, a register in the opcode)
        ROLE_CONSTANT = 8,     // an immediate that is not an address
    };
    struct Trait {
        std::uint8_t row = 0;
        std::uint8_t level = 0;
    };
    // NO_REFERENCES and NO_OFFSETS: what the decoding that found the
    // instruction learnt of its operands (DecodedInstruction::noReferences
    // and noOffsets), so that its references and offset bytes are known
    // without decoding it again.
    enum Flag : std::uint8_t {
        DATA = 1, CONTROL_FLOW = 2, HAS_TARGET = 4, NO_FILE_BYTES = 8, NO_REFERENCES = 16, NO_OFFSETS = 32
    };
    // Bytes a data item covers at most; items are aligned to it.
    static constexpr std::uint64_t kDataItemSize = 8;

    Instruction() = default;
    Instruction(Address start, std::uint64_t size, std::uint8_t type) : LocalizedNote(start, size), type(type) {}

    // Instructions are made from their list's records when asked.
    std::shared_ptr<const Note> KeepCopy() const override { return std::make_shared<Instruction>(*this); }

    // Control flow: jumps, calls, returns, traps that end a block.
    bool IsControlFlow() const { return flags & CONTROL_FLOW; }
    // A data item (bytes between instructions), not an instruction.
    bool IsData() const { return flags & DATA; }
    // The operand value of the first operand when it is a branch target or an
    // absolute/rip-relative memory address (a virtual address); kNoAddress
    // when it has none.
    std::uint64_t GetFirstOperandTarget() const;
    std::size_t GetTraitCount() const { return traitCount; }
    Trait GetTrait(std::size_t i) const
    {
        if (i >= traitCount)
            return {};
        const unsigned bits = (m_traits >> (5 * i)) & 0x1F;
        return {static_cast<std::uint8_t>(bits >> 2), static_cast<std::uint8_t>(bits & 3)};
    }
    // Sets the traits (the first three of count; rows 0 to 7, levels 0 to 3)
    // and traitCount.
    void SetTraits(const Trait* traits, std::size_t count)
    {
        traitCount = static_cast<std::uint8_t>(count < 3 ? count : 3);
        m_traits = 0;
        for (std::size_t i = 0; i < traitCount; ++i)
            m_traits = static_cast<std::uint16_t>(m_traits | ((traits[i].row & 7u) << 2 | (traits[i].level & 3u)) << (5 * i));
    }

    // Addresses (analysis addresses) the instruction refers to: branch targets
    // (flag bit 2), memory it reads (bit 0) or writes (bit 1), immediates and
    // displacements that map into the file (no bit). kind 0 for code targets,
    // 1 for data. Empty when the bytes cannot be read.
    std::vector<Reference> GetOutgoingReferences() const;
    // The tokens of the instruction, numbers in hexadecimal or decimal.
    void Tokenize(std::vector<InstructionToken>& tokens, bool hex) const;
    // The instruction as text. names: replace targets by function, symbol and
    // string names from the given annotations (any may be null). tokens, when
    // given, receives the tokens. (assembly.cpp: the names come from the
    // analyses above the instructions.)
    std::wstring Disassemble(bool hex, bool names, const std::shared_ptr<const FileStructure>& structures = {},
                             const std::shared_ptr<const Functions>& functions = {},
                             const std::shared_ptr<const Symbols>& symbols = {},
                             const std::shared_ptr<const Strings>& strings = {},
                             std::vector<InstructionToken>* tokens = nullptr) const;
    // Parts of the encoding in byte order; false when there are none.
    bool GetEncodingParts(std::vector<EncodingPart>& parts) const;
    // (key, value) descriptions: mnemonic, category, ISA set, operand width,
    // operands, registers read/written, flags touched; false when none.
    bool GetDetails(std::vector<std::pair<std::string, std::string>>& details) const;
    // The bytes of the instruction (empty when the file cannot give them).
    std::vector<std::uint8_t> GetBytes() const;

    // Millions of instructions: what follows the place fits in 8 bytes.
    std::uint8_t type = INSN_INVALID;
    std::uint8_t flags = 0;
    std::uint8_t traitCount = 0; // set with SetTraits
    // Thumb: the IT state the instruction runs under (its condition), 0
    // outside an "it" block (DecodedInstruction::itState).
    std::uint8_t itState = 0;

private:
    friend class InstructionList;
    std::uint16_t m_traits = 0; // 5 bits a trait, the first lowest: row (3 bits), level (2 bits)

public:
    ContextRef context; // owned by the component holding the instruction
};

// An instruction found in a list, or none. The list keeps records, not
// elements: the instruction is held here, and the handle reads like a
// pointer to it (null when none was found).
class FoundInstruction {
public:
    FoundInstruction() = default;
    FoundInstruction(std::nullptr_t) {}
    explicit FoundInstruction(const Instruction& instruction) : m_value(instruction), m_found(true) {}

    explicit operator bool() const { return m_found; }
    const Instruction* operator->() const { return &m_value; }
    const Instruction& operator*() const { return m_value; }
    // The instruction, or null; valid while the handle lives.
    const Instruction* get() const { return m_found ? &m_value : nullptr; }
    friend bool operator==(const FoundInstruction& found, std::nullptr_t) { return !found.m_found; }

private:
    Instruction m_value;
    bool m_found = false;
};

// The instructions of a run in address order. Millions of them: each is kept
// as a 12-byte record (its start in 32 bits, a one-byte size, its summary
// and decoder) and an Instruction is made from it when asked. Elements are
// values: operator[] and the iterators hand out Instructions made on the
// spot, so nobody holds a pointer into the list. An instruction longer than
// a byte can count (a CIL switch and its table) keeps its size in a side
// table, and one starting at an address that does not fit in 32 bits (an
// analysis address beyond 4 GB) its start in another.
class InstructionList {
    struct Record;

public:
    using value_type = Instruction;
    using size_type = std::size_t;

    using const_iterator = IndexedIterator<InstructionList, Instruction>;
    using iterator = const_iterator;

    InstructionList() = default;
    InstructionList(std::initializer_list<Instruction> instructions);

    std::size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }
    Instruction operator[](std::size_t i) const;
    Instruction front() const { return (*this)[0]; }
    Instruction back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // The start of element i, without making it.
    Address StartAt(std::size_t i) const;
    // Index of the first element starting at or after a.
    std::size_t LowerBound(Address a) const;
    // Index of the first element starting after a.
    std::size_t UpperBound(Address a) const { return UpperBound(a, 0, size()); }
    // The same among the elements [from, to).
    std::size_t UpperBound(Address a, std::size_t from, std::size_t to) const;
    // Index of the element starting at a, or size().
    std::size_t Find(Address a) const;

    void push_back(const Instruction& instruction);
    // Replaces element i; several threads may set different elements at once.
    void Set(std::size_t i, const Instruction& instruction);
    void resize(std::size_t n);
    void reserve(std::size_t n) { m_records.reserve(n); }
    std::size_t capacity() const { return m_records.capacity(); }
    void clear();
    // The records (ReserveLarge prepares their memory).
    const Record* data() const { return m_records.data(); }
    Record* data() { return m_records.data(); }

private:
    struct Record {
        std::uint32_t start = 0;      // kFarStart: in m_farStarts
        std::uint8_t size = 0;        // kWideSize: in m_wideSizes
        std::uint8_t type = INSN_INVALID;
        std::uint8_t flags = 0;       // Instruction::flags: bits 0-3 as they are, 4-5 in bits 6-7; traitCount in bits 4-5
        std::uint8_t itState = 0;
        std::uint16_t traits = 0;
        ContextRef context;
    };
    // A third of the size of an Instruction: what millions of them save.
    static_assert(sizeof(Record) == 12);
    static constexpr std::uint8_t kWideSize = 0xFF;
    static constexpr std::uint32_t kFarStart = 0xFFFFFFFF;
    Address StartOf(std::size_t i) const
    {
        const std::uint32_t start = m_records[i].start;
        return start != kFarStart ? start : FarStart(i);
    }
    Address FarStart(std::size_t i) const;

    std::vector<Record> m_records;
    // Sizes of kWideSize or more, by index.
    std::vector<std::pair<std::size_t, std::uint64_t>> m_wideSizes;
    // Starts of kFarStart or more, by index.
    std::vector<std::pair<std::size_t, std::uint64_t>> m_farStarts;
};

} // namespace zefra
