/*
 * Keeps a nibble mask over an address range as a map of change points, and builds a new mask for
 * the last selection. SetMask writes the change points and GetMask looks them up; ApplyMask and
 * GetRanges both go through GetMask. MagicMask works on a copy of the last selection, lets the
 * masker held in an atomic pointer fill it, and hands the result to the analysis.
 */
#include "engine/core/selection.h"

#include "engine/core/analysis.h"
#include "engine/core/builtins.h"

#include <algorithm>
#include <atomic>

namespace zefra {

void SelectedRange::SetMask(Address from, Address to, Mask value)
{
    if (to <= from)
        return;
    // Read before the erase, which may remove the change point that decides the mask at `to`. With
    // MASK_LOW over [0, 8), setting MASK_HIGH on [2, 4) leaves 0: LOW, 2: HIGH, 4: LOW, 8: BYTE.
    const Mask after = GetMask(to);
    const bool hadMask = !mask.empty();
    mask.erase(mask.lower_bound(from), mask.upper_bound(to));
    mask[from] = value;
    mask[to] = after;
    maskLower = hadMask ? std::min(maskLower, from) : from;
    maskUpper = hadMask ? std::max(maskUpper, to) : to;
}

Mask SelectedRange::GetMask(Address a) const
{
    if (mask.empty() || a < maskLower || a >= maskUpper)
        return MASK_BYTE;
    auto it = mask.upper_bound(a);
    if (it == mask.begin())
        return MASK_BYTE;
    return std::prev(it)->second;
}

void SelectedRange::ClearMask()
{
    mask.clear();
    maskLower = maskUpper = 0;
}

std::uint8_t SelectedRange::ApplyMask(Address a, std::uint8_t byte) const
{
    switch (GetMask(a)) {
    case MASK_EXCLUDED: return 0;
    case MASK_LOW: return byte & 0x0F;
    case MASK_HIGH: return byte & 0xF0;
    default: return byte;
    }
}

std::vector<SelectedRange::Interval> SelectedRange::GetRanges() const
{
    std::vector<Interval> out;
    if (IsEmpty())
        return out;
    Address a = start;
    while (a < end) {
        const Mask m = GetMask(a);
        // The next place where the mask may change.
        Address next = end;
        if (!mask.empty()) {
            auto it = mask.upper_bound(a);
            if (it != mask.end() && it->first < next)
                next = it->first;
            if (a < maskLower && maskLower < next)
                next = maskLower;
            if (a < maskUpper && maskUpper < next)
                next = maskUpper;
        }
        // A change point may separate two spans with the same mask; they are joined here, so
        // neighbours in the result differ.
        if (!out.empty() && out.back().mask == m && out.back().end == a)
            out.back().end = next;
        else
            out.push_back({a, next, m});
        a = next;
    }
    return out;
}

Selected::Selected(Analysis& analysis, SelectedRange range) : SequentialAnnotation(analysis), m_last(std::move(range))
{
    if (!m_last.IsEmpty())
        m_elements.emplace_back(m_last.start, m_last.GetSize());
}

namespace {
std::atomic<MagicMasker> g_magicMasker{nullptr};
} // namespace

void SetMagicMasker(MagicMasker masker)
{
    g_magicMasker.store(masker, std::memory_order_release);
}

SelectedRange Selected::MagicMask(Analysis& analysis, bool offsets, bool displacements, bool registers,
                                  bool constants) const
{
    SelectedRange range = m_last;
    range.ClearMask();
    const unsigned roles = (offsets ? 1u : 0u) | (displacements ? 2u : 0u) | (registers ? 4u : 0u) |
                           (constants ? 8u : 0u);
    // The masker comes from the built-ins, so this must run before the pointer is loaded. Without
    // a masker the copy keeps its cleared mask.
    EnsureBuiltins();
    if (const MagicMasker masker = g_magicMasker.load(std::memory_order_acquire))
        masker(analysis, range, roles);
    analysis.Select(range);
    return range;
}

} // namespace zefra
