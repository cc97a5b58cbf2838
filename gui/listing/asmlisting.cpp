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
    const MarkupStyle none;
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
    (void)none;
    return ids;
}

std::uint64_t PrintDisassembly(std::uint64_t start, std::uint64_t end, zefra::Analysis& analysis,
                               BmlDocument* gutter, BmlDocument& text, AsmPrettyPrinter& asmPrinter,
                               DnaPrettyPrinter* dnaPrinter, const ListingMarkups& markups,
                               std::vector<std::uint64_t>* quickJumps, std::vector<ListingLineGroup>* lineGroups,
                               const ListingOptions& options, std::uint64_t* lineCount)
{
    const bool draw = !options.measureOnly;
    ListingContext ctx;
    ctx.analysis = &analysis;
    ctx.gutter = gutter;
    ctx.text = &text;
    ctx.printer = &asmPrinter;
    ctx.dna = dnaPrinter;
    ctx.markups = &markups;
    ctx.charset = options.charset;
    ctx.maxLines = options.maxLines;
    ctx.commentColumn = options.commentColumn;
    ctx.jumpArrows = options.jumpArrows;
    ctx.showBytes = options.showBytes;
    ctx.draw = draw;
    ctx.end = end;
    if (lineCount)
        *lineCount = 0;

    auto assembly = Present<zefra::Assembly>(analysis);
    if (!assembly)
        return start;
    auto mapping = analysis.GetMapping();
    auto selected = Present<zefra::Selected>(analysis);
    ctx.comments = Present<zefra::UserComments>(analysis);
    auto bookmarks = Present<zefra::UserBookmarks>(analysis);
    ctx.highlights = Present<zefra::UserHighlights>(analysis);
    auto functions = analysis.GetOrCreate<zefra::Functions>();
    ctx.symbols = analysis.GetOrCreate<zefra::Symbols>();
    ctx.capa = analysis.GetOrCreate<zefra::CapaScan>();
    auto stack = analysis.GetOrCreate<zefra::TopStackAnalysis>();
    ctx.exceptions = analysis.GetOrCreate<zefra::Exceptions>();
    auto cfg = analysis.GetOrCreate<zefra::CFG>();
    ctx.strings = analysis.GetOrCreate<zefra::Strings>();
    auto xrefs = analysis.GetOrCreate<zefra::CrossReference>();
    auto diff = analysis.GetOrCreate<zefra::DiffAnnotation>();
    ctx.mapping = mapping;
    ctx.assembly = assembly;
    const std::shared_ptr<zefra::File> file = analysis.GetFile();
    const std::uint64_t fileSize = file ? file->GetSize() : 0;

    // The region and addresses of the start.
    std::vector<zefra::Region> regions = mapping->GetRegions();
    std::size_t ri = 0;
    while (ri < regions.size() && regions[ri].GetFileInterval().second <= start)
        ++ri;
    if (ri == regions.size() || start >= end)
        return start;
    std::uint64_t o = std::max(start, regions[ri].GetOffset());
    zefra::Address a = regions[ri].Off2Ea(o);
    auto virtualOf = [&](zefra::Address ea) -> std::uint64_t {
        const zefra::Region& r = regions[ri];
        return r.HasVirtualRange() ? r.Ea2Va(ea) : kNone;
    };
    std::uint64_t v = virtualOf(a);

    // The gutter has markups of its own: the same names, maybe other ids.
    auto gutterMarkup = [&](unsigned index) -> std::uint8_t {
        const int id = gutter ? gutter->FindMarkup(ListingMarkupName(index)) : -1;
        return id >= 0 ? std::uint8_t(id) : markups[index];
    };
    const std::uint8_t gutterAddress = gutterMarkup(LM_ADDRESS), gutterBookmark = gutterMarkup(LM_BOOKMARK),
                       gutterReflink = gutterMarkup(LM_REFLINK);
    const int stackLevel = stack->HasResults() ? options.stackDetails : 0;
    std::uint64_t rebaseBase = kNone;
    if (options.rebased && selected && !selected->GetLastSelection().IsEmpty())
        rebaseBase = mapping->Ea2Off(selected->GetLastSelection().GetStart());
    const zefra::SelectedRange selection = selected ? selected->GetLastSelection() : zefra::SelectedRange();

    ctx.x0 = text.GetPenX();
    const int cell = std::max(1, text.GetCellWidth());
    const int lineHeight = text.GetLineHeight();
    int trackWidth = 4;
    if (auto* window = dynamic_cast<wxWindow*>(&text))
        trackWidth = std::max(1, window->FromDIP(4));
    int widest = 0;
    int marginX = -1;
    unsigned trackCount = 0;

    std::unordered_map<std::uint64_t, std::uint16_t> lineIndex;
    std::vector<Arrow> arrows;
    std::set<std::uint64_t> targets;
    ListingCommentColumn column(ctx);
    std::uint64_t& n = ctx.lines;
    std::uint64_t result = start;
    zefra::TopStack stackState;
    if (stackLevel)
        stackState = stack->GetStackAtAddress(a);

    auto newLines = [&](bool both) {
        if (!draw)
            return;
        if (gutter && both)
            gutter->NewLine();
        text.NewLine(ctx.x0);
    };
    auto hasLine = [&](std::uint64_t address) { return lineIndex.count(address) != 0; };

    while (n < options.maxLines && o < end) {
        auto it = assembly->find_or_next(a);
        // An item that began before a (a function starting inside it) is
        // not listed again.
        while (!it.AtEnd() && it.GetAddress() < a)
            ++it;
        if (it.AtEnd())
            break;
        const auto* insn = static_cast<const zefra::Instruction*>(it.Get());
        if (insn->GetStart() != a) {
            // The next item lies further on: continue there when it is in
            // this region's file range.
            const zefra::Address next = insn->GetStart();
            if (regions[ri].Ea2Off(next) == zefra::kNoAddress)
                break;
            o += next - a;
            if (v != kNone)
                v += next - a;
            a = next;
            if (o >= end)
                break;
        }
        const std::uint64_t size = insn->GetSize();
        const zefra::Address insnEnd = a + size;
        result = o;

        // Function.
        const zefra::Function* f = functions->FindContaining(a);
        const bool functionStart = f && f->GetStart() == a;
        if (functionStart && options.headers) {
            newLines(true);
            ++n;
            if (draw) {
                wxString t = f->GetName();
                const wxString tag = f->GetDangerTag();
                if (!tag.empty())
                    t += wxString::Format(" [%s]", tag);
                const int columns = text.GetVisibleColumns();
                const int len = int(t.length());
                const wxString rule = len + 3 < columns ? wxString('=', std::size_t((columns - len - 3) / 2)) : "";
                const std::uint8_t level = f->GetDangerLevel();
                text.MeasureText(wxString::Format(";%s %s %s", rule, t, rule),
                                 markups[level ? std::min<unsigned>(LM_DANGER + level, LM_COUNT - 1) : LM_DIM], 0,
                                 -1, 0, true);
            }
            newLines(true);
            ++n;
        }
        const bool lastOfFunction = f && insnEnd >= f->GetEnd();

        // Basic block, and the label line of a block that is referred to
        // or of an address the user named.
        const zefra::BasicBlock* b = cfg->FindContaining(a);
        bool blockValid = true;
        if (b)
            blockValid = zefra::BasicBlock::IsValid(*b);
        const zefra::UserLabel* userLabel = functionStart ? nullptr : asmPrinter.UserLabelAt(a);
        auto labelLine = [&] {
            if (draw) {
                const wxString name =
                    userLabel ? wxString(userLabel->GetName()) : wxString(f->GetLabel(v, asmPrinter.UsesLocalLabels()));
                text.MeasureText(name, markups[LM_INTERNAL_LABEL], a, -1, 0, true);
                text.AppendText(":", 0);
            }
        };
        if (b && b->GetStart() == a) {
            std::size_t c = 0;
            bool full = false;
            for (const auto& edge : b->predecessors) {
                if (edge.kind == zefra::BasicBlock::FALL_THROUGH || edge.kind == zefra::BasicBlock::EXCEPTION)
                    continue;
                ++c;
                if (draw && !full && !hasLine(edge.address) && f && f->Contains(edge.address)) {
                    arrows.push_back({edge.address, a});
                    full = arrows.size() > 10;
                }
            }
            if (xrefs)
                if (const zefra::References* refs = xrefs->FindAt(a))
                    c = refs->GetList().size();
            if (options.headers && (c > 0 || functionStart || userLabel)) {
                if (draw) {
                    if (gutter && c > 0) {
                        gutter->AppendText(L"\u2192 ", 0);
                        gutter->AppendText(wxString::Format(c == 1 ? "%zu reference" : "%zu references", c),
                                           gutterReflink, a);
                    }
                    if (functionStart) {
                        text.MeasureText(f->GetPrototype().GetFullSig(false), markups[LM_FUNCTION_TITLE],
                                         f->GetStart(), -1, 0, true);
                        text.AppendText(" {", markups[LM_NORMAL]);
                    } else if (userLabel || (f && v != kNone)) {
                        labelLine();
                    }
                }
                newLines(true);
                ++n;
            }
            if (stackLevel)
                stackState = stack->GetStackAtAddress(a);
        } else {
            if (userLabel && options.headers) {
                labelLine();
                newLines(true);
                ++n;
            }
            if (stackLevel)
                stackState = stack->GetStackAtAddress(a);
        }

        // Jump targets.
        std::uint64_t quickTarget = kNone;
        if (draw && b && insnEnd == b->GetEnd()) {
            std::size_t count = 0;
            std::uint64_t last = kNone;
            bool full = false;
            for (const auto& edge : b->successors) {
                if (edge.kind == zefra::BasicBlock::FALL_THROUGH || edge.kind == zefra::BasicBlock::EXCEPTION)
                    continue;
                ++count;
                last = edge.address;
                if (!full && !hasLine(edge.address) && f && f->Contains(edge.address)) {
                    arrows.push_back({a, edge.address});
                    full = arrows.size() > 10;
                }
            }
            if (count == 1)
                quickTarget = last;
        }

        // The next function starting inside the item takes the bytes from
        // its start on.
        std::uint64_t overlap = 0;
        {
            const auto& elements = functions->GetElements();
            auto next = elements.upper_bound(a);
            if (next != elements.end() && next->first < insnEnd)
                overlap = insnEnd - next->first;
        }

        bool lineEnded = true;
        ListingItem item;
        item.insn = insn;
        item.address = a;
        item.offset = o;
        item.targets = &targets;
        item.blockValid = blockValid;
        item.stackLevel = stackLevel;
        item.stack = &stackState.values;
        zefra::StackEffect effect;
        if (stackLevel) {
            zefra::TopStack after;
            effect = stack->GetStackEffect(a, after);
            item.effect = &effect;
        }
        if (!draw) {
            // Every comment line is counted, so that a measured page holds
            // exactly the lines a drawn one does.
            targets.clear();
            column.Write(item);
        } else {
            // Gutter.
            if (gutter) {
                wxString address;
                const zefra::Region& region = regions[ri];
                const wxString name = region.GetName();
                if (options.rebased && rebaseBase != kNone) {
                    if (options.hexNumbers)
                        address = o > rebaseBase ? wxString::Format("+%017llx:", (unsigned long long)(o - rebaseBase))
                                                 : wxString::Format("-%017llx:", (unsigned long long)(rebaseBase - o));
                    else
                        address = wxString::Format("%+017lld:", (long long)(o - rebaseBase));
                } else if (!options.physical && v != kNone && region.HasVirtualRange()) {
                    address = wxString::Format(options.hexNumbers ? "%8.8s\u2502%09llx:" : "%8.8s\u2502%09lld:", name,
                                               (unsigned long long)v);
                } else {
                    address = wxString::Format(options.hexNumbers ? "%8.8s\u2502#%08llx:" : "%8.8s\u2502#%08lld:",
                                               name, (unsigned long long)o);
                }
                std::size_t digits = 0;
                if (bookmarks) {
                    for (auto bit = bookmarks->GetElements().lower_bound(a);
                         bit != bookmarks->GetElements().end() && bit->first < insnEnd; ++bit)
                        for (unsigned d = 0; d < 10; ++d)
                            if (bit->second.Has(d)) {
                                gutter->AppendText(wxString::Format("%u", d), gutterBookmark, a,
                                                   std::int64_t(a));
                                ++digits;
                            }
                }
                if (digits < address.length())
                    gutter->AppendText(address.Mid(digits), gutterAddress, a, std::int64_t(a));
            }

            // Bytes.
            if (options.showBytes) {
                text.AppendSpaces(4, markups[LM_SPACE]);
                const std::uint64_t ovlStart = size - overlap;
                unsigned chars = 0;
                for (std::uint64_t j = 0; o + j < o + size && o + j < fileSize && chars < kBytesChars; ++j) {
                    const std::uint8_t* byte = file->Read(o + j, 1);
                    if (!byte)
                        break;
                    const zefra::Address at = a + j;
                    std::uint8_t markup = markups[j >= ovlStart ? LM_HEXDIGITS_OVL : LM_HEXDIGITS];
                    bool differs = false;
                    for (auto dit = diff->find_or_next(at); !dit.AtEnd(); ++dit) {
                        const auto* d = static_cast<const zefra::DiffElement*>(dit.Get());
                        if (d->Contains(at)) {
                            markup = markups[LM_SUBCATEGORY + (d->kind & 15)];
                            differs = true;
                        }
                        break;
                    }
                    if (!differs && ctx.highlights)
                        if (const zefra::UserHighlight* h = ctx.highlights->FindContaining(at))
                            markup = markups[LM_SUBCATEGORY + (unsigned(h->GetCategory()) & 15)];
                    wchar_t hex[3];
                    std::swprintf(hex, 3, L"%02X", *byte);
                    text.AppendText(hex, 1, 1, markup, at, std::int64_t(2 * at));
                    text.AppendText(hex + 1, 1, 1, markup, at, std::int64_t(2 * at + 1));
                    chars += 2;
                }
                const unsigned fill = kBytesChars - unsigned(std::min<std::uint64_t>(2 * size, kBytesChars));
                if (fill)
                    text.AppendSpaces(fill, markups[LM_SPACE]);
            }

            // Line group.
            if (lineGroups) {
                const bool sel = !selection.IsEmpty() && a < selection.GetEnd() && insnEnd > selection.GetStart();
                const std::uint32_t g =
                    text.BeginGroup(markups[sel ? LM_SELECTED_LINE : LM_UNSELECTED_LINE], std::int64_t(a), "");
                lineGroups->push_back({a, insnEnd, g});
            }

            // Arrow margin.
            if (options.jumpArrows) {
                if (marginX < 0) {
                    marginX = text.GetPenX();
                    trackCount = std::min<unsigned>(kArrowTracks, unsigned(3 * cell / trackWidth));
                }
                text.AppendSpaces(5, markups[LM_SPACE]);
            }

            // Instruction.
            targets.clear();
            asmPrinter.PrintInstruction(*insn, a, options.hexNumbers,
                                        static_cast<std::int64_t>((std::uint64_t{1} << 63) + a * 4096), &targets);

            // Quick jump.
            if (quickJumps && quickTarget != kNone) {
                auto qit = std::find(quickJumps->begin(), quickJumps->end(), quickTarget);
                const std::size_t i = std::size_t(qit - quickJumps->begin());
                if (i < kMaxQuickJumps) {
                    if (qit == quickJumps->end())
                        quickJumps->push_back(quickTarget);
                    text.AppendText(wxString::Format("     %s%zu", quickTarget < a ? L"\u2191" : L"\u2193", i + 1),
                                    markups[LM_DIM]);
                }
            }

            lineIndex[a] = std::uint16_t(std::min<std::uint64_t>(n, 0xFFFF));
            column.Write(item);
            widest = std::max(widest, text.GetPenX());
            if (options.headers)
                text.PadToColumn(text.GetVisibleColumns() + 1, ctx.x0);
            if (lineGroups)
                text.EndGroup();
            lineEnded = n + 1 < options.maxLines && o + size < end;
            if (lineEnded)
                text.NewLine(ctx.x0);
            if (gutter)
                gutter->NewLine();
        }

        // Function end.
        if (lastOfFunction && options.headers) {
            // At the end of the range the item's line is still open: the
            // brace goes on a line of its own, unless the budget is spent.
            if (draw && (lineEnded || n + 1 < options.maxLines)) {
                if (!lineEnded)
                    text.NewLine(ctx.x0);
                if (gutter)
                    gutter->NewLine();
                text.AppendText("}", markups[LM_NORMAL]);
                text.NewLine(ctx.x0);
                if (gutter)
                    gutter->NewLine();
                text.NewLine(ctx.x0);
            }
            n += 2;
        }

        // Advance.
        const std::uint64_t step = size - overlap;
        o += step;
        a += step;
        if (v != kNone)
            v += step;
        ++n;
        if (o >= regions[ri].GetFileInterval().second) {
            ++ri;
            while (ri < regions.size() && regions[ri].GetFileInterval().second <= o)
                ++ri;
            if (ri == regions.size())
                break;
            a = regions[ri].GetStart();
            o = std::max(o, regions[ri].GetOffset());
            v = virtualOf(a);
        }
    }
    if (lineCount)
        *lineCount = n;

    if (draw)
        text.PadToColumn(widest / cell, 0);

    // Jump arrows.
    if (options.jumpArrows && draw && marginX >= 0 && trackCount) {
        struct Placed
        {
            ArrowEnd from, to;
        };
        std::vector<Placed> list;
        for (const Arrow& arrow : arrows) {
            Placed p;
            auto fit = lineIndex.find(arrow.from), tit = lineIndex.find(arrow.to);
            if (fit != lineIndex.end())
                p.from = {true, fit->second, false};
            else
                p.from.above = arrow.from < arrow.to;
            if (tit != lineIndex.end())
                p.to = {true, tit->second, false};
            else
                p.to.above = arrow.to < arrow.from;
            list.push_back(p);
        }
        auto span = [](const Placed& p) {
            return p.from.hasRow && p.to.hasRow ? std::abs(p.from.row - p.to.row) : 0;
        };
        std::stable_sort(list.begin(), list.end(),
                         [&](const Placed& x, const Placed& y) { return span(x) < span(y); });
        std::vector<std::array<bool, kArrowRows>> grid(kArrowTracks);
        for (auto& track : grid)
            track.fill(false);
        const int h = lineHeight;
        const int textX = marginX + 5 * cell - trackWidth;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const Placed p = list[k];
            if (!p.from.hasRow && !p.to.hasRow)
                continue;
            const int fromRow = p.from.hasRow ? p.from.row : p.to.row;
            const int toRow = p.to.hasRow ? p.to.row : p.from.row;
            const int lo = std::min(fromRow, toRow), hi = std::max(fromRow, toRow);
            int found = -1;
            for (int track = int(trackCount) - 1; track >= 0 && found < 0; --track) {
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
                    Placed first, second;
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
            const int trackX = marginX + found * trackWidth + trackWidth / 2;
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
            text.AddPolyline(points, 0, markups[LM_ARROW]);
        }
    }
    return result;
}
