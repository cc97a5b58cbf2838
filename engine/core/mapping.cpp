/*
 * Converts between analysis addresses, file offsets and virtual addresses over a set of
 * non-overlapping regions. Compute fills the set from the file type's regions, or with one region
 * covering the file, and both routes go through AddRegion. Conversions from an analysis address
 * look up its region directly; those from an offset or virtual address use sorted piece tables
 * built on first use. The piece tables point at the stored regions, so a change to the set marks
 * them stale. Changing the set takes no lock and must not overlap with conversions on other
 * threads.
 */
#include "engine/core/mapping.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace zefra {

// The file size is cut to the region's size, so a backed byte always lies inside the region and
// Off2Ea cannot answer an address past its end.
Region::Region(Address start, std::uint64_t size, std::uint64_t offset, std::uint64_t fileSize, Address va,
               bool hasVa, std::wstring name, std::uint8_t flags, std::uint32_t section, std::uint32_t index)
    : LocalizedNote(start, size), m_offset(offset), m_fileSize(std::min(fileSize, size)), m_va(va), m_hasVa(hasVa),
      m_name(std::move(name)), m_flags(flags), m_section(section), m_index(index)
{
}

std::uint64_t Region::Ea2Off(Address ea) const
{
    // The tail past m_fileSize has an address but no offset. With start 0x1000, size 0x200, file
    // size 0x80 and offset 0x400, 0x1010 gives 0x410 while 0x1080 gives kNoAddress.
    if (!Contains(ea) || ea - m_start >= m_fileSize)
        return kNoAddress;
    return m_offset + (ea - m_start);
}

Address Region::Off2Ea(std::uint64_t offset) const
{
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // offset. Comparing the distance also avoids computing an end that could overflow.
    if (offset < m_offset || offset - m_offset >= m_fileSize)
        return kNoAddress;
    return m_start + (offset - m_offset);
}

Address Region::Ea2Va(Address ea) const
{
    if (!m_hasVa || !Contains(ea))
        return kNoAddress;
    return m_va + (ea - m_start);
}

Address Region::Va2Ea(Address va) const
{
    // Measured against m_size, not m_fileSize: zero-filled memory has virtual addresses too.
    if (!m_hasVa || va < m_va || va - m_va >= m_size)
        return kNoAddress;
    return m_start + (va - m_va);
}

MappingAnnotation::MappingAnnotation(Analysis& analysis) : MapAnnotation(analysis) {}

std::vector<Tag> MappingAnnotation::GetDependencies() const
{
    return {FileType::tag};
}

void MappingAnnotation::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    // A forced image base moves the virtual addresses only.
    const std::int64_t forced = analysis.GetOptionInt("imagebase_force", 0);
    auto fileType = std::dynamic_pointer_cast<FileType>(analysis.GetAnnotation(FileType::tag));
    // The file type's regions count only if they describe the file being analysed; otherwise the
    // identity mapping is used. A forced base of zero or less is passed on as 0.
    if (fileType && fileType->GetFile() == file) {
        MapFileType(*fileType, forced > 0 ? static_cast<Address>(forced) : 0);
        return;
    }
    MapIdentity(file ? file->GetSize() : 0, forced > 0 ? static_cast<Address>(forced) : 0,
                file ? file->GetName() : std::wstring());
}

void MappingAnnotation::MapFileType(const FileType& fileType, Address imageBase)
{
    m_elements.clear();
    m_lookupsBuilt.store(false, std::memory_order_release);
    m_end = 0;
    const Address own = fileType.GetImageBase();
    m_imageBase = imageBase ? imageBase : own;
    // Moving down works through wrap-around: with own base 0x400000 and new base 0x10000, a region
    // at 0x401000 lands at 0x11000.
    const Address delta = m_imageBase - own; // modulo 2^64
    for (const Region& r : fileType.GetRegions()) {
        const Address va = r.GetVa() + delta;
        // A region whose moved range would wrap keeps its addresses and file bytes but loses its
        // virtual range.
        const bool hasVa = r.HasVirtualRange() && va + r.GetSize() >= va;
        AddRegion(Region(r.GetStart(), r.GetSize(), r.GetOffset(), r.GetFileSize(), va, hasVa, r.GetName(),
                         r.GetFlags(), r.GetSection(), r.GetIndex()));
    }
}

// With size 0 AddRegion refuses the region, so the mapping stays empty and conversions answer
// kNoAddress.
void MappingAnnotation::MapIdentity(std::uint64_t size, Address imageBase, std::wstring name)
{
    m_elements.clear();
    m_lookupsBuilt.store(false, std::memory_order_release);
    m_end = 0;
    m_imageBase = imageBase;
    // The virtual range must not wrap around the address space.
    const bool hasVa = imageBase + size >= imageBase;
    AddRegion(Region(0, size, 0, size, imageBase, hasVa, std::move(name), Region::READABLE | Region::WRITABLE));
}

bool MappingAnnotation::AddRegion(const Region& region)
{
    if (region.GetSize() == 0 || region.GetStart() + region.GetSize() < region.GetStart())
        return false;
    // Stored regions never overlap, so checking the two neighbours is enough. Next to [0x1000,
    // 0x2000), a region starting at 0x2000 is accepted and one starting at 0x1800 is refused.
    auto next = m_elements.lower_bound(region.GetStart());
    if (next != m_elements.end() && next->first < region.GetEnd())
        return false;
    if (next != m_elements.begin() && std::prev(next)->second.GetEnd() > region.GetStart())
        return false;
    m_elements.emplace(region.GetStart(), region);
    m_lookupsBuilt.store(false, std::memory_order_release);
    m_end = std::max(m_end, region.GetEnd());
    return true;
}

std::vector<Region> MappingAnnotation::GetRegions() const
{
    std::vector<Region> out;
    out.reserve(m_elements.size());
    for (const auto& [start, region] : m_elements)
        out.push_back(region);
    return out;
}

std::uint64_t MappingAnnotation::Ea2Off(Address ea) const
{
    const Region* r = GetRegion(ea);
    return r ? r->Ea2Off(ea) : kNoAddress;
}

std::uint64_t MappingAnnotation::Ea2OffPrev(Address ea) const
{
    // The last file-backed byte at or before ea.
    auto it = m_elements.upper_bound(ea);
    while (it != m_elements.begin()) {
        --it;
        const Region& r = it->second;
        // Without this skip, the last backed address below would fall before the region's start.
        if (r.GetFileSize() == 0)
            continue;
        const Address lastBacked = r.GetStart() + r.GetFileSize() - 1;
        return r.Ea2Off(std::min(ea, lastBacked));
    }
    return kNoAddress;
}

std::uint64_t MappingAnnotation::Ea2OffNext(Address ea) const
{
    // The first file-backed byte at or after ea.
    auto it = FindNoteAtOrBefore(m_elements, ea);
    // No region starts at or before ea, so the search begins with the first one after it.
    if (it == m_elements.end())
        it = m_elements.begin();
    for (; it != m_elements.end(); ++it) {
        const Region& r = it->second;
        if (r.GetFileSize() == 0)
            continue;
        const Address firstBacked = std::max(ea, r.GetStart());
        // Fails when ea lies in or past this region's zero-filled tail; the next region is then
        // tried from its start.
        if (firstBacked - r.GetStart() < r.GetFileSize())
            return r.Ea2Off(firstBacked);
    }
    return kNoAddress;
}

namespace {

// The pieces of [from, to) intervals, each given the interval of the lowest
// key that holds it; adjacent pieces of one interval are merged. False when
// an interval wraps around the end of the numbers.
template <class Piece, class Intervals>
bool BuildPieces(const Intervals& intervals, std::vector<Piece>& pieces)
{
    // A sweep over interval ends. [0, 100) with key 1 and [50, 150) with key 2 give [0, 100) for
    // the first and [100, 150) for the second: the stretch from 50 to 100 still belongs to the
    // lower key and is merged.
    struct Event {
        std::uint64_t at;
        bool opens;
        std::size_t index;
    };
    std::vector<Event> events;
    events.reserve(2 * intervals.size());
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        const auto& [from, to, key, region] = intervals[i];
        if (to < from)
            return false;
        // The sort leaves ends at one position in no set order, so an empty interval could close
        // before it opens and then stay open.
        if (to == from)
            continue;
        events.push_back({from, true, i});
        events.push_back({to, false, i});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::set<std::pair<std::uint64_t, std::size_t>> open; // by key, then index
    for (std::size_t e = 0; e < events.size();) {
        const std::uint64_t at = events[e].at;
        // Applies every change at this position before choosing a winner, so no zero-length piece
        // arises.
        for (; e < events.size() && events[e].at == at; ++e) {
            const auto& interval = intervals[events[e].index];
            const std::pair<std::uint64_t, std::size_t> entry{std::get<2>(interval), events[e].index};
            if (events[e].opens)
                open.insert(entry);
            else
                open.erase(entry);
        }
        if (open.empty() || e == events.size())
            continue;
        const auto& winner = intervals[open.begin()->second];
        const std::uint64_t to = events[e].at;
        if (!pieces.empty() && pieces.back().to == at && pieces.back().region == std::get<3>(winner))
            pieces.back().to = to;
        else
            pieces.push_back({at, to, std::get<3>(winner)});
    }
    return true;
}

} // namespace

void MappingAnnotation::EnsureLookups() const
{
    if (m_lookupsBuilt.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(m_lookupMutex);
    // Another thread may have built the tables while this one waited; the mutex already orders the
    // memory, so a relaxed load will do.
    if (m_lookupsBuilt.load(std::memory_order_relaxed))
        return;
    using Interval = std::tuple<std::uint64_t, std::uint64_t, Address, const Region*>;
    std::vector<Interval> offsets, vas;
    offsets.reserve(m_elements.size());
    vas.reserve(m_elements.size());
    for (const auto& [start, region] : m_elements) {
        // The region's start is the key, so the lowest address wins, as in the fallback walks of
        // Off2Ea and Va2Ea.
        offsets.emplace_back(region.GetOffset(), region.GetOffset() + region.GetFileSize(), start, &region);
        if (region.HasVirtualRange())
            vas.emplace_back(region.GetVa(), region.GetVa() + region.GetSize(), start, &region);
    }
    m_byOffset = {};
    m_byVa = {};
    m_byOffset.usable = BuildPieces(offsets, m_byOffset.pieces);
    m_byVa.usable = BuildPieces(vas, m_byVa.pieces);
    // Published last: a thread that sees true here also sees the finished tables.
    m_lookupsBuilt.store(true, std::memory_order_release);
}

const Region* MappingAnnotation::Find(const Lookup& lookup, std::uint64_t value)
{
    auto it = std::upper_bound(lookup.pieces.begin(), lookup.pieces.end(), value,
                               [](std::uint64_t v, const Piece& p) { return v < p.from; });
    if (it == lookup.pieces.begin())
        return nullptr;
    --it;
    // The value may lie in a gap: with pieces [0, 100) and [200, 300), 150 steps back to the first
    // and fails against 100.
    return value < it->to ? it->region : nullptr;
}

Address MappingAnnotation::Off2Ea(std::uint64_t offset) const
{
    EnsureLookups();
    if (m_byOffset.usable) {
        const Region* region = Find(m_byOffset, offset);
        return region ? region->Off2Ea(offset) : kNoAddress;
    }
    for (const auto& [start, region] : m_elements) {
        const Address ea = region.Off2Ea(offset);
        if (ea != kNoAddress)
            return ea;
    }
    return kNoAddress;
}

Address MappingAnnotation::Ea2Va(Address ea) const
{
    const Region* r = GetRegion(ea);
    return r ? r->Ea2Va(ea) : kNoAddress;
}

std::uint32_t MappingAnnotation::Ea2Rva(Address ea) const
{
    const Address va = Ea2Va(ea);
    if (va == kNoAddress || va < m_imageBase || va - m_imageBase > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(va - m_imageBase);
}

Address MappingAnnotation::Va2Ea(Address va) const
{
    EnsureLookups();
    if (m_byVa.usable) {
        const Region* region = Find(m_byVa, va);
        return region ? region->Va2Ea(va) : kNoAddress;
    }
    for (const auto& [start, region] : m_elements) {
        const Address ea = region.Va2Ea(va);
        if (ea != kNoAddress)
            return ea;
    }
    return kNoAddress;
}

Address MappingAnnotation::Rva2Ea(std::uint32_t rva) const
{
    // A sum past the end of the address space would otherwise wrap to an unrelated low address.
    if (m_imageBase + rva < m_imageBase)
        return kNoAddress;
    return Va2Ea(m_imageBase + rva);
}

std::pair<std::uint64_t, std::uint64_t> MappingAnnotation::ConvertToPhysicalInterval(Address start, Address end) const
{
    if (end <= start)
        return {kNoAddress, kNoAddress};
    const std::uint64_t first = Ea2OffNext(start);
    const std::uint64_t last = Ea2OffPrev(end - 1);
    // Where offsets rise with addresses, a range without file bytes gives last < first. With [0,
    // 0x100) at offset 0 and [0x200, 0x300) at offset 0x100, the range [0x120, 0x180) gives first
    // 0x100 and last 0xFF.
    if (first == kNoAddress || last == kNoAddress || last < first)
        return {kNoAddress, kNoAddress};
    return {first, last + 1};
}

} // namespace zefra
