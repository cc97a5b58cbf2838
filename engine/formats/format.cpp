// The builder the format parsers fill, and their text helpers.
#include "engine/formats/format.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace zefra {

// Collects what a format parser learns about a file and turns it into the region map, entry point
// and elements of a FileType. Parsers read values through the At methods, then add regions,
// structures and metadata. Structures, metadata and warnings go straight into the FileType, while
// regions wait in m_pending and m_fileOnly until Finish checks and places them. The image base
// must therefore be set before Finish, and the byte order before the first multi-byte read. The
// FileType is held by reference and must outlive the builder.
FormatBuilder::FormatBuilder(FileType& type, std::shared_ptr<File> file) : m_type(type), m_file(std::move(file))
{
    // Uses m_file because the parameter was moved from in the initializer list.
    m_type.m_layout = std::make_shared<FileTypeLayout>(m_file, false);
}

std::uint8_t FormatBuilder::U8At(std::uint64_t offset) const
{
    return *detail::ReadOrThrow(*m_file, offset, 1);
}

std::uint16_t FormatBuilder::U16At(std::uint64_t offset) const
{
    return detail::Decode<std::uint16_t>(detail::ReadOrThrow(*m_file, offset, 2), m_bigEndian);
}

std::uint32_t FormatBuilder::U32At(std::uint64_t offset) const
{
    return detail::Decode<std::uint32_t>(detail::ReadOrThrow(*m_file, offset, 4), m_bigEndian);
}

std::uint64_t FormatBuilder::U64At(std::uint64_t offset) const
{
    return detail::Decode<std::uint64_t>(detail::ReadOrThrow(*m_file, offset, 8), m_bigEndian);
}

// Keeps the builder's own reads and the layout in the same byte order. Values already read are not
// decoded again.
void FormatBuilder::SetBigEndian(bool bigEndian)
{
    m_bigEndian = bigEndian;
    m_type.m_layout->SetBigEndian(bigEndian);
}

// Reads up to limit bytes and cuts at the first NUL. Without a NUL the bytes read are returned
// whole, so a full-width name field needs no terminator.
std::string FormatBuilder::CStringAt(std::uint64_t offset, std::size_t limit) const
{
    std::string bytes = m_file->ReadCopy(offset, limit);
    const auto nul = bytes.find('\0');
    if (nul != std::string::npos)
        bytes.resize(nul);
    return bytes;
}

void FormatBuilder::SetName(std::string name)
{
    m_type.m_name = std::move(name);
}

void FormatBuilder::SetCategory(FileCategory category)
{
    m_type.m_category = category;
}

void FormatBuilder::SetArchitecture(int architecture, unsigned pointerSize)
{
    m_type.m_architecture = architecture;
    m_type.m_pointerSize = pointerSize;
}

void FormatBuilder::SetImageBase(std::uint64_t imageBase)
{
    m_type.m_imageBase = imageBase;
}

void FormatBuilder::SetText(bool text)
{
    m_type.m_isText = text;
}

void FormatBuilder::SetFileSystem(std::shared_ptr<VirtualFileSystem> fileSystem)
{
    // The file list is taken before the pointer is moved away on the next line. A null file system
    // leaves an empty list.
    m_type.m_vfs = fileSystem ? fileSystem->GetFiles() : std::vector<VirtualFile>();
    m_type.m_fileSystem = std::move(fileSystem);
}

void FormatBuilder::SetParsedHeaders(std::shared_ptr<const ParsedHeaders> headers)
{
    m_type.m_headers = std::move(headers);
}

// Only queues the region; range and overlap checks wait for Finish, when the image base is known.
// Order matters, since of two overlapping regions the one added first is kept.
void FormatBuilder::AddRegion(const std::wstring& name, std::uint64_t offset, std::uint64_t fileSize, std::uint64_t va,
                              std::uint64_t vsize, std::uint8_t flags, bool section, bool index)
{
    if (m_pending.size() >= kMaxRegions) {
        if (m_pending.size() == kMaxRegions)
            Warn("too many regions; later ones are not mapped");
        // The placeholder moves the count past kMaxRegions, so the warning is given once.
        m_pending.push_back({});
        return;
    }
    m_pending.push_back({name, offset, fileSize, va, vsize, flags, section, index});
}

// Returns null for a missing or empty field, one that does not fit in the file, or when the list
// is full, so callers must test the result. A non-empty layoutName also registers the structure in
// the layout.
std::shared_ptr<FieldAccess> FormatBuilder::AddStructure(FieldPtr field, std::uint64_t offset, const std::wstring& name,
                                                         const std::string& layoutName, NoteCategory category,
                                                         std::uint64_t parent)
{
    if (!field || field->GetSize() == 0 || !Fits(offset, field->GetSize()))
        return nullptr;
    if (m_type.m_structures.size() >= kMaxStructures) {
        if (m_type.m_structures.size() == kMaxStructures)
            Warn("too many structures; later ones are not listed");
        return nullptr;
    }
    auto access = std::make_shared<FieldAccess>(m_file, field, offset, 0, field->GetName());
    m_type.m_structures.push_back({access, name, category, parent});
    if (!layoutName.empty())
        m_type.m_layout->Set(layoutName, *access);
    return access;
}

// Registers a field in the layout alone, without listing it as a structure. Unlike AddStructure it
// accepts a field of size zero.
void FormatBuilder::AddLayout(const std::string& name, FieldPtr field, std::uint64_t offset)
{
    if (!field || !Fits(offset, field->GetSize()))
        return;
    m_type.m_layout->Set(name, FieldAccess(m_file, std::move(field), offset, 0, name));
}

// Groups keep the order of their first use. Repeated keys are kept as separate entries, and
// entries past 4096 in a group are dropped silently.
void FormatBuilder::AddMetadata(const std::string& group, const std::string& key, const std::wstring& value)
{
    auto& groups = m_type.m_metadata;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const MetadataGroup& g) { return g.name == group; });
    if (it == groups.end()) {
        groups.push_back({group, {}});
        // push_back may have moved the storage, so the iterator is taken afresh.
        it = std::prev(groups.end());
    }
    if (it->entries.size() < 4096)
        it->entries.emplace_back(key, value);
}

void FormatBuilder::AddMetadata(const std::string& group, const std::string& key, const std::string& value)
{
    AddMetadata(group, key, ConvertFromUtf8Lossy(value));
}

void FormatBuilder::Warn(std::string text)
{
    // Caps the list so that a badly damaged file cannot fill it without bound; the 101st warning
    // is dropped.
    if (m_type.m_warnings.size() < 100)
        m_type.m_warnings.push_back(std::move(text));
}

// Names a range of file bytes that has no virtual address. PlaceUnmappedBytes later gives it an
// address if it lies wholly in unmapped bytes.
void FormatBuilder::AddFileRegion(const std::wstring& name, std::uint64_t offset, std::uint64_t size, bool section)
{
    if (size == 0 || !Fits(offset, size) || m_fileOnly.size() >= kMaxFileRegions)
        return;
    m_fileOnly.push_back({name, offset, size, 0, size, Region::READABLE, section, false});
}

void FormatBuilder::PlaceUnmappedBytes(std::vector<Region>& regions, std::uint32_t& sectionNumber) const
{
    // File bytes that no region maps follow the highest address, in file
    // order: the parts the format names, and the gaps around them.
    const std::uint64_t size = GetSize();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
    Address end = 0;
    for (const auto& r : regions) {
        if (r.GetFileSize())
            covered.emplace_back(r.GetOffset(), r.GetOffset() + r.GetFileSize());
        end = std::max(end, r.GetEnd());
    }
    std::sort(covered.begin(), covered.end());
    // The bytes no region maps, as disjoint ranges in file order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
    // Sweeps the sorted ranges. In a file of 0x1000 bytes with 0x400-0x800 and 0x500-0x600 mapped,
    // the free ranges are 0-0x400 and 0x800-0x1000. The max below keeps the inner range from
    // pulling the position back to 0x600.
    std::uint64_t at = 0;
    for (const auto& [first, last] : covered) {
        if (first > at)
            free.emplace_back(at, first);
        at = std::max(at, last);
    }
    if (at < size)
        free.emplace_back(at, size);
    std::vector<const PendingRegion*> parts;
    for (const auto& p : m_fileOnly)
        parts.push_back(&p);
    std::sort(parts.begin(), parts.end(),
              [](const PendingRegion* a, const PendingRegion* b) { return a->offset < b->offset; });

    // Rounds up to a 4 KiB boundary, so 0x1234 becomes 0x2000. Placed ranges start on such a
    // boundary, clear of the mapped regions.
    Address next = (end + 0xFFF) & ~Address{0xFFF};
    auto place = [&](const std::wstring& name, std::uint64_t from, std::uint64_t to, bool section) {
        // Skips empty ranges, which arise when parts touch, and ranges whose end would wrap the
        // address space.
        if (to <= from || next + (to - from) < next || regions.size() >= kMaxRegions * 2)
            return;
        regions.push_back(Region(next, to - from, from, to - from, 0, false, name, Region::READABLE,
                                 section ? ++sectionNumber : 0));
        next = (next + (to - from) + 0xFFF) & ~Address{0xFFF};
    };
    // A gap is the file's header at its start, and the overlay past the
    // format's extent (without one, where it reaches the end of the file).
    auto gap = [&](std::uint64_t from, std::uint64_t to) {
        // Splits a gap that straddles the extent. With an extent of 0xC00, the gap 0x800-0x1000
        // gives "unmapped" up to 0xC00 and "overlay" after it.
        if (m_extent > from && m_extent < to) {
            place(from == 0 ? L"header" : L"unmapped", from, m_extent, false);
            from = m_extent;
        }
        // An extent of all ones means none was set.
        const bool overlay = m_extent == ~std::uint64_t{0} ? to == size : from >= m_extent;
        place(from == 0 ? L"header" : overlay ? L"overlay" : L"unmapped", from, to, false);
    };
    // A named part that overlaps mapped bytes or an earlier part is left to
    // the gaps.
    std::size_t k = 0;
    // Free ranges and parts are both in file order, so k carries on from one range to the next and
    // no part is looked at again once passed. In the range 0x800-0x1000, a part at 0xA00 of size
    // 0x200 yields a gap, the part, then a gap from 0xC00.
    for (const auto& [first, last] : free) {
        std::uint64_t cursor = first;
        for (; k < parts.size() && parts[k]->offset < last; ++k) {
            const PendingRegion& part = *parts[k];
            if (part.offset < cursor || part.offset + part.fileSize > last)
                continue;
            gap(cursor, part.offset);
            place(part.name, part.offset, part.offset + part.fileSize, part.section);
            cursor = part.offset + part.fileSize;
        }
        gap(cursor, last);
    }
}

// Regions are settled first, because the entry point and the elements are resolved against them.
void FormatBuilder::Finish()
{
    const std::uint64_t size = GetSize();
    const std::uint64_t base = m_type.m_imageBase;
    std::vector<Region> regions;
    std::map<Address, std::size_t> byStart; // accepted regions by address

    // Accepted regions never overlap one another, so testing the nearest neighbour on either side
    // is enough.
    auto overlaps = [&](Address start, std::uint64_t n) {
        auto next = byStart.lower_bound(start);
        if (next != byStart.end() && next->first < start + n)
            return true;
        if (next != byStart.begin()) {
            const Region& prev = regions[std::prev(next)->second];
            if (prev.GetEnd() > start)
                return true;
        }
        return false;
    };
    auto accept = [&](const Region& r) {
        // Stores an index, not a pointer, since the vector may reallocate. The indexes hold only
        // until the regions are sorted.
        byStart.emplace(r.GetStart(), regions.size());
        regions.push_back(r);
    };

    std::uint32_t sectionNumber = 0;
    for (const auto& p : m_pending) {
        if (p.vsize == 0)
            continue;
        // The second test catches a size that wraps past the top of the address space.
        if (p.va < base || p.va - base + p.vsize < p.va - base) {
            Warn("region " + ConvertToUtf8(p.name) + " lies below the image base");
            continue;
        }
        const Address start = p.va - base;
        // File bytes are limited by the virtual size, then by the end of the file. With offset
        // 0x900 in a file of 0xA00 bytes, at most 0x100 remain. An offset past the end is handled
        // apart, as the subtraction would wrap.
        std::uint64_t fileSize = std::min(p.fileSize, p.vsize);
        if (p.offset >= size)
            fileSize = 0;
        else
            fileSize = std::min(fileSize, size - p.offset);
        if (overlaps(start, p.vsize)) {
            Warn("region " + ConvertToUtf8(p.name) + " overlaps another one");
            continue;
        }
        // Addresses are relative to the image base: va 0x401000 with base 0x400000 starts at
        // 0x1000. Section numbers start at 1 and rejected sections use none up; 0 marks a region
        // that is not a section.
        accept(Region(start, p.vsize, fileSize ? p.offset : 0, fileSize, p.va, true, p.name, p.flags,
                      p.section ? ++sectionNumber : 0, p.index ? 1 : 0));
    }

    // Also taken when every pending region was rejected. The whole file is then mapped, so the
    // named file-only parts are not placed.
    if (regions.empty() && size != 0) {
        // No format regions: the identity mapping.
        accept(Region(0, size, 0, size, base, base + size >= base, m_file->GetName(),
                      Region::READABLE | Region::WRITABLE));
    } else {
        PlaceUnmappedBytes(regions, sectionNumber);
    }
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return a.GetStart() < b.GetStart(); });
    m_type.m_regions = std::move(regions);

    if (m_hasEntry) {
        // An address below the base would wrap if subtracted, so it becomes kNoAddress.
        const Address ea = m_entryVa >= base ? m_entryVa - base : kNoAddress;
        const Region* r = nullptr;
        for (const auto& region : m_type.m_regions)
            if (region.HasVirtualRange() && region.Contains(ea))
                r = &region;
        if (r)
            m_type.m_entryPoint = ea;
        else
            Warn("the entry point " + HexText(m_entryVa) + " lies outside every region");
    }

    // The format elements: the top-level structures, placed.
    for (const auto& s : m_type.m_structures) {
        const Address ea = m_type.OffsetToAddress(s.access->GetOffset());
        if (ea == kNoAddress)
            continue;
        const std::uint64_t n = s.access->GetSize();
        // Elements must not overlap and the earlier structure wins, so one nested in a structure
        // already placed is left out.
        auto next = m_type.m_elements.lower_bound(ea);
        if (next != m_type.m_elements.end() && next->first < ea + n)
            continue;
        if (next != m_type.m_elements.begin() && std::prev(next)->second.GetEnd() > ea)
            continue;
        m_type.m_elements.emplace_hint(next, ea, FormatElement(ea, n, s.name));
    }
}

std::wstring Widen(const std::string& text)
{
    return ConvertFromUtf8Lossy(text);
}

std::string HexText(std::uint64_t value)
{
    // The longest text is "0x", 16 digits and the NUL, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
    return buf;
}

// Formats in UTC, so 0 gives "1970-01-01 00:00:00 UTC". Values that cannot be shown as a date come
// back as plain decimal digits.
std::string UnixTimeText(std::uint64_t seconds)
{
    // Keeps the year to four digits, and the value well inside a signed 64-bit time_t.
    if (seconds > 253402300799ull) // after 9999-12-31
        return std::to_string(seconds);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm))
        return std::to_string(seconds);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

} // namespace zefra
