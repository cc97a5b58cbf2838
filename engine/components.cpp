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

Address CFG::GetInstructionStart(Address a, const BasicBlock* block) const
{
    // Without decoded instructions the only starts known are block starts.
    if (!block)
        block = FindContaining(a);
    if (!block || !block->IsCode() || !block->Contains(a))
        return kNoAddress;
    return block->GetStart() == a ? a : kNoAddress;
}

const BasicBlock* CFG::GetNextBlock(const BasicBlock& block) const
{
    auto it = m_elements.upper_bound(block.GetStart());
    return it == m_elements.end() ? nullptr : &it->second;
}

std::wstring Function::GetLabel(Address va, bool) const
{
    if (!Contains(va))
        return {};
    if (va == m_start)
        return GetName();
    wchar_t buf[32];
    std::swprintf(buf, sizeof buf / sizeof buf[0], L"+0x%llX", static_cast<unsigned long long>(va - m_start));
    return GetName() + buf;
}

std::uint64_t Strings::GetTotalSize() const
{
    std::uint64_t total = 0;
    for (const auto& [start, note] : m_index)
        total += note->GetSize();
    return total;
}

std::uint8_t Entropy::GetEntropyForRange(Address begin, Address end) const
{
    if (m_values.empty() || m_resolution == 0 || end <= begin)
        return 0;
    // The highest value of the blocks the range touches.
    const std::size_t first = std::min<std::size_t>(begin / m_resolution, m_values.size() - 1);
    const std::size_t last = std::min<std::size_t>((end - 1) / m_resolution, m_values.size() - 1);
    return *std::max_element(m_values.begin() + first, m_values.begin() + last + 1);
}

const AnomalyInstance* Anomalies::GetAnomalyAt(Address a) const
{
    auto it = m_index.find(a);
    return it == m_index.end() ? nullptr : dynamic_cast<const AnomalyInstance*>(it->second);
}

ScanRule::ScanRuleCategory ScanRule::Tag2Category(const std::string& tag)
{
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

Address Assembly::GetInstructionStart(Address a) const
{
    const Instruction* instruction = FindContaining(a);
    return instruction ? instruction->GetStart() : kNoAddress;
}

TopStack TopStackAnalysis::GetStackAtAddress(Address a) const
{
    auto it = m_stacks.find(a);
    return it == m_stacks.end() ? TopStack{} : it->second;
}

std::vector<TryBlock::ExceptionHandler> Exceptions::FindHandlers(Address a) const
{
    std::vector<TryBlock::ExceptionHandler> out;
    for (const auto& block : m_elements)
        if (block.Contains(a))
            out.insert(out.end(), block.handlers.begin(), block.handlers.end());
    return out;
}

} // namespace zefra
