#include "gui/views/dnaindex.h"

#include "engine/code/assembly.h"
#include "engine/code/cfg.h"

#include <algorithm>

std::unique_ptr<DnaIndex> BuildDnaIndex(const zefra::Functions& functions, const zefra::CFG& cfg,
                                        const zefra::Assembly& assembly, const std::atomic<bool>& cancel)
{
    auto index = std::make_unique<DnaIndex>();
    const zefra::InstructionList& list = assembly.GetInstructions();
    auto startsAtOrAfter = [&](zefra::Address a) {
        return std::lower_bound(list.begin(), list.end(), a,
                                [](const zefra::Instruction& i, zefra::Address x) { return i.GetStart() < x; });
    };
    // Room for every instruction at most (unless functions overlap), so that
    // the list is never copied as it grows and holds no doubling's slack: of
    // the room, only the pages written are ever taken.
    index->instructions.reserve(list.size());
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
                index->instructions.push_back(a);
                next = index->end = a + it->GetSize();
                if ((++steps & 0xFFFF) == 0 && cancel.load(std::memory_order_relaxed))
                    return nullptr;
            }
        }
    }
    index->count = index->instructions.size();
    return index;
}
