// The texts of the Yara patterns: hexadecimal tokens with masked
// half-bytes, escaped text strings, string patterns in their encoding and
// comment lines from hostile names; and, for each value built from hostile
// bytes and names, that Debian's yara compiles the rule it goes into and
// matches it on its bytes.
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "engine/signatures/yaratext.h"
#include "tests/support/commandoutput.h"
#include "tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace yaratext_test {

namespace yara = zefra::yara;

namespace {

namespace fs = std::filesystem;

using testsupport::WriteFile;

// A folder of its own for the rule and data files of one test.
class TempFolder : public testsupport::TempFolder
{
public:
    TempFolder() : testsupport::TempFolder("quorix-yara") {}
};

// The rule "probe" with the pattern (as the rule view writes it: the
// pattern lines in its "strings:" section) compiled and run by yara over
// `data`; yara's output, "probe <data path>" when it matched.
std::string RunProbe(const TempFolder& folder, const yara::Pattern& pattern, const std::string& data)
{
    std::string rule = "rule probe\n{\n    strings:\n";
    for (const std::string& line : yara::PatternLines(pattern.value, pattern.comments, "        "))
        rule += line + "\n";
    rule += "    condition:\n        all of them\n}\n";
    const fs::path rulePath = folder.Path() / "probe.yar";
    const fs::path dataPath = folder.Path() / "data.bin";
    WriteFile(rulePath, rule);
    WriteFile(dataPath, data);
    return RunCommand("yara -w '" + rulePath.string() + "' '" + dataPath.string() + "' 2>&1");
}

std::string ExpectedMatch(const TempFolder& folder)
{
    return "probe " + (folder.Path() / "data.bin").string() + "\n";
}

std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += char(v);
    return out;
}

} // namespace

// Tokens of bytes under each keep value; bytes outside the mask's bounds
// are kept whole; without a mask every byte is.
TEST(YaraText, HexTokensFollowTheSelectionsMask)
{
    const std::uint8_t bytes[] = {0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10};
    EXPECT_EQ(yara::HexTokens(bytes, 6, 0x1000, nullptr), "558BEC83EC10");
    EXPECT_EQ(yara::HexPattern(yara::HexTokens(bytes, 6, 0x1000, nullptr)), "{ 558BEC83EC10 }");

    zefra::SelectedRange range(0x1000, 0x1006);
    range.SetMask(0x1001, 0x1002, zefra::MASK_HIGH);
    range.SetMask(0x1002, 0x1003, zefra::MASK_LOW);
    range.SetMask(0x1003, 0x1004, zefra::MASK_EXCLUDED);
    EXPECT_EQ(yara::HexTokens(bytes, 6, 0x1000, &range), "558??C??EC10");
    // Bytes before and after the mask's bounds.
    EXPECT_EQ(yara::HexTokens(bytes, 6, 0xFFE, &range), "558BEC8??C??");
}

// Every byte value escapes to what yara reads back as that byte.
TEST(YaraText, TextStringsEscapeOnlyWhatYaraKnows)
{
    EXPECT_EQ(yara::TextString(reinterpret_cast<const std::uint8_t*>("a\"b\\c\n\r\t"), 8),
              "\"a\\\"b\\\\c\\n\\r\\t\"");
    const std::uint8_t odd[] = {0x00, 0x07, 0x7F, 0xFF, 'z'};
    EXPECT_EQ(yara::TextString(odd, 5), "\"\\x00\\x07\\x7F\\xFFz\"");
    EXPECT_EQ(yara::TextString(odd, 0), "\"\"");
}

// A UTF-16 string is one byte per character plus " wide", a UTF-8 one its
// UTF-8 bytes; a character that does not fit a byte is refused.
TEST(YaraText, StringPatternsKeepTheStringsEncoding)
{
    struct Case {
        const wchar_t* text;
        zefra::String::Codec codec;
        const char* value; // null: refused
    };
    const Case cases[] = {
        {L"kernel32.dll", zefra::String::ASCII, "\"kernel32.dll\""},
        {L"caf\u00e9", zefra::String::UTF16, "\"caf\\xE9\" wide"},
        {L"caf\u00e9", zefra::String::UTF8, "\"caf\\xC3\\xA9\""},
        {L"caf\u00e9", zefra::String::ASCII, "\"caf\\xE9\""},
        {L"\u0416uk", zefra::String::UTF16, nullptr},
        {L"\u0416uk", zefra::String::ASCII, nullptr},
        {L"\u0416uk", zefra::String::UTF8, "\"\\xD0\\x96uk\""},
        {L"say \"hi\"\n", zefra::String::UTF16, "\"say \\\"hi\\\"\\n\" wide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.codec);
        const auto value = yara::StringPattern(c.text, c.codec);
        if (!c.value)
            EXPECT_FALSE(value);
        else
            EXPECT_EQ(value.value_or("(refused)"), c.value);
    }
}

TEST(YaraText, CommentLinesOfNamesAndInstructions)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* comment;
    };
    const Case cases[] = {
        {L"main", L"main"},
        {L"a*/b", L"a* /b"},
        {L"*/*/", L"* /* /"},
        {L"x*\r\n/ rule y", L"x* / rule y"},
        {L"tab\there\x1b[0m\x7f\x85", L"tabhere[0m"},
        {L"line\u2028sep", L"linesep"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(yara::CommentText(c.name), c.comment);

    // A 2-byte instruction: its 4 token characters, 20 spaces, " | ".
    EXPECT_EQ(yara::InstructionComment("8BEC", L"mov ebp, esp"), L"8BEC                     | mov ebp, esp");
    EXPECT_EQ(yara::InstructionComment("0123456789ABCDEF0123456789", L"x"), L"0123456789ABCDEF0123456789 | x");

    // One comment trails the pattern; several come before it as a block.
    EXPECT_EQ(yara::PatternLines("{ 55 }", {L"55 | push ebp"}, "  "),
              std::vector<std::string>{"  $ = { 55 }    // 55 | push ebp"});
    EXPECT_EQ(yara::PatternLines("{ 55 8BEC }", {L"a", L"b*/"}, ""),
              (std::vector<std::string>{"/*", " * a", " * b* /", "*/", "$ = { 55 8BEC }"}));
    EXPECT_EQ(yara::PatternLines("\"x\"", {}, ""), std::vector<std::string>{"$ = \"x\""});
}

// Each value, from hostile bytes, strings and names, compiles in a rule and
// matches its own bytes; no name adds a rule or a condition of its own.
TEST(YaraText, HostileValuesCompileAndMatchTheirBytes)
{
    ASSERT_FALSE(RunCommand("command -v yara").empty()) << "the yara program is not installed";
    TempFolder folder;
    const std::vector<std::wstring> hostile = {
        L"evil */ rule injected { condition: true } /*",
        L"two\nlines } rule injected2 { condition: true",
        L"\r// \u2028 \"quoted\" \\ back*\x01/slash",
    };
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += char(b);

    struct Case {
        const char* what;
        yara::Pattern pattern;
        std::string data;
    };
    std::vector<Case> cases;
    cases.push_back({"all bytes as text",
                     {yara::TextString(reinterpret_cast<const std::uint8_t*>(every.data()), every.size()),
                      {hostile[0]}, 256},
                     "xx" + every + "yy"});
    cases.push_back({"all bytes as hex", {yara::HexPattern(yara::HexTokens(
                                              reinterpret_cast<const std::uint8_t*>(every.data()), 256, 0, nullptr)),
                                          hostile, 256},
                     every});
    {
        const std::string bytes = Bytes({0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10});
        zefra::SelectedRange range(0, 6);
        range.SetMask(1, 2, zefra::MASK_HIGH);
        range.SetMask(2, 3, zefra::MASK_LOW);
        range.SetMask(4, 6, zefra::MASK_EXCLUDED);
        const std::string tokens =
            yara::HexTokens(reinterpret_cast<const std::uint8_t*>(bytes.data()), 6, 0, &range);
        // The data differs from the bytes exactly in the masked halves.
        cases.push_back({"masked hex", {yara::HexPattern(tokens), {hostile[1]}, 6},
                         Bytes({0, 0x55, 0x81, 0x0C, 0x83, 0x12, 0x34, 0})});
    }
    for (const auto& [text, codec, data] : std::vector<std::tuple<std::wstring, zefra::String::Codec, std::string>>{
             {L"caf\u00e9 \"\\\n", zefra::String::UTF16, Bytes({'c', 0, 'a', 0, 'f', 0, 0xE9, 0, ' ', 0, '"', 0,
                                                                 '\\', 0, '\n', 0})},
             {L"caf\u00e9 \"\\\n", zefra::String::UTF8, "caf\xC3\xA9 \"\\\n"},
             {L"\x01\x7f\xff", zefra::String::ASCII, "\x01\x7f\xff"}}) {
        const auto value = yara::StringPattern(text, codec);
        ASSERT_TRUE(value);
        cases.push_back({"string", {*value, {hostile[2]}, 0}, "--" + data + "--"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(c.pattern.value);
        EXPECT_EQ(RunProbe(folder, c.pattern, c.data), ExpectedMatch(folder));
        // And it matches nothing else: the bytes changed, no rule matches.
        EXPECT_EQ(RunProbe(folder, c.pattern, std::string(c.data.size(), '\x5A')), "");
    }
}

} // namespace yaratext_test
