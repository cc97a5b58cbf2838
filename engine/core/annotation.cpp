#include "engine/core/annotation.h"

#include "engine/core/analysis.h"

#include <cstdio>

namespace zefra {

std::string LocalizedNote::Hex() const
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llX+%llX", static_cast<unsigned long long>(m_start),
                  static_cast<unsigned long long>(m_size));
    return buf;
}

Annotation::iterator& Annotation::iterator::operator=(iterator&& other) noexcept
{
    if (this != &other) {
        delete m_impl;
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

bool Annotation::iterator::operator==(const iterator& other) const
{
    const bool endA = AtEnd();
    const bool endB = other.AtEnd();
    if (endA || endB)
        return endA == endB;
    return m_impl->Equals(*other.m_impl);
}

const Note* Annotation::iterator::Get() const
{
    if (AtEnd())
        return nullptr;
    const Note* note = nullptr;
    m_impl->Get(note);
    return note;
}

Address Annotation::iterator::GetAddress() const
{
    if (AtEnd())
        return kNoAddress;
    const Note* note = nullptr;
    return m_impl->Get(note);
}

Annotation::~Annotation() = default;

Annotation::iterator Annotation::find(Address a) const
{
    iterator it = find_or_next(a);
    if (it.AtEnd())
        return it;
    const Note* note = nullptr;
    const Address start = it.GetImpl()->Get(note);
    if (start == a)
        return it;
    if (FindContains()) {
        auto* located = dynamic_cast<const LocalizedNote*>(note);
        if (located && located->Contains(a))
            return it;
    }
    return end();
}

std::string Annotation::GetNiceID() const
{
    return TagToString(GetTag()) + " " + GetTypeName();
}

// ---------------------------------------------------------------------------

namespace {

class MultiIterator : public AnnotationIterator {
public:
    MultiIterator(const MultiAnnotation& owner, MultiAnnotation::Index::const_iterator it)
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
        auto* o = dynamic_cast<const MultiIterator*>(&other);
        return o && &o->m_index == &m_index && o->m_it == m_it;
    }

private:
    const MultiAnnotation& m_owner;
    const MultiAnnotation::Index& m_index;
    MultiAnnotation::Index::const_iterator m_it;
};

} // namespace

MultiAnnotation::MultiAnnotation(Analysis& analysis, bool merged) : m_analysis(&analysis), m_merged(merged) {}

MultiAnnotation::~MultiAnnotation() = default;

bool MultiAnnotation::AddAnnotation(Tag tag)
{
    if (!m_analysis || !m_analysis->HasAnnotation(tag))
        return false;
    auto annotation = m_analysis->GetAnnotation(tag);
    if (!annotation)
        return false;
    AddAnnotation(std::shared_ptr<const Annotation>(annotation));
    return true;
}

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
}

void MultiAnnotation::AddOwned(std::shared_ptr<const LocalizedNote> note)
{
    if (!note)
        return;
    m_index.emplace(note->GetStart(), note.get());
    m_maxSize = std::max(m_maxSize, note->GetSize());
    m_owned.push_back(std::move(note));
}

MultiAnnotation::Index::const_iterator MultiAnnotation::FindContaining(Address a) const
{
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
    return iterator(new MultiIterator(*this, m_index.begin()));
}

Annotation::iterator MultiAnnotation::end() const
{
    return iterator(new MultiIterator(*this, m_index.end()));
}

Annotation::iterator MultiAnnotation::find_or_next(Address a) const
{
    return iterator(new MultiIterator(*this, FindContainingOrAfter(a)));
}

Annotation::iterator MultiAnnotation::find_or_previous(Address a) const
{
    // Elements may overlap: one starting at a answers even when an earlier
    // one holding a is what find_or_next gives.
    auto it = m_index.lower_bound(a);
    if (it == m_index.end() || it->first != a) {
        it = FindContainingOrAfter(a);
        it = it == m_index.begin() ? m_index.end() : std::prev(it);
    }
    return iterator(new MultiIterator(*this, it));
}

Annotation::iterator MultiAnnotation::find(Address a) const
{
    return iterator(new MultiIterator(*this, FindContaining(a)));
}

} // namespace zefra
