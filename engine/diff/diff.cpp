#include "engine/diff/diff.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zefra {

namespace {

std::uint8_t ElementKind(diff::HunkKind kind)
{
    switch (kind) {
    case diff::HunkKind::Changed: return DiffElement::CHANGED;
    case diff::HunkKind::Replaced: return DiffElement::REPLACED;
    default: return DiffElement::ONLY_HERE;
    }
}

// The bytes of the file, whole; a file that cannot give them is refused
// rather than compared in part.
const std::uint8_t* WholeFile(const File& file, const char* which)
{
    const std::uint8_t* bytes = file.Read(0, file.GetSize());
    if (!bytes)
        throw std::runtime_error(std::string("the ") + which + " file cannot be read");
    return bytes;
}

// The elements of the hunks' bytes on the first side, placed at the
// analysis addresses of the regions that hold them (a stretch may lie in
// several regions, or in none and then has no place to be shown).
std::vector<DiffElement> PlaceElements(const std::vector<diff::Hunk>& hunks, const MappingAnnotation& mapping)
{
    std::vector<DiffElement> elements;
    for (const Region& region : mapping.GetRegions()) {
        const auto [begin, end] = region.GetFileInterval();
        if (begin == end)
            continue;
        // The hunks are sorted by their first offset and do not overlap.
        auto it = std::upper_bound(hunks.begin(), hunks.end(), begin, [](std::uint64_t offset, const diff::Hunk& h) {
            return offset < h.first + h.firstSize;
        });
        for (; it != hunks.end() && it->first < end; ++it) {
            if (it->firstSize == 0)
                continue;
            const std::uint64_t from = std::max(it->first, begin);
            const std::uint64_t to = std::min(it->first + it->firstSize, end);
            if (from < to)
                elements.emplace_back(region.Off2Ea(from), to - from, ElementKind(it->kind));
        }
    }
    std::sort(elements.begin(), elements.end(),
              [](const DiffElement& x, const DiffElement& y) { return x.GetStart() < y.GetStart(); });
    return elements;
}

} // namespace

DiffAnnotation::DiffAnnotation(Analysis& analysis, std::weak_ptr<Analysis> partner, bool enabled, int mode,
                               int option1, int option2, std::uint64_t window)
    : SequentialAnnotation(analysis), m_partner(std::move(partner)), m_enabled(enabled), m_mode(mode),
      m_option1(option1), m_option2(option2), m_window(window)
{
}

void DiffAnnotation::Compute(ComputeContext& ctx)
{
    if (!m_enabled)
        return;
    if (m_mode != 0)
        throw std::runtime_error("unknown comparison mode " + std::to_string(m_mode));
    const std::shared_ptr<Analysis> partner = m_partner.lock();
    if (!partner)
        return;
    Analysis& analysis = ctx.GetAnalysis();
    const std::shared_ptr<File> own = analysis.GetFile();
    const std::shared_ptr<File> other = partner->GetFile();
    if (!own || !other)
        throw std::runtime_error("no file to compare");
    const std::uint64_t size = own->GetSize();
    const std::uint64_t partnerSize = other->GetSize();
    const std::uint8_t* bytes = WholeFile(*own, "analysed");
    const std::uint8_t* partnerBytes = WholeFile(*other, "compared");

    // Both sides align the files in the same order (the smaller file first,
    // or the one whose bytes sort first), so that their results mirror each
    // other exactly.
    int order = size < partnerSize ? -1 : size > partnerSize ? 1 : 0;
    if (order == 0 && size > 0)
        order = std::memcmp(bytes, partnerBytes, static_cast<std::size_t>(size));
    diff::AlignOptions options;
    if (m_window != 0)
        options.window = m_window;
    options.progress = [&ctx](std::uint64_t done, std::uint64_t total) {
        ctx.Progress(static_cast<std::uint8_t>(1 + done * 253 / total));
    };
    if (order <= 0) {
        m_hunks = diff::Align(bytes, size, partnerBytes, partnerSize, options);
    } else {
        m_hunks = diff::Mirror(diff::Align(partnerBytes, partnerSize, bytes, size, options));
    }
    m_size = size;
    m_partnerSize = partnerSize;
    m_compared = true;
    m_elements = PlaceElements(m_hunks, *analysis.GetMapping());
}

namespace {
// The first element that holds a or starts after it (the elements are sorted
// and disjoint, so those ending at or before a come first).
std::size_t FirstEndingAfter(const std::vector<DiffElement>& elements, Address a)
{
    return static_cast<std::size_t>(
        std::partition_point(elements.begin(), elements.end(), [a](const DiffElement& e) { return e.GetEnd() <= a; }) -
        elements.begin());
}
} // namespace

Annotation::iterator DiffAnnotation::find_or_next(Address a) const
{
    return iterator(new It(m_elements, FirstEndingAfter(m_elements, a)));
}

Annotation::iterator DiffAnnotation::find_or_previous(Address a) const
{
    const std::size_t next = FirstEndingAfter(m_elements, a);
    if (next < m_elements.size() && m_elements[next].GetStart() <= a)
        return iterator(new It(m_elements, next));
    return iterator(new It(m_elements, next == 0 ? m_elements.size() : next - 1));
}

std::uint64_t DiffAnnotation::GetAlignment(std::uint64_t offset) const
{
    if (!m_compared)
        return kNoAddress;
    return diff::AlignedOffset(m_hunks, offset, m_size, m_partnerSize);
}

void SetComparisonPartner(Analysis& analysis, const std::shared_ptr<Analysis>& partner)
{
    Computation comparison;
    comparison.tag = DiffAnnotation::tag;
    comparison.dependencies = {MakeTag("MAPP")};
    comparison.compute = [weak = std::weak_ptr<Analysis>(partner)](ComputeContext& ctx) -> std::shared_ptr<Annotation> {
        // Without a partner there are no differences to keep.
        if (weak.expired())
            return nullptr;
        auto differences = std::make_shared<DiffAnnotation>(ctx.GetAnalysis(), weak);
        differences->Compute(ctx);
        return differences;
    };
    analysis.RegisterComputation(std::move(comparison));
}

} // namespace zefra
