/*
 * Prints decoded instructions as coloured text runs in a markup document, putting names in place
 * of operand values where the analysis knows one. The constructor takes the analysis components,
 * and ApplyStyles fills the tables of markup ids that the printing methods pick from, so it has to
 * run before anything is printed. PrintInstruction splits an instruction into tokens, asks
 * PrintAddress to name the operands and lets AppendImmediateComment add a remark to some of those
 * left unnamed. The width of the appended text is summed along the way and returned.
 */
#include "gui/listing/asmprinter.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
#include "gui/app/events.h"
#include "gui/listing/tokenstyles.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/theme.h"

#include <wx/confbase.h>

#include <tuple>

namespace {

// Style kind of each engine token kind.
constexpr std::uint8_t kTokenStyle[16] = {
    AsmPrettyPrinter::S_ERROR,     // error
    AsmPrettyPrinter::S_SEPARATOR, // separator
    AsmPrettyPrinter::S_OPERATOR,  // operator
    AsmPrettyPrinter::S_BRACKET,   // [
    AsmPrettyPrinter::S_BRACKET,   // ]
    AsmPrettyPrinter::S_PREFIX,    // prefix
    AsmPrettyPrinter::S_MNEMONIC,  // mnemonic
    AsmPrettyPrinter::S_REGISTER,  // register
    AsmPrettyPrinter::S_ADDRESS,   // address operand
    AsmPrettyPrinter::S_NUMBER,    // number that may be an address
    AsmPrettyPrinter::S_NUMBER,    // number
    AsmPrettyPrinter::S_NUMBER,    // immediate
    AsmPrettyPrinter::S_CAST,      // cast
    AsmPrettyPrinter::S_SYMBOL,    // symbol
    AsmPrettyPrinter::S_MNEMONIC,  // decorator
    AsmPrettyPrinter::S_PREFIX,    // segment
};

// Shorter mnemonics are padded to this many cells so that operands start in one column: "mov" gets
// 9 blanks. One of 12 characters or more gets none.
constexpr std::size_t kMnemonicCells = 12;

// Instruction types whose immediate after a separator may carry a
// character or constant comment.
bool TakesImmediateComment(std::uint8_t type)
{
    switch (type) {
    case zefra::INSN_MOVE:
    case zefra::INSN_PUSH:
    case zefra::INSN_COMPARE:
    case zefra::INSN_ADD:
    case zefra::INSN_SUB:
    case zefra::INSN_MUL:
    case zefra::INSN_DIV:
        return true;
    default:
        return false;
    }
}

// Takes bytes from the low end of v and pushes them into r, so the first one taken ends on top:
// 0x11223344 with size 4 goes through 0x44, 0x4433 and 0x443322 to 0x44332211. Bytes above `size`
// are dropped.
std::uint64_t ByteSwap(std::uint64_t v, unsigned size)
{
    std::uint64_t r = 0;
    for (unsigned i = 0; i < size; ++i)
        r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
}
} // namespace

// Matches only an address that is itself a key of the string index, so a pointer into the middle
// of a string finds nothing. `text` is left untouched on failure.
bool StringTextAt(const zefra::Strings& strings, std::uint64_t address, wxString& text)
{
    const auto& index = strings.GetIndex();
    auto it = index.find(address);
    if (it == index.end())
        return false;
    const auto* str = static_cast<const zefra::String*>(it->second);
    const std::wstring shown = str->GetDisplayText(64, L"..", ASCII_CHARSET_DECODED);
    // Encoding and decoding both use UTF-8; changing one side alone would garble text outside
    // ASCII.
    text = wxString::FromUTF8(CstringEscape(wxString(shown).ToStdString(wxConvUTF8)));
    return true;
}

// Names the innermost structure element that starts exactly at `address`. An address inside an
// element but past its first byte gets no name, and `name` then stays as it was.
bool FieldNameAt(const zefra::FileStructure& structures, std::uint64_t address, wxString& name)
{
    if (!structures.FindContaining(address))
        return false;
    std::vector<zefra::StructAccess> path = structures.FullAccess(address);
    if (!path.empty() && path.back().GetField() && path.back().GetField()->GetType() == 29)
        path.pop_back(); // a bit field names the byte that holds it
    // The pop above may have emptied the path, so emptiness is tested again before back() is used.
    if (path.empty() || path.back().GetStart() != address)
        return false;
    name = "#" + wxString(structures.GetFullPath(path.back(), true));
    return true;
}

AsmPrettyPrinter::AsmPrettyPrinter(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* hub,
                                   bool interactive, bool localLabels)
    : PrettyPrinterBase(editor, std::move(analysis), hub), m_interactive(interactive), m_localLabels(localLabels)
{
    // Without an analysis the component pointers stay empty, which is why the printing code tests
    // each one before using it.
    if (m_analysis) {
        zefra::Analysis& a = *m_analysis;
        m_symbols = a.GetOrCreate<zefra::Symbols>();
        m_cfg = a.GetOrCreate<zefra::CFG>();
        m_structures = a.GetOrCreate<zefra::FileStructure>();
        m_functions = a.GetOrCreate<zefra::Functions>();
        m_constants = a.GetOrCreate<zefra::Constants>();
        m_xrefs = a.GetOrCreate<zefra::CrossReference>();
        m_strings = a.GetOrCreate<zefra::Strings>();
        m_assembly = Present<zefra::Assembly>();
        m_mapping = a.GetMapping();
    }
    Connect(true);
}

// Registers one markup per style kind and one per highlight colour, and keeps their ids. Without a
// config each kind uses its built-in default colour.
void AsmPrettyPrinter::ApplyStyles(const Theme& theme, wxConfigBase* config)
{
    std::tie(m_comment, m_normal) = AddTextMarkups(theme, "asm");
    for (unsigned k = 0; k < S_COUNT; ++k) {
        const TokenKind& kind = AsmTokenKinds[k];
        const int v = config ? ReadTokenStyle(*config, AsmTokenKey(kind), kind.def) : kind.def;
        const bool bold = k == S_LABEL || k == S_STRING;
        const MarkupStyle normal(TokenColour(theme, v), wxNullColour, wxNullColour, bold ? 1 : 0);
        MarkupStyle hover;
        std::uint8_t flags = 0;
        // A negative v is no palette index and would turn into a huge one when cast to unsigned,
        // so such a kind gets no hover look here.
        if (m_interactive && v >= 0) {
            const MarkupStyle lit(theme.GetPaletteBorder(unsigned(v)), theme.GetPaletteBackground(unsigned(v)),
                                  wxNullColour, bold ? 1 : 0);
            switch (k) {
            case S_REGISTER:
            case S_NUMBER:
                hover = lit, flags = 0x04;
                break;
            case S_LABEL:
            case S_ADDRESS:
            case S_STRING:
                hover = lit, flags = 0x26;
                break;
            case S_PURE_VIRTUAL:
                hover = lit, flags = 0x24;
                break;
            // The hover look stays default-constructed here, while the kinds of the default case
            // repeat their normal look.
            case S_MNEMONIC:
                flags = 0x22;
                break;
            default:
                hover = normal;
                break;
            }
        }
        // Matters when v is negative: the switch was skipped then, and the mnemonic still needs
        // this flag.
        if (m_interactive && k == S_MNEMONIC)
            flags |= 0x20;
        m_styles[k] = m_editor.AddMarkup(normal, hover, flags, wxString::Format("asm-style%u", k));
    }
    // Text in the page's background colour on a palette colour, the same with and without hover.
    // HighlightGroup's result indexes this array, so a group number must stay below 8.
    for (unsigned i = 0; i < 8; ++i) {
        const MarkupStyle look(theme.GetNormalBackground(),
                               theme.GetPaletteContrast(i, theme.GetNormalBackground()), wxNullColour);
        m_highlights[i] = m_editor.AddMarkup(look, look, 0x02, wxString::Format("asm-hl%u", i));
    }
}

void AsmPrettyPrinter::Refresh(std::uint32_t tag)
{
    // These are the same members the constructor fills; a component added there belongs in this
    // list too.
    Retake(tag, m_cfg, m_strings, m_assembly, m_constants, m_structures, m_functions, m_mapping, m_symbols,
           m_xrefs);
}

bool AsmPrettyPrinter::IsValidBlock(const zefra::BasicBlock& block)
{
    return zefra::BasicBlock::IsValid(block);
}

// Returns the first enabled group that fits the instruction type, or -1 for none. The order
// decides overlaps: with both HL_XOR and HL_BOOLEAN on, a xor gets HL_XOR; with only HL_BOOLEAN
// on, it gets that one. Returns are kept out of the jump group although they are control flow.
int AsmPrettyPrinter::HighlightGroup(std::uint8_t t, bool controlFlow) const
{
    if (m_highlight[HL_JUMPS] && controlFlow && t != zefra::INSN_RET)
        return HL_JUMPS;
    if (m_highlight[HL_XOR] && t == zefra::INSN_XOR)
        return HL_XOR;
    // This and the other range tests rely on the numeric order of the instruction types; a type
    // inserted between two bounds joins the group.
    if (m_highlight[HL_ARITHMETIC] && t >= zefra::INSN_ADD && t <= zefra::INSN_SHR)
        return HL_ARITHMETIC;
    if (m_highlight[HL_BOOLEAN] && t >= zefra::INSN_XOR && t <= zefra::INSN_OR)
        return HL_BOOLEAN;
    if (m_highlight[HL_STACK] && t >= zefra::INSN_PUSH && t <= zefra::INSN_STACK)
        return HL_STACK;
    if (m_highlight[HL_FPU] && t == zefra::INSN_FPU)
        return HL_FPU;
    if (m_highlight[HL_MMX] && t == zefra::INSN_SIMD)
        return HL_MMX;
    return -1;
}

// Looks for a name for the value x and returns true when it finds one. `o` says that the token is
// an address operand, `c` that the instruction is control flow. On entry `s` and `m` hold the
// token's own text and markup, which remain unless a step replaces them. The first match wins:
// user label, function start, symbol, label inside a function, string, structure field.
bool AsmPrettyPrinter::PrintAddress(std::uint64_t x, bool o, bool c, wxString& s, std::uint8_t& m,
                                    bool& measured) const
{
    const zefra::Address a = m_mapping ? m_mapping->Va2Ea(x) : zefra::kNoAddress;
    const bool mapped = a != zefra::kNoAddress;
    // The user's label before every name of the file or the engine.
    if (const zefra::UserLabel* label = mapped ? UserLabelAt(a) : nullptr) {
        s = label->GetName();
        m = GetStyle(S_LABEL);
        measured = true;
        return true;
    }
    if (mapped && m_functions) {
        const zefra::Function* f = m_functions->FindContaining(a);
        // With an image base below 0x1000, small constants collide with real addresses. If a
        // function starts at 0x10, a call to 0x10 shows its name, but a 0x10 in a move stays a
        // number.
        if (f && f->GetStart() == a && (m_mapping->GetImageBase() >= 0x1000 || c || x >= 0x1000)) {
            s = f->GetName();
            m = GetStyle(S_LABEL);
            measured = true;
            return true;
        }
    }
    if (mapped && m_symbols) {
        const zefra::Symbol* symbol = m_symbols->GetSymbolContaining(a);
        // A jump into the middle of a named function goes to its place's own
        // label (below), not to the function's name.
        if (symbol && c && o && symbol->GetStart() != a && m_functions && m_functions->FindContaining(a))
            symbol = nullptr;
        if (symbol) {
            s = NameWithin(*symbol, a);
            // Only a plain number is recoloured; a token that arrived with another markup keeps
            // it.
            if (m == GetStyle(S_NUMBER) || m == 0)
                m = GetStyle(S_ADDRESS);
            measured = true;
            return true;
        }
    }
    // The label markup set here lasts only if the target lies in a function or is unmapped; the
    // steps below replace it for other mapped addresses.
    if (c && o) {
        m = GetStyle(S_LABEL);
        if (mapped && m_functions)
            if (const zefra::Function* f = m_functions->FindContaining(a)) {
                s = f->GetLabel(x, m_localLabels);
                return true;
            }
    }
    if (mapped && m_strings) {
        wxString text;
        if (StringTextAt(*m_strings, a, text)) {
            s = text;
            m = GetStyle(S_STRING);
            measured = true;
            return true;
        }
    }
    // Values up to 0xFFFF are not looked up as fields, so small constants stay numbers; 0x10000 is
    // the first one tried.
    if (mapped && x > 0xFFFF && m_structures) {
        wxString name;
        if (FieldNameAt(*m_structures, a, name)) {
            s = name;
            m = GetStyle(S_ADDRESS);
            return true;
        }
    }
    if (mapped) {
        m = GetStyle(S_ADDRESS);
        // The address is mapped but has no offset in the file, so it gets a look of its own.
        if (m_mapping->Ea2Off(a) == zefra::kNoAddress)
            m = GetStyle(S_PURE_VIRTUAL);
    }
    // Reached without a name. The token's own text is kept, and an address or hex number is built
    // only if there was none. Returning false lets the caller still add an immediate remark.
    if (s.empty()) {
        if (mapped && x > 0xFFFF)
            s = m_analysis->ppa(a, true, false);
        else
            s = wxString::Format("0x%llx", static_cast<unsigned long long>(x));
    }
    return false;
}

// Appends " = " and a character or constant name after an immediate, and adds the width to
// `total`. A printable character wins, so 0x41 gives " = 'A'" and the constants are not searched.
void AsmPrettyPrinter::AppendImmediateComment(const zefra::Instruction& insn, std::uint64_t, std::uint64_t value,
                                              bool dim, std::int32_t& total)
{
    const int cell = m_editor.GetCellWidth();
    auto append = [&](const wxString& text, std::uint8_t markup, std::uint64_t data) {
        m_editor.AppendText(text, markup, data, -1);
        total += std::int32_t(text.length()) * cell;
    };
    if (value >= 32 && value <= 126) {
        append(" = ", m_comment, 0);
        append(wxString::Format("'%c'", char(value)), dim ? m_comment : GetStyle(S_STRING), value);
        return;
    }
    if (!m_constants || !m_mapping)
        return;
    const zefra::Constant* constant = m_constants->FindContainingOrNext(insn.GetStart());
    // The constant has to begin before the instruction ends: for 5 bytes at 0x100, one starting at
    // 0x105 is refused.
    if (!constant || !constant->GetFlag() || constant->GetStart() >= insn.GetStart() + insn.GetSize())
        return;
    const unsigned size = unsigned(constant->GetSize());
    if (size != 4 && size != 8)
        return;
    const std::uint64_t offset = m_mapping->Ea2Off(constant->GetStart());
    if (offset == zefra::kNoAddress)
        return;
    std::uint64_t stored = 0;
    try {
        stored = m_analysis->ReadWord(offset, size);
    } catch (const std::exception&) {
        return;
    }
    // A 4-byte constant may arrive sign-extended, so 0xFFFFFFFF89ABCDEF is cut to 0x89ABCDEF
    // before comparing. The next test accepts either byte order.
    const std::uint64_t operand = size == 4 ? value & 0xFFFFFFFFu : value;
    if (operand != stored && operand != ByteSwap(stored, size))
        return;
    append(" = ", m_comment, 0);
    append(constant->GetName(), dim ? m_comment : GetStyle(S_NUMBER), value);
}

// Appends one instruction and returns the width added, 0 if it has no tokens. Mapped operand
// addresses are collected in `targets` when it is given, whether or not a name was found for them.
std::int32_t AsmPrettyPrinter::PrintInstruction(const zefra::Instruction& insn, std::uint64_t address,
                                                bool hexNumbers, std::int64_t position,
                                                std::set<std::uint64_t>* targets)
{
    m_tokens.clear();
    insn.Tokenize(m_tokens, hexNumbers);
    if (m_tokens.empty())
        return 0;
    const std::uint8_t t = insn.type;
    const bool controlFlow = insn.IsControlFlow();
    bool dim = false;
    // An instruction in an invalid block is printed wholly in the comment markup. Without a
    // control flow graph or a containing block nothing is dimmed.
    if (m_cfg)
        if (const zefra::BasicBlock* block = m_cfg->FindContaining(address))
            dim = !IsValidBlock(*block);

    const int cell = m_editor.GetCellWidth();
    std::int32_t total = 0;
    int previousKind = -1;
    bool first = true;
    for (const auto& token : m_tokens) {
        // Unknown kinds become errors, which keeps the index inside the 16 entries of kTokenStyle.
        const int kind = token.kind >= 0 && token.kind < 16 ? token.kind : zefra::TOKEN_ERROR;
        std::uint8_t m = GetStyle(kTokenStyle[kind]);
        wxString s(token.text);
        std::uint64_t e = token.value;
        bool named = false, measured = false;
        if (kind == zefra::TOKEN_MNEMONIC) {
            // The mnemonic carries the instruction's address as its data instead of the token's
            // value.
            e = address;
            if (t == zefra::INSN_INVALID || t == zefra::INSN_PRIVILEGED)
                m = GetStyle(S_ERROR);
            else if (t == zefra::INSN_NOP)
                m = m_comment;
            else {
                const int g = HighlightGroup(t, controlFlow);
                m = g >= 0 ? m_highlights[g] : GetStyle(S_MNEMONIC);
            }
        } else if (kind == zefra::TOKEN_SYMBOL && token.value != 0 && !token.text.empty()) {
            // A symbol token that brings its own text can be renamed only by a user label or a
            // symbol; it does not go through PrintAddress, so strings and fields are not tried.
            const zefra::Address a = m_mapping ? m_mapping->Va2Ea(token.value) : zefra::kNoAddress;
            if (a != zefra::kNoAddress) {
                m = GetStyle(S_ADDRESS);
                if (const zefra::UserLabel* label = UserLabelAt(a)) {
                    s = label->GetName();
                    named = measured = true;
                } else if (m_symbols) {
                    if (const zefra::Symbol* symbol = m_symbols->GetSymbolContaining(a)) {
                        s = NameWithin(*symbol, a);
                        named = measured = true;
                    }
                }
                if (targets)
                    targets->insert(a);
            }
        } else if (kind == zefra::TOKEN_ADDRESS || kind == zefra::TOKEN_NUMBER_ADDRESS ||
                   kind == zefra::TOKEN_IMMEDIATE || (kind == zefra::TOKEN_SYMBOL && token.value != 0)) {
            const zefra::Address a = m_mapping ? m_mapping->Va2Ea(token.value) : zefra::kNoAddress;
            if (a != zefra::kNoAddress) {
                if (kind == zefra::TOKEN_SYMBOL)
                    m = GetStyle(S_ADDRESS);
                if (targets)
                    targets->insert(a);
            }
            named = PrintAddress(token.value, kind == zefra::TOKEN_ADDRESS, controlFlow, s, m, measured);
        }
        // Has to follow the naming steps, since they change m and would undo the dimming.
        if (dim)
            m = m_comment;
        if (!s.empty()) {
            const std::size_t before = m_editor.GetElementCount();
            // Only the first non-empty token carries `position`; the later ones pass -1.
            m_editor.AppendText(s, m, e, first ? position : -1, 0, measured);
            if (m_editor.GetElementCount() > before)
                total += m_editor.GetElements()[before].width;
            first = false;
        }
        if (kind == zefra::TOKEN_MNEMONIC && s.length() < kMnemonicCells) {
            const unsigned blanks = unsigned(kMnemonicCells - s.length());
            m_editor.AppendSpaces(blanks, m_normal);
            total += std::int32_t(blanks) * cell;
            // The continue skips the assignment at the loop's end, so the kind is recorded here as
            // well.
            previousKind = kind;
            continue;
        }
        // Only an unnamed immediate right after a separator qualifies, such as the 0x41 in "mov
        // eax, 0x41".
        if (!named && TakesImmediateComment(t) && previousKind == zefra::TOKEN_SEPARATOR &&
            kind == zefra::TOKEN_IMMEDIATE)
            AppendImmediateComment(insn, address, token.value, dim, total);
        previousKind = kind;
    }
    return total;
}
