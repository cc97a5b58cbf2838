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

namespace {

// The element of a vector sorted by address whose key is a, or the end.
template <class V>
auto FindKey(V& v, Address a)
{
    auto it = std::lower_bound(v.begin(), v.end(), a, [](const auto& e, Address k) { return e.first < k; });
    return it != v.end() && it->first == a ? it : v.end();
}

// Puts the element in order (appends when it comes last), replacing one of
// the same key.
template <class V, class E>
void PutKey(V& v, E&& e)
{
    if (v.empty() || v.back().first < e.first) {
        v.push_back(std::forward<E>(e));
        return;
    }
    auto it = std::lower_bound(v.begin(), v.end(), e.first, [](const auto& x, Address k) { return x.first < k; });
    if (it != v.end() && it->first == e.first)
        *it = std::forward<E>(e);
    else
        v.insert(it, std::forward<E>(e));
}

} // namespace

TopStack TopStackAnalysis::GetStackAtAddress(Address a) const
{
    if (auto it = FindKey(m_stacks, a); it != m_stacks.end())
        return it->second ? *it->second : TopStack{};
    // Inside a block: the stack after the instruction before a. Only an
    // instruction that has a stack of its own (and is no block start) is
    // inside a block the analysis followed, so the stack of the code before
    // a block it did not follow is never given.
    const Run* run = FindRun(a);
    if (!run)
        return {};
    if (run->start < a)
        return run->stack ? *run->stack : TopStack{};
    const Run* previous = a > 0 ? FindRun(a - 1) : nullptr;
    return previous && previous->end == a && previous->stack ? *previous->stack : TopStack{};
}

StackEffect TopStackAnalysis::GetStackEffect(Address insn, TopStack& running) const
{
    const Run* run = FindRun(insn);
    running = run && run->stack ? *run->stack : TopStack{};
    auto it = FindKey(m_effects, insn);
    return it == m_effects.end() ? StackEffect{} : it->second;
}

const TopStackAnalysis::Run* TopStackAnalysis::FindRun(Address a) const
{
    auto it = std::upper_bound(m_after.begin(), m_after.end(), a, [](Address k, const Run& r) { return k < r.start; });
    if (it == m_after.begin())
        return nullptr;
    --it;
    return a < it->end ? &*it : nullptr;
}

void TopStackAnalysis::SetBlockStack(Address blockStart, const std::shared_ptr<const TopStack>& stack)
{
    m_hasValues = m_hasValues || (stack && !stack->values.empty());
    PutKey(m_stacks, std::pair{blockStart, stack});
}

void TopStackAnalysis::SetStackAfter(Address start, Address end, const std::shared_ptr<const TopStack>& stack)
{
    if (end <= start)
        return;
    m_hasValues = m_hasValues || (stack && !stack->values.empty());
    if (m_after.empty() || m_after.back().start < start) {
        // In address order (the analysis fills it so).
        if (!m_after.empty() && m_after.back().end == start && m_after.back().stack == stack)
            m_after.back().end = end;
        else
            m_after.push_back({start, end, stack});
        return;
    }
    auto next = std::lower_bound(m_after.begin(), m_after.end(), start,
                                 [](const Run& r, Address k) { return r.start < k; });
    // Joins the run that ends where this one starts when it holds the same
    // stack; the block starts keep their own stacks.
    if (next != m_after.begin()) {
        auto previous = std::prev(next);
        if (previous->end == start && previous->stack == stack) {
            previous->end = end;
            return;
        }
    }
    if (next != m_after.end() && next->start == start)
        *next = {start, end, stack};
    else
        m_after.insert(next, {start, end, stack});
}

void TopStackAnalysis::SetEffect(Address insn, StackEffect effect)
{
    if (effect.empty())
        return;
    m_hasValues = true;
    PutKey(m_effects, std::pair{insn, std::move(effect)});
}

} // namespace zefra
