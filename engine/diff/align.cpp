#include "engine/diff/align.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace zefra::diff {

namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// ---- comparing runs of bytes --------------------------------------------------

std::uint64_t Load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// How many bytes x[0..] and y[0..] have in common, up to n.
std::uint64_t CommonPrefix(const std::uint8_t* x, const std::uint8_t* y, std::uint64_t n)
{
    std::uint64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t diff = Load64(x + i) ^ Load64(y + i);
            if (diff != 0)
                return i + static_cast<std::uint64_t>(std::countr_zero(diff)) / 8;
        }
    }
    while (i < n && x[i] == y[i])
        ++i;
    return i;
}

// How many bytes end x[..n) and y[..n) have in common, up to n.
std::uint64_t CommonSuffix(const std::uint8_t* xEnd, const std::uint8_t* yEnd, std::uint64_t n)
{
    std::uint64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t diff = Load64(xEnd - i - 8) ^ Load64(yEnd - i - 8);
            if (diff != 0)
                return i + static_cast<std::uint64_t>(std::countl_zero(diff)) / 8;
        }
    }
    while (i < n && xEnd[-1 - static_cast<std::int64_t>(i)] == yEnd[-1 - static_cast<std::int64_t>(i)])
        ++i;
    return i;
}

// ---- content-defined blocks -----------------------------------------------------

// The rolling hash's table: one fixed pseudo-random word per byte value.
struct GearTable {
    std::uint64_t value[256];
    constexpr GearTable() : value{}
    {
        std::uint64_t state = 0x243F6A8885A308D3ull;
        for (auto& v : value) {
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            v = z ^ (z >> 31);
        }
    }
};
constexpr GearTable kGear;

// One granularity of blocks. A boundary falls after a byte where the top
// `bits` bits of the rolling hash (which depend on the last 64 bytes only)
// are zero, so blocks average minSize + 2^bits bytes; maxSize cuts runs
// where the condition never holds (a run of one byte value). A level is
// tried only on gaps of at most maxGap bytes, which bounds its memory.
struct Level {
    unsigned bits;
    std::uint32_t minSize;
    std::uint32_t maxSize;
    std::uint64_t maxGap;
};
constexpr Level kLevels[] = {
    {10, 256, 8192, kNone},
    {7, 32, 1024, std::uint64_t{64} << 20},
    {5, 8, 256, std::uint64_t{4} << 20},
    {3, 6, 64, std::uint64_t{1} << 20},
};
constexpr unsigned kLevelCount = sizeof kLevels / sizeof kLevels[0];

struct Block {
    std::uint64_t offset;
    std::uint64_t hash;
    std::uint32_t size;
};

std::uint64_t HashBytes(const std::uint8_t* p, std::uint32_t n)
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h = (h ^ Load64(p + i)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    for (std::uint32_t k = 0; i < n; ++i, ++k)
        tail |= std::uint64_t{p[i]} << (8 * k);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

std::vector<Block> CutBlocks(const std::uint8_t* data, std::uint64_t begin, std::uint64_t end, const Level& level)
{
    std::vector<Block> blocks;
    blocks.reserve(static_cast<std::size_t>((end - begin) / (level.minSize + (std::uint64_t{1} << level.bits)) + 1));
    const std::uint64_t mask = ~std::uint64_t{0} << (64 - level.bits);
    std::uint64_t h = 0;
    std::uint64_t start = begin;
    for (std::uint64_t i = begin; i < end; ++i) {
        h = (h << 1) + kGear.value[data[i]];
        const std::uint64_t size = i + 1 - start;
        if ((size >= level.minSize && (h & mask) == 0) || size >= level.maxSize) {
            blocks.push_back({start, 0, static_cast<std::uint32_t>(size)});
            start = i + 1;
        }
    }
    if (start < end)
        blocks.push_back({start, 0, static_cast<std::uint32_t>(end - start)});
    for (Block& b : blocks)
        b.hash = HashBytes(data + b.offset, b.size);
    return blocks;
}

// Keeps the blocks whose hash occurs once, sorted by hash.
void KeepUnique(std::vector<Block>& blocks)
{
    std::sort(blocks.begin(), blocks.end(), [](const Block& x, const Block& y) { return x.hash < y.hash; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        while (j < blocks.size() && blocks[j].hash == blocks[i].hash)
            ++j;
        if (j == i + 1)
            blocks[out++] = blocks[i];
        i = j;
    }
    blocks.resize(out);
}

struct Anchor {
    std::uint64_t first;
    std::uint64_t second;
    std::uint64_t size;
};

// The longest chain of anchors that increase on both sides, from anchors
// sorted by their first offset (patience sorting).
std::vector<Anchor> LongestIncreasing(const std::vector<Anchor>& anchors)
{
    std::vector<std::size_t> tails;
    std::vector<std::size_t> previous(anchors.size(), kNone);
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        auto pos = std::lower_bound(tails.begin(), tails.end(), anchors[i].second,
                                    [&](std::size_t t, std::uint64_t v) { return anchors[t].second < v; });
        if (pos != tails.begin())
            previous[i] = *(pos - 1);
        if (pos == tails.end())
            tails.push_back(i);
        else
            *pos = i;
    }
    std::vector<Anchor> chain;
    for (std::size_t i = tails.empty() ? kNone : tails.back(); i != kNone; i = previous[i])
        chain.push_back(anchors[i]);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// ---- the aligner ----------------------------------------------------------------

class Aligner {
public:
    Aligner(const std::uint8_t* a, std::uint64_t na, const std::uint8_t* b, const AlignOptions& options)
        : m_a(a), m_na(na), m_b(b), m_options(options)
    {
    }

    std::vector<Hunk> Run(std::uint64_t nb)
    {
        m_budget = m_options.editCellsPerByte * (m_na + nb) + m_options.editCells;
        Solve(0, m_na, 0, nb, 0);
        return std::move(m_hunks);
    }

private:
    enum class Step : std::uint8_t { Substitute, Delete, Insert };

    void Emit(HunkKind kind, std::uint64_t a, std::uint64_t na, std::uint64_t b, std::uint64_t nb)
    {
        m_hunks.push_back({a, na, b, nb, kind});
    }

    void Report(std::uint64_t done)
    {
        if (!m_options.progress || m_na == 0)
            return;
        if (done < m_reported + m_na / 128 && done != m_na)
            return;
        m_reported = done;
        m_options.progress(done, m_na);
    }

    // Aligns [a0, a1) of the first file with [b0, b1) of the second and
    // appends the hunks, in order. Levels below `level` were tried already.
    void Solve(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1, unsigned level)
    {
        const std::uint64_t prefix = CommonPrefix(m_a + a0, m_b + b0, std::min(a1 - a0, b1 - b0));
        a0 += prefix;
        b0 += prefix;
        const std::uint64_t suffix = CommonSuffix(m_a + a1, m_b + b1, std::min(a1 - a0, b1 - b0));
        a1 -= suffix;
        b1 -= suffix;
        const std::uint64_t n = a1 - a0;
        const std::uint64_t m = b1 - b0;
        if (n == 0 && m == 0)
            return;
        if (n == 0)
            return Emit(HunkKind::OnlySecond, a0, 0, b0, m);
        if (m == 0)
            return Emit(HunkKind::OnlyFirst, a0, n, b0, 0);
        if (n <= m_options.window && m <= m_options.window && EditScript(a0, n, b0, m))
            return;
        for (; level < kLevelCount && std::max(n, m) <= kLevels[level].maxGap; ++level) {
            const std::vector<Anchor> anchors = FindAnchors(a0, a1, b0, b1, kLevels[level]);
            if (anchors.empty())
                continue;
            std::uint64_t a = a0;
            std::uint64_t b = b0;
            for (const Anchor& anchor : anchors) {
                Solve(a, anchor.first, b, anchor.second, level + 1);
                a = anchor.first + anchor.size;
                b = anchor.second + anchor.size;
                Report(a);
            }
            return Solve(a, a1, b, b1, level + 1);
        }
        if (n == m && SameShape(a0, b0, n))
            return;
        Emit(HunkKind::Replaced, a0, n, b0, m);
    }

    std::vector<Anchor> FindAnchors(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1,
                                    const Level& level) const
    {
        std::vector<Block> first = CutBlocks(m_a, a0, a1, level);
        KeepUnique(first);
        std::vector<Block> second = CutBlocks(m_b, b0, b1, level);
        KeepUnique(second);
        std::vector<Anchor> anchors;
        for (std::size_t i = 0, j = 0; i < first.size() && j < second.size();) {
            if (first[i].hash < second[j].hash) {
                ++i;
            } else if (second[j].hash < first[i].hash) {
                ++j;
            } else {
                const Block& x = first[i++];
                const Block& y = second[j++];
                if (x.size == y.size && std::memcmp(m_a + x.offset, m_b + y.offset, x.size) == 0)
                    anchors.push_back({x.offset, y.offset, x.size});
            }
        }
        std::sort(anchors.begin(), anchors.end(), [](const Anchor& x, const Anchor& y) { return x.first < y.first; });
        return LongestIncreasing(anchors);
    }

    // Equal sizes and no alignment found: when most bytes are equal where
    // they stand, the stretch is taken as changed in place, byte for byte.
    bool SameShape(std::uint64_t a0, std::uint64_t b0, std::uint64_t n)
    {
        std::uint64_t differing = 0;
        for (std::uint64_t i = 0; i < n; ++i)
            differing += m_a[a0 + i] != m_b[b0 + i];
        if (differing * 2 > n)
            return false;
        for (std::uint64_t i = 0; i < n;) {
            if (m_a[a0 + i] == m_b[b0 + i]) {
                ++i;
                continue;
            }
            std::uint64_t j = i + 1;
            while (j < n && m_a[a0 + j] != m_b[b0 + j])
                ++j;
            Emit(HunkKind::Changed, a0 + i, j - i, b0 + i, j - i);
            i = j;
        }
        return true;
    }

    // The fewest byte edits (substitution, deletion, insertion) that turn
    // the first stretch into the second, by furthest-reaching diagonals:
    // row e of the table holds, for each diagonal d = j - i in [-e, e], the
    // furthest i reached with e edits. Gives up (false) beyond maxEdits or
    // when the alignment's budget of table cells runs out.
    bool EditScript(std::uint64_t a0, std::uint64_t n64, std::uint64_t b0, std::uint64_t m64)
    {
        const auto n = static_cast<std::int64_t>(n64);
        const auto m = static_cast<std::int64_t>(m64);
        const std::uint8_t* x = m_a + a0;
        const std::uint8_t* y = m_b + b0;
        const std::int64_t limit = std::min<std::int64_t>(m_options.maxEdits, n + m);
        const std::int64_t target = m - n;
        if (std::abs(target) > limit)
            return false;

        auto slide = [&](std::int64_t i, std::int64_t d) {
            const std::int64_t j = i + d;
            return i + static_cast<std::int64_t>(CommonPrefix(x + i, y + j, static_cast<std::uint64_t>(std::min(n - i, m - j))));
        };
        std::vector<std::int32_t>& rows = m_rows;
        rows.assign(1, static_cast<std::int32_t>(slide(0, 0)));
        // Row e starts at e * e: the rows before it hold 1, 3, ..., 2e - 1 cells.
        auto cell = [&](std::int64_t e, std::int64_t d) -> std::int32_t& { return rows[e * e + d + e]; };
        // The furthest start on diagonal d after edit e and the step that
        // gives it; -1 when none. Ties go to substitution, then deletion.
        auto best = [&](std::int64_t e, std::int64_t d, Step& step) -> std::int64_t {
            std::int64_t start = -1;
            if (std::abs(d) <= e - 1) {
                const std::int64_t p = cell(e - 1, d);
                if (p >= 0 && p < n && p + d < m) {
                    start = p + 1;
                    step = Step::Substitute;
                }
            }
            if (std::abs(d + 1) <= e - 1) {
                const std::int64_t p = cell(e - 1, d + 1);
                if (p >= 0 && p < n && p + 1 > start) {
                    start = p + 1;
                    step = Step::Delete;
                }
            }
            if (std::abs(d - 1) <= e - 1) {
                const std::int64_t p = cell(e - 1, d - 1);
                if (p >= 0 && p + d - 1 < m && p > start) {
                    start = p;
                    step = Step::Insert;
                }
            }
            return start;
        };

        std::int64_t edits = 0;
        if (!(target == 0 && rows[0] == n)) {
            for (edits = 1;; ++edits) {
                if (edits > limit)
                    return false;
                // A row of the table costs its cells from the budget of the
                // whole alignment, spent or not on a gap that gives up.
                const auto cells = static_cast<std::uint64_t>(2 * edits + 1);
                if (cells > m_budget)
                    return false;
                m_budget -= cells;
                rows.resize(static_cast<std::size_t>((edits + 1) * (edits + 1)));
                for (std::int64_t d = -edits; d <= edits; ++d) {
                    Step step = Step::Substitute;
                    const std::int64_t start = d < -n || d > m ? -1 : best(edits, d, step);
                    cell(edits, d) = static_cast<std::int32_t>(start < 0 ? -1 : slide(start, d));
                }
                if (std::abs(target) <= edits && cell(edits, target) == n)
                    break;
            }
        }

        // Walk back from the end, collecting the edits last to first.
        struct Edit {
            Step step;
            std::int64_t i;
            std::int64_t j;
        };
        std::vector<Edit> script;
        script.reserve(static_cast<std::size_t>(edits));
        for (std::int64_t e = edits, d = target; e > 0; --e) {
            Step step = Step::Substitute;
            const std::int64_t start = best(e, d, step);
            switch (step) {
            case Step::Substitute: script.push_back({step, start - 1, start - 1 + d}); break;
            case Step::Delete: script.push_back({step, start - 1, start + d}); ++d; break;
            case Step::Insert: script.push_back({step, start, start + d - 1}); --d; break;
            }
        }
        std::reverse(script.begin(), script.end());

        // Runs of one step over consecutive bytes become one hunk.
        for (std::size_t k = 0; k < script.size();) {
            const Edit& head = script[k];
            std::size_t end = k + 1;
            while (end < script.size() && script[end].step == head.step) {
                const Edit& prev = script[end - 1];
                const Edit& next = script[end];
                const bool follows = head.step == Step::Substitute ? next.i == prev.i + 1 && next.j == prev.j + 1
                                     : head.step == Step::Delete   ? next.i == prev.i + 1 && next.j == prev.j
                                                                   : next.i == prev.i && next.j == prev.j + 1;
                if (!follows)
                    break;
                ++end;
            }
            const auto count = static_cast<std::uint64_t>(end - k);
            const std::uint64_t i = a0 + static_cast<std::uint64_t>(head.i);
            const std::uint64_t j = b0 + static_cast<std::uint64_t>(head.j);
            switch (head.step) {
            case Step::Substitute: Emit(HunkKind::Changed, i, count, j, count); break;
            case Step::Delete: Emit(HunkKind::OnlyFirst, i, count, j, 0); break;
            case Step::Insert: Emit(HunkKind::OnlySecond, i, 0, j, count); break;
            }
            k = end;
        }
        return true;
    }

    const std::uint8_t* m_a;
    std::uint64_t m_na;
    const std::uint8_t* m_b;
    const AlignOptions& m_options;
    std::vector<Hunk> m_hunks;
    std::vector<std::int32_t> m_rows; // the edit table, reused from gap to gap
    std::uint64_t m_budget = 0;       // the cells of edit tables left to fill
    std::uint64_t m_reported = 0;
};

} // namespace

std::vector<Hunk> Align(const std::uint8_t* first, std::uint64_t firstSize, const std::uint8_t* second,
                        std::uint64_t secondSize, const AlignOptions& options)
{
    static const std::uint8_t kEmpty = 0;
    AlignOptions checked = options;
    // The edit table's cells are 32-bit rows of a gap.
    checked.window = std::min<std::uint64_t>(options.window, 0x7FFFFFFF);
    Aligner aligner(first ? first : &kEmpty, firstSize, second ? second : &kEmpty, checked);
    return aligner.Run(secondSize);
}

std::vector<Hunk> Mirror(std::vector<Hunk> hunks)
{
    for (Hunk& h : hunks) {
        std::swap(h.first, h.second);
        std::swap(h.firstSize, h.secondSize);
        if (h.kind == HunkKind::OnlyFirst)
            h.kind = HunkKind::OnlySecond;
        else if (h.kind == HunkKind::OnlySecond)
            h.kind = HunkKind::OnlyFirst;
    }
    return hunks;
}

std::uint64_t AlignedOffset(const std::vector<Hunk>& hunks, std::uint64_t offset, std::uint64_t firstSize,
                            std::uint64_t secondSize)
{
    if (offset >= firstSize || secondSize == 0)
        return kNone;
    // The last hunk starting at or before the offset. A hunk without bytes
    // of the first file shares its start with the hunk after it, and comes
    // first.
    auto it = std::upper_bound(hunks.begin(), hunks.end(), offset,
                               [](std::uint64_t v, const Hunk& h) { return v < h.first; });
    std::uint64_t aligned = offset;
    if (it != hunks.begin()) {
        const Hunk& h = *--it;
        const std::uint64_t into = offset - h.first;
        if (into >= h.firstSize)
            aligned = h.second + h.secondSize + (into - h.firstSize);
        else if (h.kind == HunkKind::Changed)
            aligned = h.second + into;
        else if (h.kind == HunkKind::Replaced)
            aligned = h.second + static_cast<std::uint64_t>(static_cast<unsigned __int128>(into) * h.secondSize /
                                                            h.firstSize);
        else
            aligned = h.second;
    }
    return std::min(aligned, secondSize - 1);
}

} // namespace zefra::diff
