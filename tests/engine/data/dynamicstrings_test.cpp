// Strings that code builds, merged into a published strings component: the
// new component's list and index hold the file's strings and the built ones
// in their orders, the replaced built strings are gone, and the component it
// was made from does not change.
#include "engine/data/components.h"
#include "engine/zefra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dynamicstrings_test {

namespace {

using zefra::Address;
using zefra::String;
using zefra::Strings;

std::shared_ptr<zefra::Analysis> EmptyAnalysis()
{
    auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(16, 0), L"test.bin", L"");
    return std::make_shared<zefra::Analysis>(std::move(file), nullptr);
}

std::vector<std::wstring> ListTexts(const Strings& strings)
{
    std::vector<std::wstring> out;
    for (const auto& s : strings.GetStrings())
        out.push_back(s->GetText());
    return out;
}

std::vector<std::wstring> IndexTexts(const Strings& strings)
{
    std::vector<std::wstring> out;
    for (const auto& [start, note] : strings.GetIndex())
        out.push_back(dynamic_cast<const String&>(*note).GetText());
    return out;
}

// Highest score first, then by address and codec.
bool InListOrder(const Strings& strings)
{
    return std::is_sorted(strings.GetStrings().begin(), strings.GetStrings().end(), [](const auto& a, const auto& b) {
        if (a->score != b->score)
            return a->score > b->score;
        if (a->GetStart() != b->GetStart())
            return a->GetStart() < b->GetStart();
        return a->GetSubKind() < b->GetSubKind();
    });
}

std::vector<String> Built(std::initializer_list<std::pair<Address, const wchar_t*>> made)
{
    std::vector<String> out;
    for (const auto& [start, text] : made)
        out.emplace_back(start, std::wcslen(text), String::USER, String::ASCII, text);
    return out;
}

TEST(DynamicStrings, MergeIntoANewComponentAndReplaceTheBuiltOnes)
{
    auto analysis = EmptyAnalysis();
    // Two file strings at one start: the built string there comes after them
    // in the index, as it was added later. A long one holds 0x180.
    const auto file = Strings::FromList({String(0x100, 4, String::SCAN, String::ASCII, L"f100"),
                                         String(0x100, 6, String::SCAN, String::ASCII, L"f100b"),
                                         String(0x200, 3, String::SCAN, String::ASCII, L"f200"),
                                         String(0x80, 0x20000, String::SCAN, String::ASCII, L"flong")});
    const auto fileList = ListTexts(*file);
    const auto fileIndex = IndexTexts(*file);

    const auto once = file->WithCodeResults(
        Built({{0x300, L"http://example.com/a"}, {0x100, L"b100"}, {0x180, L"CreateRemoteThread"}}), true,
        [](Address a) { return a == 0x100 ? 2u : 0u; });
    EXPECT_TRUE(once->HasDynamicStrings());
    EXPECT_TRUE(InListOrder(*once));
    EXPECT_EQ(IndexTexts(*once), (std::vector<std::wstring>{L"flong", L"f100", L"f100b", L"b100",
                                                            L"CreateRemoteThread", L"f200", L"http://example.com/a"}));
    std::map<std::wstring, std::uint32_t> xrefs;
    for (const auto& s : once->GetStrings()) {
        xrefs[s->GetText()] = s->xrefCount;
        EXPECT_EQ(s->GetKind() == String::DYNAMIC, s->GetText()[0] != L'f') << s->GetText();
    }
    EXPECT_EQ(xrefs, (std::map<std::wstring, std::uint32_t>{{L"f100", 2}, {L"f100b", 2}, {L"b100", 2},
                                                            {L"f200", 0}, {L"flong", 0}, {L"CreateRemoteThread", 0},
                                                            {L"http://example.com/a", 0}}));
    // The index holds the counted copies the list holds, and walks back as
    // it walks forward; three strings start at 0x100, shared and added.
    for (const auto& [start, note] : once->GetIndex())
        EXPECT_EQ(dynamic_cast<const String&>(*note).xrefCount, xrefs[dynamic_cast<const String&>(*note).GetText()]);
    std::vector<std::wstring> backwards;
    for (auto it = once->GetIndex().end(); it != once->GetIndex().begin();)
        backwards.push_back(dynamic_cast<const String&>(*(--it)->second).GetText());
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, IndexTexts(*once));
    EXPECT_EQ(once->GetIndex().count(0x100), 3u);
    EXPECT_EQ(once->GetIndex().find(0x180)->second->GetSize(), 18u);
    EXPECT_EQ(once->GetIndex().find(0x181), once->GetIndex().end());
    // The file's entries are shared: the new index holds the three built
    // strings and the two whose count changed.
    EXPECT_EQ(file->GetIndex().OwnEntries(), 0u);
    EXPECT_EQ(once->GetIndex().OwnEntries(), 5u);
    const auto holding = once->FindContaining(0x181);
    ASSERT_NE(holding, once->GetIndex().end());
    EXPECT_EQ(dynamic_cast<const String&>(*holding->second).GetText(), L"CreateRemoteThread");

    // The next results replace the built strings, or add to them.
    struct Case {
        bool replace;
        std::vector<std::wstring> index;
    };
    const Case cases[] = {
        {true, {L"flong", L"f100", L"f100b", L"f200", L"b250"}},
        {false, {L"flong", L"f100", L"f100b", L"b100", L"CreateRemoteThread", L"f200", L"b250",
                 L"http://example.com/a"}},
    };
    for (const Case& c : cases) {
        const auto twice = once->WithCodeResults(Built({{0x250, L"b250"}}), c.replace, nullptr);
        EXPECT_EQ(IndexTexts(*twice), c.index) << c.replace;
        auto listed = ListTexts(*twice);
        std::sort(listed.begin(), listed.end());
        auto indexed = c.index;
        std::sort(indexed.begin(), indexed.end());
        EXPECT_EQ(listed, indexed) << c.replace;
        EXPECT_TRUE(InListOrder(*twice)) << c.replace;
    }

    // Nothing built: the same strings, the built ones dropped.
    const auto none = once->WithDynamicStrings({});
    EXPECT_FALSE(none->HasDynamicStrings());
    EXPECT_EQ(IndexTexts(*none), fileIndex);
    EXPECT_EQ(ListTexts(*none), fileList);
    // The components they were made from are as they were.
    EXPECT_EQ(IndexTexts(*file), fileIndex);
    EXPECT_EQ(ListTexts(*file), fileList);
    EXPECT_EQ(once->GetIndex().size(), 7u);
}

TEST(DynamicStrings, BuiltStringsAmongTheSharedOnesAreDroppedToo)
{
    // A set made by hand with a built string among the file's: replacing the
    // built strings leaves the file's, in a new array; adding keeps it.
    String built = *Strings::FromList({})->WithDynamicStrings(Built({{0x150, L"b150"}}))->GetStrings().front();
    const auto mixed = Strings::FromList({String(0x100, 4, String::SCAN, String::ASCII, L"f100"), std::move(built),
                                          String(0x200, 4, String::SCAN, String::ASCII, L"f200")});
    ASSERT_TRUE(mixed->HasDynamicStrings());
    const auto replaced = mixed->WithCodeResults(Built({{0x180, L"b180"}}), true, [](Address a) {
        return a == 0x200 ? 1u : 0u;
    });
    EXPECT_EQ(IndexTexts(*replaced), (std::vector<std::wstring>{L"f100", L"b180", L"f200"}));
    EXPECT_EQ(replaced->FindContaining(0x202)->second->GetStart(), 0x200u);
    EXPECT_EQ(dynamic_cast<const String&>(*replaced->FindContaining(0x202)->second).xrefCount, 1u);
    const auto added = mixed->WithCodeResults(Built({{0x180, L"b180"}}), false, nullptr);
    EXPECT_EQ(IndexTexts(*added), (std::vector<std::wstring>{L"f100", L"b150", L"b180", L"f200"}));
    EXPECT_EQ(IndexTexts(*mixed), (std::vector<std::wstring>{L"f100", L"b150", L"f200"}));
}

} // namespace

TEST(DynamicStrings, TagsAndDangersSurviveCopiesMovesAndManyDistinctPairs)
{
    // More distinct pairs than one chunk of the shared table holds, set
    // from several threads, each read back from its string and its copies.
    constexpr int kPairs = 2500;
    std::vector<String> strings;
    for (int i = 0; i < kPairs; ++i)
        strings.emplace_back(Address(i), 1, String::USER, String::ASCII, L"x");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kPairs; i += 4) {
                strings[i].SetTag(i % 3 == 0 ? "URL" : "tag" + std::to_string(i % 7));
                if (i % 5 != 0)
                    strings[i].SetDanger(L"danger " + std::to_wstring(i));
            }
        });
    for (auto& thread : threads)
        thread.join();
    auto expectPair = [](const String& s, int i) {
        ASSERT_TRUE(s.GetTag().has_value());
        EXPECT_EQ(*s.GetTag(), i % 3 == 0 ? "URL" : "tag" + std::to_string(i % 7));
        EXPECT_EQ(s.GetDanger(), i % 5 != 0 ? L"danger " + std::to_wstring(i) : L"");
    };
    for (int i = 0; i < kPairs; ++i) {
        expectPair(strings[i], i);
        const String copy = strings[i];
        expectPair(copy, i);
        String temporary = copy;
        String moved(std::move(temporary));
        expectPair(moved, i);
        EXPECT_EQ(moved.GetText(), L"x");
        String assigned(Address(0), 1, String::USER, String::ASCII, L"y");
        assigned = moved;
        expectPair(assigned, i);
        EXPECT_EQ(assigned.GetText(), L"x");
    }
    // A tag set again keeps the danger; a danger cleared keeps the tag.
    String s(0, 1, String::USER, String::ASCII, L"z");
    EXPECT_FALSE(s.GetTag().has_value());
    EXPECT_EQ(s.GetDanger(), L"");
    s.SetDanger(L"d");
    s.SetTag("PATH");
    EXPECT_EQ(*s.GetTag(), "PATH");
    EXPECT_EQ(s.GetDanger(), L"d");
    s.SetDanger(L"");
    EXPECT_EQ(*s.GetTag(), "PATH");
    EXPECT_EQ(s.GetDanger(), L"");
}

} // namespace dynamicstrings_test
