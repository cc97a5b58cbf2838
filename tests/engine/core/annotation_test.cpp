#include "engine/core/analysis.h"
#include "engine/core/annotation.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/multiannotation.h"
#include "engine/core/selection.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

namespace annotation_test {

namespace {

using zefra::Address;
using zefra::kNoAddress;

struct Block : zefra::LocalizedNote {
    using LocalizedNote::LocalizedNote;
};

class Blocks : public zefra::SequentialAnnotation<Block> {
    ZEFRA_COMPONENT(Blocks, "TEST")
public:
    explicit Blocks(std::vector<Block> v) { m_elements = std::move(v); }
    void Compute(zefra::ComputeContext&) override {}
    std::vector<zefra::Tag> GetDependencies() const override { return {}; }
};

class BlockMap : public zefra::MapAnnotation<Block> {
    ZEFRA_COMPONENT(BlockMap, "TMAP")
public:
    explicit BlockMap(const std::vector<Block>& v)
    {
        for (const auto& b : v)
            m_elements.emplace(b.GetStart(), b);
    }
    void Compute(zefra::ComputeContext&) override {}
    std::vector<zefra::Tag> GetDependencies() const override { return {}; }
};

// The same elements in one sorted array (the storage of large components),
// put in reverse order, each twice: they must come out sorted, one per start.
class BlockFlatMap : public zefra::MapAnnotation<Block, zefra::FlatMap<Block>> {
    ZEFRA_COMPONENT(BlockFlatMap, "TFLT")
public:
    explicit BlockFlatMap(const std::vector<Block>& v)
    {
        for (auto it = v.rbegin(); it != v.rend(); ++it) {
            m_elements.Put(Block(it->GetStart(), 1));
            m_elements.Put(*it);
        }
    }
    void Compute(zefra::ComputeContext&) override {}
    std::vector<zefra::Tag> GetDependencies() const override { return {}; }
};

const std::vector<Block> kTwo = {Block(0x10, 0x10), Block(0x30, 0x10)};

// Start address the iterator stands at, or kNoAddress at the end.
Address At(const zefra::Annotation::iterator& it)
{
    return it.GetAddress();
}

TEST(AnnotationIteration, FindOrNextAndFindOrPreviousOnBothKinds)
{
    Blocks seq(kTwo);
    BlockMap map(kTwo);
    BlockFlatMap flat(kTwo);
    struct Case {
        Address a;
        Address next;
        Address previous;
    };
    // find_or_previous: the element find_or_next gives when it starts at the
    // address, else the one before it. An element that only holds the
    // address is passed over (0x35 gives the first element, 0x15 the end).
    const Case cases[] = {
        {0x05, 0x10, kNoAddress}, {0x10, 0x10, 0x10}, {0x15, 0x10, kNoAddress}, {0x1F, 0x10, kNoAddress},
        {0x20, 0x30, 0x10},       {0x25, 0x30, 0x10}, {0x30, 0x30, 0x30},       {0x35, 0x30, 0x10},
        {0x40, kNoAddress, 0x30}, {0x45, kNoAddress, 0x30},
    };
    for (const zefra::Annotation* ann : {static_cast<const zefra::Annotation*>(&seq),
                                         static_cast<const zefra::Annotation*>(&map),
                                         static_cast<const zefra::Annotation*>(&flat)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(ann->GetTypeName() + " at " + std::to_string(c.a));
            EXPECT_EQ(At(ann->find_or_next(c.a)), c.next);
            EXPECT_EQ(At(ann->find_or_previous(c.a)), c.previous);
        }
        // find: only the element starting exactly there.
        EXPECT_EQ(At(ann->find(0x30)), 0x30u);
        EXPECT_TRUE(ann->find(0x35) == ann->end());
    }
}

TEST(AnnotationIteration, SortedLookupsAgreeWithTheMap)
{
    BlockMap map(kTwo);
    BlockFlatMap vec(kTwo);
    ASSERT_EQ(vec.size(), 2u);
    auto start = [](const Block* b) { return b ? b->GetStart() : kNoAddress; };
    for (Address a : std::vector<Address>{0x0, 0x10, 0x1F, 0x20, 0x30, 0x3F, 0x40, kNoAddress}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(start(vec.FindAt(a)), start(map.FindAt(a)));
        EXPECT_EQ(start(vec.FindContaining(a)), start(map.FindContaining(a)));
        EXPECT_EQ(start(vec.FindContainingOrNext(a)), start(map.FindContainingOrNext(a)));
    }
    // The later Put replaced the one-byte element.
    EXPECT_EQ(vec.FindAt(0x10)->GetSize(), 0x10u);
    std::vector<Address> walked;
    for (auto it = vec.begin(); !it.AtEnd(); ++it)
        walked.push_back(it.GetAddress());
    EXPECT_EQ(walked, (std::vector<Address>{0x10, 0x30}));
    BlockFlatMap empty({});
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_EQ(empty.FindContaining(0), nullptr);
    EXPECT_TRUE(empty.find_or_previous(0x100).AtEnd());
}

TEST(AnnotationIteration, EmptyAnnotationAndNullHandle)
{
    Blocks empty({});
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_TRUE(empty.find_or_next(0).AtEnd());
    EXPECT_TRUE(empty.find_or_previous(0x100).AtEnd());
    { zefra::Annotation::iterator nothing; } // destroying a null handle does nothing
    zefra::Annotation::iterator a;
    EXPECT_TRUE(a == empty.end());
}

TEST(AnnotationIteration, WalksARangeInOrderAndSeeks)
{
    Blocks seq(kTwo);
    std::vector<Address> seen;
    for (auto it = seq.FindIterator(0x15); !it.AtEnd() && it.GetAddress() < 0x40; ++it)
        seen.push_back(it.GetAddress());
    EXPECT_EQ(seen, (std::vector<Address>{0x10, 0x30}));

    auto it = seq.begin();
    it.GetImpl()->Seek(0x25);
    EXPECT_EQ(it.GetAddress(), 0x30u);
    EXPECT_FALSE(it.GetImpl()->AtBegin());
    --it;
    EXPECT_TRUE(it.GetImpl()->AtBegin());
}

template <class Map>
void CheckContainingEdges(const Map& map)
{
    struct Case {
        Address a;
        Address found;
    };
    const Case cases[] = {{0x1F, 0x10}, {0x20, kNoAddress}, {0x30, 0x30}, {0x05, kNoAddress},
                          {0x10, 0x10}, {0x3F, 0x30},       {0x40, kNoAddress}, {kNoAddress, kNoAddress}};
    for (const auto& c : cases) {
        auto it = zefra::FindIntervalContaining(map, c.a);
        EXPECT_EQ(it == map.end() ? kNoAddress : it->first, c.found) << std::hex << c.a;
        auto it2 = zefra::FindNoteContaining(map, c.a);
        EXPECT_TRUE(it == it2);
    }
    EXPECT_EQ(zefra::FindNoteContainingOrAfter(map, 0x25)->first, 0x30u);
    EXPECT_EQ(zefra::FindNoteAtOrBefore(map, 0x25)->first, 0x10u);
    EXPECT_TRUE(zefra::FindNoteAtOrBefore(map, 0x05) == map.end());
}

TEST(IntervalLookup, ContainingEdges)
{
    std::map<Address, Block> map;
    zefra::FlatMap<Block> flat;
    for (const auto& b : kTwo) {
        map.emplace(b.GetStart(), b);
        flat.GetStorage().push_back(b);
    }
    {
        SCOPED_TRACE("std::map");
        CheckContainingEdges(map);
    }
    {
        SCOPED_TRACE("FlatMap");
        CheckContainingEdges(flat);
    }
}

TEST(IntervalLookup, FlatMapAnswersTheLookupsOfAMap)
{
    // Random sorted starts, each key of the range asked of both.
    std::mt19937 random(7);
    std::map<Address, Block> map;
    for (int i = 0; i < 200; ++i) {
        const Address a = random() % 1000;
        map.emplace(a, Block(a, 1 + random() % 8));
    }
    zefra::FlatMap<Block> flat;
    for (const auto& [a, b] : map)
        flat.GetStorage().push_back(b);
    ASSERT_EQ(flat.size(), map.size());
    auto key = [](auto it, auto end) { return it == end ? kNoAddress : it->first; };
    for (Address a = 0; a < 1010; ++a) {
        ASSERT_EQ(key(flat.lower_bound(a), flat.end()), key(map.lower_bound(a), map.end())) << a;
        ASSERT_EQ(key(flat.upper_bound(a), flat.end()), key(map.upper_bound(a), map.end())) << a;
        ASSERT_EQ(key(flat.find(a), flat.end()), key(map.find(a), map.end())) << a;
        ASSERT_EQ(flat.count(a), map.count(a)) << a;
        ASSERT_EQ(key(zefra::FindIntervalContaining(flat, a), flat.end()),
                  key(zefra::FindIntervalContaining(map, a), map.end())) << a;
        if (map.count(a))
            EXPECT_EQ(flat.at(a).GetSize(), map.at(a).GetSize());
        else
            EXPECT_THROW(flat.at(a), std::out_of_range);
    }
}

TEST(MultiAnnotation, OverlappingElementsFromSeveralAnnotations)
{
    zefra::MultiAnnotation merged;
    merged.AddAnnotation(std::make_shared<Blocks>(std::vector<Block>{Block(0x00, 0x80)}));
    merged.AddAnnotation(std::make_shared<BlockMap>(kTwo));
    merged.Finish();
    EXPECT_EQ(merged.size(), 3u);
    // 0x35 lies in [0,0x80) and in [0x30,0x40): the one starting last wins.
    EXPECT_EQ(merged.find(0x35).GetAddress(), 0x30u);
    EXPECT_EQ(merged.find(0x25).GetAddress(), 0x00u);
    EXPECT_TRUE(merged.find(0x90) == merged.end());
    // find_or_next: the first element in address order that holds it.
    EXPECT_EQ(merged.find_or_next(0x35).GetAddress(), 0x00u);
    EXPECT_EQ(merged.find_or_next(0x85).GetAddress(), kNoAddress);
    // find_or_previous: an element starting there, else the one before what
    // find_or_next gives (none before the first).
    EXPECT_EQ(merged.find_or_previous(0x30).GetAddress(), 0x30u);
    EXPECT_EQ(merged.find_or_previous(0x35).GetAddress(), kNoAddress);
    EXPECT_EQ(merged.find_or_previous(0x85).GetAddress(), 0x30u);
}

// A set holding long elements among many short ones (a large symbol among
// small ones): every search answers what a walk over all elements answers.
TEST(MultiAnnotation, LongElementsAmongShortOnes)
{
    std::mt19937 rng(7);
    std::vector<Block> blocks;
    for (int i = 0; i < 3000; ++i)
        blocks.emplace_back(rng() % 0x100000, rng() % 17); // short, some empty
    blocks.emplace_back(0x1000, 0x80000);                  // long ones, one inside another
    blocks.emplace_back(0x2000, 0x20000);
    blocks.emplace_back(0xF0000, 0x30000);
    blocks.emplace_back(0xF0000, 0x100);                   // same start as a long one
    zefra::MultiAnnotation merged;
    merged.AddAnnotation(std::make_shared<Blocks>(blocks));
    const auto& index = merged.GetIndex();
    std::vector<zefra::Address> probes = {0, 0x1000, 0x1FFF, 0x2000, 0x21FFF, 0x22000, 0x80FFF, 0x81000,
                                          0xF0000, 0xF00FF, 0xF0100, 0x11FFFF, 0x120000, 0x200000};
    for (int i = 0; i < 3000; ++i)
        probes.push_back(rng() % 0x130000);
    for (zefra::Address a : probes) {
        // By walking every element: the last one holding a, and the first
        // one holding a (else the first after it).
        auto last = index.end(), first = index.upper_bound(a);
        for (auto it = index.begin(); it != index.end() && it->first <= a; ++it) {
            if (it->second->Contains(a)) {
                last = it;
                if (first == index.upper_bound(a))
                    first = it;
            }
        }
        ASSERT_TRUE(merged.FindContaining(a) == last) << std::hex << a;
        ASSERT_TRUE(merged.FindContainingOrAfter(a) == first) << std::hex << a;
    }
    // A change after a search is seen by the next one.
    EXPECT_TRUE(merged.FindContaining(0x12F000) == index.end());
    merged.AddAnnotation(std::make_shared<Blocks>(std::vector<Block>{Block(0x12E000, 0x2000)}));
    ASSERT_TRUE(merged.FindContaining(0x12F000) != index.end());
    EXPECT_EQ(merged.FindContaining(0x12F000)->first, 0x12E000u);
}

TEST(Mapping, IdentityConversionsAndBounds)
{
    auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(0x1000), L"buf", L"");
    zefra::Analysis analysis(file, nullptr);
    zefra::MappingAnnotation m(analysis);
    m.MapIdentity(0x1000, 0x400000, L"raw");
    EXPECT_EQ(m.Ea2Off(0x10), 0x10u);
    EXPECT_EQ(m.Ea2Off(0x1000), kNoAddress);
    EXPECT_EQ(m.Off2Ea(0xFFF), 0xFFFu);
    EXPECT_EQ(m.Off2Ea(0x1000), kNoAddress);
    EXPECT_EQ(m.Ea2Va(0x10), 0x400010u);
    EXPECT_EQ(m.Va2Ea(0x400010), 0x10u);
    EXPECT_EQ(m.Va2Ea(0x3FFFFF), kNoAddress);
    EXPECT_EQ(m.Ea2Rva(0x10), 0x10u);
    EXPECT_EQ(m.Rva2Ea(0x20), 0x20u);
    EXPECT_EQ(m.Rva2Ea(0x1000), kNoAddress);
    EXPECT_EQ(m.ConvertToPhysicalInterval(0x10, 0x20), (std::pair<std::uint64_t, std::uint64_t>(0x10, 0x20)));
    EXPECT_EQ(m.ConvertToPhysicalInterval(0xF00, 0x2000).second, 0x1000u);
    EXPECT_EQ(m.ConvertToPhysicalInterval(0x2000, 0x3000).first, kNoAddress);
    EXPECT_EQ(m.ConvertToPhysicalInterval(0x20, 0x10).first, kNoAddress);
    EXPECT_EQ(m.GetEnd(), 0x1000u);
    ASSERT_EQ(m.GetRegions().size(), 1u);
    EXPECT_EQ(m.GetRegions()[0].GetName(), L"raw");

    // A region whose tail has no file bytes; overlapping regions are refused.
    zefra::MappingAnnotation two(analysis);
    EXPECT_TRUE(two.AddRegion(zefra::Region(0x1000, 0x2000, 0x200, 0x800, 0x1000, true, L".data")));
    EXPECT_FALSE(two.AddRegion(zefra::Region(0x2000, 0x10, 0, 0x10, 0, false, L"x")));
    EXPECT_EQ(two.Ea2Off(0x17FF), 0x9FFu);
    EXPECT_EQ(two.Ea2Off(0x1800), kNoAddress);
    EXPECT_EQ(two.Ea2OffPrev(0x2500), 0x9FFu);
    EXPECT_EQ(two.Ea2OffNext(0x0500), 0x200u);
    EXPECT_EQ(two.Ea2OffNext(0x1800), kNoAddress);
    // A hostile size that wraps the address space is refused.
    EXPECT_FALSE(two.AddRegion(zefra::Region(~0ull - 4, 0x100, 0, 0, 0, false, L"wrap")));
}

// Overlapping file and virtual ranges (sections sharing raw bytes, as
// hostile files give): each conversion answers the first region in address
// order that holds the offset or virtual address, as walking them does.
TEST(Mapping, OffsetAndVirtualLookupsAnswerTheFirstRegionHoldingThem)
{
    auto file = std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>(0x1000), L"buf", L"");
    zefra::Analysis analysis(file, nullptr);
    zefra::MappingAnnotation m(analysis);
    std::mt19937_64 random(76);
    zefra::Address start = 0x1000;
    for (int i = 0; i < 300; ++i) {
        const std::uint64_t size = 0x10 + random() % 0x200;
        const std::uint64_t offset = random() % 0x3000;
        const std::uint64_t fileSize = random() % 4 == 0 ? 0 : random() % (size + 1);
        const zefra::Address va = 0x400000 + random() % 0x8000;
        ASSERT_TRUE(m.AddRegion(zefra::Region(start, size, offset, fileSize, va, random() % 8 != 0, L"s")));
        start += size + random() % 0x40;
    }
    const auto walked = [&](auto convert) {
        for (const zefra::Region& r : m.GetRegions())
            if (const zefra::Address ea = convert(r); ea != kNoAddress)
                return ea;
        return kNoAddress;
    };
    for (std::uint64_t x = 0; x < 0x3300; x += 3)
        ASSERT_EQ(m.Off2Ea(x), walked([x](const zefra::Region& r) { return r.Off2Ea(x); })) << std::hex << x;
    for (zefra::Address va = 0x3FFF00; va < 0x408400; va += 5)
        ASSERT_EQ(m.Va2Ea(va), walked([va](const zefra::Region& r) { return r.Va2Ea(va); })) << std::hex << va;

    // A region added after a conversion is seen by the next one, also one
    // whose virtual range ends at the top of the address space.
    EXPECT_EQ(m.Off2Ea(0x7000), kNoAddress);
    ASSERT_TRUE(m.AddRegion(zefra::Region(start, 0x100, 0x7000, 0x100, ~0ull - 0xFF, true, L"top")));
    EXPECT_EQ(m.Off2Ea(0x7010), start + 0x10);
    EXPECT_EQ(m.Va2Ea(~0ull - 0xF0), start + 0xF);
    EXPECT_EQ(m.Va2Ea(0x400000), walked([](const zefra::Region& r) { return r.Va2Ea(0x400000); }));
    m.MapIdentity(0x1000, 0x400000, L"raw");
    EXPECT_EQ(m.Off2Ea(0x7010), kNoAddress);
    EXPECT_EQ(m.Va2Ea(0x400010), 0x10u);
}

TEST(Selection, NibbleMaskRuns)
{
    zefra::SelectedRange r(0x10, 0x20);
    EXPECT_EQ(r.GetMask(0x12), zefra::MASK_BYTE);
    r.SetMask(0x14, 0x18, zefra::MASK_HIGH);
    r.SetMask(0x16, 0x1A, zefra::MASK_EXCLUDED);
    EXPECT_EQ(r.GetMask(0x13), zefra::MASK_BYTE);
    EXPECT_EQ(r.GetMask(0x15), zefra::MASK_HIGH);
    EXPECT_EQ(r.GetMask(0x16), zefra::MASK_EXCLUDED);
    EXPECT_EQ(r.GetMask(0x1A), zefra::MASK_BYTE);
    EXPECT_EQ(r.ApplyMask(0x15, 0xAB), 0xA0);
    EXPECT_EQ(r.ApplyMask(0x17, 0xAB), 0x00);
    const auto ranges = r.GetRanges();
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[0].begin, 0x10u);
    EXPECT_EQ(ranges[1].begin, 0x14u);
    EXPECT_EQ(ranges[2].begin, 0x16u);
    EXPECT_EQ(ranges[2].end, 0x1Au);
    EXPECT_EQ(ranges[3].end, 0x20u);
    EXPECT_TRUE(zefra::SelectedRange(5, 5).IsEmpty());
    EXPECT_TRUE(zefra::SelectedRange(6, 5).IsEmpty());
}

} // namespace

} // namespace annotation_test
