/*
 * Answers questions about finished components: what lies at an address, how large the strings are
 * together, and which category or name belongs to a rule tag or level. The address lookups search
 * the component's own container and change nothing. An address without an entry gives an empty or
 * null result, not an exception.
 */
#include "engine/components.h"

#include "engine/analysis.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zefra {

void ThrowNotAvailable(Tag tag)
{
    throw std::runtime_error(TagToString(tag) + " cannot be computed by this engine yet");
}

std::vector<const Symbol*> Symbols::GetSymbolsAt(Address a) const
{
    std::vector<const Symbol*> out;
    auto [first, last] = m_index.equal_range(a);
    // Several entries can share one address, and those that are not Symbols are skipped.
    for (auto it = first; it != last; ++it)
        if (auto* s = dynamic_cast<const Symbol*>(it->second))
            out.push_back(s);
    return out;
}

const Symbol* Symbols::GetSymbolContaining(Address a) const
{
    auto it = FindContaining(a);
    return it == m_index.end() ? nullptr : dynamic_cast<const Symbol*>(it->second);
}

std::uint64_t Strings::GetTotalSize() const
{
    // Overlapping strings each count in full.
    std::uint64_t total = 0;
    for (const auto& [start, note] : m_index)
        total += note->GetSize();
    return total;
}

const AnomalyInstance* Anomalies::GetAnomalyAt(Address a) const
{
    auto it = m_index.find(a);
    return it == m_index.end() ? nullptr : dynamic_cast<const AnomalyInstance*>(it->second);
}

ScanRule::ScanRuleCategory ScanRule::Tag2Category(const std::string& tag)
{
    // Only ASCII letters are folded, so "Malware" matches "malware"; any unlisted tag ends up as
    // INFO.
    std::string t;
    for (char c : tag)
        t.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (t == "malicious" || t == "malware")
        return MALICIOUS;
    if (t == "tool")
        return TOOL;
    if (t == "suspicious")
        return SUSPICIOUS;
    if (t == "odd")
        return ODD;
    return INFO;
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

std::vector<TryBlock::ExceptionHandler> Exceptions::FindHandlers(Address a) const
{
    // Nested blocks all contribute, in the order of m_elements, which need not be innermost first.
    std::vector<TryBlock::ExceptionHandler> out;
    for (const auto& block : m_elements)
        if (block.Contains(a))
            out.insert(out.end(), block.handlers.begin(), block.handlers.end());
    return out;
}

} // namespace zefra
