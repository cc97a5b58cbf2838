// A random-access iterator over a list whose elements are values made when
// read (list[i] returns one by value): lists that keep compact records and
// hand out elements made on the spot, so that nobody holds a pointer into
// them.
#pragma once

#include <compare>
#include <cstddef>
#include <iterator>

namespace zefra {

template <class List, class Value>
class IndexedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using reference = Value;
    // operator-> of an element made on the spot.
    struct pointer {
        Value value;
        const Value* operator->() const { return &value; }
    };

    IndexedIterator() = default;
    IndexedIterator(const List* list, std::size_t index) : m_list(list), m_index(index) {}

    Value operator*() const { return (*m_list)[m_index]; }
    pointer operator->() const { return {(*m_list)[m_index]}; }
    Value operator[](difference_type n) const { return (*m_list)[m_index + static_cast<std::size_t>(n)]; }
    // The element's index in its list.
    std::size_t Index() const { return m_index; }

    IndexedIterator& operator++() { ++m_index; return *this; }
    IndexedIterator operator++(int) { auto old = *this; ++m_index; return old; }
    IndexedIterator& operator--() { --m_index; return *this; }
    IndexedIterator operator--(int) { auto old = *this; --m_index; return old; }
    IndexedIterator& operator+=(difference_type n) { m_index += static_cast<std::size_t>(n); return *this; }
    IndexedIterator& operator-=(difference_type n) { m_index -= static_cast<std::size_t>(n); return *this; }
    friend IndexedIterator operator+(IndexedIterator it, difference_type n) { return it += n; }
    friend IndexedIterator operator+(difference_type n, IndexedIterator it) { return it += n; }
    friend IndexedIterator operator-(IndexedIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const IndexedIterator& a, const IndexedIterator& b)
    {
        return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
    }
    friend bool operator==(const IndexedIterator& a, const IndexedIterator& b) { return a.m_index == b.m_index; }
    friend auto operator<=>(const IndexedIterator& a, const IndexedIterator& b) { return a.m_index <=> b.m_index; }

private:
    const List* m_list = nullptr;
    std::size_t m_index = 0;
};

} // namespace zefra
