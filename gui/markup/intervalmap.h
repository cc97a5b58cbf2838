// The selection of a markup control: a value range [first, end) split into
// consecutive segments, each either selected or excluded.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class IntervalMap
{
public:
    /// One segment: it starts at `start` and runs to the next segment's start
    /// (or to the end of the range).
    struct Segment
    {
        int64_t start;
        bool selected;
        bool operator==(const Segment&) const = default;
    };

    /// The empty selection: range (-1, -1), no segment.
    IntervalMap() = default;
    /// The range [first, end) as one selected segment (nothing when empty).
    IntervalMap(int64_t first, int64_t end);

    int64_t First() const { return m_first; }
    int64_t End() const { return m_end; }
    const std::vector<Segment>& Segments() const { return m_segments; }

    /// True when first < end and at least one segment exists.
    bool IsEmpty() const { return !(m_first < m_end && !m_segments.empty()); }
    /// True when `value` lies in [first, end).
    bool Contains(int64_t value) const { return value >= m_first && value < m_end; }

    /// Sets the flag of [a, b) clipped to the range; neighbours of the same
    /// flag are joined. The range itself never grows.
    void Set(int64_t a, int64_t b, bool selected);
    /// Inverts the flags within [a, b), clipped to the range.
    void Invert(int64_t a, int64_t b);
    /// The flag at `value`; throws std::out_of_range when the value lies
    /// below every segment.
    bool At(int64_t value) const;

    /// The runs of the map as (start, end, selected) triples, in order.
    std::vector<std::pair<std::pair<int64_t, int64_t>, bool>> Runs() const;

    bool operator==(const IntervalMap&) const = default;

private:
    void Normalise();

    int64_t m_first = -1;
    int64_t m_end = -1;
    std::vector<Segment> m_segments;
};
