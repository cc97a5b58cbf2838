// Byte alignment of two files: which stretches of the first file are equal to
// which stretches of the second, and how the rest differs.
//
// The files are first tied together at anchors: blocks whose content occurs
// exactly once in each file and which appear in the same order in both. The
// blocks come from content-defined chunking (a boundary falls wherever a
// rolling hash of the last bytes meets a condition), so an insertion moves
// the boundaries with the bytes and the blocks after it still match. Only
// the gaps between anchors are compared byte by byte, with an edit distance
// whose work is bounded; a gap too large or too different for that is
// anchored again with smaller blocks, and what still cannot be aligned is
// reported as a block replaced as a whole. Time and memory stay linear in
// the size of the files.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zefra::diff {

enum class HunkKind : std::uint8_t {
    // The bytes of both sides correspond one for one and each differs.
    Changed,
    // A block of the first file stands where a different block of the
    // second file stands; too different to align byte by byte. Sizes may
    // differ.
    Replaced,
    // Bytes of the first file with no counterpart in the second.
    OnlyFirst,
    // Bytes of the second file with no counterpart in the first.
    OnlySecond,
};

// One stretch where the files differ: [first, first + firstSize) of the
// first file against [second, second + secondSize) of the second. Changed
// has equal non-zero sizes; OnlyFirst has secondSize 0 and OnlySecond
// firstSize 0 (their offset on the empty side is where the other side's
// bytes would go); Replaced has both sizes non-zero.
struct Hunk {
    std::uint64_t first = 0;
    std::uint64_t firstSize = 0;
    std::uint64_t second = 0;
    std::uint64_t secondSize = 0;
    HunkKind kind = HunkKind::Changed;

    bool operator==(const Hunk&) const = default;
};

struct AlignOptions {
    // Gaps between anchors up to this many bytes on each side are compared
    // byte by byte.
    std::uint64_t window = 0x10000;
    // The most edits (bytes changed, inserted or deleted) that the byte
    // comparison of one gap looks for before it gives up on that gap; its
    // memory grows with the square of this bound.
    std::uint32_t maxEdits = 1024;
    // The byte comparisons of all gaps together fill at most this many cells
    // of their edit tables, plus so many per byte of the two files; the gaps
    // met after that are anchored with smaller blocks or replaced whole. This
    // keeps the time linear in the size of the files when many gaps are too
    // different to align (one cell costs a few nanoseconds).
    std::uint64_t editCells = std::uint64_t{1} << 24;
    std::uint64_t editCellsPerByte = 2;
    // Called now and then with the bytes dealt with so far and the total.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// The differences between the two byte runs, in file order: sorted by both
// offsets, not overlapping, and everything between two hunks (and before
// the first and after the last) is equal on both sides, at the same
// distance from the hunks. Empty when the runs are equal. Either run may be
// empty (a null pointer is allowed for size 0).
std::vector<Hunk> Align(const std::uint8_t* first, std::uint64_t firstSize, const std::uint8_t* second,
                        std::uint64_t secondSize, const AlignOptions& options = {});

// The same hunks seen from the second file: the sides swapped.
std::vector<Hunk> Mirror(std::vector<Hunk> hunks);

// The offset in the second file that `offset` of the first file aligns
// with, given the hunks of the two files: the same byte for equal and
// changed bytes, the proportional place inside a replaced block, and the
// place where the second file continues for bytes it does not have. The
// answer is limited to the second file's last byte. All ones when `offset`
// lies outside the first file or the second file is empty.
std::uint64_t AlignedOffset(const std::vector<Hunk>& hunks, std::uint64_t offset, std::uint64_t firstSize,
                            std::uint64_t secondSize);

} // namespace zefra::diff
