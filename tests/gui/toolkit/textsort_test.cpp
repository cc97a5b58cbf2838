// Sorting rows by their shown texts gives exactly the order of a plain
// stable sort of the shown texts: mapped characters, the cut at the limit
// with its "..", equal texts in row order, both directions.
#include "gui/toolkit/textsort.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace textsort_test {

namespace {

// A mapping like a charset's: some characters show as '.', one as a glyph,
// one beyond 16 bits, one below 0 and one at the top of 16 bits.
wchar_t Shown(wchar_t c)
{
    switch (c) {
    case L'\n': return L'\x21B5';
    case L'x': return L'.';
    case L'\x00E9': return L'e';
    case L'y': return static_cast<wchar_t>(0x1F600);
    case L'z': return static_cast<wchar_t>(0x1F601);
    case L'w': return static_cast<wchar_t>(-3);
    case L'v': return static_cast<wchar_t>(0xFFFE);
    default: return c;
    }
}

// What a list cell shows: the mapped first `limit` characters, then "..".
std::wstring Cell(const std::wstring& text, std::size_t limit)
{
    std::wstring out;
    for (std::size_t i = 0; i < std::min(text.size(), limit); ++i)
        out += Shown(text[i]);
    if (text.size() > limit)
        out += L"..";
    return out;
}

std::vector<std::uint32_t> PlainOrder(const std::vector<std::wstring>& texts, std::size_t limit, bool ascending)
{
    std::vector<std::wstring> cells;
    for (const auto& t : texts)
        cells.push_back(Cell(t, limit));
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return ascending ? cells[a] < cells[b] : cells[b] < cells[a];
    });
    return order;
}

std::vector<std::uint32_t> Sorted(const std::vector<std::wstring>& texts, std::size_t limit, bool ascending)
{
    return toolkit::SortByShownText(
        static_cast<std::uint32_t>(texts.size()), [&](std::uint32_t i) { return std::wstring_view(texts[i]); },
        &Shown, limit, ascending);
}

std::wstring Repeat(wchar_t c, std::size_t n)
{
    return std::wstring(n, c);
}

TEST(TextSortTest, EdgeCasesMatchAPlainSortOfTheShownTexts)
{
    const std::wstring common = Repeat(L'a', 40);
    const std::vector<std::wstring> texts = {
        L"", L"b", L"", L"a", L"ab", L"a.", L"ax", L"a\x00E9", L"ae",          // mapped characters tie
        L"a\n", L"a\x21B5",                                                   // a glyph
        L"ay", L"az", L"a\U0001F600", L"ay", L"aw", L"a", L"av",              // beyond 16 bits, below 0
        common + L"b", common + L"a", common, common + L"a" + Repeat(L'q', 30), // long common beginnings
        Repeat(L'c', 128), Repeat(L'c', 129), Repeat(L'c', 300), Repeat(L'c', 127),
        Repeat(L'c', 128) + L"a", Repeat(L'c', 127) + L".", Repeat(L'c', 127) + L"x" + L"zz",
        Repeat(L'c', 120) + L"yyyyyyyyyy", Repeat(L'c', 120) + L"zzzzzzzzzz", Repeat(L'c', 120) + L"yyyyyyyyyz",
    };
    for (std::size_t limit : {std::size_t{128}, std::size_t{5}, std::size_t{8}, std::size_t{16}})
        for (bool ascending : {true, false})
            EXPECT_EQ(Sorted(texts, limit, ascending), PlainOrder(texts, limit, ascending))
                << "limit " << limit << (ascending ? " ascending" : " descending");
}

// Enough rows for every thread to take part, with groups that tie over
// several rounds of keys, tie on mapped characters, or hold duplicates.
TEST(TextSortTest, ManyRowsMatchAPlainSort)
{
    std::mt19937 random(7);
    const std::wstring alphabet = L"abx.e\x00E9\nyzwv";
    const std::vector<std::wstring> beginnings = {L"", L"_ZN2v88internal", Repeat(L'a', 64), Repeat(L'b', 126),
                                                  L"e"};
    std::vector<std::wstring> texts;
    for (int i = 0; i < 200000; ++i) {
        std::wstring t = beginnings[random() % beginnings.size()];
        const std::size_t length = random() % 6 == 0 ? random() % 40 : random() % 6;
        for (std::size_t j = 0; j < length; ++j)
            t += alphabet[random() % (random() % 4 == 0 ? alphabet.size() : 3)];
        texts.push_back(std::move(t));
    }
    for (bool ascending : {true, false})
        EXPECT_EQ(Sorted(texts, 128, ascending), PlainOrder(texts, 128, ascending))
            << (ascending ? "ascending" : "descending");
}

} // namespace

} // namespace textsort_test
