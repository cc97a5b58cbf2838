// The decoder behind 'ASMB' and 'CFG' (engine internal): one per run, shared
// by the components of that run and pointed at by their instructions.
#pragma once

#include "engine/code/instruction.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class File;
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
    bool padding = false;     // nop / int3 filler
    std::uint64_t target = ~std::uint64_t{0};       // direct branch target (VA)
    std::uint64_t firstOperand = ~std::uint64_t{0}; // first operand's address (VA)
    // Memory read through an absolute or rip-relative address (VA); for
    // indirect jumps and calls, the table or slot they read.
    std::uint64_t memoryAddress = ~std::uint64_t{0};
    std::uint8_t memorySize = 0;
    // Immediates and displacements that may be addresses (VA).
    std::uint64_t values[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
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

    // A decoder for the architecture (engine number); null when none.
    static std::shared_ptr<CodeContext> Create(int architecture, std::shared_ptr<File> file,
                                               std::shared_ptr<const MappingAnnotation> mapping);

    virtual int GetArchitecture() const = 0;
    virtual unsigned GetPointerWidth() const = 0;
    // Longest instruction of the architecture.
    virtual unsigned GetMaxLength() const = 0;
    // Smallest step between instruction starts (1 on x86, 2 or 4 elsewhere).
    virtual unsigned GetAlignment() const = 0;
    // Decodes one instruction from n bytes at virtual address va.
    virtual bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, DecodedInstruction& out) const = 0;
    virtual void Tokenize(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool hex,
                          std::vector<Instruction::InstructionToken>& tokens) const = 0;
    virtual void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                               std::vector<OperandReference>& refs) const = 0;
    virtual bool GetEncodingParts(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                                  std::vector<Instruction::EncodingPart>& parts) const = 0;
    virtual bool GetDetails(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                            std::vector<std::pair<std::string, std::string>>& details) const = 0;

    // The instruction's bytes read from the file into buf (at most max);
    // the count read (0 when the address has no file bytes).
    std::size_t ReadAt(Address ea, std::uint8_t* buf, std::size_t max) const;
    std::uint64_t Ea2Va(Address ea) const;
    Address Va2Ea(std::uint64_t va) const;
    const MappingAnnotation& GetMapping() const { return *m_mapping; }
    const std::shared_ptr<const MappingAnnotation>& GetMappingPtr() const { return m_mapping; }
    const std::shared_ptr<File>& GetFile() const { return m_file; }

protected:
    std::shared_ptr<File> m_file;
    std::shared_ptr<const MappingAnnotation> m_mapping;
};

std::shared_ptr<CodeContext> MakeX86Context(bool is64);
std::shared_ptr<CodeContext> MakeCapstoneContext(int architecture, bool bigEndian);

// Numbers as the tokenizers print them.
std::wstring FormatNumber(std::uint64_t value, bool hex);
std::wstring FormatSigned(std::int64_t value, bool hex);

} // namespace zefra
