// 'STR': printable runs in ASCII, UTF-8 and UTF-16LE. The bytes are cut into
// slices scanned side by side; a run belongs to the slice it starts in and is
// followed past the slice's end, so that the result is the one a single scan
// would give.
#include "engine/strings.h"

#include "engine/analysis.h"
#include "engine/components.h"
#include "engine/dataanalyses.h"
#include "engine/file.h"
#include "engine/mapping.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <functional>

namespace zefra {

namespace {

// Stands in when the option str_minsize is missing, is not an integer or is out of range. The
// range message in Strings::Compute spells this number out as text, so change both together.
constexpr std::int64_t kDefaultMinChars = 4;
// 4,194,304 strings. Strings::Compute applies the cap after scanning, so it bounds what is
// classified and published, not the memory the scan itself needs.
constexpr std::size_t kMaxStrings = std::size_t{1} << 22;
// 8 MiB. A 20 MiB buffer gives three slices, the last one 4 MiB long.
constexpr std::size_t kSliceSize = std::size_t{8} << 20;

// 1: printable ASCII or tab, line feed, carriage return.
constexpr std::array<std::uint8_t, 256> MakePrintable()
{
    // The braces zero the table, so bytes not set below count as unprintable. That includes 0x7F
    // and everything from 0x80, which ScanNarrow passes to Utf8Char instead.
    std::array<std::uint8_t, 256> table{};
    for (int c = 0x20; c < 0x7F; ++c)
        table[c] = 1;
    table['\t'] = table['\n'] = table['\r'] = 1;
    return table;
}
constexpr auto kPrintable = MakePrintable();

// A UTF-16 unit below 0x100 that is printable: ASCII as above, Latin-1
// letters and signs from 0xA0.
constexpr std::array<std::uint8_t, 256> MakePrintable16()
{
    // 0x80 to 0x9F, the C1 controls, stay 0, which matches the limit at 0xA0 in Utf8Char.
    auto table = MakePrintable();
    for (int c = 0xA0; c < 0x100; ++c)
        table[c] = 1;
    return table;
}
constexpr auto kPrintable16 = MakePrintable16();

// Length of a valid UTF-8 sequence of a printable non-ASCII character at p
// (bytes up to end), or 0.
std::size_t Utf8Char(const std::uint8_t* p, const std::uint8_t* end, char32_t& cp)
{
    // Reads p[0] without a check, so p must lie before end. ASCII lead bytes return 0 as well;
    // callers handle those themselves.
    const std::uint8_t b = p[0];
    std::size_t len;
    // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2. Example: C3
    // A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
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
    // A sequence cut off by the end of the data is rejected before its missing bytes are read.
    if (static_cast<std::size_t>(end - p) < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // cp is built up in place, so after a return of 0 it may hold a partial value and must not
        // be used.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates, beyond Unicode, C1 controls and the
    // replacement character are not text.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0 || cp == 0xFFFD || cp == 0xFEFF)
        return 0;
    return len;
}

// What one slice's scan hands to the merge in ScanStrings. The ends may lie beyond the slice,
// because runs are followed past it, and they stay 0 when no run was found.
struct SliceResult {
    std::vector<FoundString> strings;
    std::uint64_t end8 = 0;       // where the slice's last ASCII/UTF-8 run ended
    // Indexed by the lowest bit of the run's start offset. Runs of different parity can overlap
    // without being the same run, so their ends are kept apart.
    std::uint64_t end16[2] = {};  // where its last UTF-16 run of each parity ended
};

// Leaves the text empty; ScanStrings fills it in through Decode. The size is in bytes for each
// codec, while the scanners compare minChars with a count of characters.
void Emit(std::vector<FoundString>& out, std::uint64_t offset, std::uint64_t size, std::uint8_t codec)
{
    FoundString s;
    s.offset = offset;
    s.size = size;
    s.codec = codec;
    out.push_back(std::move(s));
}

// ASCII and UTF-8 runs starting in [from, to). Only places are recorded
// here; the texts are decoded once the runs are known.
void ScanNarrow(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t to, std::size_t minChars,
                SliceResult& result)
{
    const std::uint8_t* end = data + size;
    std::size_t i = from;
    while (i < to) {
        // Skip bytes that cannot start a run.
        while (i < to && !kPrintable[data[i]] && data[i] < 0xC2)
            ++i;
        if (i >= to)
            break;
        std::size_t start = i, chars = 0;
        // Becomes true at the first multi-byte character, so a piece is marked ASCII unless it
        // contains at least one.
        bool wide = false;
        for (;;) {
            if (i < size && kPrintable[data[i]]) {
                ++i;
            } else if (i < size && data[i] >= 0xC2) {
                char32_t cp = 0;
                const std::size_t len = Utf8Char(data + i, end, cp);
                if (!len)
                    break;
                wide = true;
                i += len;
            } else {
                break;
            }
            // A long run is cut into back-to-back pieces of kMaxStringChars characters. Each piece
            // restarts the codec choice, so one run can yield both ASCII and UTF-8 pieces. The
            // remainder is kept only if it reaches minChars.
            if (++chars == kMaxStringChars) {
                Emit(result.strings, start, i - start, wide ? String::UTF8 : String::ASCII);
                chars = 0;
                start = i;
                wide = false;
            }
        }
        if (chars >= minChars)
            Emit(result.strings, start, i - start, wide ? String::UTF8 : String::ASCII);
        // Recorded even when the last piece was too short to emit. After a cut, the next slice may
        // enter the same run earlier than that remainder and see a tail long enough to keep; this
        // end lets the merge drop it.
        result.end8 = i;
        // No progress since start means that the byte at i cannot begin a character, for instance
        // a lead byte with a bad continuation. Without this step the outer loop would stop at the
        // same byte forever.
        if (i == start)
            ++i;
    }
}

// UTF-16LE runs of each parity starting in [from, to).
void ScanUtf16(const std::uint8_t* data, std::size_t size, std::size_t from, std::size_t to, std::size_t minChars,
               SliceResult& result)
{
    for (int parity = 0; parity < 2; ++parity) {
        // The first offset at or after from with the wanted parity. With from = 0, parity 0 starts
        // at 0 and parity 1 at 1.
        std::size_t i = from + ((from & 1) != static_cast<std::size_t>(parity) ? 1 : 0);
        while (i < to) {
            // A unit counts when its high byte, the second in little-endian order, is 0 and its
            // low byte is in the table. The test on i + 1 keeps a lone last byte from being read
            // as half a unit.
            while (i < to && !(i + 1 < size && data[i + 1] == 0 && kPrintable16[data[i]]))
                i += 2;
            if (i >= to)
                break;
            std::size_t start = i, chars = 0;
            // The skip loop has already accepted the unit at i, so at least one step is taken here
            // and no extra advance is needed, unlike in ScanNarrow.
            while (i + 1 < size && data[i + 1] == 0 && kPrintable16[data[i]]) {
                i += 2;
                if (++chars == kMaxStringChars) {
                    Emit(result.strings, start, i - start, String::UTF16);
                    chars = 0;
                    start = i;
                }
            }
            if (chars >= minChars)
                Emit(result.strings, start, i - start, String::UTF16);
            result.end16[parity] = i;
        }
    }
}

// The text of a run found by the scanners.
std::wstring Decode(const std::uint8_t* data, const FoundString& s)
{
    std::wstring text;
    const std::uint8_t* p = data + s.offset;
    const std::uint8_t* end = p + s.size;
    if (s.codec == String::UTF16) {
        // Two bytes make one character, and the scanner accepted only units with a zero high byte,
        // so copying the low bytes loses nothing.
        text.resize(s.size / 2);
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<wchar_t>(p[2 * i]);
    } else if (s.codec == String::ASCII) {
        text.assign(p, end);
    } else {
        // The byte count is an upper bound, since each character takes at least one byte.
        text.reserve(s.size);
        while (p < end) {
            char32_t cp = *p;
            std::size_t len = 1;
            // Bytes below 0x80 stand for themselves. The minimum of 1 guarantees that the loop
            // moves on even if a sequence were rejected.
            if (*p >= 0x80)
                len = std::max<std::size_t>(1, Utf8Char(p, end, cp));
            text.push_back(static_cast<wchar_t>(cp));
            p += len;
        }
    }
    return text;
}

bool IsHex(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool IsAlnum(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Changes ASCII letters only and keeps the length, so the result does not depend on the locale.
std::wstring Lower(const std::wstring& text)
{
    std::wstring out(text);
    for (auto& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    // With a start position of 0, rfind can match only at the front, so the rest of the text is
    // not searched.
    return text.rfind(prefix, 0) == 0;
}

// "local@host.tld" somewhere in the text.
bool HasEmail(const std::wstring& t)
{
    for (std::size_t at = t.find(L'@'); at != std::wstring::npos; at = t.find(L'@', at + 1)) {
        std::size_t l = at;
        // Grows the local part leftwards from the sign; the next loop grows the host to the right.
        // If this sign fails, the search goes on with the next one.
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
bool IsIpv4(const std::wstring& t)
{
    for (std::size_t begin = 0; begin < t.size();) {
        std::size_t end = begin;
        // A word is a stretch of digits, dots and colons; any other character separates words.
        while (end < t.size() && (std::iswdigit(static_cast<wint_t>(t[end])) || t[end] == L'.' || t[end] == L':'))
            ++end;
        if (end > begin) {
            const std::wstring word = t.substr(begin, end - begin);
            int parts = 0, value = -1, digits = 0;
            bool ok = true;
            std::size_t k = 0;
            for (; k < word.size() && word[k] != L':'; ++k) {
                if (word[k] == L'.') {
                    // A dot with no digits before it, as in "1..2.3", spoils the word.
                    if (digits == 0)
                        ok = false;
                    ++parts;
                    value = -1, digits = 0;
                } else {
                    value = (value < 0 ? 0 : value) * 10 + (word[k] - L'0');
                    if (++digits > 3 || value > 255)
                        ok = false;
                }
            }
            if (ok && digits > 0 && parts == 3) {
                bool port = true;
                if (k < word.size()) {
                    // A colon must be followed by something, and the loop then requires digits up
                    // to the word's end.
                    port = k + 1 < word.size();
                    for (std::size_t j = k + 1; j < word.size(); ++j)
                        port = port && std::iswdigit(static_cast<wint_t>(word[j]));
                }
                if (port)
                    return true;
            }
        }
        begin = end + 1;
    }
    return false;
}

bool IsGuid(const std::wstring& t)
{
    static const int groups[] = {8, 4, 4, 4, 12};
    // The brace is skipped only when there is room for both braces around 36 characters. In a
    // shorter text it stays and fails the hexadecimal test.
    std::size_t i = t.size() >= 38 && t[0] == L'{' ? 1 : 0;
    // 32 digits and 4 hyphens make 36, so the loops below stay inside the text without further
    // checks.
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

// Works in three steps: scan the slices in parallel, merge them in slice order while dropping
// repeated tails, then decode the texts in parallel. Null or empty data gives an empty list.
std::vector<FoundString> ScanStrings(const std::uint8_t* data, std::size_t size, std::size_t minChars, int threads)
{
    // With 0, the scanners' length test would also accept runs of no characters.
    minChars = std::max<std::size_t>(minChars, 1);
    if (!data || size == 0)
        return {};
    const std::size_t slices = std::max<std::size_t>(1, (size + kSliceSize - 1) / kSliceSize);
    std::vector<SliceResult> results(slices);
    std::vector<std::function<void()>> tasks;
    for (std::size_t s = 0; s < slices; ++s) {
        // s is captured by value because the loop goes on changing it; the rest is by reference.
        // Each task writes only to its own element of results, which is sized beforehand, so no
        // lock is needed.
        tasks.push_back([&, s] {
            const std::size_t from = s * kSliceSize, to = std::min(size, from + kSliceSize);
            results[s].strings.reserve((to - from) / 64);
            ScanNarrow(data, size, from, to, minChars, results[s]);
            ScanUtf16(data, size, from, to, minChars, results[s]);
        });
    }
    // The merge below reads results, and the tasks refer to local variables, so this relies on the
    // call returning only after the tasks have finished.
    RunTasks(std::move(tasks), threads);

    // A slice's runs that start inside a run of an earlier slice are the tail
    // of that run seen from the middle: dropped.
    std::vector<FoundString> out;
    std::size_t total = 0;
    for (const auto& slice : results)
        total += slice.strings.size();
    out.reserve(total);
    // The furthest ends seen in earlier slices. The merge has to go through the slices in order
    // for these to be right.
    std::uint64_t end8 = 0, end16[2] = {0, 0};
    for (auto& slice : results) {
        auto& kept = slice.strings;
        // If a run from slice 0 ends 100 bytes into slice 1, slice 1 also reports a run at its own
        // first byte. That offset is below end8, so it goes; a run starting at byte 100 or later
        // stays.
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const FoundString& s) {
                                      return s.codec == String::UTF16 ? s.offset < end16[s.offset & 1]
                                                                      : s.offset < end8;
                                  }),
                   kept.end());
        // The scanners append narrow runs first, then UTF-16 by parity, so the offsets are mixed.
        // Two runs can share an offset only when minChars is 1; the codec then settles the order.
        std::sort(kept.begin(), kept.end(), [](const FoundString& a, const FoundString& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.codec < b.codec;
        });
        out.insert(out.end(), kept.begin(), kept.end());
        // A slice without runs reports 0, and the maximum keeps that from lowering the bound.
        end8 = std::max(end8, slice.end8);
        end16[0] = std::max(end16[0], slice.end16[0]);
        end16[1] = std::max(end16[1], slice.end16[1]);
        // Assigning a new vector gives the memory back at once, which clear() would not do.
        slice.strings = std::vector<FoundString>();
    }

    // The texts, in slices again.
    std::vector<std::function<void()>> decode;
    // At least 16,384 strings per task, and never more than 64 tasks: two million strings give
    // 31,251 per task.
    const std::size_t per = std::max<std::size_t>(1 << 14, out.size() / 64 + 1);
    for (std::size_t first = 0; first < out.size(); first += per) {
        decode.push_back([&, first] {
            for (std::size_t i = first; i < std::min(out.size(), first + per); ++i)
                out[i].text = Decode(data, out[i]);
        });
    }
    RunTasks(std::move(decode), threads);
    return out;
}

// The tests run in order and the first match wins, so a URL that contains an address is "URL", not
// "IP". The names returned must match the table in ScoreString.
std::optional<std::string> ClassifyString(const std::wstring& text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && std::iswspace(static_cast<wint_t>(text[b])))
        ++b;
    while (e > b && std::iswspace(static_cast<wint_t>(text[e - 1])))
        --e;
    const std::wstring t = text.substr(b, e - b);
    // Also guarantees that the fixed positions read below, t[0] to t[2], exist.
    if (t.size() < 4)
        return std::nullopt;
    const std::wstring lower = Lower(t);

    // URL: a known scheme with "://", or "www." and a dot after it.
    static const wchar_t* schemes[] = {L"http://", L"https://", L"ftp://", L"ftps://", L"sftp://", L"file://",
                                       L"ws://", L"wss://", L"smb://", L"ldap://", L"tcp://", L"udp://"};
    for (const wchar_t* scheme : schemes) {
        const std::size_t at = lower.find(scheme);
        if (at != std::wstring::npos && lower.size() > at + std::wcslen(scheme) + 2)
            return "URL";
    }
    if (const std::size_t at = lower.find(L"www."); at != std::wstring::npos && (at == 0 || !IsAlnum(lower[at - 1])) &&
                                                    lower.find(L'.', at + 4) != std::wstring::npos)
        return "URL";
    if (HasEmail(t))
        return "EMAIL";

    // Registry keys.
    static const wchar_t* hives[] = {L"hkey_", L"hklm\\", L"hkcu\\", L"hkcr\\", L"hku\\", L"hkcc\\"};
    for (const wchar_t* hive : hives)
        if (StartsWith(lower, hive))
            return "REGISTRY";
    if (lower.find(L"software\\microsoft\\") != std::wstring::npos ||
        lower.find(L"system\\currentcontrolset") != std::wstring::npos ||
        lower.find(L"\\registry\\machine") != std::wstring::npos)
        return "REGISTRY";

    // Paths: a drive, a share, an environment folder or a Unix root folder.
    if (t.size() >= 4 && std::iswalpha(static_cast<wint_t>(t[0])) && t[1] == L':' && (t[2] == L'\\' || t[2] == L'/'))
        return "PATH";
    // Requiring a letter or digit after the two backslashes leaves out the "\\?\" and "\\.\"
    // prefixes.
    if (StartsWith(t, L"\\\\") && t.size() > 4 && IsAlnum(t[2]))
        return "PATH";
    if (t[0] == L'%' && t.find(L"%\\") != std::wstring::npos)
        return "PATH";
    static const wchar_t* roots[] = {L"/bin/", L"/boot/", L"/dev/", L"/etc/", L"/home/", L"/lib/", L"/lib64/",
                                     L"/opt/", L"/proc/", L"/root/", L"/run/", L"/sbin/", L"/sys/", L"/tmp/",
                                     L"/usr/", L"/var/", L"/system/", L"/data/", L"/library/", L"/users/",
                                     L"/applications/", L"/private/"};
    for (const wchar_t* root : roots)
        if (StartsWith(lower, root) && lower.size() > std::wcslen(root))
            return "PATH";

    if (IsIpv4(t))
        return "IP";
    if (IsGuid(t))
        return "GUID";

    // Encoded data: only hexadecimal digits (an even count, some letters and
    // some digits), or the base64 alphabet in a length that is a multiple of
    // four, with mixed character classes.
    if (t.size() >= 16 && t.size() % 2 == 0 && std::all_of(t.begin(), t.end(), IsHex)) {
        const bool letters = std::any_of(t.begin(), t.end(), [](wchar_t c) { return !std::iswdigit(static_cast<wint_t>(c)); });
        const bool digits = std::any_of(t.begin(), t.end(), [](wchar_t c) { return std::iswdigit(static_cast<wint_t>(c)); });
        if (letters && digits)
            return "HEXA";
    }
    if (t.size() >= 16 && t.size() % 4 == 0) {
        std::size_t pad = 0;
        // Counts at most two signs; a third one is met by the loop below and fails the alphabet
        // test.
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
        // Mixed case alone is not enough: "GetModuleFileNameExW" has 20 letters but no digit or
        // padding, so it gets no tag. Without padding, 16 characters are too few.
        if (alphabet && upper > 0 && lowerCount > 0 && (digit > 0 || pad > 0) && (pad > 0 || t.size() >= 20))
            return "BASE64";
    }
    return std::nullopt;
}

// A tag gives a fixed base plus 1 for every 8 characters, up to 15: a URL of 40 characters scores
// 245. Untagged text, or a tag not in the table, is scored by its characters and can reach at most
// 230, so good prose may still outrank a short path.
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
    // One bit for each of 256 buckets. Characters are told apart by their low byte only, so two
    // that share it count as one.
    std::uint32_t seen[8] = {};
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t c = text[i];
        const wint_t wc = static_cast<wint_t>(c);
        if (std::iswalpha(wc)) {
            ++letters;
            const wchar_t l = static_cast<wchar_t>(std::towlower(wc));
            if (l == L'a' || l == L'e' || l == L'i' || l == L'o' || l == L'u' || l == L'y')
                ++vowels;
            // Counts steps from a lower-case to an upper-case letter, not the reverse:
            // "getFileName" has two.
            if (i > 0 && std::iswalpha(static_cast<wint_t>(text[i - 1])) &&
                (std::iswupper(wc) != 0) != (std::iswupper(static_cast<wint_t>(text[i - 1])) != 0) && std::iswupper(wc))
                ++caseChanges;
        } else if (std::iswdigit(wc)) {
            ++digits;
        } else if (c == L' ') {
            ++spaces;
        } else if (c == L'.' || c == L',' || c == L'-' || c == L'_' || c == L':' || c == L'\'' || c == L'!' ||
                   c == L'?' || c == L'(' || c == L')' || c == L'%' || c == L'/' || c == L'\\' || c == L'=') {
            ++punctuation;
        } else {
            ++other;
        }
        if (i > 0 && text[i] == text[i - 1])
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
    // "AAAAAAAA" collects 90 for letters, 5 for its vowel share, 10 for length and 3.75 for
    // variety, then loses 80 here and ends at 28.
    if (longestRepeat >= 4)
        score -= 10.0 * static_cast<double>(std::min<std::size_t>(longestRepeat, 8));
    // Random case changes inside words.
    if (letters > 0 && caseChanges * 3 > letters)
        score -= 30.0;
    // The penalties can push the sum below zero, and converting a negative double to an unsigned
    // byte is undefined, so the clamp has to come before the cast.
    return static_cast<std::uint8_t>(std::clamp(score, 0.0, 254.0));
}

// Reads the options and the whole file, scans it, turns the runs into String objects in parallel,
// then fills the members on the calling thread alone. A missing file or failed read throws; a bad
// option is reported and the default used.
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
    // An empty file is not an error: data stays null and ScanStrings returns an empty list.
    const std::uint8_t* data = size ? file->Read(0, size) : nullptr;
    if (size && !data)
        throw std::runtime_error("the file's bytes cannot be read");
    const int threads = ThreadBudget(analysis);
    auto found = ScanStrings(data, static_cast<std::size_t>(size), static_cast<std::size_t>(minChars), threads);
    if (found.size() > kMaxStrings) {
        analysis.Error(1, "too many strings: only the first " + std::to_string(kMaxStrings) + " are kept", tag, 0);
        // Keeps the front of the list in scan order, before scores exist and before runs without
        // an address are left out.
        found.resize(kMaxStrings);
    }
    ctx.Progress(128);

    // Classify and score in slices, then publish in address order.
    auto mapping = analysis.GetMapping();
    std::vector<std::shared_ptr<String>> made(found.size());
    std::vector<std::function<void()>> tasks;
    const std::size_t per = 1 << 14;
    for (std::size_t first = 0; first < found.size(); first += per) {
        tasks.push_back([&, first] {
            const std::size_t last = std::min(found.size(), first + per);
            for (std::size_t i = first; i < last; ++i) {
                auto& f = found[i];
                // Without a mapping, the file offset itself serves as the address.
                const Address start = mapping ? mapping->Off2Ea(f.offset) : f.offset;
                if (start == kNoAddress)
                    continue; // bytes no address shows
                // Classifying and scoring both read f.text, so they must come before the
                // constructor call that moves it away.
                auto tagText = ClassifyString(f.text);
                const std::uint8_t score = ScoreString(f.text, tagText);
                auto s = std::make_shared<String>(start, f.size, String::SCAN, f.codec, std::move(f.text));
                s->score = score;
                if (tagText)
                    s->SetTag(std::move(*tagText));
                // Storing by index keeps the order of found whichever task finishes first. Skipped
                // runs leave a null entry, which the publishing loop passes over.
                made[i] = std::move(s);
            }
        });
    }
    RunTasks(std::move(tasks), threads);

    m_strings.reserve(made.size());
    m_owned.reserve(made.size());
    for (auto& s : made) {
        if (!s)
            continue;
        // Addresses grow with offsets inside a region; the hint keeps most
        // insertions constant in time.
        m_index.emplace_hint(m_index.end(), s->GetStart(), s.get());
        m_maxSize = std::max(m_maxSize, s->GetSize());
        m_strings.push_back(s);
        m_owned.push_back(s);
    }
    // Best score first; address and kind break ties so that the order does not vary, as std::sort
    // is not stable. Only shared pointers move here, so the pointers in m_index stay valid, and
    // m_owned keeps the scan order.
    std::sort(m_strings.begin(), m_strings.end(),
              [](const std::shared_ptr<const String>& a, const std::shared_ptr<const String>& b) {
                  if (a->score != b->score)
                      return a->score > b->score;
                  if (a->GetStart() != b->GetStart())
                      return a->GetStart() < b->GetStart();
                  return a->GetSubKind() < b->GetSubKind();
              });
}

} // namespace zefra
