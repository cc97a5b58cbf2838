// The threat-intelligence lookup ('INTL').
#include "engine/lookup/lookup.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"

#include <stdexcept>

namespace zefra {

Intelligence::Intelligence(Analysis& analysis, bool sslVerify, int timeoutSeconds)
    : Annotation(analysis),
      m_analysis(&analysis),
      m_sslVerify(sslVerify),
      m_timeout(timeoutSeconds),
      m_results(std::make_shared<IntelligenceResults>())
{
}

std::vector<Tag> Intelligence::GetDependencies() const
{
    return {MakeTag("ETPY")};
}

void Intelligence::Compute(ComputeContext&)
{
    ThrowNotAvailable(tag);
}

std::size_t Intelligence::GetHitCount() const
{
    std::size_t count = 0;
    for (const auto& [name, result] : m_results->results)
        count += result.detections.size();
    return count;
}

std::vector<IntelligenceServiceConfig> Intelligence::GetIntelligenceServicesConfig(AnalysisEnvironment&)
{
    return {};
}

} // namespace zefra
