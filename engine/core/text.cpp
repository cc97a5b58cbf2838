// Free text helpers: character sets, C escaping, UTF-8 / UTF-16 / UTF-32
// conversions, path texts, case-insensitive search and CSV fields.
#include "engine/core/text.h"

#include <array>
#include <algorithm>
#include <cwctype>

#include <locale.h>
#include <wctype.h>

namespace {

// Takes the place of input that cannot be decoded in the lossy conversions; the Try functions
// return false instead.
constexpr wchar_t kReplacement = 0xFFFD;

// Glyphs of the control codes 0..31 in the DOS code pages (byte 0 as '.').
constexpr std::array<char16_t, 32> kDosControlGlyphs = {
    0x002E, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char16_t kDosDeleteGlyph = 0x2302;  // byte 127

// Upper halves (bytes 128..255) of the code pages. Bytes that a code page
// leaves undefined show as '.'.
constexpr std::array<char16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
constexpr std::array<char16_t, 128> kCp866 = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};
constexpr std::array<char16_t, 128> kCp850 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};
constexpr std::array<char16_t, 128> kCp1252 = {
    0x20AC, 0x002E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x002E, 0x017D, 0x002E,
    0x002E, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x002E, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// The range 0xD800..0xDFFF is reserved for the halves of UTF-16 pairs, so such a value is never a
// character of its own. The UTF-8 decoder and the strict encoders below all rely on this one test.
bool IsScalarValue(std::uint32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Writes c without checking it, so callers test IsScalarValue first. Each following byte carries
// six bits: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at p[i]; answers its length, 0 when invalid.
std::size_t DecodeUtf8(const std::uint8_t* p, std::size_t n, std::size_t i, std::uint32_t& c)
{
    // The caller guarantees i < n. When 0 is returned, c may hold a partly built value and must
    // not be used.
    const std::uint8_t b = p[i];
    std::size_t len;
    // The smallest code point that needs a sequence of this length, for refusing overlong forms
    // further down.
    std::uint32_t min;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2; c = b & 0x1F; min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3; c = b & 0x0F; min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4; c = b & 0x07; min = 0x10000;
    } else {
        // A continuation byte (0x80..0xBF) or 0xF8 and above cannot start a sequence.
        return 0;
    }
    // Written as a subtraction, which cannot wrap because i < n, so a sequence cut off by the end
    // of the input is refused before its bytes are read.
    if (n - i < len)
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t t = p[i + k];
        if ((t & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (t & 0x3F);
    }
    // Without the minimum, C0 80 would pass as a two-byte form of 0. The second test refuses
    // encoded surrogates and values above 0x10FFFF.
    if (c < min || !IsScalarValue(c))
        return 0;
    return len;
}

// Reads two bytes one at a time, so p needs no alignment and the result does not depend on the
// byte order of the machine. Both bytes must exist.
std::uint16_t Unit16(const std::uint8_t* p, bool littleEndian)
{
    return littleEndian ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                        : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void AppendUnit16(std::string& out, std::uint16_t u, bool littleEndian)
{
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    if (littleEndian) {
        out.push_back(lo);
        out.push_back(hi);
    } else {
        out.push_back(hi);
        out.push_back(lo);
    }
}

// The locale the Unicode classes are read from (null: the process's own).
locale_t UnicodeLocale()
{
    // Made on the first call and kept for the life of the process; initialisation of a local
    // static is thread-safe. Only the character classes are loaded, and the process's global
    // locale is left as it is.
    static const locale_t locale = [] {
        // Systems spell the name differently; the first one that newlocale accepts is used.
        for (const char* name : {"C.UTF-8", "C.utf8"})
            if (const locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr)))
                return made;
        return static_cast<locale_t>(nullptr);
    }();
    return locale;
}

// Simple case folding for the search helpers: the ranges that matter here
// directly, the rest from the Unicode tables.
wchar_t Fold(wchar_t c)
{
    // Capital and small letters lie 32 apart here: 'A' (65) becomes 'a' (97).
    if (c >= L'A' && c <= L'Z')
        return static_cast<wchar_t>(c + 32);
    // The rest of ASCII folds to itself, which spares the most frequent characters the locale
    // lookup.
    if (c < 0x80)
        return c;
    // Latin-1, Greek and Cyrillic capitals, which towlower leaves alone
    // under the C locale.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return static_cast<wchar_t>(c + 32);
    // These Cyrillic capitals lie 80 before their small forms, not 32: 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F)
        return static_cast<wchar_t>(c + 80);
    // One character always folds to one character, so folded text keeps its length and its
    // positions.
    return zefra::UnicodeLower(c);
}

} // namespace

// Gives exactly one character for each byte, so positions in the shown text match positions in the
// data. ASCII from 0x20 to 0x7E is the same in every character set.
wchar_t ByteToWcharCustom(std::uint8_t byte, AsciiCharset charset)
{
    const bool dos = charset == ASCII_CHARSET_CP437 || charset == ASCII_CHARSET_CP866 || charset == ASCII_CHARSET_CP850;
    if (byte >= 0x20 && byte < 0x7F)
        return static_cast<wchar_t>(byte);
    // The DOS code pages have pictures for the control codes; in the other sets they show as a
    // dot, line breaks and tabs included.
    if (byte < 0x20)
        return dos ? static_cast<wchar_t>(kDosControlGlyphs[byte]) : L'.';
    if (byte == 0x7F)
        return dos ? static_cast<wchar_t>(kDosDeleteGlyph) : L'.';
    // Only bytes from 0x80 up get here, so byte - 0x80 stays within the 128 entries of a table.
    switch (charset) {
    case ASCII_CHARSET_CP437: return static_cast<wchar_t>(kCp437[byte - 0x80]);
    case ASCII_CHARSET_CP866: return static_cast<wchar_t>(kCp866[byte - 0x80]);
    case ASCII_CHARSET_CP850: return static_cast<wchar_t>(kCp850[byte - 0x80]);
    case ASCII_CHARSET_CP1252: return static_cast<wchar_t>(kCp1252[byte - 0x80]);
    // A set without a table here has no characters in the upper half.
    default: return L'.';
    }
}

// Builds a quoted C-style literal that holds printable ASCII only. The bytes 41 0A 00 give
// "A\n\x00": known controls get their short escape, the rest two hex digits. Zero bytes do not end
// the text; only length does.
std::string CstringEscape(const std::uint8_t* bytes, std::size_t length, unsigned options)
{
    std::string out = "\"";
    // A null pointer reads as no bytes, whatever the length says, and gives just the two quotes.
    if (!bytes)
        length = 0;
    // Exact when nothing needs an escape; otherwise the string grows.
    out.reserve(length + 2);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        switch (b) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '"':
            // The option concerns quotes inside the text only; the enclosing ones are written
            // either way.
            out += (options & CSTRING_ESCAPE_KEEP_QUOTES) ? "\"" : "\\\"";
            continue;
        default: break;
        }
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
        } else {
            static const char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
    }
    out += '"';
    return out;
}

std::string CstringEscape(std::string_view bytes, unsigned options)
{
    return CstringEscape(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), options);
}

// Never fails: a surrogate without its partner becomes the replacement character and decoding goes
// on with the next unit. IsUtf16 is the strict test.
std::wstring ConvertFromUtf16(const std::uint8_t* bytes, std::size_t length, bool littleEndian)
{
    std::wstring out;
    if (!bytes)
        return out;
    // An odd last byte is ignored.
    const std::size_t units = length / 2;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = Unit16(bytes + 2 * i, littleEndian);
        // The bound on i keeps a high surrogate in the last unit from reading past the end.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint16_t v = Unit16(bytes + 2 * (i + 1), littleEndian);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The single wchar_t this needs is 32 bits wide on Linux.
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00)));
                // The low half has been used up as well; the loop's own step passes the high one.
                ++i;
                continue;
            }
        }
        // Reached by a high half whose next unit does not fit too. That unit was not skipped, so
        // it is still decoded in its own right.
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? kReplacement : static_cast<wchar_t>(u));
    }
    return out;
}

std::wstring ConvertFromUtf16(std::string_view bytes, bool littleEndian)
{
    return ConvertFromUtf16(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), littleEndian);
}

namespace zefra {

// The three class tests and UnicodeLower use the shared UTF-8 locale if there is one, else the
// process's current locale, where the answers for characters outside ASCII depend on its setting.
bool UnicodeIsAlpha(wchar_t c)
{
    const locale_t locale = UnicodeLocale();
    // The C functions answer any nonzero value for yes, hence the comparison.
    return (locale ? iswalpha_l(static_cast<wint_t>(c), locale) : std::iswalpha(static_cast<wint_t>(c))) != 0;
}

bool UnicodeIsUpper(wchar_t c)
{
    const locale_t locale = UnicodeLocale();
    return (locale ? iswupper_l(static_cast<wint_t>(c), locale) : std::iswupper(static_cast<wint_t>(c))) != 0;
}

bool UnicodeIsSpace(wchar_t c)
{
    const locale_t locale = UnicodeLocale();
    return (locale ? iswspace_l(static_cast<wint_t>(c), locale) : std::iswspace(static_cast<wint_t>(c))) != 0;
}

// A character without a small form comes back unchanged.
wchar_t UnicodeLower(wchar_t c)
{
    const locale_t locale = UnicodeLocale();
    return static_cast<wchar_t>(locale ? towlower_l(static_cast<wint_t>(c), locale)
                                       : std::towlower(static_cast<wint_t>(c)));
}

std::wstring path2wstring(const std::filesystem::path& path)
{
    // Linux file names are bytes; read them as UTF-8 and keep going past
    // anything that is not.
    return ConvertFromUtf8Lossy(path.native());
}

// Each bad byte gives one replacement character, and decoding resumes at the byte after it. So 41
// E2 82 42 becomes A, two replacements and B: the broken sequence does not swallow the B.
std::wstring ConvertFromUtf8Lossy(std::string_view native)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(native.data());
    std::wstring out;
    // Enough for any input, as a character takes at least one byte.
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size();) {
        std::uint32_t c = 0;
        const std::size_t len = DecodeUtf8(p, native.size(), i, c);
        if (len == 0) {
            out.push_back(kReplacement);
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(c));
            i += len;
        }
    }
    return out;
}

// The way back from path2wstring for names that were valid UTF-8. A replacement character is
// written as its own three bytes; the byte it once stood for is not restored.
std::filesystem::path wstring2path(std::wstring_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t w : text) {
        // Made unsigned so that a negative wchar_t becomes a huge value, which IsScalarValue
        // refuses.
        const auto c = static_cast<std::uint32_t>(w);
        AppendUtf8(bytes, IsScalarValue(c) ? c : 0xFFFD);
    }
    return std::filesystem::path(std::move(bytes));
}

// Strict: stops at the first value that is not a character. The text converted up to there stays
// in out, so callers must look at the result before using it.
bool TryConvertToUtf8(std::wstring_view text, std::string& out)
{
    // The ASCII characters before the first other one (most texts have no
    // other) are written a byte each, without growing the text one by one.
    out.resize(text.size());
    // Declared outside the loop because the general loop below carries on from where the ASCII run
    // ends.
    std::size_t i = 0;
    for (char* p = out.data(); i < text.size() && static_cast<std::uint32_t>(text[i]) < 0x80; ++i)
        p[i] = static_cast<char>(text[i]);
    // Cuts off the part not yet written; AppendUtf8 then appends right behind the ASCII run.
    out.resize(i);
    for (; i < text.size(); ++i) {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (!IsScalarValue(c))
            return false;
        AppendUtf8(out, c);
    }
    return true;
}

// The strict counterpart of ConvertFromUtf8Lossy. On false, out holds the characters decoded
// before the bad sequence.
bool TryConvertFromUtf8(std::string_view bytes, std::wstring& out)
{
    out.clear();
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t c = 0;
        const std::size_t len = DecodeUtf8(p, bytes.size(), i, c);
        if (len == 0)
            return false;
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return true;
}

// Writes no byte order mark. On false, out holds the units written so far; ConvertToUtf16 clears
// them.
bool TryConvertToUtf16(std::wstring_view text, bool littleEndian, std::string& out)
{
    out.clear();
    // Two bytes per character; those from 0x10000 up need four and may make the string grow.
    out.reserve(text.size() * 2);
    for (wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        if (!IsScalarValue(c))
            return false;
        if (c >= 0x10000) {
            // Splits the value less 0x10000 into two halves of ten bits: 0x1F600 leaves 0xF600,
            // giving D83D and then DE00. The high half comes first in either byte order.
            AppendUnit16(out, static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)), littleEndian);
            AppendUnit16(out, static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), littleEndian);
        } else {
            AppendUnit16(out, static_cast<std::uint16_t>(c), littleEndian);
        }
    }
    return true;
}

// On failure the result is a fixed message instead of a partial text. Code that has to tell the
// two apart should call TryConvertToUtf8.
std::string ConvertToUtf8(std::wstring_view text)
{
    std::string out;
    if (!TryConvertToUtf8(text, out))
        return kCannotConvertToUtf8;
    return out;
}

// Like ConvertToUtf8, answers a fixed message for bad input, whose position is not reported.
std::wstring ConvertFromUtf8(std::string_view bytes)
{
    std::wstring out;
    if (!TryConvertFromUtf8(bytes, out))
        return kInvalidUtf8Sequence;
    return out;
}

// An empty result means either an empty text or one that cannot be converted; TryConvertToUtf16
// tells them apart.
std::string ConvertToUtf16(std::wstring_view text, bool littleEndian)
{
    std::string out;
    if (!TryConvertToUtf16(text, littleEndian, out))
        out.clear();
    return out;
}

// Empty input counts as valid, and a null pointer only does with length 0. Uses the same decoder
// as the conversions, so it accepts exactly what TryConvertFromUtf8 accepts.
bool IsUtf8(const std::uint8_t* bytes, std::size_t length)
{
    if (!bytes)
        return length == 0;
    for (std::size_t i = 0; i < length;) {
        std::uint32_t c = 0;
        const std::size_t len = DecodeUtf8(bytes, length, i, c);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Checks only that units are whole and surrogates properly paired. Much arbitrary data of even
// length passes, so true does not show that the bytes are meant as text.
bool IsUtf16(const std::uint8_t* bytes, std::size_t length, bool littleEndian)
{
    if (!bytes)
        return length == 0;
    if (length % 2 != 0)
        return false;
    const std::size_t units = length / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint16_t u = Unit16(bytes + 2 * i, littleEndian);
        // A low half is valid only right after a high one, and those are skipped below; one met
        // here stands alone.
        if (u >= 0xDC00 && u <= 0xDFFF)
            return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units)
                return false;
            const std::uint16_t v = Unit16(bytes + 2 * (i + 1), littleEndian);
            if (v < 0xDC00 || v > 0xDFFF)
                return false;
            // Steps over the low half, which the test above would otherwise refuse.
            ++i;
        }
    }
    return true;
}

// Works on a character already decoded, unlike ByteToWcharCustom, which starts from a raw byte.
wchar_t CharInCharset(wchar_t c, AsciiCharset charset)
{
    // Tabs and line breaks survive in every set, so the text keeps its layout.
    if (charset == ASCII_CHARSET_DECODED || c == L'\t' || c == L'\n' || c == L'\r' || (c >= 0x20 && c < 0x7F))
        return c;
    // What is left below 0x80 is the other control codes and 0x7F. The lower bound matters where
    // wchar_t is signed: a negative value must not be cut down to a byte.
    if (c >= 0 && c < 0x80)
        return ByteToWcharCustom(static_cast<std::uint8_t>(c), charset);
    // From 0x80 up the character is already Unicode and stays, except in plain ASCII, which cannot
    // show it.
    return charset == ASCII_CHARSET_ASCII ? L'.' : c;
}

// Replaces character for character, so the length and all positions stay the same.
std::wstring TextInCharset(std::wstring_view text, AsciiCharset charset)
{
    std::wstring out(text);
    if (charset != ASCII_CHARSET_DECODED)
        for (wchar_t& c : out)
            c = CharInCharset(c, charset);
    return out;
}

// Treats every byte as data: a tab or line break turns into a glyph or dot here, whereas
// TextInCharset keeps it.
std::wstring BytesToWcharsCustom(std::string_view bytes, AsciiCharset charset)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (char ch : bytes)
        out.push_back(ByteToWcharCustom(static_cast<std::uint8_t>(ch), charset));
    return out;
}

std::string AsciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = AsciiLower(c);
    return out;
}

// Orders by folded character values, not by the rules of a language, and answers -1, 0 or 1.
// "File10" comes before "FILE9", since '1' is less than '9' at index 4.
int CompareNoCase(std::wstring_view a, std::wstring_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Equal characters fold the same: only where the texts differ is a
        // character folded (names often share a long beginning).
        i = static_cast<std::size_t>(std::mismatch(a.begin() + i, a.begin() + n, b.begin() + i).first - a.begin());
        // No difference remains in the common length; going on would read a[n], which may be past
        // the end.
        if (i == n)
            break;
        const wchar_t ca = Fold(a[i]), cb = Fold(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // One text begins with the other, so the shorter comes first.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Folds the pattern once, so a matcher kept for many texts only has to fold the texts.
NoCaseMatcher::NoCaseMatcher(std::wstring_view pattern) : m_folded(pattern)
{
    for (auto& c : m_folded)
        c = Fold(c);
}

bool NoCaseMatcher::In(std::wstring_view text) const
{
    // An empty pattern is found in every text, the empty one included.
    if (m_folded.empty())
        return true;
    // Must come before the subtraction below, which would wrap around for a longer pattern.
    if (m_folded.size() > text.size())
        return false;
    const std::size_t last = text.size() - m_folded.size();
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t k = 0;
        // The text is folded as it is compared, and most positions fail at the first character. No
        // copy of the text is made.
        while (k < m_folded.size() && Fold(text[i + k]) == m_folded[k])
            ++k;
        if (k == m_folded.size())
            return true;
    }
    return false;
}

// Turns down a pattern that is too long before a matcher copies it. For one pattern against many
// texts, keep a NoCaseMatcher instead.
bool ContainsNoCase(std::wstring_view text, std::wstring_view pattern)
{
    if (pattern.size() > text.size())
        return pattern.empty();
    return NoCaseMatcher(pattern).In(text);
}

bool ContainsNoCase(std::wstring_view text, std::string_view pattern)
{
    // A narrow pattern is taken byte for byte (Latin-1), as the callers pass
    // plain ASCII section names.
    std::wstring wide;
    wide.reserve(pattern.size());
    // Without the step through unsigned char, a byte from 0x80 up could become a negative wchar_t
    // where char is signed.
    for (char c : pattern)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return ContainsNoCase(text, std::wstring_view(wide));
}

// Folds only the letters A to Z; all other bytes must match exactly, so accented letters in UTF-8
// are told apart by case.
bool ContainsNoCase(std::string_view text, std::string_view pattern)
{
    if (pattern.empty())
        return true;
    if (pattern.size() > text.size())
        return false;
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    const std::size_t last = text.size() - pattern.size();
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t k = 0;
        while (k < pattern.size() && lower(text[i + k]) == lower(pattern[k]))
            ++k;
        if (k == pattern.size())
            return true;
    }
    return false;
}

// Accepts both separators, so "a/b\c" gives "c". A path that ends in a separator gives an empty
// name, and one without any comes back whole.
std::wstring PathExtractFilename(std::wstring_view path)
{
    const std::size_t pos = path.find_last_of(L"/\\");
    return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

// Knows only the given separator. With '/', "/a/b" gives "/a", "/bin" gives "/" and "bin" gives an
// empty text.
std::wstring PathExtractParent(std::wstring_view path, wchar_t separator)
{
    const std::size_t pos = path.rfind(separator);
    if (pos == std::wstring_view::npos)
        return std::wstring();
    // The separator at the start is the root itself and must stay, or the parent would look like
    // none at all.
    if (pos == 0)
        return std::wstring(1, separator);
    return std::wstring(path.substr(0, pos));
}

// Returns the text unchanged when it needs no quoting. Otherwise a"b becomes "a""b", and =1+2
// becomes "'=1+2".
std::wstring CsvEscape(std::wstring_view text)
{
    // Some CSV readers trim blanks around unquoted fields.
    const bool edgeBlank = !text.empty() && (text.front() == L' ' || text.back() == L' ');
    // Spreadsheet programs may run a cell that starts with one of these as a formula; the
    // apostrophe added below makes it text. A negative number such as -5 gets one too.
    const bool formula = !text.empty() && std::wstring_view(L"=+-@\t\r").find(text.front()) != std::wstring_view::npos;
    if (!edgeBlank && !formula && text.find_first_of(L",\"\r\n") == std::wstring_view::npos)
        return std::wstring(text);
    std::wstring out;
    // Room for the two quotes and the apostrophe; doubled quotes inside may still make it grow.
    out.reserve(text.size() + 3);
    out.push_back(L'"');
    if (formula)
        out.push_back(L'\'');
    for (wchar_t c : text) {
        if (c == L'"')
            out.push_back(L'"');
        out.push_back(c);
    }
    out.push_back(L'"');
    return out;
}

// The limit counts the kept characters only and the ellipsis comes on top: "abcdef" with limit 3
// and "..." gives "abc...", six characters. A text of exactly limit characters stays whole.
std::wstring TruncatedString(std::wstring_view text, std::size_t limit, std::wstring_view ellipsis)
{
    if (text.size() <= limit)
        return std::wstring(text);
    std::wstring out(text.substr(0, limit));
    out += ellipsis;
    return out;
}

} // namespace zefra
