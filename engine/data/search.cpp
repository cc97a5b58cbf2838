// Search patterns and the 'FIND' computation.
#include "engine/data/search.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/structaccess.h"
#include "engine/core/text.h"
#include "engine/core/user.h"
#include "engine/data/components.h"

// pcre2.h needs the code unit width defined before it is included. With 8, the names without a
// suffix, such as pcre2_match, work on bytes, so the offsets they give are byte offsets into the
// file.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zefra {

namespace {

// A pattern longer than this is refused (a typed or selected pattern is
// never near it; the acceptance table costs 256 bytes per pattern byte).
constexpr std::size_t kMaxPatternBytes = 1 << 20;

// Tests plain ranges rather than asking isalpha, so the locale has no say. FindBytes and
// MakeMaskedNeedle both decide with it whether a fold flag counts, and they have to agree.
bool IsAsciiLetter(std::uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Text of nothing but blanks gives an empty string, which the pattern constructors then treat as
// the empty pattern.
std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    // Cannot fail here: the search above has already found a character that is not blank.
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Each half of the byte is shown on its own, so value 0x40 with mask 0xF0 gives "4?". A half
// counts as fixed when its mask bits are not zero; HexPattern sets all four bits of a half or
// none.
std::string HexByte(std::uint8_t value, std::uint8_t mask)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out += (mask & 0xF0) ? digits[value >> 4] : '?';
    out += (mask & 0x0F) ? digits[value & 0xF] : '?';
    return out;
}

// The whole analysed file as one run of bytes, or null.
const std::uint8_t* FileBytes(Analysis& analysis, std::shared_ptr<File>& keep, std::size_t& size)
{
    // The caller's pointer keeps the file alive for as long as the returned bytes are in use, so
    // it must outlive them.
    keep = analysis.GetFile();
    // The file size may be wider than size_t; a file that cannot be addressed as one run is
    // refused here rather than having its size cut by the cast below.
    if (!keep || keep->GetSize() > std::numeric_limits<std::size_t>::max())
        return nullptr;
    size = static_cast<std::size_t>(keep->GetSize());
    return keep->Read(0, size);
}

// Collects byte matches as analysis addresses; offsets without an address
// (not mapped) are passed over. Answers false once the limit is reached.
class Collector {
public:
    // The list is held by reference and must outlive the collector. The limit is compared with the
    // length of the whole list, so entries already in it count too.
    Collector(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit)
        : m_mapping(analysis.GetMapping()), m_out(out), m_limit(limit) {}

    // The limit is tested before anything is added, so a list that has just become full is not yet
    // reported as stopped. With a limit of 3 the third match is kept and true returned; a fourth
    // is refused, sets m_full and ends the search.
    bool Add(std::uint64_t offset, std::uint64_t size)
    {
        if (m_out.size() >= m_limit) {
            m_full = true;
            return false;
        }
        // Without a mapping no offset has an address: nothing is kept, yet the search runs on as
        // for unmapped offsets.
        const Address ea = m_mapping ? m_mapping->Off2Ea(offset) : kNoAddress;
        if (ea != kNoAddress)
            m_out.push_back({ea, size});
        return true;
    }
    // Whether a match at the offset would be kept (it has an address).
    bool IsMapped(std::uint64_t offset) const { return m_mapping && m_mapping->Off2Ea(offset) != kNoAddress; }
    std::size_t GetLimit() const { return m_limit; }
    bool IsFull() const { return m_full; }
    std::string Note() const { return "search stopped after " + std::to_string(m_limit) + " matches"; }

private:
    std::shared_ptr<MappingAnnotation> m_mapping;
    std::vector<FoundRange>& m_out;
    std::size_t m_limit;
    // Set when a match is refused, not when the last free place is taken, so a search with exactly
    // the limit's number of matches still counts as complete.
    bool m_full = false;
};

// Answers false when the collector refused a match. A file whose bytes cannot be had counts as a
// complete search without matches. One collector may be passed for several needles in turn; the
// limit then holds for their sum.
bool SearchNeedle(Analysis& analysis, const std::vector<std::uint8_t>& needle, const std::vector<std::uint8_t>& masks,
                  const std::vector<bool>& fold, Collector& collector)
{
    // Must live until FindBytes returns, since the bytes searched belong to the file it holds.
    std::shared_ptr<File> keep;
    std::size_t size = 0;
    const std::uint8_t* bytes = FileBytes(analysis, keep, size);
    if (!bytes)
        return true;
    // The collector's answer goes straight back to FindBytes, which stops at the first false.
    FindBytes(bytes, size, needle, masks, fold, [&](std::size_t offset) { return collector.Add(offset, needle.size()); });
    return !collector.IsFull();
}

} // namespace

// ---- byte search ----------------------------------------------------------------

void FindBytes(const std::uint8_t* haystack, std::size_t size, const std::vector<std::uint8_t>& needle,
               const std::vector<std::uint8_t>& masks, const std::vector<bool>& fold,
               const std::function<bool(std::size_t)>& found)
{
    // An empty needle has no place to be found, and one longer than the data cannot fit. The exact
    // branch below relies on m being between 1 and size.
    const std::size_t m = needle.size();
    if (m == 0 || m > size || !haystack)
        return;
    // Either list may be shorter than the needle or empty: a missing mask means the whole byte
    // must match, a missing fold flag means no folding. Callers pass {} for the list they do not
    // need.
    auto maskAt = [&](std::size_t i) -> std::uint8_t { return i < masks.size() ? masks[i] : 0xFF; };
    // A fold flag on a byte that is not a letter has no effect, so a text such as "123" searched
    // in any case still counts as exact.
    auto foldAt = [&](std::size_t i) { return i < fold.size() && fold[i] && IsAsciiLetter(needle[i]); };

    // One masked or folded byte is enough to send the whole needle to the masked search at the
    // end.
    bool exact = true;
    for (std::size_t i = 0; i < m && exact; ++i)
        exact = maskAt(i) == 0xFF && !foldAt(i);
    if (exact) {
        // The C library's searches are the fastest there are for plain bytes.
        if (m == 1) {
            const std::uint8_t* p = haystack;
            const std::uint8_t* end = haystack + size;
            // memchr's null result both ends the loop and is assigned to p, so p must not be used
            // after it. Testing p < end first keeps the length passed from being zero once the
            // last byte has matched.
            while (p < end && (p = static_cast<const std::uint8_t*>(std::memchr(p, needle[0], end - p)))) {
                if (!found(static_cast<std::size_t>(p - haystack)))
                    return;
                ++p;
            }
            return;
        }
        std::size_t from = 0;
        // Written as a sum so that nothing can wrap below zero when fewer than m bytes are left.
        while (from + m <= size) {
            const void* hit = ::memmem(haystack + from, size - from, needle.data(), m);
            if (!hit)
                return;
            const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - haystack);
            if (!found(at))
                return;
            // Goes on one byte after the start of the match, not after its end, so overlapping
            // matches are found: "aa" in "aaaa" is reported at 0, 1 and 2.
            from = at + 1;
        }
        return;
    }

    // A byte class at each position: one pass with a vector pre-filter.
    FindMaskedNeedles(haystack, size, {MakeMaskedNeedle(needle, masks, fold)},
                      [&](std::size_t, std::size_t at) { return found(at); });
}

// Turns a needle into value and mask pairs, so that one test, (byte & mask) == value, serves exact
// bytes, half bytes, wild cards and folded letters alike. Both lists come out as long as the
// needle, which FindMaskedNeedles requires.
MaskedNeedle MakeMaskedNeedle(const std::vector<std::uint8_t>& needle, const std::vector<std::uint8_t>& masks,
                              const std::vector<bool>& fold)
{
    MaskedNeedle out;
    out.values.resize(needle.size());
    out.masks.resize(needle.size());
    for (std::size_t i = 0; i < needle.size(); ++i) {
        // An ASCII letter in either case: the bytes equal to it but for the
        // case bit (0x20), which only those two are.
        const bool folded = i < fold.size() && fold[i] && IsAsciiLetter(needle[i]);
        // Folding wins over a given mask. For 'k' (0x6B) the mask 0xDF gives the value 0x4B, and
        // 'K' (0x4B) masked gives the same.
        const std::uint8_t mask = folded ? 0xDF : i < masks.size() ? masks[i] : 0xFF;
        out.masks[i] = mask;
        // The value must hold no bit outside its mask: the masked byte it is compared with has
        // none there, so such a value could not match.
        out.values[i] = needle[i] & mask;
    }
    return out;
}

namespace {

// How sure a check of one byte of a needle is to reject a place: the bits
// it compares, less when the value is one binaries are full of (zero, all
// ones, the space).
int ProbeRank(std::uint8_t value, std::uint8_t mask)
{
    // An exact 0x41 ranks 16, a folded letter 14 (seven bits compared), an exact zero 8, a half
    // byte such as "4?" 8, "0?" 0 and a full wild card 0.
    int rank = 2 * __builtin_popcount(mask);
    if (mask && (value == 0x00 || value == mask || value == 0x20))
        rank -= 8;
    return rank;
}

// The two bytes of a needle the pre-filter compares: the best ranked
// (the first of equals) and the best ranked of the others (the last of
// equals, for distance); the same byte twice for a one-byte needle.
std::pair<std::size_t, std::size_t> ChooseProbes(const MaskedNeedle& n)
{
    // The needle must not be empty; FindMaskedNeedles skips empty ones before calling. For 4D 5A
    // 90 00 the ranks are 16, 16, 16 and 8: the first choice is index 0, the second index 2, the
    // last of the equal ones.
    const std::size_t m = n.values.size();
    std::size_t a = 0;
    // Starts below any rank, so a needle whose bytes all rank zero or less still gets a probe.
    int best = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < m; ++i) {
        const int rank = ProbeRank(n.values[i], n.masks[i]);
        if (rank > best) {
            best = rank;
            a = i;
        }
    }
    // Stays equal to a when there is no other byte, which is how a one-byte needle gets the same
    // probe twice.
    std::size_t b = a;
    best = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < m; ++i) {
        const int rank = ProbeRank(n.values[i], n.masks[i]);
        if (i != a && rank >= best) {
            best = rank;
            b = i;
        }
    }
    // Returned in ascending order; the caller relies on the second being the further one when it
    // works out how far a lane reads.
    return {std::min(a, b), std::max(a, b)};
}

} // namespace

// Reports places in ascending order and, at one place, needles in the order given; the vector loop
// and the plain loop after it both keep to that. Matches may overlap. The first false from `found`
// ends the whole search, for all needles.
void FindMaskedNeedles(const std::uint8_t* haystack, std::size_t size, const std::vector<MaskedNeedle>& needles,
                       const std::function<bool(std::size_t, std::size_t)>& found)
{
    if (!haystack || needles.empty())
        return;
    const std::size_t count = needles.size();
    // The full check of one needle at one place. `at` must not be past the end, or size - at would
    // wrap; an empty needle, one that runs over the end or one with lists of unequal length does
    // not match.
    auto matches = [&](std::size_t k, std::size_t at) {
        const MaskedNeedle& n = needles[k];
        const std::size_t m = n.values.size();
        if (m == 0 || m > size - at || n.masks.size() != m)
            return false;
        const std::uint8_t* p = haystack + at;
        for (std::size_t i = 0; i < m; ++i)
            if ((p[i] & n.masks[i]) != n.values[i])
                return false;
        return true;
    };
    // Shared by both loops: the plain loop goes on where the vector loop stopped, so no place is
    // skipped or reported twice.
    std::size_t at = 0;
#if defined(__SSE2__)
    // Sixteen places at a time: a place is looked at closely only where
    // both chosen bytes of some needle match.
    struct Lane {
        // Offsets of the two probes within the needle, with a not greater than b, then the mask
        // and value of each repeated over sixteen bytes.
        std::size_t a, b;
        __m128i maskA, valueA, maskB, valueB;
    };
    std::vector<Lane> lanes;
    // Lanes and needles need not have the same index, since needles that cannot match get no lane.
    // This gives the needle's index back for `matches` and `found`.
    std::vector<std::size_t> laneNeedle;
    std::size_t reach = 0; // the furthest byte a lane reads past a place
    for (std::size_t k = 0; k < count; ++k) {
        const MaskedNeedle& n = needles[k];
        // Leaving out needles longer than the data also keeps reach below size, since a probe lies
        // inside its needle.
        if (n.values.empty() || n.values.size() != n.masks.size() || n.values.size() > size)
            continue;
        const auto [a, b] = ChooseProbes(n);
        lanes.push_back({a, b, _mm_set1_epi8(static_cast<char>(n.masks[a])), _mm_set1_epi8(static_cast<char>(n.values[a])),
                         _mm_set1_epi8(static_cast<char>(n.masks[b])), _mm_set1_epi8(static_cast<char>(n.values[b]))});
        laneNeedle.push_back(k);
        reach = std::max(reach, b);
    }
    std::vector<unsigned> bits(lanes.size());
    if (!lanes.empty()) {
        // The furthest load reads up to at + reach + 15, which must stay below size; testing size
        // first keeps the subtraction from wrapping. With size 100 and reach 3, the last block
        // starts at 80 and reads up to 98, and places 96 to 99 are left to the plain loop.
        for (; size >= 16 + reach && at <= size - 16 - reach; at += 16) {
            unsigned any = 0;
            for (std::size_t l = 0; l < lanes.size(); ++l) {
                const Lane& lane = lanes[l];
                // The address is an arbitrary offset plus a probe's offset, so an unaligned load
                // is needed.
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + at + lane.a));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + at + lane.b));
                // Byte j becomes 0xFF when the needle placed at at + j agrees in both probes. Each
                // load is shifted by its probe's offset, so the same j means the same place in
                // both.
                const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(x, lane.maskA), lane.valueA),
                                                  _mm_cmpeq_epi8(_mm_and_si128(y, lane.maskB), lane.valueB));
                bits[l] = static_cast<unsigned>(_mm_movemask_epi8(hit));
                // Joins the lanes, so a block where no lane has a candidate is passed over with a
                // single test.
                any |= bits[l];
            }
            while (any) {
                // The lowest bit is the earliest place; taking it first keeps the reports in
                // ascending order.
                const unsigned j = static_cast<unsigned>(__builtin_ctz(any));
                // Clears the lowest set bit, so each place is visited once even when several lanes
                // have it.
                any &= any - 1;
                // A set bit means that two bytes agree, no more; `matches` checks the rest of the
                // needle and its fit before `found` is called.
                for (std::size_t l = 0; l < lanes.size(); ++l)
                    if (((bits[l] >> j) & 1) && matches(laneNeedle[l], at + j) && !found(laneNeedle[l], at + j))
                        return;
            }
        }
    }
#endif
    // The places left (all of them without vector instructions).
    for (; at < size; ++at)
        for (std::size_t k = 0; k < count; ++k)
            if (matches(k, at) && !found(k, at))
                return;
}

// What a plain FindPattern does; MakeSearchComputation puts one in the place of a null pattern.
// True means the search was not cut short.
bool FindPattern::Search(Analysis&, std::vector<FoundRange>&, std::size_t, std::string&) const
{
    return true; // the empty pattern finds nothing
}

// ---- hexadecimal bytes --------------------------------------------------------------

HexPattern::HexPattern(const std::string& text) : m_text(Trim(text))
{
    // Collected as half bytes first, so blanks may stand anywhere: "4 D5 A" reads as 4D 5A. A '?'
    // stands for half a byte, so a whole wild card byte takes two.
    std::vector<int> nibbles; // -1 for '?'
    for (std::size_t i = 0; i < m_text.size(); ++i) {
        const char c = m_text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '?') {
            nibbles.push_back(-1);
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            // The bit 0x20 makes a letter lower case: 'C' becomes 'c', which is 2 after 'a', and
            // so gives 12.
            nibbles.push_back(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        } else {
            // Control characters and bytes of a longer UTF-8 sequence are not quoted, since a
            // single such byte would make the message unreadable. The position counts bytes of the
            // trimmed text from 1.
            std::string shown = static_cast<unsigned char>(c) < 0x80 && c >= 0x20 ? std::string("'") + c + "'"
                                                                                   : std::string("a character");
            throw InvalidPatternSyntax(shown + " at position " + std::to_string(i + 1) +
                                       " is not a hexadecimal digit, '?' or a space");
        }
        // Tested inside the loop, so an overlong text is refused before the list grows with it.
        if (nibbles.size() / 2 > kMaxPatternBytes)
            throw InvalidPatternSyntax("the pattern is too long (at most " + std::to_string(kMaxPatternBytes) +
                                       " bytes)");
    }
    if (nibbles.size() % 2 != 0)
        throw InvalidPatternSyntax("incomplete byte at the end: write two hexadecimal digits (or '?') per byte");
    // An all-wild pattern would match at nearly every offset. It is refused below, while an empty
    // text stays allowed as the pattern that finds nothing.
    bool anyFixed = false;
    for (std::size_t i = 0; i < nibbles.size(); i += 2) {
        // Wild halves stay zero in both value and mask, as the masked comparison needs: "4?" gives
        // value 0x40 with mask 0xF0, "?0" value 0x00 with mask 0x0F.
        std::uint8_t value = 0, mask = 0;
        if (nibbles[i] >= 0) {
            value |= static_cast<std::uint8_t>(nibbles[i] << 4);
            mask |= 0xF0;
        }
        if (nibbles[i + 1] >= 0) {
            value |= static_cast<std::uint8_t>(nibbles[i + 1]);
            mask |= 0x0F;
        }
        anyFixed = anyFixed || mask != 0;
        m_values.push_back(value);
        m_masks.push_back(mask);
    }
    if (!m_values.empty() && !anyFixed)
        throw InvalidPatternSyntax("the pattern needs at least one hexadecimal digit besides the '?' wild cards");
}

// The empty pattern needs no test of its own: FindBytes reports nothing for an empty needle, and
// the search counts as complete.
bool HexPattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit, std::string& note) const
{
    Collector collector(analysis, out, limit);
    if (!SearchNeedle(analysis, m_values, m_masks, {}, collector)) {
        note = collector.Note();
        return false;
    }
    return true;
}

// Built from the parsed bytes, not from the typed text, so different spellings of one pattern read
// alike: "4D5A ?0" is shown as "hex 4d 5a ?0".
std::wstring HexPattern::GetDescription() const
{
    std::string text;
    for (std::size_t i = 0; i < m_values.size(); ++i)
        text += (i ? " " : "") + HexByte(m_values[i], m_masks[i]);
    return L"hex " + ConvertFromUtf8Lossy(text);
}

// ---- numbers ------------------------------------------------------------------------

NumberPattern::NumberPattern(const std::string& text, bool lsb, bool msb, bool integer, bool floating, bool byte,
                             bool word, bool dword, bool qword)
    : m_text(Trim(text))
{
    // Empty text is accepted before the options are looked at: it leaves no needles, and Search
    // then finds nothing.
    if (m_text.empty())
        return;
    if (!lsb && !msb)
        throw InvalidPatternSyntax("choose a byte order (LSB or MSB)");
    if (!integer && !floating)
        throw InvalidPatternSyntax("choose an encoding (Integer or Float)");
    if (!byte && !word && !dword && !qword)
        throw InvalidPatternSyntax("choose at least one size");

    // Parse: [sign] (0x hex digits | decimal digits | decimal floating point).
    std::string body = m_text;
    // The sign is taken off here and applied after parsing, so the digits can be read as an
    // unsigned number over the full 64 bits.
    bool negative = false;
    if (body[0] == '-' || body[0] == '+') {
        negative = body[0] == '-';
        body = body.substr(1);
    }
    const auto notANumber = [&] {
        return InvalidPatternSyntax("'" + m_text +
                                    "' is not a number: write decimal digits, or 0x followed by hexadecimal digits");
    };
    if (body.empty())
        throw notANumber();
    bool isInteger = false;
    std::uint64_t magnitude = 0;
    double real = 0;
    // At least one character must follow the prefix. A bare "0x" is not hexadecimal by this test,
    // fails the decimal ones as well and ends as not a number.
    const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    const std::string digits = hex ? body.substr(2) : body;
    const bool allDigits = std::all_of(digits.begin(), digits.end(), [&](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    });
    if (allDigits && !digits.empty()) {
        // strtoull returns its largest value on overflow, which is also a valid input, so errno is
        // what tells the two apart; it must be cleared first because success does not clear it.
        errno = 0;
        char* end = nullptr;
        magnitude = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
        if (errno == ERANGE)
            throw InvalidPatternSyntax("the number is too large (more than 64 bits)");
        isInteger = true;
        // A whole number is kept as a double too, so that "1" can also be searched for in its
        // Float encodings.
        real = static_cast<double>(magnitude);
        if (negative) {
            // 2^63 is the largest magnitude a negative 64-bit number can have, so -2^63 itself is
            // still accepted.
            if (magnitude > std::uint64_t{1} << 63)
                throw InvalidPatternSyntax("the number is too small (less than -2^63)");
            real = -real;
        }
    } else if (!hex) {
        // strtod also takes words such as "inf" and "nan" and hexadecimal floats; limiting the
        // characters beforehand keeps those out.
        const bool floatChars = std::all_of(body.begin(), body.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
        });
        errno = 0;
        char* end = nullptr;
        real = floatChars ? std::strtod(body.c_str(), &end) : 0;
        // The order matters: `end` is null when strtod was not called, so it is tested before it
        // is read. A rest after the number, as in "1.5.2", leaves `end` short of the terminator
        // and is refused.
        if (!floatChars || !end || *end != '\0' || errno == ERANGE || !std::isfinite(real))
            throw notANumber();
        if (negative)
            real = -real;
    } else {
        throw notANumber();
    }

    // Adds the low `width` bytes of the value in each chosen byte order: 0x1234 at width 2 gives
    // 34 12 for LSB and 12 34 for MSB.
    auto add = [&](std::uint64_t bits, unsigned width) {
        std::vector<std::uint8_t> le(width), be(width);
        for (unsigned i = 0; i < width; ++i) {
            le[i] = static_cast<std::uint8_t>(bits >> (8 * i));
            be[width - 1 - i] = le[i];
        }
        // Equal needles are kept once, or each of their matches would count twice towards the
        // limit. One-byte numbers are the same in both orders, and a zero Dword is the same as
        // integer and as float.
        for (auto* v : {lsb ? &le : nullptr, msb ? &be : nullptr})
            if (v && std::find(m_needles.begin(), m_needles.end(), *v) == m_needles.end())
                m_needles.push_back(*v);
    };
    if (integer && isInteger) {
        const unsigned widths[] = {1, 2, 4, 8};
        const bool chosen[] = {byte, word, dword, qword};
        for (int k = 0; k < 4; ++k) {
            if (!chosen[k])
                continue;
            // A chosen size the number does not fit is left out without an error, as long as some
            // other needle comes of it. For a byte, 255 fits and 256 does not; -128 fits and -129
            // does not. Testing for 64 first avoids a shift by the full width, which is undefined.
            const unsigned bits = widths[k] * 8;
            bool fits;
            if (!negative)
                fits = bits == 64 || magnitude <= (std::uint64_t{1} << bits) - 1;
            else
                fits = magnitude <= (std::uint64_t{1} << (bits - 1));
            if (!fits)
                continue;
            // Two's complement over 64 bits, of which add() keeps the low bytes: -2 becomes
            // FF...FE and as a Word, low byte first, FE FF.
            const std::uint64_t value = negative ? ~magnitude + 1 : magnitude;
            add(value, widths[k]);
        }
    }
    if (floating) {
        // Converting a double beyond the range of float is undefined, hence the test. Other values
        // are rounded to the nearest float: 0.1 is searched for as CD CC CC 3D in LSB order.
        if (dword && std::fabs(real) <= std::numeric_limits<float>::max()) {
            const float f = static_cast<float>(real);
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            add(bits, 4);
        }
        if (qword) {
            std::uint64_t bits;
            std::memcpy(&bits, &real, sizeof bits);
            add(bits, 8);
        }
    }
    // Reached by 300 with Byte alone, or by 1.5 when Float is not chosen.
    if (m_needles.empty())
        throw InvalidPatternSyntax(isInteger ? "the number does not fit the chosen sizes"
                                             : "a number with a fraction needs Float with Dword or Qword");
}

// All needles share one collector, so the limit holds for their sum. Matches come needle after
// needle, not sorted by address; SearchResults puts them in order by its map.
bool NumberPattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                           std::string& note) const
{
    Collector collector(analysis, out, limit);
    for (const auto& needle : m_needles) {
        if (!SearchNeedle(analysis, needle, {}, {}, collector)) {
            note = collector.Note();
            return false;
        }
    }
    return true;
}

std::wstring NumberPattern::GetDescription() const
{
    return L"number " + ConvertFromUtf8Lossy(m_text);
}

// ---- text ---------------------------------------------------------------------------

StringPattern::StringPattern(const std::wstring& text, bool ascii, bool utf16, bool utf8, bool caseSensitive,
                             bool onlyReferenced)
    : m_text(text), m_caseSensitive(caseSensitive), m_onlyReferenced(onlyReferenced)
{
    // Comes before the encoding check, so an empty text is valid with no encoding chosen.
    if (text.empty())
        return;
    if (!ascii && !utf16 && !utf8)
        throw InvalidPatternSyntax("choose at least one encoding (Ascii, Utf16 or Utf8)");
    auto add = [&](const std::string& bytes, bool wideUnits) {
        Needle needle;
        needle.bytes.assign(bytes.begin(), bytes.end());
        // Flags mark where folding is allowed; whether the byte is a letter is tested later, when
        // the needle is used. In UTF-16 the letter 'A' is 41 00 and its first byte folds, while
        // U+0141 is 41 01 and stays exact.
        needle.fold.assign(needle.bytes.size(), false);
        if (!caseSensitive) {
            // Only ASCII letters fold; in UTF-16 only those of a unit whose
            // high byte is zero.
            for (std::size_t i = 0; i < needle.bytes.size(); ++i)
                needle.fold[i] = wideUnits ? (i % 2 == 0 && i + 1 < needle.bytes.size() && needle.bytes[i + 1] == 0)
                                           : needle.bytes[i] < 0x80;
        }
        if (needle.bytes.size() > kMaxPatternBytes)
            throw InvalidPatternSyntax("the text is too long");
        // ASCII text gives the same bytes as Ascii and as Utf8; the second needle is dropped so
        // that its matches are not collected twice.
        for (const auto& n : m_needles)
            if (n.bytes == needle.bytes)
                return;
        m_needles.push_back(std::move(needle));
    };
    if (ascii) {
        std::string bytes;
        for (wchar_t c : text) {
            // wchar_t may be signed, so values below zero are refused along with those from 0x80
            // up.
            if (c < 0 || c >= 0x80)
                throw InvalidPatternSyntax(
                    "the text has characters outside ASCII: uncheck 'Ascii string' to search for it");
            bytes.push_back(static_cast<char>(c));
        }
        add(bytes, false);
    }
    std::string encoded;
    if (utf8) {
        if (!TryConvertToUtf8(text, encoded))
            throw InvalidPatternSyntax("the text is not valid Unicode");
        add(encoded, false);
    }
    if (utf16) {
        // The fold rule in add() takes the low byte of each unit to come first, so the bytes made
        // here must be in that order.
        if (!TryConvertToUtf16(text, true, encoded))
            throw InvalidPatternSyntax("the text is not valid Unicode");
        add(encoded, true);
    }
}

// Strings are asked for only when matches are filtered by them; a plain text search then does not
// wait for them.
std::vector<Tag> StringPattern::GetDependencies() const
{
    if (m_onlyReferenced)
        return {Strings::tag};
    return {};
}

namespace {

// The matches of several needles in one pass over the file, collected as
// SearchNeedle would collect them needle after needle; false when the
// collector is full.
bool SearchNeedlesAtOnce(Analysis& analysis, const std::vector<MaskedNeedle>& needles, Collector& collector)
{
    // One pass finds the places of every needle; they are then handed on
    // needle by needle, as searches one after the other would find them. A
    // needle's first limit + 1 kept places are enough for that.
    std::shared_ptr<File> keep;
    std::size_t size = 0;
    // The bytes stay valid through `keep`, which has to outlive the pass below.
    const std::uint8_t* bytes = FileBytes(analysis, keep, size);
    if (!bytes)
        return true;
    // The one place beyond the limit is what makes the collector refuse a match and report itself
    // full; with no more than the limit kept, a cut-off search would look complete. It also bounds
    // the memory used for each needle.
    const std::size_t enough = collector.GetLimit() + 1;
    std::vector<std::vector<std::uint64_t>> places(needles.size());
    std::size_t done = 0; // encodings with enough places
    FindMaskedNeedles(bytes, size, needles, [&](std::size_t k, std::size_t at) {
        // Unmapped places are left out here, so they do not use up a needle's share.
        if (places[k].size() < enough && collector.IsMapped(at)) {
            places[k].push_back(at);
            // A needle's list reaches this size once, since the test above stops it growing, so
            // `done` counts each needle once. The pass ends early when all of them have enough;
            // until then the rest must still be searched for.
            if (places[k].size() == enough && ++done == needles.size())
                return false;
        }
        return true;
    });
    // Needle by needle, so when the limit cuts the results the earlier encodings are served first.
    for (std::size_t k = 0; k < needles.size(); ++k)
        for (std::uint64_t at : places[k])
            if (!collector.Add(at, needles[k].values.size()))
                return false;
    return true;
}

} // namespace

bool StringPattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                           std::string& note) const
{
    // Matches that still have to be filtered go into a list of their own. The limit then counts
    // matches before the filter, so a search may stop at the limit and yet give fewer results.
    std::vector<FoundRange> all;
    Collector collector(analysis, m_onlyReferenced ? all : out, limit);
    bool complete = true;
    // Exact needles are quick to find one by one with the C library. Folded ones need the masked
    // search, where one pass serves all encodings.
    if (!m_caseSensitive && m_needles.size() > 1) {
        // Any case in several encodings: one pass for them all.
        std::vector<MaskedNeedle> needles;
        for (const auto& needle : m_needles)
            needles.push_back(MakeMaskedNeedle(needle.bytes, {}, needle.fold));
        complete = SearchNeedlesAtOnce(analysis, needles, collector);
        if (!complete)
            note = collector.Note();
    } else {
        for (const auto& needle : m_needles) {
            if (!SearchNeedle(analysis, needle.bytes, {}, needle.fold, collector)) {
                note = collector.Note();
                // What was collected so far is kept: it still goes through the filter below, and
                // the caller learns from the result that the search was cut short.
                complete = false;
                break;
            }
        }
    }
    if (!m_onlyReferenced)
        return complete;
    // Keep the matches that lie inside a string something refers to.
    auto strings = std::dynamic_pointer_cast<Strings>(analysis.GetAnnotation(Strings::tag));
    // Without the strings nothing can be shown to be referenced, so no match is handed on.
    if (!strings)
        return complete;
    for (const auto& match : all) {
        const auto& index = strings->GetIndex();
        // Strings may overlap: look back over those starting at or before the match.
        bool referenced = false;
        std::size_t looked = 0;
        // upper_bound gives the first string that starts after the match, so the step back inside
        // the loop comes first. At most 64 strings are looked at, which bounds the work for each
        // match.
        for (auto it = index.upper_bound(match.start); it != index.begin() && looked < 64; ++looked) {
            --it;
            const auto* s = dynamic_cast<const String*>(it->second);
            // The whole match must lie inside: for a string ending at 0x1010, a match of 6 bytes
            // at 0x100C runs over its end and does not count. A string that contains the match but
            // has no references does not end the look back, as another one around it may have
            // some.
            if (s && s->Contains(match.start) && match.start + match.size <= s->GetEnd() && s->xrefCount > 0) {
                referenced = true;
                break;
            }
        }
        if (referenced)
            out.push_back(match);
    }
    return complete;
}

// ---- regular expressions --------------------------------------------------------------

struct RegexPattern::Compiled {
    // Owned by this struct and freed in its destructor.
    pcre2_code* code = nullptr;
    // Tells Search whether to set up a stack for the compiled machine code; without it pcre2_match
    // interprets the expression.
    bool jit = false;
    ~Compiled()
    {
        if (code)
            pcre2_code_free(code);
    }
};

RegexPattern::RegexPattern(const std::string& text, bool dotAll, bool caseSensitive, bool multiLine, bool utf)
    : m_text(text)
{
    // Nothing is compiled for an empty text; Search tests m_code and finds nothing.
    if (text.empty())
        return;
    std::uint32_t options = 0;
    if (dotAll)
        options |= PCRE2_DOTALL;
    if (!caseSensitive)
        options |= PCRE2_CASELESS;
    if (multiLine)
        options |= PCRE2_MULTILINE;
    // The file is arbitrary bytes. Without the second option, sequences that are not valid UTF-8
    // would make pcre2_match fail; with it they are merely parts nothing matches.
    if (utf)
        options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    // The length is passed, so a zero byte in the text does not end the expression.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &error,
                                     &errorOffset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw InvalidPatternSyntax("invalid regular expression at position " + std::to_string(errorOffset + 1) +
                                   ": " + reinterpret_cast<const char*>(message));
    }
    m_code = new Compiled;
    m_code->code = code;
    // A failure here is not an error: the expression still runs, only slower.
    m_code->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
}

RegexPattern::~RegexPattern()
{
    // Compiled is defined in this source file, so the delete has to be here, where the type is
    // complete.
    delete m_code;
}

bool RegexPattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                          std::string& note) const
{
    if (!m_code)
        return true;
    std::shared_ptr<File> keep;
    std::size_t size = 0;
    const std::uint8_t* bytes = FileBytes(analysis, keep, size);
    if (!bytes)
        return true;

    // Limits keep a pathological expression from hanging the engine: it
    // stops with a note instead.
    struct Resources {
        // The destructor frees these on every way out of Search: the normal end, the early returns
        // and the exception below. Each is tested for null because any of them may not have been
        // made.
        pcre2_match_context* context = pcre2_match_context_create(nullptr);
        pcre2_match_data* data = nullptr;
        pcre2_jit_stack* stack = nullptr;
        ~Resources()
        {
            if (stack)
                pcre2_jit_stack_free(stack);
            if (data)
                pcre2_match_data_free(data);
            if (context)
                pcre2_match_context_free(context);
        }
    } r;
    // Sized from the expression, so there is room for all its groups; only the first pair, the
    // whole match, is read below.
    r.data = pcre2_match_data_create_from_pattern(m_code->code, nullptr);
    if (!r.context || !r.data)
        throw std::bad_alloc();
    // Running into one of these limits makes pcre2_match return a negative code, which the loop
    // turns into a note. The heap limit comes to 256 MiB.
    pcre2_set_match_limit(r.context, 50000000);
    pcre2_set_depth_limit(r.context, 1000000);
    pcre2_set_heap_limit(r.context, 256 * 1024); // KiB
    if (m_code->jit) {
        // Grows from 64 KiB up to 16 MiB. If it cannot be made, matching goes on with PCRE2's
        // small default stack, on which demanding expressions fail sooner.
        r.stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
        if (r.stack)
            pcre2_jit_stack_assign(r.context, nullptr, r.stack);
    }

    Collector collector(analysis, out, limit);
    PCRE2_SIZE start = 0;
    // start may equal size, since an expression may still match the empty run at the end.
    while (start <= size) {
        // The whole file is passed each time with a moving start, rather than a shortened buffer,
        // so that lookbehinds and anchors see the bytes before start and offsets stay those of the
        // file.
        const int rc = pcre2_match(m_code->code, bytes, size, start, 0, r.data, r.context);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        // Anything negative other than "no match" is a real failure, such as a limit reached.
        // Matches collected before it stay in the list.
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            note = "regular expression search stopped at offset " + std::to_string(start) + ": " +
                   reinterpret_cast<const char*>(message);
            return false;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(r.data);
        const PCRE2_SIZE s = ovector[0];
        const PCRE2_SIZE e = ovector[1];
        // Empty matches are not collected. After a match the search goes on at its end, so matches
        // do not overlap: "aa" in "aaaa" gives 0 and 2, where the byte search gives 0, 1 and 2.
        // After an empty one, start moves at least one byte on, or the loop would not end.
        if (e > s && !collector.Add(s, e - s)) {
            note = collector.Note();
            return false;
        }
        // Go on after the match; after an empty one, one byte further.
        start = e > s ? e : std::max(e, start) + 1;
    }
    return true;
}

std::wstring RegexPattern::GetDescription() const
{
    return L"regular expression " + ConvertFromUtf8Lossy(m_text);
}

// ---- structures --------------------------------------------------------------------------

namespace {

// Works character by character, so the length stays the same. The pattern and each text compared
// with it must both go through here for the comparison to ignore case.
std::wstring LowerText(std::wstring text)
{
    for (auto& c : text)
        c = UnicodeLower(c);
    return text;
}

// Takes decimal digits, or 0x with hexadecimal ones, and no sign: "31" and "0x1F" both give 31,
// while "-1" and "0x" are refused. On overflow the result is false though `value` has been
// written, so it must not be used then.
bool ParseUnsigned(const std::string& text, std::uint64_t& value)
{
    if (text.empty())
        return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [&](char c) {
            return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        }))
        return false;
    errno = 0;
    value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return errno != ERANGE;
}

// The value of a field as a number (integers only) and as text.
void ValueOf(const FieldValue& value, bool& isNumber, std::uint64_t& number, std::wstring& text)
{
    // A kind of value not named below leaves isNumber false and the text as it was, so it matches
    // nothing.
    isNumber = false;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) {
                isNumber = true;
                number = v ? 1 : 0;
            } else if constexpr (std::is_integral_v<V>) {
                isNumber = true;
                // Negative values are widened with their sign: a field holding -1 is found by
                // 0xFFFFFFFFFFFFFFFF, not by "-1", which ParseUnsigned refuses.
                number = static_cast<std::uint64_t>(v);
                text = std::to_wstring(v);
            } else if constexpr (std::is_floating_point_v<V>) {
                // Written with six decimals, so 1.5 becomes "1.500000" and is found by the typed
                // text "1.5".
                text = std::to_wstring(v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                text = ConvertFromUtf8Lossy(v);
            } else if constexpr (std::is_same_v<V, std::wstring>) {
                text = v;
            }
        },
        value);
}

} // namespace

StructurePattern::StructurePattern(const std::string& text, bool names, bool values, bool comments)
    : m_text(Trim(text)), m_names(names), m_values(values), m_comments(comments)
{
    if (m_text.empty())
        return;
    if (!names && !values && !comments)
        throw InvalidPatternSyntax("choose where to look (Field name, Field value or Field comment)");
    std::wstring wide;
    // Text that is not valid UTF-8 is still searched for, with the lossy conversion in place of an
    // error.
    if (!TryConvertFromUtf8(m_text, wide))
        wide = ConvertFromUtf8Lossy(m_text);
    m_lower = LowerText(wide);
    // Optional: text that is no number is still compared with names, comments and text values.
    m_isNumber = ParseUnsigned(m_text, m_number);
}

std::vector<Tag> StructurePattern::GetDependencies() const
{
    // Both are named whatever the options are, since Search asks for both annotations.
    return {MakeTag("FSTC"), UserComments::tag};
}

bool StructurePattern::Search(Analysis& analysis, std::vector<FoundRange>& out, std::size_t limit,
                              std::string& note) const
{
    if (IsEmpty())
        return true;
    auto structures = analysis.GetAnnotation(MakeTag("FSTC"));
    if (!structures)
        return true;
    // May be null; `matches` then leaves comments out and still looks at names and values.
    auto comments = std::dynamic_pointer_cast<UserComments>(analysis.GetAnnotation(UserComments::tag));

    // A hostile file may describe deep or huge structures: both the depth
    // and the number of fields looked at are bounded.
    constexpr int kMaxDepth = 24;
    constexpr std::size_t kMaxFields = 4000000;
    // Counted over all structures together, not anew for each, so the bound holds for the whole
    // search.
    std::size_t visited = 0;
    bool stopped = false;

    // Name, comment and value are tried in that order, and the first that fits decides, so a field
    // is added once. `access` is null for elements that have no value to read; those can match by
    // name or comment alone.
    auto matches = [&](const LocalizedNote& note, const std::wstring& name, const StructAccess* access) {
        if (m_names && LowerText(name).find(m_lower) != std::wstring::npos)
            return true;
        if (m_comments && comments) {
            if (const UserComment* c = comments->FindAt(note.GetStart()))
                if (LowerText(c->GetText()).find(m_lower) != std::wstring::npos)
                    return true;
        }
        if (m_values && access) {
            try {
                const FieldValue value = access->Read();
                bool isNumber = false;
                std::uint64_t number = 0;
                std::wstring text;
                ValueOf(value, isNumber, number, text);
                // Integers are compared as whole numbers, not as text: "1" finds a field holding 1
                // but not one holding 10. Text and floating point values match when they contain
                // the pattern.
                if (m_isNumber && isNumber && number == m_number)
                    return true;
                if (!isNumber && !text.empty() && LowerText(text).find(m_lower) != std::wstring::npos)
                    return true;
            } catch (const std::exception&) {
                // A field that cannot be read has no value to match.
            }
        }
        return false;
    };

    // Looks at a field before its members, so results come in the order of a walk from the top. It
    // is a std::function because a lambda held in `auto` could not call itself by name here.
    std::function<void(const StructAccess&, int)> walk = [&](const StructAccess& access, int depth) {
        // `stopped` is tested first, so the count no longer rises once the walk is over.
        if (stopped || ++visited > kMaxFields) {
            stopped = true;
            return;
        }
        if (matches(access, access.GetName(), &access)) {
            // Tested when a further match turns up, as in Collector, so exactly `limit` matches do
            // not count as stopped.
            if (out.size() >= limit) {
                stopped = true;
                return;
            }
            // A field of size zero is given one byte, so that the result is not an empty range.
            out.push_back({access.GetStart(), std::max<std::uint64_t>(access.GetSize(), 1)});
        }
        // Structures at the top have depth 0, so fields down to depth 24 are looked at and their
        // members are not. This does not mark the search as stopped.
        if (depth >= kMaxDepth)
            return;
        std::size_t count = 0;
        try {
            count = access.GetAccess().GetCount();
        } catch (const std::exception&) {
            // A field whose members cannot be counted is treated as having none; it has already
            // been compared itself.
            return;
        }
        for (std::size_t i = 0; i < count && !stopped; ++i) {
            // Caught for each member, so one that fails does not keep its siblings from being
            // looked at.
            try {
                walk(access.Child(i), depth + 1);
            } catch (const std::exception&) {
                // A member that cannot be reached is passed over.
            }
        }
    };

    for (auto it = structures->begin(); !it.AtEnd() && !stopped; ++it) {
        const Note* element = it.Get();
        // Elements of this type are walked with all their members. Others are compared once, and
        // only if they have both a place and a name.
        if (const auto* access = dynamic_cast<const StructAccess*>(element)) {
            walk(*access, 0);
            continue;
        }
        const auto* located = dynamic_cast<const LocalizedNote*>(element);
        const auto* named = dynamic_cast<const NamedNote*>(element);
        if (located && named && matches(*located, named->GetName(), nullptr)) {
            if (out.size() >= limit) {
                stopped = true;
                break;
            }
            out.push_back({located->GetStart(), std::max<std::uint64_t>(located->GetSize(), 1)});
        }
    }
    // When the bound on fields ends the walk, the count stands one above it; the smaller of the
    // two gives the number really looked at.
    if (stopped)
        note = "structure search stopped after " + std::to_string(std::min(visited, kMaxFields)) + " fields";
    return !stopped;
}

std::wstring StructurePattern::GetDescription() const
{
    return L"structure field " + ConvertFromUtf8Lossy(m_text);
}

// ---- 'FIND' ---------------------------------------------------------------------------------

SearchResults::SearchResults(Analysis& analysis, std::shared_ptr<const FindPattern> pattern)
    : MapAnnotation(analysis)
{
    // GetDependencies and Compute use m_pattern without a test, so a null pattern must not replace
    // what the member holds.
    if (pattern)
        m_pattern = std::move(pattern);
}

std::vector<Tag> SearchResults::GetDependencies() const
{
    return m_pattern->GetDependencies();
}

void SearchResults::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    std::vector<FoundRange> found;
    std::string note;
    // False means cut short, not failed: the matches found until then are still stored below, and
    // m_truncated tells that there may be more.
    if (!m_pattern->Search(analysis, found, kMaxSearchMatches, note)) {
        m_truncated = true;
        analysis.Error(1, note, tag, 0);
    }
    for (const auto& f : found) {
        // Results are keyed by start address, one for each. When several matches start at the same
        // place the longest stays: "A" found as Ascii (1 byte) and as Utf16 (2 bytes) at one
        // address is kept with size 2.
        auto [it, inserted] = m_elements.try_emplace(f.start, f.start, f.size);
        if (!inserted && it->second.GetSize() < f.size)
            it->second = SearchResult(f.start, f.size);
    }
}

Computation MakeSearchComputation(std::shared_ptr<const FindPattern> pattern)
{
    // Done before the dependencies are read, so neither that call nor the lambda below meets a
    // null pattern.
    if (!pattern)
        pattern = std::make_shared<FindPattern>();
    Computation c;
    c.tag = SearchResults::tag;
    c.dependencies = pattern->GetDependencies();
    // The pattern is captured by value, so the computation shares its ownership and may run long
    // after this function has returned.
    c.compute = [pattern](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        auto results = std::make_shared<SearchResults>(ctx.GetAnalysis(), pattern);
        results->Compute(ctx);
        return results;
    };
    return c;
}

// Registers the search without running it; matches are found when the computation's function is
// called. A null pattern is accepted and gives a search that finds nothing.
void Analysis::SearchInFile(std::shared_ptr<FindPattern> pattern)
{
    // The pattern is this analysis' own 'FIND' computation from now on; its
    // dependencies are those of its kind.
    RegisterComputation(MakeSearchComputation(std::move(pattern)));
}

} // namespace zefra
