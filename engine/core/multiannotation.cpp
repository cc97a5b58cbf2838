// Sets of overlapping elements: the merged view over the analysis'
// annotations, and the lookups of an address among elements that overlap.
#include "engine/core/multiannotation.h"

#include "engine/core/analysis.h"

#include <algorithm>

namespace zefra {

namespace {
using Lookup = OverlapLookup<MultiAnnotation>;
} // namespace

MultiAnnotation::MultiAnnotation() = default;

MultiAnnotation::~MultiAnnotation() = default;

void MultiAnnotation::AddAnnotation(const std::shared_ptr<const Annotation>& annotation)
{
    if (!annotation || annotation.get() == this)
        return;
    m_sources.push_back(annotation);
    for (auto it = annotation->begin(); !it.AtEnd(); ++it) {
        auto* located = dynamic_cast<const LocalizedNote*>(it.Get());
        if (!located)
            continue;
        m_index.emplace(located->GetStart(), located);
        m_maxSize = std::max(m_maxSize, located->GetSize());
    }
    Changed();
}

void MultiAnnotation::AddOwned(std::shared_ptr<const LocalizedNote> note)
{
    if (!note)
        return;
    AddKept(*note);
    m_owned.push_back(std::move(note));
}

void MultiAnnotation::AddKept(const LocalizedNote& note)
{
    // Elements added in address order go straight to the end.
    if (m_index.empty() || std::prev(m_index.end())->first <= note.GetStart())
        m_index.emplace_hint(m_index.end(), note.GetStart(), &note);
    else
        m_index.emplace(note.GetStart(), &note);
    m_maxSize = std::max(m_maxSize, note.GetSize());
    Changed();
}

// Elements no longer than this are found by walking back from the address;
// a set holding a longer one builds its reach.
constexpr std::uint64_t kShortElement = 0x10000;

struct MultiAnnotation::Reach {
    std::vector<Address> starts;               // in index order
    std::vector<Index::const_iterator> items;  // in index order
    std::vector<Address> tree;                 // the largest end below each node
    std::size_t leaves = 1;

    explicit Reach(const Index& index)
    {
        starts.reserve(index.size());
        items.reserve(index.size());
        for (auto it = index.begin(); it != index.end(); ++it) {
            starts.push_back(it->first);
            items.push_back(it);
        }
        while (leaves < items.size())
            leaves *= 2;
        tree.assign(2 * leaves, 0);
        for (std::size_t i = 0; i < items.size(); ++i)
            tree[leaves + i] = items[i]->second->GetEnd();
        for (std::size_t n = leaves - 1; n > 0; --n)
            tree[n] = std::max(tree[2 * n], tree[2 * n + 1]);
    }

    // The number of elements starting at or before a.
    std::size_t Before(Address a) const
    {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), a) - starts.begin());
    }

    // The last (or first, when `first`) of the elements [0, count) that end
    // after a, or count when none does.
    std::size_t Find(std::size_t count, Address a, bool first) const
    {
        const std::size_t found = Descend(1, 0, leaves, count, a, first);
        return found == kNone ? count : found;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t Descend(std::size_t node, std::size_t lo, std::size_t hi, std::size_t count, Address a,
                        bool first) const
    {
        if (lo >= count || tree[node] <= a)
            return kNone;
        if (hi - lo == 1)
            return lo;
        const std::size_t mid = lo + (hi - lo) / 2;
        if (first) {
            const std::size_t left = Descend(2 * node, lo, mid, count, a, first);
            return left != kNone ? left : Descend(2 * node + 1, mid, hi, count, a, first);
        }
        const std::size_t right = Descend(2 * node + 1, mid, hi, count, a, first);
        return right != kNone ? right : Descend(2 * node, lo, mid, count, a, first);
    }
};

void MultiAnnotation::Changed()
{
    m_reachReady.store(nullptr, std::memory_order_release);
    m_reach.reset();
}

const MultiAnnotation::Reach* MultiAnnotation::GetReach() const
{
    if (const Reach* ready = m_reachReady.load(std::memory_order_acquire))
        return ready;
    std::lock_guard lock(m_reachMutex);
    if (!m_reach)
        m_reach = std::make_unique<Reach>(m_index);
    m_reachReady.store(m_reach.get(), std::memory_order_release);
    return m_reach.get();
}

MultiAnnotation::Index::const_iterator MultiAnnotation::FindContaining(Address a) const
{
    if (m_maxSize > kShortElement) {
        // The last element starting at or before a that ends after it.
        const Reach& reach = *GetReach();
        const std::size_t before = reach.Before(a);
        const std::size_t i = reach.Find(before, a, false);
        return i < before ? reach.items[i] : m_index.end();
    }
    // Elements may overlap: walk back from the last element starting at or
    // before a, as far as the longest element could reach.
    auto it = m_index.upper_bound(a);
    while (it != m_index.begin()) {
        --it;
        if (a - it->first >= m_maxSize)
            break;
        if (it->second->Contains(a))
            return it;
    }
    return m_index.end();
}

MultiAnnotation::Index::const_iterator MultiAnnotation::FindContainingOrAfter(Address a) const
{
    // The first element in address order that holds a, else the first after a.
    if (m_maxSize > kShortElement) {
        const Reach& reach = *GetReach();
        const std::size_t before = reach.Before(a);
        const std::size_t i = reach.Find(before, a, true);
        return i < before ? reach.items[i] : m_index.upper_bound(a);
    }
    auto best = m_index.upper_bound(a);
    auto it = best;
    while (it != m_index.begin()) {
        --it;
        if (a - it->first >= m_maxSize)
            break;
        if (it->second->Contains(a))
            best = it;
    }
    return best;
}

Annotation::iterator MultiAnnotation::begin() const
{
    return Lookup::Begin(*this);
}

Annotation::iterator MultiAnnotation::end() const
{
    return Lookup::End(*this);
}

Annotation::iterator MultiAnnotation::find_or_next(Address a) const
{
    return Lookup::FindOrNext(*this, a);
}

Annotation::iterator MultiAnnotation::find_or_previous(Address a) const
{
    return Lookup::FindOrPrevious(*this, a);
}

Annotation::iterator MultiAnnotation::find(Address a) const
{
    return Lookup::Find(*this, a);
}

} // namespace zefra
