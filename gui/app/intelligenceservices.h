// The threat-intelligence services the engine offers, and the user's
// settings for each as the application hands them to an analysis.
#pragma once

#include "engine/core/intelservice.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The engine's records: a service as the engine describes it (settings with
// defaults) and as the application hands it to an analysis (the user's
// choices).
using IntelligenceValue = zefra::IntelligenceValue;
using IntelligenceSetting = zefra::IntelligenceSetting;
using IntelligenceServiceConfig = zefra::IntelligenceServiceConfig;
using IntelligenceProvider = zefra::IntelligenceService;

// The caption of the message that reports a failure to list the services.
inline constexpr const char* IntelligenceErrorCaption = "Error while getting intelligence providers";

using IntelligenceServiceLister = std::function<std::vector<IntelligenceServiceConfig>()>;

/// The list of services, in the engine's order; may throw. By default the
/// engine lists them (the "intelligence" data folders of the application's
/// analysis environment); a lister set here answers instead (tests), and an
/// empty lister restores the default.
std::vector<IntelligenceServiceConfig> ListIntelligenceServices();
void SetIntelligenceServiceLister(IntelligenceServiceLister lister);
