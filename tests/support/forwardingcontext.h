// A decoder that hands every call to another one: tests derive from it to
// change one answer (extra references, odd encoding parts) and keep the
// rest of the real decoder.
#pragma once

#include "engine/code/codecontext.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Since the methods are virtual, a derived class overrides just the one whose answer it changes,
// and can call this class's version to start from the real result. The change reaches only callers
// that go through this object: the wrapped decoder's calls to its own methods stay inside it, so
// an overridden Decode does not alter what the forwarded Tokenize yields.
class ForwardingContext : public zefra::CodeContext
{
public:
    explicit ForwardingContext(std::shared_ptr<zefra::CodeContext> inner) : m_inner(std::move(inner))
    {
        // Read through m_inner, because inner has been moved from and is null by now; the decoder
        // passed in must not be null. These inherited fields are filled once here, and nothing in
        // this class refreshes them later.
        m_file = m_inner->GetFile();
        m_mapping = m_inner->GetMappingPtr();
    }
    int GetArchitecture() const override { return m_inner->GetArchitecture(); }
    unsigned GetPointerWidth() const override { return m_inner->GetPointerWidth(); }
    unsigned GetMaxLength() const override { return m_inner->GetMaxLength(); }
    unsigned GetAlignment() const override { return m_inner->GetAlignment(); }
    bool Decode(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, zefra::DecodedInstruction& out,
                std::uint8_t itState) const override
    {
        return m_inner->Decode(bytes, n, va, out, itState);
    }
    void Tokenize(const std::uint8_t* bytes, std::size_t n, std::uint64_t va, bool hex,
                  std::vector<zefra::Instruction::InstructionToken>& tokens, std::uint8_t itState) const override
    {
        m_inner->Tokenize(bytes, n, va, hex, tokens, itState);
    }
    void GetReferences(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                       std::vector<zefra::OperandReference>& refs, std::uint8_t itState) const override
    {
        m_inner->GetReferences(bytes, n, va, refs, itState);
    }
    bool GetEncodingParts(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                          std::vector<zefra::Instruction::EncodingPart>& parts, std::uint8_t itState) const override
    {
        return m_inner->GetEncodingParts(bytes, n, va, parts, itState);
    }
    bool GetDetails(const std::uint8_t* bytes, std::size_t n, std::uint64_t va,
                    std::vector<std::pair<std::string, std::string>>& details, std::uint8_t itState) const override
    {
        return m_inner->GetDetails(bytes, n, va, details, itState);
    }

private:
    // Shared ownership keeps the wrapped decoder alive for as long as this object.
    std::shared_ptr<zefra::CodeContext> m_inner;
};

} // namespace testsupport
