#include "engine/core/components.h"

#include "engine/core/analysis.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zefra {

void ThrowNotAvailable(Tag tag)
{
    throw std::runtime_error(TagToString(tag) + " cannot be computed by this engine yet");
}

std::string Detection::GetLevelName(int level)
{
    switch (level) {
    case 0: return "clean";
    case 1: return "unknown";
    case 2: return "suspicious";
    case 3: return "malicious";
    default: return "invalid";
    }
}

TopStack TopStackAnalysis::GetStackAtAddress(Address a) const
{
    auto it = m_stacks.find(a);
    return it == m_stacks.end() ? TopStack{} : it->second;
}

} // namespace zefra
