// A bounded reader of the few PE and ELF header fields the data analyses
// need (digests over imports, anomaly checks, carved sizes). It reads through
// File::Read only, never trusts a count or an offset from the file, and
// answers "not valid" rather than throwing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zefra {

class File;

struct PeSection {
    std::string name;
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t characteristics = 0;
    std::uint64_t headerOffset = 0; // file offset of its 40-byte entry
};

struct PeLite {
    bool valid = false;
    std::uint32_t peOffset = 0;        // e_lfanew
    std::uint16_t machine = 0;
    std::uint16_t sectionCount = 0;    // as declared
    std::uint32_t timestamp = 0;
    std::uint16_t optionalSize = 0;
    std::uint16_t characteristics = 0;
    std::uint64_t optionalOffset = 0;
    std::uint16_t magic = 0;           // 0x10b or 0x20b
    std::uint32_t entryRva = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t checksum = 0;
    std::uint64_t checksumOffset = 0;
    std::uint32_t directoryCount = 0;  // as declared
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directories; // rva, size (at most 16)
    std::uint64_t directoryOffset = 0;
    std::vector<PeSection> sections;   // at most kMaxSections read

    static constexpr std::size_t kMaxSections = 96;

    bool Is64() const { return magic == 0x20b; }
    // File offset of an RVA, or ~0 when no section (or the headers) hold it.
    std::uint64_t Rva2Off(std::uint32_t rva) const;
    // The end of the last section's raw data (the start of any overlay).
    std::uint64_t RawEnd() const;
};

// Reads the headers of a PE image starting at `base` in the file.
PeLite ReadPe(const File& file, std::uint64_t base = 0);

struct ElfSegment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0, vaddr = 0, fileSize = 0, memSize = 0;
};

struct ElfSection {
    std::uint32_t name = 0, type = 0;
    std::uint64_t flags = 0, addr = 0, offset = 0, size = 0;
};

struct ElfLite {
    bool valid = false;
    bool is64 = false;
    bool bigEndian = false;
    std::uint16_t type = 0, machine = 0;
    std::uint64_t entry = 0;
    std::uint64_t phOffset = 0, shOffset = 0;
    std::uint16_t headerSize = 0, phEntrySize = 0, phCount = 0, shEntrySize = 0, shCount = 0, shStringIndex = 0;
    std::vector<ElfSegment> segments;  // at most kMaxEntries
    std::vector<ElfSection> sections;  // at most kMaxEntries

    static constexpr std::size_t kMaxEntries = 4096;

    // The furthest end of the headers, segments and sections in the file.
    std::uint64_t Extent() const;
};

ElfLite ReadElf(const File& file, std::uint64_t base = 0);

} // namespace zefra
