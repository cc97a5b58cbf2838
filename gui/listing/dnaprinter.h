// Prints the "DNA" form of one instruction into a markup document: a single
// element that is either a short name of what the instruction touches (the
// symbol or function it jumps to or calls, a string or a constant it refers
// to) or one character that stands for the instruction's type. The look of
// an alphabet character tells the instruction's traits: 28 looks, one per
// (row, level) pair, the highest row and level winning.
//
// The DNA view lays whole functions out with a themed printer (and measures
// without drawing to find its line starts); the disassembly view owns an
// unthemed one whose markups take one look, for the call summaries of the
// listing's comment column.
#pragma once

#include "engine/core/annotation.h"
#include "gui/listing/printerbase.h"

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zefra {
class Analysis;
class Constants;
class Functions;
class Instruction;
class MappingAnnotation;
class Strings;
class Symbols;
} // namespace zefra

struct MarkupStyle;

/// The character that stands for an instruction type (the DNA alphabet);
/// types the table does not know give "?".
const wchar_t* DnaCharacter(unsigned type);

class DnaPrettyPrinter : public PrettyPrinterBase
{
public:
    /// Indexes of the 32 markups: the trait grid (4 × row + level), then the
    /// four fixed ones.
    enum : unsigned { GRID_COUNT = 28, M_BASE = 28, M_NAME = 29, M_STRING = 30, M_CONSTANT = 31, M_COUNT = 32 };
    /// No element position: continue the editor's running one.
    static constexpr std::uint64_t kContinue = ~std::uint64_t{0};

    /// Registers the 32 markups on `editor` (throws the editor's "too many
    /// markups" when there is no room) with `markupFlags`; a themed printer
    /// follows the theme, an unthemed one keeps the looks its owner gives.
    /// `app` may be null (no hub events; the theme of the toolkit host).
    DnaPrettyPrinter(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* app, bool themed,
                     std::uint8_t markupFlags);

    /// Gives both looks of all 32 markups `look`.
    void SetAllStyles(const MarkupStyle& look);
    void Refresh(std::uint32_t tag) override;

    /// Appends the DNA element of `insn` to the editor's current line with
    /// element value `value` and position `position`. With `maxWidth` (0:
    /// none) an element wider than that is not written; with `measureOnly`
    /// nothing is written at all. Returns (characters, pixels) the element
    /// takes, (0, 0) when it does not fit.
    std::pair<std::uint32_t, std::uint32_t> PrintLine(const zefra::Instruction& insn, std::uint64_t value,
                                                      std::uint32_t maxWidth, bool measureOnly,
                                                      std::uint64_t position = kContinue);

    /// The pixel width of `text` in the document's normal font, as the
    /// document measures the elements it lays out.
    static int TextWidth(const BmlDocument& doc, const wxString& text);

    std::uint8_t GetMarkup(unsigned index) const { return index < M_COUNT ? m_markups[index] : 0; }

    /// Symbols and function names at jump and call targets, strings and
    /// constants at referenced addresses: the owner may switch them.
    bool showNames = true;
    bool showStrings = true;
    bool showConstants = true;

private:
    /// The theme's looks for every markup.
    void ApplyStyles(const Theme& theme, wxConfigBase* config) override;

    bool m_themed;
    std::array<std::uint8_t, M_COUNT> m_markups{};

    std::shared_ptr<const zefra::Symbols> m_symbols;
    std::shared_ptr<const zefra::Strings> m_strings;
    std::shared_ptr<const zefra::Constants> m_constants;
    std::shared_ptr<const zefra::MappingAnnotation> m_mapping;
    std::shared_ptr<const zefra::Functions> m_functions;
    std::vector<zefra::Reference> m_references;
};
