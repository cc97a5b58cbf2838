#include "engine/core/chunkedlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace chunkedlist_test {

using zefra::ChunkedList;

namespace {

// Chunks of 4 items growing to 16: a few dozen items cross several chunks.
using Small = ChunkedList<std::string, 4 * sizeof(std::string), 16 * sizeof(std::string)>;

std::vector<std::string> Contents(const Small& list)
{
    std::vector<std::string> out;
    list.ForEach([&](const std::string& s) { out.push_back(s); });
    return out;
}

std::vector<std::string> Numbers(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back("item " + std::to_string(i));
    return out;
}

// An item that counts the live ones, to see when chunks are freed.
struct Counted {
    static inline int live = 0;
    int value = 0;
    Counted(int v = 0) : value(v) { ++live; }
    Counted(const Counted& o) : value(o.value) { ++live; }
    ~Counted() { --live; }
};

} // namespace

TEST(ChunkedList, KeepsOrderThroughPushesPopsAndDrain)
{
    Small list;
    EXPECT_TRUE(list.empty());
    for (const std::string& s : Numbers(0, 50))
        list.push_back(s);
    EXPECT_EQ(list.size(), 50u);
    EXPECT_EQ(list.back(), "item 49");
    EXPECT_EQ(Contents(list), Numbers(0, 50));

    // Reading out from the front across chunk borders, then pushing more.
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(list.PopFront(), "item " + std::to_string(i));
    EXPECT_EQ(list.size(), 27u);
    for (const std::string& s : Numbers(50, 60))
        list.push_back(s);
    list.back() += " changed";
    std::vector<std::string> expected = Numbers(23, 60);
    expected.back() += " changed";
    EXPECT_EQ(Contents(list), expected);

    std::vector<std::string> drained;
    list.Drain([&](std::string& s) { drained.push_back(s); });
    EXPECT_EQ(drained, expected);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);

    // Emptied, by Drain or by reading out the last item, it is used again.
    list.push_back("again");
    EXPECT_EQ(list.PopFront(), "again");
    EXPECT_TRUE(list.empty());
    list.push_back("once more");
    EXPECT_EQ(Contents(list), std::vector<std::string>{"once more"});
}

TEST(ChunkedList, FreesEachChunkOnceReadOut)
{
    Counted::live = 0;
    {
        ChunkedList<Counted, 4 * sizeof(Counted), 4 * sizeof(Counted)> list;
        for (int i = 0; i < 10; ++i)
            list.push_back(Counted(i));
        EXPECT_EQ(Counted::live, 10);
        // Within a chunk nothing is freed; its last item frees it.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(list.PopFront().value, i);
        EXPECT_EQ(Counted::live, 10);
        EXPECT_EQ(list.PopFront().value, 3);
        EXPECT_EQ(Counted::live, 6);
        std::vector<int> seen;
        bool middle = false;
        list.Drain([&](Counted& c) {
            seen.push_back(c.value);
            if (c.value == 8)
                middle = Counted::live == 2; // the chunk of 4..7 is gone
        });
        EXPECT_EQ(seen, (std::vector<int>{4, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(middle);
        EXPECT_EQ(Counted::live, 0);
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(ChunkedList, DrainStoppedByAnErrorKeepsTheRest)
{
    Small list;
    for (const std::string& s : Numbers(0, 30))
        list.push_back(s);
    std::vector<std::string> drained;
    EXPECT_THROW(list.Drain([&](std::string& s) {
        if (s == "item 17")
            throw std::length_error("full");
        drained.push_back(s);
    }),
                 std::length_error);
    EXPECT_EQ(drained, Numbers(0, 17));
    EXPECT_EQ(list.size(), 13u);
    EXPECT_EQ(Contents(list), Numbers(17, 30));
    EXPECT_EQ(list.PopFront(), "item 17");
}

// Full-size chunks reach the size asked for (rounded up, never down), so
// that with the allocator's threshold they are mappings of their own; the
// first ones stay small for small lists.
TEST(ChunkedList, ChunkSizes)
{
    using zefra::kOwnMappingBytes;
    struct Twelve {
        std::uint32_t a, b, c;
    };
    struct TwentyFour {
        std::uint64_t a, b, c;
    };
    using Values = ChunkedList<Twelve, kOwnMappingBytes, kOwnMappingBytes>;
    using Runs = ChunkedList<TwentyFour, kOwnMappingBytes, kOwnMappingBytes>;
    EXPECT_GE(Values::kFirstChunk * sizeof(Twelve), kOwnMappingBytes);
    EXPECT_GE(Values::kChunk * sizeof(Twelve), kOwnMappingBytes);
    EXPECT_LT(Values::kChunk * sizeof(Twelve), kOwnMappingBytes + sizeof(Twelve));
    EXPECT_GE(Runs::kChunk * sizeof(TwentyFour), kOwnMappingBytes);
    EXPECT_LT(Runs::kChunk * sizeof(TwentyFour), kOwnMappingBytes + sizeof(TwentyFour));
    struct ThirtyTwo {
        std::uint64_t a, b, c, d;
    };
    EXPECT_EQ(ChunkedList<ThirtyTwo>::kFirstChunk, 1024u);
    EXPECT_EQ(ChunkedList<ThirtyTwo>::kChunk, 65536u);
    // A first size above the largest makes every chunk the first's size.
    EXPECT_EQ((ChunkedList<ThirtyTwo, 4096, 64>::kChunk), 128u);
}

} // namespace chunkedlist_test
