// What the string scanner takes for text: runs that are mostly line breaks
// between code bytes, and 16-bit tables that read as Latin-1, are not
// strings; real text with accents, tabs and line breaks is.
#include "engine/data/components.h"
#include "engine/data/strings.h"
#include "tests/support/commandoutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using zefra::String;

std::vector<std::uint8_t> Narrow(const std::string& bytes)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Each byte of `latin1` as a UTF-16LE unit.
std::vector<std::uint8_t> Wide(const std::string& latin1)
{
    std::vector<std::uint8_t> out;
    for (char c : latin1) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

bool IsControl(wchar_t c)
{
    return c == L'\t' || c == L'\n' || c == L'\r';
}

std::size_t VisibleChars(const std::wstring& text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](wchar_t c) { return !IsControl(c); }));
}

TEST(StringText, ControlCharactersAndLatin1Tables)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<std::uint8_t, std::wstring>> expected; // codec and text of each string, in order
    };
    const Case cases[] = {
        // Line breaks and tabs between code bytes: too few characters besides them.
        {"line feeds around two bytes", Narrow("\nAB\n"), {}},
        {"crlf and tab between bytes", Narrow("x\r\n\ty"), {}},
        {"tabs before three letters", Narrow("\t\t\t\tabc"), {}},
        {"wide line feeds around two units", Wide("\nAB\n"), {}},
        {"wide tabs and crlf", Wide("\t\r\n@!\t"), {}},
        // Text with tabs and line breaks stays whole.
        {"two words and a line break", Narrow("AB\n\nCD"), {{String::ASCII, L"AB\n\nCD"}}},
        {"lines", Narrow("line one\n\tline two\r\n"), {{String::ASCII, L"line one\n\tline two\r\n"}}},
        {"accented word and a line feed", Narrow("caf\xC3\xA9\n"), {{String::UTF8, L"caf\u00E9\n"}}},
        {"wide lines", Wide("Hello,\r\n\tworld"), {{String::UTF16, L"Hello,\r\n\tworld"}}},
        // 16-bit tables of values below 0x100 that read as Latin-1.
        {"table of 0xFF", Wide("\xFF\xFF\xFF\xFF\xFF\xFF"), {}},
        {"table of 0xF3", Wide("\xF3\xF3\xF3\xF3\xF3\xF3\xF3\xF3\xF3"), {}},
        {"consecutive values", Wide("\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB\xAC\xAD\xAE\xAF"), {}},
        {"repeated signs", Wide("\xB1\xB1\xB1\xB1\xB1\xBB\xBB\xBB\xBB"), {}},
        {"letters without ASCII", Wide("\xC4\xC5\xC6\xC7\xC8\xC9"), {}},
        {"table before a name", Wide("\xFF\xFF\xFF\xFF" "NAME"), {{String::UTF16, L"NAME"}}},
        {"table after a name", Wide("NAME\xF3\xF3\xF3\xF3\xB1\xB1"), {{String::UTF16, L"NAME"}}},
        // Real Latin-1 text in UTF-16.
        {"accented words", Wide("Caf\xE9 cr\xE8me"), {{String::UTF16, L"Caf\u00E9 cr\u00E8me"}}},
        {"umlauts", Wide("Gr\xF6\xDF" "e \xFC" "ber alles"), {{String::UTF16, L"Gr\u00F6\u00DF" L"e \u00FC" L"ber alles"}}},
        {"copyright", Wide("\xA9 2024 Maker"), {{String::UTF16, L"\u00A9 2024 Maker"}}},
        {"signs beside words", Wide("5 \xB5s \xB1" "1 at 20\xB0"), {{String::UTF16, L"5 \u00B5s \u00B1" L"1 at 20\u00B0"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = {0, 0};
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        bytes.insert(bytes.end(), {0, 0});
        std::vector<std::pair<std::uint8_t, std::wstring>> got;
        for (const auto& s : zefra::ScanStrings(bytes.data(), bytes.size(), 4, 1))
            got.emplace_back(s.codec, s.text);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A run that strings(1) prints: its offset and text.
struct PeerRun {
    std::size_t offset;
    std::string text;
};

std::vector<PeerRun> PeerStrings(const std::string& options, const std::string& path)
{
    std::vector<PeerRun> out;
    std::istringstream in(RunCommand("strings -a -t d -n 4 " + options + " '" + path + "' 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        PeerRun run{};
        fields >> run.offset;
        if (!fields || fields.get() != ' ')
            continue;
        std::getline(fields, run.text);
        out.push_back(std::move(run));
    }
    return out;
}

// The spans [offset, end) that the strings of one codec family cover,
// strings that touch merged (long runs are cut into several strings).
std::vector<std::pair<std::size_t, std::size_t>> Covered(const std::vector<zefra::FoundString>& found, bool wide)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& s : found) {
        if ((s.codec == String::UTF16) != wide)
            continue;
        if (!spans.empty() && spans.back().second == s.offset)
            spans.back().second = s.offset + s.size;
        else
            spans.emplace_back(s.offset, s.offset + s.size);
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

bool Inside(const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::size_t from, std::size_t to)
{
    auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(from, ~std::size_t{0}));
    if (it == spans.begin())
        return false;
    --it;
    return it->first <= from && to <= it->second;
}

TEST(StringText, Python311AgainstStringsTool)
{
    const std::string path = "/usr/bin/python3.11";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not installed";
    const auto bytes = ReadAll(path);
    ASSERT_FALSE(bytes.empty());
    const auto found = zefra::ScanStrings(bytes.data(), bytes.size(), 4, 4);

    // Our rule: four characters besides tabs and line breaks; a Latin-1
    // character of a UTF-16 string stands beside ASCII text.
    std::size_t narrow = 0, wide = 0, withControls = 0, latin1 = 0;
    for (const auto& s : found) {
        (s.codec == String::UTF16 ? wide : narrow) += 1;
        withControls += std::any_of(s.text.begin(), s.text.end(), IsControl);
        EXPECT_GE(VisibleChars(s.text), 4u) << "at " << s.offset;
        if (s.codec != String::UTF16)
            continue;
        auto word = [](wchar_t c) { return c == L' ' || (c < 0x80 && std::iswalnum(static_cast<wint_t>(c))); };
        for (std::size_t i = 0; i < s.text.size(); ++i) {
            if (s.text[i] < 0xA0)
                continue;
            ++latin1;
            const bool besideText = (i > 0 && word(s.text[i - 1])) || (i + 1 < s.text.size() && word(s.text[i + 1]));
            EXPECT_TRUE(besideText) << "UTF-16 string at " << s.offset;
        }
    }

    // strings(1) counts tabs as characters and reads neither line breaks nor
    // non-ASCII characters: each of its runs with four characters besides
    // tabs lies inside one of ours.
    const auto peerNarrow = PeerStrings("", path), peerWide = PeerStrings("-el", path);
    if (peerNarrow.empty())
        GTEST_SKIP() << "strings(1) is not installed";
    const auto narrowSpans = Covered(found, false), wideSpans = Covered(found, true);
    std::size_t peerShort = 0;
    for (const auto& [runs, spans, unit] : {std::tuple{&peerNarrow, &narrowSpans, 1u}, std::tuple{&peerWide, &wideSpans, 2u}}) {
        for (const auto& run : *runs) {
            if (std::count(run.text.begin(), run.text.end(), '\t') + 4 > static_cast<std::ptrdiff_t>(run.text.size())) {
                ++peerShort;
                continue;
            }
            EXPECT_TRUE(Inside(*spans, run.offset, run.offset + run.text.size() * unit))
                << (unit == 2 ? "UTF-16 " : "") << "run of strings(1) at " << run.offset << ": " << run.text;
        }
    }
    std::cout << path << ": " << narrow << " ASCII/UTF-8 and " << wide << " UTF-16 strings (" << withControls
              << " with tabs or line breaks, " << latin1 << " Latin-1 characters in UTF-16 strings); strings(1): "
              << peerNarrow.size() << " and " << peerWide.size() << " runs, " << peerShort
              << " of them with fewer than 4 characters besides tabs\n";
}

} // namespace
