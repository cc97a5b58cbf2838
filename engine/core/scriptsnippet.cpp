/*
 * Builds the script expression that finds the annotation of a tag at an address, written as a va
 * if the mapping gives one, else as an offset, else as the plain address.
 */
#include "engine/core/scriptsnippet.h"

#include "engine/core/analysis.h"
#include "engine/core/mapping.h"

#include <cwchar>

namespace zefra {

std::wstring SnippetFindAt(const std::shared_ptr<Analysis>& analysis, const char* tag, Address address)
{
    const auto mapping = analysis ? analysis->GetMapping() : nullptr;
    const Address va = mapping ? mapping->Ea2Va(address) : kNoAddress;
    // Tried only when Ea2Va gave nothing. Without a mapping both values stay kNoAddress, so
    // address 0x10 ends as find(0x10).
    const std::uint64_t offset = mapping && va == kNoAddress ? mapping->Ea2Off(address) : kNoAddress;
    wchar_t text[128];
    // In a wide format %s still takes a narrow string, which is what tag is.
    if (va != kNoAddress)
        std::swprintf(text, sizeof text / sizeof text[0],
                      L"analysis.get_annotation('%s').find(analysis.va_to_address(0x%llx))", tag,
                      static_cast<unsigned long long>(va));
    else if (offset != kNoAddress)
        std::swprintf(text, sizeof text / sizeof text[0],
                      L"analysis.get_annotation('%s').find(analysis.offset_to_address(0x%llx))", tag,
                      static_cast<unsigned long long>(offset));
    else
        std::swprintf(text, sizeof text / sizeof text[0], L"analysis.get_annotation('%s').find(0x%llx)", tag,
                      static_cast<unsigned long long>(address));
    return text;
}

} // namespace zefra
