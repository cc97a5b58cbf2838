/*
 * Checks the helpers that turn bytes and numbers into text and back, along with those for the
 * clipboard and the keyboard focus. Most tests compare one call with a literal result, while the
 * charset test sends every byte value through its glyph and back again. The focus and clipboard
 * tests need a running GUI, and the clipboard ones replace whatever the clipboard held.
 */
#include "engine/core/text.h"
#include "gui/toolkit/format.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>

namespace format_test {

namespace {

namespace fs = std::filesystem;

TEST(Formatting, HumanSize)
{
    // Zero has no unit, sizes below 1024 are whole bytes, and larger ones get one decimal.
    EXPECT_EQ(FormatHumanSize(0), "0");
    EXPECT_EQ(FormatHumanSize(1023), "1023 B");
    EXPECT_EQ(FormatHumanSize(1024), "1.0 KiB");
    EXPECT_EQ(FormatHumanSize(1536), "1.5 KiB");
    // The unit is chosen before rounding: 1048575 / 1024 is 1023.999, which prints as 1024.0 KiB
    // and does not move up to MiB.
    EXPECT_EQ(FormatHumanSize(1048575), "1024.0 KiB");
    // TiB is the largest unit, so 2^50 stays at 1024 of them.
    EXPECT_EQ(FormatHumanSize(1ull << 50), "1024.0 TiB");
}

TEST(Formatting, BytesToUtf16Text)
{
    auto text = [](std::initializer_list<std::uint8_t> bytes) {
        const std::vector<std::uint8_t> v(bytes);
        return BytesToUtf16Text(v.data(), v.size());
    };
    // A null pointer is reported whatever the size says, whereas a valid pointer with size 0, at
    // the end of this test, gives an empty text.
    EXPECT_EQ(BytesToUtf16Text(nullptr, 3), "error!");
    EXPECT_EQ(text({'A', 'B'}), "AB");
    // Zero bytes in the odd places make this UTF-16, low byte first, so it reads like the plain
    // bytes above. Input that fits neither form falls back to a hex dump in braces.
    EXPECT_EQ(text({'A', 0, 'B', 0}), "AB");
    EXPECT_EQ(text({'A', 0, 0x80}), "{ 41 00 80 }");
    EXPECT_EQ(text({0}), "{ 00 }");
    EXPECT_EQ(text({'\r'}), "\r");
    EXPECT_EQ(text({0x4D, 0x5A, 0x90}), "{ 4D 5A 90 }");
    const std::uint8_t empty = 0;
    EXPECT_EQ(BytesToUtf16Text(&empty, 0), "");
}

TEST(Formatting, IntegerFormat)
{
    // The arguments are, in order, hexadecimal, unsigned, a size index and zero padding. In
    // hexadecimal the unsigned flag changes nothing, as the first two lines show.
    EXPECT_STREQ(GetIntegerFormat(1, 0, 3, 1), "0x%08x");
    EXPECT_STREQ(GetIntegerFormat(1, 1, 3, 1), "0x%08x");
    // The padded width covers the widest value: 2^64 - 1 has 20 decimal digits.
    EXPECT_STREQ(GetIntegerFormat(0, 1, 5, 1), "%020llu");
    EXPECT_STREQ(GetIntegerFormat(0, 0, 0, 0), "%hhd");
    EXPECT_STREQ(GetIntegerFormat(0, 0, 4, 1), "%015lld");
    EXPECT_STREQ(GetIntegerFormat(0, 1, 1, 0), "%hu");
    EXPECT_STREQ(GetIntegerFormat(1, 0, 1, 1), "0x%04hx");
    EXPECT_STREQ(GetIntegerFormat(1, 0, 5, 0), "0x%llx");
}

TEST(Formatting, GlyphsAndDigits)
{
    EXPECT_EQ(GetCharsetGlyphs('A', 0), "A");
    EXPECT_EQ(GetCharsetGlyphs(0xDB, 1), wxString(wxUniChar(0x2588))); // full block in CP437
    EXPECT_EQ(GetCharsetGlyphs(1).size(), 256u);
    // One character per byte is a rule other code here leans on: the round trip in
    // CharactersBackToBytes looks only at the first character of a glyph.
    for (unsigned set = 0; set < 5; ++set)
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(GetCharsetGlyphs(std::uint8_t(b), set).length(), 1u) << set << " " << b;
    // Zero lies apart from the other digits in Unicode. Digits 1 to 9 run on from 0x2776, so 9 is
    // 0x2776 + 8 = 0x277E, and 10 has no glyph.
    EXPECT_EQ(GetDigitString(0), wxString(wxUniChar(0x24FF)));
    EXPECT_EQ(GetDigitString(1), wxString(wxUniChar(0x2776)));
    EXPECT_EQ(GetDigitString(9), wxString(wxUniChar(0x277E)));
    EXPECT_EQ(GetDigitString(10), "");
}

TEST(Formatting, ReadTextFile)
{
    const fs::path path = fs::temp_directory_path() / "quorix-readtext.txt";
    // Binary mode keeps the "\r\n" as written, and the temporary stream is closed at the end of
    // the statement, before the file is read. Reading turns it into "\n" and ends the last line
    // with one.
    std::ofstream(path, std::ios::binary) << "a\r\nb";
    EXPECT_EQ(ReadTextFile(path.string()), "a\nb\n");
    std::ofstream(path, std::ios::binary) << "";
    EXPECT_EQ(ReadTextFile(path.string()), "");
    fs::remove(path);
    // A missing file reads like an empty one, so a caller cannot tell them apart by the result.
    EXPECT_EQ(ReadTextFile(path.string()), "");
}

TEST(Formatting, FocusWithin)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "focus");
    auto* outer = new wxPanel(frame);
    auto* inner = new wxPanel(outer);
    auto* text = new wxTextCtrl(inner, wxID_ANY);
    auto* other = new wxTextCtrl(frame, wxID_ANY, "", wxPoint(0, 100));
    frame->Show();
    ASSERT_TRUE(guitest::WaitFor([&] { return frame->IsShownOnScreen(); }));
    frame->Raise();
    text->SetFocus();
    ASSERT_TRUE(guitest::WaitFor([&] { return text->HasFocus(); }));
    // The focus sits two levels below outer, so the whole chain of parents counts and not just the
    // direct one.
    EXPECT_TRUE(HasFocusWithin(outer));
    EXPECT_FALSE(HasFocusWithin(other));
    EXPECT_FALSE(HasFocusWithin(nullptr));
    frame->Destroy();
    guitest::Flush();
}

TEST(Clipboard, BytesAndText)
{
    const std::uint8_t bytes[] = {0x4D, 0x5A, 0x90};
    // One copy offers two formats at once, hex digits as text and the untouched bytes, and both
    // are read back below.
    CopyBytesAsText(bytes, 3, 1);
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject text;
    EXPECT_TRUE(wxTheClipboard->GetData(text));
    EXPECT_EQ(text.GetText(), "4D5A90");
    wxCustomDataObject raw(wxDataFormat("application/octet-stream"));
    ASSERT_TRUE(wxTheClipboard->GetData(raw));
    ASSERT_EQ(raw.GetSize(), 3u);
    EXPECT_EQ(memcmp(raw.GetData(), bytes, 3), 0);
    // The clipboard has to be closed here, or opening it again after the next copy would fail.
    wxTheClipboard->Close();

    CopyTextToClipboard("hello");
    ASSERT_TRUE(wxTheClipboard->Open());
    EXPECT_TRUE(wxTheClipboard->GetData(text));
    EXPECT_EQ(text.GetText(), "hello");
    wxTheClipboard->Close();
}

// The text forms of a block: unknown half-bytes as '?', high bytes as their
// glyph; a block of several MiB comes out whole (they are built in one pass).
TEST(Clipboard, TextFormsOfBytes)
{
    const std::uint8_t bytes[] = {0x8B, 0x45, 0x41, 0xE9};
    // Bit 0 marks the low half-byte as known and bit 1 the high one: 0x8B with 1 gives "?B", 0x45
    // with 2 gives "4?", 0 hides both halves and 3 shows both.
    const std::uint8_t mask[] = {1, 2, 0, 3};
    EXPECT_EQ(BytesToHexText(bytes, 4), "8B4541E9");
    EXPECT_EQ(BytesToHexText(bytes, 4, mask), "?B4???E9");
    EXPECT_EQ(BytesToHexText(bytes, 0), "");
    const wxString chars = BytesToCharsetText(bytes + 2, 2, 1);
    ASSERT_EQ(chars.length(), 2u);
    EXPECT_EQ(chars[0], 'A');
    EXPECT_EQ(wchar_t(chars[1].GetValue()), ByteToWcharCustom(0xE9, ASCII_CHARSET_CP437));

    std::vector<std::uint8_t> big(8 << 20);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = std::uint8_t(i * 31);
    const wxString hex = BytesToHexText(big.data(), big.size());
    ASSERT_EQ(hex.length(), 2 * big.size());
    // Byte i takes the two characters from 2 * i on; here 1000001 * 31 ends in 0xDF, so the text
    // is "DF".
    EXPECT_EQ(hex.Mid(2 * 1000001, 2), wxString::Format("%02X", big[1000001]));
    EXPECT_EQ(hex.Right(2), wxString::Format("%02X", big.back()));
}

// Typed and pasted characters go back to bytes through the glyphs shown:
// ASCII as itself, any other character as the byte showing it in the
// charset, none when no byte shows it. Every glyph shown maps back to a byte
// of the same glyph, and copied text comes back as the same bytes wherever
// the charset shows every high byte apart.
TEST(Charset, CharactersBackToBytes)
{
    struct Case
    {
        unsigned charset;
        wchar_t character;
        // An int, so that -1 can stand for a character no byte shows.
        int byte;
    };
    // The same character depends on the charset: U+00E9 is 0x82 in charset 1, 0xE9 in 4 and absent
    // from 0. Charset 9 is outside the range and finds nothing.
    const Case cases[] = {
        {1, L'A', 0x41},   {0, L'A', 0x41},   {1, L'.', 0x2E},    {1, L'\u00E9', 0x82}, {4, L'\u00E9', 0xE9},
        {1, L'\u263A', 0x01}, {1, L'\u20AC', -1}, {4, L'\u20AC', 0x80}, {0, L'\u00E9', -1},   {9, L'\u00E9', -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CharsetByte(wxUniChar(wxUint32(c.character)), c.charset), c.byte)
            << "charset " << c.charset << " U+" << std::hex << unsigned(c.character);

    std::vector<std::uint8_t> all(256);
    for (unsigned b = 0; b < 256; ++b)
        all[b] = std::uint8_t(b);
    for (unsigned charset = 0; charset < 5; ++charset) {
        for (unsigned b = 0; b < 256; ++b) {
            const wxString& glyph = GetCharsetGlyphs(std::uint8_t(b), charset);
            const int back = CharsetByte(glyph[0], charset);
            ASSERT_GE(back, 0) << "charset " << charset << " byte " << b;
            // Glyphs are compared and not bytes, because several bytes may share a glyph and the
            // one found need not be b.
            EXPECT_EQ(GetCharsetGlyphs(std::uint8_t(back), charset), glyph) << "charset " << charset << " byte " << b;
        }
        std::vector<std::uint8_t> bytes;
        wxString bad;
        const bool converted = CharsetTextToBytes(BytesToCharsetText(all.data(), all.size(), charset), charset, bytes, &bad);
        // An exact round trip is asked only of these charsets; for 0 and 4 the outcome is left
        // unchecked.
        if (charset == 1 || charset == 2 || charset == 3) {
            EXPECT_TRUE(converted) << charset;
            EXPECT_EQ(bytes, all) << "charset " << charset;
        }
    }
    std::vector<std::uint8_t> bytes;
    wxString bad;
    // The euro sign has no byte in charset 1, so the conversion fails and names it. The literal is
    // split because "c" would otherwise be read as another digit of the hex escape.
    EXPECT_FALSE(CharsetTextToBytes(wxString::FromUTF8("ab\xE2\x82\xAC" "c"), 1, bytes, &bad));
    EXPECT_EQ(bad, wxString::FromUTF8("\xE2\x82\xAC"));
}

} // namespace

} // namespace format_test
