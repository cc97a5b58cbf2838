/*
 * Implements the edits and lookups behind the user's annotations. Edits work on the ordered
 * element maps of a copy that is not yet published, so nothing here locks. Bookmarks and aliases
 * drop an entry once its last number or rename is gone, which keeps an entry's presence
 * meaningful. Highlights are cut so that a range becomes free before a new one is laid there.
 */
#include "engine/core/user.h"

#include "engine/core/text.h"

namespace zefra {

namespace {
// An empty text gives one empty line, and a final newline gives an empty last line: "a\r\nb\n"
// becomes "a", "b" and "".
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
    : UserMapAnnotation(analysis)
{
    m_elements = other.m_elements;
    SetBookmark(n, address);
}

void UserBookmarks::SetBookmark(unsigned n, Address address)
{
    if (n > 9)
        return;
    // A number marks one place only: take it off wherever it was.
    for (auto it = m_elements.begin(); it != m_elements.end();) {
        // With numbers 1 and 3 at an address (mask 0x0A), taking 3 away leaves 0x02 and the entry
        // stays; a mask of 0 erases it.
        it->second.m_numbers &= static_cast<std::uint16_t>(~(1u << n));
        it = it->second.m_numbers == 0 ? m_elements.erase(it) : std::next(it);
    }
    if (address == kNoAddress)
        return;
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

void UserHighlights::ClearRange(Address start, Address end)
{
    if (end <= start)
        return;
    // Highlights do not overlap, so only the one starting before `start`
    // and those starting inside the range can meet it.
    auto it = m_elements.lower_bound(start);
    if (it != m_elements.begin()) {
        auto before = std::prev(it);
        if (before->second.GetEnd() > start)
            it = before;
    }
    // Clearing [0x18, 0x20) from a highlight [0x10, 0x30) keeps [0x10, 0x18) and [0x20, 0x30). The
    // pieces wait here so the walk does not meet them again.
    std::vector<UserHighlight> keep;
    while (it != m_elements.end() && it->first < end) {
        const UserHighlight& h = it->second;
        const Address hs = h.GetStart();
        const Address he = h.GetEnd();
        if (hs < start)
            keep.emplace_back(hs, start - hs, h.GetNoteCategory(), h.GetName(), h.GetText());
        if (he > end)
            keep.emplace_back(end, he - end, h.GetNoteCategory(), h.GetName(), h.GetText());
        // Both pieces are copied before this, since h refers into the erased element.
        it = m_elements.erase(it);
    }
    for (auto& h : keep) {
        const Address at = h.GetStart();
        m_elements.insert_or_assign(at, std::move(h));
    }
}

std::wstring UserType::GetName() const
{
    return ConvertFromUtf8Lossy(m_typeName);
}

void UserAlias::SetVariableName(const std::wstring& name, const std::wstring& alias)
{
    if (alias.empty() || alias == name)
        m_names.erase(name);
    else
        m_names[name] = alias;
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

void UserAliases::SetVariableName(Address function, const std::wstring& name, const std::wstring& alias)
{
    // This creates the set when the function has none, so removing a rename that does not exist
    // would leave an empty set without the check below.
    UserAlias& set = m_aliases[function];
    set.SetVariableName(name, alias);
    if (set.empty())
        m_aliases.erase(function);
}

} // namespace zefra
