// The comparison of two files ('DIFF'): the differences of this analysis'
// file from its partner's, as elements the data views colour, and the
// alignment of file offsets that lets the two files scroll together.
//
// Both analyses of a compared pair compute their own 'DIFF' from the same
// alignment (made in one fixed order of the two files and mirrored for the
// other one), so each side's differences and alignment are the other's seen
// from across.
#pragma once

#include "engine/core/annotation.h"
#include "engine/diff/align.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zefra {

// Bytes of this file that differ from the partner, at analysis addresses.
class DiffElement : public LocalizedNote, public CategorizedNote {
public:
    // The kind byte; the views colour the bytes with the palette entry of
    // that number.
    enum Kind : std::uint8_t {
        // Each byte differs from the partner's byte at the aligned place.
        CHANGED = 0,
        // Part of a block that stands where a different block of the partner
        // stands, too different to be aligned byte by byte.
        REPLACED = 1,
        // Bytes the partner has no counterpart of (inserted here, or deleted
        // there).
        ONLY_HERE = 3,
    };

    DiffElement() = default;
    DiffElement(Address start, std::uint64_t size, std::uint8_t kind)
        : LocalizedNote(start, size), CategorizedNote(static_cast<int>(NoteCategory::DIFF)), kind(kind) {}

    std::uint8_t kind = CHANGED;
};

class DiffAnnotation : public SequentialAnnotation<DiffElement> {
    ZEFRA_COMPONENT(DiffAnnotation, "DIFF")
public:
    // `partner`: the analysis compared with (none: nothing is compared);
    // `enabled` false computes nothing; `mode` 0 compares the bytes of the
    // two files (no other mode exists; option1 and option2 belong to other
    // modes); `window`: the largest stretch between two anchors, on each
    // side, that is compared byte by byte (0: the default, 64 KiB).
    DiffAnnotation(Analysis& analysis, std::weak_ptr<Analysis> partner = {}, bool enabled = true, int mode = 0,
                   int option1 = 0, int option2 = 0, std::uint64_t window = 0x10000);

    // Aligns the whole file with the partner's file. Without a partner (or
    // once it is gone) the component stays empty. Throws std::runtime_error
    // for an unknown mode or a file that cannot be read whole.
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override { return {MakeTag("MAPP")}; }
    bool IsDisplayable() const override { return true; }

    // The elements are sorted and never overlap: look them up by halving.
    iterator find_or_next(Address a) const override;
    iterator find_or_previous(Address a) const override;

    std::shared_ptr<Analysis> GetPartner() const { return m_partner.lock(); }
    // Whether the two files were compared (false before Compute, and after a
    // Compute that had no partner).
    bool IsCompared() const { return m_compared; }
    // The file offset of the partner's file aligned with `offset` of this
    // file: the same byte where the bytes are equal or changed one for one,
    // the proportional place in a replaced block, and where the partner's
    // bytes continue for bytes it does not have. kNoAddress (all ones, -1)
    // when no comparison was made, the offset lies outside this file, or the
    // partner's file is empty. Any thread.
    std::uint64_t GetAlignment(std::uint64_t offset) const;
    // The differences in file offsets, this file being the first side.
    const std::vector<diff::Hunk>& GetHunks() const { return m_hunks; }

private:
    std::weak_ptr<Analysis> m_partner;
    bool m_enabled;
    int m_mode;
    int m_option1;
    int m_option2;
    std::uint64_t m_window;

    bool m_compared = false;
    std::uint64_t m_size = 0;
    std::uint64_t m_partnerSize = 0;
    std::vector<diff::Hunk> m_hunks;
};

// Makes `analysis` compare its file with `partner`'s from its next run on:
// every run that computes 'DIFF' (the first one, and those after
// Invalidate('DIFF') or a change of the bytes) aligns the two files again.
// A null partner ends the comparison: the next run drops 'DIFF'. Only a weak
// reference to the partner is kept. Any thread.
void SetComparisonPartner(Analysis& analysis, const std::shared_ptr<Analysis>& partner);

} // namespace zefra
