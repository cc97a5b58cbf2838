// The disassembly listing, one call at a time: a printer walks the items of
// the file range and writes, for each, the lines of the structure around it
// (function rule and signature, block label), its item line (gutter address,
// bytes, instruction, quick jump, comments) and a function's closing brace;
// the jump arrows collected on the way are laid out in the margin last.
#include "gui/listing/asmlisting.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/user.h"
#include "gui/listing/asmprinter.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/theme.h"

#include <wx/window.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};
constexpr unsigned kBytesChars = 28;

struct Arrow
{
    std::uint64_t from, to;
};

// One end of an arrow: its row, or above / below the screen.
struct ArrowEnd
{
    bool hasRow = false;
    int row = 0;
    bool above = false;
};

// An arrow with its ends placed on the screen.
struct PlacedArrow
{
    ArrowEnd from, to;
};

// The component when the analysis has it, else null. Absent components are
// normal here (before the first run, or user annotations never made), so
// nothing is logged: a listing drawn early must not leave errors behind.
template <class T>
std::shared_ptr<const T> Present(zefra::Analysis& analysis)
{
    return analysis.HasAnnotation(T::tag) ? analysis.GetAnnotation<T>() : nullptr;
}

} // namespace

ListingMarkups RegisterListingMarkups(BmlDocument& doc, const Theme& theme)
{
    ListingMarkups ids{};
    const wxColour dimFg = theme.GetDimForeground();
    auto lighter = [](const wxColour& c) { return c.IsOk() ? c.ChangeLightness(120) : c; };
    for (unsigned i = 0; i < LM_COUNT; ++i) {
        MarkupStyle look;
        std::optional<MarkupStyle> hover;
        std::uint8_t flags = 0x01;
        switch (i) {
        case LM_ADDRESS:
            flags = 0x20;
            break;
        case LM_BOOKMARK:
            look = MarkupStyle(theme.GetSelectedForeground(), theme.GetSelectedBackground(), wxNullColour);
            flags = 0x20;
            break;
        case LM_HEXDIGITS:
            look = MarkupStyle(dimFg, wxNullColour, wxNullColour);
            flags = 0x38;
            break;
        case LM_HEXDIGITS_OVL:
            look = MarkupStyle(dimFg, theme.GetNormalBackgroundAlt(), wxNullColour);
            flags = 0x38;
            break;
        case LM_DIM:
        case LM_COMMENT:
            look = MarkupStyle(dimFg, wxNullColour, wxNullColour);
            break;
        case LM_INTERNAL_LABEL:
            // The pointer on a block's label names that place (N renames it).
            look = MarkupStyle(theme.GetPaletteBorder(2), wxNullColour, wxNullColour, 1);
            flags = bml::NoValue | bml::Hover;
            break;
        case LM_REFLINK:
            flags = 0x02;
            break;
        case LM_CAPA_RULE:
            look = MarkupStyle(dimFg, wxNullColour, wxNullColour);
            hover = MarkupStyle(theme.GetPaletteForeground(3), theme.GetPaletteBackground(3), theme.GetPaletteBorder(3));
            flags = 0x06;
            break;
        case LM_FUNCTION_TITLE:
            look = MarkupStyle(theme.GetPaletteBorder(0), wxNullColour, wxNullColour, 1);
            hover = MarkupStyle(theme.GetPaletteBorder(0), theme.GetPaletteBackground(0), wxNullColour, 1);
            flags = 0x26;
            break;
        case LM_ARROW:
            look = MarkupStyle(dimFg, theme.GetNormalBackground(), dimFg);
            break;
        case LM_UNSELECTED_LINE:
            flags = 0x66;
            break;
        case LM_SELECTED_LINE:
            look = MarkupStyle(theme.GetSelectedForeground(), theme.GetSelectedBackground(), wxNullColour);
            flags = 0x66;
            break;
        case LM_NORMAL:
        case LM_SPACE:
            break;
        default:
            if (i < LM_SUBCATEGORY) {
                const unsigned e = i - LM_CATEGORY;
                look = MarkupStyle(theme.GetPaletteForeground(e), theme.GetPaletteBackground(e), theme.GetPaletteBorder(e));
                hover = MarkupStyle(theme.GetPaletteForeground(e), lighter(theme.GetPaletteBackground(e)),
                                    theme.GetPaletteBorder(e));
                flags = 0x14;
            } else if (i < LM_DANGER) {
                const unsigned e = i - LM_SUBCATEGORY;
                look = MarkupStyle(theme.GetPaletteForeground(e), theme.GetPaletteBackground(e), wxNullColour);
                flags = 0x38;
            } else {
                const std::uint8_t level = std::uint8_t(i - LM_DANGER);
                if (level) {
                    const wxColour bg = theme.GetLevelBackground(level);
                    look = MarkupStyle(theme.GetLevelForeground(level), bg, bg);
                    hover = MarkupStyle(theme.GetLevelForeground(level), lighter(bg), bg);
                }
            }
            break;
        }
        ids[i] = doc.AddMarkup(look, hover ? *hover : look, flags, ListingMarkupName(i));
    }
    return ids;
}

namespace {

// The gutter's address of the item at file offset `o` (virtual address `v`,
// kNone without one) in `region`: relative to `rebaseBase` when rebased,
// else the region's name with the virtual address or "#" and the offset.
wxString GutterAddress(const ListingOptions& options, const zefra::Region& region, std::uint64_t o,
                       std::uint64_t v, std::uint64_t rebaseBase)
{
    const wxString name = region.GetName();
    if (options.rebased && rebaseBase != kNone) {
        if (options.hexNumbers)
            return o > rebaseBase ? wxString::Format("+%017llx:", (unsigned long long)(o - rebaseBase))
                                  : wxString::Format("-%017llx:", (unsigned long long)(rebaseBase - o));
        return wxString::Format("%+017lld:", (long long)(o - rebaseBase));
    }
    if (!options.physical && v != kNone && region.HasVirtualRange())
        return wxString::Format(options.hexNumbers ? "%8.8s\u2502%09llx:" : "%8.8s\u2502%09lld:", name,
                                (unsigned long long)v);
    return wxString::Format(options.hexNumbers ? "%8.8s\u2502#%08llx:" : "%8.8s\u2502#%08lld:", name,
                            (unsigned long long)o);
}

// The item being listed and the structure it sits in.
struct ListedItem
{
    const zefra::Instruction* insn = nullptr;
    zefra::Address address = 0; ///< analysis address
    std::uint64_t size = 0;
    zefra::Address end = 0;     ///< exclusive
    const zefra::Function* function = nullptr; ///< the function holding it
    bool functionStart = false;
    const zefra::BasicBlock* block = nullptr;  ///< the block holding it
    bool blockValid = true;
    const zefra::UserLabel* userLabel = nullptr; ///< not at a function start
    /// The only jump or call target of a block's last item, else kNone.
    std::uint64_t quickTarget = kNone;
    /// The bytes from the start of the next function inside the item on.
    std::uint64_t overlap = 0;
};

// One call of PrintDisassembly: the components it reads, the place it has
// reached (region, file offset, analysis and virtual address) and what the
// arrows need once the lines are written.
class ListingPrinter
{
public:
    ListingPrinter(std::uint64_t end, zefra::Analysis& analysis, BmlDocument* gutter, BmlDocument& text,
                   AsmPrettyPrinter& asmPrinter, DnaPrettyPrinter* dnaPrinter, const ListingMarkups& markups,
                   std::vector<std::uint64_t>* quickJumps, std::vector<ListingLineGroup>* lineGroups,
                   const ListingOptions& options);
    ListingPrinter(const ListingPrinter&) = delete;
    ListingPrinter& operator=(const ListingPrinter&) = delete;

    /// Reads the components and finds the place of `start`; false when
    /// there is nothing to list.
    bool Open(std::uint64_t start);
    /// Lists the items up to the end or the line budget; returns the file
    /// offset of the last one listed (`start` when none was).
    std::uint64_t ListItems(std::uint64_t start);
    /// Pads the text to its widest line and draws the jump arrows.
    void Finish();
    std::uint64_t Lines() const { return m_ctx.lines; }

private:
    // The item at the place or the first one after it in the region's file
    // range, the place moved to it; null when there is none before the end.
    // `it` is left on the item: a data item lives as long as its iterator.
    const zefra::Instruction* NextItem(zefra::Annotation::iterator& it);
    ListedItem Describe(const zefra::Instruction& insn) const;
    // A blank line and the function's rule with its name and danger tag.
    void FunctionRule(const zefra::Function& function);
    // The line above the item: the function's signature, or the label of a
    // block that is referred to or of an address the user named, with the
    // block's reference count in the gutter.
    void HeaderLine(const ListedItem& item);
    void Label(const ListedItem& item);
    // Counts the jumps and calls among a block's edges and collects the
    // arrows of those inside the function whose other end is not listed
    // yet (an arrow is collected once, by the end listed first); `last`
    // receives the address of the last one counted.
    std::size_t CollectArrows(const zefra::BasicBlock::EdgeList& edges, const ListedItem& item, bool incoming,
                              std::uint64_t& last);
    // The only jump or call target of the block the item ends, else kNone.
    std::uint64_t QuickTarget(const ListedItem& item);
    std::uint64_t Overlap(const ListedItem& item) const;
    // The item's line and its comment lines; returns whether the item's
    // line was ended (false on the last line of the range or the budget).
    bool ItemLine(const ListedItem& item);
    bool DrawItemLine(const ListedItem& item, const ListingItem& comments);
    void GutterLine(const ListedItem& item);
    void Bytes(const ListedItem& item);
    void QuickJump(const ListedItem& item);
    // The closing brace after a function's last item, and a blank line.
    void FunctionEnd(bool lineEnded);
    // Moves the place `step` bytes on, into the next region at the end of
    // this one; false when no region follows.
    bool Advance(std::uint64_t step);
    std::uint64_t VirtualOf(zefra::Address ea) const;
    bool HasLine(std::uint64_t address) const { return m_lineIndex.count(address) != 0; }
    std::vector<PlacedArrow> PlaceArrows() const;
    void DrawArrows();
    void DrawArrow(const PlacedArrow& arrow, int fromRow, int toRow, int track);

    zefra::Analysis& m_analysis;
    BmlDocument* m_gutter;
    BmlDocument& m_text;
    AsmPrettyPrinter& m_printer;
    const ListingMarkups& m_markups;
    std::vector<std::uint64_t>* m_quickJumps;
    std::vector<ListingLineGroup>* m_lineGroups;
    const ListingOptions& m_options;
    const bool m_draw;
    const std::uint64_t m_end;
    ListingContext m_ctx;
    ListingCommentColumn m_column;

    std::shared_ptr<const zefra::Assembly> m_assembly;
    std::shared_ptr<const zefra::UserBookmarks> m_bookmarks;
    std::shared_ptr<const zefra::Functions> m_functions;
    std::shared_ptr<const zefra::TopStackAnalysis> m_stack;
    std::shared_ptr<const zefra::CFG> m_cfg;
    std::shared_ptr<const zefra::CrossReference> m_xrefs;
    std::shared_ptr<const zefra::DiffAnnotation> m_diff;
    std::shared_ptr<zefra::File> m_file;
    std::uint64_t m_fileSize = 0;

    // The place: region index, file offset, analysis and virtual address.
    std::vector<zefra::Region> m_regions;
    std::size_t m_ri = 0;
    std::uint64_t m_o = 0;
    zefra::Address m_a = 0;
    std::uint64_t m_v = kNone;

    std::uint8_t m_gutterAddress = 0, m_gutterBookmark = 0, m_gutterReflink = 0;
    int m_stackLevel = 0;
    zefra::TopStack m_stackState;
    std::uint64_t m_rebaseBase = kNone;
    zefra::SelectedRange m_selection;

    int m_cell = 1;
    int m_lineHeight = 0;
    int m_trackWidth = 4;
    int m_widest = 0;
    int m_marginX = -1;
    unsigned m_trackCount = 0;

    // The row of each listed item, and the arrows between items.
    std::unordered_map<std::uint64_t, std::uint16_t> m_lineIndex;
    std::vector<Arrow> m_arrows;
    std::set<std::uint64_t> m_targets;
};

ListingPrinter::ListingPrinter(std::uint64_t end, zefra::Analysis& analysis, BmlDocument* gutter,
                               BmlDocument& text, AsmPrettyPrinter& asmPrinter, DnaPrettyPrinter* dnaPrinter,
                               const ListingMarkups& markups, std::vector<std::uint64_t>* quickJumps,
                               std::vector<ListingLineGroup>* lineGroups, const ListingOptions& options)
    : m_analysis(analysis), m_gutter(gutter), m_text(text), m_printer(asmPrinter), m_markups(markups),
      m_quickJumps(quickJumps), m_lineGroups(lineGroups), m_options(options), m_draw(!options.measureOnly),
      m_end(end), m_column(m_ctx)
{
    m_ctx.analysis = &analysis;
    m_ctx.gutter = gutter;
    m_ctx.text = &text;
    m_ctx.printer = &asmPrinter;
    m_ctx.dna = dnaPrinter;
    m_ctx.markups = &markups;
    m_ctx.charset = options.charset;
    m_ctx.maxLines = options.maxLines;
    m_ctx.commentColumn = options.commentColumn;
    m_ctx.jumpArrows = options.jumpArrows;
    m_ctx.showBytes = options.showBytes;
    m_ctx.draw = m_draw;
    m_ctx.end = end;
}

bool ListingPrinter::Open(std::uint64_t start)
{
    m_assembly = Present<zefra::Assembly>(m_analysis);
    if (!m_assembly)
        return false;
    auto mapping = m_analysis.GetMapping();
    auto selected = Present<zefra::Selected>(m_analysis);
    m_ctx.comments = Present<zefra::UserComments>(m_analysis);
    m_bookmarks = Present<zefra::UserBookmarks>(m_analysis);
    m_ctx.highlights = Present<zefra::UserHighlights>(m_analysis);
    m_functions = m_analysis.GetOrCreate<zefra::Functions>();
    m_ctx.symbols = m_analysis.GetOrCreate<zefra::Symbols>();
    m_ctx.capa = m_analysis.GetOrCreate<zefra::CapaScan>();
    m_stack = m_analysis.GetOrCreate<zefra::TopStackAnalysis>();
    m_ctx.exceptions = m_analysis.GetOrCreate<zefra::Exceptions>();
    m_cfg = m_analysis.GetOrCreate<zefra::CFG>();
    m_ctx.strings = m_analysis.GetOrCreate<zefra::Strings>();
    m_xrefs = m_analysis.GetOrCreate<zefra::CrossReference>();
    m_diff = m_analysis.GetOrCreate<zefra::DiffAnnotation>();
    m_ctx.mapping = mapping;
    m_ctx.assembly = m_assembly;
    m_file = m_analysis.GetFile();
    m_fileSize = m_file ? m_file->GetSize() : 0;

    // The region and addresses of the start.
    m_regions = mapping->GetRegions();
    while (m_ri < m_regions.size() && m_regions[m_ri].GetFileInterval().second <= start)
        ++m_ri;
    if (m_ri == m_regions.size() || start >= m_end)
        return false;
    m_o = std::max(start, m_regions[m_ri].GetOffset());
    m_a = m_regions[m_ri].Off2Ea(m_o);
    m_v = VirtualOf(m_a);

    // The gutter has markups of its own: the same names, maybe other ids.
    auto gutterMarkup = [&](unsigned index) -> std::uint8_t {
        const int id = m_gutter ? m_gutter->FindMarkup(ListingMarkupName(index)) : -1;
        return id >= 0 ? std::uint8_t(id) : m_markups[index];
    };
    m_gutterAddress = gutterMarkup(LM_ADDRESS);
    m_gutterBookmark = gutterMarkup(LM_BOOKMARK);
    m_gutterReflink = gutterMarkup(LM_REFLINK);
    m_stackLevel = m_stack->HasResults() ? m_options.stackDetails : 0;
    if (m_options.rebased && selected && !selected->GetLastSelection().IsEmpty())
        m_rebaseBase = mapping->Ea2Off(selected->GetLastSelection().GetStart());
    m_selection = selected ? selected->GetLastSelection() : zefra::SelectedRange();

    m_ctx.x0 = m_text.GetPenX();
    m_cell = std::max(1, m_text.GetCellWidth());
    m_lineHeight = m_text.GetLineHeight();
    if (auto* window = dynamic_cast<wxWindow*>(&m_text))
        m_trackWidth = std::max(1, window->FromDIP(4));
    return true;
}

std::uint64_t ListingPrinter::VirtualOf(zefra::Address ea) const
{
    const zefra::Region& r = m_regions[m_ri];
    return r.HasVirtualRange() ? r.Ea2Va(ea) : kNone;
}

std::uint64_t ListingPrinter::ListItems(std::uint64_t start)
{
    std::uint64_t result = start;
    while (m_ctx.lines < m_options.maxLines && m_o < m_end) {
        zefra::Annotation::iterator it;
        const zefra::Instruction* insn = NextItem(it);
        if (!insn)
            break;
        result = m_o;
        ListedItem item = Describe(*insn);
        if (item.functionStart && m_options.headers)
            FunctionRule(*item.function);
        HeaderLine(item);
        if (m_stackLevel)
            m_stackState = m_stack->GetStackAtAddress(item.address);
        if (m_draw && item.block && item.end == item.block->GetEnd())
            item.quickTarget = QuickTarget(item);
        item.overlap = Overlap(item);
        const bool lineEnded = ItemLine(item);
        if (item.function && item.end >= item.function->GetEnd() && m_options.headers)
            FunctionEnd(lineEnded);
        // The item's own line counts last: the checks for the last line
        // above see the count before it.
        ++m_ctx.lines;
        if (!Advance(item.size - item.overlap))
            break;
    }
    return result;
}

const zefra::Instruction* ListingPrinter::NextItem(zefra::Annotation::iterator& it)
{
    it = m_assembly->find_or_next(m_a);
    // An item that began before the place (a function starting inside it)
    // is not listed again.
    while (!it.AtEnd() && it.GetAddress() < m_a)
        ++it;
    if (it.AtEnd())
        return nullptr;
    const auto* insn = static_cast<const zefra::Instruction*>(it.Get());
    if (insn->GetStart() != m_a) {
        // The next item lies further on: continue there when it is in this
        // region's file range.
        const zefra::Address next = insn->GetStart();
        if (m_regions[m_ri].Ea2Off(next) == zefra::kNoAddress)
            return nullptr;
        m_o += next - m_a;
        if (m_v != kNone)
            m_v += next - m_a;
        m_a = next;
        if (m_o >= m_end)
            return nullptr;
    }
    return insn;
}

ListedItem ListingPrinter::Describe(const zefra::Instruction& insn) const
{
    ListedItem item;
    item.insn = &insn;
    item.address = m_a;
    item.size = insn.GetSize();
    item.end = m_a + item.size;
    item.function = m_functions->FindContaining(m_a);
    item.functionStart = item.function && item.function->GetStart() == m_a;
    item.block = m_cfg->FindContaining(m_a);
    if (item.block)
        item.blockValid = zefra::BasicBlock::IsValid(*item.block);
    item.userLabel = item.functionStart ? nullptr : m_printer.UserLabelAt(m_a);
    return item;
}

void ListingPrinter::FunctionRule(const zefra::Function& function)
{
    m_ctx.NextLine();
    if (m_draw) {
        wxString t = function.GetName();
        const wxString tag = function.GetDangerTag();
        if (!tag.empty())
            t += wxString::Format(" [%s]", tag);
        const int columns = m_text.GetVisibleColumns();
        const int len = int(t.length());
        const wxString rule = len + 3 < columns ? wxString('=', std::size_t((columns - len - 3) / 2)) : "";
        const std::uint8_t level = function.GetDangerLevel();
        m_text.MeasureText(wxString::Format(";%s %s %s", rule, t, rule),
                           m_markups[level ? std::min<unsigned>(LM_DANGER + level, LM_COUNT - 1) : LM_DIM], 0, -1,
                           0, true);
    }
    m_ctx.NextLine();
}

void ListingPrinter::Label(const ListedItem& item)
{
    if (!m_draw)
        return;
    const wxString name = item.userLabel ? wxString(item.userLabel->GetName())
                                         : wxString(item.function->GetLabel(m_v, m_printer.UsesLocalLabels()));
    m_text.MeasureText(name, m_markups[LM_INTERNAL_LABEL], item.address, -1, 0, true);
    m_text.AppendText(":", 0);
}

void ListingPrinter::HeaderLine(const ListedItem& item)
{
    const zefra::Address a = item.address;
    if (!item.block || item.block->GetStart() != a) {
        if (item.userLabel && m_options.headers) {
            Label(item);
            m_ctx.NextLine();
        }
        return;
    }
    std::uint64_t last = kNone;
    std::size_t c = CollectArrows(item.block->Predecessors(), item, true, last);
    if (m_xrefs)
        if (const zefra::References* refs = m_xrefs->FindAt(a))
            c = refs->GetList().size();
    if (!m_options.headers || !(c > 0 || item.functionStart || item.userLabel))
        return;
    if (m_draw) {
        if (m_gutter && c > 0) {
            m_gutter->AppendText(L"\u2192 ", 0);
            m_gutter->AppendText(wxString::Format(c == 1 ? "%zu reference" : "%zu references", c),
                                 m_gutterReflink, a);
        }
        if (item.functionStart) {
            m_text.MeasureText(item.function->GetPrototype().GetFullSig(false), m_markups[LM_FUNCTION_TITLE],
                               item.function->GetStart(), -1, 0, true);
            m_text.AppendText(" {", m_markups[LM_NORMAL]);
        } else if (item.userLabel || (item.function && m_v != kNone)) {
            Label(item);
        }
    }
    m_ctx.NextLine();
}

std::size_t ListingPrinter::CollectArrows(const zefra::BasicBlock::EdgeList& edges, const ListedItem& item,
                                          bool incoming, std::uint64_t& last)
{
    std::size_t count = 0;
    bool full = false;
    for (const auto& edge : edges) {
        if (edge.kind == zefra::BasicBlock::FALL_THROUGH || edge.kind == zefra::BasicBlock::EXCEPTION)
            continue;
        ++count;
        last = edge.address;
        if (m_draw && !full && !HasLine(edge.address) && item.function && item.function->Contains(edge.address)) {
            m_arrows.push_back(incoming ? Arrow{edge.address, item.address} : Arrow{item.address, edge.address});
            full = m_arrows.size() > 10;
        }
    }
    return count;
}

std::uint64_t ListingPrinter::QuickTarget(const ListedItem& item)
{
    std::uint64_t last = kNone;
    return CollectArrows(item.block->Successors(), item, false, last) == 1 ? last : kNone;
}

std::uint64_t ListingPrinter::Overlap(const ListedItem& item) const
{
    const auto& elements = m_functions->GetElements();
    auto next = elements.upper_bound(item.address);
    return next != elements.end() && next->first < item.end ? item.end - next->first : 0;
}

bool ListingPrinter::ItemLine(const ListedItem& item)
{
    ListingItem comments;
    comments.insn = item.insn;
    comments.address = item.address;
    comments.offset = m_o;
    comments.targets = &m_targets;
    comments.blockValid = item.blockValid;
    comments.stackLevel = m_stackLevel;
    comments.stack = &m_stackState.values;
    zefra::StackEffect effect;
    if (m_stackLevel) {
        zefra::TopStack after;
        effect = m_stack->GetStackEffect(item.address, after);
        comments.effect = &effect;
    }
    if (m_draw)
        return DrawItemLine(item, comments);
    // Every comment line is counted, so that a measured page holds exactly
    // the lines a drawn one does.
    m_targets.clear();
    m_column.Write(comments);
    return true;
}

bool ListingPrinter::DrawItemLine(const ListedItem& item, const ListingItem& comments)
{
    const zefra::Address a = item.address;
    if (m_gutter)
        GutterLine(item);
    if (m_options.showBytes)
        Bytes(item);
    if (m_lineGroups) {
        const bool sel = !m_selection.IsEmpty() && a < m_selection.GetEnd() && item.end > m_selection.GetStart();
        const std::uint32_t g =
            m_text.BeginGroup(m_markups[sel ? LM_SELECTED_LINE : LM_UNSELECTED_LINE], std::int64_t(a), "");
        m_lineGroups->push_back({a, item.end, g});
    }
    // The arrow margin; its tracks are measured on the first line.
    if (m_options.jumpArrows) {
        if (m_marginX < 0) {
            m_marginX = m_text.GetPenX();
            m_trackCount = std::min<unsigned>(kArrowTracks, unsigned(3 * m_cell / m_trackWidth));
        }
        m_text.AppendSpaces(5, m_markups[LM_SPACE]);
    }

    m_targets.clear();
    m_printer.PrintInstruction(*item.insn, a, m_options.hexNumbers,
                               static_cast<std::int64_t>((std::uint64_t{1} << 63) + a * 4096), &m_targets);
    if (m_quickJumps && item.quickTarget != kNone)
        QuickJump(item);
    m_lineIndex[a] = std::uint16_t(std::min<std::uint64_t>(m_ctx.lines, 0xFFFF));
    m_column.Write(comments);

    m_widest = std::max(m_widest, m_text.GetPenX());
    if (m_options.headers)
        m_text.PadToColumn(m_text.GetVisibleColumns() + 1, m_ctx.x0);
    if (m_lineGroups)
        m_text.EndGroup();
    const bool lineEnded = m_ctx.lines + 1 < m_options.maxLines && m_o + item.size < m_end;
    if (lineEnded)
        m_text.NewLine(m_ctx.x0);
    if (m_gutter)
        m_gutter->NewLine();
    return lineEnded;
}

// The address, or over its first characters the numbers of the bookmarks
// in the item.
void ListingPrinter::GutterLine(const ListedItem& item)
{
    const zefra::Address a = item.address;
    const wxString address = GutterAddress(m_options, m_regions[m_ri], m_o, m_v, m_rebaseBase);
    std::size_t digits = 0;
    if (m_bookmarks) {
        for (auto bit = m_bookmarks->GetElements().lower_bound(a);
             bit != m_bookmarks->GetElements().end() && bit->first < item.end; ++bit)
            for (unsigned d = 0; d < 10; ++d)
                if (bit->second.Has(d)) {
                    m_gutter->AppendText(wxString::Format("%u", d), m_gutterBookmark, a, std::int64_t(a));
                    ++digits;
                }
    }
    if (digits < address.length())
        m_gutter->AppendText(address.Mid(digits), m_gutterAddress, a, std::int64_t(a));
}

// The item's bytes in a column of fixed width: those of a function starting
// inside it on another background, differing bytes of a comparison and
// highlighted ones in the look of their category.
void ListingPrinter::Bytes(const ListedItem& item)
{
    const std::uint64_t o = m_o, size = item.size;
    m_text.AppendSpaces(4, m_markups[LM_SPACE]);
    const std::uint64_t ovlStart = size - item.overlap;
    unsigned chars = 0;
    for (std::uint64_t j = 0; o + j < o + size && o + j < m_fileSize && chars < kBytesChars; ++j) {
        const std::uint8_t* byte = m_file->Read(o + j, 1);
        if (!byte)
            break;
        const zefra::Address at = item.address + j;
        std::uint8_t markup = m_markups[j >= ovlStart ? LM_HEXDIGITS_OVL : LM_HEXDIGITS];
        bool differs = false;
        for (auto dit = m_diff->find_or_next(at); !dit.AtEnd(); ++dit) {
            const auto* d = static_cast<const zefra::DiffElement*>(dit.Get());
            if (d->Contains(at)) {
                markup = m_markups[LM_SUBCATEGORY + (d->kind & 15)];
                differs = true;
            }
            break;
        }
        if (!differs && m_ctx.highlights)
            if (const zefra::UserHighlight* h = m_ctx.highlights->FindContaining(at))
                markup = m_markups[LM_SUBCATEGORY + (unsigned(h->GetCategory()) & 15)];
        wchar_t hex[3];
        std::swprintf(hex, 3, L"%02X", *byte);
        m_text.AppendText(hex, 1, 1, markup, at, std::int64_t(2 * at));
        m_text.AppendText(hex + 1, 1, 1, markup, at, std::int64_t(2 * at + 1));
        chars += 2;
    }
    const unsigned fill = kBytesChars - unsigned(std::min<std::uint64_t>(2 * size, kBytesChars));
    if (fill)
        m_text.AppendSpaces(fill, m_markups[LM_SPACE]);
}

// The number of the item's jump target among the screen's quick jumps, with
// an arrow up or down; the first kMaxQuickJumps targets are numbered.
void ListingPrinter::QuickJump(const ListedItem& item)
{
    const std::uint64_t target = item.quickTarget;
    auto qit = std::find(m_quickJumps->begin(), m_quickJumps->end(), target);
    const std::size_t i = std::size_t(qit - m_quickJumps->begin());
    if (i >= kMaxQuickJumps)
        return;
    if (qit == m_quickJumps->end())
        m_quickJumps->push_back(target);
    m_text.AppendText(wxString::Format("     %s%zu", target < item.address ? L"\u2191" : L"\u2193", i + 1),
                      m_markups[LM_DIM]);
}

void ListingPrinter::FunctionEnd(bool lineEnded)
{
    // At the end of the range the item's line is still open: the brace goes
    // on a line of its own, unless the budget is spent.
    if (m_draw && (lineEnded || m_ctx.lines + 1 < m_options.maxLines)) {
        if (!lineEnded)
            m_text.NewLine(m_ctx.x0);
        if (m_gutter)
            m_gutter->NewLine();
        m_text.AppendText("}", m_markups[LM_NORMAL]);
        m_text.NewLine(m_ctx.x0);
        if (m_gutter)
            m_gutter->NewLine();
        m_text.NewLine(m_ctx.x0);
    }
    m_ctx.lines += 2;
}

bool ListingPrinter::Advance(std::uint64_t step)
{
    m_o += step;
    m_a += step;
    if (m_v != kNone)
        m_v += step;
    if (m_o >= m_regions[m_ri].GetFileInterval().second) {
        ++m_ri;
        while (m_ri < m_regions.size() && m_regions[m_ri].GetFileInterval().second <= m_o)
            ++m_ri;
        if (m_ri == m_regions.size())
            return false;
        m_a = m_regions[m_ri].GetStart();
        m_o = std::max(m_o, m_regions[m_ri].GetOffset());
        m_v = VirtualOf(m_a);
    }
    return true;
}

void ListingPrinter::Finish()
{
    if (m_draw)
        m_text.PadToColumn(m_widest / m_cell, 0);
    if (m_options.jumpArrows && m_draw && m_marginX >= 0 && m_trackCount)
        DrawArrows();
}

// The arrows with their ends on the rows of listed items, or above or below
// the screen; the shortest first.
std::vector<PlacedArrow> ListingPrinter::PlaceArrows() const
{
    std::vector<PlacedArrow> list;
    for (const Arrow& arrow : m_arrows) {
        PlacedArrow p;
        auto fit = m_lineIndex.find(arrow.from), tit = m_lineIndex.find(arrow.to);
        if (fit != m_lineIndex.end())
            p.from = {true, fit->second, false};
        else
            p.from.above = arrow.from < arrow.to;
        if (tit != m_lineIndex.end())
            p.to = {true, tit->second, false};
        else
            p.to.above = arrow.to < arrow.from;
        list.push_back(p);
    }
    auto span = [](const PlacedArrow& p) {
        return p.from.hasRow && p.to.hasRow ? std::abs(p.from.row - p.to.row) : 0;
    };
    std::stable_sort(list.begin(), list.end(),
                     [&](const PlacedArrow& x, const PlacedArrow& y) { return span(x) < span(y); });
    return list;
}

// Each arrow takes the rightmost track free over its rows. One that finds
// none becomes two stubs, one from each end towards the other, placed in
// their turn.
void ListingPrinter::DrawArrows()
{
    std::vector<PlacedArrow> list = PlaceArrows();
    std::vector<std::array<bool, kArrowRows>> grid(kArrowTracks);
    for (auto& track : grid)
        track.fill(false);
    for (std::size_t k = 0; k < list.size(); ++k) {
        // A copy: the list grows below.
        const PlacedArrow p = list[k];
        if (!p.from.hasRow && !p.to.hasRow)
            continue;
        const int fromRow = p.from.hasRow ? p.from.row : p.to.row;
        const int toRow = p.to.hasRow ? p.to.row : p.from.row;
        const int lo = std::min(fromRow, toRow), hi = std::max(fromRow, toRow);
        int found = -1;
        for (int track = int(m_trackCount) - 1; track >= 0 && found < 0; --track) {
            bool free = true;
            for (int r = lo; r <= hi && r < int(kArrowRows); ++r)
                if (grid[std::size_t(track)][std::size_t(r)]) {
                    free = false;
                    break;
                }
            if (free)
                found = track;
        }
        if (found < 0) {
            if (p.from.hasRow && p.to.hasRow) {
                PlacedArrow first, second;
                first.from = p.from;
                first.to.above = p.to.row < p.from.row;
                second.from.above = p.from.row < p.to.row;
                second.to = p.to;
                list.push_back(first);
                list.push_back(second);
            }
            continue;
        }
        for (int r = lo; r <= hi && r < int(kArrowRows); ++r)
            grid[std::size_t(found)][std::size_t(r)] = true;
        DrawArrow(p, fromRow, toRow, found);
    }
}

// An arrow on `track`: from the text of its first row, or the screen's edge,
// along the track to the text of its last row or the other edge.
void ListingPrinter::DrawArrow(const PlacedArrow& p, int fromRow, int toRow, int track)
{
    const int h = m_lineHeight;
    const int textX = m_marginX + 5 * m_cell - m_trackWidth;
    const int trackX = m_marginX + track * m_trackWidth + m_trackWidth / 2;
    auto y = [&](int row) { return row * h; };
    std::vector<wxPoint> points;
    if (p.from.hasRow)
        points.emplace_back(textX, y(p.from.row) + h / 2);
    else
        points.emplace_back(trackX, p.from.above ? y(fromRow) : y(fromRow) + h - 1);
    points.emplace_back(trackX, y(fromRow) + h / 2);
    if (fromRow != toRow)
        points.emplace_back(trackX, y(toRow) + h / 2);
    if (p.to.hasRow)
        points.emplace_back(textX, y(p.to.row) + h / 2);
    else
        points.emplace_back(trackX, p.to.above ? y(toRow) : y(toRow) + h - 1);
    m_text.AddPolyline(points, 0, m_markups[LM_ARROW]);
}

} // namespace

std::uint64_t PrintDisassembly(std::uint64_t start, std::uint64_t end, zefra::Analysis& analysis, BmlDocument& text,
                               AsmPrettyPrinter& asmPrinter, const ListingMarkups& markups,
                               const ListingOptions& options, const ListingOutputs& outputs)
{
    if (outputs.lines)
        *outputs.lines = 0;
    ListingPrinter printer(end, analysis, outputs.gutter, text, asmPrinter, outputs.dnaPrinter, markups,
                           outputs.quickJumps, outputs.lineGroups, options);
    if (!printer.Open(start))
        return start;
    const std::uint64_t result = printer.ListItems(start);
    if (outputs.lines)
        *outputs.lines = printer.Lines();
    printer.Finish();
    return result;
}
