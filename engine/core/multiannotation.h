// Annotations with several elements per address, possibly overlapping:
// either their own elements (strings, symbols, anomalies) or a merged view
// over other annotations of the analysis (the data views' layers). A merged
// set reads its sources from the analysis, so this sits above both
// annotation.h and analysis.h.
#pragma once

#include "engine/core/annotation.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zefra {

// ---------------------------------------------------------------------------
// Walking an owner's index of (start, element) pairs sorted by start, with
// several elements per start that may overlap. The owner answers
// GetIndex(), FindContaining(a) and FindContainingOrAfter(a), the last two
// as iterators into that index (its end when there is no answer).

template <class Owner>
class OverlapIterator : public AnnotationIterator {
public:
    using Index = typename Owner::Index;
    OverlapIterator(const Owner& owner, typename Index::const_iterator it)
        : m_owner(owner), m_index(owner.GetIndex()), m_it(it) {}

    AnnotationIterator* Seek(Address a) override
    {
        m_it = m_owner.FindContainingOrAfter(a);
        return this;
    }
    bool AtEnd() const override { return m_it == m_index.end(); }
    bool AtBegin() const override { return m_it == m_index.begin(); }
    void Next() override { ++m_it; }
    void Previous() override { --m_it; }
    Address Get(const Note*& out) const override
    {
        out = m_it->second;
        return m_it->first;
    }
    bool Equals(const AnnotationIterator& other) const override
    {
        auto* o = dynamic_cast<const OverlapIterator*>(&other);
        return o && &o->m_index == &m_index && o->m_it == m_it;
    }

private:
    const Owner& m_owner;
    const Index& m_index;
    typename Index::const_iterator m_it;
};

// The iterator handles such an owner gives for its overrides of the
// Annotation lookups.
template <class Owner>
struct OverlapLookup {
    using It = OverlapIterator<Owner>;

    static Annotation::iterator Begin(const Owner& owner)
    {
        return Annotation::iterator(new It(owner, owner.GetIndex().begin()));
    }
    static Annotation::iterator End(const Owner& owner)
    {
        return Annotation::iterator(new It(owner, owner.GetIndex().end()));
    }
    static Annotation::iterator FindOrNext(const Owner& owner, Address a)
    {
        return Annotation::iterator(new It(owner, owner.FindContainingOrAfter(a)));
    }
    static Annotation::iterator FindOrPrevious(const Owner& owner, Address a)
    {
        // Elements may overlap: one starting at a answers even when an
        // earlier one holding a is what find_or_next gives.
        const auto& index = owner.GetIndex();
        auto it = index.lower_bound(a);
        if (it == index.end() || it->first != a) {
            it = owner.FindContainingOrAfter(a);
            it = it == index.begin() ? index.end() : std::prev(it);
        }
        return Annotation::iterator(new It(owner, it));
    }
    static Annotation::iterator Find(const Owner& owner, Address a)
    {
        return Annotation::iterator(new It(owner, owner.FindContaining(a)));
    }
};

// ---------------------------------------------------------------------------
// The set itself: a multimap index over elements it owns, keeps in place
// for a derived class, or reads from the analysis' annotations.

class MultiAnnotation : public Annotation {
public:
    using Index = std::multimap<Address, const LocalizedNote*>;

    MultiAnnotation();
    ~MultiAnnotation() override;

    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }
    std::string GetTypeName() const override { return "MultiAnnotation"; }

    // Adds the located elements of an annotation (kept alive by this set).
    // Call Finish after the last one.
    void AddAnnotation(const std::shared_ptr<const Annotation>& annotation);
    void Finish() {}

    iterator begin() const override;
    iterator end() const override;
    iterator find_or_next(Address a) const override;
    iterator find_or_previous(Address a) const override;
    // Element whose range holds a (the one starting last, when several do).
    iterator find(Address a) const override;
    std::size_t size() const override { return m_index.size(); }
    const Index& GetIndex() const { return m_index; }
    Index::const_iterator FindContaining(Address a) const;
    // The first element in address order that holds a, else the first after a.
    Index::const_iterator FindContainingOrAfter(Address a) const;

protected:
    // Adds one element owned by this set.
    void AddOwned(std::shared_ptr<const LocalizedNote> note);
    // Adds one element the derived set keeps at a fixed place for its life.
    void AddKept(const LocalizedNote& note);

    Index m_index;
    std::uint64_t m_maxSize = 0;
    std::vector<std::shared_ptr<const Annotation>> m_sources;
    std::vector<std::shared_ptr<const LocalizedNote>> m_owned;

    // Call after changing the index directly.
    void Changed();

private:
    // Where the elements reach, for sets holding a long element: a search
    // then skips the many short elements before an address that do not hold
    // it. Built by the first search after a change.
    struct Reach;
    const Reach* GetReach() const;
    mutable std::unique_ptr<Reach> m_reach;
    mutable std::atomic<const Reach*> m_reachReady{nullptr};
    mutable std::mutex m_reachMutex;
};

} // namespace zefra
