// The corpus search ('CORP').
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"

namespace zefra {

CorpusMatches::CorpusMatches(Analysis& analysis) : Annotation(analysis), m_analysis(&analysis) {}

CorpusMatches::CorpusMatches(Analysis& analysis, CorpusQuery query)
    : Annotation(analysis), m_analysis(&analysis), m_query(std::move(query))
{
}

std::vector<Tag> CorpusMatches::GetDependencies() const
{
    return {MakeTag("FILE")};
}

void CorpusMatches::Compute(ComputeContext&)
{
    ThrowNotAvailable(tag);
}

} // namespace zefra
