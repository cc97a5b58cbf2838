// The selection ('SEL'): address range plus an optional per-byte nibble mask.
#pragma once

#include "engine/core/annotation.h"

#include <map>
#include <tuple>
#include <vector>

namespace zefra {

// Which half-bytes of a selected byte are kept: bit 0 the low nibble, bit 1
// the high nibble.
enum Mask : std::uint8_t { MASK_EXCLUDED = 0, MASK_LOW = 1, MASK_HIGH = 2, MASK_BYTE = 3 };

// [start, end) in analysis addresses, end exclusive; empty when end <= start.
class SelectedRange {
public:
    struct Interval {
        Address begin;
        Address end;
        Mask mask;
    };

    SelectedRange() = default;
    SelectedRange(Address start_, Address end_) : start(start_), end(end_) {}

    Address GetStart() const { return start; }
    Address GetEnd() const { return end; }
    std::uint64_t GetSize() const { return IsEmpty() ? 0 : end - start; }
    bool IsEmpty() const { return end <= start; }
    bool Contains(Address a) const { return a >= start && a < end; }

    // Mask of [from, to); bytes never masked keep MASK_BYTE.
    void SetMask(Address from, Address to, Mask mask);
    Mask GetMask(Address a) const;
    bool HasMask() const { return !mask.empty(); }
    void ClearMask();
    // The byte with its masked-out nibbles cleared.
    std::uint8_t ApplyMask(Address a, std::uint8_t byte) const;
    // [start, end) split where the mask changes.
    std::vector<Interval> GetRanges() const;

    Address start = 0;
    Address end = 0;
    // From each key up to the next key the value holds, within
    // [maskLower, maskUpper); outside that range every byte is MASK_BYTE.
    std::map<Address, Mask> mask;
    Address maskLower = 0;
    Address maskUpper = 0;
};

// What the magic mask is made from, which the code layer provides through
// the built-ins (builtins.h): replaces the mask of the range from the
// instructions it covers, `roles` naming the parts to mask (bit 0 offsets,
// 1 displacements, 2 registers, 3 constants).
using MagicMasker = void (*)(Analysis& analysis, SelectedRange& range, unsigned roles);
void SetMagicMasker(MagicMasker masker);

class Selected : public SequentialAnnotation<LocalizedNote> {
    ZEFRA_COMPONENT(Selected, "SEL")
public:
    explicit Selected(Analysis& analysis) : SequentialAnnotation(analysis) {}
    Selected(Analysis& analysis, SelectedRange range);

    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    bool IsDisplayable() const override { return true; }

    SelectedRange GetLastSelection() const { return m_last; }

    // Masks the parts of the selected instructions that change between two
    // builds of the same code: addresses and relative offsets, displacements
    // from registers, register numbers, constants. The last selection with
    // that mask (the earlier one dropped) becomes the analysis' selection
    // (Analysis::Select) and is returned. Without decoded instructions the
    // mask keeps every byte.
    SelectedRange MagicMask(Analysis& analysis, bool offsets, bool displacements, bool registers,
                            bool constants) const;

private:
    SelectedRange m_last;
};

} // namespace zefra
