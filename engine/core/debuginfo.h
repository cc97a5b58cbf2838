// Debug-information records and function prototypes: located, named and
// categorised notes that can write themselves to XML. The workspace builds a
// DebugFunction when the user forces a function start.
#pragma once

#include "engine/core/annotation.h"

#include <string>
#include <vector>

namespace zefra {

enum class Visbility : std::uint8_t { Default, Public, Protected, Private };
enum class CallingConvention : std::uint8_t { Unknown, Cdecl, Stdcall, Fastcall, Thiscall, Vectorcall, SysV, Win64 };

// A type by name, with an engine-defined 64-bit value (its size in bytes).
class Type : public Serialisable {
public:
    Type() = default;
    Type(std::wstring name, std::uint64_t value) : name(std::move(name)), value(value) {}
    bool ToXml(XmlNode& node) const override;
    bool FromXml(const XmlNode& node) override;

    std::wstring name;
    std::uint64_t value = 0;
};

struct FunctionParameter {
    Type type;
    std::wstring name;
};

// A text kept with one byte a character when it is ASCII (most function
// names), else with its wide characters as given; Get gives back exactly the
// text it was made from.
class CompactText {
public:
    CompactText() = default;
    CompactText(const std::wstring& text);
    std::wstring Get() const;
    // The characters [from, from + count) of the text, clipped to it.
    std::wstring Get(std::size_t from, std::size_t count) const;
    // The length in characters.
    std::size_t size() const;
    bool empty() const { return m_bytes.empty(); }

private:
    std::string m_bytes; // the ASCII text, or kWide and then the wchar_t bytes
};

class FunctionPrototype {
public:
    FunctionPrototype() = default;
    FunctionPrototype(std::wstring name, std::wstring module, std::vector<FunctionParameter> parameters,
                      Type returnType, std::vector<std::wstring> texts, bool isVariadic, bool isNoReturn,
                      bool isStatic, Visbility visibility, CallingConvention convention);

    virtual bool ToXml(XmlNode& node) const;
    virtual bool FromXml(const XmlNode& node);
    virtual ~FunctionPrototype() = default;
    virtual std::wstring GetPrototypeName() const { return m_name.Get(); }
    // The module (or namespace) the function belongs to; '.' between levels.
    virtual std::wstring GetModule() const { return m_module.Get(); }
    // "module.name", or the name alone without a module.
    virtual std::wstring GetFullName() const;
    // "ret name(type a, type b, ...)"; with the flag, the calling convention too.
    std::wstring GetFullSig(bool withConvention) const;

    const std::vector<FunctionParameter>& GetParameters() const { return m_parameters; }
    const Type& GetReturnType() const { return m_returnType; }

protected:
    // Kept for every function of the file: one byte a character.
    CompactText m_name;
    CompactText m_module;
    Type m_returnType;
    std::vector<FunctionParameter> m_parameters;
    std::vector<std::wstring> m_texts;
    bool m_isVariadic = false;
    bool m_isNoReturn = false;
    bool m_isStatic = false;
    Visbility m_visibility = Visbility::Default;
    CallingConvention m_convention = CallingConvention::Unknown;
};

class DebugElement : public LocalizedNote, public CategorizedNote, public NamedNote, public Serialisable {
public:
    DebugElement() = default;
    DebugElement(Address start, std::uint64_t size, int category, std::wstring name)
        : LocalizedNote(start, size), CategorizedNote(category), m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }
    void SetName(std::wstring name) { m_name = std::move(name); }

protected:
    std::wstring m_name;
};

class DebugFunction : public DebugElement, public FunctionPrototype {
public:
    DebugFunction() = default;
    DebugFunction(Address start, std::uint64_t size, std::wstring name, FunctionPrototype prototype)
        : DebugElement(start, size, static_cast<int>(NoteCategory::DEBUG), std::move(name)),
          FunctionPrototype(std::move(prototype)) {}

    bool ToXml(XmlNode& node) const override;
    bool FromXml(const XmlNode& node) override;

    std::int64_t frameSize = 0;
    std::wstring comment;
    std::int64_t flags = 0;
};

} // namespace zefra
