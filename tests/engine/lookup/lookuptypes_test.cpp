// The words of the lookups: the kinds of similarity items and their stored
// numbers, and the bands and names of the intelligence and similarity
// levels, at the edges of each band.
#include "engine/lookup/lookuptypes.h"
#include "engine/signatures/signatures.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lookuptypes_test {

using namespace zefra;

// Only 0 and 1 name a kind; each kind's number names it back.
TEST(LookupTypes, KindsAndTheirStoredNumbers)
{
    for (const TilmarexKind kind : {TilmarexKind::Function, TilmarexKind::String}) {
        EXPECT_EQ(TilmarexKindOf(TilmarexKindNumber(kind)), kind);
        EXPECT_LT(static_cast<std::size_t>(TilmarexKindNumber(kind)), kTilmarexKindCount);
    }
    EXPECT_EQ(TilmarexKindNumber(TilmarexKind::Function), 0);
    EXPECT_EQ(TilmarexKindNumber(TilmarexKind::String), 1);
    for (const std::int64_t other : {-1LL, 2LL, 256LL, 1LL << 32})
        EXPECT_FALSE(TilmarexKindOf(other)) << other;
    EXPECT_EQ(TilmarexKindText(TilmarexKind::Function), "function");
    EXPECT_EQ(TilmarexKindText(TilmarexKind::String), "string");
}

// The intelligence bands: 0-2 each their own, 3-29 low, 30-99 suspicious,
// 100-255 malicious; the similarity levels above 2 are all malicious.
TEST(LookupTypes, LevelsFallInTheirBands)
{
    const struct {
        int level;
        std::string_view intelligence;
        std::string_view similarity;
    } cases[] = {
        {0, "CLEAN", "CLEAN"},           {1, "UNKNOWN", "UNKNOWN"},        {2, "LIBRARY", "LIBRARY"},
        {3, "LOW", "MALICIOUS"},         {29, "LOW", "MALICIOUS"},         {30, "SUSPICIOUS", "MALICIOUS"},
        {99, "SUSPICIOUS", "MALICIOUS"}, {100, "MALICIOUS", "MALICIOUS"}, {255, "MALICIOUS", "MALICIOUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const auto intelligence = static_cast<IntelligenceLevel>(c.level);
        const auto similarity = static_cast<SimilarityLevel>(c.level);
        EXPECT_EQ(IntelligenceLevelName(intelligence), c.intelligence);
        EXPECT_EQ(SimilarityLevelName(similarity), c.similarity);
        // A band's own level lies in the band and names it.
        EXPECT_LE(IntelligenceBand(intelligence), intelligence);
        EXPECT_EQ(IntelligenceLevelName(IntelligenceBand(intelligence)), c.intelligence);
        EXPECT_EQ(SimilarityLevelName(SimilarityBand(similarity)), c.similarity);
    }
}

// A Yara rule's level is one of the five its tags give; no other value has
// a name, in the list or in the export.
TEST(LookupTypes, OnlyTheFiveYaraLevelsHaveAName)
{
    const struct {
        int level;
        std::string_view name;
    } cases[] = {{1, "INFO"}, {2, ""}, {3, "ODD"}, {5, "SUSPICIOUS"}, {8, "TOOL"},
                 {10, "MALICIOUS"}, {0, ""}, {-1, ""}, {11, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ScanRule::GetLevelName(static_cast<ScanRule::ScanRuleCategory>(c.level)), c.name) << c.level;
    for (const char* tag : {"malware", "hacktool", "pua", "odd", "anything"})
        EXPECT_FALSE(ScanRule::GetLevelName(ScanRule::Tag2Category(tag)).empty()) << tag;
}

} // namespace lookuptypes_test
