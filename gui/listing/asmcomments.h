// The comment column of the disassembly listing: after an item's tokens,
// what the user and the engine know about it (user comment, exception
// scopes, user highlight, built string, stack values, referenced addresses
// with the value a pointer points to, capability rules), the first on the
// item's line and each further one on a continuation line.
#pragma once

#include "engine/core/annotation.h"

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zefra {
class Analysis;
class Assembly;
class CapaScan;
class Exceptions;
class Instruction;
class MappingAnnotation;
struct StackEffect;
class Strings;
class Symbols;
class UserComments;
class UserHighlights;
} // namespace zefra

class AsmPrettyPrinter;
class BmlDocument;
class DnaPrettyPrinter;

/// Indexes of the listing's markup table.
enum ListingMarkup : unsigned {
    LM_ADDRESS = 0,
    LM_BOOKMARK = 1,
    LM_HEXDIGITS = 2,
    LM_HEXDIGITS_OVL = 3,
    LM_NORMAL = 4,
    LM_DIM = 5,
    LM_INTERNAL_LABEL = 6,
    LM_SPACE = 7,
    LM_REFLINK = 8,
    LM_CAPA_RULE = 9,
    LM_FUNCTION_TITLE = 10,
    LM_ARROW = 11,
    LM_COMMENT = 12,
    LM_UNSELECTED_LINE = 13,
    LM_SELECTED_LINE = 14,
    LM_CATEGORY = 15,    ///< "cat%d", 16 of them
    LM_SUBCATEGORY = 31, ///< "subcat%d", 16 of them
    LM_DANGER = 47,      ///< "dim-danger%d", levels 0 to 5
    LM_COUNT = 53
};
using ListingMarkups = std::array<std::uint8_t, LM_COUNT>;

/// The markup name of each table entry ("address", ..., "dim-danger5").
wxString ListingMarkupName(unsigned index);

/// What the listing and its comment column share during one call.
struct ListingContext
{
    zefra::Analysis* analysis = nullptr;
    BmlDocument* gutter = nullptr;
    BmlDocument* text = nullptr;
    AsmPrettyPrinter* printer = nullptr;
    DnaPrettyPrinter* dna = nullptr;
    const ListingMarkups* markups = nullptr;
    int charset = 0;
    std::uint32_t maxLines = 0;
    std::uint32_t commentColumn = 80;
    bool jumpArrows = false;
    bool showBytes = false;
    bool draw = true; ///< false: count lines, write nothing
    std::uint64_t end = 0;
    int x0 = 0;
    std::uint64_t lines = 0; ///< the line count n

    std::shared_ptr<const zefra::MappingAnnotation> mapping;
    std::shared_ptr<const zefra::Assembly> assembly;
    std::shared_ptr<const zefra::UserComments> comments;
    std::shared_ptr<const zefra::UserHighlights> highlights;
    std::shared_ptr<const zefra::Strings> strings;
    std::shared_ptr<const zefra::CapaScan> capa;
    std::shared_ptr<const zefra::Exceptions> exceptions;
    std::shared_ptr<const zefra::Symbols> symbols;

    std::uint8_t Markup(unsigned index) const { return markups ? (*markups)[index] : 0; }
    /// A new gutter line and text line (counted).
    void NextLine();
};

/// One item as the comment column sees it.
struct ListingItem
{
    const zefra::Instruction* insn = nullptr;
    zefra::Address address = 0; ///< analysis address
    std::uint64_t offset = 0;   ///< file offset
    const std::set<std::uint64_t>* targets = nullptr;
    bool blockValid = true;
    int stackLevel = 0;
    /// The values on the stack before the item, bottom first.
    const std::vector<std::pair<std::int64_t, std::wstring>>* stack = nullptr;
    /// What the item does to the stack (null: nothing known).
    const zefra::StackEffect* effect = nullptr;
};

class ListingCommentColumn
{
public:
    explicit ListingCommentColumn(ListingContext& context) : m_ctx(context) {}

    /// Writes the item's comments (or, when the context does not draw,
    /// counts their lines); returns whether anything was written.
    bool Write(const ListingItem& item);

private:
    void Open();
    void Next();
    void Start(bool& w);
    /// A line of its own under the item, from the instruction column.
    void EffectLine(const wxString& text, std::uint8_t markup);
    void Put(const wxString& text, std::uint8_t markup, std::uint64_t data = 0, std::int64_t position = -1);
    /// The DNA of the function a call or jump at `a` leads to; false when
    /// it leads to no function start.
    bool WriteCallSummary(const zefra::Instruction& insn, zefra::Address a);

    ListingContext& m_ctx;
    bool m_open = false;
    std::vector<std::wstring> m_pending;
    zefra::Address m_pendingStart = zefra::kNoAddress;
};
