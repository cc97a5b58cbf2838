// Prints the tokens of decompiled source into a markup document, one text
// element per token, in the markup of the token's kind: the look of the
// decompiled-source view. Numbers and addresses of the file become names
// (functions, symbols, strings, structure fields), addresses without file
// bytes are set apart, and printable characters and recognised constants get
// a short comment after the number.
#pragma once

#include "gui/listing/printerbase.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>

namespace zefra {
class Analysis;
class Constants;
class FileStructure;
class Functions;
class MappingAnnotation;
class Strings;
class Symbols;
struct DecompiledToken;
} // namespace zefra

class CPrettyPrinter : public PrettyPrinterBase
{
public:
    /// Style kinds (the 14 kinds of "GUI/C/%s").
    enum Style {
        S_KEYWORD, S_SEPARATOR, S_OPERATOR, S_COMMENT, S_SYMBOL, S_VARIABLE, S_ADDRESS, S_PURE_VIRTUAL,
        S_LABEL, S_NUMBER, S_BRACKET, S_STRING, S_TYPE, S_ERROR, S_COUNT
    };

    /// `hub` may be null (no theme or annotation events then; the colours
    /// come from the toolkit host's theme and settings).
    CPrettyPrinter(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* hub);

    /// Appends `token` to the editor's current line. Its element carries
    /// `value` (the view passes the token's index), and so does the quoted
    /// character or constant name after a number, so that handlers reading
    /// an element's value find the token it belongs to; the comment
    /// delimiters carry 0. An end of line writes nothing.
    void PrintToken(const zefra::DecompiledToken& token, std::uint64_t value);

    void Refresh(std::uint32_t tag) override;

    std::uint8_t GetStyle(unsigned kind) const { return kind < S_COUNT ? m_styles[kind] : 0; }
    std::uint8_t GetCommentMarkup() const { return m_comment; }
    std::uint8_t GetNormalMarkup() const { return m_normal; }

private:
    /// The 16 markups.
    void ApplyStyles(const Theme& theme, wxConfigBase* config) override;
    void AppendConstantComment(std::uint64_t number, std::uint64_t value);

    std::uint8_t m_styles[S_COUNT] = {};
    std::uint8_t m_normal = 0, m_comment = 0;

    std::shared_ptr<const zefra::Symbols> m_symbols;
    std::shared_ptr<const zefra::MappingAnnotation> m_mapping;
    std::shared_ptr<const zefra::Functions> m_functions;
    std::shared_ptr<const zefra::Constants> m_constants;
    std::shared_ptr<const zefra::Strings> m_strings;
    std::shared_ptr<const zefra::FileStructure> m_structures;
};
