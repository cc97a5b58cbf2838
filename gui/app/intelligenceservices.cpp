/*
 * Passes the environment by reference to the engine's service lookup, answering null with an empty
 * list.
 */
#include "gui/app/intelligenceservices.h"

#include "engine/lookup/lookup.h"

std::vector<IntelligenceServiceConfig> ListEngineIntelligenceServices(zefra::AnalysisEnvironment* environment)
{
    if (!environment)
        return {};
    return zefra::Intelligence::GetIntelligenceServicesConfig(*environment);
}
