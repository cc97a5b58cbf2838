// Strings that code builds, merged into the strings component: the code
// analysis finds them after the strings of the file's bytes are published,
// and a new component with both replaces the first one.
#include "engine/data/components.h"
#include "engine/data/strings.h"

#include <algorithm>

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

bool Strings::HasDynamicStrings() const
{
    return std::any_of(m_strings.begin(), m_strings.end(),
                       [](const std::shared_ptr<const String>& s) { return s->GetKind() == String::DYNAMIC; });
}

std::shared_ptr<Strings> Strings::WithDynamicStrings(std::vector<String> built) const
{
    auto out = std::make_shared<Strings>(*m_analysis);
    out->m_index = m_index;
    out->m_owned = m_owned;
    out->m_strings = m_strings;
    out->m_maxSize = m_maxSize;
    if (HasDynamicStrings()) {
        for (auto it = out->m_index.begin(); it != out->m_index.end();)
            it = IsDynamic(it->second) ? out->m_index.erase(it) : std::next(it);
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
            s->SetTag(std::move(*tag));
        out->AddOwned(s);
        added.push_back(std::move(s));
    }
    std::sort(added.begin(), added.end(), ListOrder);
    std::vector<std::shared_ptr<const String>> merged;
    merged.reserve(out->m_strings.size() + added.size());
    std::merge(out->m_strings.begin(), out->m_strings.end(), added.begin(), added.end(), std::back_inserter(merged),
               ListOrder);
    out->m_strings = std::move(merged);
    return out;
}

} // namespace zefra
