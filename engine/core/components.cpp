/*
 * Keeps, by code address, the values on the stack and what each instruction does to them, packed
 * into flat vectors. Texts and whole stacks are interned to 32-bit ids, so that blocks and runs of
 * code store one id each. The setters intern their input and place it in vectors sorted by
 * address, cheapest when addresses come in ascending order. The lookups search those vectors by
 * halving and unpack the ids into ordinary TopStack and StackEffect objects. An id is an index
 * into this object's own tables and means nothing to another one.
 */
#include "engine/core/components.h"

#include "engine/core/analysis.h"
#include "engine/core/tasks.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace zefra {

void ThrowNotAvailable(Tag tag)
{
    throw std::runtime_error(TagToString(tag) + " cannot be computed by this engine yet");
}

namespace {

// The element of a vector sorted by address whose key is a, or the end.
template <class V>
auto FindKey(V& v, Address a)
{
    // lower_bound stops at the first key not below a, which may be a later one, so the key has to
    // be compared as well.
    auto it = std::lower_bound(v.begin(), v.end(), a, [](const auto& e, Address k) { return e.first < k; });
    return it != v.end() && it->first == a ? it : v.end();
}

// Puts the element in order (appends when it comes last), replacing one of
// the same key.
template <class V, class E>
void PutKey(V& v, E&& e)
{
    // Ascending keys are appended without a search. A key equal to the last one goes on to the
    // search and replaces that element.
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

TopStackAnalysis::TopStackAnalysis(Analysis& analysis) : Annotation(analysis)
{
    // Id 0 is taken here for the empty text and the empty stack. InternStack returns 0 without a
    // lookup, and the setters read a nonzero id as a stack with values.
    m_texts.emplace_back();
    m_textIds.emplace(m_texts.back(), 0);
    m_stackSpans.emplace_back();
}

TopStack TopStackAnalysis::GetStackAtAddress(Address a) const
{
    // A stack recorded for a block start wins over any run that covers the same address.
    if (auto it = FindKey(m_stacks, a); it != m_stacks.end())
        return MakeStack(it->second);
    // Inside a block: the stack after the instruction before a. Only an
    // instruction that has a stack of its own (and is no block start) is
    // inside a block the analysis followed, so the stack of the code before
    // a block it did not follow is never given.
    const Run* run = FindRun(a);
    if (!run)
        return {};
    // A run holds the stack after its instructions, so at its first address the stack before comes
    // from the run that ends there. With runs 0x1000-0x1004 of stack 5 and 0x1004-0x1008 of stack
    // 7, address 0x1004 gives stack 5 and 0x1006 gives stack 7.
    if (run->start < a)
        return MakeStack(run->stack);
    const Run* previous = a > 0 ? FindRun(a - 1) : nullptr;
    return previous && previous->End() == a ? MakeStack(previous->stack) : TopStack{};
}

StackEffect TopStackAnalysis::GetStackEffect(Address insn, TopStack& running) const
{
    const Run* run = FindRun(insn);
    // Filled in even when the instruction has no effect recorded; an address outside the runs
    // gives an empty stack.
    running = run ? MakeStack(run->stack) : TopStack{};
    auto it = std::lower_bound(m_effects.begin(), m_effects.end(), insn,
                               [](const Effect& e, Address k) { return e.insn < k; });
    StackEffect effect;
    if (it == m_effects.end() || it->insn != insn)
        return effect;
    // The values lie in one row from it->first: the pushed ones, then a place and a value for each
    // assignment, then the dropped ones. The three loops must read them in the order SetEffect
    // wrote them.
    const Packed* p = m_effectValues.data() + it->first;
    effect.pushed.reserve(it->Pushed());
    for (std::uint32_t i = 0; i < it->Pushed(); ++i)
        effect.pushed.push_back(MakeValue(*p++));
    effect.assigned.reserve(it->Assigned());
    for (std::uint32_t i = 0; i < it->Assigned(); ++i, p += 2) {
        std::optional<StackValue> place;
        // A place whose text id is kNoPlace stands for an assignment without one and comes back as
        // an empty optional.
        if (p[0].text != kNoPlace)
            place = MakeValue(p[0]);
        effect.assigned.emplace_back(std::move(place), MakeValue(p[1]));
    }
    effect.dropped.reserve(it->Dropped());
    for (std::uint32_t i = 0; i < it->Dropped(); ++i)
        effect.dropped.push_back(MakeValue(*p++));
    return effect;
}

const TopStackAnalysis::Run* TopStackAnalysis::FindRun(Address a) const
{
    // The first run starting after a; the one before it is the last that starts at or before a. It
    // may still end before a, in a gap between runs, which gives null.
    auto it = std::upper_bound(m_after.begin(), m_after.end(), a, [](Address k, const Run& r) { return k < r.start; });
    if (it == m_after.begin())
        return nullptr;
    --it;
    return a < it->End() ? &*it : nullptr;
}

TopStack TopStackAnalysis::MakeStack(std::uint32_t id) const
{
    TopStack stack;
    const Span& span = m_stackSpans[id];
    stack.values.reserve(span.count);
    for (std::uint32_t i = 0; i < span.count; ++i)
        stack.values.push_back(MakeValue(m_stackValues[span.first + i]));
    return stack;
}

StackValue TopStackAnalysis::MakeValue(const Packed& p) const
{
    return {p.Value(), m_texts[p.text]};
}

std::uint32_t TopStackAnalysis::InternText(const std::wstring& text)
{
    if (auto it = m_textIds.find(text); it != m_textIds.end())
        return it->second;
    // Keeps text ids below kNoPlace, so that a real text is never taken for a missing place.
    if (m_texts.size() >= kNoPlace)
        throw std::length_error("too many stack texts");
    const auto id = static_cast<std::uint32_t>(m_texts.size());
    m_texts.push_back(text);
    m_textIds.emplace(m_texts.back(), id);
    return id;
}

TopStackAnalysis::Packed TopStackAnalysis::Pack(const StackValue& v)
{
    // The number is split into its low and high 32 bits, so 0x100000002 is stored as 2 and 1.
    const auto n = static_cast<std::uint64_t>(v.first);
    return {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32), InternText(v.second)};
}

namespace {

// The index the next of count more values gets in values, when they fit.
template <class V>
std::uint32_t NextIndex(const V& values, std::size_t count)
{
    // Compared by subtraction, because adding count to the size could wrap round. Indexes are kept
    // in 32 bits, so more values than that could not be addressed.
    if (count > std::numeric_limits<std::uint32_t>::max() - values.size())
        throw std::length_error("too many stack values");
    return static_cast<std::uint32_t>(values.size());
}

} // namespace

// Equal stacks (by their values) get one id: neighbouring instructions with
// equal stacks then share one run.
std::uint32_t TopStackAnalysis::InternStack(const std::shared_ptr<const TopStack>& stack)
{
    if (!stack || stack->values.empty())
        return 0;
    std::vector<Packed> packed;
    packed.reserve(stack->values.size());
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const StackValue& v : stack->values) {
        // Packing first makes equal texts equal ids, so stacks can be hashed and compared without
        // touching the strings.
        packed.push_back(Pack(v));
        for (std::uint64_t part : {static_cast<std::uint64_t>(packed.back().Value()), std::uint64_t{packed.back().text}})
            hash = (hash ^ part) * 0x100000001b3ull;
    }
    // Different stacks may share a hash, so each candidate's values are compared before its id is
    // reused.
    auto [first, last] = m_stackIds.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const Span& span = m_stackSpans[it->second];
        if (span.count == packed.size() && std::equal(packed.begin(), packed.end(), m_stackValues.begin() + span.first))
            return it->second;
    }
    if (m_stackSpans.size() >= kNoPlace)
        throw std::length_error("too many stacks");
    const std::uint32_t at = NextIndex(m_stackValues, packed.size());
    m_stackValues.insert(m_stackValues.end(), packed.begin(), packed.end());
    const auto id = static_cast<std::uint32_t>(m_stackSpans.size());
    // The values were copied to the end of m_stackValues; the span records where they begin and
    // how many there are.
    m_stackSpans.push_back({at, static_cast<std::uint32_t>(packed.size())});
    m_stackIds.emplace(hash, id);
    return id;
}

// Gives callers an id for the overloads that take one, so that a stack used at many addresses is
// hashed once.
std::uint32_t TopStackAnalysis::AddStack(const std::shared_ptr<const TopStack>& stack)
{
    return InternStack(stack);
}

std::uint32_t TopStackAnalysis::AddText(const std::wstring& text)
{
    return InternText(text);
}

void TopStackAnalysis::SetBlockStack(Address blockStart, const std::shared_ptr<const TopStack>& stack)
{
    SetBlockStack(blockStart, InternStack(stack));
}

// The id must come from AddStack, or be 0 for an empty stack: MakeStack later uses it as an index
// without a check.
void TopStackAnalysis::SetBlockStack(Address blockStart, std::uint32_t stack)
{
    m_hasValues = m_hasValues || stack != 0;
    PutKey(m_stacks, std::pair{blockStart, stack});
}

void TopStackAnalysis::SetStackAfter(Address start, Address end, const std::shared_ptr<const TopStack>& shared)
{
    // Tested before interning, so that an empty range adds no stack to the tables.
    if (end > start)
        SetStackAfter(start, end, InternStack(shared));
}

void TopStackAnalysis::SetStackAfter(Address start, Address end, std::uint32_t stack)
{
    if (end <= start)
        return;
    m_hasValues = m_hasValues || stack != 0;
    // A range longer than kMaxLength is cut into full runs and a rest of at least one byte; one of
    // exactly kMaxLength stays whole.
    for (; end - start > Run::kMaxLength; start += Run::kMaxLength)
        PutRun(start, start + Run::kMaxLength, stack);
    PutRun(start, end, stack);
}

void TopStackAnalysis::PutRun(Address start, Address end, std::uint32_t stack)
{
    // The length fits 32 bits because SetStackAfter passes at most kMaxLength.
    const Run run{start, static_cast<std::uint32_t>(end - start), stack};
    // Joins the run that ends where this one starts when it holds the same
    // stack and the two fit one run; the block starts keep their own stacks.
    auto join = [&](Run& previous) {
        // Only the length grows: 0x10-0x14 followed by 0x14-0x18 with the same stack becomes
        // 0x10-0x18. A gap between the two prevents joining, as the addresses in it have no stack.
        if (previous.End() != start || previous.stack != stack || end - previous.start > Run::kMaxLength)
            return false;
        previous.length = static_cast<std::uint32_t>(end - previous.start);
        return true;
    };
    if (m_after.empty() || m_after.back().start < start) {
        // In address order (the analysis fills it so).
        if (m_after.empty() || !join(m_after.back()))
            m_after.push_back(run);
        return;
    }
    // Out of address order, only the run just before this position is tried for joining. A
    // following run with the same stack stays separate, which lookups do not notice.
    auto next = std::lower_bound(m_after.begin(), m_after.end(), start,
                                 [](const Run& r, Address k) { return r.start < k; });
    if (next != m_after.begin() && join(*std::prev(next)))
        return;
    if (next != m_after.end() && next->start == start)
        *next = run;
    else
        m_after.insert(next, run);
}

void TopStackAnalysis::SetEffect(Address insn, StackEffect effect)
{
    if (effect.empty())
        return;
    std::vector<InternedValue> values;
    // Each assignment takes two slots, its place and its value.
    values.reserve(effect.pushed.size() + 2 * effect.assigned.size() + effect.dropped.size());
    auto intern = [this](const StackValue& v) { return InternedValue{v.first, InternText(v.second)}; };
    for (const StackValue& v : effect.pushed)
        values.push_back(intern(v));
    for (const auto& [place, value] : effect.assigned) {
        // A missing place still fills its slot, so that the reader can step through assignments
        // two values at a time.
        values.push_back(place ? intern(*place) : InternedValue{0, kNoText});
        values.push_back(intern(value));
    }
    for (const StackValue& v : effect.dropped)
        values.push_back(intern(v));
    SetEffect(insn, static_cast<std::uint32_t>(effect.pushed.size()), static_cast<std::uint32_t>(effect.assigned.size()),
              static_cast<std::uint32_t>(effect.dropped.size()), values.data());
}

void TopStackAnalysis::SetEffect(Address insn, std::uint32_t pushed, std::uint32_t assigned, std::uint32_t dropped,
                                 const InternedValue* values)
{
    if (pushed + assigned + dropped == 0)
        return;
    m_hasValues = true;
    // The three counts share one integer. A count too large for its field would spill into the
    // next one's bits, so it is refused before anything is stored.
    if (pushed >= (1u << kPushedBits) || assigned >= (1u << kAssignedBits) || dropped >= (1u << kDroppedBits))
        throw std::length_error("too many stack values in one instruction's effect");
    // Widened before doubling, so that the sum cannot wrap at 32 bits. Two pushed, one assigned
    // and one dropped make 2 + 2 + 1 = 5 values.
    const std::size_t count = std::size_t{pushed} + 2 * std::size_t{assigned} + dropped;
    Effect e;
    e.insn = insn;
    e.first = NextIndex(m_effectValues, count);
    // Pushed takes the lowest bits, assigned the next and dropped those above.
    e.counts = pushed | assigned << kPushedBits | dropped << (kPushedBits + kAssignedBits);
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::uint64_t>(values[i].number);
        m_effectValues.push_back({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n >> 32), values[i].text});
    }
    if (m_effects.empty() || m_effects.back().insn < insn) {
        m_effects.push_back(e);
        return;
    }
    auto it = std::lower_bound(m_effects.begin(), m_effects.end(), insn,
                               [](const Effect& x, Address k) { return x.insn < k; });
    // A second effect for the same instruction replaces the record; the earlier values stay in
    // m_effectValues with nothing pointing to them.
    if (it != m_effects.end() && it->insn == insn)
        *it = e;
    else
        m_effects.insert(it, e);
}

// The counts are what is still to be added, on top of what the vectors hold, so this belongs
// before the filling. The tables of texts and distinct stacks are not reserved here.
void TopStackAnalysis::Reserve(std::size_t blocks, std::size_t runs, std::size_t effects, std::size_t effectValues,
                               int threads)
{
    ReserveLarge(m_stacks, m_stacks.size() + blocks, threads);
    ReserveLarge(m_after, m_after.size() + runs, threads);
    ReserveLarge(m_effects, m_effects.size() + effects, threads);
    ReserveLarge(m_effectValues, m_effectValues.size() + effectValues, threads);
}

} // namespace zefra
