// The threat-intelligence services the engine offers, and the user's
// settings for each as the application hands them to an analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

using IntelligenceValue = std::variant<bool, std::int32_t, std::string>;

// One threat-intelligence service as the engine describes it: its settings
// in the engine's order, each with its default value.
struct IntelligenceSetting
{
    std::string name;
    IntelligenceValue value;
    std::string description;
};

struct IntelligenceServiceConfig
{
    std::string name;
    std::vector<IntelligenceSetting> settings;
};

// A service with the user's choices: whether it takes part in checks, and
// each setting's stored value (of the default's kind), in the engine's order.
struct IntelligenceProvider
{
    std::string name;
    bool enabled = true;
    std::vector<std::pair<std::string, IntelligenceValue>> settings;
};

// The caption of the message that reports a failure to list the services.
inline constexpr const char* IntelligenceErrorCaption = "Error while getting intelligence providers";

using IntelligenceServiceLister = std::function<std::vector<IntelligenceServiceConfig>()>;

/// The list of services, in the engine's order; may throw. The engine has no
/// service of its own yet, so the list is empty unless a lister was set here
/// (tests, a later engine hook); an empty lister restores the default.
std::vector<IntelligenceServiceConfig> ListIntelligenceServices();
void SetIntelligenceServiceLister(IntelligenceServiceLister lister);
