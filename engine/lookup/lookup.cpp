// The components' records and the layer's registration.
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/builtins.h"

namespace zefra {

// Gives the lookup components' enum values their display texts and hooks the components into the
// core. Levels may lie between the named ones, so the name functions first round them to a band
// and then switch on it. InstallLookups registers the factory that builds the intelligence check,
// and the tags of the components that call into Python.
std::string_view TilmarexKindText(TilmarexKind kind)
{
    return kind == TilmarexKind::Function ? "function" : "string";
}

IntelligenceLevel IntelligenceBand(IntelligenceLevel level)
{
    if (level <= IntelligenceLevel::Library)
        return level;
    // Values between Library and Suspicious all become Low, even those below Low itself. The chain
    // of tests relies on the enum's values rising from Library over Suspicious to Malicious.
    if (level < IntelligenceLevel::Suspicious)
        return IntelligenceLevel::Low;
    if (level < IntelligenceLevel::Malicious)
        return IntelligenceLevel::Suspicious;
    return IntelligenceLevel::Malicious;
}

std::string_view IntelligenceLevelName(IntelligenceLevel level)
{
    switch (IntelligenceBand(level)) {
    case IntelligenceLevel::Clean: return "CLEAN";
    case IntelligenceLevel::Unknown: return "UNKNOWN";
    case IntelligenceLevel::Library: return "LIBRARY";
    case IntelligenceLevel::Low: return "LOW";
    case IntelligenceLevel::Suspicious: return "SUSPICIOUS";
    // Reached by the Malicious band, which takes in every level from Malicious upwards.
    default: return "MALICIOUS";
    }
}

// Coarser than IntelligenceBand: with no band between, anything above Library is Malicious.
SimilarityLevel SimilarityBand(SimilarityLevel level)
{
    return level <= SimilarityLevel::Library ? level : SimilarityLevel::Malicious;
}

std::string_view SimilarityLevelName(SimilarityLevel level)
{
    switch (SimilarityBand(level)) {
    case SimilarityLevel::Clean: return "CLEAN";
    case SimilarityLevel::Unknown: return "UNKNOWN";
    case SimilarityLevel::Library: return "LIBRARY";
    default: return "MALICIOUS";
    }
}

TilmarexMatch::TilmarexMatch(Address start, std::uint64_t size, TilmarexKind kind, Address itemStart,
                             std::wstring label, std::wstring identification, SimilarityLevel level, float score)
    : LocalizedNote(start, size),
      m_kind(kind),
      m_itemStart(itemStart),
      m_label(std::move(label)),
      m_identification(std::move(identification)),
      m_level(level),
      m_score(score)
{
}

namespace {
// Matches the factory's signature and returns the base type, so the caller of the factory need not
// know Intelligence.
std::shared_ptr<Annotation> MakeIntelligenceCheck(Analysis& analysis, bool sslVerify, int timeoutSeconds)
{
    return std::make_shared<Intelligence>(analysis, sslVerify, timeoutSeconds);
}
} // namespace

void InstallLookups()
{
    SetIntelligenceCheckFactory(&MakeIntelligenceCheck);
    AddPythonComponentTag(Intelligence::tag);
    AddPythonComponentTag(Tilmarex::tag);
    AddPythonComponentTag(CorpusMatches::tag);
}

} // namespace zefra
