// The similarity lookups ('TLMX'): the file's items, the offline databases
// and the online and external services.
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"

namespace zefra {

Tilmarex::Tilmarex(Analysis& analysis) : MapAnnotation(analysis), m_analysis(&analysis) {}

std::vector<Tag> Tilmarex::GetDependencies() const
{
    return {MakeTag("FUNC"), MakeTag("STR")};
}

void Tilmarex::Compute(ComputeContext&)
{
    ThrowNotAvailable(tag);
}

std::vector<TilmarexItem> Tilmarex::ComputeItems(Analysis&)
{
    return {};
}

void Tilmarex::SetMatches(std::vector<TilmarexMatch> matches, std::map<std::string, float> families)
{
    m_elements.clear();
    for (TilmarexMatch& match : matches) {
        const Address start = match.GetStart();
        m_elements.emplace(start, std::move(match));
    }
    m_families = std::move(families);
}

TilmarexOnline::TilmarexOnline(Analysis& analysis, std::string endpoint, bool sslVerify, int threshold)
    : Tilmarex(analysis), m_endpoint(std::move(endpoint)), m_sslVerify(sslVerify), m_threshold(threshold)
{
}

void TilmarexOnline::Compute(ComputeContext&)
{
    ThrowNotAvailable(tag);
}

TilmarexExternal::TilmarexExternal(Analysis& analysis, std::string provider, bool sslVerify)
    : Tilmarex(analysis), m_provider(std::move(provider)), m_sslVerify(sslVerify)
{
}

void TilmarexExternal::Compute(ComputeContext&)
{
    ThrowNotAvailable(tag);
}

} // namespace zefra
