// The threat-intelligence services the engine offers, and the user's
// settings for each as the application hands them to an analysis.
#pragma once

#include "engine/core/intelservice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zefra {
class AnalysisEnvironment;
}

// The engine's records: a service as the engine describes it (settings with
// defaults) and as the application hands it to an analysis (the user's
// choices).
using IntelligenceValue = zefra::IntelligenceValue;
using IntelligenceSetting = zefra::IntelligenceSetting;
using IntelligenceServiceConfig = zefra::IntelligenceServiceConfig;
using IntelligenceProvider = zefra::IntelligenceService;

// The caption of the message that reports a failure to list the services.
inline constexpr const char* IntelligenceErrorCaption = "Error while getting intelligence providers";

/// Answers the list of services, in the engine's order; may throw.
using IntelligenceServiceLister = std::function<std::vector<IntelligenceServiceConfig>()>;

/// The services the engine finds in the "intelligence" data folders of
/// `environment`; none without an environment. May throw.
std::vector<IntelligenceServiceConfig> ListEngineIntelligenceServices(zefra::AnalysisEnvironment* environment);

/// What a request to the services takes from the application, read on the
/// GUI thread when the request starts: the worker that sends it touches
/// nothing else.
struct ServiceRequestSettings
{
    std::shared_ptr<zefra::AnalysisEnvironment> environment;
    std::vector<IntelligenceProvider> providers;
    bool sslVerify = true;
    /// The most bytes a fetched answer may hold.
    std::uint64_t sizeLimit = 0;
};
