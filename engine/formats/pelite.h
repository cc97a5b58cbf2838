// A bounded reader of the few PE and ELF header fields the analyses need
// (symbols, exception and unwinding data, anomaly checks, carved sizes). It
// reads through File::Read only, never trusts a count or an offset from the
// file, and answers "not valid" rather than throwing.
//
// The format parsers read a file's headers with it once, during type
// detection, and publish them with the FileType; the analyses take them from
// there (PeHeadersFor, ElfHeadersFor) instead of reading them again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {

class File;
class FileType;
class ParsedHeaders;

struct PeSection {
    std::string name;                  // a "/<n>" name read from the COFF string table
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t characteristics = 0;
    std::uint64_t headerOffset = 0; // file offset of its 40-byte entry
    // The addresses it holds from virtualAddress on: the larger of its
    // virtual and raw sizes, cut where the next section (by address) begins,
    // which the loader maps over any longer raw data.
    std::uint64_t span = 0;

    bool operator==(const PeSection&) const = default;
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
    // rva, size: at most 16, as many as directoryCount names (wherever
    // SizeOfOptionalHeader ends) while they lie in the file
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directories;
    std::uint64_t directoryOffset = 0;
    std::vector<PeSection> sections;   // at most the reader's limit (kMaxSections unless told)
    // The headers as the loader maps them: headerSpan bytes at the image
    // base (up to the first section; for an image without sections the
    // whole SizeOfImage, or the whole file where that is longer), the first
    // headerFileBytes of them the file's bytes from offset 0: at least
    // SizeOfHeaders and the section table, and up to the span where no
    // section's bytes begin first. Not cut to the file.
    std::uint64_t headerSpan = 0;
    std::uint64_t headerFileBytes = 0;
    std::uint64_t fileBytes = 0; // of the file from the image's start on

    // The most sections loaders accept.
    static constexpr std::size_t kMaxSections = 96;
    // Every section the header can count (the format parser's limit).
    static constexpr std::size_t kAllSections = 0xFFFF;

    bool Is64() const { return magic == 0x20b; }
    // The section alignment, or the usual 0x1000 when the header's is no
    // power of two up to 256 MiB.
    std::uint32_t Alignment() const;
    // Where a section's raw data starts in the file: loaders round its
    // PointerToRawData down to 512 unless the file alignment is smaller
    // (some system files align to 128).
    std::uint64_t RawStart(const PeSection& s) const
    {
        return fileAlignment >= 0x200 ? s.rawOffset & ~0x1FFu : s.rawOffset;
    }
    // File offset of an RVA, or ~0 when no section (or the headers) hold it.
    std::uint64_t Rva2Off(std::uint32_t rva) const;
    // The end of the last section's raw data (the start of any overlay).
    std::uint64_t RawEnd() const;

    bool operator==(const PeLite&) const = default;
};

// Reads the headers of a PE image starting at `base` in the file, and at
// most `maxSections` section headers (each wholly in the file). The engine's
// one reader of these headers: the PE format parser and the carver use it;
// the other readers take what the parser published (PeHeadersFor).
PeLite ReadPe(const File& file, std::uint64_t base = 0, std::size_t maxSections = PeLite::kMaxSections);

// The RVA of the table whose thunks name the imports of one import
// descriptor (of an image at the start of `file`): its lookup table
// (OriginalFirstThunk) when the file holds a first thunk of it that is not
// 0; else, as pefile reads it, its address table (FirstThunk): a lookup
// table at 0, outside the file (0xFFFFFFFF) or ending at once.
std::uint32_t PeImportNameTable(const File& file, const PeLite& pe, std::uint32_t originalFirstThunk,
                                std::uint32_t firstThunk);

// The image checksum of the whole file as the loader computes it, the
// 4-byte field at file offset `checksumOffset` left out; 0 when the bytes
// cannot be read.
std::uint32_t PeChecksum(const File& file, std::uint64_t checksumOffset);

struct ElfSegment {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0, vaddr = 0, fileSize = 0, memSize = 0;

    bool operator==(const ElfSegment&) const = default;
};

struct ElfSection {
    std::uint32_t name = 0, type = 0;   // name: offset in the section name table
    std::uint64_t flags = 0, addr = 0, offset = 0, size = 0;
    std::uint32_t link = 0, info = 0;
    std::uint64_t addralign = 0, entsize = 0;
    std::string nameText;               // read from the name table; empty without one

    bool IsAllocated() const { return (flags & 2) != 0; }
    // Thread-local data without file bytes (.tbss): the template of the
    // threads' own copies, which takes no memory at its address.
    bool IsThreadLocalWithoutBytes() const { return type == 8 && (flags & 0x400) != 0; }

    bool operator==(const ElfSection&) const = default;
};

struct ElfLite {
    bool valid = false;
    bool is64 = false;
    bool bigEndian = false;
    std::uint16_t type = 0, machine = 0;
    std::uint64_t entry = 0;
    std::uint64_t phOffset = 0, shOffset = 0;
    // As the header declares them.
    std::uint16_t headerSize = 0, phEntrySize = 0, phCount = 0, shEntrySize = 0, shCount = 0, shStringIndex = 0;
    // The section count and name table index with the extended numbering of
    // section 0 applied (counts of 0xFF00 and more, index 0xFFFF).
    std::uint64_t sectionCount = 0;
    std::uint32_t sectionNameIndex = 0;
    std::vector<ElfSegment> segments;  // at most the limit's entries, each wholly in the file
    std::vector<ElfSection> sections;  // at most the limit's entries, each wholly in the file

    static constexpr std::size_t kMaxEntries = 4096;

    // The furthest end of the headers, segments and sections in the file.
    std::uint64_t Extent() const;

    bool operator==(const ElfLite&) const = default;
};

// How many table entries ReadElf reads at most.
struct ElfReadLimits {
    std::size_t segments = ElfLite::kMaxEntries;
    std::size_t sections = ElfLite::kMaxEntries;

    bool operator==(const ElfReadLimits&) const = default;
};

// The ELF format parser's limits: every entry the header's counts can name
// (an extended section count in section 0 can name more).
inline constexpr ElfReadLimits kParsedElfLimits{0xFFFF, 0xFFFF};

// Reads the headers of an ELF file starting at `base` in the file: the ELF
// header, the program headers (none when e_phoff is 0) and the section
// headers with their names. Tables are read while their entries lie wholly
// in the file and are no smaller than the format's; the rest is left out.
// The engine's one reader of these tables: the ELF format parser and the
// carver use it; the other readers take what the parser published
// (ElfHeadersFor).
ElfLite ReadElf(const File& file, std::uint64_t base = 0, ElfReadLimits limits = {});

// The addresses the engine gives the sections of a relocatable object (a
// ".o" file, a kernel module), which has none of its own: its allocated
// sections one after the other from address 0, in section-header order,
// each at its alignment (at least 16 bytes). One entry a section of
// elf.sections; kNotPlaced for the sections left out (not allocated, empty,
// or thread-local without bytes). Nothing of the relocations is applied.
constexpr std::uint64_t kNotPlaced = ~std::uint64_t{0};
std::vector<std::uint64_t> ElfObjectLayout(const ElfLite& elf);

// ---- Headers published with the file type ------------------------------------

// What a format parser publishes with the file type it fills
// (FormatBuilder::SetParsedHeaders), made from its own read of the file at
// offset 0: `parsed` read with a limit of at least PeLite::kMaxSections
// sections, or with kParsedElfLimits (not null). The published headers hold
// what ReadPe and ReadElf give for the file with their default limits (the
// parser's read itself, or a copy cut to those limits; never read again)
// and, for ELF, the parser's read.
std::shared_ptr<const ParsedHeaders> PublishPeHeaders(std::shared_ptr<const PeLite> parsed);
std::shared_ptr<const ParsedHeaders> PublishElfHeaders(std::shared_ptr<const ElfLite> parsed);

// The headers published with a file type: what ReadPe(type's file) gives,
// and what ReadElf(type's file, 0, limits) gives for the default limits or
// kParsedElfLimits. Null when the type published none (its format is not PE,
// not ELF) and for other limits. They live as long as the type.
const PeLite* PeHeadersOf(const FileType& type);
const ElfLite* ElfHeadersOf(const FileType& type, ElfReadLimits limits = {});

// The headers of `file` as ReadPe(file) / ReadElf(file, 0, limits) give
// them: those published with `type` when it is the file's type and has them,
// read now otherwise (no type, or a file detected, or forced, as another
// format). Never null; `valid` says whether the file has such headers.
// Callable from any thread.
std::shared_ptr<const PeLite> PeHeadersFor(const FileType* type, const File& file);
std::shared_ptr<const ElfLite> ElfHeadersFor(const FileType* type, const File& file, ElfReadLimits limits = {});

} // namespace zefra
