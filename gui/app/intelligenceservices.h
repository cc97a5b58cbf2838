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

/// The list of services, in the engine's order; may throw. The engine has no
/// service of its own yet, so the list is empty unless a lister was set here
/// (tests, a later engine hook); an empty lister restores the default.
std::vector<IntelligenceServiceConfig> ListIntelligenceServices();
void SetIntelligenceServiceLister(IntelligenceServiceLister lister);
