// Features of the code's structure: the instances of each scope (the
// instructions, the basic blocks rules look at, the functions), the runs
// the instructions are read in on the threads, and what blocks and
// functions show (basic blocks, tight loops, loops, calls, recursion).
#include "engine/capa/extractor.h"

#include "engine/core/tasks.h"
#include "engine/core/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zefra::capa::extraction {

// Fills the index's functions, blocks and instructions, each only where the analysis for it
// exists. Run may start this on a thread of its own and waits for it before Code, which needs all
// three. With neither an assembly nor a CFG it returns before m_instructions is set, and Code does
// nothing while that is null.
void Extractor::Instances()
{
    if (m_functions)
        m_index.functions = ExtentsOf(m_functions->GetElements());
    if (m_cfg)
        m_index.blocks = Blocks();
    // The assembly's list is preferred; the CFG's list serves only when there is no assembly.
    const InstructionList* list = m_assembly ? &m_assembly->GetInstructions() : m_cfg ? &m_cfg->GetInstructions() : nullptr;
    if (!list)
        return;
    m_instructions = list;
    // The positions of the instructions (not data) in slices: counted,
    // then written in place; none when every item is an instruction.
    constexpr std::size_t kSlice = std::size_t{1} << 16;
    // One entry more than there are slices: the count of slice s goes to at[s + 1], so each thread
    // writes entries of its own and at[0] stays 0.
    const std::size_t slices = (list->size() + kSlice - 1) / kSlice;
    std::vector<std::size_t> at(slices + 1);
    auto code = [&](std::size_t i) { return !(*list)[i].IsData() && (*list)[i].GetSize(); };
    ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t s = first; s < last; ++s)
            for (std::size_t i = s * kSlice; i < std::min(list->size(), (s + 1) * kSlice); ++i)
                at[s + 1] += code(i);
    });
    // Running sums turn the counts into offsets. Slices with 3 and 5 instructions give 0, 3, 8:
    // the second slice writes from position 3, and the last entry is the total.
    for (std::size_t s = 0; s < slices; ++s)
        at[s + 1] += at[s];
    std::vector<std::uint32_t> positions;
    if (at[slices] < list->size()) {
        positions = FreshVector<std::uint32_t>(at[slices], m_threads);
        // Slice s fills exactly the places from at[s] up to at[s + 1], so the threads need no lock
        // and the positions come out ascending.
        ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t s = first; s < last; ++s) {
                std::size_t k = at[s];
                for (std::size_t i = s * kSlice; i < std::min(list->size(), (s + 1) * kSlice); ++i)
                    if (code(i))
                        positions[k++] = static_cast<std::uint32_t>(i);
            }
        });
    }
    // The index keeps the list alive (or the component holding it).
    std::shared_ptr<const InstructionList> shared =
        m_cfg && m_cfg->GetInstructionList().get() == list ? m_cfg->GetInstructionList()
        : m_assembly ? std::shared_ptr<const InstructionList>(m_assembly, list)
                     : std::shared_ptr<const InstructionList>(m_cfg, list);
    m_index.instructions = Extents(std::move(shared), std::move(positions));
}

// The CFG ends a block at a call; here the block after the call is joined to it when returning is
// the only way in. Blocks 0x10-0x20, ending in a call, and 0x20-0x30 become one, 0x10-0x30. The
// joins are decided side by side on the unchanged extents, and the merging is done afterwards on
// one thread.
std::vector<Extent> Extractor::Blocks() const
{
    const auto& elements = m_cfg->GetElements();
    std::vector<Extent> blocks = ExtentsOf(elements);
    // A byte for each block, not a bit, because threads write neighbouring entries at the same
    // time.
    std::vector<std::uint8_t> joins(blocks.size());
    ForRanges(blocks.size(), 1 << 14, m_threads, [&](std::size_t first, std::size_t last) {
        // The elements are walked along with the blocks (an element without
        // bytes has no block), not searched for each.
        auto it = first < last ? elements.lower_bound(blocks[first].start) : elements.end();
        // Block 0 has none before it, so joins[0] stays 0. The merging below relies on this: a
        // kept block exists whenever one is joined.
        for (std::size_t i = std::max<std::size_t>(first, 1); i < last; ++i) {
            if (blocks[i - 1].end != blocks[i].start)
                continue;
            while (it != elements.end() && it->first < blocks[i].start)
                ++it;
            joins[i] = it != elements.end() && it->first == blocks[i].start && OnlyReturnedTo(blocks[i].start, it->second);
        }
    });
    // Compacts in place. kept never passes i, so no unread block is overwritten, and a chain of
    // joined blocks keeps extending the one it began with.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (joins[i])
            blocks[kept - 1].end = blocks[i].end;
        else
            blocks[kept++] = blocks[i];
    }
    blocks.resize(kept);
    return blocks;
}

// A start of a function is refused even when the code before it falls through into it, so a join
// never crosses into another function.
bool Extractor::OnlyReturnedTo(Address start, const BasicBlock& block) const
{
    if (block.Predecessors().size() != 1 || IsFunctionStart(start))
        return false;
    const BasicBlock::Edge& from = block.Predecessors()[0];
    if (from.kind != BasicBlock::FALL_THROUGH)
        return false;
    // The edge's address is looked up as that of an instruction, which must be a call ending
    // exactly where the block starts.
    const FoundInstruction call = m_cfg->GetInstructionAt(from.address);
    return call && call->type == INSN_CALL && call->GetEnd() == start;
}

// Cuts the instruction list into runs of about perRun items, moving each cut forward to a change
// of block so that no block is split between two walks. With perRun 1000 and a block over items
// 990 to 1010, the second run starts at 1011 if that is an instruction of another block.
std::vector<std::size_t> Extractor::RunStarts(std::size_t perRun) const
{
    const InstructionList& list = *m_instructions;
    auto code = [&](std::size_t i) { return !list[i].IsData() && list[i].GetSize(); };
    auto blockOf = [&](std::size_t i) { return m_index.blocks.Find(list[i].GetStart()); };
    std::vector<std::size_t> starts{0};
    for (std::size_t want = perRun; want < list.size(); want += perRun) {
        // A long block may have pushed the last start beyond this cut; going at least one past it
        // keeps the starts strictly ascending.
        std::size_t i = std::max(want, starts.back() + 1);
        std::size_t before = i;
        while (before > 0 && !code(before - 1))
            --before;
        // Only data lies before the cut, so there is no block to compare with; the next cut is
        // tried.
        if (before == 0)
            continue;
        const std::size_t previous = blockOf(before - 1);
        for (; i < list.size(); ++i)
            if (code(i) && blockOf(i) != previous)
                break;
        // No change of block follows, so the rest of the list stays in the last run.
        if (i == list.size())
            break;
        starts.push_back(i);
    }
    return starts;
}

// The threads only collect addresses for each slice; the index is changed afterwards on this
// thread, in slice order, so the result does not depend on the number of threads.
void Extractor::BlockFeatures(FeatureId block)
{
    const auto& elements = m_cfg->GetElements();
    constexpr std::size_t kSlice = std::size_t{1} << 14;
    const std::size_t slices = (elements.size() + kSlice - 1) / kSlice;
    std::vector<std::vector<Address>> starts(slices), tight(slices);
    ForRanges(slices, 1, m_threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t s = first; s < last; ++s) {
            auto it = elements.begin() + static_cast<std::ptrdiff_t>(s * kSlice);
            auto end = elements.begin() + static_cast<std::ptrdiff_t>(std::min(elements.size(), (s + 1) * kSlice));
            std::size_t from = m_index.blocks.size(); // the block of the one before, once there is one
            for (; it != end; ++it) {
                const auto& [start, bb] = *it;
                // A block joined to the one before it is no block of its own.
                const std::size_t b = m_index.blocks.FindFrom(start, from);
                if (b != Extents::npos)
                    from = b;
                // For an element joined to an earlier one this is the start of the joined block.
                // If 0x20 was joined to 0x10, a jump from it back to 0x10 is a tight loop at 0x10.
                // An element that lies in no block stands for itself.
                const Address firstOf = b != Extents::npos ? m_index.blocks.StartOf(b) : start;
                if (firstOf == start)
                    starts[s].push_back(start);
                // Call edges are left out, so a block calling its own start is not a loop.
                for (const auto& edge : bb.Successors())
                    if (edge.kind != BasicBlock::CALL && edge.address == firstOf)
                        tight[s].push_back(firstOf);
            }
        }
    });
    for (const auto& s : starts)
        for (Address a : s)
            m_index.Add(block, a);
    for (const auto& s : tight)
        for (Address a : s)
            Characteristic("tight loop", Scope::BASIC_BLOCK, a);
}

// Works from m_calls, so it must come after Code has gathered the calls of all runs.
void Extractor::FunctionFeatures()
{
    const auto& functions = m_index.functions;
    // The function of each call, and whether it is the first call of
    // its function to its target.
    constexpr std::size_t kOutside = ~std::size_t{0};
    std::vector<std::size_t> owner(m_calls.size(), kOutside);
    ForRanges(m_calls.size(), 1 << 14, m_threads, [&](std::size_t first, std::size_t last) {
        std::size_t from = functions.size(); // the function of the call before, once there is one
        for (std::size_t i = first; i < last; ++i)
            if (const std::size_t f = functions.FindFrom(m_calls[i].site, from); f != Extents::npos)
                owner[i] = from = f;
    });
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < m_calls.size(); ++i)
        if (owner[i] != kOutside && m_calls[i].target != kNoAddress)
            order.push_back(static_cast<std::uint32_t>(i));
    auto key = [&](std::uint32_t i) { return std::pair{owner[i], m_calls[i].target}; };
    // Groups the calls by function and target. The sort is stable, so each group begins with its
    // earliest call in m_calls: calls to A, B and A from one function mark the first two and not
    // the third.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return key(a) < key(b); });
    std::vector<std::uint8_t> firstToTarget(m_calls.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        if (k == 0 || key(order[k - 1]) != key(order[k]))
            firstToTarget[order[k]] = 1;
    // Direct callers of each address: distinct call sites.
    std::vector<std::pair<Address, Address>> callers;
    for (std::size_t i = 0; i < m_calls.size(); ++i) {
        const Call& c = m_calls[i];
        if (owner[i] == kOutside)
            continue;
        if (firstToTarget[i])
            Characteristic("calls from", Scope::FUNCTION, c.site);
        if (c.direct && c.target == functions[owner[i]].start)
            Characteristic("recursive call", Scope::FUNCTION, c.site);
        if (c.direct)
            callers.push_back({c.target, c.site});
    }
    // Sorted by target, then site, so that the callers of one address lie together for the search
    // below; a site listed twice for a target counts once.
    std::sort(callers.begin(), callers.end());
    callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
    std::vector<std::uint8_t> loops(functions.size());
    if (m_cfg)
        ForRanges(functions.size(), 256, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k)
                loops[k] = HasLoop(functions[k]);
        });
    for (std::size_t k = 0; k < functions.size(); ++k) {
        const Extent f = functions[k];
        auto from = std::lower_bound(callers.begin(), callers.end(), std::pair{f.start, Address{0}});
        // Added once for each call site, though always at the function's start: three sites give
        // three additions at one address.
        for (auto it = from; it != callers.end() && it->first == f.start; ++it)
            Characteristic("calls to", Scope::FUNCTION, f.start);
        if (loops[k])
            Characteristic("loop", Scope::FUNCTION, f.start);
    }
}

// Depth-first search over the edges between the function's blocks: reaching a block still on the
// current path closes a loop. A to B to A is one; A to B and C, with B to C, is not, as C is only
// met again when done. The path is kept in a vector, so long functions do not deepen the call
// stack.
bool Extractor::HasLoop(const Extent& f) const
{
    const auto& elements = m_cfg->GetElements();
    const auto first = elements.lower_bound(f.start);
    const auto last = elements.lower_bound(f.end);
    // The function's blocks by their index in [first, last).
    const std::size_t count = static_cast<std::size_t>(last - first);
    constexpr std::size_t kOutside = ~std::size_t{0};
    auto indexOf = [&](Address a) {
        auto it = std::lower_bound(first, last, a, [](const auto& e, Address v) { return e.first < v; });
        return it != last && it->first == a ? static_cast<std::size_t>(it - first) : kOutside;
    };
    std::vector<std::uint8_t> state(count); // 0 new, 1 on the path, 2 done
    std::vector<std::pair<std::size_t, std::size_t>> path; // (block, its next successor)
    // Every block is tried as a root, since some may not be reachable from the function's first
    // block by these edges.
    for (std::size_t root = 0; root < count; ++root) {
        if (state[root] != 0)
            continue;
        path.push_back({root, 0});
        state[root] = 1;
        while (!path.empty()) {
            auto& [b, next] = path.back();
            const BasicBlock& block = (first + static_cast<std::ptrdiff_t>(b))->second;
            if (next >= block.Successors().size()) {
                state[b] = 2;
                path.pop_back();
                continue;
            }
            // The successor's index is advanced before anything is pushed: push_back may move the
            // path's storage, and b and next refer into it.
            const auto& edge = block.Successors()[next++];
            if (edge.kind == BasicBlock::CALL)
                continue;
            const std::size_t target = indexOf(edge.address);
            if (target == kOutside)
                continue; // leaves the function
            if (state[target] == 1)
                return true;
            if (state[target] == 0) {
                state[target] = 1;
                path.push_back({target, 0});
            }
        }
    }
    return false;
}

// Walks the instructions in runs, then derives the features of blocks and functions. The instances
// must be complete by now, as RunStarts looks up blocks and the later steps functions.
void Extractor::Code()
{
    if (!m_instructions)
        return;
    if (m_architecture == ARCH_X86 || m_architecture == ARCH_AMD64)
        ZydisDecoderInit(&m_decoder, m_architecture == ARCH_AMD64 ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         m_architecture == ARCH_AMD64 ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    const FeatureId block = m_index.Intern(FeatureKind::BASIC_BLOCK, Scope::BASIC_BLOCK, "");
    // A program of a few runs' worth is walked in shorter ones, so that its
    // walk too is shared out over the threads.
    constexpr std::size_t kShortestRun = 1024;
    // Aims at four runs a thread: 80,000 items on 4 threads give 5,000 each, if m_perRun allows
    // that many. The lower bound is itself held to m_perRun, because std::clamp needs its bounds
    // in order.
    const std::size_t perRun =
        m_threads > 1 ? std::clamp(m_instructions->size() / (4 * static_cast<std::size_t>(m_threads)),
                                   std::min(kShortestRun, m_perRun), m_perRun)
                      : m_perRun;
    const std::vector<std::size_t> starts = RunStarts(perRun);
    std::vector<std::vector<Call>> calls(starts.size());
    InRounds(starts.size(), [&](std::vector<FeatureIndex>& parts, std::size_t from) {
        ForRanges(parts.size(), 1, m_threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t q = first; q < last; ++q) {
                // parts starts again from 0 in each round, while calls and starts cover all runs,
                // hence the two indices.
                const std::size_t r = from + q;
                parts[q].Reserve(perRun / 16); // a run of code finds about 1,500 on large programs
                WalkCode(*this, parts[q], calls[r], starts[r],
                         r + 1 < starts.size() ? starts[r + 1] : m_instructions->size());
            }
        });
    });
    std::size_t count = 0;
    for (const auto& c : calls)
        count += c.size();
    m_calls.reserve(count);
    for (auto& c : calls) {
        // Joined in run order, so the calls are in the same order however the threads took the
        // runs.
        m_calls.insert(m_calls.end(), c.begin(), c.end());
        // Swapping with an empty vector frees the run's memory at once, which clear() would not
        // do.
        std::vector<Call>().swap(c);
    }
    if (m_cfg)
        BlockFeatures(block);
    FunctionFeatures();
}

} // namespace zefra::capa::extraction
