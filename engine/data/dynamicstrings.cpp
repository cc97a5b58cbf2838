// Strings that code builds, merged into the strings component: the code
// analysis finds them after the strings of the file's bytes are published,
// and a new component with both replaces the first one.
#include "engine/data/components.h"

#include "engine/core/scriptsnippet.h"
#include "engine/data/strings.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <set>
#include <unordered_map>

namespace zefra {

namespace {

// The order of the list: highest score first, then by address and codec.
bool ListOrder(const std::shared_ptr<const String>& a, const std::shared_ptr<const String>& b)
{
    if (a->score != b->score)
        return a->score > b->score;
    if (a->GetStart() != b->GetStart())
        return a->GetStart() < b->GetStart();
    return a->GetSubKind() < b->GetSubKind();
}

bool IsDynamic(const LocalizedNote* note)
{
    const auto* s = dynamic_cast<const String*>(note);
    return s && s->GetKind() == String::DYNAMIC;
}

using Lookup = OverlapLookup<Strings>;

bool ByStart(const Strings::Index::value_type& a, const Strings::Index::value_type& b)
{
    return a.first < b.first;
}

} // namespace

Strings::Index::const_iterator Strings::Index::lower_bound(Address a) const
{
    return std::lower_bound(m_items.begin(), m_items.end(), a,
                            [](const value_type& e, Address x) { return e.first < x; });
}

Strings::Index::const_iterator Strings::Index::upper_bound(Address a) const
{
    return std::upper_bound(m_items.begin(), m_items.end(), a,
                            [](Address x, const value_type& e) { return x < e.first; });
}

Strings::Index::const_iterator Strings::Index::find(Address a) const
{
    auto it = lower_bound(a);
    return it != end() && it->first == a ? it : end();
}

void Strings::IndexAdded(std::vector<Index::value_type> added)
{
    if (!std::is_sorted(added.begin(), added.end(), ByStart)) // the scan adds them in order
        std::stable_sort(added.begin(), added.end(), ByStart);
    auto& items = m_byStart.m_items;
    if (items.empty()) {
        items = std::move(added);
    } else if (!added.empty()) {
        std::vector<Index::value_type> merged;
        merged.reserve(items.size() + added.size());
        std::merge(items.begin(), items.end(), added.begin(), added.end(), std::back_inserter(merged), ByStart);
        items = std::move(merged);
    }
    m_shortReach = 0;
    m_long.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint64_t size = items[i].second->GetSize();
        if (size > kLongString)
            m_long.push_back(i);
        else
            m_shortReach = std::max(m_shortReach, size);
    }
}

Strings::Index::const_iterator Strings::FindContaining(Address a) const
{
    // The last string in index order that starts at or before a and holds it.
    const auto& items = m_byStart.m_items;
    const auto after = m_byStart.upper_bound(a);
    auto found = m_byStart.end();
    for (auto it = after; it != items.begin();) {
        --it;
        if (a - it->first >= m_shortReach)
            break;
        if (it->second->Contains(a)) {
            found = it;
            break;
        }
    }
    for (auto p = m_long.rbegin(); p != m_long.rend(); ++p) {
        const auto it = items.begin() + static_cast<std::ptrdiff_t>(*p);
        if (it >= after || (found != m_byStart.end() && it <= found))
            continue;
        if (it->second->Contains(a)) {
            found = it;
            break;
        }
    }
    return found;
}

Strings::Index::const_iterator Strings::FindContainingOrAfter(Address a) const
{
    // The first string in index order that holds a, else the first after a.
    const auto& items = m_byStart.m_items;
    const auto after = m_byStart.upper_bound(a);
    auto found = after;
    for (auto it = after; it != items.begin();) {
        --it;
        if (a - it->first >= m_shortReach)
            break;
        if (it->second->Contains(a))
            found = it;
    }
    for (const std::size_t p : m_long) {
        const auto it = items.begin() + static_cast<std::ptrdiff_t>(p);
        if (it >= found)
            break;
        if (it->second->Contains(a)) {
            found = it;
            break;
        }
    }
    return found;
}

Annotation::iterator Strings::begin() const
{
    return Lookup::Begin(*this);
}

Annotation::iterator Strings::end() const
{
    return Lookup::End(*this);
}

Annotation::iterator Strings::find_or_next(Address a) const
{
    return Lookup::FindOrNext(*this, a);
}

Annotation::iterator Strings::find_or_previous(Address a) const
{
    return Lookup::FindOrPrevious(*this, a);
}

Annotation::iterator Strings::find(Address a) const
{
    return Lookup::Find(*this, a);
}

const std::optional<std::string> String::kNoTag;
const std::wstring String::kNoDanger;

std::uint8_t NarrowestWidth(std::wstring_view text)
{
    std::uint32_t all = 0;
    for (const wchar_t c : text)
        all |= static_cast<std::uint32_t>(c);
    return all <= 0xFF ? 1 : all <= 0xFFFF ? 2 : 4;
}

void AppendChars(std::wstring_view text, std::uint8_t width, std::vector<std::uint8_t>& out)
{
    const std::size_t at = out.size();
    out.resize(at + text.size() * width);
    std::uint8_t* p = out.data() + at;
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if (width == 1) {
            *p = static_cast<std::uint8_t>(u);
        } else if (width == 2) {
            const auto unit = static_cast<std::uint16_t>(u);
            std::memcpy(p, &unit, 2);
        } else {
            std::memcpy(p, &u, 4);
        }
        p += width;
    }
}

String::String(Address start, std::uint64_t size, std::uint8_t kind, std::uint8_t codec, std::wstring_view text)
    : LocalizedNote(start, size), m_kind(kind), m_codec(codec), m_width(NarrowestWidth(text))
{
    if (text.size() > UINT32_MAX)
        throw std::length_error("string too long");
    m_length = static_cast<std::uint32_t>(text.size());
    if (text.empty())
        return;
    std::vector<std::uint8_t> chars;
    chars.reserve(text.size() * m_width);
    AppendChars(text, m_width, chars);
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(chars));
    m_chars = std::shared_ptr<const void>(owned, owned->data());
}

std::wstring String::TextPrefix(std::size_t count) const
{
    std::wstring out(std::min<std::size_t>(count, m_length), L'\0');
    const auto* p = static_cast<const std::uint8_t*>(m_chars.get());
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t u = 0;
        if (m_width == 1) {
            u = p[i];
        } else if (m_width == 2) {
            std::uint16_t unit;
            std::memcpy(&unit, p + 2 * i, 2);
            u = unit;
        } else {
            std::memcpy(&u, p + 4 * i, 4);
        }
        out[i] = static_cast<wchar_t>(u);
    }
    return out;
}

void String::SetDanger(std::wstring_view danger)
{
    if (danger.empty()) {
        m_danger = &kNoDanger;
        return;
    }
    static std::mutex mutex;
    static std::set<std::wstring, std::less<>> texts; // elements never move
    std::lock_guard<std::mutex> lock(mutex);
    auto it = texts.find(danger);
    if (it == texts.end())
        it = texts.emplace(danger).first;
    m_danger = &*it;
}

std::wstring String::GetScriptSnippet(const std::shared_ptr<Analysis>&) const
{
    return SnippetFindAt("STR", m_start);
}

std::string String::GetScriptHelp() const
{
    return "/scripting/strings.html";
}

void String::SetTag(std::string_view tag)
{
    // The classifier's tags without a lock; any other under one.
    static const std::array<std::optional<std::string>, 8> known = {
        std::optional<std::string>("URL"),  std::optional<std::string>("EMAIL"), std::optional<std::string>("REGISTRY"),
        std::optional<std::string>("PATH"), std::optional<std::string>("IP"),    std::optional<std::string>("GUID"),
        std::optional<std::string>("HEXA"), std::optional<std::string>("BASE64")};
    for (const auto& k : known) {
        if (*k == tag) {
            m_tag = &k;
            return;
        }
    }
    static std::mutex mutex;
    static std::set<std::optional<std::string>> others; // elements never move
    std::lock_guard<std::mutex> lock(mutex);
    m_tag = &*others.emplace(std::string(tag)).first;
}

bool Strings::HasDynamicStrings() const
{
    return std::any_of(m_strings.begin(), m_strings.end(),
                       [](const std::shared_ptr<const String>& s) { return s->GetKind() == String::DYNAMIC; });
}

std::wstring String::GetDisplayText(std::size_t maxChars, std::wstring_view ellipsis, AsciiCharset charset) const
{
    if (m_length <= maxChars)
        return GetText(charset);
    std::wstring out = TextInCharset(TextPrefix(maxChars), charset);
    out += ellipsis;
    return out;
}

std::shared_ptr<Strings> Strings::FromList(Analysis& analysis, std::vector<String> strings)
{
    auto out = std::make_shared<Strings>(analysis);
    std::vector<Index::value_type> entries;
    entries.reserve(strings.size());
    for (auto& s : strings) {
        auto shared = std::make_shared<const String>(std::move(s));
        entries.emplace_back(shared->GetStart(), shared.get());
        out->m_owned.push_back(shared);
        out->m_strings.push_back(std::move(shared));
    }
    out->IndexAdded(std::move(entries));
    std::stable_sort(out->m_strings.begin(), out->m_strings.end(), ListOrder);
    return out;
}

std::shared_ptr<Strings> Strings::WithDynamicStrings(std::vector<String> built) const
{
    return WithCodeResults(std::move(built), true, nullptr);
}

std::shared_ptr<Strings> Strings::WithCodeResults(std::vector<String> built, bool replaceBuilt,
                                                  const XrefCounter& xrefs) const
{
    auto out = std::make_shared<Strings>(*m_analysis);
    out->m_byStart = m_byStart;
    out->m_shortReach = m_shortReach;
    out->m_long = m_long;
    out->m_owned = m_owned;
    out->m_strings = m_strings;
    if (replaceBuilt && HasDynamicStrings()) {
        std::erase_if(out->m_byStart.m_items, [](const auto& entry) { return IsDynamic(entry.second); });
        out->IndexAdded({});
        std::erase_if(out->m_owned, [](const auto& note) { return IsDynamic(note.get()); });
        std::erase_if(out->m_strings, [](const auto& s) { return s->GetKind() == String::DYNAMIC; });
    }
    std::vector<std::shared_ptr<const String>> added;
    added.reserve(built.size());
    std::vector<Index::value_type> entries;
    entries.reserve(built.size());
    for (auto& b : built) {
        const std::wstring text = b.GetText();
        auto tag = ClassifyString(text);
        auto s = std::make_shared<String>(std::move(b));
        s->m_kind = String::DYNAMIC;
        s->m_tag = &String::kNoTag;
        s->score = ScoreString(text, tag);
        if (tag)
            s->SetTag(*tag);
        entries.emplace_back(s->GetStart(), s.get());
        out->m_owned.push_back(s);
        added.push_back(std::move(s));
    }
    if (!entries.empty())
        out->IndexAdded(std::move(entries));
    std::sort(added.begin(), added.end(), ListOrder);
    std::vector<std::shared_ptr<const String>> merged;
    merged.reserve(out->m_strings.size() + added.size());
    std::merge(out->m_strings.begin(), out->m_strings.end(), added.begin(), added.end(), std::back_inserter(merged),
               ListOrder);
    out->m_strings = std::move(merged);
    if (xrefs)
        out->SetXrefCounts(xrefs);
    return out;
}

void Strings::SetXrefCounts(const XrefCounter& xrefs)
{
    // A published string never changes: a string whose count differs is
    // replaced by a copy in the list, the index and the owned set. The
    // copies share their characters with the originals and sit in one block.
    std::vector<std::uint32_t> counts(m_strings.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < m_strings.size(); ++i) {
        counts[i] = xrefs(m_strings[i]->GetStart());
        changed += counts[i] != m_strings[i]->xrefCount;
    }
    if (changed == 0)
        return;
    auto block = std::make_shared<std::vector<String>>();
    block->reserve(changed);
    std::unordered_map<const LocalizedNote*, const String*> replaced;
    replaced.reserve(changed);
    for (std::size_t i = 0; i < m_strings.size(); ++i) {
        auto& s = m_strings[i];
        if (counts[i] == s->xrefCount)
            continue;
        String& copy = block->emplace_back(*s);
        copy.xrefCount = counts[i];
        replaced.emplace(s.get(), &copy);
        s = std::shared_ptr<const String>(block, &copy);
    }
    counts = std::vector<std::uint32_t>();
    for (auto& [start, note] : m_byStart.m_items) {
        auto it = replaced.find(note);
        if (it != replaced.end())
            note = it->second;
    }
    for (auto& note : m_owned) {
        auto it = replaced.find(note.get());
        if (it != replaced.end())
            note = std::shared_ptr<const String>(block, it->second);
    }
}

} // namespace zefra
