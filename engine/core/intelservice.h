// The threat-intelligence services an analysis may ask: how the engine
// describes one (its settings with their defaults) and how the application
// hands one over (the user's choices). Plain records; the lookups themselves
// are engine/lookup.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zefra {

// A setting's value: a switch, a number or a text.
using IntelligenceValue = std::variant<bool, std::int32_t, std::string>;

// One setting of a service as the engine describes it, with its default.
struct IntelligenceSetting {
    std::string name;
    IntelligenceValue value;
    std::string description;
};

// A service and its settings, in the service's own order.
struct IntelligenceServiceConfig {
    std::string name;
    std::vector<IntelligenceSetting> settings;
};

// A service with the user's choices: whether it takes part, and each
// setting's value (of its default's kind) in the service's order.
struct IntelligenceService {
    std::string name;
    bool enabled = true;
    std::vector<std::pair<std::string, IntelligenceValue>> settings;
};

} // namespace zefra
