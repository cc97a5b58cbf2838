// Strings that code builds, merged into the strings component: the code
// analysis finds them after the strings of the file's bytes are published,
// and a new component with both replaces the first one.
#include "engine/data/components.h"

#include "engine/core/scriptsnippet.h"
#include "engine/data/strings.h"

#include <algorithm>
#include <array>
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

} // namespace

const std::optional<std::string> String::kNoTag;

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
    if (m_text.size() <= maxChars)
        return GetText(charset);
    std::wstring out = TextInCharset(std::wstring_view(m_text).substr(0, maxChars), charset);
    out += ellipsis;
    return out;
}

std::shared_ptr<Strings> Strings::FromList(Analysis& analysis, std::vector<String> strings)
{
    auto out = std::make_shared<Strings>(analysis);
    for (auto& s : strings) {
        auto shared = std::make_shared<const String>(std::move(s));
        out->AddOwned(shared);
        out->m_strings.push_back(std::move(shared));
    }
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
    out->m_index = m_index;
    out->m_owned = m_owned;
    out->m_strings = m_strings;
    out->m_maxSize = m_maxSize;
    if (replaceBuilt && HasDynamicStrings()) {
        for (auto it = out->m_index.begin(); it != out->m_index.end();)
            it = IsDynamic(it->second) ? out->m_index.erase(it) : std::next(it);
        out->Changed();
        std::erase_if(out->m_owned, [](const auto& note) { return IsDynamic(note.get()); });
        std::erase_if(out->m_strings, [](const auto& s) { return s->GetKind() == String::DYNAMIC; });
    }
    std::vector<std::shared_ptr<const String>> added;
    added.reserve(built.size());
    for (auto& b : built) {
        auto tag = ClassifyString(b.GetText());
        auto s = std::make_shared<String>(b.GetStart(), b.GetSize(), String::DYNAMIC, b.GetSubKind(), b.GetText());
        s->score = ScoreString(s->GetText(), tag);
        s->danger = b.danger;
        s->xrefCount = b.xrefCount;
        if (tag)
            s->SetTag(*tag);
        out->AddOwned(s);
        added.push_back(std::move(s));
    }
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
    // replaced by a copy in the list, the index and the owned set.
    std::unordered_map<const LocalizedNote*, std::shared_ptr<const String>> replaced;
    for (auto& s : m_strings) {
        const std::uint32_t count = xrefs(s->GetStart());
        if (count == s->xrefCount)
            continue;
        auto copy = std::make_shared<String>(*s);
        copy->xrefCount = count;
        replaced.emplace(s.get(), copy);
        s = std::move(copy);
    }
    if (replaced.empty())
        return;
    for (auto& [start, note] : m_index) {
        auto it = replaced.find(note);
        if (it != replaced.end())
            note = it->second.get();
    }
    for (auto& note : m_owned) {
        auto it = replaced.find(note.get());
        if (it != replaced.end())
            note = it->second;
    }
}

} // namespace zefra
