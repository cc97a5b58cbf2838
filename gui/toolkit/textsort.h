// Sorting many rows by their texts as a list shows them: each character
// mapped (a charset, glyphs for control characters), at most `limit`
// characters, a longer text after an equal shown beginning without more.
//
// A million texts lie all over the heap, so comparing them directly costs
// two cache misses per comparison. Instead the rows are sorted on keys of
// eight mapped characters held in the key itself; rows whose keys tie are
// sorted again on their next eight characters (one visit to each text per
// round, never one per comparison), and small tied groups, whose texts then
// stay in the cache, are compared directly. The order is exactly that of
// `CompareShownTexts`, ties broken by the row number.
#pragma once

#include "gui/toolkit/parallelsort.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

namespace toolkit {

/// Compares two texts as shown: the first `limit` characters mapped by
/// `shown` in code order, a shorter shown text first, then a text cut at
/// `limit` after one that is not. Returns -1, 0 or 1.
template <typename Shown>
int CompareShownTexts(std::wstring_view ta, std::wstring_view tb, const Shown& shown, std::size_t limit)
{
    const std::size_t na = std::min(ta.size(), limit), nb = std::min(tb.size(), limit);
    const std::size_t n = std::min(na, nb);
    for (std::size_t i = 0; i < n; ++i) {
        // Equal characters show the same: the mapping is asked only where
        // the texts differ.
        i = static_cast<std::size_t>(std::mismatch(ta.data() + i, ta.data() + n, tb.data() + i).first - ta.data());
        if (i == n)
            break;
        const wchar_t ca = shown(ta[i]), cb = shown(tb[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (na != nb)
        return na < nb ? -1 : 1;
    const bool cutA = ta.size() > limit, cutB = tb.size() > limit;
    return cutA == cutB ? 0 : (cutA ? 1 : -1);
}

namespace textsort_detail {

constexpr std::size_t kChars = 8;        // characters of a key
constexpr std::size_t kSmallGroup = 48;  // tied rows compared directly up to this many
constexpr std::size_t kLargeGroup = 1 << 15; // tied rows sorted again on all threads from this many
constexpr std::uint16_t kEnd = 0;        // past the shown text
constexpr std::uint16_t kLow = 1;        // a character below 0 (not in the key's order)
constexpr std::uint16_t kHigh = 0xFFFF;  // a character above 0xFFFC (not in the key's order)

struct Key
{
    std::uint64_t hi, lo;
    const wchar_t* text;
    std::uint32_t size;
    std::uint32_t row;
};

// One character of the shown text at `i` as a 16-bit digit in the key's
// order: 0 past the end (and, at `limit`, 1 for a cut text), characters
// 0..0xFFFC as 2..0xFFFE; kLow and kHigh stand for characters whose order
// among themselves the digit cannot tell (FillKey ends the key there).
template <typename Shown>
std::uint16_t Digit(const Key& key, std::size_t i, const Shown& shown, std::size_t limit)
{
    const std::size_t n = std::min<std::size_t>(key.size, limit);
    if (i < n) {
        const wchar_t c = shown(key.text[i]);
        if (c < 0)
            return kLow;
        if (static_cast<std::uint32_t>(c) > 0xFFFCu)
            return kHigh;
        return static_cast<std::uint16_t>(c + 2);
    }
    return i == limit && key.size > limit ? 1 : kEnd;
}

template <typename Shown>
void FillKey(Key& key, std::size_t level, const Shown& shown, std::size_t limit)
{
    std::uint64_t words[2] = {0, 0};
    const std::size_t first = level * kChars;
    bool unordered = false;
    for (std::size_t j = 0; j < kChars; ++j) {
        // After a digit that does not tell the order, the key holds 0s:
        // keys equal up to it tie, and their texts are compared directly.
        const std::uint16_t digit = unordered ? kEnd : Digit(key, first + j, shown, limit);
        unordered = unordered || (first + j < limit && (digit == kLow || digit == kHigh));
        words[j / 4] = (words[j / 4] << 16) | digit;
    }
    key.hi = words[0];
    key.lo = words[1];
}

// Whether a round of keys tells nothing more: the texts end inside it, or
// it reaches past the cut mark.
inline bool Final(const Key& key, std::size_t level, std::size_t limit)
{
    return (level + 1) * kChars > limit || (key.lo & 0xFFFF) == kEnd;
}

// Whether the key holds a character whose order the digits do not tell.
inline bool Unordered(const Key& key, std::size_t level, std::size_t limit)
{
    for (std::size_t j = 0; j < kChars && level * kChars + j < limit; ++j) {
        const std::uint64_t word = j < 4 ? key.hi : key.lo;
        const auto digit = static_cast<std::uint16_t>(word >> (16 * (3 - j % 4)));
        if (digit == kLow || digit == kHigh)
            return true;
    }
    return false;
}

// The order of keys of one round, in the sort's direction; equal keys keep
// their rows' order.
inline auto KeyOrder(bool ascending)
{
    return [ascending](const Key& a, const Key& b) {
        if (a.hi != b.hi)
            return ascending ? a.hi < b.hi : a.hi > b.hi;
        if (a.lo != b.lo)
            return ascending ? a.lo < b.lo : a.lo > b.lo;
        return a.row < b.row;
    };
}

// Sorts the rows [first, end) of `keys`, whose keys of round `level` are
// equal, by the rest of their texts.
template <typename Shown>
void SortTied(std::vector<Key>& keys, std::size_t first, std::size_t end, std::size_t level, const Shown& shown,
              std::size_t limit, bool ascending)
{
    struct Group
    {
        std::size_t first, end, level;
    };
    std::vector<Group> pending{{first, end, level}};
    auto byKey = KeyOrder(ascending);
    auto byText = [&](const Key& a, const Key& b) {
        const int c = CompareShownTexts({a.text, a.size}, {b.text, b.size}, shown, limit);
        if (c != 0)
            return ascending ? c < 0 : c > 0;
        return a.row < b.row;
    };
    while (!pending.empty()) {
        const Group g = pending.back();
        pending.pop_back();
        const Key& sample = keys[g.first];
        if (Final(sample, g.level, limit) && !Unordered(sample, g.level, limit))
            continue; // equal texts: the rows are already in order
        auto from = keys.begin() + std::ptrdiff_t(g.first), to = keys.begin() + std::ptrdiff_t(g.end);
        if (g.end - g.first <= kSmallGroup || Unordered(sample, g.level, limit)) {
            std::sort(from, to, byText);
            continue;
        }
        const std::size_t next = g.level + 1;
        for (std::size_t i = g.first; i < g.end; ++i) {
            if (i + 8 < g.end)
                __builtin_prefetch(keys[i + 8].text);
            FillKey(keys[i], next, shown, limit);
        }
        std::sort(from, to, byKey);
        for (std::size_t i = g.first; i < g.end;) {
            std::size_t j = i + 1;
            while (j < g.end && keys[j].hi == keys[i].hi && keys[j].lo == keys[i].lo)
                ++j;
            if (j - i > 1)
                pending.push_back({i, j, next});
            i = j;
        }
    }
}

} // namespace textsort_detail

/// The rows 0..n-1 ordered by `textOf(row)` (a std::wstring_view that
/// stays valid meanwhile) as `CompareShownTexts` orders them, ascending or
/// descending; rows with equal shown texts in row order.
template <typename TextOf, typename Shown>
std::vector<std::uint32_t> SortByShownText(std::uint32_t n, TextOf textOf, const Shown& shown, std::size_t limit,
                                           bool ascending)
{
    using namespace textsort_detail;
    std::vector<Key> keys(n);
    ParallelFor(n, [&](std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const std::wstring_view text = textOf(static_cast<std::uint32_t>(i));
            Key& key = keys[i];
            key.text = text.data();
            key.size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
            key.row = static_cast<std::uint32_t>(i);
            FillKey(key, 0, shown, limit);
        }
    });
    auto byKey = KeyOrder(ascending);
    // The tied groups of [first, end) after a sort on keys of round `level`.
    struct Group
    {
        std::size_t first, end, level;
    };
    auto tiedGroups = [&](std::size_t first, std::size_t end, std::size_t level, std::vector<Group>& out) {
        for (std::size_t i = first; i < end;) {
            std::size_t j = i + 1;
            while (j < end && keys[j].hi == keys[i].hi && keys[j].lo == keys[i].lo)
                ++j;
            if (j - i > 1)
                out.push_back({i, j, level});
            i = j;
        }
    };
    ParallelSort(keys, byKey);
    std::vector<Group> groups;
    tiedGroups(0, n, 0, groups);
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    while (!groups.empty()) {
        // A large group (texts sharing a long beginning are common) takes
        // its next round on all threads; the others are shared out over the
        // threads in runs of about equal rows.
        std::vector<Group> large, small;
        std::size_t tied = 0;
        for (const Group& g : groups) {
            const Key& sample = keys[g.first];
            const bool pending = !Final(sample, g.level, limit) && !Unordered(sample, g.level, limit);
            if (pending && g.end - g.first >= kLargeGroup) {
                large.push_back(g);
            } else {
                small.push_back(g);
                tied += g.end - g.first;
            }
        }
        std::vector<std::size_t> bounds{0};
        for (std::size_t g = 0, rows = 0; g < small.size(); ++g) {
            rows += small[g].end - small[g].first;
            if (rows * cores >= tied * bounds.size() && g + 1 < small.size())
                bounds.push_back(g + 1);
        }
        bounds.push_back(small.size());
        std::vector<std::function<void()>> tasks;
        for (std::size_t b = 0; b + 1 < bounds.size(); ++b)
            tasks.emplace_back([&, from = bounds[b], to = bounds[b + 1]] {
                for (std::size_t g = from; g < to; ++g)
                    SortTied(keys, small[g].first, small[g].end, small[g].level, shown, limit, ascending);
            });
        if (tasks.size() == 1)
            tasks.front()();
        else if (!tasks.empty())
            zefra::RunTasks(std::move(tasks), static_cast<int>(tasks.size()));

        groups.clear();
        for (const Group& g : large) {
            const std::size_t next = g.level + 1;
            std::vector<Key> part(keys.begin() + std::ptrdiff_t(g.first), keys.begin() + std::ptrdiff_t(g.end));
            ParallelFor(part.size(), [&](std::size_t first, std::size_t end) {
                for (std::size_t i = first; i < end; ++i)
                    FillKey(part[i], next, shown, limit);
            });
            ParallelSort(part, byKey);
            std::copy(part.begin(), part.end(), keys.begin() + std::ptrdiff_t(g.first));
            tiedGroups(g.first, g.end, next, groups);
        }
    }
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i)
        order[i] = keys[i].row;
    return order;
}

} // namespace toolkit
