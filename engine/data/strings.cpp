// 'STR': printable runs in ASCII, UTF-8 and UTF-16LE. The bytes are cut into
// slices scanned side by side; a run belongs to the slice it starts in and is
// followed past the slice's end, so that the result is the one a single scan
// would give.
#include "engine/data/strings.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/data/components.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zefra {

namespace {

constexpr std::int64_t kDefaultMinChars = 4;
constexpr std::size_t kMaxStrings = std::size_t{1} << 22;

// 1: printable ASCII or tab, line feed, carriage return.
constexpr std::array<std::uint8_t, 256> MakePrintable()
{
    std::array<std::uint8_t, 256> table{};
    for (int c = 0x20; c < 0x7F; ++c)
        table[c] = 1;
    table['\t'] = table['\n'] = table['\r'] = 1;
    return table;
}
constexpr auto kPrintable = MakePrintable();

// The printable table with the bytes from `from` on set as well.
constexpr std::array<std::uint8_t, 256> PrintableFrom(int from)
{
    auto table = MakePrintable();
    for (int c = from; c < 0x100; ++c)
        table[c] = 1;
    return table;
}
// A UTF-16 unit below 0x100 that is printable: ASCII as above, Latin-1
// letters and signs from 0xA0.
constexpr auto kPrintable16 = PrintableFrom(0xA0);
// A byte that can start an ASCII or UTF-8 run.
constexpr auto kNarrowStart = PrintableFrom(0xC2);

// Length of a valid UTF-8 sequence of a printable non-ASCII character at p
// (bytes up to end), or 0.
std::size_t Utf8Char(const std::uint8_t* p, const std::uint8_t* end, char32_t& cp)
{
    const std::uint8_t b = p[0];
    std::size_t len;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates, beyond Unicode, C1 controls and the
    // replacement character are not text.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0 || cp == 0xFFFD || cp == 0xFEFF)
        return 0;
    return len;
}

// A run found by the scanners: only its place; the text is decoded once the
// runs of every slice are known.
struct Run {
    std::uint64_t offset;
    std::uint32_t size; // at most kMaxStringChars characters of 4 bytes
    std::uint8_t codec;
};

struct SliceResult {
    std::vector<Run> narrow;      // ASCII and UTF-8, in offset order
    std::vector<Run> wide[2];     // UTF-16 at even and at odd offsets, in offset order
    std::uint64_t end8 = 0;       // where the slice's last ASCII/UTF-8 run ended
    std::uint64_t end16[2] = {};  // where its last UTF-16 run of each parity ended
};

// An allocator that leaves elements made without a value uninitialised, so
// that the large arrays worker threads fill are first written by them, side
// by side: the first write to fresh memory costs far more than the writing.
template <typename T>
struct Uninitialised : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Runs = std::vector<Run, Uninitialised<Run>>;

void Emit(std::vector<Run>& out, std::uint64_t offset, std::uint64_t size, std::uint8_t codec)
{
    out.push_back({offset, static_cast<std::uint32_t>(size), codec});
}

// How many bytes from p on (at most limit) are printable ASCII other than
// tab, line feed and carriage return. Eight bytes at a time: a byte stops
// the span when it has its top bit set, is below 0x20 or is 0x7F. The
// tests below may flag bytes above the first one that truly stops; only
// the lowest flag is used.
std::size_t AsciiSpan(const std::uint8_t* p, std::size_t limit)
{
    std::size_t n = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
        for (; n + 8 <= limit; n += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + n, sizeof w);
            const std::uint64_t del = w ^ (0x7F * ones);
            const std::uint64_t stop = (w & high) | ((w - 0x20 * ones) & ~w & high) | ((del - ones) & ~del & high);
            if (stop)
                return n + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        }
    }
    while (n < limit && p[n] >= 0x20 && p[n] < 0x7F)
        ++n;
    return n;
}

// The script a character belongs to, coarsely: Latin letters, the CJK
// ideographs with the kana and their signs, Hangul, else its 256-point block.
std::uint32_t ScriptOf(char32_t cp)
{
    if (cp >= 0xC0 && cp <= 0x24F)
        return 0x100000;
    if ((cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFFEF))
        return 0x100001;
    if ((cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x3130 && cp <= 0x318F))
        return 0x100002;
    return cp >> 8;
}

} // namespace

namespace {

std::size_t Utf8Length(char32_t cp)
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

} // namespace

// Whether the non-ASCII character cp is text rather than code or data that
// happens to be valid UTF-8 or UTF-16: c3 90 ("ret; nop") reads "Ð", c9 90
// before "UWVS" reads "ɐ", and tables of 16-bit values below 0x100 read as
// Latin-1 ("ÿÿÿÿ"). Such characters turn up all over a binary, so a run
// takes one only when
// - the run already holds text of that kind (later words of a sentence);
// - it is a common sign: no-break space, ©, ®, °, «, », ·, ±, µ, general
//   punctuation (dashes, quotes, …), currency, letter-like symbols, emoji;
// - it is a Latin letter beside a lower-case ASCII letter (an accented
//   word: "café", "Über");
// - it starts a word of its script: characters of one script that take six
//   bytes or more in UTF-8 ("Привет", "日本").
// `before` is the character before it in the run (0 at the run's start),
// `after` the characters that follow it (0 where there is none).
bool ReadsAsText(char32_t cp, bool runIsText, char32_t before, const std::array<char32_t, 2>& after)
{
    if (runIsText)
        return true;
    if (cp == 0xA0 || cp == 0xA9 || cp == 0xAE || cp == 0xB0 || cp == 0xAB || cp == 0xBB || cp == 0xB7 ||
        cp == 0xB1 || cp == 0xB5 || (cp >= 0x2010 && cp <= 0x205E) || (cp >= 0x20A0 && cp <= 0x20CF) ||
        (cp >= 0x2100 && cp <= 0x214F) || (cp >= 0x1F300 && cp <= 0x1FAFF))
        return true;
    auto lower = [](char32_t c) { return c >= U'a' && c <= U'z'; };
    if (cp >= 0xC0 && cp <= 0x17F && cp != 0xD7 && cp != 0xF7 && (lower(before) || lower(after[0])))
        return true;
    std::size_t bytes = Utf8Length(cp);
    const std::uint32_t script = ScriptOf(cp);
    for (std::size_t k = 0; bytes < 6 && k < after.size() && after[k] >= 0xA0 && ScriptOf(after[k]) == script; ++k)
        bytes += Utf8Length(after[k]);
    return bytes >= 6;
}

bool IsTextCharacter(const std::uint8_t* p, std::size_t len, char32_t cp, bool runIsText, const std::uint8_t* runStart,
                     const std::uint8_t* end)
{
    // The byte before only counts as an ASCII letter, so the last byte of a
    // multi-byte character does as well as the character.
    const char32_t before = p > runStart ? p[-1] : 0;
    std::array<char32_t, 2> after{};
    const std::uint8_t* q = p + len;
    for (std::size_t k = 0; k < after.size() && q < end; ++k) {
        if (*q < 0x80) {
            after[k] = *q;
            break; // an ASCII character ends a word of another script
        }
        const std::size_t n = Utf8Char(q, end, after[k]);
        if (!n) {
            after[k] = 0;
            break;
        }
        q += n;
    }
    return ReadsAsText(cp, runIsText, before, after);
}

namespace {

bool IsControl(std::uint8_t b)
{
    return b == '\t' || b == '\n' || b == '\r';
}

// A run is a string when it holds at least minChars characters once its
// tabs, line feeds and carriage returns are left out: between code bytes a
// line break is as common as any printable byte ("\nAB\n"). A string that
// opens a run starts at its first character after the line breaks there, as
// strings(1) has it: the byte before a name is often a line feed or a
// carriage return by chance (a length, an opcode). The later pieces of a run
// cut at kMaxStringChars go on where the piece before ended.
void EmitIfText(std::vector<Run>& out, const std::uint8_t* data, std::size_t start, std::size_t end,
                bool opensRun, std::size_t visible, std::size_t minChars, std::uint8_t codec)
{
    if (visible < minChars)
        return;
    const std::size_t unit = codec == String::UTF16 ? 2 : 1;
    while (opensRun && start < end && (data[start] == '\n' || data[start] == '\r'))
        start += unit;
    Emit(out, start, end - start, codec);
}

// The ASCII or UTF-8 run that starts at the first byte from i on (below
// `to`) that can start one, followed to its end; emitted when it holds
// enough characters (EmitIfText). Returns where the scan goes on.
std::size_t FollowNarrow(const std::uint8_t* data, std::size_t size, std::size_t i, std::size_t to,
                         std::size_t minChars, SliceResult& result)
{
    const std::uint8_t* end = data + size;
    while (i < to && !kNarrowStart[data[i]])
        ++i;
    if (i >= to)
        return to;
    const std::size_t first = i;
    std::size_t start = i, chars = 0, visible = 0;
    bool wide = false;
    bool text = false; // the run holds non-ASCII text
    auto cut = [&] {
        EmitIfText(result.narrow, data, start, i, start == first, visible, minChars,
                   wide ? String::UTF8 : String::ASCII);
        chars = visible = 0;
        start = i;
        wide = false;
    };
    for (;;) {
        // The bulk of a text run, a word at a time: no controls in it.
        const std::size_t span = AsciiSpan(data + i, std::min(size - i, kMaxStringChars - chars));
        i += span;
        chars += span;
        visible += span;
        if (chars == kMaxStringChars) {
            cut();
            continue;
        }
        if (i < size && kPrintable[data[i]]) {
            visible += !IsControl(data[i]);
            ++i;
        } else if (i + 1 < size && data[i] >= 0xC2 && (data[i + 1] & 0xC0) == 0x80) {
            char32_t cp = 0;
            const std::size_t len = Utf8Char(data + i, end, cp);
            if (!len || !IsTextCharacter(data + i, len, cp, text, data + start, end))
                break;
            wide = text = true;
            i += len;
            ++visible;
        } else {
            break;
        }
        if (++chars == kMaxStringChars)
            cut();
    }
    EmitIfText(result.narrow, data, start, i, start == first, visible, minChars, wide ? String::UTF8 : String::ASCII);
    result.end8 = i;
    return i == start ? i + 1 : i;
}

bool Utf16Printable(const std::uint8_t* data, std::size_t size, std::size_t i)
{
    return i + 1 < size && data[i + 1] == 0 && kPrintable16[data[i]];
}

// Whether a unit from 0xA0 on of a UTF-16 run, a Latin-1 character, reads
// as text, with the unit before it in the run (0 at its start) and the one
// after it (0 where none is printable). Tables of 16-bit values below 0x100
// read as runs of such characters ("ÿÿÿÿ", "±±±±", "\u00A0¡¢£"), so each
// must show itself beside ASCII text: a letter beside a lower-case letter
// (ReadsAsText), a sign beside a letter, a digit or a space. No run of
// Latin-1 characters alone is a word of a script without ASCII letters,
// and text earlier in the run vouches for none.
bool Utf16ReadsAsText(std::uint8_t unit, char32_t before, char32_t after)
{
    auto word = [](char32_t c) {
        return c == U' ' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    };
    return (word(before) || word(after)) && ReadsAsText(unit, false, before, {after, 0});
}

// The UTF-16LE run of the parity of i that starts at the first printable
// unit from i on (below `to`), followed to its end; emitted when it holds
// enough characters (EmitIfText). A unit from 0xA0 on counts only where it
// reads as text, as in a narrow run. Returns where the scan of that parity
// goes on.
std::size_t FollowUtf16(const std::uint8_t* data, std::size_t size, std::size_t i, std::size_t to,
                        std::size_t minChars, SliceResult& result)
{
    const int parity = static_cast<int>(i & 1);
    while (i < to && !Utf16Printable(data, size, i))
        i += 2;
    if (i >= to)
        return i;
    const std::size_t first = i;
    std::size_t start = i, chars = 0, visible = 0;
    // The unit at j, or 0 where there is none that can be text.
    auto unitAt = [&](std::size_t j) -> char32_t { return Utf16Printable(data, size, j) ? data[j] : 0; };
    while (Utf16Printable(data, size, i)) {
        const std::uint8_t unit = data[i];
        if (unit >= 0xA0 && !Utf16ReadsAsText(unit, i > start ? unitAt(i - 2) : 0, unitAt(i + 2)))
            break;
        visible += !IsControl(unit);
        i += 2;
        if (++chars == kMaxStringChars) {
            EmitIfText(result.wide[parity], data, start, i, start == first, visible, minChars, String::UTF16);
            chars = visible = 0;
            start = i;
        }
    }
    EmitIfText(result.wide[parity], data, start, i, start == first, visible, minChars, String::UTF16);
    result.end16[parity] = i;
    return i == start ? i + 2 : i;
}

// ---- where runs can start, 64 bytes at a time ------------------------------------
//
// The scan looks at the bytes as bit masks, one bit a byte, and follows a
// run byte by byte only where one can start. The masks may claim more
// places than there are (following a run from such a place finds nothing
// to emit, or the tail of a run too short to keep), never fewer.

// Bit masks of the classes of 64 bytes; bytes past the end are in none.
struct ByteClasses {
    std::uint64_t text = 0;  // printable ASCII, tab, line feed, carriage return
    std::uint64_t lead = 0;  // 0xC2..0xF4: may start a UTF-8 character
    std::uint64_t cont = 0;  // 0x80..0xBF: may continue one
    std::uint64_t wide = 0;  // may be the low byte of a printable UTF-16 unit
    std::uint64_t zero = 0;
};

constexpr std::uint8_t kText = 1, kLead = 2, kCont = 4, kWide = 8, kZero = 16;

constexpr std::array<std::uint8_t, 256> MakeClasses()
{
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        if (kPrintable[c])
            bits |= kText;
        if (c >= 0xC2 && c <= 0xF4)
            bits |= kLead;
        if (c >= 0x80 && c <= 0xBF)
            bits |= kCont;
        if (kPrintable16[c])
            bits |= kWide;
        if (c == 0)
            bits |= kZero;
        table[c] = bits;
    }
    return table;
}
constexpr auto kClasses = MakeClasses();

ByteClasses ClassifyBytes(const std::uint8_t* data, std::size_t size, std::size_t at)
{
    ByteClasses m;
    if (at >= size)
        return m;
#if defined(__SSE2__)
    if (size - at >= 64) {
        // Unsigned ranges as signed compares of the bytes with the top bit
        // flipped.
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        for (int k = 0; k < 4; ++k) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 16 * k));
            const __m128i x = _mm_xor_si128(b, flip);
            const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(0x1F)),
                                                _mm_cmplt_epi8(b, _mm_set1_epi8(0x7F)));
            const __m128i controls = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')),
                                                               _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
                                                  _mm_cmpeq_epi8(b, _mm_set1_epi8('\r')));
            const __m128i text = _mm_or_si128(ascii, controls);
            const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x41)),
                                               _mm_cmplt_epi8(x, _mm_set1_epi8(0x75)));
            const __m128i cont = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-1)),
                                               _mm_cmplt_epi8(x, _mm_set1_epi8(0x40)));
            const __m128i wide = _mm_or_si128(text, _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)));
            const __m128i zero = _mm_cmpeq_epi8(b, _mm_setzero_si128());
            auto bits = [k](__m128i v) {
                return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << (16 * k);
            };
            m.text |= bits(text);
            m.lead |= bits(lead);
            m.cont |= bits(cont);
            m.wide |= bits(wide);
            m.zero |= bits(zero);
        }
        return m;
    }
#endif
    const std::size_t n = std::min<std::size_t>(64, size - at);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t c = kClasses[data[at + k]];
        const std::uint64_t bit = std::uint64_t{1} << k;
        m.text |= (c & kText) ? bit : 0;
        m.lead |= (c & kLead) ? bit : 0;
        m.cont |= (c & kCont) ? bit : 0;
        m.wide |= (c & kWide) ? bit : 0;
        m.zero |= (c & kZero) ? bit : 0;
    }
    return m;
}

// Bytes that can belong to an ASCII or UTF-8 run: text, a lead byte
// followed by a continuation byte, a continuation byte after a lead or a
// continuation byte. `before`: the block before has a lead or continuation
// byte last; `after`: the block after starts with a continuation byte.
std::uint64_t NarrowBytes(const ByteClasses& m, bool before, bool after)
{
    const std::uint64_t contNext = (m.cont >> 1) | (after ? std::uint64_t{1} << 63 : 0);
    const std::uint64_t multiPrev = ((m.lead | m.cont) << 1) | (before ? 1 : 0);
    return m.text | (m.lead & contNext) | (m.cont & multiPrev);
}

// Places where a printable UTF-16 unit starts: a printable low byte
// followed by a zero byte. `after`: the block after starts with a zero.
std::uint64_t WideUnits(const ByteClasses& m, bool after)
{
    return m.wide & ((m.zero >> 1) | (after ? std::uint64_t{1} << 63 : 0));
}

// The bits of `low` (then `high`, the next 64 places) that start `count`
// set bits spaced `stride` apart. Only exact while (count - 1) * stride
// <= 64; beyond that, every set bit of `low`.
std::uint64_t RunStarts(std::uint64_t low, std::uint64_t high, std::size_t count, unsigned stride)
{
    if (count <= 1 || (count - 1) * stride > 64)
        return low;
    unsigned __int128 bits = (static_cast<unsigned __int128>(high) << 64) | low;
    for (std::size_t have = 1; have < count;) {
        const std::size_t step = std::min(have, count - have);
        bits &= bits >> (step * stride);
        have += step;
    }
    return static_cast<std::uint64_t>(bits);
}

// The set bits of `mask` at places from `from` on (relative to the block).
std::uint64_t From(std::uint64_t mask, std::size_t from)
{
    return from >= 64 ? 0 : mask & (~std::uint64_t{0} << from);
}

// Every run that starts in [from, to), by codec and parity; runs are
// followed past `to`.
void ScanSlice(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t to, std::size_t minChars,
               SliceResult& result)
{
    constexpr std::uint64_t kEven = 0x5555555555555555ull;
    std::size_t next8 = from;                         // where the ASCII/UTF-8 scan goes on
    std::size_t next16[2] = {from + (from & 1), from + 1 - (from & 1)}; // each UTF-16 parity
    ByteClasses cur = ClassifyBytes(data, size, from), next = ClassifyBytes(data, size, from + 64);
    bool before = false; // the byte before the block is a lead or continuation byte
    if (from > 0) {
        const std::uint8_t c = kClasses[data[from - 1]];
        before = (c & (kLead | kCont)) != 0;
    }
    for (std::size_t at = from; at < to; at += 64) {
        const ByteClasses after = ClassifyBytes(data, size, at + 128);
        const std::uint64_t narrow = NarrowBytes(cur, before, next.cont & 1);
        const std::uint64_t narrowNext = NarrowBytes(next, (cur.lead | cur.cont) >> 63, after.cont & 1);
        const std::uint64_t units = WideUnits(cur, next.zero & 1);
        const std::uint64_t unitsNext = WideUnits(next, after.zero & 1);
        const std::uint64_t inSlice = to - at >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to - at)) - 1;

        std::uint64_t starts = RunStarts(narrow, narrowNext, minChars, 1) & inSlice;
        for (std::uint64_t c = From(starts, next8 - std::min(next8, at)); c; c = From(starts, next8 - std::min(next8, at)))
            next8 = FollowNarrow(data, size, at + static_cast<std::size_t>(std::countr_zero(c)), to, minChars, result);

        const std::uint64_t wideStarts = RunStarts(units, unitsNext, minChars, 2) & inSlice;
        for (int parity = 0; parity < 2; ++parity) {
            // Bits of the places of this parity: even places when the block
            // starts at one of this parity.
            const std::uint64_t ofParity = wideStarts & ((at & 1) == static_cast<std::size_t>(parity) ? kEven : ~kEven);
            std::size_t& n = next16[parity];
            for (std::uint64_t c = From(ofParity, n - std::min(n, at)); c; c = From(ofParity, n - std::min(n, at)))
                n = FollowUtf16(data, size, at + static_cast<std::size_t>(std::countr_zero(c)), to, minChars, result);
        }
        before = ((cur.lead | cur.cont) >> 63) & 1;
        cur = next;
        next = after;
    }
}

// The text of a run found by the scanners, in `text` (its buffer reused).
void Decode(const std::uint8_t* data, const Run& s, std::wstring& text)
{
    text.clear();
    const std::uint8_t* p = data + s.offset;
    const std::uint8_t* end = p + s.size;
    if (s.codec == String::UTF16) {
        text.resize(s.size / 2);
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<wchar_t>(p[2 * i]);
    } else if (s.codec == String::ASCII) {
        text.resize(s.size);
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<wchar_t>(p[i]);
    } else {
        // One character a byte that does not continue another.
        std::size_t chars = 0;
        for (const std::uint8_t* q = p; q < end; ++q)
            chars += (*q & 0xC0) != 0x80;
        text.reserve(chars);
        while (p < end) {
            char32_t cp = *p;
            std::size_t len = 1;
            if (*p >= 0x80)
                len = std::max<std::size_t>(1, Utf8Char(p, end, cp));
            text.push_back(static_cast<wchar_t>(cp));
            p += len;
        }
    }
}

bool IsHex(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool IsAlnum(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// The text with ASCII letters in lower case. Nearly every text is short and
// is kept on the stack (no allocation); a longer one takes the heap. Not in
// a thread-local buffer: the first use on a thread of one with a destructor
// waits while any other thread loads a library.
class LowerText {
public:
    explicit LowerText(std::wstring_view text)
    {
        wchar_t* out = m_short;
        if (text.size() > kShort) {
            m_long.resize(text.size());
            out = m_long.data();
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            out[i] = c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
        }
        m_text = std::wstring_view(out, text.size());
    }
    LowerText(const LowerText&) = delete;
    LowerText& operator=(const LowerText&) = delete;

    std::wstring_view View() const { return m_text; }

private:
    static constexpr std::size_t kShort = 256;
    wchar_t m_short[kShort];
    std::wstring m_long;
    std::wstring_view m_text;
};

bool StartsWith(std::wstring_view text, std::wstring_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9'; // what iswdigit answers in every locale
}

// Unicode character classes, without the library's call for ASCII (the bulk
// of every string).
bool IsAlpha(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    return UnicodeIsAlpha(c);
}

bool IsUpper(wchar_t c)
{
    if (c < 0x80)
        return c >= L'A' && c <= L'Z';
    return UnicodeIsUpper(c);
}

wchar_t ToLower(wchar_t c)
{
    if (c < 0x80)
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    return UnicodeLower(c);
}

// "local@host.tld" somewhere in the text.
bool HasEmail(std::wstring_view t)
{
    for (std::size_t at = t.find(L'@'); at != std::wstring_view::npos; at = t.find(L'@', at + 1)) {
        std::size_t l = at;
        while (l > 0 && (IsAlnum(t[l - 1]) || t[l - 1] == L'.' || t[l - 1] == L'_' || t[l - 1] == L'-' || t[l - 1] == L'+'))
            --l;
        std::size_t r = at + 1, dots = 0, lastDot = 0;
        while (r < t.size() && (IsAlnum(t[r]) || t[r] == L'.' || t[r] == L'-')) {
            if (t[r] == L'.')
                ++dots, lastDot = r;
            ++r;
        }
        if (at - l >= 1 && dots >= 1 && lastDot > at + 1 && r - lastDot - 1 >= 2)
            return true;
    }
    return false;
}

// A dotted quad (each part 0..255), optionally with ":port", as the whole
// text or a whole word of it.
bool IsIpv4(std::wstring_view t)
{
    for (std::size_t begin = 0; begin < t.size();) {
        std::size_t end = begin;
        while (end < t.size() && (IsDigit(t[end]) || t[end] == L'.' || t[end] == L':'))
            ++end;
        if (end > begin) {
            const std::wstring_view word = t.substr(begin, end - begin);
            int parts = 0, value = -1, digits = 0;
            bool ok = true;
            std::size_t k = 0;
            for (; ok && k < word.size() && word[k] != L':'; ++k) {
                if (word[k] == L'.') {
                    if (digits == 0)
                        ok = false;
                    ++parts;
                    value = -1, digits = 0;
                } else if (++digits > 3) {
                    ok = false; // before the value could grow past a number
                } else {
                    value = (value < 0 ? 0 : value) * 10 + (word[k] - L'0');
                    ok = value <= 255;
                }
            }
            if (ok && digits > 0 && parts == 3) {
                bool port = true;
                if (k < word.size()) {
                    port = k + 1 < word.size();
                    for (std::size_t j = k + 1; j < word.size(); ++j)
                        port = port && IsDigit(word[j]);
                }
                if (port)
                    return true;
            }
        }
        begin = end + 1;
    }
    return false;
}

bool IsGuid(std::wstring_view t)
{
    static const int groups[] = {8, 4, 4, 4, 12};
    std::size_t i = t.size() >= 38 && t[0] == L'{' ? 1 : 0;
    if (t.size() - i < 36)
        return false;
    for (int g = 0; g < 5; ++g) {
        for (int k = 0; k < groups[g]; ++k, ++i)
            if (!IsHex(t[i]))
                return false;
        if (g < 4 && t[i++] != L'-')
            return false;
    }
    return true;
}

} // namespace

namespace {

// The runs of every codec, in offset order (then codec), found slice by
// slice on up to `threads` threads.
Runs FindRuns(const std::uint8_t* data, std::size_t size, std::size_t minChars, int threads)
{
    const std::size_t slices = (size + kScanSliceSize - 1) / kScanSliceSize;
    std::vector<SliceResult> results(slices);
    std::vector<std::function<void()>> tasks;
    for (std::size_t s = 0; s < slices; ++s) {
        tasks.push_back([&, s] {
            const std::size_t from = s * kScanSliceSize, to = std::min(size, from + kScanSliceSize);
            ScanSlice(data, size, from, to, minChars, results[s]);
        });
    }
    RunTasks(std::move(tasks), threads);

    // A slice's runs that start inside a run of an earlier slice are the tail
    // of that run seen from the middle: dropped. Each list is in offset
    // order, so those are a prefix of it. Where each slice's runs go is
    // known once those prefixes are; then the three lists of each slice are
    // merged by offset (then codec) into their place, slices side by side.
    struct Kept {
        std::size_t narrow, even, odd; // first run kept of each list
        std::size_t at;                // where the slice's runs go
    };
    std::vector<Kept> kept(slices);
    std::size_t total = 0;
    std::uint64_t end8 = 0, end16[2] = {0, 0};
    for (std::size_t s = 0; s < slices; ++s) {
        const SliceResult& slice = results[s];
        auto keptFrom = [](const std::vector<Run>& list, std::uint64_t end) {
            return static_cast<std::size_t>(
                std::find_if(list.begin(), list.end(), [&](const Run& r) { return r.offset >= end; }) - list.begin());
        };
        kept[s] = {keptFrom(slice.narrow, end8), keptFrom(slice.wide[0], end16[0]), keptFrom(slice.wide[1], end16[1]),
                   total};
        total += slice.narrow.size() - kept[s].narrow + slice.wide[0].size() - kept[s].even + slice.wide[1].size() -
                 kept[s].odd;
        end8 = std::max(end8, slice.end8);
        end16[0] = std::max(end16[0], slice.end16[0]);
        end16[1] = std::max(end16[1], slice.end16[1]);
    }
    Runs runs(total);
    auto byOffset = [](const Run& a, const Run& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.codec < b.codec;
    };
    tasks.clear();
    for (std::size_t s = 0; s < slices; ++s) {
        tasks.push_back([&, s] {
            SliceResult& slice = results[s];
            const Kept& k = kept[s];
            auto from = [](const std::vector<Run>& list, std::size_t first) {
                return list.cbegin() + static_cast<std::ptrdiff_t>(first);
            };
            std::vector<Run> wide;
            wide.reserve(slice.wide[0].size() - k.even + slice.wide[1].size() - k.odd);
            std::merge(from(slice.wide[0], k.even), slice.wide[0].cend(), from(slice.wide[1], k.odd),
                       slice.wide[1].cend(), std::back_inserter(wide), byOffset);
            std::merge(from(slice.narrow, k.narrow), slice.narrow.cend(), wide.cbegin(), wide.cend(),
                       runs.begin() + static_cast<std::ptrdiff_t>(k.at), byOffset);
            slice = SliceResult();
        });
    }
    RunTasks(std::move(tasks), threads);
    return runs;
}

// Memory for `count` strings in one block, aligned for huge pages, and the
// buffers that hold their characters, one a range. The strings are made in
// place in ranges of `per`, each range in order from its first (Place,
// Made), and the block destroys those made: a computation that fails while
// making them (out of memory on one thread) leaves ranges made in part.
class StringArray {
public:
    StringArray(std::size_t count, std::size_t per) : m_per(std::max<std::size_t>(per, 1))
    {
        if (!count)
            return;
        m_made.assign((count + m_per - 1) / m_per, 0);
        m_chars.resize(m_made.size());
        const std::size_t bytes = (count * sizeof(String) + kHuge - 1) / kHuge * kHuge;
        m_data = static_cast<String*>(::operator new(bytes, std::align_val_t{kHuge}));
        AdviseHugePages(m_data, bytes);
    }
    ~StringArray()
    {
        for (std::size_t r = 0; r < m_made.size(); ++r)
            for (std::size_t k = 0; k < m_made[r]; ++k)
                m_data[r * m_per + k].~String();
        ::operator delete(m_data, std::align_val_t{kHuge});
    }
    StringArray(const StringArray&) = delete;
    StringArray& operator=(const StringArray&) = delete;
    // Where string i is made; Made(i) once it is.
    void* Place(std::size_t i) { return m_data + i; }
    void Made(std::size_t i) { ++m_made[i / m_per]; }
    String& operator[](std::size_t i) { return m_data[i]; }
    // The buffer of the characters of the range that holds string i.
    std::vector<std::uint8_t>& Chars(std::size_t i) { return m_chars[i / m_per]; }

private:
    static constexpr std::size_t kHuge = std::size_t{1} << 21;
    String* m_data = nullptr;
    std::size_t m_per;
    std::vector<std::size_t> m_made; // strings made in each range
    std::vector<std::vector<std::uint8_t>> m_chars; // the characters of each range's strings
};

// Decodes the runs [first, last) one after the other into `chars`, each in
// the narrowest width that holds its characters, and calls
// made(i, text, width) with each run's text. The buffer is trimmed after.
template <class Made>
void DecodeRuns(const std::uint8_t* data, const Run* runs, std::size_t first, std::size_t last,
                std::vector<std::uint8_t>& chars, Made made)
{
    std::wstring text; // one buffer reused for every run
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i)
        bytes += runs[i].size;
    chars.reserve(bytes); // enough unless some characters are widened
    for (std::size_t i = first; i < last; ++i) {
        Decode(data, runs[i], text);
        const std::uint8_t width = NarrowestWidth(text);
        AppendChars(text, width, chars);
        made(i, text, width);
    }
    if (chars.capacity() - chars.size() > chars.size() / 4)
        chars.shrink_to_fit();
}

} // namespace

FoundStrings ScanStrings(const std::uint8_t* data, std::size_t size, std::size_t minChars, int threads)
{
    minChars = std::max<std::size_t>(minChars, 1);
    FoundStrings out;
    if (!data || size == 0)
        return out;
    const Runs runs = FindRuns(data, size, minChars, threads);
    constexpr std::size_t kPerTask = 1 << 14;
    out.m_strings.resize(runs.size());
    out.m_chars.resize((runs.size() + kPerTask - 1) / kPerTask);
    ForRanges(runs.size(), kPerTask, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint8_t>& chars = out.m_chars[first / kPerTask];
        DecodeRuns(data, runs.data(), first, last, chars, [&](std::size_t i, const std::wstring& text, std::uint8_t width) {
            FoundString& s = out.m_strings[i];
            s.text = StringChars(nullptr, text.size(), width);
            s.offset = runs[i].offset;
            s.size = runs[i].size;
            s.codec = runs[i].codec;
        });
        // The buffer no longer grows: the texts can point into it.
        std::size_t at = 0;
        for (std::size_t i = first; i < last; ++i) {
            StringChars& text = out.m_strings[i].text;
            text = StringChars(chars.data() + at, text.size(), text.width());
            at += text.size() * text.width();
        }
    });
    return out;
}

std::optional<std::string> ClassifyString(const std::wstring& text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && UnicodeIsSpace(text[b]))
        ++b;
    while (e > b && UnicodeIsSpace(text[e - 1]))
        --e;
    const std::wstring_view t = std::wstring_view(text).substr(b, e - b);
    if (t.size() < 4)
        return std::nullopt;

    // URLs, registry keys and paths all hold one of these or start with a
    // hive's "h": most strings need no lower-case copy.
    const bool marked = t.find_first_of(L":./\\") != std::wstring_view::npos || t[0] == L'h' || t[0] == L'H';
    if (marked) {
        const LowerText lowered(t);
        const std::wstring_view lower = lowered.View();
        // URL: a known scheme with "://", or "www." and a dot after it.
        static const wchar_t* schemes[] = {L"http://", L"https://", L"ftp://", L"ftps://", L"sftp://", L"file://",
                                           L"ws://", L"wss://", L"smb://", L"ldap://", L"tcp://", L"udp://"};
        if (lower.find(L"://") != std::wstring_view::npos) {
            for (const wchar_t* scheme : schemes) {
                const std::size_t at = lower.find(scheme);
                if (at != std::wstring_view::npos && lower.size() > at + std::wcslen(scheme) + 2)
                    return "URL";
            }
        }
        if (const std::size_t at = lower.find(L"www."); at != std::wstring_view::npos &&
                                                        (at == 0 || !IsAlnum(lower[at - 1])) &&
                                                        lower.find(L'.', at + 4) != std::wstring_view::npos)
            return "URL";
        if (HasEmail(t))
            return "EMAIL";

        // Registry keys.
        static const wchar_t* hives[] = {L"hkey_", L"hklm\\", L"hkcu\\", L"hkcr\\", L"hku\\", L"hkcc\\"};
        for (const wchar_t* hive : hives)
            if (StartsWith(lower, hive))
                return "REGISTRY";
        if (lower.find(L"software\\microsoft\\") != std::wstring_view::npos ||
            lower.find(L"system\\currentcontrolset") != std::wstring_view::npos ||
            lower.find(L"\\registry\\machine") != std::wstring_view::npos)
            return "REGISTRY";

        // Paths: a drive, a share, an environment folder or a Unix root folder.
        if (t.size() >= 4 && UnicodeIsAlpha(t[0]) && t[1] == L':' &&
            (t[2] == L'\\' || t[2] == L'/'))
            return "PATH";
        if (StartsWith(t, L"\\\\") && t.size() > 4 && IsAlnum(t[2]))
            return "PATH";
        if (t[0] == L'%' && t.find(L"%\\") != std::wstring_view::npos)
            return "PATH";
        static const wchar_t* roots[] = {L"/bin/", L"/boot/", L"/dev/", L"/etc/", L"/home/", L"/lib/", L"/lib64/",
                                         L"/opt/", L"/proc/", L"/root/", L"/run/", L"/sbin/", L"/sys/", L"/tmp/",
                                         L"/usr/", L"/var/", L"/system/", L"/data/", L"/library/", L"/users/",
                                         L"/applications/", L"/private/"};
        if (lower[0] == L'/')
            for (const wchar_t* root : roots)
                if (StartsWith(lower, root) && lower.size() > std::wcslen(root))
                    return "PATH";
    }

    if (IsIpv4(t))
        return "IP";
    if (IsGuid(t))
        return "GUID";

    // Encoded data: only hexadecimal digits (an even count, some letters and
    // some digits), or the base64 alphabet in a length that is a multiple of
    // four, with mixed character classes.
    if (t.size() >= 16 && t.size() % 2 == 0 && std::all_of(t.begin(), t.end(), IsHex)) {
        const bool letters = std::any_of(t.begin(), t.end(), [](wchar_t c) { return !IsDigit(c); });
        const bool digits = std::any_of(t.begin(), t.end(), IsDigit);
        if (letters && digits)
            return "HEXA";
    }
    if (t.size() >= 16 && t.size() % 4 == 0) {
        std::size_t pad = 0;
        while (pad < 2 && t[t.size() - 1 - pad] == L'=')
            ++pad;
        bool alphabet = true;
        int upper = 0, lowerCount = 0, digit = 0;
        for (std::size_t i = 0; i + pad < t.size(); ++i) {
            const wchar_t c = t[i];
            if (c >= L'A' && c <= L'Z')
                ++upper;
            else if (c >= L'a' && c <= L'z')
                ++lowerCount;
            else if (c >= L'0' && c <= L'9')
                ++digit;
            else if (c != L'+' && c != L'/')
                alphabet = false;
        }
        if (alphabet && upper > 0 && lowerCount > 0 && (digit > 0 || pad > 0) && (pad > 0 || t.size() >= 20))
            return "BASE64";
    }
    return std::nullopt;
}

namespace {

// What ScoreString counts of a character: a letter (upper case, a vowel),
// a digit, a space, ordinary punctuation; none of these is 0.
constexpr std::uint8_t kScoreLetter = 1, kScoreUpper = 2, kScoreVowel = 4, kScoreDigit = 8, kScoreSpace = 16,
                       kScorePunctuation = 32;

std::uint8_t ScoreClassOf(wchar_t c)
{
    if (IsAlpha(c)) {
        const wchar_t l = ToLower(c);
        const bool vowel = l == L'a' || l == L'e' || l == L'i' || l == L'o' || l == L'u' || l == L'y';
        return static_cast<std::uint8_t>(kScoreLetter | (IsUpper(c) ? kScoreUpper : 0) | (vowel ? kScoreVowel : 0));
    }
    if (IsDigit(c))
        return kScoreDigit;
    if (c == L' ')
        return kScoreSpace;
    if (c == L'.' || c == L',' || c == L'-' || c == L'_' || c == L':' || c == L'\'' || c == L'!' || c == L'?' ||
        c == L'(' || c == L')' || c == L'%' || c == L'/' || c == L'\\' || c == L'=')
        return kScorePunctuation;
    return 0;
}

// ScoreClassOf for the ASCII characters, the bulk of every string.
const auto kScoreClass = [] {
    std::array<std::uint8_t, 128> table{};
    for (int c = 0; c < 128; ++c)
        table[static_cast<std::size_t>(c)] = ScoreClassOf(static_cast<wchar_t>(c));
    return table;
}();

} // namespace

std::uint8_t ScoreString(const std::wstring& text, const std::optional<std::string>& tag)
{
    if (tag) {
        static const std::pair<const char*, int> bases[] = {
            {"URL", 240}, {"EMAIL", 230}, {"REGISTRY", 225}, {"PATH", 215}, {"IP", 205},
            {"GUID", 190}, {"BASE64", 160}, {"HEXA", 150}};
        for (const auto& [name, base] : bases)
            if (*tag == name)
                return static_cast<std::uint8_t>(std::min<std::size_t>(255, base + std::min<std::size_t>(text.size() / 8, 15)));
    }
    const std::size_t n = text.size();
    if (n == 0)
        return 0;
    std::size_t letters = 0, vowels = 0, digits = 0, spaces = 0, punctuation = 0, other = 0, caseChanges = 0;
    std::size_t longestRepeat = 1, repeat = 1;
    std::uint32_t seen[8] = {};
    std::size_t distinct = 0;
    std::uint8_t before = 0; // the class of the character before
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t c = text[i];
        const auto code = static_cast<std::uint32_t>(c);
        const std::uint8_t cls = code < 0x80 ? kScoreClass[code] : ScoreClassOf(c);
        if (cls & kScoreLetter) {
            ++letters;
            vowels += (cls & kScoreVowel) != 0;
            if ((before & kScoreLetter) && (cls & kScoreUpper) && !(before & kScoreUpper))
                ++caseChanges;
        } else {
            digits += (cls & kScoreDigit) != 0;
            spaces += (cls & kScoreSpace) != 0;
            punctuation += (cls & kScorePunctuation) != 0;
            other += cls == 0;
        }
        before = cls;
        if (i > 0 && c == text[i - 1])
            longestRepeat = std::max(longestRepeat, ++repeat);
        else
            repeat = 1;
        const unsigned bucket = static_cast<unsigned>(c) & 0xFF;
        if (!(seen[bucket >> 5] & (1u << (bucket & 31)))) {
            seen[bucket >> 5] |= 1u << (bucket & 31);
            ++distinct;
        }
    }
    const double dn = static_cast<double>(n);
    double score = 0;
    // Mostly letters, words and ordinary punctuation.
    score += 90.0 * static_cast<double>(letters + spaces) / dn;
    score += 25.0 * static_cast<double>(digits + punctuation) / dn;
    score -= 80.0 * static_cast<double>(other) / dn;
    // Letters that could be pronounced.
    if (letters >= 3) {
        const double v = static_cast<double>(vowels) / static_cast<double>(letters);
        score += (v >= 0.2 && v <= 0.65) ? 45.0 : 5.0;
    }
    // Words.
    if (spaces > 0 && spaces < n / 2)
        score += 25.0;
    // Length, up to 32 characters.
    score += 40.0 * static_cast<double>(std::min<std::size_t>(n, 32)) / 32.0;
    // Variety, against filler like "AAAAAAAA" or "ABABABAB".
    const double variety = static_cast<double>(distinct) / static_cast<double>(std::min<std::size_t>(n, 26));
    score += 30.0 * std::min(1.0, variety);
    if (longestRepeat >= 4)
        score -= 10.0 * static_cast<double>(std::min<std::size_t>(longestRepeat, 8));
    // Random case changes inside words.
    if (letters > 0 && caseChanges * 3 > letters)
        score -= 30.0;
    return static_cast<std::uint8_t>(std::clamp(score, 0.0, 254.0));
}

// What a string may tell of a file's intent, as a short text for the
// strings list: the names of calls malware leans on, autostart places,
// commands that run a shell or destroy backups. Matched without regard to
// case anywhere in the text; the first match answers.
std::wstring StringDanger(const std::wstring& text)
{
    static constexpr std::pair<std::string_view, const wchar_t*> kSigns[] = {
        {"\\currentversion\\run", L"autostart registry key"},
        {"\\currentversion\\winlogon", L"autostart registry key"},
        {"\\image file execution options", L"debugger hijack registry key"},
        {"/etc/ld.so.preload", L"library preload hijack"},
        {"ld_preload", L"library preload hijack"},
        {"/etc/rc.local", L"autostart file"},
        {"/etc/crontab", L"autostart file"},
        {"/var/spool/cron", L"autostart file"},
        {"createremotethread", L"process injection API"},
        {"writeprocessmemory", L"process injection API"},
        {"virtualallocex", L"process injection API"},
        {"ntunmapviewofsection", L"process injection API"},
        {"queueuserapc", L"process injection API"},
        {"setwindowshookex", L"hooking API"},
        {"getasynckeystate", L"keylogging API"},
        {"isdebuggerpresent", L"anti-debugging API"},
        {"checkremotedebuggerpresent", L"anti-debugging API"},
        {"urldownloadtofile", L"download API"},
        {"sedebugprivilege", L"debug privilege"},
        {"vssadmin", L"backup deletion command"},
        {"wbadmin delete", L"backup deletion command"},
        {"bcdedit", L"boot configuration command"},
        {"cmd.exe /c", L"shell command"},
        {"cmd /c", L"shell command"},
        {"powershell", L"shell command"},
        {"/bin/sh -c", L"shell command"},
        {"/bin/bash -c", L"shell command"},
        {".onion", L"Tor hidden service"},
    };
    // Long runs are sentences or data; the signs are short.
    constexpr std::size_t kLongestSignedText = 1024;
    if (text.size() < 5 || text.size() > kLongestSignedText)
        return {};
    char buffer[kLongestSignedText]; // on the stack: no allocation, nothing thread-local
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        buffer[i] = c < 0x80 ? static_cast<char>(c >= L'A' && c <= L'Z' ? c + 32 : c) : '\x7F';
    }
    const std::string_view lower(buffer, text.size());
    for (const auto& [needle, danger] : kSigns)
        if (lower.find(needle) != std::string_view::npos)
            return danger;
    return {};
}

void Strings::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    if (!file)
        throw std::runtime_error("no file");
    std::int64_t minChars = kDefaultMinChars;
    try {
        minChars = analysis.GetOptionInt("str_minsize", kDefaultMinChars);
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option str_minsize is not an integer", tag, 0);
    }
    if (minChars < 1 || minChars > static_cast<std::int64_t>(kMaxStringChars)) {
        analysis.Error(4, "option str_minsize out of range (1.." + std::to_string(kMaxStringChars) + "); 4 is used",
                       tag, 0);
        minChars = kDefaultMinChars;
    }
    const std::uint64_t size = file->GetSize();
    const std::uint8_t* data = size ? file->Read(0, size) : nullptr;
    if (size && !data)
        throw std::runtime_error("the file's bytes cannot be read");
    const int threads = ThreadBudget(analysis);
    Runs runs = size ? FindRuns(data, static_cast<std::size_t>(size), static_cast<std::size_t>(minChars), threads)
                     : Runs();
    if (runs.size() > kMaxStrings) {
        analysis.Error(1, "too many strings: only the first " + std::to_string(kMaxStrings) + " are kept", tag, 0);
        runs.resize(kMaxStrings);
    }
    ctx.Progress(128);

    // Decode, classify and score in slices, each string built in place in
    // one block; each handle given out shares the block's lifetime (one
    // allocation for the elements instead of one a string). The characters
    // of a slice's strings go to one buffer of the slice.
    auto mapping = analysis.GetMapping();
    // Strings that the format's own structures hold (section, import and
    // export names, string tables, version texts) are the file's metadata.
    std::shared_ptr<const FileStructure> structures;
    if (analysis.HasAnnotation(FileStructure::tag))
        structures = analysis.GetAnnotation<FileStructure>();
    // Runs in bytes no address shows are dropped first.
    constexpr std::size_t kPerTask = 1 << 14;
    std::vector<Address, Uninitialised<Address>> starts(runs.size());
    ForRanges(runs.size(), kPerTask, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            starts[i] = mapping ? mapping->Off2Ea(runs[i].offset) : runs[i].offset;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (starts[i] == kNoAddress)
            continue;
        runs[kept] = runs[i];
        starts[kept++] = starts[i];
    }
    runs.resize(kept);
    // The strings are made in one array: each task makes those of its range
    // in place, on its own thread (the array's memory is first touched side
    // by side, in huge pages where the system gives them), and the
    // characters of its strings in one buffer; each handle given out shares
    // the array's lifetime.
    // Decoding, classifying and scoring cost the most: a file of a few
    // megabytes, with a few ten thousand strings, still gives every thread
    // several ranges.
    const std::size_t perRange =
        std::clamp<std::size_t>(kept / (static_cast<std::size_t>(threads) * 4) + 1, kPerTask / 16, kPerTask);
    auto made = std::make_shared<StringArray>(kept, perRange);
    ForRanges(kept, perRange, threads, [&](std::size_t first, std::size_t last) {
        std::vector<std::uint8_t>& chars = made->Chars(first);
        DecodeRuns(data, runs.data(), first, last, chars, [&](std::size_t i, const std::wstring& text, std::uint8_t width) {
            const Run& run = runs[i];
            const Address start = starts[i];
            auto tagText = ClassifyString(text);
            const std::uint8_t score = ScoreString(text, tagText);
            const std::uint8_t kind =
                structures && structures->FindContaining(start) ? String::METADATA : String::SCAN;
            String& s = *new (made->Place(i))
                String(start, run.size, kind, run.codec, nullptr, static_cast<std::uint32_t>(text.size()), width);
            made->Made(i);
            s.score = score;
            s.SetTraits(tagText, StringDanger(text));
        });
        // The buffer no longer grows: the strings can point into it.
        std::size_t at = 0;
        for (std::size_t i = first; i < last; ++i) {
            String& s = (*made)[i];
            s.m_chars = chars.data() + at;
            at += std::size_t{s.m_length} * s.m_width;
        }
    });
    runs = Runs();
    starts = {};
    auto stringAt = [&](std::size_t i) -> String& { return (*made)[i]; };

    // The address index and the list highest score first (then by address
    // and codec) are built side by side; the list orders the strings'
    // indices, and the strings stay where they are.
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] {
        auto entries = FreshVector<Index::value_type>(kept, threads);
        ForRanges(kept, kPerTask, threads, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                entries[i] = {stringAt(i).GetStart(), &stringAt(i)};
        });
        IndexAdded(std::move(entries), true);
    });
    tasks.push_back([&] {
        // Scores are bytes: the strings go to the bucket of their score in
        // index order, and a bucket is sorted (by address, codec, index) only
        // where the addresses do not already rise with the index.
        std::array<std::size_t, 257> bucketEnd{};
        for (std::size_t i = 0; i < kept; ++i)
            ++bucketEnd[256 - stringAt(i).score];
        for (std::size_t b = 1; b < bucketEnd.size(); ++b)
            bucketEnd[b] += bucketEnd[b - 1];
        auto order = FreshVector<std::uint32_t>(kept, threads);
        std::array<std::size_t, 257> next = bucketEnd;
        for (std::size_t i = 0; i < kept; ++i)
            order[next[255 - stringAt(i).score]++] = static_cast<std::uint32_t>(i);
        auto byPlace = [&](std::uint32_t a, std::uint32_t b) {
            const String& x = stringAt(a);
            const String& y = stringAt(b);
            if (x.GetStart() != y.GetStart())
                return x.GetStart() < y.GetStart();
            if (x.GetSubKind() != y.GetSubKind())
                return x.GetSubKind() < y.GetSubKind();
            return a < b;
        };
        for (std::size_t b = 0; b + 1 < bucketEnd.size(); ++b) {
            const auto first = order.begin() + static_cast<std::ptrdiff_t>(bucketEnd[b]);
            const auto last = order.begin() + static_cast<std::ptrdiff_t>(bucketEnd[b + 1]);
            if (!std::is_sorted(first, last, byPlace))
                std::sort(first, last, byPlace);
        }
        ReserveLarge(m_strings, kept, threads);
        for (const std::uint32_t i : order)
            m_strings.push_back(std::shared_ptr<const String>(made, &stringAt(i)));
    });
    RunTasks(std::move(tasks), threads);
}

std::uint64_t Strings::GetTotalSize() const
{
    std::uint64_t total = 0;
    for (const auto& [start, note] : m_byStart)
        total += note->GetSize();
    return total;
}

} // namespace zefra
