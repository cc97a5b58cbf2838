// The address mapping of an analysis ('MAPP'): which analysis addresses
// exist, which file bytes back them and which virtual addresses they stand
// for. Analysis addresses are what every annotation is keyed by; file offsets
// index the file; virtual addresses are what the user reads.
//
// Every conversion answers kNoAddress (all ones) when there is no counterpart.
#pragma once

#include "engine/core/annotation.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class FileType;

// One mapped region: [start, start + size) in analysis addresses, of which
// the first fileSize bytes are the file bytes [offset, offset + fileSize);
// the rest (zero-filled memory) has no file bytes behind it.
class Region : public LocalizedNote, public NamedNote {
public:
    enum Flag : std::uint8_t { READABLE = 1, WRITABLE = 2, EXECUTABLE = 4, CODE = 8, RESOURCE = 16 };

    Region() = default;
    Region(Address start, std::uint64_t size, std::uint64_t offset, std::uint64_t fileSize,
           Address va, bool hasVa, std::wstring name, std::uint8_t flags = READABLE,
           std::uint32_t section = 0, std::uint32_t index = 0);

    std::wstring GetName() const override { return m_name; }
    std::uint64_t GetOffset() const { return m_offset; }
    std::uint64_t GetFileSize() const { return m_fileSize; }
    // File-offset range [offset, offset + fileSize).
    std::pair<std::uint64_t, std::uint64_t> GetFileInterval() const { return {m_offset, m_offset + m_fileSize}; }
    std::pair<Address, Address> GetInterval() const { return {GetStart(), GetEnd()}; }
    Address GetVa() const { return m_va; }
    bool HasVirtualRange() const { return m_hasVa; }
    // Non-zero for a section of the file's format.
    std::uint32_t GetSection() const { return m_section; }
    std::uint32_t GetIndex() const { return m_index; }
    std::uint8_t GetFlags() const { return m_flags; }
    bool IsReadable() const { return m_flags & READABLE; }
    bool IsWritable() const { return m_flags & WRITABLE; }
    bool IsExecutable() const { return m_flags & EXECUTABLE; }
    bool IsCode() const { return m_flags & CODE; }
    bool IsResource() const { return m_flags & RESOURCE; }

    // The region's conversions; kNoAddress outside the region.
    std::uint64_t Ea2Off(Address ea) const;
    Address Off2Ea(std::uint64_t offset) const;
    Address Ea2Va(Address ea) const;
    Address Va2Ea(Address va) const;

private:
    std::uint64_t m_offset = 0;
    std::uint64_t m_fileSize = 0;
    Address m_va = 0;
    bool m_hasVa = false;
    std::wstring m_name;
    std::uint8_t m_flags = READABLE;
    std::uint32_t m_section = 0;
    std::uint32_t m_index = 0;
};

class MappingAnnotation : public MapAnnotation<Region> {
    ZEFRA_COMPONENT(MappingAnnotation, "MAPP")
public:
    explicit MappingAnnotation(Analysis& analysis);

    // A file of no known format: one region, address = file offset, virtual
    // address = image base + offset.
    void Compute(ComputeContext& ctx) override;
    std::vector<Tag> GetDependencies() const override;
    bool IsDisplayable() const override { return true; }
    std::uint8_t GetDisplayOrder() const override { return 0; }

    // Builds the identity mapping of a file of `size` bytes.
    void MapIdentity(std::uint64_t size, Address imageBase, std::wstring name);
    // Builds the mapping of a file type's regions; a non-zero imageBase
    // moves every virtual address by its distance from the type's own.
    void MapFileType(const FileType& fileType, Address imageBase = 0);
    // Adds a region; refused (false) when it is empty or overlaps another.
    bool AddRegion(const Region& region);

    Address GetImageBase() const { return m_imageBase; }
    void SetImageBase(Address base) { m_imageBase = base; }
    // One past the last analysis address.
    Address GetEnd() const { return m_end; }
    // The region holding ea, or null.
    const Region* GetRegion(Address ea) const { return FindContaining(ea); }
    std::vector<Region> GetRegions() const;
    bool ContainsEa(Address ea) const { return GetRegion(ea) != nullptr; }
    bool ContainsVa(Address va) const { return Va2Ea(va) != kNoAddress; }

    std::uint64_t Ea2Off(Address ea) const;
    std::uint64_t Ea2Offset(Address ea) const { return Ea2Off(ea); }
    // The nearest file byte at or before / at or after ea.
    std::uint64_t Ea2OffPrev(Address ea) const;
    std::uint64_t Ea2OffNext(Address ea) const;
    Address Off2Ea(std::uint64_t offset) const;
    Address Offset2Ea(std::uint64_t offset) const { return Off2Ea(offset); }
    Address Ea2Va(Address ea) const;
    // Relative to the image base; all ones when it does not fit 32 bits.
    std::uint32_t Ea2Rva(Address ea) const;
    Address Va2Ea(Address va) const;
    Address Rva2Ea(std::uint32_t rva) const;
    // The address an operand value stands for (a virtual address).
    Address Value2Ea(std::uint64_t value) const { return Va2Ea(value); }
    // File offsets [first, last) behind the addresses [start, end); a bound
    // is kNoAddress when no file byte lies in the range.
    std::pair<std::uint64_t, std::uint64_t> ConvertToPhysicalInterval(Address start, Address end) const;

private:
    // Pieces of file offsets (or virtual addresses) [from, to), each with the
    // region that answers for it: the first in address order holding it.
    struct Piece {
        std::uint64_t from;
        std::uint64_t to;
        const Region* region;
    };
    struct Lookup {
        std::vector<Piece> pieces;
        bool usable = false; // false: an interval wraps, the regions are walked
    };
    // The two lookups, built on the first conversion after the regions
    // changed (a file may have 65,535 sections: walking them all for each
    // conversion would cost the views a pass per line).
    void EnsureLookups() const;
    static const Region* Find(const Lookup& lookup, std::uint64_t value);

    Address m_imageBase = 0;
    Address m_end = 0;
    mutable std::mutex m_lookupMutex;
    mutable std::atomic<bool> m_lookupsBuilt{false};
    mutable Lookup m_byOffset;
    mutable Lookup m_byVa;
};

} // namespace zefra
