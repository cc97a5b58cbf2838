// The words of the lookups: what kind of item a similarity entry or hit is,
// how severe the services and the databases judge what they know, and the
// threshold that asks for exact matches only. Where these are stored or sent
// (the similarity databases, the services' answers, the dumps) they stay the
// numbers they are; everywhere else they are these types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zefra {

// What a similarity item is: a function or a string (stored as 0 and 1).
enum class TilmarexKind : std::int32_t { Function = 0, String = 1 };
inline constexpr std::size_t kTilmarexKindCount = 2;

// The kind a stored number names; none for any other number.
constexpr std::optional<TilmarexKind> TilmarexKindOf(std::int64_t value)
{
    if (value == 0)
        return TilmarexKind::Function;
    if (value == 1)
        return TilmarexKind::String;
    return std::nullopt;
}

// The number a kind is stored as, which is also its index among the kinds.
constexpr std::int32_t TilmarexKindNumber(TilmarexKind kind)
{
    return static_cast<std::int32_t>(kind);
}

// "function" or "string".
std::string_view TilmarexKindText(TilmarexKind kind);

// The least TLSH similarity (0-100) a fuzzy similarity hit needs; this
// value, above every similarity, asks for exact matches only.
inline constexpr int kTilmarexExactOnly = 101;

// The level an intelligence service gives a detection, one byte: 0 clean,
// 1 unknown, 2 library, and higher values more severe up to 255. The named
// values above Library start the bands Low (3-29), Suspicious (30-99) and
// Malicious (100-255).
enum class IntelligenceLevel : std::uint8_t {
    Clean = 0,
    Unknown = 1,
    Library = 2,
    Low = 3,
    Suspicious = 30,
    Malicious = 100,
};

// The named level of the band that `level` falls in.
IntelligenceLevel IntelligenceBand(IntelligenceLevel level);

// "CLEAN", "UNKNOWN", "LIBRARY", "LOW", "SUSPICIOUS" or "MALICIOUS": the
// name of the level's band.
std::string_view IntelligenceLevelName(IntelligenceLevel level);

// The level of a similarity hit as its database or service gives it, one
// byte: 0 clean, 1 unknown, 2 library; every other value is malicious.
enum class SimilarityLevel : std::uint8_t { Clean = 0, Unknown = 1, Library = 2, Malicious = 3 };

// Clean, Unknown, Library, or Malicious for every other value.
SimilarityLevel SimilarityBand(SimilarityLevel level);

// "CLEAN", "UNKNOWN", "LIBRARY" or "MALICIOUS": the name of the level's band.
std::string_view SimilarityLevelName(SimilarityLevel level);

} // namespace zefra
