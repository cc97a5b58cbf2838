// Prints one decoded instruction into a markup document as a row of text
// elements, one per token, in the markup of the token's kind: the look of
// assembly text everywhere it is shown (the disassembly view, graph boxes,
// previews, copies). Replaces addresses and numbers by names (functions,
// labels, symbols, strings, structure fields), marks addresses without file
// bytes, follows printable immediates with their character and recognised
// constants with their name, and dims the instructions of broken blocks.
#pragma once

#include "engine/code/instruction.h"
#include "gui/listing/printerbase.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace zefra {
class Analysis;
class Assembly;
class BasicBlock;
class CFG;
class Constants;
class CrossReference;
class FileStructure;
class Functions;
class MappingAnnotation;
class Strings;
class Symbols;
} // namespace zefra


/// The text of the string element starting at `address`, as printers show
/// it (at most 64 characters, C-escaped); false when no string starts there.
bool StringTextAt(const zefra::Strings& strings, std::uint64_t address, wxString& text);
/// "#Structure.member" of the innermost structure field starting at
/// `address`; false when none starts there.
bool FieldNameAt(const zefra::FileStructure& structures, std::uint64_t address, wxString& name);

class AsmPrettyPrinter : public PrettyPrinterBase
{
public:
    /// Highlight groups, in the order of their switches.
    enum Group { HL_JUMPS, HL_XOR, HL_ARITHMETIC, HL_BOOLEAN, HL_STACK, HL_FPU, HL_MMX, HL_COUNT };
    /// Style kinds (the 16 kinds of "GUI/ASM/%s").
    enum Style {
        S_PREFIX, S_MNEMONIC, S_SEPARATOR, S_OPERATOR, S_COMMENT, S_SYMBOL, S_REGISTER, S_LABEL, S_NUMBER,
        S_ADDRESS, S_PURE_VIRTUAL, S_STRING, S_BRACKET, S_CAST, S_FIELD, S_ERROR, S_COUNT
    };

    /// `hub` may be null (no theme events then; the colours come from the
    /// toolkit host's theme and settings).
    AsmPrettyPrinter(BmlDocument& editor, std::shared_ptr<zefra::Analysis> analysis, wxEvtHandler* hub,
                     bool interactive, bool localLabels);

    void Refresh(std::uint32_t tag) override;

    std::uint8_t GetStyle(unsigned kind) const { return kind < S_COUNT ? m_styles[kind] : 0; }
    std::uint8_t GetCommentMarkup() const { return m_comment; }
    std::uint8_t GetNormalMarkup() const { return m_normal; }
    std::uint8_t GetHighlightMarkup(unsigned i) const { return i < 8 ? m_highlights[i] : 0; }
    bool UsesLocalLabels() const { return m_localLabels; }
    /// Follows "GUI/ASM/LocalLabels" when the settings change.
    void SetLocalLabels(bool on) { m_localLabels = on; }

    /// The seven highlight switches (jumps and calls, xor, arithmetic,
    /// boolean, stack, FPU, MMX).
    void SetHighlight(unsigned group, bool on)
    {
        if (group < HL_COUNT)
            m_highlight[group] = on;
    }
    bool GetHighlight(unsigned group) const { return group < HL_COUNT && m_highlight[group]; }

    /// Appends the tokens of `insn` (at analysis address `address`) to the
    /// editor's current line; the first element gets `position`, the others
    /// continue it. Addresses of operands that map into the file go to
    /// `targets`. Returns the pixel width appended.
    std::int32_t PrintInstruction(const zefra::Instruction& insn, std::uint64_t address, bool hexNumbers,
                                  std::int64_t position, std::set<std::uint64_t>* targets);
    /// Names the value `x` (a virtual address or a number): true when `text`
    /// was replaced by a name. `markup` may change; `measured` tells whether
    /// the text should be measured in the font.
    bool PrintAddress(std::uint64_t x, bool addressOperand, bool controlFlow, wxString& text, std::uint8_t& markup,
                      bool& measured) const;

    /// Whether the block is sound: no error flag and fully decoded.
    static bool IsValidBlock(const zefra::BasicBlock& block);
    /// The group that the switches give an instruction type, or -1.
    int HighlightGroup(std::uint8_t type, bool controlFlow) const;

private:
    /// The 26 markups.
    void ApplyStyles(const Theme& theme, wxConfigBase* config) override;
    void AppendImmediateComment(const zefra::Instruction& insn, std::uint64_t address, std::uint64_t value,
                                bool dim, std::int32_t& total);

    bool m_interactive;
    bool m_localLabels;
    bool m_highlight[HL_COUNT] = {};
    std::uint8_t m_styles[S_COUNT] = {};
    std::uint8_t m_highlights[8] = {};
    std::uint8_t m_normal = 0, m_comment = 0;

    std::shared_ptr<const zefra::Symbols> m_symbols;
    std::shared_ptr<const zefra::Constants> m_constants;
    std::shared_ptr<const zefra::Assembly> m_assembly;
    std::shared_ptr<const zefra::MappingAnnotation> m_mapping;
    std::shared_ptr<const zefra::CFG> m_cfg;
    std::shared_ptr<const zefra::Functions> m_functions;
    std::shared_ptr<const zefra::Strings> m_strings;
    std::shared_ptr<const zefra::CrossReference> m_xrefs;
    std::shared_ptr<const zefra::FileStructure> m_structures;

    std::vector<zefra::Instruction::InstructionToken> m_tokens;
};
