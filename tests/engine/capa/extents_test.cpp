// The instances of the instruction scope read from the analysis's own list:
// data items and empty items are no instances, each instance ends where the
// next one begins at the latest, and the lookups by address agree with the
// same extents held as a copy.
#include "engine/capa/features.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace extents_test {

using namespace zefra;
using namespace zefra::capa;

namespace {

Instruction Code(Address start, std::uint64_t size)
{
    return Instruction(start, size, INSN_OTHER);
}

Instruction Data(Address start, std::uint64_t size)
{
    Instruction i(start, size, INSN_OTHER);
    i.flags = Instruction::DATA;
    return i;
}

// The positions of the code items, as the extraction makes them.
std::vector<std::uint32_t> CodePositions(const InstructionList& list)
{
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!list[i].IsData() && list[i].GetSize())
            out.push_back(static_cast<std::uint32_t>(i));
    return out;
}

void ExpectSameLookups(const Extents& view, const Extents& copy)
{
    ASSERT_EQ(view.size(), copy.size());
    for (std::size_t i = 0; i < copy.size(); ++i) {
        EXPECT_EQ(view[i].start, copy[i].start) << i;
        EXPECT_EQ(view[i].end, copy[i].end) << i;
    }
    for (Address a = 0xF0; a < 0x140; ++a) {
        EXPECT_EQ(view.Find(a), copy.Find(a)) << std::hex << a;
        EXPECT_EQ(view.LowerBound(a), copy.LowerBound(a)) << std::hex << a;
        for (std::size_t from = 0; from <= copy.size(); ++from)
            EXPECT_EQ(view.FindFrom(a, from), copy.Find(a)) << std::hex << a << " from " << from;
    }
}

TEST(CapaExtents, InstructionsAreReadFromTheList)
{
    // 0x100 overlaps the one after it; 0x108 is data, 0x110 empty; 0x118
    // ends past the data item after it, which does not cut it; a gap
    // follows 0x120.
    auto list = std::make_shared<InstructionList>(InstructionList{
        Code(0x100, 6), Code(0x104, 4), Data(0x108, 8), Code(0x110, 0), Code(0x118, 8), Data(0x11C, 4),
        Code(0x120, 4), Code(0x130, 2)});
    const Extents view(list, CodePositions(*list));
    const Extents copy{{0x100, 0x104}, {0x104, 0x108}, {0x118, 0x120}, {0x120, 0x124}, {0x130, 0x132}};
    ExpectSameLookups(view, copy);
    EXPECT_EQ(view.Find(0x102), 0u);
    EXPECT_EQ(view.Find(0x10A), Extents::npos); // data
    EXPECT_EQ(view.Find(0x11D), 2u);           // inside the instruction, under the data item
    EXPECT_EQ(view.Find(0x128), Extents::npos); // gap
    EXPECT_EQ(view.Find(0x132), Extents::npos); // past the last
    EXPECT_EQ(view.LowerBound(0x140), view.size());

    std::vector<Address> starts;
    for (const Extent& e : view)
        starts.push_back(e.start);
    EXPECT_EQ(starts, (std::vector<Address>{0x100, 0x104, 0x118, 0x120, 0x130}));
}

// Looked up from an earlier instance, in steps that double, over runs of
// touching instances, gaps and short ones: what a search of all gives.
TEST(CapaExtents, LookupsFromAnEarlierInstanceFindWhatASearchOfAllFinds)
{
    Extents extents;
    for (Address i = 0; i < 300; ++i)
        if (i % 11 != 5)
            extents.push_back({0x1000 + 0x10 * i, 0x1000 + 0x10 * i + (i % 3 ? 0x10 : 0x6)});
    for (std::size_t from = 0; from <= extents.size(); from += (from < 20 ? 1 : 7))
        for (Address a = 0xFF0; a < 0x1000 + 0x10 * 301; a += 3)
            ASSERT_EQ(extents.FindFrom(a, from), extents.Find(a)) << std::hex << a << " from " << std::dec << from;
}

// Extents held as a copy read the same whether every address fits in 32
// bits or one does not, made whole or one after the other (the list then
// widens at the first that does not fit).
TEST(CapaExtents, CopiesReadTheSameInEitherWidth)
{
    const Address high = 0x100000000ull;
    const std::vector<Extent> all = {{0x10, 0x20}, {0x20, 0x28}, {0xFFFFFF00u, 0xFFFFFFFFu}, {high, high + 8},
                                     {high + 8, kNoAddress}};
    for (std::size_t n : {std::size_t{3}, all.size()}) {
        const std::vector<Extent> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        Extents whole(part), grown;
        for (const Extent& e : part)
            grown.push_back(e);
        for (const Extents* x : {&whole, &grown}) {
            ASSERT_EQ(x->size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ((*x)[i].start, part[i].start) << n << " " << i;
                EXPECT_EQ((*x)[i].end, part[i].end) << n << " " << i;
                EXPECT_EQ(x->StartOf(i), part[i].start) << n << " " << i;
            }
            EXPECT_EQ(x->Find(0x27), 1u);
            EXPECT_EQ(x->Find(0xFFFFFFFEu), 2u);
            EXPECT_EQ(x->Find(0xFFFFFFFFu), Extents::npos);
            EXPECT_EQ(x->Find(high + 9), n == all.size() ? 4u : Extents::npos);
            EXPECT_EQ(x->LowerBound(high), 3u);
        }
    }
}

TEST(CapaExtents, ListOfCodeOnlyNeedsNoPositions)
{
    auto list = std::make_shared<InstructionList>(
        InstructionList{Code(0x100, 4), Code(0x104, 8), Code(0x108, 4), Code(0x120, 1)});
    const Extents view(list, {});
    const Extents copy{{0x100, 0x104}, {0x104, 0x108}, {0x108, 0x10C}, {0x120, 0x121}};
    ExpectSameLookups(view, copy);
    EXPECT_TRUE(Extents(std::make_shared<InstructionList>(), {}).empty());
}

} // namespace

} // namespace extents_test
