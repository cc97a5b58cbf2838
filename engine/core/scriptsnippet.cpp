#include "engine/core/scriptsnippet.h"

#include <cwchar>

namespace zefra {

std::wstring SnippetFindAt(const char* tag, Address address)
{
    wchar_t text[96];
    std::swprintf(text, sizeof text / sizeof text[0], L"analysis.get_annotation('%s').find(0x%llx)", tag,
                  static_cast<unsigned long long>(address));
    return text;
}

} // namespace zefra
