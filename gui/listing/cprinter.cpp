#include "gui/listing/cprinter.h"

#include "engine/code/decompiler.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/user.h"
#include "engine/data/constants.h"
#include "gui/listing/asmprinter.h"
#include "gui/app/events.h"
#include "gui/listing/tokenstyles.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/theme.h"

#include <wx/confbase.h>

#include <array>
#include <tuple>

namespace {

using Kind = zefra::DecompiledToken::Kind;

// Style kind of each token kind of the decompiler (the comment kind has a
// markup of its own, the end of line none).
constexpr std::array<std::uint8_t, 14> kTokenStyle = {
    CPrettyPrinter::S_ERROR,     // error
    CPrettyPrinter::S_SEPARATOR, // end of line (not printed)
    CPrettyPrinter::S_SEPARATOR, // separator
    CPrettyPrinter::S_VARIABLE,  // variable
    CPrettyPrinter::S_ADDRESS,   // address
    CPrettyPrinter::S_NUMBER,    // number
    CPrettyPrinter::S_LABEL,     // label
    CPrettyPrinter::S_OPERATOR,  // operator
    CPrettyPrinter::S_BRACKET,   // opening bracket
    CPrettyPrinter::S_BRACKET,   // closing bracket
    CPrettyPrinter::S_KEYWORD,   // keyword
    CPrettyPrinter::S_TYPE,      // type
    CPrettyPrinter::S_SYMBOL,    // symbol
    CPrettyPrinter::S_COMMENT,   // comment (printed in "c-comment")
};

} // namespace

CPrettyPrinter::CPrettyPrinter(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* hub)
    : PrettyPrinterBase(editor, std::move(analysis), hub)
{
    if (m_analysis) {
        zefra::Analysis& a = *m_analysis;
        m_symbols = a.GetOrCreate<zefra::Symbols>();
        m_functions = a.GetOrCreate<zefra::Functions>();
        m_constants = a.GetOrCreate<zefra::Constants>();
        m_strings = a.GetOrCreate<zefra::Strings>();
        m_structures = a.GetOrCreate<zefra::FileStructure>();
        m_mapping = a.GetMapping();
    }
    Connect(true);
}

void CPrettyPrinter::ApplyStyles(const Theme& theme, wxConfigBase* config)
{
    std::tie(m_comment, m_normal) = AddTextMarkups(theme, "c");
    for (unsigned k = 0; k < S_COUNT; ++k) {
        const TokenKind& kind = CTokenKinds[k];
        const int v = config ? ReadTokenStyle(*config, CTokenKey(kind), kind.def) : kind.def;
        const int bold = k == S_KEYWORD || k == S_LABEL || k == S_STRING ? 1 : 0;
        const MarkupStyle normal(TokenColour(theme, v), wxNullColour, wxNullColour, bold);
        MarkupStyle hover = normal;
        std::uint8_t flags = bml::Selectable;
        // The lit look of a link takes palette entry v read as unsigned, so
        // -1 lights in the palette's last entry of eight.
        const unsigned entry = static_cast<unsigned>(v);
        const MarkupStyle lit(theme.GetPaletteBorder(entry), theme.GetPaletteBackground(entry), wxNullColour, bold);
        switch (k) {
        case S_SYMBOL:
        case S_VARIABLE:
        case S_ADDRESS:
        case S_LABEL:
        case S_STRING:
            hover = lit;
            flags |= bml::Link | bml::Hover | bml::ContextMenu;
            break;
        case S_PURE_VIRTUAL:
            // No bytes in the file: nothing to go to.
            hover = lit;
            flags |= bml::Hover | bml::ContextMenu;
            break;
        default:
            break;
        }
        m_styles[k] = m_editor.AddMarkup(normal, hover, flags, wxString::Format("c-style%u", k));
    }
}

void CPrettyPrinter::Refresh(std::uint32_t tag)
{
    Retake(tag, m_symbols, m_mapping, m_functions, m_constants, m_strings, m_structures);
}

void CPrettyPrinter::PrintToken(const zefra::DecompiledToken& token, std::uint64_t value)
{
    const int kind = token.kind >= 0 && token.kind < int(kTokenStyle.size()) ? token.kind : Kind::ERROR;
    if (kind == Kind::END_OF_LINE)
        return;
    std::uint8_t m = kind == Kind::COMMENT ? m_comment : GetStyle(kTokenStyle[std::size_t(kind)]);
    wxString t(token.text);

    // Variables carry no address (value 0); a symbol without one keeps its
    // name. Address 0 of a file mapped from 0 must not make every variable
    // a link to the file's first byte.
    const bool resolve = kind == Kind::ADDRESS || kind == Kind::NUMBER || kind == Kind::LABEL ||
                         ((kind == Kind::VARIABLE || kind == Kind::SYMBOL) && token.value != 0);
    if (resolve) {
        const zefra::Address a = m_mapping ? m_mapping->Va2Ea(token.value) : zefra::kNoAddress;
        const bool mapped = a != zefra::kNoAddress;
        const zefra::Function* function = mapped && m_functions ? m_functions->FindContaining(a) : nullptr;
        if (const zefra::UserLabel* label = mapped ? UserLabelAt(a) : nullptr) {
            t = label->GetName();
            m = GetStyle(S_LABEL);
        } else if (function && function->GetStart() == a) {
            t = function->GetName();
            m = GetStyle(S_LABEL);
        } else if (!t.empty() && !(t.GetChar(0) >= '0' && t.GetChar(0) <= '9')) {
            // A name the decompiler gave stays.
        } else if (const zefra::Symbol* symbol =
                       mapped && a != 0 && m_symbols ? m_symbols->GetSymbolContaining(a) : nullptr) {
            t = NameWithin(*symbol, a);
            m = GetStyle(S_ADDRESS);
        } else {
            wxString text;
            if (mapped && m_strings && StringTextAt(*m_strings, a, text)) {
                t = text;
                m = GetStyle(S_STRING);
            } else if (mapped && token.value > 0xFFFF && m_structures && FieldNameAt(*m_structures, a, text)) {
                t = text;
                m = GetStyle(S_LABEL);
            }
        }
        if (mapped && kind != Kind::LABEL)
            m = GetStyle(S_ADDRESS);
        if (mapped && m == GetStyle(S_ADDRESS) && m_mapping->Ea2Off(a) == zefra::kNoAddress)
            m = GetStyle(S_PURE_VIRTUAL);
    }
    m_editor.AppendText(t, m, value);
    if (kind == Kind::NUMBER)
        AppendConstantComment(token.value, value);
}

void CPrettyPrinter::AppendConstantComment(std::uint64_t number, std::uint64_t value)
{
    if (number >= 0x20 && number <= 0x7E) {
        m_editor.AppendText(" /* ", m_comment, 0);
        m_editor.AppendText(wxString::Format("'%c'", char(number & 0xFF)), GetStyle(S_STRING), value);
        m_editor.AppendText(" */", m_comment, 0);
        return;
    }
    if (!m_constants || !m_constants->GetScanner())
        return;
    // The number's eight bytes in both byte orders.
    std::uint8_t bytes[16];
    for (unsigned i = 0; i < 8; ++i) {
        bytes[i] = std::uint8_t(number >> (8 * i));
        bytes[15 - i] = bytes[i];
    }
    const std::optional<zefra::SigMatch> match = m_constants->GetScanner()->Match(bytes, sizeof bytes);
    if (!match || !match->flag)
        return;
    m_editor.AppendText(" /* ", m_comment, 0);
    m_editor.AppendText(wxString(match->name), GetStyle(S_NUMBER), value);
    m_editor.AppendText(" */", m_comment, 0);
}
