// Search patterns: syntax, encodings, the byte matcher against a plain
// reference, regular expressions with their limits, and 'FIND'.
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace search_test {

using namespace zefra;

namespace {

// The analysis is returned before any run, so a caller can still set a pattern or must call Run
// itself before it reads an annotation or the mapping.
std::shared_ptr<Analysis> MakeAnalysis(const std::string& bytes)
{
    auto file = std::make_shared<FileBuffer>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), L"t", L"");
    return std::make_shared<Analysis>(file, nullptr);
}

// Takes the whole route of a search: the pattern is set, the analysis runs, and the SearchResults
// annotation is read back as pairs of start and size. A missing annotation is recorded as a
// failure and gives an empty list, so the caller's own comparison still runs.
std::vector<std::pair<Address, std::uint64_t>> Find(const std::string& bytes, std::shared_ptr<FindPattern> pattern)
{
    auto a = MakeAnalysis(bytes);
    a->SearchInFile(std::move(pattern));
    a->Run();
    std::vector<std::pair<Address, std::uint64_t>> out;
    auto results = a->GetAnnotation<SearchResults>();
    EXPECT_NE(results, nullptr);
    if (results)
        for (const auto& [start, r] : results->GetElements())
            out.emplace_back(start, r.GetSize());
    return out;
}

using Matches = std::vector<std::pair<Address, std::uint64_t>>;

// Gives the message of the InvalidPatternSyntax that the build throws, or an empty text when it
// throws nothing. Callers look for a non-empty part in it, so a pattern that is wrongly accepted
// fails their check too. Other exceptions pass through and fail the test.
std::string SyntaxError(const std::function<void()>& build)
{
    try {
        build();
    } catch (const InvalidPatternSyntax& e) {
        return e.what();
    }
    return "";
}

} // namespace

// The fast matcher finds exactly what a byte-by-byte comparison finds, for
// plain, masked and case-folded needles (fixed seed).
TEST(FindBytes, AgreesWithAPlainComparison)
{
    static const std::uint8_t kMasks[] = {0xFF, 0xF0, 0x0F, 0x00};
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        // One byte at least, because the size is the divisor when the needle's place is drawn
        // below.
        std::vector<std::uint8_t> hay(rng() % 400 + 1);
        const int alphabet = round % 3 == 0 ? 4 : 256; // small alphabets make many matches
        for (auto& b : hay)
            b = static_cast<std::uint8_t>(alphabet == 4 ? "aAbB"[rng() % 4] : rng() % 256);
        std::vector<std::uint8_t> needle(rng() % 6 + 1), masks, plainMasks;
        std::vector<bool> fold;
        const std::size_t at = rng() % hay.size();
        // The needle is copied from the haystack so that most rounds have something to find. Where
        // it runs past the end, random bytes fill it: with 10 bytes, a place of 8 and a needle of
        // 4, two bytes are copied and two drawn.
        for (std::size_t i = 0; i < needle.size(); ++i)
            needle[i] = at + i < hay.size() ? hay[at + i] : static_cast<std::uint8_t>(rng());
        // Rounds 1 and 2 of each four add masks or case folding, and the other two leave both
        // lists empty for a plain needle. As the alphabet changes every three rounds, twelve
        // rounds pair each kind of needle with both alphabets.
        switch (round % 4) {
        case 1:
            for (std::size_t i = 0; i < needle.size(); ++i)
                masks.push_back(kMasks[rng() % 4]);
            break;
        case 2:
            for (std::size_t i = 0; i < needle.size(); ++i)
                fold.push_back(rng() % 2);
            break;
        default:
            break;
        }
        // The reference rule for one byte. A place without a mask counts as 0xFF. The needle's
        // values are not masked beforehand, so the difference is masked instead: needle 0x1d with
        // mask 0xF0 accepts 0x12, as 0x1d ^ 0x12 is 0x0F and no bit of it is left. A fold flag on
        // anything but an ASCII letter falls through to this comparison.
        auto accepts = [&](std::size_t i, std::uint8_t b) {
            const std::uint8_t m = i < masks.size() ? masks[i] : 0xFF;
            if (i < fold.size() && fold[i] && std::isalpha(needle[i]) && needle[i] < 0x80)
                return std::tolower(b) == std::tolower(needle[i]);
            return ((b ^ needle[i]) & m) == 0;
        };
        std::vector<std::size_t> expected, got;
        // The sum is compared, not a difference of sizes: a needle of 6 bytes can meet a haystack
        // of 1, and the unsigned subtraction would wrap. The place moves by one, so overlapping
        // matches are expected as well.
        for (std::size_t p = 0; p + needle.size() <= hay.size(); ++p) {
            bool ok = true;
            for (std::size_t i = 0; i < needle.size() && ok; ++i)
                ok = accepts(i, hay[p + i]);
            if (ok)
                expected.push_back(p);
        }
        FindBytes(hay.data(), hay.size(), needle, masks, fold, [&](std::size_t p) {
            got.push_back(p);
            return true;
        });
        // The generator's seed is fixed, so the round number is enough to meet the same haystack
        // and needle again.
        ASSERT_EQ(got, expected) << "round " << round;
    }
}

namespace {

// Where a masked needle matches, place by place.
std::vector<std::size_t> PlainScan(const std::vector<std::uint8_t>& hay, const MaskedNeedle& n)
{
    std::vector<std::size_t> out;
    // An empty needle matches nowhere here, though it would fit at each place. The haystack byte
    // alone is masked before it is compared, so the needle's values must have no bits outside
    // their masks; Masked sees to that.
    for (std::size_t p = 0; n.values.size() && p + n.values.size() <= hay.size(); ++p) {
        bool ok = true;
        for (std::size_t i = 0; i < n.values.size() && ok; ++i)
            ok = (hay[p + i] & n.masks[i]) == n.values[i];
        if (ok)
            out.push_back(p);
    }
    return out;
}

// Clears the value bits that the mask ignores. The value 0xfd under mask 0xF0 becomes 0xf0; left
// as it was, it could never equal a masked haystack byte. There must be at least as many masks as
// values, as they are read by the same index.
MaskedNeedle Masked(const std::vector<std::uint8_t>& values, const std::vector<std::uint8_t>& masks)
{
    MaskedNeedle n{values, masks};
    for (std::size_t i = 0; i < values.size(); ++i)
        n.values[i] &= masks[i];
    return n;
}

} // namespace

// The one-pass matcher of several needles reports what a plain scan of each
// needle finds, ascending by place and in the needles' order at one place:
// needles at the haystack's start and end, overlapping matches, wild cards
// at the first and last half-byte, only wild cards, ASCII and UTF-16 text
// in any case, and haystack sizes around the 16-byte blocks the pre-filter
// reads.
TEST(FindMaskedNeedles, AgreesWithAPlainScanOfEachNeedle)
{
    const std::vector<std::uint8_t> ff(4, 0xFF);
    // The mask 0xDF drops the bit 0x20 that tells the two cases of an ASCII letter apart: 0x61
    // becomes 0x41, and both 'a' and 'A' match it. Cases with several needles let more than one
    // match at the same place, which tests the order between needles.
    const struct {
        const char* name;
        std::vector<MaskedNeedle> needles;
    } cases[] = {
        {"exact", {Masked({0x0d, 0x17, 0x56, 0xfd}, ff)}},
        {"wild first half-byte", {Masked({0x0d, 0x17, 0x56, 0xfd}, {0x0F, 0xFF, 0xFF, 0xFF})}},
        {"wild last half-byte", {Masked({0x0d, 0x17, 0x56, 0xfd}, {0xFF, 0xFF, 0xFF, 0xF0})}},
        {"wild middle", {Masked({0x0d, 0x17, 0x56, 0xfd}, {0xFF, 0xF0, 0xFF, 0xFF})}},
        {"only wild cards", {Masked({0x00, 0x00, 0x00}, {0x00, 0x00, 0x00})}},
        {"one byte", {Masked({0x61}, {0xFF})}},
        {"overlapping", {Masked({0x61, 0x61, 0x61}, {0xFF, 0xFF, 0xFF})}},
        {"zeros", {Masked({0x00, 0x00}, {0xFF, 0xFF})}},
        {"text in any case, three encodings",
         {MakeMaskedNeedle({'a', 'B', 'a'}, {}, {true, true, true}),
          MakeMaskedNeedle({'a', 0, 'B', 0, 'a', 0}, {}, {true, false, true, false, true, false})}},
        {"needles of several lengths",
         {Masked({0x61}, {0xDF}), Masked({0x61, 0x00, 0x62, 0x00}, {0xDF, 0xFF, 0xDF, 0xFF}),
          Masked({0x61, 0x62}, {0xFF, 0xFF})}},
        {"a needle longer than some haystacks",
         {Masked(std::vector<std::uint8_t>(40, 0x61), std::vector<std::uint8_t>(40, 0xDF)), Masked({0x62}, {0xFF})}},
    };
    std::mt19937 rng(77);
    for (const auto& c : cases) {
        for (std::size_t size : {0, 1, 2, 3, 15, 16, 17, 18, 19, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 257, 4099}) {
            for (int round = 0; round < 4; ++round) {
                // Bytes the needles are made of (either case, zeros, half
                // matches), and each needle planted at both ends.
                std::vector<std::uint8_t> hay(size);
                static const std::uint8_t kBytes[] = {0x61, 0x41, 0x62, 0x42, 0x00, 0x0d, 0x1d, 0x17, 0x56,
                                                      0xfd, 0xf6, 0x07, 0xfe, 0x2d};
                // Round 3 draws from all byte values, and the others from the small set above,
                // where matches and near matches are frequent.
                for (auto& b : hay)
                    b = round == 3 ? static_cast<std::uint8_t>(rng()) : kBytes[rng() % sizeof kBytes];
                // Round 1 plants at the start and the other rounds at the end. A needle planted
                // later overwrites an earlier one, so the expected matches are taken from a scan
                // of the finished haystack. Needles longer than the haystack are skipped, since
                // size minus their length would wrap.
                for (const auto& n : c.needles) {
                    if (n.values.size() > size)
                        continue;
                    std::copy(n.values.begin(), n.values.end(), hay.begin() + (round == 1 ? 0 : size - n.values.size()));
                }
                // Pairs hold the place first and the needle second, so sorting them gives the
                // promised order. What the matcher reports is not sorted, which makes a wrong
                // order fail just like a wrong match.
                std::vector<std::pair<std::size_t, std::size_t>> expected, got;
                for (std::size_t k = 0; k < c.needles.size(); ++k)
                    for (std::size_t p : PlainScan(hay, c.needles[k]))
                        expected.emplace_back(p, k);
                std::sort(expected.begin(), expected.end());
                FindMaskedNeedles(hay.data(), hay.size(), c.needles, [&](std::size_t k, std::size_t p) {
                    got.emplace_back(p, k);
                    return true;
                });
                ASSERT_EQ(got, expected) << c.name << ", size " << size << ", round " << round;

                // Stopping early stops at once.
                if (expected.size() >= 2) {
                    // The callback returns false at its second match. One more call would make the
                    // list longer than two and fail the comparison, even if the third match lies
                    // at the same place for another needle.
                    got.clear();
                    FindMaskedNeedles(hay.data(), hay.size(), c.needles, [&](std::size_t k, std::size_t p) {
                        got.emplace_back(p, k);
                        return got.size() < 2;
                    });
                    const std::vector<std::pair<std::size_t, std::size_t>> firstTwo(expected.begin(),
                                                                                     expected.begin() + 2);
                    ASSERT_EQ(got, firstTwo) << c.name << ", size " << size;
                }
            }
        }
    }
}

// A needle whose masks are not as many as its values matches nowhere,
// before and after the blocks; the others are still found.
TEST(FindMaskedNeedles, ANeedleWithoutAMaskForEachByteMatchesNowhere)
{
    const std::vector<std::uint8_t> hay(40, 0x61);
    // The first needle has two values and one mask, and the last is empty. The good one between
    // them must still be reported under its own index, 1, once for each of the 40 bytes.
    const std::vector<MaskedNeedle> needles = {MaskedNeedle{{0x61, 0x61}, {0xFF}}, MaskedNeedle{{0x61}, {0xFF}},
                                               MaskedNeedle{{}, {}}};
    std::vector<std::size_t> got;
    FindMaskedNeedles(hay.data(), hay.size(), needles, [&](std::size_t k, std::size_t p) {
        EXPECT_EQ(k, 1u);
        got.push_back(p);
        return true;
    });
    EXPECT_EQ(got.size(), hay.size());
}

TEST(HexPattern, SyntaxAndWildcards)
{
    EXPECT_TRUE(HexPattern("").IsEmpty());
    EXPECT_TRUE(HexPattern("   ").IsEmpty());
    EXPECT_FALSE(HexPattern("0d 1? 56 fd").IsEmpty());
    // The description is in one form whatever was typed: lower case, with a space between bytes
    // and the wild cards kept.
    EXPECT_EQ(HexPattern("0D1?56fd").GetDescription(), L"hex 0d 1? 56 fd");

    // Positions in messages count from 1, so the 'g' of "0g" is at 2. A byte outside ASCII is
    // called "a character" and not quoted. A pattern of wild cards alone is an error, while an
    // empty one is not.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"0d 1", "incomplete byte"},
        {"0g", "'g' at position 2 is not a hexadecimal digit"},
        {"?? ??", "at least one hexadecimal digit"},
        {"0x41", "'x' at position 2"},
        {"41\xc3\xa9", "a character at position 3"},
    };
    for (const auto& c : bad)
        EXPECT_NE(SyntaxError([&] { HexPattern p(c.text); }).find(c.message), std::string::npos) << c.text;

    const std::string data = "\x0d\x12\x56\xfd..\x0d\x1f\x56\xfd\x0d\x22\x56\xfd";
    // The third group, at offset 10, has 0x22 as its second byte, which "1?" refuses and "?2"
    // accepts. The group at offset 6 has 0x1f there, and with it the results are the other way
    // round.
    EXPECT_EQ(Find(data, std::make_shared<HexPattern>("0d 1? 56 fd")), (Matches{{0, 4}, {6, 4}}));
    EXPECT_EQ(Find(data, std::make_shared<HexPattern>("?d ?2")), (Matches{{0, 2}, {10, 2}}));
}

TEST(NumberPattern, EncodesTheChosenSizesOrdersAndEncodings)
{
    using V = std::vector<std::vector<std::uint8_t>>;
    // The value does not fit in one byte, so that size is left out without an error and only the
    // two-byte needles remain, least significant byte first and then the other order.
    EXPECT_EQ(NumberPattern("0x1234", true, true, true, false, true, true, false, false).GetNeedles(),
              (V{{0x34, 0x12}, {0x12, 0x34}}));
    EXPECT_EQ(NumberPattern("-2", true, false, true, false, true, true, false, false).GetNeedles(),
              (V{{0xFE}, {0xFE, 0xFF}}));
    // A fraction has no integer encoding, so although integers and all sizes are chosen, only the
    // 4-byte and 8-byte floating-point forms come out: 0x3FC00000 and 0x3FF8000000000000, lowest
    // byte first.
    EXPECT_EQ(NumberPattern("1.5", true, false, true, true, true, true, true, true).GetNeedles(),
              (V{{0, 0, 0xC0, 0x3F}, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}}));
    EXPECT_TRUE(NumberPattern("", true, false, true, true, true, true, true, true).IsEmpty());

    // The size error comes only when no chosen size can hold the value: 300 is refused with one
    // byte as the sole size. The twenty nines are more than 64 bits can hold.
    const struct {
        const char* text;
        bool lsb, integer, byte;
        const char* message;
    } bad[] = {
        {"12ab", true, true, true, "not a number"},
        {"0x", true, true, true, "not a number"},
        {"99999999999999999999", true, true, true, "too large"},
        {"5", false, true, true, "byte order"},
        {"5", true, false, true, "encoding"},
        {"300", true, true, true, "does not fit"},
    };
    for (const auto& c : bad)
        EXPECT_NE(SyntaxError([&] {
                      NumberPattern p(c.text, c.lsb, false, c.integer, false, c.byte, false, false, false);
                  }).find(c.message),
                  std::string::npos)
            << c.text;

    // 1337 is 0x0539, so both 39 05 and 39 05 00 00 start at offset 1, and only the 4-byte match
    // is kept. The explicit length is needed because the data begins with a zero byte.
    EXPECT_EQ(Find(std::string("\x00\x39\x05\x00\x00", 5),
                   std::make_shared<NumberPattern>("1337", true, false, true, false, false, true, true, false)),
              (Matches{{1, 4}})) << "the longest match is kept where several start";
}

TEST(StringPattern, EncodingsCaseAndErrors)
{
    // The length keeps the zeros inside the text, which would otherwise end it: 26 bytes and the
    // literal's closing zero. The words start at offsets 2, 9 (UTF-16) and 21.
    const std::string data = std::string("xxHello..h\0e\0L\0l\0O\0..hello", 27);
    EXPECT_EQ(Find(data, std::make_shared<StringPattern>(L"Hello", true, false, false, true, false)),
              (Matches{{2, 5}}));
    // ASCII and UTF-8 encode this word in the same bytes, yet each place is reported once.
    EXPECT_EQ(Find(data, std::make_shared<StringPattern>(L"Hello", true, true, true, false, false)),
              (Matches{{2, 5}, {9, 10}, {21, 5}}));
    // Case folding touches ASCII letters only: the UTF-16 unit 0x0148 is no 'H'.
    EXPECT_EQ(Find(std::string("\x48\x01", 2), std::make_shared<StringPattern>(L"h", false, true, false, false, false)),
              Matches{});
    EXPECT_EQ(Find("caf\xc3\xa9", std::make_shared<StringPattern>(L"caf\u00e9", false, false, true, true, false)),
              (Matches{{0, 5}}));
    // One chosen encoding that cannot hold the text is enough for an error, even though the others
    // could encode it.
    EXPECT_NE(SyntaxError([] { StringPattern p(L"caf\u00e9", true, true, true, true, false); }).find("outside ASCII"),
              std::string::npos);
    EXPECT_NE(SyntaxError([] { StringPattern p(L"x", false, false, false, true, false); }).find("encoding"),
              std::string::npos);
    EXPECT_TRUE(StringPattern(L"", true, true, true, false, false).IsEmpty());
}

namespace {

// Checks the any-case search of "Ab" in three encodings against searches
// one encoding after the other, at several limits.
void AnyCaseInSeveralEncodings(const std::string& data)
{
    auto a = MakeAnalysis(data);
    // The mapping is read from the analysis after this run, and is needed to turn offsets into the
    // addresses that Search reports.
    a->Run();
    auto mapping = a->GetMapping();
    ASSERT_NE(mapping, nullptr);
    const std::vector<std::uint8_t> hay(data.begin(), data.end());
    std::vector<FoundRange> expected;
    std::size_t total = 0;
    // The order of these two needles is the order the matches must come in. UTF-8 is also chosen
    // in the pattern below but gets no needle here, as its bytes for "Ab" are the ASCII ones and
    // must not be reported twice.
    for (const auto& needle : {std::vector<std::uint8_t>{'a', 'B'}, std::vector<std::uint8_t>{'a', 0, 'B', 0}}) {
        const std::vector<bool> fold = needle.size() == 2 ? std::vector<bool>{true, true}
                                                          : std::vector<bool>{true, false, true, false};
        FindBytes(hay.data(), hay.size(), needle, {}, fold, [&](std::size_t p) {
            expected.push_back({mapping->Off2Ea(p), needle.size()});
            return true;
        });
    }
    total = expected.size();
    // More than five matches keep the limits below distinct: a total of 6 gives 0, 1, 2, 5, 6 and
    // 7.
    ASSERT_GT(total, 5u);
    const StringPattern pattern(L"Ab", true, true, true, false, false);
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, total / 3, total - 1, total, total + 1}) {
        std::vector<FoundRange> out;
        std::string note;
        const bool complete = pattern.Search(*a, out, limit, note);
        // A limit equal to the number of matches still counts as complete; the search has stopped
        // early only when a match was left out. The note is filled in exactly those cases.
        EXPECT_EQ(complete, limit >= total) << limit;
        EXPECT_EQ(note.empty(), complete) << limit;
        ASSERT_EQ(out.size(), std::min(limit, total)) << limit;
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(out[i].start == expected[i].start && out[i].size == expected[i].size) << limit << " " << i;
    }
}

} // namespace

// Text in any case in several encodings is found in one pass; the matches
// still come encoding by encoding (ASCII, then UTF-16), each ascending, and
// a limit keeps the same first ones and says the search stopped.
TEST(StringPattern, AnyCaseInSeveralEncodingsKeepsTheOrderAndTheLimit)
{
    std::string mixed;
    std::mt19937 rng(5);
    static const char kBytes[] = {'a', 'A', 'b', 'B', '\0', 'x'};
    for (int i = 0; i < 3000; ++i)
        mixed += kBytes[rng() % sizeof kBytes];
    // Many UTF-16 matches first, the few ASCII ones at the end.
    std::string wideFirst;
    // Each turn adds 5 bytes with one UTF-16 match, so the two ASCII matches lie at offsets 200
    // and 203, behind 40 others. With a limit of 1 the result must be the one at 200, although a
    // pass through the data meets offset 0 first.
    for (int i = 0; i < 40; ++i)
        wideFirst += std::string(i % 2 ? "A\0b\0" : "a\0B\0", 4) + "x";
    wideFirst += "abxAB";
    for (const std::string& data : {mixed, wideFirst})
        AnyCaseInSeveralEncodings(data);
}

TEST(RegexPattern, MatchesReportsSyntaxAndStopsPathologicalExpressions)
{
    EXPECT_EQ(Find("id=12; id=345;", std::make_shared<RegexPattern>("id=[0-9]+", false, true, true, true)),
              (Matches{{0, 5}, {7, 6}}));
    // The second flag is off here, which makes the letters match in either case.
    EXPECT_EQ(Find("ABC abc", std::make_shared<RegexPattern>("abc", false, false, true, true)),
              (Matches{{0, 3}, {4, 3}}));
    // Empty matches are skipped; binary bytes are no obstacle in UTF mode.
    EXPECT_EQ(Find(std::string("\xff\x00zz\xfe", 5), std::make_shared<RegexPattern>("z*", false, true, true, true)),
              (Matches{{2, 2}}));
    // The first flag decides whether a dot also matches a line break.
    EXPECT_EQ(Find("a\nb", std::make_shared<RegexPattern>("a.b", true, true, true, true)), (Matches{{0, 3}}));
    EXPECT_EQ(Find("a\nb", std::make_shared<RegexPattern>("a.b", false, true, true, true)), Matches{});

    const std::string message = SyntaxError([] { RegexPattern p("ab(c", false, true, true, true); });
    EXPECT_NE(message.find("invalid regular expression at position"), std::string::npos) << message;
    EXPECT_TRUE(RegexPattern("", false, true, true, true).IsEmpty());

    // Catastrophic backtracking ends with a logged warning instead of a hang.
    auto a = MakeAnalysis(std::string(5000, 'a') + "c");
    // The data has no 'b', so the expression can never match, but the run of 5000 letters can be
    // split into "a" and "aa" in exponentially many ways before that is certain.
    a->SearchInFile(std::make_shared<RegexPattern>("(a|aa)+(a|aa)+(a|aa)+bc", false, true, true, false));
    a->Run();
    auto results = a->GetAnnotation<SearchResults>();
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->IsTruncated());
    bool warned = false;
    for (const auto& e : a->GetLog())
        warned = warned || (e.tag == SearchResults::tag && e.message.find("stopped") != std::string::npos);
    EXPECT_TRUE(warned);
}

TEST(SearchInFile, ResultsAscendEmptyPatternClearsAndEditsAreSeen)
{
    // Even before a pattern is set, the results exist and hold an empty pattern, not a null one.
    auto a = MakeAnalysis("..ab..ab..ab");
    a->Run();
    auto results = a->GetAnnotation<SearchResults>();
    ASSERT_NE(results, nullptr);
    EXPECT_TRUE(results->GetPattern()->IsEmpty());
    EXPECT_EQ(results->size(), 0u);

    a->SearchInFile(std::make_shared<StringPattern>(L"ab", true, false, false, true, false));
    a->Run();
    results = a->GetAnnotation<SearchResults>();
    ASSERT_EQ(results->size(), 3u);
    Address previous = 0;
    for (auto it = results->begin(); !it.AtEnd(); ++it) {
        EXPECT_GE(it.GetAddress(), previous);
        previous = it.GetAddress();
    }
    EXPECT_FALSE(results->GetPattern()->IsEmpty());

    // A byte edit is searched again at the next run.
    ASSERT_TRUE(a->GetUndoRedoManager().Do(
        std::make_shared<FileWriteOperation>(0, std::vector<std::uint8_t>{'a', 'b'})));
    // The edit turned the two dots at offset 0 into a fourth "ab". The pattern was not set again,
    // so this run must search anew because the bytes changed.
    a->Run();
    EXPECT_EQ(a->GetAnnotation<SearchResults>()->size(), 4u);

    // The plain base pattern counts as empty and is the way to clear a search: the annotation
    // stays, without matches.
    a->SearchInFile(std::make_shared<FindPattern>());
    a->Run();
    EXPECT_EQ(a->GetAnnotation<SearchResults>()->size(), 0u);
    EXPECT_TRUE(a->GetAnnotation<SearchResults>()->GetPattern()->IsEmpty());
}

TEST(SearchInFile, TooManyMatchesAreCappedWithAWarning)
{
    // 0x78 is 'x', so each byte is a match and there are ten more than allowed. Exactly the
    // maximum must be kept, with the results marked as truncated.
    auto a = MakeAnalysis(std::string(kMaxSearchMatches + 10, 'x'));
    a->SearchInFile(std::make_shared<HexPattern>("78"));
    a->Run();
    auto results = a->GetAnnotation<SearchResults>();
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->size(), kMaxSearchMatches);
    EXPECT_TRUE(results->IsTruncated());
}

} // namespace search_test
