// Annotations: the results of an analysis, and the notes (elements) they hold.
//
// Every component of an analysis is an Annotation stored under its tag. Its
// elements are Notes, told apart by dynamic type (LocalizedNote for anything
// with a place in the file, NamedNote, CategorizedNote, ...). Annotations are
// walked in address order through Annotation::iterator, a value handle that
// owns one AnnotationIterator implementation. Sets of overlapping elements
// (MultiAnnotation) are in multiannotation.h, above the analysis.
//
// A published annotation is never changed in place: the engine builds a new
// object and swaps it into the analysis, so a reader holding a shared pointer
// may walk it on any thread without locks.
#pragma once

#include "engine/core/indexediterator.h"
#include "engine/core/tag.h"

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zefra {

class Analysis;
class ComputeContext;

// Addresses are analysis addresses (see MappingAnnotation); all ones means none.
using Address = std::uint64_t;
constexpr Address kNoAddress = ~Address{0};

// Categories of notes, in display order (palette index of the views).
enum class NoteCategory : std::uint8_t {
    HEADERS, DEBUG, CODE, DATA, MATCH, METADATA, OBJECT, ANOMALY, RESOURCE, REFERENCE, FIXUP, DIFF
};
constexpr int kNoteCategoryCount = 12;

// Base of every element. Slot 1 is the size in bytes.
class Note {
public:
    virtual std::uint64_t GetSize() const { return 0; }
    // The element as a short hexadecimal text (start and size when located).
    virtual std::string Hex() const { return {}; }
    // A copy of an element its annotation makes when asked (valid only while
    // the iterator or handle that gave it lives), for a holder that keeps it
    // longer; null for an element the annotation itself keeps.
    virtual std::shared_ptr<const Note> KeepCopy() const { return nullptr; }
    virtual ~Note() = default;
};

// An element with a place: [start, start + size) in analysis addresses.
class LocalizedNote : public Note {
public:
    LocalizedNote() = default;
    LocalizedNote(Address start, std::uint64_t size) : m_start(start), m_size(size) {}

    std::uint64_t GetSize() const override { return m_size; }
    std::string Hex() const override;

    Address GetStart() const { return m_start; }
    // One past the last address; saturates instead of wrapping around.
    Address GetEnd() const { return m_start + m_size < m_start ? kNoAddress : m_start + m_size; }
    bool Contains(Address a) const { return a >= m_start && a - m_start < m_size; }

protected:
    Address m_start = 0;
    std::uint64_t m_size = 0;
};

class NamedNote {
public:
    virtual std::wstring GetName() const = 0;
    // Whether the name is not empty (without making it).
    virtual bool HasName() const { return !GetName().empty(); }
    virtual ~NamedNote() = default;
};

class CategorizedNote {
public:
    explicit CategorizedNote(int category = 0) : m_category(category) {}
    virtual int GetCategory() const { return m_category; }
    virtual ~CategorizedNote() = default;

protected:
    int m_category = 0;
};

// An element that carries a danger level (0 none .. 5) and a short danger text.
class DangerousNote {
public:
    DangerousNote() = default;
    DangerousNote(std::uint8_t level, std::wstring tag) : m_dangerLevel(level), m_dangerTag(std::move(tag)) {}
    virtual std::uint8_t GetDangerLevel() const { return m_dangerLevel; }
    virtual std::wstring GetDangerTag() const { return m_dangerTag; }
    virtual ~DangerousNote() = default;

protected:
    std::uint8_t m_dangerLevel = 0;
    std::wstring m_dangerTag;
};

// An element drawn with a weight 0..255 (0 = background, 255 = full highlight).
class WeightedNote {
public:
    explicit WeightedNote(std::uint8_t weight = 0) : m_weight(weight) {}
    virtual std::uint8_t GetWeight() const { return m_weight; }
    virtual ~WeightedNote() = default;

protected:
    std::uint8_t m_weight = 0;
};

// An element a script can reach: the Python snippet that names it, and the
// help page that documents it.
class ScriptableNote {
public:
    virtual std::wstring GetScriptSnippet(const std::shared_ptr<Analysis>& analysis) const = 0;
    virtual std::string GetScriptHelp() const = 0;
    virtual ~ScriptableNote() = default;
};

// Something that can write itself to and read itself from XML. The node type
// is the XML library's; only the engine's sources see its definition.
class XmlNode;
class Serialisable {
public:
    virtual bool ToXml(XmlNode& node) const = 0;
    virtual bool FromXml(const XmlNode& node) = 0;
    virtual ~Serialisable() = default;
};

// One reference: the other end's address, an optional size (0 = not given),
// a kind (0 code, 1 data, 2 symbol, 3 structure) and flag bits (bit 2 = code).
struct Reference {
    Address address = kNoAddress;
    std::uint16_t size = 0;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
};

// A reference as the cross-reference component keeps it where every
// address of a range of its elements fits in 32 bits: 8 bytes instead of 16.
struct NarrowReference {
    std::uint32_t address = 0;
    std::uint16_t size = 0;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
};

// The references of one element, read where they are stored: operator[]
// and the iterators hand out References made on the spot.
class ReferenceList {
public:
    using value_type = Reference;
    using const_iterator = IndexedIterator<ReferenceList, Reference>;
    using iterator = const_iterator;

    ReferenceList() = default;
    ReferenceList(const Reference* list, std::uint32_t count) : m_list(list), m_count(count) {}
    ReferenceList(const NarrowReference* list, std::uint32_t count) : m_list(list), m_count(count), m_narrow(true) {}

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    Reference operator[](std::size_t i) const
    {
        if (!m_narrow)
            return static_cast<const Reference*>(m_list)[i];
        const NarrowReference& n = static_cast<const NarrowReference*>(m_list)[i];
        Reference r;
        r.address = n.address;
        r.size = n.size;
        r.kind = n.kind;
        r.flags = n.flags;
        return r;
    }
    Reference front() const { return (*this)[0]; }
    Reference back() const { return (*this)[m_count - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_count}; }

private:
    const void* m_list = nullptr;
    std::uint32_t m_count = 0;
    bool m_narrow = false; // NarrowReferences, else References
};

// Cross-reference element: the references of the place it covers. The
// cross-reference component keeps the lists of all its elements in a few
// arrays of its own, and its elements read theirs there (Borrowed); an
// element made by hand, and every copy, owns its list: a copy may outlive
// the component.
class References : public LocalizedNote {
public:
    References() = default;
    References(Address start, std::uint64_t size, const std::vector<Reference>& list)
        : LocalizedNote(start, size)
    {
        Own(ReferenceList(list.data(), Count(list.size())));
    }
    // An element whose `count` references lie at `list`, in an array that
    // its owner keeps unchanged at least as long as the element.
    template <class R>
    static References Borrowed(Address start, std::uint64_t size, const R* list, std::size_t count)
    {
        References out;
        out.m_start = start;
        out.m_size = size;
        out.m_list = list;
        out.m_count = Count(count);
        out.m_narrow = std::is_same_v<R, NarrowReference>;
        return out;
    }
    References(const References& other) : LocalizedNote(other) { Own(other.GetList()); }
    References(References&& other) noexcept
        : LocalizedNote(other), m_list(other.m_list), m_count(other.m_count), m_owned(other.m_owned),
          m_narrow(other.m_narrow)
    {
        other.m_list = nullptr;
        other.m_count = 0;
        other.m_owned = false;
        other.m_narrow = false;
    }
    References& operator=(References other) noexcept
    {
        LocalizedNote::operator=(other);
        std::swap(m_list, other.m_list);
        std::swap(m_count, other.m_count);
        std::swap(m_owned, other.m_owned);
        std::swap(m_narrow, other.m_narrow);
        return *this;
    }
    ~References() override { Release(); }
    ReferenceList GetList() const
    {
        return m_narrow ? ReferenceList(static_cast<const NarrowReference*>(m_list), m_count)
                        : ReferenceList(static_cast<const Reference*>(m_list), m_count);
    }

private:
    static std::uint32_t Count(std::size_t n)
    {
        if (n > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("too many references for one element");
        return static_cast<std::uint32_t>(n);
    }
    // A copy of the list of its own, of full References.
    void Own(const ReferenceList& list)
    {
        m_count = static_cast<std::uint32_t>(list.size());
        m_narrow = false;
        if (m_count) {
            auto* copy = new Reference[m_count];
            std::copy(list.begin(), list.end(), copy);
            m_list = copy;
            m_owned = true;
        }
    }
    void Release()
    {
        if (m_owned)
            delete[] static_cast<const Reference*>(m_list);
        m_list = nullptr;
        m_owned = false;
    }

    const void* m_list = nullptr;
    std::uint32_t m_count = 0;
    bool m_owned = false;  // m_list was allocated for this element alone
    bool m_narrow = false; // m_list holds NarrowReferences
};

// Iterator implementation; callers hold it through Annotation::iterator.
// Next and Previous do no bounds checks: test AtEnd / AtBegin first.
class AnnotationIterator {
public:
    virtual ~AnnotationIterator() = default;
    // Moves to the first element that contains a or starts after it.
    virtual AnnotationIterator* Seek(Address a) = 0;
    virtual bool AtEnd() const = 0;
    virtual bool AtBegin() const = 0;
    virtual void Next() = 0;
    virtual void Previous() = 0;
    // Stores the current element in out and returns its start address.
    virtual Address Get(const Note*& out) const = 0;
    // Both stand at the same element; other must be of the same kind.
    virtual bool Equals(const AnnotationIterator& other) const = 0;

    AnnotationIterator& operator++() { Next(); return *this; }
};

// Base of every component of an analysis.
//
// Thread rules: a component is computed by one engine thread and published
// afterwards; after publication it is read-only. GetTag, GetDependencies and
// GetTypeName are pure answers and may be called on any thread.
class Annotation {
public:
    // Owning value handle of an iterator implementation.
    class iterator {
    public:
        iterator() = default;
        explicit iterator(AnnotationIterator* impl) : m_impl(impl) {}
        iterator(iterator&& other) noexcept : m_impl(other.m_impl) { other.m_impl = nullptr; }
        iterator& operator=(iterator&& other) noexcept;
        iterator(const iterator&) = delete;
        iterator& operator=(const iterator&) = delete;
        virtual ~iterator() { delete m_impl; }

        iterator& operator++() { m_impl->Next(); return *this; }
        iterator& operator--() { m_impl->Previous(); return *this; }
        // Equal when both stand at the same element; a null handle equals a
        // handle at the end.
        bool operator==(const iterator& other) const;
        bool operator!=(const iterator& other) const { return !(*this == other); }

        bool AtEnd() const { return !m_impl || m_impl->AtEnd(); }
        // The current element (null at the end) and its start address.
        const Note* Get() const;
        Address GetAddress() const;
        const Note* operator*() const { return Get(); }
        AnnotationIterator* GetImpl() const { return m_impl; }

    private:
        AnnotationIterator* m_impl = nullptr;
    };

    Annotation() = default;
    explicit Annotation(Analysis&) {}
    Annotation(const Annotation&) = delete;
    Annotation& operator=(const Annotation&) = delete;

    // slot 1
    virtual ~Annotation();
    // slot 2: computes the elements; runs on one engine thread before the
    // component is published. Throwing marks the component failed in the log.
    virtual void Compute(ComputeContext& ctx) = 0;
    // slot 3: drops the elements of a component that has not been published.
    virtual void Clear() {}
    // slot 4: tags this component is computed from.
    virtual std::vector<Tag> GetDependencies() const = 0;
    // slot 5
    virtual Tag GetTag() const { return 0; }
    // slot 6: whether the elements belong in the data views.
    virtual bool IsDisplayable() const { return false; }
    // slot 7: whether the elements offer context-menu entries: the menus of
    // an address and the data views' right click add each element's own
    // menu. Yes only where the workspace has a menu for the element's kind.
    virtual bool HasMenuEntries() const { return false; }
    // slot 8: whether the elements are drawn in the overview bar.
    virtual bool IsDisplayableInOverview() const { return IsDisplayable(); }
    // slot 9: the rank in merged views (lower first).
    virtual std::uint8_t GetDisplayOrder() const { return 128; }
    // slot 10
    virtual std::string GetTypeName() const = 0;
    // slots 11 to 14: handles of new iterator implementations.
    virtual iterator begin() const = 0;
    // First element that contains a or starts after it; the end when none.
    virtual iterator find_or_next(Address a) const = 0;
    // The element find_or_next(a) stands at when it starts exactly at a;
    // otherwise the element before that one (the end when there is none).
    // An element that holds a without starting there is not the answer:
    // the lookup of the element containing an address is FindNoteContaining.
    virtual iterator find_or_previous(Address a) const = 0;
    virtual iterator end() const = 0;
    // Number of elements (0 for an empty component).
    virtual std::size_t size() const { return 0; }

    iterator FindIterator(Address a) const { return find_or_next(a); }
    // The element this annotation holds for a: the one starting exactly at a
    // (or containing a, for annotations that say so), else the end.
    virtual iterator find(Address a) const;

    bool empty() const { return size() == 0; }
    // "TAG TypeName", for timing lists and logs.
    std::string GetNiceID() const;

protected:
    // find() answers the element containing the address instead of the one
    // starting there.
    virtual bool FindContains() const { return false; }

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
};

// ---------------------------------------------------------------------------
// Interval lookup over an address-ordered map whose values report their size
// (a LocalizedNote or a pointer to one).

namespace detail {
template <class V> std::uint64_t NoteSize(const V& v) { return v.GetSize(); }
template <class V> std::uint64_t NoteSize(const std::shared_ptr<V>& v) { return v ? v->GetSize() : 0; }
template <class V> std::uint64_t NoteSize(V* v) { return v ? v->GetSize() : 0; }
} // namespace detail

// Element whose [start, start + size) holds a, else the map's end.
template <class Map>
auto FindIntervalContaining(Map& map, Address a) -> decltype(map.begin())
{
    auto it = map.upper_bound(a);
    if (it == map.begin())
        return map.end();
    --it;
    if (a - it->first < detail::NoteSize(it->second))
        return it;
    return map.end();
}

template <class Map>
auto FindNoteContaining(Map& map, Address a) -> decltype(map.begin())
{
    return FindIntervalContaining(map, a);
}

// Element that holds a, else the first element starting after a, else end.
template <class Map>
auto FindNoteContainingOrAfter(Map& map, Address a) -> decltype(map.begin())
{
    auto it = FindIntervalContaining(map, a);
    if (it != map.end())
        return it;
    return map.upper_bound(a);
}

// Element with the greatest start not above a (not tested for containing a).
template <class Map>
auto FindNoteAtOrBefore(Map& map, Address a) -> decltype(map.begin())
{
    auto it = map.upper_bound(a);
    if (it == map.begin())
        return map.end();
    return --it;
}

// ---------------------------------------------------------------------------
// An address-ordered map kept as one sorted array of elements, for
// components of millions of elements: no node per element as in a std::map,
// and no key beside each element (its start is the key). It answers the
// lookups of a std::map; it is filled through GetStorage (sorted by start,
// one element per start) before it is read. Entries are values: the
// iterators hand out (start, element) pairs made on the spot, the element by
// reference.

template <class E>
class FlatMap {
public:
    using key_type = Address;
    using mapped_type = E;
    using value_type = std::pair<Address, const E&>;
    using Storage = std::vector<E>;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = FlatMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        // What `it->first` and `it->second` read.
        struct Arrow {
            value_type item;
            const value_type* operator->() const { return &item; }
        };
        using pointer = Arrow;

        const_iterator() = default;
        explicit const_iterator(const E* at) : m_at(at) {}
        value_type operator*() const { return {m_at->GetStart(), *m_at}; }
        Arrow operator->() const { return {**this}; }
        value_type operator[](difference_type n) const { return *(*this + n); }
        const_iterator& operator++() { ++m_at; return *this; }
        const_iterator operator++(int) { return const_iterator(m_at++); }
        const_iterator& operator--() { --m_at; return *this; }
        const_iterator operator--(int) { return const_iterator(m_at--); }
        const_iterator& operator+=(difference_type n) { m_at += n; return *this; }
        const_iterator& operator-=(difference_type n) { m_at -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.m_at - b.m_at; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_at == b.m_at; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.m_at <=> b.m_at; }

    private:
        const E* m_at = nullptr;
    };
    using iterator = const_iterator;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    const_iterator begin() const { return const_iterator(m_items.data()); }
    const_iterator end() const { return const_iterator(m_items.data() + m_items.size()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const_iterator lower_bound(Address a) const
    {
        return At(std::lower_bound(m_items.begin(), m_items.end(), a,
                                   [](const E& x, Address v) { return x.GetStart() < v; }));
    }
    const_iterator upper_bound(Address a) const
    {
        return At(std::upper_bound(m_items.begin(), m_items.end(), a,
                                   [](Address v, const E& x) { return v < x.GetStart(); }));
    }
    const_iterator find(Address a) const
    {
        auto it = lower_bound(a);
        return it != end() && it->first == a ? it : end();
    }
    // The element starting at a; std::out_of_range when there is none.
    const E& at(Address a) const
    {
        auto it = find(a);
        if (it == end())
            throw std::out_of_range("FlatMap::at");
        return it->second;
    }
    std::size_t count(Address a) const { return find(a) != end(); }
    bool contains(Address a) const { return find(a) != end(); }

    Storage& GetStorage() { return m_items; }
    void clear() { Storage().swap(m_items); }
    // Puts an element at its start, replacing the one starting there (an
    // insertion moves the elements after it: for elements made one by one).
    void Put(E element)
    {
        const Address start = element.GetStart();
        auto at = std::lower_bound(m_items.begin(), m_items.end(), start,
                                   [](const E& x, Address v) { return x.GetStart() < v; });
        if (at != m_items.end() && at->GetStart() == start)
            *at = std::move(element);
        else
            m_items.insert(at, std::move(element));
    }

private:
    const_iterator At(typename Storage::const_iterator it) const
    {
        return const_iterator(m_items.data() + (it - m_items.begin()));
    }

    Storage m_items;
};

// ---------------------------------------------------------------------------
// Iterator over an address-ordered map of Address to E (E a LocalizedNote):
// a std::map, or a FlatMap.

template <class E, class M = std::map<Address, E>>
class MapIterator : public AnnotationIterator {
public:
    using Map = M;
    MapIterator(const Map& map, typename Map::const_iterator it) : m_map(map), m_it(it) {}

    AnnotationIterator* Seek(Address a) override
    {
        m_it = FindNoteContainingOrAfter(m_map, a);
        return this;
    }
    bool AtEnd() const override { return m_it == m_map.end(); }
    bool AtBegin() const override { return m_it == m_map.begin(); }
    void Next() override { ++m_it; }
    void Previous() override { --m_it; }
    Address Get(const Note*& out) const override
    {
        out = &m_it->second;
        return m_it->first;
    }
    bool Equals(const AnnotationIterator& other) const override
    {
        auto* o = dynamic_cast<const MapIterator*>(&other);
        return o && &o->m_map == &m_map && o->m_it == m_it;
    }
    typename Map::const_iterator GetMapIterator() const { return m_it; }

private:
    const Map& m_map;
    typename Map::const_iterator m_it;
};

// Annotation whose elements sit in an address-ordered map, one per start
// (a std::map, or a FlatMap for a component built once in address order).
template <class E, class M = std::map<Address, E>>
class MapAnnotation : public Annotation {
public:
    using Map = M;
    using Annotation::Annotation;

    iterator begin() const override { return Make(m_elements.begin()); }
    iterator end() const override { return Make(m_elements.end()); }
    iterator find_or_next(Address a) const override { return Make(FindNoteContainingOrAfter(m_elements, a)); }
    iterator find_or_previous(Address a) const override
    {
        auto it = FindNoteContainingOrAfter(m_elements, a);
        if (it != m_elements.end() && it->first == a)
            return Make(it);
        return Make(it == m_elements.begin() ? m_elements.end() : std::prev(it));
    }
    std::size_t size() const override { return m_elements.size(); }

    const Map& GetElements() const { return m_elements; }
    // Element holding a, or null.
    const E* FindContaining(Address a) const
    {
        auto it = FindIntervalContaining(m_elements, a);
        return it == m_elements.end() ? nullptr : &it->second;
    }
    // Element holding a, else the first one after it, or null.
    const E* FindContainingOrNext(Address a) const
    {
        auto it = FindNoteContainingOrAfter(m_elements, a);
        return it == m_elements.end() ? nullptr : &it->second;
    }
    // Element starting exactly at a, or null.
    const E* FindAt(Address a) const
    {
        auto it = m_elements.find(a);
        return it == m_elements.end() ? nullptr : &it->second;
    }

protected:
    iterator Make(typename Map::const_iterator it) const { return iterator(new MapIterator<E, M>(m_elements, it)); }

    Map m_elements;
};

// ---------------------------------------------------------------------------
// Iterator over a vector of elements sorted by start (elements may not overlap).

template <class E>
class AnnotationSequentialIterator : public AnnotationIterator {
public:
    AnnotationSequentialIterator(const std::vector<E>& elements, std::size_t index)
        : m_elements(elements), m_index(index) {}

    AnnotationIterator* Seek(Address a) override
    {
        m_index = FindOrNext(m_elements, a);
        return this;
    }
    bool AtEnd() const override { return m_index >= m_elements.size(); }
    bool AtBegin() const override { return m_index == 0; }
    void Next() override { ++m_index; }
    void Previous() override { --m_index; }
    Address Get(const Note*& out) const override
    {
        out = &m_elements[m_index];
        return m_elements[m_index].GetStart();
    }
    bool Equals(const AnnotationIterator& other) const override
    {
        auto* o = dynamic_cast<const AnnotationSequentialIterator*>(&other);
        return o && &o->m_elements == &m_elements && o->m_index == m_index;
    }
    std::size_t GetIndex() const { return m_index; }

    // First element that contains a or whose start is greater than a.
    static std::size_t FindOrNext(const std::vector<E>& v, Address a)
    {
        std::size_t i = 0;
        while (i < v.size() && !v[i].Contains(a) && v[i].GetStart() <= a)
            ++i;
        return i;
    }
    // The element FindOrNext(a) gives when it starts at a, else the one
    // before it, else the end (v.size()).
    static std::size_t FindOrPrevious(const std::vector<E>& v, Address a)
    {
        const std::size_t p = FindOrNext(v, a);
        if (p < v.size() && v[p].GetStart() == a)
            return p;
        return p == 0 ? v.size() : p - 1;
    }

private:
    const std::vector<E>& m_elements;
    std::size_t m_index;
};

// Annotation whose elements are a vector sorted by start address.
template <class E>
class SequentialAnnotation : public Annotation {
public:
    using Annotation::Annotation;
    using It = AnnotationSequentialIterator<E>;

    iterator begin() const override { return iterator(new It(m_elements, 0)); }
    iterator end() const override { return iterator(new It(m_elements, m_elements.size())); }
    iterator find_or_next(Address a) const override { return iterator(new It(m_elements, It::FindOrNext(m_elements, a))); }
    iterator find_or_previous(Address a) const override
    {
        return iterator(new It(m_elements, It::FindOrPrevious(m_elements, a)));
    }
    std::size_t size() const override { return m_elements.size(); }
    const std::vector<E>& GetElements() const { return m_elements; }

protected:
    std::vector<E> m_elements;
};

// A new, empty component of type T for the analysis: made with the analysis
// when T's constructor takes it, else without.
template <class T>
std::shared_ptr<T> MakeComponent(Analysis& analysis)
{
    if constexpr (std::is_constructible_v<T, Analysis&>)
        return std::make_shared<T>(analysis);
    else
        return std::make_shared<T>();
}

// Declares the tag and the type name of a component class.
#define ZEFRA_COMPONENT(Class, TagText)                                        \
public:                                                                        \
    static constexpr ::zefra::Tag tag = ::zefra::MakeTag(TagText);             \
    ::zefra::Tag GetTag() const override { return tag; }                       \
    std::string GetTypeName() const override { return #Class; }

} // namespace zefra
