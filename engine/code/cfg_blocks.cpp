// Basic blocks and edges of the control-flow analysis ('CFG'): the
// instructions discovery found are cut into blocks between leaders, the
// places where decoding failed become error blocks, and the edges of every
// block are laid out in one table whose runs are each block's successors
// followed by its predecessors.
#include "engine/code/cfg_internal.h"

#include "engine/core/tasks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zefra::cfgbuild {

namespace {

// The block arrays hold millions of entries: each is made ready on the
// threads first (see PrepareLargeArray), then filled, in slices of this many.
constexpr std::size_t kSlice = std::size_t{1} << 16;

// Where the found instructions end blocks. Whether an instruction ends a
// block depends on it and its neighbours only.
class BlockEnds {
public:
    BlockEnds(const InstructionList& found, Discovery& discovery)
        : m_found(found), m_discovery(discovery), m_count(found.size()), m_delaySlots(discovery.HasDelaySlots())
    {
    }
    // The instruction at j is the delay slot of the transfer before it.
    bool DelaySlot(std::size_t j) const
    {
        if (!m_delaySlots || j == 0 || j >= m_count)
            return false;
        const Instruction& transfer = m_found[j - 1];
        return transfer.IsControlFlow() && m_found[j].GetStart() == transfer.GetStart() + transfer.GetSize() &&
               !m_found[j].IsControlFlow() && !m_discovery.IsLeader(m_found[j].GetStart());
    }
    // The instruction at j is the last of its block.
    bool Ends(std::size_t j) const
    {
        const Instruction& f = m_found[j];
        if (f.IsControlFlow())
            return !DelaySlot(j + 1);
        if (DelaySlot(j))
            return true;
        // Overlapping instructions that start inside a block begin blocks
        // of their own.
        const Address next = f.GetStart() + f.GetSize();
        return j + 1 >= m_count || m_found[j + 1].GetStart() != next || m_discovery.IsLeader(next);
    }

private:
    const InstructionList& m_found;
    Discovery& m_discovery;
    const std::size_t m_count;
    const bool m_delaySlots;
};

// The address of the first instruction of the made block k.
Address MadeStart(const InstructionList& found, const std::vector<MadeBlock>& made, std::size_t k)
{
    return found[k ? made[k - 1].last + 1 : 0].GetStart();
}

// How many made blocks start at or before a.
std::size_t MadeUpTo(const InstructionList& found, const std::vector<MadeBlock>& made, Address a)
{
    std::size_t lo = 0, hi = made.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (MadeStart(found, made, mid) <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The edges leaving one slice of the made blocks, in arrays of its own.
struct Leaving {
    std::vector<BasicBlock::Edge> edges;
    std::vector<std::uint32_t> targets; // the block of each edge
    std::size_t first = 0;            // where the slice's edges go in the table
};

// The successors of the made blocks, before they go to the table.
struct Successors {
    std::vector<Leaving> slices;        // a slice of kSlice made blocks each
    std::vector<std::uint32_t> first;   // each made block's first successor (and one past the last)
    std::vector<std::uint32_t> predecessorCount; // of each block
};

// The successors of each slice of the made blocks, found side by side (a
// transfer is decoded again to see where it goes), each slice in arrays of
// its own; sets CONTINUES on the blocks that fall through without a
// transfer of their own. first counts from the slice's first edge.
Successors FindSuccessors(CFG::Map::Storage& blocks, const std::vector<MadeBlock>& made, const InstructionList& found,
                          Discovery& discovery, const BlockStarts& starts,
                          const std::vector<std::pair<std::size_t, Address>>& raising, int threads, int workers)
{
    constexpr std::size_t npos = BlockStarts::npos;
    const std::size_t madeSlices = (made.size() + kSlice - 1) / kSlice;
    Successors successors;
    successors.slices.resize(madeSlices);
    successors.first = FreshVector<std::uint32_t>(made.size() + 1, workers);
    successors.predecessorCount = FreshVector<std::uint32_t>(blocks.size(), workers);
    std::vector<Leaving>& leaving = successors.slices;
    std::vector<std::uint32_t>& firstSuccessor = successors.first;
    std::vector<std::uint32_t>& predecessorCount = successors.predecessorCount;
    const auto& tables = discovery.GetTables();
    ForRanges(made.size(), kSlice, threads, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        Leaving& out = leaving[slice];
        out.edges.reserve(2 * (to - from));
        out.targets.reserve(2 * (to - from));
        auto r = static_cast<std::size_t>(
            std::lower_bound(raising.begin(), raising.end(), std::make_pair(from, Address{0})) - raising.begin());
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t at = made[k].at;
            BasicBlock& block = blocks[at];
            firstSuccessor[k] = static_cast<std::uint32_t>(out.edges.size());
            // How the transfer leaves the block: only transfers need
            // decoding again, the others fall through.
            const Instruction& f = found[made[k].transfer];
            const Instruction& last = found[made[k].last];
            const Address next = last.GetStart() + last.GetSize();
            DecodedInstruction d;
            Address targetEa = kNone;
            if (f.IsControlFlow()) {
                if (!discovery.DecodeAt(f.GetStart(), d))
                    d.fallsThrough = false;
                targetEa = discovery.MapVa(d.target);
            }
            const std::size_t jump = targetEa != kNone && (d.isJump || d.isCall) ? starts.Find(targetEa) : npos;
            std::size_t fall = npos;
            if (d.fallsThrough && !(block.flags & BasicBlock::ERROR))
                fall = at + 1 < blocks.size() && blocks[at + 1].GetStart() == next ? at + 1 : starts.Find(next);
            auto table = f.IsControlFlow() && d.indirect ? tables.find(f.GetStart()) : tables.end();
            auto add = [&](Address target, std::uint8_t kind, std::size_t b) {
                out.edges.push_back({target, kind});
                out.targets.push_back(static_cast<std::uint32_t>(b));
                std::atomic_ref<std::uint32_t>(predecessorCount[b]).fetch_add(1, std::memory_order_relaxed);
            };
            if (jump != npos)
                add(targetEa, d.isCall ? BasicBlock::CALL : BasicBlock::JUMP, jump);
            if (table != tables.end()) {
                for (Address t : table->second) {
                    const std::size_t b = starts.Find(t);
                    if (b != npos)
                        add(t, BasicBlock::JUMP, b);
                }
            }
            if (fall != npos) {
                add(next, BasicBlock::FALL_THROUGH, fall);
                if (!f.IsControlFlow() || d.isCall)
                    block.flags |= BasicBlock::CONTINUES;
            }
            for (; r < raising.size() && raising[r].first == k; ++r) {
                const std::size_t b = starts.Find(raising[r].second);
                if (b != npos)
                    add(raising[r].second, BasicBlock::EXCEPTION, b);
            }
        }
    });
    return successors;
}

// Gives each slice its place in the table, the slices in order from the
// start; the number of successors in all.
std::size_t PlaceSuccessors(Successors& successors)
{
    std::size_t successorCount = 0;
    for (Leaving& slice : successors.slices) {
        slice.first = successorCount;
        successorCount += slice.edges.size();
    }
    // The table holds each edge twice; indexes into it are of 32 bits.
    if (successorCount > kMaxMadeIndex / 2)
        throw std::length_error("too many edges for the control flow");
    successors.first.back() = static_cast<std::uint32_t>(successorCount);
    // Each made block's first successor, counted from the first slice's.
    for (std::size_t k = 0; k + 1 < successors.first.size(); ++k)
        successors.first[k] += static_cast<std::uint32_t>(successors.slices[k / kSlice].first);
    return successorCount;
}

// Where each block's run begins in the table (and one past the last): its
// successors, then its predecessors. firstSuccessor counts each made
// block's first successor from the table's start, in the order the slices
// found them (see FillEdges). predecessorCount is zeroed, to count those
// placed so far; firstPredecessor says where each block's predecessors go.
struct Runs {
    std::vector<std::uint32_t> first;            // of each block's run, and one past the last
    std::vector<std::uint32_t> firstPredecessor; // of each block
};

Runs PlaceRuns(std::vector<std::uint32_t>& predecessorCount, const std::vector<std::uint32_t>& firstSuccessor,
               const std::vector<MadeBlock>& made, int workers)
{
    const std::size_t blockCount = predecessorCount.size();
    Runs runs;
    runs.first = FreshVector<std::uint32_t>(blockCount + 1, workers);
    runs.firstPredecessor = FreshVector<std::uint32_t>(blockCount, workers);
    std::uint32_t at = 0;
    std::size_t k = 0;
    for (std::size_t b = 0; b < blockCount; ++b) {
        runs.first[b] = at;
        // Error blocks have predecessors only.
        if (k < made.size() && made[k].at == b) {
            at += firstSuccessor[k + 1] - firstSuccessor[k];
            ++k;
        }
        runs.firstPredecessor[b] = at;
        at += predecessorCount[b];
        predecessorCount[b] = 0;
    }
    runs.first[blockCount] = at;
    return runs;
}

// Fills the table: each block's successors at the start of its run, then
// its predecessors after them.
void FillEdges(std::vector<BasicBlock::Edge>& edges, Successors& successors, const Runs& runs,
               const std::vector<MadeBlock>& made, const InstructionList& found, std::size_t successorCount,
               int workers)
{
    const std::vector<Leaving>& leaving = successors.slices;
    const std::vector<std::uint32_t>& firstSuccessor = successors.first;
    std::vector<std::uint32_t>& predecessorCount = successors.predecessorCount;
    const std::size_t blockCount = predecessorCount.size();
    edges.clear();
    ReserveLarge(edges, 2 * successorCount, workers);
    edges.resize(2 * successorCount);
    // Each made block's successors go to the start of its run.
    ForRanges(made.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        const Leaving& in = leaving[from / kSlice];
        for (std::size_t k = from; k < to; ++k) {
            const auto first = in.edges.begin() + static_cast<std::ptrdiff_t>(firstSuccessor[k] - in.first);
            const auto last = in.edges.begin() + static_cast<std::ptrdiff_t>(firstSuccessor[k + 1] - in.first);
            std::copy(first, last, edges.begin() + static_cast<std::ptrdiff_t>(runs.first[made[k].at]));
        }
    });
    // Predecessors: each task places those of one range of blocks, reading
    // every successor in order, so that each block's keep the order of
    // their sources.
    const std::size_t ranges = static_cast<std::size_t>(std::max(workers, 1));
    ForRanges(ranges, 1, workers, [&](std::size_t range, std::size_t) {
        const std::size_t lo = blockCount * range / ranges, hi = blockCount * (range + 1) / ranges;
        std::size_t k = 0;
        for (const Leaving& in : leaving) {
            for (std::size_t e = 0; e < in.edges.size(); ++e) {
                while (firstSuccessor[k + 1] <= in.first + e)
                    ++k;
                const std::size_t b = in.targets[e];
                if (b < lo || b >= hi)
                    continue;
                const Address source = found[made[k].transfer].GetStart();
                edges[runs.firstPredecessor[b] + predecessorCount[b]++] = {source, static_cast<std::uint8_t>(in.edges[e].kind)};
            }
        }
    });
}

// Where every address of the table fits in 32 bits, the table is made
// again with edges of 8 bytes, and the first one is freed (the one of 12
// bytes was needed while the predecessors were placed).
bool NarrowTable(std::vector<BasicBlock::Edge>& edges, std::vector<BasicBlock::NarrowEdge>& narrow, int workers)
{
    std::atomic<bool> wide{false};
    ForRanges(edges.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (edges[i].address > 0xFFFFFFFFu) {
                wide = true;
                return;
            }
    });
    narrow.clear();
    if (wide)
        return false;
    narrow = FreshVector<BasicBlock::NarrowEdge>(edges.size(), workers);
    ForRanges(edges.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            narrow[i].address = static_cast<std::uint32_t>(edges[i].address);
            narrow[i].kind = edges[i].kind;
        }
    });
    std::vector<BasicBlock::Edge>().swap(edges);
    return true;
}

// The table is complete: the blocks take their runs of it.
template <class E>
void LendEdges(CFG::Map::Storage& blocks, std::vector<E>& edges, const Runs& runs, int workers)
{
    ForRanges(blocks.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b)
            blocks[b].BorrowEdges(edges.data() + runs.first[b], runs.firstPredecessor[b] - runs.first[b],
                                  runs.first[b + 1] - runs.firstPredecessor[b]);
    });
}

} // namespace

// Blocks: runs of adjacent instructions between leaders, made in address
// order. Slices of the instructions find their block ends side by side:
// counted first, so that the array is made at its size.
std::vector<MadeBlock> FindBlocks(const InstructionList& found, Discovery& discovery, int workers)
{
    if (found.size() > kMaxMadeIndex)
        throw std::length_error("too many instructions for the control flow");
    const BlockEnds ends(found, discovery);
    const std::size_t count = found.size();
    const std::size_t slices = (count + kSlice - 1) / kSlice;
    std::vector<std::size_t> madeFirst(slices + 1, 0);
    ForRanges(count, kSlice, workers, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        std::size_t n = 0;
        for (std::size_t j = from; j < to; ++j)
            n += ends.Ends(j);
        madeFirst[slice + 1] = n;
    });
    for (std::size_t k = 0; k < slices; ++k)
        madeFirst[k + 1] += madeFirst[k];
    std::vector<MadeBlock> made = FreshVector<MadeBlock>(madeFirst[slices], workers);
    ForRanges(count, kSlice, workers, [&](std::size_t from, std::size_t to) {
        const std::size_t slice = from / kSlice;
        std::size_t k = madeFirst[slice];
        for (std::size_t j = from; j < to; ++j)
            if (ends.Ends(j))
                made[k++] = {0, static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(ends.DelaySlot(j) ? j - 1 : j)};
    });
    return made;
}

// Failed places reached by a branch outside the blocks: one-byte error
// blocks among them.
std::vector<Address> ErrorBlockStarts(const InstructionList& found, const std::vector<MadeBlock>& made,
                                      Discovery& discovery)
{
    std::vector<Address> failed;
    for (Address a : discovery.GetFailures()) {
        if (!discovery.IsLeader(a) || (!failed.empty() && failed.back() == a))
            continue;
        // The block starting last at or before a.
        const std::size_t lo = MadeUpTo(found, made, a);
        if (lo > 0) {
            const Instruction& last = found[made[lo - 1].last];
            const Address end = last.GetStart() + last.GetSize();
            const bool errorEnd = !found[made[lo - 1].transfer].IsControlFlow() && discovery.IsFailure(end);
            if (a < end + (errorEnd ? 1 : 0))
                continue; // inside that block
        }
        failed.push_back(a);
    }
    return failed;
}

// The made blocks and the error blocks merge in address order; a made
// block that ends where decoding failed has the ERROR flag and covers the
// failed byte. Each made block learns its index in the array. Both lists
// are sorted: a made block's index counts the error blocks before it, an
// error block's the made blocks starting at or before it, so that slices
// of the made blocks take their places side by side.
void MakeBlocks(CFG::Map::Storage& blocks, std::vector<MadeBlock>& made, std::vector<Address> failed,
                const InstructionList& found, Discovery& discovery, int workers)
{
    if (made.size() + failed.size() > kMaxMadeIndex)
        throw std::length_error("too many blocks for the control flow");
    ReserveLarge(blocks, made.size() + failed.size(), workers);
    blocks.resize(made.size() + failed.size());
    ForRanges(made.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        auto e = static_cast<std::size_t>(
            std::lower_bound(failed.begin(), failed.end(), MadeStart(found, made, from)) - failed.begin());
        for (std::size_t k = from; k < to; ++k) {
            const Address start = MadeStart(found, made, k);
            while (e < failed.size() && failed[e] < start)
                ++e;
            const Instruction& last = found[made[k].last];
            const Address end = last.GetStart() + last.GetSize();
            BasicBlock block(start, end - start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, 0xFFFFFFFFu)), 0);
            if (!found[made[k].transfer].IsControlFlow() && discovery.IsFailure(end))
                block = BasicBlock(start, end - start + 1, block.length, BasicBlock::ERROR);
            made[k].at = static_cast<std::uint32_t>(k + e);
            blocks[k + e] = std::move(block);
        }
    });
    for (std::size_t e = 0; e < failed.size(); ++e)
        blocks[e + MadeUpTo(found, made, failed[e])] = BasicBlock(failed[e], 1, 0, BasicBlock::ERROR);
}

BlockStarts::BlockStarts(const CFG::Map::Storage& blocks, int workers)
    : m_starts(FreshVector<Address>(blocks.size(), workers))
{
    ForRanges(blocks.size(), kSlice, workers, [&](std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b)
            m_starts[b] = blocks[b].GetStart();
    });
}

std::vector<std::pair<std::size_t, Address>> RaisingBlocks(const std::vector<TryEdge>& tries,
                                                           const std::vector<MadeBlock>& made,
                                                           const CFG::Map::Storage& blocks)
{
    std::vector<std::pair<std::size_t, Address>> raising;
    for (const TryEdge& t : tries) {
        auto k = static_cast<std::size_t>(
            std::lower_bound(made.begin(), made.end(), t.start,
                             [&](const MadeBlock& m, Address v) { return blocks[m.at].GetStart() < v; }) -
            made.begin());
        if (k > 0 && blocks[made[k - 1].at].GetStart() + blocks[made[k - 1].at].GetSize() > t.start)
            --k;
        for (; k < made.size() && blocks[made[k].at].GetStart() < t.end; ++k)
            raising.emplace_back(k, t.target);
    }
    std::sort(raising.begin(), raising.end());
    raising.erase(std::unique(raising.begin(), raising.end()), raising.end());
    return raising;
}

// A block's predecessors come in the order of their sources' addresses.
// The successors are made first, with the index of each one's block; each
// block's predecessors then fill a run of their exact count. The table
// holds one run a block, in the order of the blocks: its successors, then
// its predecessors, so that a block reaches both lists from one word.
void LinkBlocks(std::vector<BasicBlock::Edge>& edges, std::vector<BasicBlock::NarrowEdge>& narrow,
                CFG::Map::Storage& blocks, const std::vector<MadeBlock>& made, const InstructionList& found, Discovery& discovery, const BlockStarts& starts,
                const std::vector<std::pair<std::size_t, Address>>& raising, int threads, int workers)
{
    Successors successors = FindSuccessors(blocks, made, found, discovery, starts, raising, threads, workers);
    const std::size_t successorCount = PlaceSuccessors(successors);
    const Runs runs = PlaceRuns(successors.predecessorCount, successors.first, made, workers);
    FillEdges(edges, successors, runs, made, found, successorCount, workers);
    std::vector<Leaving>().swap(successors.slices);
    if (NarrowTable(edges, narrow, workers))
        LendEdges(blocks, narrow, runs, workers);
    else
        LendEdges(blocks, edges, runs, workers);
}

} // namespace zefra::cfgbuild
