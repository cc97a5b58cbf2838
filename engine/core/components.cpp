#include "engine/core/components.h"

#include "engine/core/analysis.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zefra {

void ThrowNotAvailable(Tag tag)
{
    throw std::runtime_error(TagToString(tag) + " cannot be computed by this engine yet");
}

std::string Detection::GetLevelName(int level)
{
    switch (level) {
    case 0: return "clean";
    case 1: return "unknown";
    case 2: return "suspicious";
    case 3: return "malicious";
    default: return "invalid";
    }
}

TopStack TopStackAnalysis::GetStackAtAddress(Address a) const
{
    auto it = m_stacks.find(a);
    if (it != m_stacks.end())
        return it->second;
    // Inside a block: the stack after the instruction before a. Only an
    // instruction that has a stack of its own (and is no block start) is
    // inside a block the analysis followed, so the stack of the code before
    // a block it did not follow is never given.
    Address start = kNoAddress;
    const Run* run = FindRun(a, start);
    if (!run)
        return {};
    if (start < a)
        return run->stack ? *run->stack : TopStack{};
    const Run* previous = a > 0 ? FindRun(a - 1, start) : nullptr;
    return previous && previous->end == a && previous->stack ? *previous->stack : TopStack{};
}

StackEffect TopStackAnalysis::GetStackEffect(Address insn, TopStack& running) const
{
    Address start = kNoAddress;
    const Run* run = FindRun(insn, start);
    running = run && run->stack ? *run->stack : TopStack{};
    auto it = m_effects.find(insn);
    return it == m_effects.end() ? StackEffect{} : it->second;
}

const TopStackAnalysis::Run* TopStackAnalysis::FindRun(Address a, Address& start) const
{
    auto it = m_after.upper_bound(a);
    if (it == m_after.begin())
        return nullptr;
    --it;
    if (a >= it->second.end)
        return nullptr;
    start = it->first;
    return &it->second;
}

void TopStackAnalysis::SetBlockStack(Address blockStart, TopStack stack)
{
    m_hasValues = m_hasValues || !stack.values.empty();
    m_stacks[blockStart] = std::move(stack);
}

void TopStackAnalysis::SetStackAfter(Address start, Address end, std::shared_ptr<const TopStack> stack)
{
    if (end <= start)
        return;
    m_hasValues = m_hasValues || (stack && !stack->values.empty());
    // Joins the run that ends where this one starts when it holds the same
    // stack; the block starts in m_stacks keep their own stacks.
    auto next = m_after.lower_bound(start);
    if (next != m_after.begin()) {
        auto previous = std::prev(next);
        if (previous->second.end == start && previous->second.stack == stack) {
            previous->second.end = end;
            return;
        }
    }
    m_after[start] = {end, std::move(stack)};
}

void TopStackAnalysis::SetEffect(Address insn, StackEffect effect)
{
    if (effect.empty())
        return;
    m_hasValues = true;
    m_effects[insn] = std::move(effect);
}

} // namespace zefra
