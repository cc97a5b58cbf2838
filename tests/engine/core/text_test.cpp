/*
 * Checks the engine's text functions by feeding them literal input and comparing the result with
 * literal output: conversions between wide text, UTF-8 and UTF-16, single-byte charsets, escaping,
 * case-blind search, paths, CSV fields and character classes. Refused input is tested as closely
 * as good input, because these functions answer it with a marker text, a replacement character or
 * an empty string. The wide literals count on a 32-bit wchar_t, where a code point above U+FFFF is
 * one character. The tests share no data, but the last one changes the process locale and has to
 * put it back.
 */
#include "engine/core/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwctype>
#include <string>

namespace text_test {

namespace {

using namespace zefra;

TEST(Utf8, RoundTripsEveryPlane)
{
    // The characters need one, two, three and four bytes in UTF-8. U+07FF is the last that fits in
    // two bytes, and U+FFFD shows that a genuine replacement character is ordinary text and not a
    // sign of failure.
    const std::wstring text = L"a\u00E9\u20AC\U0001F600\u07FF\uFFFD";
    const std::string utf8 = ConvertToUtf8(text);
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xDF\xBF\xEF\xBF\xBD");
    EXPECT_EQ(ConvertFromUtf8(utf8), text);
    EXPECT_TRUE(IsUtf8(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
    EXPECT_EQ(ConvertFromUtf8(""), L"");
}

TEST(Utf8, RefusesInvalidInputWithTheMarkerText)
{
    // Each entry breaks one rule of UTF-8. In the last one '(' stands where a continuation byte
    // has to follow 0xC3, and the valid "ab" before it does not survive: one bad byte costs the
    // whole text.
    const char* invalid[] = {
        "\x80",              // lone continuation byte
        "\xC3",              // truncated sequence
        "\xE2\x82",          // truncated sequence
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
        "ab\xC3(",
    };
    for (const char* bytes : invalid) {
        EXPECT_EQ(ConvertFromUtf8(bytes), L"!invalid utf8 sequence!") << CstringEscape(std::string_view(bytes));
        EXPECT_FALSE(IsUtf8(reinterpret_cast<const std::uint8_t*>(bytes), std::strlen(bytes)));
    }
    // The lossy form keeps what it can and puts one U+FFFD for each bad byte, so the truncated E2
    // 82 gives two of them. The literal is split because 'b' is a hex digit and would otherwise be
    // read as part of \xFF.
    EXPECT_EQ(ConvertFromUtf8Lossy("a\xFF" "b\xE2\x82"), L"a\uFFFDb\uFFFD\uFFFD");
    // Wide characters that are not Unicode scalar values.
    EXPECT_EQ(ConvertToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "!cannot convert to utf8!");
    EXPECT_EQ(ConvertToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "!cannot convert to utf8!");
}

TEST(Utf16, ConvertsBothByteOrdersWithSurrogatePairs)
{
    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // D83D and whose lower ten bits 0x200 give DE00. In little-endian order that is 3D D8 00 DE.
    const std::wstring text = L"A\u00E9\U0001F600";
    const std::string le = ConvertToUtf16(text, true);
    const std::string be = ConvertToUtf16(text, false);
    // The length is passed because the text holds zero bytes; without it the string would end
    // after the 'A'.
    EXPECT_EQ(le, std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8));
    EXPECT_EQ(be, std::string("\0A\0\xE9\xD8\x3D\xDE\x00", 8));
    EXPECT_EQ(ConvertFromUtf16(le, true), text);
    EXPECT_EQ(ConvertFromUtf16(be, false), text);
    EXPECT_EQ(::ConvertFromUtf16(le, false), L"\u4100\uE900\u3DD8\u00DE");  // read in the wrong order
    EXPECT_TRUE(ConvertToUtf16(std::wstring(1, static_cast<wchar_t>(0xDC00)), true).empty());
}

TEST(Utf16, SurvivesBrokenInput)
{
    // Lone high surrogate at the end, lone low surrogate, odd last byte.
    const std::string bytes("\x00\xDC" "a\x00" "\x00\xD8" "z", 7);
    // Seven bytes give three characters: DC00 and D800 have no partner and each become U+FFFD, 'a'
    // between them is kept, and the odd 'z' adds no character of its own.
    EXPECT_EQ(ConvertFromUtf16(bytes, true), L"\uFFFDa\uFFFD");
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    EXPECT_FALSE(IsUtf16(p, 6, true));
    EXPECT_FALSE(IsUtf16(p + 2, 3, true));  // odd length
    EXPECT_TRUE(IsUtf16(p + 2, 2, true));
    // A null pointer gives empty text even when the length claims there are bytes.
    EXPECT_EQ(ConvertFromUtf16(nullptr, 4, true), L"");
}

TEST(Charsets, KnownGlyphs)
{
    struct Case {
        std::uint8_t byte;
        AsciiCharset charset;
        wchar_t glyph;
    };
    // Bytes without a printable glyph in their set show as a dot, as 0x81 does in CP1252, and so
    // does any byte asked for in a charset value that does not exist. Byte 0x9B appears under two
    // sets to prove that the tables are not mixed up.
    const Case cases[] = {
        {'A', ASCII_CHARSET_ASCII, L'A'},
        {0x80, ASCII_CHARSET_ASCII, L'.'},
        {0x0A, ASCII_CHARSET_ASCII, L'.'},
        {0x00, ASCII_CHARSET_CP437, L'.'},
        {0x01, ASCII_CHARSET_CP437, L'\u263A'},
        {0x7F, ASCII_CHARSET_CP437, L'\u2302'},
        {0x80, ASCII_CHARSET_CP437, L'\u00C7'},
        {0xB0, ASCII_CHARSET_CP437, L'\u2591'},
        {0xE1, ASCII_CHARSET_CP437, L'\u00DF'},
        {0x80, ASCII_CHARSET_CP866, L'\u0410'},
        {0xEF, ASCII_CHARSET_CP866, L'\u044F'},
        {0x9B, ASCII_CHARSET_CP850, L'\u00F8'},
        {0x9B, ASCII_CHARSET_CP437, L'\u00A2'},
        {0x80, ASCII_CHARSET_CP1252, L'\u20AC'},
        {0x81, ASCII_CHARSET_CP1252, L'.'},
        {0xE9, ASCII_CHARSET_CP1252, L'\u00E9'},
        {0x0D, ASCII_CHARSET_CP1252, L'.'},
        {0x80, static_cast<AsciiCharset>(9), L'.'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ByteToWcharCustom(c.byte, c.charset), c.glyph) << int(c.byte) << " in " << int(c.charset);
}

TEST(Charsets, EveryByteHasAPrintableGlyph)
{
    for (int cs = 0; cs <= 4; ++cs) {
        for (int b = 0; b < 256; ++b) {
            const wchar_t g = ByteToWcharCustom(static_cast<std::uint8_t>(b), static_cast<AsciiCharset>(cs));
            // Together the two checks keep out the control codes below 0x20, DEL, and the range
            // 0x80 to 0x9F, so that no byte can disturb the layout of a text dump.
            EXPECT_GE(g, 0x20) << b << " in " << cs;
            EXPECT_FALSE(g >= 0x7F && g < 0xA0) << b << " in " << cs;
        }
    }
    EXPECT_EQ(BytesToWcharsCustom("a\x80", ASCII_CHARSET_CP866), L"a\u0410");
}

TEST(CstringEscape, EscapesWhatIsNotPrintable)
{
    struct Case {
        std::string bytes;
        unsigned options;
        std::string escaped;
    };
    // The result includes the surrounding quotes, so empty input gives a pair of quotes and not an
    // empty string. Keeping quotes leaves only the inner quote unescaped.
    const Case cases[] = {
        {"plain text", 0, "\"plain text\""},
        {"a\\b\"c", 0, "\"a\\\\b\\\"c\""},
        {"a\"c", CSTRING_ESCAPE_KEEP_QUOTES, "\"a\"c\""},
        {"\n\r\t", 0, "\"\\n\\r\\t\""},
        // No \0, \a, \b, \f or \v: a Yara rule cannot read them.
        {std::string("\0\a\b\f\v", 5), 0, "\"\\x00\\x07\\x08\\x0C\\x0B\""},
        {"\x7F\x80\xFF", 0, "\"\\x7F\\x80\\xFF\""},
        {"", 0, "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(::CstringEscape(c.bytes, c.options), c.escaped);
    EXPECT_EQ(::CstringEscape(nullptr, 5), "\"\"");
}

TEST(TextHelpers, ContainsNoCase)
{
    EXPECT_TRUE(ContainsNoCase(L"Section .RODATA", L".rodata"));
    EXPECT_TRUE(ContainsNoCase(L"Section .RODATA", std::string_view(".ro")));
    // An empty needle is found in any text, even an empty one.
    EXPECT_TRUE(ContainsNoCase(L"anything", L""));
    EXPECT_TRUE(ContainsNoCase(L"", L""));
    EXPECT_FALSE(ContainsNoCase(L"ab", L"abc"));
    EXPECT_FALSE(ContainsNoCase(L".got", L".gotx"));
    EXPECT_TRUE(ContainsNoCase(std::string_view("KERNEL32.dll"), std::string_view("kernel32")));
    // Latin-1, Greek and Cyrillic fold whatever the locale.
    EXPECT_TRUE(ContainsNoCase(L"CAF\u00C9", L"caf\u00E9"));
    EXPECT_TRUE(ContainsNoCase(L"\u041F\u0420\u0418\u0412\u0415\u0422 \u043C\u0438\u0440", L"\u043F\u0440\u0438\u0432\u0435\u0442"));
    // The two letters fold by different distances, 0x50 for U+0401 and 0x20 for U+0416, so adding
    // one constant to every capital would fail here.
    EXPECT_TRUE(ContainsNoCase(L"\u0401\u0436", L"\u0451\u0416"));
    EXPECT_TRUE(ContainsNoCase(L"\u03A9MEGA", L"\u03C9mega"));
    // The multiplication and division signs lie 0x20 apart, just like the Latin-1 letter pairs
    // around them, but they are not two cases of one letter.
    EXPECT_FALSE(ContainsNoCase(L"\u00D7", L"\u00F7"));
    const NoCaseMatcher matcher(L"Ab");
    EXPECT_TRUE(matcher.In(L"xaB"));
    EXPECT_FALSE(matcher.In(L"a"));
    EXPECT_TRUE(NoCaseMatcher(L"").In(L""));
}

TEST(TextHelpers, Paths)
{
    EXPECT_EQ(PathExtractFilename(L"/tmp/dir/a.bin"), L"a.bin");
    EXPECT_EQ(PathExtractFilename(L"C:\\dir\\a.bin"), L"a.bin");
    EXPECT_EQ(PathExtractFilename(L"a.bin"), L"a.bin");
    // A path that ends in a separator has an empty file name; the last folder is not taken
    // instead.
    EXPECT_EQ(PathExtractFilename(L"/tmp/dir/"), L"");
    EXPECT_EQ(PathExtractParent(L"/tmp/dir/a.bin", L'/'), L"/tmp/dir");
    // The parent of a file in the root keeps its slash, since an empty result already means that
    // the path has no folder.
    EXPECT_EQ(PathExtractParent(L"/a.bin", L'/'), L"/");
    EXPECT_EQ(PathExtractParent(L"a.bin", L'/'), L"");

    const std::wstring name = L"/tmp/\u00E9t\u00E9/\U0001F600.bin";
    EXPECT_EQ(path2wstring(wstring2path(name)), name);
    EXPECT_EQ(wstring2path(name).native(), "/tmp/\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80.bin");
    // A file name that is not UTF-8 still converts.
    EXPECT_EQ(path2wstring(std::filesystem::path("/tmp/a\xFF")), L"/tmp/a\uFFFD");
}

TEST(TextHelpers, CsvEscape)
{
    EXPECT_EQ(CsvEscape(L"plain"), L"plain");
    EXPECT_EQ(CsvEscape(L""), L"");
    EXPECT_EQ(CsvEscape(L"a,b"), L"\"a,b\"");
    // Inner quotes are doubled and the field is then wrapped: say "hi" becomes "say ""hi""".
    EXPECT_EQ(CsvEscape(L"say \"hi\""), L"\"say \"\"hi\"\"\"");
    EXPECT_EQ(CsvEscape(L"two\nlines"), L"\"two\nlines\"");
    EXPECT_EQ(CsvEscape(L" padded"), L"\" padded\"");
    EXPECT_EQ(CsvEscape(L"a\rb"), L"\"a\rb\"");
    // Text a spreadsheet would run as a formula stays text: quoted, behind
    // an apostrophe, whatever else it holds.
    struct {
        const wchar_t* text;
        const wchar_t* field;
    } formulas[] = {
        {L"=cmd|'/C calc'!A0", L"\"'=cmd|'/C calc'!A0\""},
        {L"+1", L"\"'+1\""},
        {L"-2+3", L"\"'-2+3\""},
        {L"@SUM(A1)", L"\"'@SUM(A1)\""},
        {L"\tx", L"\"'\tx\""},
        {L"\rx", L"\"'\rx\""},
        {L"=\"a\",b", L"\"'=\"\"a\"\",b\""},
        {L"=", L"\"'=\""},
        {L"a=b", L"a=b"},
        {L"x-1", L"x-1"},
    };
    for (const auto& c : formulas)
        EXPECT_EQ(CsvEscape(c.text), c.field) << c.text;
}

TEST(TextHelpers, TextInCharset)
{
    // The literal is split after \x01 because the 'e' that follows is a hex digit.
    const std::wstring text = L"a\tb\nc\rd\x01" L"e\x7F\u00e9\u0416";
    // Decoded: unchanged.
    EXPECT_EQ(TextInCharset(text, ASCII_CHARSET_DECODED), text);
    // The sets keep tab, line feed and carriage return and the decoded
    // characters; control codes get the set's glyph; "Ascii" dots the rest.
    EXPECT_EQ(TextInCharset(text, ASCII_CHARSET_ASCII), L"a\tb\nc\rd.e...");
    EXPECT_EQ(TextInCharset(text, ASCII_CHARSET_CP437),
              std::wstring(L"a\tb\nc\rd") + ByteToWcharCustom(1, ASCII_CHARSET_CP437) + L"e" +
                  ByteToWcharCustom(0x7F, ASCII_CHARSET_CP437) + L"\u00e9\u0416");
    EXPECT_EQ(TextInCharset(L"caf\u00e9", ASCII_CHARSET_CP1252), L"caf\u00e9");
}

TEST(TextHelpers, TruncatedString)
{
    EXPECT_EQ(TruncatedString(L"short", 5, L".."), L"short");
    // The limit counts the kept characters only and the suffix comes on top, so a limit of 4 gives
    // six characters here. Text that fits gets no suffix, which also covers empty text with a
    // limit of 0.
    EXPECT_EQ(TruncatedString(L"longer text", 4, L".."), L"long..");
    EXPECT_EQ(TruncatedString(L"abc", 0, L".."), L"..");
    EXPECT_EQ(TruncatedString(L"", 0, L".."), L"");
}

} // namespace

// The Unicode classes answer the same under the plain "C" locale, where the
// library's own calls know no letter beyond ASCII, as under a UTF-8 one.
TEST(UnicodeClasses, DoNotFollowTheProcessLocale)
{
    struct Case {
        wchar_t c;
        bool alpha, upper, space;
        wchar_t lower;
    };
    // A character without a lower-case partner maps to itself. The capitals lie at unlike
    // distances from their small letters: 0x20 for U+00C9, 0x30 for U+0531 and 0x1C60 for U+10A0.
    const Case cases[] = {
        {L'a', true, false, false, L'a'},
        {L'Q', true, true, false, L'q'},
        {L'7', false, false, false, L'7'},
        {L'\u00C9', true, true, false, L'\u00E9'},  // É
        {L'\u0531', true, true, false, L'\u0561'},  // Armenian capital ayb
        {L'\u10A0', true, true, false, L'\u2D00'},  // Georgian capital an
        {L'\u4E2D', true, false, false, L'\u4E2D'}, // a CJK ideograph
        {L'\u3000', false, false, true, L'\u3000'}, // ideographic space
        {L'\u20AC', false, false, false, L'\u20AC'}, // euro sign
    };
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    for (const char* locale : {"C", "C.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(locale) + " U+" + std::to_string(static_cast<unsigned>(k.c)));
            EXPECT_EQ(zefra::UnicodeIsAlpha(k.c), k.alpha);
            EXPECT_EQ(zefra::UnicodeIsUpper(k.c), k.upper);
            EXPECT_EQ(zefra::UnicodeIsSpace(k.c), k.space);
            EXPECT_EQ(zefra::UnicodeLower(k.c), k.lower);
        }
    }
    // The library's own answer does follow it, which is why the engine
    // does not ask it.
    std::setlocale(LC_CTYPE, "C");
    EXPECT_FALSE(std::iswalpha(L'\u00C9'));
    // The locale belongs to the whole process, so tests that run after this one would otherwise
    // inherit "C".
    std::setlocale(LC_CTYPE, before.c_str());
}

} // namespace text_test
