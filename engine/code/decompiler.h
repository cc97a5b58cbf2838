// Decompiled code ('DCMP'). The component is one of two kinds, told apart by
// dynamic type:
// - FunctionDecompiler, for programs: turns one function's machine code into
//   C-like source, as a list of tokens, when asked (decompilation runs on the
//   caller's thread, one function at a time);
// - TextDecompiler, for scripts and other text: the file's text, decoded,
//   and the name of its language.
// A file that is neither text nor code gets no 'DCMP' component.
#pragma once

#include "engine/core/annotation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {

class Function;

// One token of decompiled source.
struct DecompiledToken {
    enum Kind : std::int32_t {
        ERROR = 0,
        END_OF_LINE = 1,
        SEPARATOR = 2,   // ";", ",", blanks and indentation
        VARIABLE = 3,    // a local variable, register or parameter (its raw name)
        ADDRESS = 4,     // an address of the file (value: the virtual address)
        NUMBER = 5,      // a constant (value: the number)
        LABEL = 6,       // a jump target inside the function (value: its virtual address)
        OPERATOR = 7,
        BRACKET_OPEN = 8,
        BRACKET_CLOSE = 9,
        KEYWORD = 10,
        TYPE = 11,
        SYMBOL = 12,     // a named thing (an import); value: its virtual address or 0
        COMMENT = 13,
    };

    std::int32_t kind = ERROR;
    std::wstring text;
    std::uint64_t value = 0;
    // Analysis address of the instruction the token comes from; kNoAddress
    // for tokens that belong to no instruction (blanks, declarations).
    Address address = kNoAddress;
};

class Decompiler : public Annotation {
    ZEFRA_COMPONENT(Decompiler, "DCMP")
public:
    explicit Decompiler(Analysis& analysis) : Annotation(analysis) {}
    // Built by the registered computation (see RegisterDecompilerComputation).
    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override;
    iterator begin() const override { return {}; }
    iterator end() const override { return {}; }
    iterator find_or_next(Address) const override { return {}; }
    iterator find_or_previous(Address) const override { return {}; }
};

class FunctionDecompiler : public Decompiler {
public:
    // Takes the decompiler options of the analysis ("decomp_no_cast") as
    // they are now.
    explicit FunctionDecompiler(Analysis& analysis);
    std::string GetTypeName() const override { return "FunctionDecompiler"; }

    // Decompiles the function into `tokens` (replaced). False when it cannot
    // be decompiled; the reason is logged under 'DCMP'. Never throws; safe
    // on any thread.
    bool Decompile(const Function& function, std::vector<DecompiledToken>& tokens) const;
    // The same for the function starting at an analysis address.
    bool Decompile(Address functionStart, std::vector<DecompiledToken>& tokens) const;

    bool HidesCasts() const { return m_noCast; }

    // Bounds on what one function may make the decompiler do.
    static constexpr std::size_t kMaxBlocks = 20000;
    static constexpr std::size_t kMaxInstructions = 200000;

private:
    std::shared_ptr<Analysis> LockAnalysis() const;

    Analysis* m_analysis;
    std::weak_ptr<Analysis> m_owner; // set when the analysis is shared-owned
    bool m_shared = false;
    bool m_noCast = false;
};

class TextDecompiler : public Decompiler {
public:
    TextDecompiler(Analysis& analysis, std::wstring text, std::string language)
        : Decompiler(analysis), m_text(std::move(text)), m_language(std::move(language)) {}
    std::string GetTypeName() const override { return "TextDecompiler"; }
    const std::wstring& GetText() const { return m_text; }
    // One of the language names of the source view ("Python", "Bash", ...),
    // empty for plain text.
    const std::string& GetLanguage() const { return m_language; }

    // The languages a text can be given, in the source view's order.
    static const std::vector<std::string>& GetLanguageNames();
    // Decodes text bytes: UTF-8 (with or without byte-order mark), UTF-16
    // with a byte-order mark; bytes that are no valid UTF-8 are taken one
    // character each (Latin-1).
    static std::wstring DecodeText(const std::uint8_t* bytes, std::size_t length);
    // The language of a text, from its first line, its file name's extension
    // and its content; empty when none is recognised.
    static std::string DetectLanguage(const std::wstring& text, const std::wstring& fileName);

    // Bytes of a file that are decoded; the rest is left out (and logged).
    static constexpr std::size_t kMaxTextBytes = 32u << 20;

private:
    std::wstring m_text;
    std::string m_language;
};

// Registers the 'DCMP' computation (called once with the builtin ones).
void RegisterDecompilerComputation();

} // namespace zefra
