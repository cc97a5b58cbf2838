/*
 * Fills the comment column for one listed instruction at a time, and names the entries of the
 * listing's markup table. Write goes through its sources in a fixed order and tracks in `w`
 * whether anything was written: user comments, exception scopes, highlights, stack values and rule
 * matches pile up line by line, while built strings, hidden references and call summaries appear
 * only if the column is still empty. Line breaks go through ListingContext::NextLine, which counts
 * them even when nothing is drawn. Highlight lines wait in m_pending between calls, so one column
 * object has to see the items in listing order.
 */
#include "gui/listing/asmcomments.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
#include "gui/listing/asmprinter.h"
#include "gui/listing/dnaprinter.h"
#include "gui/markup/bmldocument.h"

#include <algorithm>

// The ranges are tested in ascending order, each subtracting its own base: index 20 gives "cat5",
// 33 gives "subcat2" and 52 gives "dim-danger5". The listing also uses these names to find the
// gutter's own ids, and falls back to the text document's id for a name the gutter lacks.
wxString ListingMarkupName(unsigned index)
{
    // Position in this array is the enum value, so it needs exactly LM_CATEGORY entries in enum
    // order; a new fixed markup has to be inserted in both places.
    static const char* const fixed[] = {"address", "bookmark", "hexdigits", "hexdigits-ovl", "normal",
                                        "dim", "internallabel", "space", "reflink", "caparule",
                                        "functiontitle", "arrow-style", "comment-editable", "unselline",
                                        "selline"};
    if (index < LM_CATEGORY)
        return fixed[index];
    if (index < LM_SUBCATEGORY)
        return wxString::Format("cat%u", index - LM_CATEGORY);
    if (index < LM_DANGER)
        return wxString::Format("subcat%u", index - LM_SUBCATEGORY);
    return wxString::Format("dim-danger%u", index - LM_DANGER);
}

void ListingContext::NextLine()
{
    // Gutter and text advance together, otherwise the addresses would no longer stand beside their
    // rows.
    if (draw) {
        if (gutter)
            gutter->NewLine();
        text->NewLine(x0);
    }
    // Counted outside the draw test, because a measuring pass needs the line breaks without the
    // output.
    ++lines;
}

namespace {

// Picks one glyph from the reference's flag bits, and the order of the tests decides mixed cases.
// Bits 1 and 2 together give the double arrow, so that test has to precede the single ones; flags
// 6 give the right arrow, and flags 5 an up or down arrow.
const wchar_t* ReferenceGlyph(const zefra::Reference& r, zefra::Address from)
{
    if ((r.flags & 3) == 3)
        return L"\u2194";
    if (r.flags & 2)
        return L"\u2192";
    // The arrow points towards the target in the listing: up for a lower address, down for a
    // higher one or for the instruction itself.
    if (r.flags & 4)
        return r.address < from ? L"\u2191" : L"\u2193";
    if (r.flags & 1)
        return L"\u2190";
    return L"&";
}

} // namespace

// Does nothing while measuring, so callers can build and put text without testing the draw flag
// themselves. It never breaks the line.
void ListingCommentColumn::Put(const wxString& text, std::uint8_t markup, std::uint64_t data, std::int64_t position)
{
    if (m_ctx.draw && !text.empty())
        m_ctx.text->AppendText(text, markup, data, position);
}

// Moves to the comment column once per line: m_open makes repeated calls harmless, so a source
// need not know whether an earlier one has already opened the line.
void ListingCommentColumn::Open()
{
    if (m_open)
        return;
    m_open = true;
    if (!m_ctx.draw)
        return;
    // The column is counted from x0, the pen position where the listing's lines begin, not from
    // the document's edge.
    m_ctx.text->PadToColumn(int(m_ctx.commentColumn), m_ctx.x0);
    m_ctx.text->AppendSpaces(8, m_ctx.Markup(LM_SPACE));
}

void ListingCommentColumn::Next()
{
    m_ctx.NextLine();
    // The new line has not been padded yet, so the flag must be cleared or Open would return at
    // once and the text would start at the left.
    m_open = false;
    Open();
}

// Begins one more comment: the first for an item shares the instruction's line, each later one
// gets its own. Setting `w` here also keeps the sources that need an empty column from adding to
// it.
void ListingCommentColumn::Start(bool& w)
{
    if (w)
        Next();
    else
        Open();
    w = true;
}

void ListingCommentColumn::EffectLine(const wxString& text, std::uint8_t markup)
{
    // Always breaks the line, even for the item's first comment, since these lines belong under
    // the instruction and not in the comment column.
    m_ctx.NextLine();
    m_open = false;
    // The indent matches what precedes the instruction text: 4 spaces plus 28 hex characters for
    // the bytes, and 5 cells for the arrow margin. With both shown it is column 37, with neither
    // 0.
    if (m_ctx.draw)
        m_ctx.text->PadToColumn(32 * int(m_ctx.showBytes) + 5 * int(m_ctx.jumpArrows), m_ctx.x0);
    Put(text, markup);
}

bool ListingCommentColumn::Write(const ListingItem& item)
{
    // Every item begins on a fresh line, so the state left by the previous item must not suppress
    // the padding.
    m_open = false;
    const zefra::Instruction& insn = *item.insn;
    const zefra::Address a = item.address;
    const zefra::Address insnEnd = a + insn.GetSize();
    const std::uint8_t comment = m_ctx.Markup(LM_COMMENT);
    AsmPrettyPrinter& printer = *m_ctx.printer;
    bool w = false;

    // The user's comment.
    if (m_ctx.comments)
        if (const zefra::UserComment* c = m_ctx.comments->FindAt(a)) {
            Open();
            w = true;
            const std::vector<std::wstring> lines = c->Expand();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i)
                    Next();
                Put(wxString::Format("; %s ", wxString(lines[i])), comment, a);
            }
        }

    // Exception scopes that begin here.
    if (m_ctx.exceptions && m_ctx.mapping) {
        for (const auto& handler : m_ctx.exceptions->FindHandlers(a)) {
            // Of the handlers returned for this address, only those whose try block begins exactly
            // here are announced, so a scope is not repeated on its other instructions.
            if (handler.tryStart != a)
                continue;
            const zefra::Address s = m_ctx.mapping->Ea2Va(handler.tryStart);
            if (s == zefra::kNoAddress)
                continue;
            Start(w);
            const std::uint8_t cm = printer.GetStyle(AsmPrettyPrinter::S_COMMENT);
            const std::uint8_t am = printer.GetStyle(AsmPrettyPrinter::S_ADDRESS);
            if (handler.kind == 0)
                Put(wxString::Format("; catch(%s) for ", wxString(handler.typeName)), cm);
            else if (handler.kind == 1)
                Put("; finally for ", cm);
            else if (handler.kind == 2)
                Put("; filter for ", cm);
            Put("try block [", cm);
            Put(wxString::Format("%llx", static_cast<unsigned long long>(s)), am, s, std::int64_t(s));
            Put("-", cm);
            // The end is exclusive, hence the outward bracket after it: a start of 0x401000 with
            // size 0x20 shows as [401000-401020[.
            const std::uint64_t e = s + handler.trySize;
            Put(wxString::Format("%llx", static_cast<unsigned long long>(e)), am, e, std::int64_t(e));
            Put("[", cm);
        }
    }

    // The user highlight that starts in or runs through the item.
    if (m_ctx.highlights) {
        const zefra::UserHighlight* h = m_ctx.highlights->FindContainingOrNext(a);
        // The lookup may return a highlight that lies wholly after this item; it is left for the
        // item that reaches it.
        if (h && h->GetStart() >= insnEnd)
            h = nullptr;
        const bool containsStart = h && h->GetStart() >= a && h->GetStart() < insnEnd;
        if (containsStart) {
            // Lines are queued rather than written, to spread them over the highlighted items. The
            // start is kept so that the item beginning the highlight shows only its name.
            m_pendingStart = h->GetStart();
            const std::vector<std::wstring> lines = h->Expand();
            m_pending.insert(m_pending.end(), lines.begin(), lines.end());
            if (!h->GetName().empty()) {
                Start(w);
                Put(wxString::Format("; ===== %s =====", wxString(h->GetName())), comment, a);
            }
        }
        // The size test keeps an empty highlight out, for which GetEnd() - 1 would lie before its
        // start.
        const bool containsLast = h && h->GetSize() && h->GetEnd() - 1 >= a && h->GetEnd() - 1 < insnEnd;
        // The queue must also be emptied when the line budget or the range ends, as no later item
        // would show the rest.
        const bool last = containsLast || m_ctx.lines + 1 >= m_ctx.maxLines ||
                          item.offset + insn.GetSize() >= m_ctx.end;
        // One line is taken per item, and all remaining ones on the last. With three lines over
        // items A, B and C, A shows the name, B the first line and C the other two. A highlight
        // that starts in the middle of an item begins its lines at once.
        if (!m_pending.empty() && (m_pendingStart != a || last)) {
            do {
                Start(w);
                Put(wxString::Format("; %s ", wxString(m_pending.front())), comment, a);
                m_pending.erase(m_pending.begin());
            } while (last && !m_pending.empty());
        }
        if (containsLast)
            m_pendingStart = zefra::kNoAddress;
    }

    // A string the code builds.
    if (m_ctx.strings && !w) {
        const auto& index = m_ctx.strings->GetIndex();
        for (auto it = m_ctx.strings->FindContainingOrAfter(insn.GetStart()); it != index.end() && !w; ++it) {
            // The index is walked in address order, so nothing from here on can touch the
            // instruction.
            if (it->first >= insnEnd)
                break;
            const auto* s = static_cast<const zefra::String*>(it->second);
            wxString label;
            if (s->GetStart() == insn.GetStart())
                label = "start";
            if (s->GetEnd() == insnEnd)
                label += "end";
            // An empty label means the instruction lies inside the string without starting or
            // ending it, and such items stay without a comment.
            if (label.empty() || s->GetKind() != zefra::String::DYNAMIC)
                continue;
            Open();
            const std::wstring shown =
                s->GetDisplayText(32, L"..", static_cast<zefra::AsciiCharset>(m_ctx.charset));
            Put(wxString::Format("; %s of \"%s\"", label, wxString(shown)), comment);
            w = true;
        }
    }

    // The stack: from level 3 the values on it before the item, at level 2
    // those the item places on it; from level 1 the arguments of a call and
    // the values popped into registers or dropped, each on a line of its
    // own under the instruction.
    if (item.stackLevel > 0 && item.blockValid) {
        const std::vector<zefra::StackValue>* values = nullptr;
        if (item.stackLevel >= 3)
            values = item.stack;
        else if (item.stackLevel == 2 && item.effect && !item.effect->pushed.empty())
            values = &item.effect->pushed;
        const std::size_t c = values ? values->size() : 0;
        for (std::size_t i = 0; i < c; ++i) {
            Start(w);
            Put(i == 0 ? wxString("; TOS = ") : wxString::Format("; TOS%zu = ", i), comment);
            // The values are stored bottom first, so they are read from the back: of three, index
            // 2 is shown as TOS, 1 as TOS1 and 0 as TOS2.
            Put(wxString((*values)[c - 1 - i].second), comment);
        }
        if (item.effect) {
            for (const auto& [place, value] : item.effect->assigned) {
                EffectLine("; " + (place ? wxString(place->second) : wxString()) + " = " + wxString(value.second),
                           comment);
                // EffectLine does not touch `w`, so it is set here to keep the reference and call
                // sources out.
                w = true;
            }
            for (const auto& value : item.effect->dropped) {
                EffectLine("; " + wxString(value.second), comment);
                w = true;
            }
        }
    }

    // The addresses the item refers to that its operands do not show.
    if (!w && m_ctx.mapping) {
        std::vector<zefra::Reference> list;
        bool overflow = false;
        const std::vector<zefra::Reference> refs = insn.GetOutgoingReferences();
        // The targets were collected while the instruction was printed; repeating an address
        // already visible in an operand would only add noise.
        auto shown = [&](const zefra::Reference& r) { return item.targets && item.targets->count(r.address); };
        for (const auto& r : refs) {
            if (shown(r) || !(r.flags & 5))
                continue;
            if (list.size() == 10) {
                overflow = true;
                break;
            }
            list.push_back(r);
            if (list.size() == 10)
                overflow = true;
        }
        // Only if no reference has flag bit 1 or 4 is another kind considered, and then just the
        // first one.
        if (list.empty())
            for (const auto& r : refs)
                if (!shown(r) && !(r.flags & 5)) {
                    list.push_back(r);
                    break;
                }
        bool lastNamed = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const zefra::Reference& r = list[i];
            const std::uint64_t t = m_ctx.mapping->Ea2Va(r.address);
            if (i == 0) {
                Open();
                Put("; ", comment);
                w = true;
            } else {
                Put(", ", comment);
            }
            Put(ReferenceGlyph(r, insn.GetStart()), comment);
            wxString name;
            std::uint8_t markup = 0;
            bool measured = false;
            lastNamed = printer.PrintAddress(t, true, r.flags & 4, name, markup, measured);
            // A markup of 0 means the printer chose none, so the comment's look is used.
            Put(name, markup ? markup : comment, t, std::int64_t(t));
        }
        if (overflow)
            Put(", ... ", comment);
        else if (!list.empty())
            Put(" ", 0);

        // The value a single unnamed data pointer points to.
        if (list.size() == 1 && !lastNamed) {
            const zefra::Reference& r = list.front();
            const zefra::Region* region = m_ctx.mapping->GetRegion(r.address);
            const bool symbol = m_ctx.symbols && m_ctx.symbols->GetSymbolContaining(r.address);
            // The pointer is followed only if it fits in a 64-bit word, lacks flag bit 2, and lies
            // in a known region outside any symbol.
            if (r.size <= 8 && !(r.flags & 2) && region && !symbol) {
                try {
                    const std::uint64_t offset = m_ctx.mapping->Ea2Off(r.address);
                    // Memory without bytes in the file cannot be read; the throw leaves through
                    // the handler below, which keeps the reference already written and just omits
                    // the value.
                    if (offset == zefra::kNoAddress)
                        throw std::out_of_range("no file bytes");
                    // A reference without a size is read at the assembly's pointer width, or as 4
                    // bytes when there is no assembly.
                    const unsigned width = r.size ? r.size : (m_ctx.assembly ? m_ctx.assembly->GetPointerWidth() : 4);
                    const std::uint64_t word = m_ctx.analysis->ReadWord(offset, width);
                    const zefra::Address p = m_ctx.mapping->Va2Ea(word);
                    bool go = true;
                    // Writable data may change before it is read: only a
                    // pointer to a known string, or a read-only or import
                    // slot region, is shown.
                    if (region->IsWritable()) {
                        const bool string = p != zefra::kNoAddress && m_ctx.strings &&
                                            m_ctx.strings->GetIndex().count(p) != 0;
                        go = string || zefra::ContainsNoCase(region->GetName(), std::wstring_view(L".ro")) ||
                             zefra::ContainsNoCase(region->GetName(), std::wstring_view(L".got"));
                    }
                    if (go) {
                        wxString name;
                        std::uint8_t markup = 0;
                        bool measured = false;
                        printer.PrintAddress(word, false, insn.IsControlFlow(), name, markup, measured);
                        Put("=> ", comment);
                        Put(name, markup ? markup : comment, word, std::int64_t(word));
                    }
                } catch (const std::exception&) {
                }
            }
        }
    }

    // A call's summary: the DNA of the function it calls.
    if (!w && m_ctx.dna && m_ctx.draw && (insn.type == zefra::INSN_JUMP || insn.type == zefra::INSN_CALL))
        w = WriteCallSummary(insn, a);

    // Capability rules matched here.
    if (m_ctx.capa) {
        const zefra::CapaNote* note = m_ctx.capa->FindContainingOrNext(a);
        // The note may cover earlier instructions too or lie further on; only the item containing
        // its start shows it.
        if (note && note->GetStart() >= a && note->GetStart() < insnEnd) {
            std::vector<const zefra::capa::RuleDefinition*> rules;
            // Several entries can name the same rule, so duplicates are dropped while the order of
            // first appearance is kept.
            for (const auto* entry : note->entries)
                if (entry && entry->rule && std::find(rules.begin(), rules.end(), entry->rule) == rules.end())
                    rules.push_back(entry->rule);
            if (!rules.empty()) {
                Start(w);
                const std::uint8_t cm = m_ctx.Markup(LM_CAPA_RULE);
                if (rules.size() == 1) {
                    Put("; capa: ", comment);
                    // The text carries the rule's pointer as its data value, which is usable only
                    // as long as the rule object lives.
                    Put(rules[0]->GetName(), cm, reinterpret_cast<std::uintptr_t>(rules[0]));
                } else {
                    Put("; capa:", comment);
                    // Several rules take a heading and a line each, so three rules fill four
                    // lines.
                    for (const auto* rule : rules) {
                        Next();
                        Put(";   - ", comment);
                        Put(rule->GetName(), cm, reinterpret_cast<std::uintptr_t>(rule));
                    }
                }
            }
        }
    }
    return w;
}

// Every return of false comes before Open, so a failed attempt leaves the line untouched and Write
// can continue as if it had not been made. It appends to the text document directly, so the caller
// must have checked the draw flag and the DNA printer.
bool ListingCommentColumn::WriteCallSummary(const zefra::Instruction& insn, zefra::Address a)
{
    zefra::Analysis& analysis = *m_ctx.analysis;
    auto cfg = analysis.GetOrCreate<zefra::CFG>();
    auto functions = analysis.GetOrCreate<zefra::Functions>();
    if (!cfg || !functions || !m_ctx.assembly)
        return false;
    // Only the instruction that ends its block transfers control.
    const zefra::BasicBlock* block = cfg->FindContaining(a);
    if (!block || a + insn.GetSize() < block->GetEnd())
        return false;
    zefra::Address target = zefra::kNoAddress;
    // The first edge that is not a fall-through decides; further targets of the block are ignored.
    for (const zefra::BasicBlock::Edge& edge : block->Successors())
        if (edge.kind != zefra::BasicBlock::FALL_THROUGH) {
            target = edge.address;
            break;
        }
    const zefra::Function* g = target == zefra::kNoAddress ? nullptr : functions->FindAt(target);
    if (!g)
        return false;

    const std::uint8_t comment = m_ctx.Markup(LM_COMMENT);
    Open();
    Put(L"; \u2192 ", comment);
    const std::uint8_t level = g->GetDangerLevel();
    // Levels above 5 share the last danger markup, which keeps the index inside the table: level 7
    // also gives entry 52.
    if (level != 0)
        Put(wxString::Format("[%s]", wxString(g->GetDangerTag())), m_ctx.Markup(LM_DANGER + std::min<unsigned>(level, 5)));
    // Adds up what PrintLine reports for each instruction and stops at 32. The limit is tested
    // between instructions, so the last one may pass it.
    std::uint32_t count = 0;
    const zefra::Address gEnd = g->GetStart() + g->GetSize();
    for (const zefra::BasicBlock* b = cfg->FindContainingOrNext(g->GetStart()); b && b->GetStart() < gEnd && count < 32;
         b = cfg->GetNextBlock(*b)) {
        if (!zefra::BasicBlock::IsValid(*b))
            continue;
        for (auto it = m_ctx.assembly->find_or_next(b->GetStart()); !it.AtEnd() && count < 32; ++it) {
            const zefra::Address at = it.GetAddress();
            if (at >= b->GetEnd())
                break;
            const auto* item = dynamic_cast<const zefra::Instruction*>(it.Get());
            // Data and items that are not instructions have no place in the summary, but the walk
            // continues behind them.
            if (!item || item->IsData())
                continue;
            count += m_ctx.dna->PrintLine(*item, at, 0, false).first;
        }
    }
    // Marks a summary that reached the limit.
    if (count >= 32)
        m_ctx.text->AppendText(L"..", 2, 2, comment, a);
    return true;
}
