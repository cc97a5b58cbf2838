// A list for the large temporary records of the analyses: it grows in
// chunks that never move, and hands its items over in order, freeing each
// chunk once it is read out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zefra {

// From this size on, a block the engine allocates gets its pages only as they
// are written (in huge pages where the allocator asks for them), and freed
// goes back to the system: at once with the C library's allocator, which
// gives it a mapping of its own (tuned so in analysis.cpp); with the
// programs' allocator (cmake/allocator.c), at once from 8 MB and within
// seconds below.
inline constexpr std::size_t kOwnMappingBytes = 1024 * 1024;

// Chunks grow with the list, from FirstBytes up to ChunkBytes: a growing
// list is never copied and never holds a doubling array's slack. With
// ChunkBytes at kOwnMappingBytes or more, the large chunks are mappings of
// their own: the last one's unwritten room costs nothing, and a list read
// out into its destination (Drain, PopFront) gives each chunk back as soon
// as it is passed, so that the list and its copy are never held whole
// together.
template <class T, std::size_t FirstBytes = 32 * 1024, std::size_t ChunkBytes = 2 * kOwnMappingBytes>
class ChunkedList {
public:
    // Items a chunk holds: the first, and at most (rounded up, so that a
    // chunk is not cut below the size asked for).
    static constexpr std::size_t kFirstChunk = std::max<std::size_t>(1, (FirstBytes + sizeof(T) - 1) / sizeof(T));
    static constexpr std::size_t kChunk = std::max(kFirstChunk, (ChunkBytes + sizeof(T) - 1) / sizeof(T));

    ChunkedList() = default;
    ChunkedList(ChunkedList&&) noexcept = default;
    ChunkedList& operator=(ChunkedList&&) noexcept = default;

    void push_back(const T& item)
    {
        if (m_chunks.empty() || m_chunks.back().size() == m_chunks.back().capacity())
            m_chunks.emplace_back().reserve(std::clamp(m_size, kFirstChunk, kChunk));
        m_chunks.back().push_back(item);
        ++m_size;
    }
    // The items not yet read out.
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // The last item pushed (the list is not empty).
    T& back() { return m_chunks.back().back(); }

    template <class F>
    void ForEach(F&& f) const
    {
        for (std::size_t c = m_front; c < m_chunks.size(); ++c)
            for (std::size_t i = c == m_front ? m_read : 0; i < m_chunks[c].size(); ++i)
                f(m_chunks[c][i]);
    }
    // Reads out the first item (the list is not empty); the chunk it ends
    // is freed.
    T PopFront()
    {
        std::vector<T>& chunk = m_chunks[m_front];
        T item = std::move(chunk[m_read++]);
        --m_size;
        if (m_read == chunk.size()) {
            std::vector<T>().swap(chunk);
            m_read = 0;
            if (++m_front == m_chunks.size()) {
                m_chunks.clear();
                m_front = 0;
            }
        }
        return item;
    }
    // f sees each item in order; each chunk is freed once seen. The list is
    // then empty.
    template <class F>
    void Drain(F&& f)
    {
        for (; m_front < m_chunks.size(); ++m_front) {
            std::vector<T>& chunk = m_chunks[m_front];
            for (; m_read < chunk.size(); ++m_read, --m_size)
                f(chunk[m_read]);
            std::vector<T>().swap(chunk);
            m_read = 0;
        }
        m_chunks.clear();
        m_front = 0;
    }

private:
    std::vector<std::vector<T>> m_chunks;
    std::size_t m_front = 0; // the first chunk not yet read out
    std::size_t m_read = 0;  // items of it read out
    std::size_t m_size = 0;
};

} // namespace zefra
