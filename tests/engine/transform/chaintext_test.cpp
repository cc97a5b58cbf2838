// The text form of transform chains: what Serialize writes reads back as the
// same chain, and anything else is refused with a reason.
#include "engine/transform/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace chaintext_test {

namespace {

using zefra::TransformChain;
using zefra::TransformValue;
using Bytes = std::vector<std::uint8_t>;

TEST(TransformChainText, EveryValueKindRoundTrips)
{
    TransformChain chain;
    chain.Add("xor", {Bytes{}, Bytes{0x00, 0x7f, 0x80, 0xff}, true, false});
    chain.Add("numbers", {std::int64_t{0}, std::int64_t{-3}, std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max(), 1.5f, -0.0f, 0.1f, 3.4028235e38f,
                          1.4e-45f /* the smallest subnormal */, 16777217.0f});
    chain.Add("text", {std::wstring(), std::wstring(L"caf\u00e9 \u65e5\u672c \U0001F600"),
                       std::wstring(L"quote \" backslash \\ slash / tab\t newline\n nul") + L'\0' + L"\x01\x1f"},
              true);
    chain.Add("", {std::int64_t{7}}); // a switched-off step of a preview
    chain.Add("b\u00e4se64", {});

    const std::string text = chain.Serialize();
    const TransformChain back = TransformChain::Deserialize(text);
    EXPECT_EQ(back, chain) << text;
    ASSERT_EQ(back.GetLinks().size(), 5u);
    EXPECT_TRUE(back.GetLinks()[2].disabled);
    EXPECT_FALSE(back.GetLinks()[3].IsEnabled());
    // Floats come back bit for bit (the comparison above takes -0 for 0).
    EXPECT_TRUE(std::signbit(std::get<float>(back.GetLinks()[1].values[5])));
    // The writer's own form: ASCII controls escaped, other text as UTF-8.
    EXPECT_NE(text.find("\"bytes\": \"007f80ff\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"disabled\": true"), std::string::npos) << text;
    EXPECT_NE(text.find("caf\xc3\xa9"), std::string::npos) << text;
    EXPECT_NE(text.find("\\u0000"), std::string::npos) << text;
    EXPECT_EQ(TransformChain::Deserialize(TransformChain().Serialize()), TransformChain());
}

TEST(TransformChainText, ReadsWhatOtherWritersMayWrite)
{
    const TransformChain chain = TransformChain::Deserialize(
        " {\n\t\"links\" : [ {\"values\": [{\"text\": \"\\u00e9\\ud83d\\ude00\\/\"}, {\"float\": 2},"
        " {\"float\": -1.25E+2}], \"disabled\": false, \"name\": \"a\"} ], \"version\": 1 }\r\n");
    ASSERT_EQ(chain.GetLinks().size(), 1u);
    const auto& link = chain.GetLinks()[0];
    EXPECT_EQ(link.name, "a");
    EXPECT_FALSE(link.disabled);
    ASSERT_EQ(link.values.size(), 3u);
    EXPECT_EQ(std::get<std::wstring>(link.values[0]), L"\u00e9\U0001F600/");
    EXPECT_EQ(std::get<float>(link.values[1]), 2.0f);
    EXPECT_EQ(std::get<float>(link.values[2]), -125.0f);
}

TEST(TransformChainText, TextsThatCannotBeWrittenAreRefused)
{
    const std::vector<TransformValue> values[] = {
        {std::wstring(1, static_cast<wchar_t>(0xD800))},           // a lone high surrogate
        {std::wstring(L"a") + static_cast<wchar_t>(0xDFFF)},       // a lone low surrogate
        {std::wstring(1, static_cast<wchar_t>(0x110000))},         // beyond Unicode
        {std::numeric_limits<float>::infinity()},
        {std::numeric_limits<float>::quiet_NaN()},
    };
    for (const auto& value : values) {
        TransformChain chain;
        chain.Add("x", value);
        EXPECT_THROW(chain.Serialize(), std::runtime_error) << value.front().index();
    }
    TransformChain badName;
    badName.Add("\xff\xfe", {});
    EXPECT_THROW(badName.Serialize(), std::runtime_error);
}

TEST(TransformChainText, MalformedTextsAreRefused)
{
    const std::string link = R"({"name": "a", "values": [)";
    const auto chain = [&](const std::string& values) {
        return R"({"version": 1, "links": [)" + link + values + "]}]}";
    };
    const std::string cases[] = {
        "",
        "   ",
        "[]",
        "null",
        R"({"version": 1, "links": []} x)",                   // trailing garbage
        R"({"version": 1, "links": []}})",
        R"({"version": 1, "links": [],})",                    // trailing comma
        R"({"version": 1, "links": [)",                       // truncated
        R"({"version": 1 "links": []})",                      // missing comma
        R"({"version": 2, "links": []})",                     // unknown version
        R"({"version": 1.0, "links": []})",
        R"({"version": "1", "links": []})",
        R"({"links": []})",
        R"({"version": 1})",
        R"({"version": 1, "links": {}})",
        R"({"version": 1, "links": [], "extra": 0})",         // unknown key
        R"({"version": 1, "version": 1, "links": []})",       // duplicate key
        R"({'version': 1, "links": []})",
        R"({"version": 01, "links": []})",                    // leading zero
        R"({"version": +1, "links": []})",
        R"({"version": 1, "links": [{"values": []}]})",       // a link without name
        R"({"version": 1, "links": [{"name": 3, "values": []}]})",
        R"({"version": 1, "links": [{"name": "a"}]})",
        R"({"version": 1, "links": [{"name": "a", "values": [], "disabled": 1}]})",
        R"({"version": 1, "links": [{"name": "a", "values": [], "on": true}]})",
        chain(R"({"colour": 1})"),                            // unknown value kind
        chain(R"({})"),
        chain(R"({"int": 1, "bool": true})"),
        chain(R"(1)"),
        chain(R"({"bool": 1})"),
        chain(R"({"int": 1.5})"),
        chain(R"({"int": 1e3})"),
        chain(R"({"int": 9223372036854775808})"),             // does not fit 64 bits
        chain(R"({"int": -9223372036854775809})"),
        chain(R"({"int": "1"})"),
        chain(R"({"float": 1e39})"),                          // does not fit a float
        chain(R"({"float": 1.})"),
        chain(R"({"float": .5})"),
        chain(R"({"float": NaN})"),
        chain(R"({"bytes": "abc"})"),                         // odd hex digits
        chain(R"({"bytes": "0g"})"),
        chain(R"({"bytes": "FF"})"),                          // not lower case
        chain(R"({"bytes": 12})"),
        chain(R"({"text": 12})"),
        chain(R"({"text": "\ud800"})"),                       // lone surrogates
        chain(R"({"text": "\udc00\ud800"})"),
        chain(R"({"text": "\ud800\u0041"})"),
        chain(R"({"text": "\u12"})"),
        chain(R"({"text": "\x41"})"),                         // unknown escape
        chain("{\"text\": \"a\nb\"}"),                        // raw control character
        chain("{\"text\": \"\xff\"}"),                        // not UTF-8
        chain("{\"text\": \"\xc0\xaf\"}"),                    // overlong
        chain("{\"text\": \"\xed\xa0\x80\"}"),                // an encoded surrogate
        chain("{\"text\": \"\xe6\x97\"}"),                    // truncated sequence
        chain(R"({"text": "open)"),
        std::string(R"({"version": 1, "links": [)") + std::string(100, '[') + std::string(100, ']') + "]}",
        std::string(100000, '['),                              // deep nesting
    };
    for (const auto& text : cases)
        EXPECT_THROW(TransformChain::Deserialize(text), std::runtime_error) << text;
}

// A chain text holds at most kMaxLinks links: one from a template file with
// a thousand steps is refused, saying why, rather than built.
TEST(TransformChainText, ChainsLongerThanTheLimitAreRefused)
{
    const auto chainOf = [](std::size_t links) {
        TransformChain chain;
        for (std::size_t i = 0; i < links; ++i)
            chain.Add("reverse", {});
        return chain;
    };
    const TransformChain longest = chainOf(TransformChain::kMaxLinks);
    EXPECT_EQ(TransformChain::Deserialize(longest.Serialize()), longest);
    for (const std::size_t links : {TransformChain::kMaxLinks + 1, std::size_t{1000}}) {
        try {
            TransformChain::Deserialize(chainOf(links).Serialize());
            ADD_FAILURE() << links << " links were read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(links) + " links, more than the 64"), std::string::npos)
                << e.what();
        }
    }
}

} // namespace

} // namespace chaintext_test
