#include "gui/app/intelligenceservices.h"

#include "engine/lookup/lookup.h"
#include "gui/app/disasmapp.h"

namespace {

IntelligenceServiceLister& ServiceLister()
{
    static IntelligenceServiceLister lister;
    return lister;
}

} // namespace

std::vector<IntelligenceServiceConfig> ListIntelligenceServices()
{
    if (ServiceLister())
        return ServiceLister()();
    auto* app = dynamic_cast<DisasmApp*>(wxApp::GetInstance());
    if (!app || !app->GetAnalysisEnvironment())
        return {};
    return zefra::Intelligence::GetIntelligenceServicesConfig(*app->GetAnalysisEnvironment());
}

void SetIntelligenceServiceLister(IntelligenceServiceLister lister)
{
    ServiceLister() = std::move(lister);
}
