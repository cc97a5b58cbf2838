#include "gui/listing/dnaprinter.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
#include "gui/app/events.h"
#include "gui/markup/bmldocument.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlstyle.h"
#include "gui/toolkit/theme.h"

#include <algorithm>

namespace {

// One character per engine instruction type (zefra::INSN_*).
constexpr const wchar_t* kAlphabet[zefra::INSN_TYPE_COUNT] = {
    L"!",      L"\u2192", L"\u220F", L"\u2195", L"\u00B6", L"@", L".",      L"\u25CA", L" ",
    L"?",      L"(",      L")",      L":",      L"\u2260", L"+", L"-",      L"*",      L"/",
    L"<",      L">",      L"\u2030", L"\u2302", L"\u25D9", L"&", L"|",      L"\u2248",
};

constexpr std::size_t kNameLimit = 32;

const wxColour& Transparent()
{
    static const wxColour colour(0, 0, 0, wxALPHA_TRANSPARENT);
    return colour;
}

} // namespace

const wchar_t* DnaCharacter(unsigned type)
{
    // Types past the table (a newer engine, a damaged record) must not read
    // beyond it.
    return type < zefra::INSN_TYPE_COUNT ? kAlphabet[type] : L"?";
}

int DnaPrettyPrinter::TextWidth(const BmlDocument& doc, const wxString& text)
{
    if (const auto* editor = dynamic_cast<const BinaryMarkupEditor*>(&doc)) {
        int w = 0, h = 0;
        editor->GetTextExtent(text, &w, &h, nullptr, nullptr, &editor->GetNormalFont());
        return w;
    }
    return int(text.length()) * doc.GetCellWidth();
}

DnaPrettyPrinter::DnaPrettyPrinter(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* app,
                                   bool themed, std::uint8_t markupFlags)
    : PrettyPrinterBase(editor, std::move(analysis), app), m_themed(themed)
{
    const MarkupStyle clear(Transparent(), Transparent(), Transparent());
    // Base, name, string, constant, then the grid: the ids come out in
    // that order, so that the greatest grid id is the greatest trait.
    std::array<std::uint8_t, M_COUNT> ids{};
    for (unsigned i = 0; i < 4; ++i)
        ids[M_BASE + i] = m_editor.AddMarkup(clear, clear, markupFlags, wxString());
    for (unsigned i = 0; i < GRID_COUNT; ++i)
        ids[i] = m_editor.AddMarkup(clear, clear, markupFlags, wxString());
    m_markups = ids;

    m_mapping = Present<zefra::MappingAnnotation>();
    m_symbols = Present<zefra::Symbols>();
    m_strings = Present<zefra::Strings>();
    m_functions = Present<zefra::Functions>();
    m_constants = Present<zefra::Constants>();
    Connect(m_themed);
}

void DnaPrettyPrinter::ApplyStyles(const Theme& theme, wxConfigBase*)
{
    const wxColour& none = Transparent();
    auto set = [&](unsigned index, const wxColour& text, const wxColour& background, bool bold,
                   wxBrushStyle brush) {
        const MarkupStyle normal(text, background, none, bold ? 1 : 0, brush);
        const MarkupStyle hover(text, background, theme.GetSelectedBackground(), bold ? 1 : 0, brush);
        m_editor.SetMarkup(m_markups[index], normal, hover);
    };
    auto byLevel = [](unsigned level) {
        return level == 0 ? wxBRUSHSTYLE_FDIAGONAL_HATCH
                          : level == 1 ? wxBRUSHSTYLE_CROSSDIAG_HATCH : wxBRUSHSTYLE_SOLID;
    };
    // Transparent text is drawn black by the markup control, which the dark
    // theme hides: the plain characters (no trait, or traits of row 0) take
    // the theme's text colour on no background.
    set(M_BASE, theme.GetNormalForeground(), none, false, wxBRUSHSTYLE_SOLID);
    set(M_NAME, theme.GetPaletteForeground(3), theme.GetPaletteBackground(3), true, wxBRUSHSTYLE_SOLID);
    set(M_STRING, theme.GetPaletteForeground(4), theme.GetPaletteBackground(4), true, wxBRUSHSTYLE_SOLID);
    set(M_CONSTANT, theme.GetPaletteForeground(5), theme.GetPaletteBackground(5), true, wxBRUSHSTYLE_SOLID);
    // Rows 0 to 2 are plain text; rows 3 to 6 take a palette entry each,
    // hatched by level.
    for (unsigned row = 0; row <= 2; ++row)
        for (unsigned level = 0; level < 4; ++level)
            set(4 * row + level, theme.GetNormalForeground(), none, false, wxBRUSHSTYLE_SOLID);
    const unsigned palette[] = {1, 0, 2, 3};
    for (unsigned row = 3; row <= 6; ++row)
        for (unsigned level = 0; level < 4; ++level) {
            const unsigned entry = palette[row - 3];
            set(4 * row + level, theme.GetPaletteForeground(entry), theme.GetPaletteBackground(entry), false,
                byLevel(level));
        }
}

void DnaPrettyPrinter::SetAllStyles(const MarkupStyle& look)
{
    for (unsigned index : {unsigned(M_BASE), unsigned(M_NAME), unsigned(M_STRING), unsigned(M_CONSTANT)})
        m_editor.SetMarkup(m_markups[index], look, look);
    for (unsigned i = 0; i < GRID_COUNT; ++i)
        m_editor.SetMarkup(m_markups[i], look, look);
}

void DnaPrettyPrinter::Refresh(std::uint32_t tag)
{
    Retake(tag, m_strings, m_constants, m_functions, m_mapping, m_symbols);
}

std::pair<std::uint32_t, std::uint32_t> DnaPrettyPrinter::PrintLine(const zefra::Instruction& insn,
                                                                    std::uint64_t value, std::uint32_t maxWidth,
                                                                    bool measureOnly, std::uint64_t position)
{
    const int cell = m_editor.GetCellWidth();
    if (maxWidth != 0 && std::int64_t(cell) >= std::int64_t(maxWidth))
        return {0, 0};

    std::uint8_t look = m_markups[M_BASE];
    if (!measureOnly) {
        for (std::size_t i = 0; i < insn.GetTraitCount(); ++i) {
            const zefra::Instruction::Trait trait = insn.GetTrait(i);
            const unsigned index = 4u * trait.row + trait.level;
            if (trait.row <= 6 && trait.level <= 3 && m_markups[index] > look)
                look = m_markups[index];
        }
    }
    if (showStrings || showConstants)
        m_references = insn.GetOutgoingReferences();

    std::wstring s;
    if (showNames && (insn.type == zefra::INSN_JUMP || insn.type == zefra::INSN_CALL)) {
        const std::uint64_t target = insn.GetFirstOperandTarget();
        const zefra::Address a =
            target != zefra::kNoAddress && m_mapping ? m_mapping->Va2Ea(target) : zefra::kNoAddress;
        if (a != zefra::kNoAddress) {
            const std::vector<const zefra::Symbol*> symbols =
                m_symbols ? m_symbols->GetSymbolsAt(a) : std::vector<const zefra::Symbol*>();
            if (const zefra::UserLabel* label = UserLabelAt(a)) {
                s = zefra::TruncatedString(label->GetName(), kNameLimit, L"..");
                look = m_markups[M_NAME];
            } else if (!symbols.empty() && symbols.front()) {
                s = zefra::TruncatedString(symbols.front()->GetName(), kNameLimit, L"..");
                look = m_markups[M_NAME];
            } else if (const zefra::Function* f = m_functions ? m_functions->FindContaining(a) : nullptr;
                       f && f->GetStart() == a && !f->HasDefaultName()) {
                s = zefra::TruncatedString(f->GetName(), kNameLimit, L"..");
                look = m_markups[M_NAME];
            }
        }
    }
    if (s.empty() && showStrings && m_strings) {
        for (const zefra::Reference& r : m_references) {
            auto it = m_strings->find(r.address);
            if (it.AtEnd() || it.GetAddress() != r.address)
                continue;
            const auto* string = dynamic_cast<const zefra::String*>(it.Get());
            if (!string)
                continue;
            const std::wstring shown = string->GetDisplayText(kNameLimit, L"..", ASCII_CHARSET_DECODED);
            s = wxString::FromUTF8(CstringEscape(wxString(shown).ToStdString(wxConvUTF8), 0)).ToStdWstring();
            look = m_markups[M_STRING];
            break;
        }
    }
    if (s.empty() && showConstants && m_constants) {
        for (const zefra::Reference& r : m_references) {
            const zefra::Constant* constant = m_constants->FindContaining(r.address);
            if (constant && constant->GetStart() == r.address) {
                s = constant->GetName();
                look = m_markups[M_CONSTANT];
                break;
            }
        }
        if (s.empty()) {
            // A constant among the instruction's own bytes needs no
            // reference.
            const zefra::Constant* constant = m_constants->FindContainingOrNext(insn.GetStart());
            if (constant && constant->GetStart() < insn.GetStart() + insn.GetSize()) {
                s = constant->GetName();
                look = m_markups[M_CONSTANT];
            }
        }
    }

    const std::int64_t pos = position == kContinue ? -1 : std::int64_t(position);
    if (s.empty()) {
        if (!measureOnly)
            m_editor.AppendText(DnaCharacter(insn.type), 1, 1, look, value, pos, 0, 0);
        return {1, std::uint32_t(std::max(cell, 0))};
    }
    const wxString text(s);
    const int x = TextWidth(m_editor, text);
    if (maxWidth != 0 && std::int64_t(x) > std::int64_t(maxWidth))
        return {0, 0};
    const std::uint32_t length = std::uint32_t(std::min<std::size_t>(s.size(), 0xFFFF));
    if (!measureOnly)
        m_editor.AppendText(s.c_str(), length, length, look, value, pos, 0, x);
    return {length, std::uint32_t(std::max(x, 0))};
}
