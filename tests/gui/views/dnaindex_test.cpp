// The DNA index built from hand-made functions and blocks: overlapping
// blocks, blocks that start before a function or after its end, functions
// without a sound block, no function at all, and a cancelled build.
#include "engine/code/assembly.h"
#include "engine/components.h"
#include "engine/core/analysis.h"
#include "gui/views/dnaindex.h"
#include "tests/support/analysisbuilder.h"

#include <gtest/gtest.h>

#include <numeric>

namespace dnaindex_test {

namespace {

using testsupport::AnalysisBuilder;
using testsupport::BlockSpec;
using testsupport::FunctionSpec;
using zefra::Region;

// 0x100 bytes of "inc eax" (one instruction per byte) at 0x1000.
std::shared_ptr<zefra::Analysis> Analysis(std::vector<FunctionSpec> functions, std::vector<BlockSpec> blocks)
{
    return AnalysisBuilder(std::vector<std::uint8_t>(0x100, 0x40), L"index.bin")
        .Mapping(0x400000, {Region(0x1000, 0x100, 0, 0x100, 0x401000, true, L".text",
                                   Region::READABLE | Region::EXECUTABLE)})
        .Code(zefra::ARCH_X86)
        .Functions(std::move(functions))
        .Blocks(std::move(blocks))
        .Build();
}

std::unique_ptr<DnaIndex> Build(const std::shared_ptr<zefra::Analysis>& analysis, bool cancelled = false)
{
    std::atomic<bool> cancel{cancelled};
    return BuildDnaIndex(*analysis->GetOrCreate<zefra::Functions>(), *analysis->GetOrCreate<zefra::CFG>(),
                         *analysis->GetAnnotation<zefra::Assembly>(), cancel);
}

std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to)
{
    std::vector<std::uint64_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<std::uint64_t> Join(std::vector<std::vector<std::uint64_t>> parts)
{
    std::vector<std::uint64_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::uint64_t> Addresses(const DnaInstructions& instructions)
{
    std::vector<std::uint64_t> all;
    for (std::size_t i = 0; i < instructions.size(); ++i)
        all.push_back(instructions[i]);
    return all;
}

TEST(DnaIndexTest, BlocksOfEachFunctionAreListedInOrderAndOnce)
{
    // a: two overlapping blocks, then a block that runs past its end.
    // b: a broken block, then a block that started before b (in a's range).
    // c: only broken blocks. d: a block that starts at d's end only.
    auto analysis = Analysis({{0x1000, 0x30, L"a"}, {0x1030, 0x20, L"b"}, {0x1050, 0x10, L"c"},
                              {0x1060, 0x10, L"d"}, {0x1070, 0x10, L"e"}},
                             {{0x1000, 0x10},
                              {0x1008, 0x10},
                              {0x1028, 0x0c},
                              {0x1034, 0x04, {}, {}, true},
                              {0x103c, 0x04},
                              {0x1050, 0x10, {}, {}, true},
                              {0x1070, 0x08}});
    auto index = Build(analysis);
    ASSERT_NE(index, nullptr);
    const auto expected = Join({Range(0x1000, 0x1018),  // a's overlapping blocks, each address once
                                Range(0x1028, 0x1034),  // the block running into b, whole, for a
                                Range(0x1030, 0x1034),  // ... and from b's start on, for b
                                Range(0x103c, 0x1040),  // b's sound block
                                Range(0x1070, 0x1078)}); // d has none; e's block is e's only
    EXPECT_EQ(Addresses(index->instructions), expected);
    EXPECT_EQ(index->count, expected.size());
    EXPECT_EQ(index->first, 0x1000u);
    EXPECT_EQ(index->end, 0x1078u);
    const std::map<std::uint64_t, std::uint32_t> map = {
        {0x1000, 0}, {0x1030, 0x18 + 0x0c}, {0x1050, 0x18 + 0x0c + 4 + 4},
        {0x1060, 0x18 + 0x0c + 4 + 4}, {0x1070, 0x18 + 0x0c + 4 + 4}};
    EXPECT_EQ(index->functionMap, map) << "functions without sound blocks point at the next function's first";
    EXPECT_TRUE(index->IsInstalled());

    // Looked up by address across the breaks (a gap, the repeat of b's
    // start, the functions without instructions): the first entry at or
    // after it.
    struct Lookup
    {
        std::uint64_t address;
        std::size_t position;
    };
    for (const Lookup& l : {Lookup{0, 0}, Lookup{0x1017, 0x17}, Lookup{0x1018, 0x18}, Lookup{0x1028, 0x18},
                            Lookup{0x103c, 0x28}, Lookup{0x1040, 0x2c}, Lookup{0x1077, 0x33}, Lookup{0x1078, 0x34},
                            Lookup{~std::uint64_t{0}, 0x34}})
        EXPECT_EQ(index->instructions.LowerBound(l.address), l.position) << std::hex << l.address;
}

TEST(DnaIndexTest, NothingToIndexGivesAnIndexThatShowsNothing)
{
    struct Case
    {
        const char* what;
        std::vector<FunctionSpec> functions;
        std::vector<BlockSpec> blocks;
        std::size_t mapEntries;
    };
    const Case cases[] = {
        {"no function", {}, {{0x1000, 0x10}}, 0},
        {"only broken blocks", {{0x1000, 0x20, L"a"}}, {{0x1000, 0x20, {}, {}, true}}, 1},
        {"no block", {{0x1000, 0x20, L"a"}, {0x1020, 0x20, L"b"}}, {}, 2},
    };
    for (const Case& c : cases) {
        auto index = Build(Analysis(c.functions, c.blocks));
        ASSERT_NE(index, nullptr) << c.what;
        EXPECT_TRUE(index->instructions.empty()) << c.what;
        EXPECT_EQ(index->first, ~std::uint64_t{0}) << c.what;
        EXPECT_EQ(index->end, 0u) << c.what;
        EXPECT_FALSE(index->IsInstalled()) << c.what;
        EXPECT_EQ(index->functionMap.size(), c.mapEntries) << c.what;
    }
}

TEST(DnaIndexTest, ACancelledBuildGivesNothing)
{
    auto analysis = Analysis({{0x1000, 0x20, L"a"}}, {{0x1000, 0x20}});
    EXPECT_EQ(Build(analysis, true), nullptr);
    EXPECT_NE(Build(analysis, false), nullptr);
}

} // namespace

} // namespace dnaindex_test
