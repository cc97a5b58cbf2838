// The components' records and the layer's registration.
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/builtins.h"

namespace zefra {

std::string Detection::GetLevelName(std::uint8_t level)
{
    switch (level) {
    case 0: return "CLEAN";
    case 1: return "UNKNOWN";
    case 2: return "LIBRARY";
    default: break;
    }
    if (level < 30)
        return "LOW";
    if (level < 100)
        return "SUSPICIOUS";
    return "MALICIOUS";
}

TilmarexMatch::TilmarexMatch(Address start, std::uint64_t size, std::int32_t kind, Address itemStart,
                             std::wstring label, std::wstring identification, std::uint8_t level, float score)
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
