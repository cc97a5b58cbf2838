// The comparison of two files: the input is split in two files, which are
// compared the way the workspace compares a pair (two analyses, each the
// other's partner), and aligned again with small bounds so that the
// re-anchoring and whole-block paths run on small inputs too. Every result
// must describe the two files truly: the bytes between hunks equal, changed
// bytes different, each side the mirror of the other.
#include "tests/fuzz/fuzz_support.h"

#include "engine/diff/align.h"
#include "engine/diff/diff.h"
#include "engine/zefra.h"

#include <cstring>

namespace {

using zefra::diff::Hunk;
using zefra::diff::HunkKind;

// The hunks of `first` against `second` must cover exactly what differs.
void CheckHunks(const std::vector<Hunk>& hunks, const std::uint8_t* first, std::uint64_t firstSize,
                const std::uint8_t* second, std::uint64_t secondSize)
{
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    auto equalRun = [&](std::uint64_t toX, std::uint64_t toY) {
        if (toX < x || toY < y || toX - x != toY - y || toX > firstSize || toY > secondSize)
            __builtin_trap();
        if (toX > x && std::memcmp(first + x, second + y, toX - x) != 0)
            __builtin_trap();
    };
    for (const Hunk& h : hunks) {
        equalRun(h.first, h.second);
        if (h.first + h.firstSize > firstSize || h.second + h.secondSize > secondSize)
            __builtin_trap();
        switch (h.kind) {
        case HunkKind::Changed:
            if (h.firstSize == 0 || h.firstSize != h.secondSize)
                __builtin_trap();
            for (std::uint64_t i = 0; i < h.firstSize; ++i)
                if (first[h.first + i] == second[h.second + i])
                    __builtin_trap();
            break;
        case HunkKind::Replaced:
            if (h.firstSize == 0 || h.secondSize == 0)
                __builtin_trap();
            break;
        case HunkKind::OnlyFirst:
            if (h.firstSize == 0 || h.secondSize != 0)
                __builtin_trap();
            break;
        case HunkKind::OnlySecond:
            if (h.secondSize == 0 || h.firstSize != 0)
                __builtin_trap();
            break;
        }
        x = h.first + h.firstSize;
        y = h.second + h.secondSize;
    }
    // The tail after the last hunk is equal and ends both files together.
    equalRun(firstSize, secondSize);
    // Every offset of the first file aligns inside the second one.
    for (std::uint64_t offset : {std::uint64_t{0}, firstSize / 2, firstSize - 1, firstSize}) {
        const std::uint64_t aligned = zefra::diff::AlignedOffset(hunks, offset, firstSize, secondSize);
        const bool none = offset >= firstSize || secondSize == 0;
        if (none ? aligned != ~std::uint64_t{0} : aligned >= secondSize)
            __builtin_trap();
    }
}

// Reads a little-endian base-128 number; 0 past the end.
std::uint64_t ReadVarint(const std::uint8_t*& data, std::size_t& size)
{
    std::uint64_t value = 0;
    for (unsigned shift = 0; size > 0 && shift < 64; shift += 7) {
        const std::uint8_t b = *data++;
        --size;
        value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            break;
    }
    return value;
}

} // namespace

// Input: one byte of bounds, the first file's size as a varint, the first
// file, then the second file (the rest).
QUORIX_FUZZ_TARGET(diff_compare)
{
    if (size == 0)
        return 0;
    const std::uint8_t bounds = data[0];
    ++data;
    --size;
    const std::uint64_t split = std::min<std::uint64_t>(ReadVarint(data, size), size);
    const std::uint8_t* first = data;
    const std::uint64_t firstSize = split;
    const std::uint8_t* second = data + split;
    const std::uint64_t secondSize = size - split;

    // As the workspace compares two files.
    auto left = fuzz::MakeAnalysis(fuzz::MakeFile(first, static_cast<std::size_t>(firstSize)));
    auto right = fuzz::MakeAnalysis(fuzz::MakeFile(second, static_cast<std::size_t>(secondSize)));
    zefra::SetComparisonPartner(*left, right);
    zefra::SetComparisonPartner(*right, left);
    left->Run();
    right->Run();
    auto leftDiff = left->GetAnnotation<zefra::DiffAnnotation>();
    auto rightDiff = right->GetAnnotation<zefra::DiffAnnotation>();
    if (!leftDiff || !rightDiff || !leftDiff->IsCompared() || !rightDiff->IsCompared())
        __builtin_trap();
    CheckHunks(leftDiff->GetHunks(), first, firstSize, second, secondSize);
    if (zefra::diff::Mirror(leftDiff->GetHunks()) != rightDiff->GetHunks())
        __builtin_trap();
    for (const zefra::DiffElement& e : leftDiff->GetElements())
        if (leftDiff->find_or_previous(e.GetStart()).AtEnd())
            __builtin_trap();

    // Small bounds, from the first byte: gaps of a few bytes already need
    // smaller blocks, few edits or a spent budget.
    zefra::diff::AlignOptions options;
    options.window = std::uint64_t{16} << (bounds & 7);
    options.maxEdits = 1u + ((bounds >> 3) & 3) * 7;
    options.editCells = (bounds & 0x20) ? 64 : std::uint64_t{1} << 24;
    options.editCellsPerByte = (bounds & 0x40) ? 0 : 2;
    options.progress = [](std::uint64_t done, std::uint64_t total) {
        if (done > total)
            __builtin_trap();
    };
    const auto hunks = zefra::diff::Align(first, firstSize, second, secondSize, options);
    CheckHunks(hunks, first, firstSize, second, secondSize);
    CheckHunks(zefra::diff::Mirror(hunks), second, secondSize, first, firstSize);
    return 0;
}
