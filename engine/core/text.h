// Free text helpers of the engine. Wide text (std::wstring) holds one code
// point per wchar_t (UTF-32 on Linux); every UTF-8 or UTF-16 form is made
// and read explicitly here. None of these functions throws on bad input:
// each documents what it answers instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Character sets that turn a byte into one display glyph, numbered as the
// "GUI/Charset" setting numbers them.
enum AsciiCharset : int {
    ASCII_CHARSET_ASCII = 0,   // "Ascii"
    ASCII_CHARSET_CP437 = 1,   // "IBM/CP437"
    ASCII_CHARSET_CP866 = 2,   // "DOS Cyrilic/CP866"
    ASCII_CHARSET_CP850 = 3,   // "DOS Latin-1/CP850"
    ASCII_CHARSET_CP1252 = 4,  // "Ansi/CP1252"
    ASCII_CHARSET_DECODED = 5, // text as decoded, unchanged (exports)
};

// The glyph of one byte in a character set: always a printable character
// (bytes that have no glyph in the set, such as control codes in "Ascii" or
// "Ansi/CP1252", show as '.'). The DOS sets give the classic glyphs to the
// control codes 1..31 and 127; byte 0 shows as '.'. A set number outside
// 0..4 is treated as "Ascii" (5, the decoded text, has no glyphs of its
// own: see TextInCharset).
wchar_t ByteToWcharCustom(std::uint8_t byte, AsciiCharset charset);


// Options of CstringEscape.
enum CstringEscapeOptions : unsigned {
    CSTRING_ESCAPE_DEFAULT = 0,
    CSTRING_ESCAPE_KEEP_QUOTES = 1,  // leave '"' as it is
};

// Bytes as a double-quoted string in C notation that Yara rule text reads
// back as the same bytes (a pasted pattern must compile and match): printable ASCII as itself, backslash as \\, double quote
// as \", \n \r \t, every other byte as \xNN (two upper-case hex digits;
// Yara knows no other escapes, so \0, \a and the like are never used).
// With CSTRING_ESCAPE_KEEP_QUOTES inner double quotes stay as they are.
std::string CstringEscape(const std::uint8_t* bytes, std::size_t length, unsigned options = CSTRING_ESCAPE_DEFAULT);
std::string CstringEscape(std::string_view bytes, unsigned options = CSTRING_ESCAPE_DEFAULT);

// UTF-16 bytes (little- or big-endian) to wide text. Unpaired surrogates
// become U+FFFD; an odd last byte is dropped.
std::wstring ConvertFromUtf16(const std::uint8_t* bytes, std::size_t length, bool littleEndian);
std::wstring ConvertFromUtf16(std::string_view bytes, bool littleEndian);

namespace zefra {

using ::AsciiCharset;

// Path objects and wide text, through UTF-8 (the file-name encoding here).
// Bytes of a name that are not UTF-8 come back as U+FFFD.
std::wstring path2wstring(const std::filesystem::path& path);
std::filesystem::path wstring2path(std::wstring_view text);

// The texts answered by the converters when the input cannot be converted.
inline constexpr const char* kCannotConvertToUtf8 = "!cannot convert to utf8!";
inline constexpr const wchar_t* kInvalidUtf8Sequence = L"!invalid utf8 sequence!";

// Wide text to UTF-8; "!cannot convert to utf8!" when a character is not a
// Unicode scalar value (a surrogate or above U+10FFFF).
std::string ConvertToUtf8(std::wstring_view text);
// UTF-8 to wide text; "!invalid utf8 sequence!" when the bytes are not
// valid UTF-8 (overlong forms, surrogates and truncated sequences included).
std::wstring ConvertFromUtf8(std::string_view bytes);

// UTF-8 to wide text, each byte of an invalid sequence as U+FFFD.
std::wstring ConvertFromUtf8Lossy(std::string_view bytes);

// Strict forms: false when the input cannot be converted (output undefined).
bool TryConvertToUtf8(std::wstring_view text, std::string& out);
bool TryConvertFromUtf8(std::string_view bytes, std::wstring& out);
bool TryConvertToUtf16(std::wstring_view text, bool littleEndian, std::string& out);

// Wide text to UTF-16 bytes in the given byte order; empty when a character
// is not a Unicode scalar value.
std::string ConvertToUtf16(std::wstring_view text, bool littleEndian);
using ::ConvertFromUtf16;

// Whether bytes are valid UTF-8 / valid UTF-16 of the given byte order (even
// length, surrogates paired).
bool IsUtf8(const std::uint8_t* bytes, std::size_t length);
bool IsUtf16(const std::uint8_t* bytes, std::size_t length, bool littleEndian);

// The value of a hexadecimal digit (either case), or -1.
inline int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Single-byte text to wide text, each byte through ByteToWcharCustom.
std::wstring BytesToWcharsCustom(std::string_view bytes, AsciiCharset charset);

// Decoded text (a string's characters) as shown in a character set:
// ASCII_CHARSET_DECODED gives it unchanged. The other sets keep printable
// ASCII, tab, line feed and carriage return, give the other control codes
// (and 127) the set's glyph, and keep the characters from U+0080 on, which
// are decoded characters and not bytes; "Ascii" shows those as '.'.
std::wstring TextInCharset(std::wstring_view text, AsciiCharset charset);
// One character of TextInCharset.
wchar_t CharInCharset(wchar_t c, AsciiCharset charset);

// Whether `pattern` occurs in `text` without regard to case (simple
// one-to-one case folding). An empty pattern is always contained.
bool ContainsNoCase(std::wstring_view text, std::wstring_view pattern);
bool ContainsNoCase(std::wstring_view text, std::string_view pattern);
bool ContainsNoCase(std::string_view text, std::string_view pattern);

// Unicode character classes and lower case as the C library's "C.UTF-8"
// locale gives them, whatever locale the process runs in: what the engine
// finds in a file must not depend on the user's environment (under the
// plain "C" locale the library knows no letter beyond ASCII). When that
// locale is missing, the process's own locale answers.
bool UnicodeIsAlpha(wchar_t c);
bool UnicodeIsUpper(wchar_t c);
bool UnicodeIsSpace(wchar_t c);
wchar_t UnicodeLower(wchar_t c);

// ASCII letters in lower case, other bytes as they are: names of functions,
// settings, mnemonics and the like match whatever their case, the same way
// in every locale (no UTF-8 folding).
inline char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string AsciiLower(std::string_view text);

// Orders two texts without regard to case (the folding of ContainsNoCase):
// negative, zero or positive.
int CompareNoCase(std::wstring_view a, std::wstring_view b);

// ContainsNoCase with the pattern folded once, for searching many texts.
class NoCaseMatcher {
public:
    explicit NoCaseMatcher(std::wstring_view pattern);
    bool IsEmpty() const { return m_folded.empty(); }
    bool In(std::wstring_view text) const;

private:
    std::wstring m_folded;
};

// The part of a path text after the last '/' or '\\' (the whole text when
// it has neither).
std::wstring PathExtractFilename(std::wstring_view path);
// The part of a path text before the last `separator` (empty when it has
// none; "/" for a name directly under the root "/").
std::wstring PathExtractParent(std::wstring_view path, wchar_t separator);

// One CSV field: the text as it is when it holds no comma, double quote,
// carriage return or line feed and does not begin or end with a blank;
// otherwise the text between double quotes with each inner quote doubled.
// Text that a spreadsheet would take for a formula (it begins with '=',
// '+', '-', '@', a tab or a carriage return) is quoted too, behind a
// leading apostrophe inside the quotes, so that it stays text.
std::wstring CsvEscape(std::wstring_view text);

// `text` when it has at most `limit` characters; otherwise its first `limit`
// characters followed by `ellipsis` (which the limit does not count).
std::wstring TruncatedString(std::wstring_view text, std::size_t limit, std::wstring_view ellipsis);

} // namespace zefra
