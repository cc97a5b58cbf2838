/*
 * Stores a value range as ascending segment starts with a flag each; where a segment ends follows
 * from the next start or the range's end. Set rebuilds the list from Runs and lets Normalise join
 * equal neighbours, Invert is a series of Set calls, and At searches by halves, which needs the
 * ascending order that Set keeps.
 */
#include "gui/markup/intervalmap.h"

#include <algorithm>
#include <stdexcept>

IntervalMap::IntervalMap(int64_t first, int64_t end) : m_first(first), m_end(end)
{
    if (first < end)
        m_segments.push_back({first, true});
}

void IntervalMap::Set(int64_t a, int64_t b, bool selected)
{
    a = std::max(a, m_first);
    b = std::min(b, m_end);
    if (a >= b || m_segments.empty())
        return;

    // Cut every run at a and b, then overwrite the flag of the pieces inside.
    std::vector<Segment> result;
    // Each of a and b falls inside one run at most, so two extra pieces are the most a call can
    // add.
    result.reserve(m_segments.size() + 2);
    for (const auto& run : Runs()) {
        const int64_t lo = run.first.first, hi = run.first.second;
        // With [0, 10) selected, Set(3, 6, false) cuts that run at 0, 3 and 6, and the pieces get
        // true, false, true.
        int64_t cuts[4] = {lo, 0, 0, 0};
        int count = 1;
        if (a > lo && a < hi)
            cuts[count++] = a;
        if (b > lo && b < hi)
            cuts[count++] = b;
        for (int i = 0; i < count; ++i) {
            const bool inside = cuts[i] >= a && cuts[i] < b;
            result.push_back({cuts[i], inside ? selected : run.second});
        }
    }
    m_segments = std::move(result);
    Normalise();
}

void IntervalMap::Invert(int64_t a, int64_t b)
{
    a = std::max(a, m_first);
    b = std::min(b, m_end);
    if (a >= b || m_segments.empty())
        return;
    // Collect the pieces first: each Set call changes the segment list.
    std::vector<std::pair<std::pair<int64_t, int64_t>, bool>> pieces;
    for (const auto& run : Runs()) {
        const int64_t lo = std::max(a, run.first.first);
        const int64_t hi = std::min(b, run.first.second);
        if (lo < hi)
            pieces.push_back({{lo, hi}, !run.second});
    }
    for (const auto& p : pieces)
        Set(p.first.first, p.first.second, p.second);
}

bool IntervalMap::At(int64_t value) const
{
    // Finds the first segment that starts after the value; the one before it holds the value. With
    // starts 0, 3 and 6, the value 4 lands on 6 and steps back to 3.
    auto it = std::upper_bound(m_segments.begin(), m_segments.end(), value,
                               [](int64_t v, const Segment& s) { return v < s.start; });
    if (it == m_segments.begin())
        throw std::out_of_range("IntervalMap::at: index is out of bounds.");
    return std::prev(it)->selected;
}

std::vector<std::pair<std::pair<int64_t, int64_t>, bool>> IntervalMap::Runs() const
{
    std::vector<std::pair<std::pair<int64_t, int64_t>, bool>> runs;
    for (size_t i = 0; i < m_segments.size(); ++i) {
        const int64_t end = i + 1 < m_segments.size() ? m_segments[i + 1].start : m_end;
        runs.push_back({{m_segments[i].start, end}, m_segments[i].selected});
    }
    return runs;
}

void IntervalMap::Normalise()
{
    std::vector<Segment> out;
    out.reserve(m_segments.size());
    // A segment that repeats the flag before it can simply be dropped: with implied ends, the
    // earlier one then reaches further.
    for (const Segment& s : m_segments)
        if (out.empty() || out.back().selected != s.selected)
            out.push_back(s);
    m_segments = std::move(out);
}
