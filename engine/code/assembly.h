// Decoded instructions ('ASMB'): every instruction the code analysis found,
// in address order, and the data items between them. The instructions
// themselves are described in instruction.h.
#pragma once

#include "engine/code/instruction.h"
#include "engine/core/annotation.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace zefra {

class Analysis;
class MappingAnnotation;
class SelectedRange;

// 'ASMB': the instructions of the control-flow analysis (or, without it, a
// linear decode of the executable regions), iterated together with data
// items that fill the gaps (up to 8 bytes each; one item for a gap without
// file bytes). Data items are made by the iterator: a pointer to one is valid
// until the iterator moves.
class Assembly : public Annotation {
    ZEFRA_COMPONENT(Assembly, "ASMB")
public:
    explicit Assembly(Analysis& analysis);
    ~Assembly() override;
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;

    iterator begin() const override;
    iterator end() const override;
    iterator find_or_next(Address a) const override;
    // The item find_or_next(a) gives when it starts at a, else the item
    // before it (the end before the first item).
    iterator find_or_previous(Address a) const override;
    // The item (instruction or data item) containing a, else the end.
    iterator find(Address a) const override;
    // Decoded instructions only (no data items).
    std::size_t size() const override { return m_instructions ? m_instructions->size() : 0; }

    // Start of the instruction holding the address, or kNoAddress.
    Address GetInstructionStart(Address a) const;
    // The decoded instruction holding / starting at the address, or null.
    FoundInstruction FindInstruction(Address a) const;
    FoundInstruction GetInstructionAt(Address a) const;
    // Index of the first instruction that ends after a.
    std::size_t LowerBound(Address a) const;
    const InstructionList& GetInstructions() const;
    unsigned GetPointerWidth() const { return m_pointerWidth; }
    int GetArchitecture() const { return m_architecture; }
    const std::shared_ptr<const CodeContext>& GetContext() const { return m_context; }
    const std::shared_ptr<const InstructionList>& GetInstructionList() const { return m_instructions; }
    // One no-operation instruction of the code's architecture, as the file
    // stores it; empty when the code has no decoder.
    std::vector<std::uint8_t> GetNopPattern() const;

    // Internal: shares the list and context of the control-flow analysis.
    void Adopt(std::shared_ptr<const CodeContext> context, std::shared_ptr<const InstructionList> list);

private:
    friend class AssemblyIterator;
    std::shared_ptr<const CodeContext> m_context;
    std::shared_ptr<const InstructionList> m_instructions;
    std::shared_ptr<const MappingAnnotation> m_mapping;
    unsigned m_pointerWidth = 4;
    int m_architecture = 0;
};

// Replaces the mask of `range` with one made from the encoding parts of the
// decoded instructions it covers: the bytes of each part whose role is in
// `roles` (Instruction::EncodingRole bits) lose what varies (a register
// part the half-bytes naming registers, the others the whole byte); every
// other byte, data between instructions included, is kept.
void ApplyMagicMask(const Assembly& assembly, SelectedRange& range, unsigned roles);

} // namespace zefra
