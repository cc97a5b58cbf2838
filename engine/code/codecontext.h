// The decoder behind 'ASMB' and 'CFG' (engine internal): one per run, shared
// by the components of that run and pointed at by their instructions.
#pragma once

#include "engine/code/instruction.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class File;
class FileType;
class MappingAnnotation;

// What the code analysis needs of one instruction.
struct DecodedInstruction {
    std::uint8_t length = 0;
    std::uint8_t type = INSN_INVALID;
    std::uint8_t traitCount = 0;
    Instruction::Trait traits[3];
    bool controlFlow = false; // ends a basic block
    bool fallsThrough = true; // execution may continue with the next instruction
    bool isCall = false;
    bool isJump = false;      // jump (conditional or not) with a direct target
    bool isReturn = false;
    bool indirect = false;    // transfer through a register or memory
    bool padding = false;     // filler between code: nop, int3 and the like
    std::uint64_t target = ~std::uint64_t{0};       // direct branch target (VA)
    std::uint64_t firstOperand = ~std::uint64_t{0}; // first operand's address (VA)
    // Memory read through an absolute or rip-relative address (VA); for
    // indirect jumps and calls, the table or slot they read.
    std::uint64_t memoryAddress = ~std::uint64_t{0};
    std::uint8_t memorySize = 0;
    // Immediates and displacements that may be addresses (VA).
    std::uint64_t values[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
    // 32-bit ARM: the direct target runs in the Thumb state (a branch that
    // stays in Thumb code, or a "blx" from ARM code).
    bool targetThumb = false;
    // Thumb "it" blocks, as the ITSTATE bits: the condition of the
    // instruction in the high half-byte, the rest of the block in the low one
    // (0 outside a block). itState is the state the instruction was decoded
    // under; itNext the state of the instruction after it (the block an "it"
    // opens, or what is left of the current one).
    std::uint8_t itState = 0;
    std::uint8_t itNext = 0;
    // The instruction after this transfer runs before it (the delay slot of
    // MIPS and SPARC).
    bool delaySlot = false;
    // What later passes would decode the operands again for, known from
    // this decoding (x86; false where the decoder does not say): the
    // operands refer to nothing (GetReferences gives no reference), and no
    // byte of the encoding holds an address or a relative offset
    // (GetOffsetMask gives an empty mask).
    bool noReferences = false;
    bool noOffsets = false;
};

// The Instruction::flags of an instruction decoded as d.
inline std::uint8_t InstructionFlags(const DecodedInstruction& d)
{
    return static_cast<std::uint8_t>((d.controlFlow ? Instruction::CONTROL_FLOW : 0) |
                                     (d.firstOperand != ~std::uint64_t{0} ? Instruction::HAS_TARGET : 0) |
                                     (d.noReferences ? Instruction::NO_REFERENCES : 0) |
                                     (d.noOffsets ? Instruction::NO_OFFSETS : 0));
}

// One instruction of the straight run that ends at an indirect jump, as the
// jump-table reader sees it.
struct RunInstruction {
    std::uint64_t va = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

// A table of jump targets read by an indirect jump: entry i (of entrySize
// bytes at tableVa + i * entrySize, signed or not) gives the target
// base + entry (relative) or the entry itself. count is the number of
// entries the bound check before the jump allows; 0 when none was found.
struct JumpTable {
    std::uint64_t tableVa = 0;
    unsigned entrySize = 0;
    bool isSigned = false;
    bool relative = false;
    std::uint64_t base = 0;
    std::uint64_t count = 0;
};

// A value the instruction refers to, before it is mapped.
struct OperandReference {
    std::uint64_t va = 0;
    std::uint16_t size = 0;
    std::uint8_t flags = 0; // bit 0 read, bit 1 write, bit 2 code
};

class CodeContext {
public:
    virtual ~CodeContext();
    CodeContext(const CodeContext&) = delete;
    CodeContext& operator=(const CodeContext&) = delete;

    // A decoder for the architecture (engine number), reading instructions
    // in the given byte order; a context that decodes nothing (architecture
    // 0) when the architecture has no decoder. sparcV9: 32-bit SPARC code
    // that may use V9 instructions (V8+), named as V9 names them.
    static std::shared_ptr<CodeContext> Create(int architecture, bool bigEndian, std::shared_ptr<File> file,
                                               std::shared_ptr<const MappingAnnotation> mapping,
                                               bool sparcV9 = false);
    // The same for the file type's architecture and instruction byte order.
    static std::shared_ptr<CodeContext> Create(const FileType& type, std::shared_ptr<File> file,
                                               std::shared_ptr<const MappingAnnotation> mapping);

    virtual int GetArchitecture() const = 0;
    virtual unsigned GetPointerWidth() const = 0;
    // Longest instruction of the architecture.
    virtual unsigned GetMaxLength() const = 0;
    // Smallest step between instruction starts (1 on x86, 2 or 4 elsewhere).
    virtual unsigned GetAlignment() const = 0;
    // The bytes of a no-operation instruction as the file stores them; empty
    // when the architecture has none here.
    virtual std::vector<std::uint8_t> GetNopPattern() const { return {}; }
    // Decodes one instruction from n bytes at virtual address va. itState:
    // the Thumb IT state the instruction runs under (DecodedInstruction);
    // the decoders of other code ignore it.
    virtual bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, DecodedInstruction& out,
                        std::uint8_t itState = 0) const = 0;
    virtual void Tokenize(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool hex,
                          std::vector<Instruction::InstructionToken>& tokens, std::uint8_t itState = 0) const = 0;
    virtual void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                               std::vector<OperandReference>& refs, std::uint8_t itState = 0) const = 0;
    virtual bool GetEncodingParts(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                                  std::vector<Instruction::EncodingPart>& parts, std::uint8_t itState = 0) const = 0;
    // The bytes of the encoding that hold an address or a relative offset
    // (the parts GetEncodingParts gives Instruction::ROLE_OFFSET): bit i of
    // mask for byte i, of the first 32. False when GetEncodingParts gives
    // no parts. Function hashing asks this of millions of instructions: a
    // decoder may find it without working out every part.
    virtual bool GetOffsetMask(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, std::uint32_t& mask,
                               std::uint8_t itState = 0) const;
    virtual bool GetDetails(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                            std::vector<std::pair<std::string, std::string>>& details,
                            std::uint8_t itState = 0) const = 0;

    // 32-bit ARM: whether this context decodes Thumb code, and the context
    // of the given instruction set (this one when it is that set, or when
    // the architecture has only one).
    virtual bool IsThumb() const { return false; }
    const CodeContext* ForThumb(bool thumb) const
    {
        return thumb == IsThumb() || !m_sibling ? this : m_sibling;
    }
    // The table an indirect jump reads, from the straight run of
    // instructions ending with the jump (in address order); gotVa is the
    // address of the global offset table (the base of 32-bit x86
    // position-independent code), 0 when unknown. False when the run shows
    // no table of a known form.
    virtual bool FindJumpTable(const std::vector<RunInstruction>& run, std::uint64_t gotVa, JumpTable& table) const
    {
        (void)run, (void)gotVa, (void)table;
        return false;
    }

    // The instruction's bytes read from the file into buf (at most max);
    // the count read (0 when the address has no file bytes).
    std::size_t ReadAt(Address ea, std::uint8_t* buf, std::size_t max) const;
    std::uint64_t Ea2Va(Address ea) const;
    Address Va2Ea(std::uint64_t va) const;
    const MappingAnnotation& GetMapping() const { return *m_mapping; }
    const std::shared_ptr<const MappingAnnotation>& GetMappingPtr() const { return m_mapping; }
    const std::shared_ptr<File>& GetFile() const { return m_file; }

protected:
    // Takes a number in the table of live contexts (std::length_error when
    // every number is taken).
    CodeContext();

    std::shared_ptr<File> m_file;
    std::shared_ptr<const MappingAnnotation> m_mapping;
    // 32-bit ARM: the context of the other instruction set; the context
    // Create made owns it, and it points back without owning.
    std::shared_ptr<CodeContext> m_ownedSibling;
    const CodeContext* m_sibling = nullptr;

private:
    friend class ContextRef;
    std::uint16_t m_id = 0; // this context's number for ContextRef
};

// Reads the bytes of one instruction after another in place, as
// CodeContext::ReadAt gives them: the region of the last read and its file
// bytes are kept, so that the next instruction of the same region costs
// neither a region lookup nor a copy. One per thread; the context must
// outlive it.
class CodeBytes {
public:
    explicit CodeBytes(const CodeContext& context) : m_context(&context) {}

    const CodeContext& GetContext() const { return *m_context; }
    // The file bytes of [ea, ea + max) that ReadAt would copy, in place (or
    // in the reader's own buffer); their count in n, 0 (and null) when the
    // address has no file bytes. Valid until the next call.
    const std::uint8_t* At(Address ea, std::size_t max, std::size_t& n)
    {
        n = 0;
        if (!Cover(ea) || ea - m_start >= m_held)
            return nullptr;
        if (!m_bytes) {
            n = m_context->ReadAt(ea, m_buffer, std::min(max, sizeof m_buffer));
            return n ? m_buffer : nullptr;
        }
        n = static_cast<std::size_t>(std::min<std::uint64_t>(max, m_held - (ea - m_start)));
        return m_bytes + (ea - m_start);
    }
    // The virtual address of ea, as CodeContext::Ea2Va.
    std::uint64_t Ea2Va(Address ea) { return Cover(ea) ? m_region->Ea2Va(ea) : kNoAddress; }
    // The address of the virtual address va, as CodeContext::Va2Ea: the
    // first region in address order whose virtual range holds it (ranges
    // may overlap), from a compact copy of the ranges made on first use.
    Address Va2Ea(std::uint64_t va)
    {
        if (!m_rangesMade)
            MakeRanges();
        for (const VaRange& r : m_ranges)
            if (va >= r.va && va - r.va < r.size)
                return r.start + (va - r.va);
        return kNoAddress;
    }

private:
    // Makes the region holding ea the kept one; false when there is none.
    // Regions never overlap, so a kept region holding ea is the one a
    // lookup would find.
    bool Cover(Address ea)
    {
        if (m_region && ea - m_start < m_size)
            return true;
        const auto& mapping = m_context->GetMappingPtr();
        const auto& file = m_context->GetFile();
        m_region = mapping && file ? mapping->GetRegion(ea) : nullptr;
        if (!m_region)
            return false;
        m_start = m_region->GetStart();
        m_size = m_region->GetSize();
        // The file bytes behind the region's start, cut at the file's end.
        const std::uint64_t offset = m_region->GetOffset();
        m_held = offset < file->GetSize() ? std::min(m_region->GetFileSize(), file->GetSize() - offset) : 0;
        // A file that cannot give the run whole is read through ReadAt.
        m_bytes = m_held ? file->Read(offset, m_held) : nullptr;
        return true;
    }

    struct VaRange {
        std::uint64_t va = 0;
        std::uint64_t size = 0;
        Address start = 0;
    };
    void MakeRanges()
    {
        m_rangesMade = true;
        if (const auto& mapping = m_context->GetMappingPtr())
            for (const auto& [start, region] : mapping->GetElements())
                if (region.HasVirtualRange())
                    m_ranges.push_back({region.GetVa(), region.GetSize(), region.GetStart()});
    }

    const CodeContext* m_context;
    std::vector<VaRange> m_ranges; // the regions with virtual addresses, in address order
    bool m_rangesMade = false;
    const Region* m_region = nullptr;
    Address m_start = 0;
    std::uint64_t m_size = 0;
    std::uint64_t m_held = 0; // file bytes from m_start on
    const std::uint8_t* m_bytes = nullptr;
    std::uint8_t m_buffer[16];
};

// Whether the file's instructions are stored most significant byte first:
// the file's byte order, except for AArch64 (whose instructions are always
// little-endian) and the ARM images of the BE8 kind.
bool InstructionsAreBigEndian(const FileType& type);
// Whether the file is 32-bit SPARC code of the V8+ kind (ELF machine 18),
// which may use V9 instructions.
bool IsSparcV8Plus(const FileType& type);

std::shared_ptr<CodeContext> MakeX86Context(bool is64);
// The jump-table reader of x86 and x86-64 code (jumptables.cpp).
bool FindX86JumpTable(bool is64, const std::vector<RunInstruction>& run, std::uint64_t gotVa, JumpTable& table);
// Null for an architecture capstone does not decode, or when the library
// cannot be loaded (NoDecoderText then says why).
std::shared_ptr<CodeContext> MakeCapstoneContext(int architecture, bool bigEndian, bool sparcV9 = false);
// The log text of code that no decoder reads: with the reason when the
// decoder's library could not be loaded.
std::string NoDecoderText(int architecture);

// Numbers as the tokenizers print them.
std::wstring FormatNumber(std::uint64_t value, bool hex);
std::wstring FormatSigned(std::int64_t value, bool hex);

} // namespace zefra
