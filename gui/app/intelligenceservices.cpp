#include "gui/app/intelligenceservices.h"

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
    return {};
}

void SetIntelligenceServiceLister(IntelligenceServiceLister lister)
{
    ServiceLister() = std::move(lister);
}
