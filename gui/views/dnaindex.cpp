/*
 * Walks the basic blocks of the functions and records, in drawing order, which elements of the
 * instruction list they cover and where each function's entries begin. Neighbouring elements are
 * folded into runs, so reading an entry is a binary search over the runs followed by one lookup in
 * the list. The builder fills the index through Append, front to back, and hands it out once the
 * walk is complete; a cancel flag seen on the way ends the walk with null.
 */
#include "gui/views/dnaindex.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

DnaInstructions::DnaInstructions(std::shared_ptr<const zefra::InstructionList> list) : m_list(std::move(list)) {}

std::uint64_t DnaInstructions::operator[](std::size_t i) const
{
    // The last run starting at or before entry i.
    auto run = std::upper_bound(m_runs.begin(), m_runs.end(), i,
                                [](std::size_t at, const Run& r) { return at < r.position; });
    // The first run has position 0, so for i < size() the search cannot return begin() and the
    // step back is valid. With runs {0, 10} and {5, 40}, entry 7 falls in the second and reads
    // list element 40 + (7 - 5) = 42.
    --run;
    return m_list->StartAt(run->first + (i - run->position));
}

std::size_t DnaInstructions::LowerBound(std::uint64_t address) const
{
    std::size_t lo = 0, hi = m_size;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid] < address)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void DnaInstructions::Append(std::size_t at)
{
    // Positions and list indexes are of 32 bits: the scroll bar counts in
    // them, and no analysis lists more instructions.
    if (m_size >= std::numeric_limits<std::uint32_t>::max() || at > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many instructions for the DNA index");
    // A new run opens when `at` is not the element that follows the last one. After elements 10,
    // 11 and 12 the run {0, 10} expects 13; appending 20 instead pushes {3, 20}.
    if (m_runs.empty() || m_runs.back().first + (m_size - m_runs.back().position) != at)
        m_runs.push_back({std::uint32_t(m_size), std::uint32_t(at)});
    ++m_size;
}

std::unique_ptr<DnaIndex> BuildDnaIndex(const zefra::Functions& functions, const zefra::CFG& cfg,
                                        const zefra::Assembly& assembly, const std::atomic<bool>& cancel)
{
    auto index = std::make_unique<DnaIndex>();
    const zefra::InstructionList& list = assembly.GetInstructions();
    index->instructions = DnaInstructions(assembly.GetInstructionList());
    auto startsAtOrAfter = [&](zefra::Address a) {
        return std::lower_bound(list.begin(), list.end(), a,
                                [](const zefra::Instruction& i, zefra::Address x) { return i.GetStart() < x; });
    };
    std::size_t steps = 0;
    for (const auto& [start, f] : functions.GetElements()) {
        if (cancel.load(std::memory_order_relaxed))
            return nullptr;
        index->functionMap[start] = std::uint32_t(index->instructions.size());
        zefra::Address next = start;
        const zefra::Address fEnd = start + f.GetSize();
        for (const zefra::BasicBlock* b = cfg.FindContainingOrNext(start); b && b->GetStart() < fEnd;
             b = cfg.GetNextBlock(*b)) {
            if (!zefra::BasicBlock::IsValid(*b))
                continue;
            // Starting at the end of what was listed keeps instructions of
            // overlapping blocks from being listed twice.
            for (auto it = startsAtOrAfter(std::max(b->GetStart(), next)); it != list.end(); ++it) {
                const zefra::Address a = it->GetStart();
                if (a >= b->GetEnd())
                    break;
                if (index->first == ~std::uint64_t{0})
                    index->first = a;
                index->instructions.Append(it.Index());
                next = index->end = a + it->GetSize();
                // Polled once per 65536 instructions as well as once per function, so a very long
                // function does not hold up the stop.
                if ((++steps & 0xFFFF) == 0 && cancel.load(std::memory_order_relaxed))
                    return nullptr;
            }
        }
    }
    index->count = index->instructions.size();
    return index;
}
