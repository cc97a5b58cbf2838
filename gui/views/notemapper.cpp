/*
 * Paints a vertical strip whose pixel rows stand for a range of file offsets and take the colour
 * of the element found there. PaintInto walks the source given to SetAnnotations, filtered by
 * Classify, into a bitmap that OnPaint shows again until a setter or a new size drops it. Elements
 * with a category get theme colours; those with just a weight, such as the entropy blocks adapted
 * by MakeEntropyNotes, get a blend. Where elements nest deep, PaintInto leaves the source's
 * iterator for the flat list of MakeStripes.
 */
#include "gui/views/notemapper.h"

#include "engine/core/analysis.h"
#include "engine/components.h"
#include "engine/core/mapping.h"
#include "gui/app/disasmapp.h"
#include "gui/toolkit/theme.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>

#include <algorithm>

namespace {

using zefra::Address;
using zefra::kNoAddress;

/// a * b / c without overflow for 64-bit operands (c > 0).
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    // The product is formed in 128 bits and the quotient rounded down: row 1 of 400 over a range
    // of 1000 gives 1 * 1000 / 400 = 2.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

// Alpha counts too, because PaintInto uses the transparent (0, 0, 0, 0) as a marker that must
// differ from opaque black.
bool SameColour(const wxColour& a, const wxColour& b)
{
    return a.Red() == b.Red() && a.Green() == b.Green() && a.Blue() == b.Blue() && a.Alpha() == b.Alpha();
}

// ---------------------------------------------------------------------------
// Entropy blocks as weighted elements.

class EntropyBlock : public zefra::LocalizedNote, public zefra::WeightedNote
{
public:
    EntropyBlock() = default;
    EntropyBlock(Address start, std::uint64_t size, std::uint8_t weight)
        : LocalizedNote(start, size), WeightedNote(weight)
    {
    }
};

class EntropyNotes;

// A position among the owner's blocks, held by reference, so the EntropyNotes must outlive it.
// Call Get only where AtEnd is false: Block indexes the values without a check.
class EntropyIterator : public zefra::AnnotationIterator
{
public:
    EntropyIterator(const EntropyNotes& owner, std::size_t index) : m_owner(owner), m_index(index) {}

    AnnotationIterator* Seek(Address a) override;
    bool AtEnd() const override;
    bool AtBegin() const override { return m_index == 0; }
    void Next() override { ++m_index; }
    void Previous() override { --m_index; }
    Address Get(const zefra::Note*& out) const override;
    bool Equals(const AnnotationIterator& other) const override
    {
        auto* o = dynamic_cast<const EntropyIterator*>(&other);
        return o && &o->m_owner == &m_owner && o->m_index == m_index;
    }

private:
    const EntropyNotes& m_owner;
    std::size_t m_index;
    // Blocks are not stored anywhere, so Get builds one here and hands out its address; the next
    // Get on this iterator overwrites it.
    mutable EntropyBlock m_block;
};

// Presents the entropy values as elements without copying them: an index becomes a block on
// demand. Without a mapping, addresses and file offsets are taken as the same.
class EntropyNotes : public zefra::Annotation
{
public:
    EntropyNotes(std::shared_ptr<const zefra::Entropy> entropy, std::shared_ptr<const zefra::MappingAnnotation> mapping)
        : m_entropy(std::move(entropy)), m_mapping(std::move(mapping))
    {
    }

    void Compute(zefra::ComputeContext&) override {}
    std::vector<zefra::Tag> GetDependencies() const override { return {}; }
    std::string GetTypeName() const override { return "EntropyNotes"; }
    bool IsDisplayable() const override { return false; }

    iterator begin() const override { return iterator(new EntropyIterator(*this, 0)); }
    iterator end() const override { return iterator(new EntropyIterator(*this, size())); }
    iterator find_or_next(Address a) const override { return iterator(new EntropyIterator(*this, IndexOf(a))); }
    iterator find_or_previous(Address a) const override
    {
        std::size_t index = IndexOf(a);
        if (index >= size())
            index = size() ? size() - 1 : 0;
        return iterator(new EntropyIterator(*this, index));
    }
    std::size_t size() const override { return m_entropy->GetValues().size(); }

    /// The block of the file byte at (or after) address a; size() when none.
    std::size_t IndexOf(Address a) const
    {
        const std::uint64_t resolution = m_entropy->GetResolution();
        if (!resolution)
            return size();
        std::uint64_t offset = m_mapping ? m_mapping->Ea2Off(a) : a;
        if (offset == kNoAddress && m_mapping)
            offset = m_mapping->Ea2OffNext(a);
        if (offset == kNoAddress)
            return size();
        // With a resolution of 256, offset 1000 falls in block 3; an offset behind the last block
        // is cut to size(), the end position.
        return static_cast<std::size_t>(std::min<std::uint64_t>(offset / resolution, size()));
    }

    // The index must be below size(). The length is the resolution for the last block too.
    EntropyBlock Block(std::size_t index) const
    {
        const std::uint64_t resolution = m_entropy->GetResolution();
        const std::uint64_t offset = index * resolution;
        const Address start = m_mapping ? m_mapping->Off2Ea(offset) : offset;
        return EntropyBlock(start, resolution, m_entropy->GetValues()[index]);
    }

private:
    std::shared_ptr<const zefra::Entropy> m_entropy;
    std::shared_ptr<const zefra::MappingAnnotation> m_mapping;
};

zefra::AnnotationIterator* EntropyIterator::Seek(Address a)
{
    m_index = m_owner.IndexOf(a);
    return this;
}

bool EntropyIterator::AtEnd() const
{
    return m_index >= m_owner.size();
}

Address EntropyIterator::Get(const zefra::Note*& out) const
{
    m_block = m_owner.Block(m_index);
    out = &m_block;
    return m_block.GetStart();
}

// The category an element is painted in, -1 for none. The basic blocks of
// 'CFG' (the disassembly's overview) are code.
int CategoryOf(const zefra::Note& note)
{
    if (const auto* categorized = dynamic_cast<const zefra::CategorizedNote*>(&note))
        return static_cast<int>(categorized->GetCategory());
    if (dynamic_cast<const zefra::BasicBlock*>(&note))
        return static_cast<int>(zefra::NoteCategory::CODE);
    return -1;
}

} // namespace

// Null entropy gives null, which SetAnnotations accepts and replaces with an empty source.
std::shared_ptr<const zefra::Annotation> MakeEntropyNotes(std::shared_ptr<const zefra::Entropy> entropy,
                                                          std::shared_ptr<const zefra::MappingAnnotation> mapping)
{
    if (!entropy)
        return nullptr;
    return std::make_shared<EntropyNotes>(std::move(entropy), std::move(mapping));
}

// ---------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(NoteMapper, View)
    EVT_ERASE_BACKGROUND(NoteMapper::OnEraseBackground)
    EVT_PAINT(NoteMapper::OnPaint)
wxEND_EVENT_TABLE()

NoteMapper::NoteMapper(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_LAST_DATA)
    , m_source(std::make_shared<zefra::MultiAnnotation>())
{
    for (std::uint8_t category = 0; category < zefra::kNoteCategoryCount; ++category)
        m_categories.insert(category);
    // OnPaint covers the whole client area, so nothing needs erasing first. A new height changes
    // which offsets a row stands for, hence the full repaint on resize.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetWindowStyleFlag(GetWindowStyleFlag() | wxFULL_REPAINT_ON_RESIZE);
}

NoteMapper::~NoteMapper() = default;

// Unlike the other setters, this one does not compare: setting the same source again also drops
// what was painted from it.
void NoteMapper::SetAnnotations(std::shared_ptr<const zefra::Annotation> source)
{
    m_source = source ? std::move(source) : std::make_shared<zefra::MultiAnnotation>();
    Invalidate();
}

void NoteMapper::SetCategories(const std::set<std::uint8_t>& categories)
{
    if (categories == m_categories)
        return;
    m_categories = categories;
    Invalidate();
}

void NoteMapper::SetRange(std::uint64_t range)
{
    if (range == m_range)
        return;
    m_range = range;
    Invalidate();
}

// Drops the bitmap and, through the flag, the stripe list, which depends on the source and the
// categories. The list's old contents stay until MakeStripes clears them, so check the flag before
// using it.
void NoteMapper::Invalidate()
{
    m_cache = wxBitmap();
    m_stripesMade = false;
    Refresh();
}

// On success fills in category and weight only; the callers set start and end. A category decides
// alone: a weight beside it is ignored, and a category switched off hides the element.
bool NoteMapper::Classify(const zefra::Note& note, Stripe& stripe) const
{
    const int category = CategoryOf(note);
    if (category >= 0 && !m_categories.count(static_cast<std::uint8_t>(category)))
        return false;
    // Elements with neither a category nor a weight (the mapping's regions,
    // bookmarks, the selection) have no colour: painting them as background
    // would hide everything they cover.
    const auto* weighted = category < 0 ? dynamic_cast<const zefra::WeightedNote*>(&note) : nullptr;
    if (category < 0 && !weighted)
        return false;
    stripe.category = category;
    stripe.weight = weighted ? weighted->GetWeight() : 0;
    return true;
}

void NoteMapper::MakeStripes()
{
    // One walk over the elements: a painting then costs a search per pixel
    // row, however many elements overlap there (a deep tree of structures
    // holds the same bytes thousands of times).
    m_stripes.clear();
    m_reach.clear();
    for (zefra::Annotation::iterator it = m_source->begin(); !it.AtEnd(); ++it) {
        const zefra::Note* note = it.Get();
        Stripe stripe;
        if (!Classify(*note, stripe))
            continue;
        const auto* located = dynamic_cast<const zefra::LocalizedNote*>(note);
        if (!located)
            continue;
        stripe.start = located->GetStart();
        stripe.end = located->GetEnd();
        // m_reach[i] is the largest end among stripes 0 to i. The ends of nested elements go up
        // and down, but this maximum never falls, which allows a binary search: ends 100, 20, 40,
        // 120 give 100, 100, 100, 120. Both vectors must grow together, as they share their
        // indexes.
        m_reach.push_back(m_reach.empty() ? stripe.end : std::max(m_reach.back(), stripe.end));
        m_stripes.push_back(stripe);
    }
    m_stripesMade = true;
}

void NoteMapper::OnPaint(wxPaintEvent&)
{
    const wxSize client = GetClientSize();
    // A new size costs just the bitmap; the stripe list holds addresses, not rows, and stays
    // valid.
    if (m_cache.IsOk() && m_cache.GetSize() != client)
        m_cache = wxBitmap();
    if (m_cache.IsOk()) {
        wxPaintDC dc(this);
        dc.DrawBitmap(m_cache, 0, 0);
        return;
    }
    m_cache = wxBitmap(std::max(client.x, 1), std::max(client.y, 1));
    PaintInto(m_cache);
    wxPaintDC dc(this);
    dc.DrawBitmap(m_cache, 0, 0);
}

void NoteMapper::PaintInto(wxBitmap& bitmap)
{
    wxMemoryDC dc(bitmap);
    const std::uint64_t H = static_cast<std::uint64_t>(std::max(bitmap.GetHeight(), 1));
    const int W = std::max(bitmap.GetWidth(), 1);
    const std::uint64_t R = std::max<std::uint64_t>(m_range, 1);

    const wxColour background = GetBackgroundColour();
    wxPen backgroundPen(background, 0, wxPENSTYLE_SOLID);
    const wxColour clear(0, 0, 0, 0);
    // In lastPen, `clear` stands for the background pen, set before the loop; in lastBrush it
    // makes the first fill set its brush.
    wxColour lastPen = clear, lastBrush = clear;
    const Theme* theme = m_hub ? &m_hub->GetTheme() : nullptr;
    const wxColour selected = theme ? theme->GetSelectedBackground() : *wxBLUE;
    const std::shared_ptr<zefra::MappingAnnotation> mapping = m_analysis->GetMapping();
    // Strip positions are file offsets; elements are keyed by addresses.
    auto toAddress = [&](std::uint64_t offset) { return mapping ? mapping->Off2Ea(offset) : offset; };
    auto toOffset = [&](Address address) { return mapping ? mapping->Ea2Off(address) : address; };

    // The elements are walked in place, each row seeking its address: a row
    // costs a few steps where elements lie side by side. Where they nest
    // deep (thousands of structures holding the same bytes) a row would walk
    // all its holders again, so a walk that grows long lists the coloured
    // elements once instead (MakeStripes), and the rows search that list.
    constexpr int kLongWalk = 256;
    bool listed = m_stripesMade;
    std::size_t next = 0;
    zefra::Annotation::iterator it = m_source->begin();
    dc.SetPen(backgroundPen);
    dc.SetBrush(wxBrush(background));

    auto paintRest = [&](std::uint64_t y) {
        dc.SetPen(backgroundPen);
        dc.SetBrush(wxBrush(background));
        dc.DrawRectangle(0, int(y), W, int(H - y));
    };
    // The first listed element reaching past `a`: those before it end at
    // or before `a`.
    auto findListed = [&](Address a) {
        // An element starting before `a` may have ended by then, so the search jumps to the first
        // maximum above `a`. With maxima 100, 100, 100, 120 and a = 100 that is index 3.
        if (next < m_stripes.size() && m_stripes[next].start < a)
            next = std::size_t(std::upper_bound(m_reach.begin(), m_reach.end(), a) - m_reach.begin());
        while (next < m_stripes.size() && m_stripes[next].end <= a)
            ++next;
        return next < m_stripes.size();
    };

    std::uint64_t D = 0;
    for (std::uint64_t y = 0; y < H;) {
        // F and F2 bound the row's offsets. D, where the last drawn piece ended, keeps F from
        // going back into it, and F + 1 gives the row at least one byte when there are more rows
        // than bytes. With H = 400 and R = 1000, row 2 starts at offset 5, but at 7 when an
        // element ending at 7 was just drawn.
        const std::uint64_t F = std::max(MulDiv(y, R, H), D);
        const std::uint64_t F2 = std::max(MulDiv(y + 1, R, H), F + 1);
        const Address G = toAddress(F);
        const Address I = toAddress(F2);
        if (G == kNoAddress) {
            paintRest(y);
            break;
        }
        // The row's element: the first, in the source's order, of a painted
        // category or with a weight, that reaches past G.
        Stripe stripe;
        bool found = false;
        if (!listed) {
            if (!it.AtEnd() && it.GetAddress() < G)
                it.GetImpl()->Seek(G);
            int steps = 0;
            for (; !it.AtEnd() && steps < kLongWalk; ++it, ++steps) {
                const zefra::Note* note = it.Get();
                const auto* located = dynamic_cast<const zefra::LocalizedNote*>(note);
                if (!located || located->GetEnd() <= G)
                    continue;
                if (!Classify(*note, stripe))
                    continue;
                stripe.start = located->GetStart();
                stripe.end = located->GetEnd();
                found = true;
                break;
            }
            // Running out of elements means nothing is left to paint. Running out of steps leaves
            // the answer open, so the list takes over for this row and those after it.
            if (!found && !it.AtEnd()) {
                if (!m_stripesMade)
                    MakeStripes();
                listed = true;
            }
        }
        if (listed && (found = findListed(G)))
            stripe = m_stripes[next];
        if (!found) {
            paintRest(y);
            break;
        }
        wxColour fill = background, line = background;
        if (stripe.start < I) {
            // The end is exclusive and may lie outside the mapping, so the last byte is converted
            // and 1 added. When it has no offset, D = R takes the colour to the bottom.
            const std::uint64_t last = toOffset(stripe.end - 1);
            D = last == kNoAddress ? R : last + 1;
            if (stripe.category >= 0) {
                const unsigned c = static_cast<unsigned>(stripe.category);
                if (theme) {
                    fill = theme->GetPaletteBackground(c);
                    line = theme->GetPaletteBorder(c);
                }
            } else {
                const int w = stripe.weight;
                // A weight of 0 leaves the background and 255 comes close to the selection colour.
                // From channel 255 towards 0, a weight of 128 gives 255 - 127 = 128.
                auto blend = [w](int channel, int target) { return channel + (target - channel) * w / 256; };
                fill = wxColour(blend(background.Red(), selected.Red()), blend(background.Green(), selected.Green()),
                                blend(background.Blue(), selected.Blue()));
                line = fill;
            }
            // The drawn element is done. The gap case below does not advance, since its element is
            // still to be drawn.
            if (listed)
                ++next;
            else
                ++it;
        } else {
            const std::uint64_t start = toOffset(stripe.start);
            D = start == kNoAddress ? R : start;
            line = clear;
        }
        // The row where D falls, rounded down, but at least one row on, so that the loop moves
        // forward and tiny elements still show. With H = 100 and R = 10, an element ending at
        // offset 5 reaches row 50.
        const std::uint64_t reach = std::max(y + 1, MulDiv(H, std::min(D, R), R));
        const std::uint64_t P = std::min(reach - y, H - y);
        if (!SameColour(line, lastPen)) {
            if (line.Alpha() == 0)
                dc.SetPen(backgroundPen);
            else
                dc.SetPen(wxPen(line, 1, wxPENSTYLE_SOLID));
            lastPen = line;
        }
        // A single row has no room for both border and fill, so the pen alone colours it and a
        // thin element shows its border colour.
        if (P == 1) {
            dc.DrawLine(0, int(y), W, int(y));
        } else {
            if (!SameColour(fill, lastBrush)) {
                dc.SetBrush(wxBrush(fill));
                lastBrush = fill;
            }
            dc.DrawRectangle(0, int(y), W, int(P));
        }
        y += P;
    }
    dc.SelectObject(wxNullBitmap);
}
