// The mapping of a file shown without an analysis run: the regions of its
// format and a linear decode over them, or one region over anything else.
#include "engine/code/assembly.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/transform/sectionmapping.h"
#include "tests/support/buildpaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace sectionmapping_test {

namespace fs = std::filesystem;

namespace {

// Holds the analysis together with the mapping computed for it, so both stay alive while a test
// reads from either.
struct Shown {
    std::shared_ptr<zefra::Analysis> analysis;
    std::shared_ptr<zefra::SectionMapping> mapping;
};

// Computes the mapping directly, in a context made for the mapping's tag, and then annotates the
// analysis with it. The helper itself adds no other annotation; the tests also look for the file
// type and the assembly in the same analysis.
Shown Show(std::shared_ptr<zefra::File> file)
{
    Shown shown;
    shown.analysis = std::make_shared<zefra::Analysis>(std::move(file), nullptr);
    shown.mapping = std::make_shared<zefra::SectionMapping>(*shown.analysis);
    zefra::ComputeContext ctx(*shown.analysis, zefra::MappingAnnotation::tag);
    shown.mapping->Compute(ctx);
    shown.analysis->Annotate(shown.mapping, false);
    return shown;
}

TEST(SectionMapping, ExecutablesGetTheirFormatsRegionsAndADecode)
{
    const fs::path pe = fs::path(buildpaths::FixtureDir()) / "sample-x86_64.exe";
    // The fixture depends on a cross compiler, so a machine without one skips the test rather than
    // failing it.
    if (!fs::exists(pe))
        GTEST_SKIP() << "no MinGW compiler made " << pe;
    const Shown shown = Show(std::make_shared<zefra::FileMapped>(pe.string()));
    auto type = std::dynamic_pointer_cast<zefra::FileType>(shown.analysis->GetAnnotation(zefra::FileType::tag));
    ASSERT_TRUE(type);
    EXPECT_NE(type->GetFiletypeName(), "unknown");
    const auto& expected = type->GetRegions();
    const auto regions = shown.mapping->GetRegions();
    // Without this check two empty lists would agree and the loop would compare nothing.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(regions.size(), expected.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        EXPECT_EQ(regions[i].GetInterval(), expected[i].GetInterval());
        EXPECT_EQ(regions[i].GetFileInterval(), expected[i].GetFileInterval());
        EXPECT_EQ(regions[i].GetVa(), expected[i].GetVa());
        EXPECT_EQ(regions[i].GetName(), expected[i].GetName());
    }
    // Compares pointers: the analysis has to hand out the very mapping that was annotated, not an
    // equal one.
    EXPECT_EQ(shown.analysis->GetMapping(), shown.mapping);

    auto assembly = std::dynamic_pointer_cast<zefra::Assembly>(shown.analysis->GetAnnotation(zefra::Assembly::tag));
    ASSERT_TRUE(assembly);
    // Noise could decode to a few instructions; more than a hundred are asked for here.
    EXPECT_GT(assembly->size(), 100u);
    // The instructions lie in the code regions of the mapping.
    const auto& first = assembly->GetInstructions().front();
    // GetRegion looks up the address of the first instruction. A null result means that the
    // address lies in no region, and the fatal check stops before it is dereferenced.
    const zefra::Region* region = shown.mapping->GetRegion(first.GetStart());
    ASSERT_NE(region, nullptr);
    EXPECT_TRUE(region->IsCode() || region->IsExecutable());
}

TEST(SectionMapping, OtherBytesGetOneIdentityRegionAndEmptyFilesNone)
{
    // The fixed seed makes the same 4096 bytes on each run, since the standard defines the
    // generator's sequence.
    std::mt19937 random(52);
    std::vector<std::uint8_t> noise(4096);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    const Shown shown = Show(std::make_shared<zefra::FileBuffer>(noise, L"noise", L""));
    const auto regions = shown.mapping->GetRegions();
    ASSERT_EQ(regions.size(), 1u);
    // Identity means that addresses and file offsets agree: both intervals run from 0 to 4096.
    EXPECT_EQ(regions[0].GetInterval(), (std::pair<zefra::Address, zefra::Address>{0, noise.size()}));
    EXPECT_EQ(regions[0].GetFileInterval(), (std::pair<std::uint64_t, std::uint64_t>{0, noise.size()}));
    EXPECT_TRUE(shown.analysis->HasAnnotation(zefra::FileType::tag));
    EXPECT_TRUE(shown.analysis->HasAnnotation(zefra::Assembly::tag));

    const Shown empty = Show(std::make_shared<zefra::FileBuffer>(std::vector<std::uint8_t>{}, L"empty", L""));
    EXPECT_TRUE(empty.mapping->GetRegions().empty());
    // An empty file still gets an assembly annotation, one with no instructions, so a reader need
    // not tell "empty" from "not decoded".
    auto assembly = std::dynamic_pointer_cast<zefra::Assembly>(empty.analysis->GetAnnotation(zefra::Assembly::tag));
    ASSERT_TRUE(assembly);
    EXPECT_EQ(assembly->size(), 0u);
}

} // namespace

} // namespace sectionmapping_test
