// Component types of the code analyses that have no header of their own:
// symbols ('SYMS'), cross references ('XREF') and exception scopes
// ('EXCP'). Instructions ('ASMB') are in assembly.h, control flow and
// functions in cfg.h, decompiled code ('DCMP') in decompiler.h.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/debuginfo.h"
#include "engine/core/multiannotation.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zefra {

// ---- symbols ('SYMS') -------------------------------------------------------

class Symbol : public LocalizedNote, public NamedNote {
public:
    enum Type : std::uint8_t { LABEL, IMPORT, EXPORT, ENTRY_POINT, FUNCTION, VARIABLE, TYPEDEF, INTERNAL };
    Symbol() = default;
    Symbol(Address start, std::uint64_t size, Type type, std::wstring name, std::wstring fullName);
    std::wstring GetName() const override { return m_text.Get(m_nameStart, std::wstring::npos); }
    bool HasName() const override { return m_nameStart < m_text.size(); }
    std::wstring GetFullName() const { return m_text.Get(0, m_fullLength); }
    Type GetType() const { return m_type; }

    // The address of the table record that defines the symbol (an export
    // address table slot, a symbol-table entry, ...); kNoAddress when the
    // record is not mapped or there is none.
    Address record = kNoAddress;
    // 32-bit ARM code in the Thumb state: the file gave the address with its
    // low bit set (the start shown is the address without it).
    bool thumb = false;

private:
    Type m_type = LABEL;
    // The names, kept for the whole analysis with one byte a character
    // when ASCII: the full name, and after it the name when the name is not
    // the full name's end (after the module's "module."); the name starts
    // at m_nameStart.
    std::uint32_t m_nameStart = 0;
    std::uint32_t m_fullLength = 0;
    CompactText m_text;
};

// The symbols of the file's format (symbols.cpp): entry points, exports,
// imports (at their import slots, and at the call stubs that jump through
// them), symbol tables and debug names, C++ names demangled.
class Symbols : public MultiAnnotation {
    ZEFRA_COMPONENT(Symbols, "SYMS")
public:
    Symbols() = default;
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("FTYP"), MakeTag("MAPP")}; }
    // Adds a symbol (while computing; tests build sets by hand).
    void Add(const Symbol& symbol);
    void Add(Symbol&& symbol);
    void Add(std::shared_ptr<const Symbol> symbol);
    // The symbols starting exactly at the address, in stored order.
    std::vector<const Symbol*> GetSymbolsAt(Address a) const;
    // A symbol whose range holds the address, or null.
    const Symbol* GetSymbolContaining(Address a) const;

private:
    // The symbols added by value: a deque keeps each in place as it grows,
    // with no allocation of its own per symbol.
    std::deque<Symbol> m_symbols;
};

// ---- cross references ('XREF') --------------------------------------------------

// Who refers to each address (xrefs.cpp): one element per referenced
// address, its references by kind (0 code, 1 data, 2 symbol, 3 structure)
// and then by referring address.
class CrossReference : public MapAnnotation<References, FlatMap<References>> {
    ZEFRA_COMPONENT(CrossReference, "XREF")
public:
    explicit CrossReference(Analysis& analysis) : MapAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override
    {
        return {MakeTag("MAPP"), MakeTag("CFG"), MakeTag("SYMS"), MakeTag("FSTC")};
    }

private:
    // The lists of the elements, one array a range of targets, of 8 bytes
    // a reference where every referring address of the range fits in 32
    // bits: the elements read theirs in place (References::Borrowed).
    std::vector<std::vector<Reference>> m_lists;
    std::vector<std::vector<NarrowReference>> m_narrowLists;
};

// ---- exception scopes ('EXCP') --------------------------------------------------

class TryBlock : public LocalizedNote {
public:
    struct ExceptionHandler {
        int kind = 0; // 0 catch, 1 finally, 2 filter
        std::wstring typeName;
        Address tryStart = 0;
        std::uint64_t trySize = 0;
        // Where control goes when the handler runs: the code after a catch
        // or filter (the __except block), the funclet of a finally;
        // kNoAddress when the file names no mapped address.
        Address target = kNoAddress;
    };
    TryBlock() = default;
    TryBlock(Address start, std::uint64_t size) : LocalizedNote(start, size) {}
    std::vector<ExceptionHandler> handlers;
};

// Try blocks of the exception data of x64 PE files (exceptions.cpp): the
// scope tables of C structured exception handling, by start address. The
// control-flow analysis gives every block of a try block an EXCEPTION edge
// to each handler's target.
class Exceptions : public SequentialAnnotation<TryBlock> {
    ZEFRA_COMPONENT(Exceptions, "EXCP")
public:
    explicit Exceptions(Analysis& analysis) : SequentialAnnotation(analysis) {}
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override
    {
        return {MakeTag("FTYP"), MakeTag("MAPP"), MakeTag("SYMS")};
    }
    // The handlers of the try blocks holding the address.
    std::vector<TryBlock::ExceptionHandler> FindHandlers(Address a) const;
};

} // namespace zefra
