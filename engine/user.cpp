/*
 * Copies bookmark sets with one number moved, splits note texts into lines and looks up aliases.
 * Lookups that find nothing return a plain fallback: kNoAddress, the given name or null. The
 * bookmark constructor edits its own copy, so the source set stays unchanged.
 */
#include "engine/user.h"

namespace zefra {

namespace {
// Empty text gives one empty line, and a final newline adds one: "a\r\nb\n" becomes "a", "b" and
// "".
std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    std::size_t begin = 0;
    while (true) {
        const std::size_t nl = text.find(L'\n', begin);
        std::wstring line = text.substr(begin, nl == std::wstring::npos ? std::wstring::npos : nl - begin);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::wstring::npos)
            break;
        begin = nl + 1;
    }
    return lines;
}
} // namespace

UserBookmarks::UserBookmarks(Analysis& analysis, const UserBookmarks& other, unsigned n, Address address)
    : MapAnnotation(analysis)
{
    m_elements = other.m_elements;
    if (n > 9)
        return;
    // A number marks one place only: take it off wherever it was.
    for (auto it = m_elements.begin(); it != m_elements.end();) {
        // With n = 3 the mask clears 0x0008: numbers 0x0009 become 0x0001 and stay, while 0x0008
        // becomes 0 and the entry goes.
        it->second.m_numbers &= static_cast<std::uint16_t>(~(1u << n));
        it = it->second.m_numbers == 0 ? m_elements.erase(it) : std::next(it);
    }
    if (address == kNoAddress)
        return;
    // An entry already at the address keeps its other numbers; a new one starts at 0.
    auto [it, inserted] = m_elements.try_emplace(address, address, 0);
    it->second.m_numbers |= static_cast<std::uint16_t>(1u << n);
}

Address UserBookmarks::GetBookmark(unsigned n) const
{
    for (const auto& [address, bookmark] : m_elements)
        if (bookmark.Has(n))
            return address;
    return kNoAddress;
}

std::vector<std::wstring> UserComment::Expand() const
{
    return SplitLines(m_text);
}

std::vector<std::wstring> UserHighlight::Expand() const
{
    return SplitLines(m_text);
}

std::wstring UserAlias::GetNewVariableName(const std::wstring& name) const
{
    auto it = m_names.find(name);
    return it == m_names.end() ? name : it->second;
}

const UserAlias* UserAliases::GetAlias(Address function) const
{
    auto it = m_aliases.find(function);
    return it == m_aliases.end() ? nullptr : &it->second;
}

} // namespace zefra
