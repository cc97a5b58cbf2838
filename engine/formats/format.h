// What the format parsers fill: the builder of a FileType. Internal to the
// engine; the parsers live beside it (pe.cpp, elf.cpp, macho.cpp, image.cpp,
// text.cpp), and detection (detect.cpp) tries them in turn.
//
// Every read is bounded by the file: the readers throw std::out_of_range
// past its end, and a parser that throws leaves what it built so far (the
// structures before the failure stay) plus a warning. Counts taken from the
// file are capped before anything is allocated for them.
#pragma once

#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/structure.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zefra {

class FormatBuilder {
public:
    // The format detection the engine installs (FormatDetection, filetype.h):
    // fills a file type that was just reset from its file (detect.cpp), and
    // the type names it can be forced to.
    static void Detect(FileType& type, const std::string& forcedType, int forcedArchitecture);
    static std::vector<std::string> KnownFiletypes();

    FormatBuilder(FileType& type, std::shared_ptr<File> file);

    const File& GetFile() const { return *m_file; }
    const std::shared_ptr<File>& GetFilePtr() const { return m_file; }
    std::uint64_t GetSize() const { return m_file->GetSize(); }
    bool Fits(std::uint64_t offset, std::uint64_t n) const
    {
        return offset <= GetSize() && n <= GetSize() - offset;
    }
    // Little- or big-endian numbers at a file offset; std::out_of_range past
    // the end of the file.
    std::uint8_t U8At(std::uint64_t offset) const;
    std::uint16_t U16At(std::uint64_t offset) const;
    std::uint32_t U32At(std::uint64_t offset) const;
    std::uint64_t U64At(std::uint64_t offset) const;
    void SetBigEndian(bool bigEndian);
    bool IsBigEndian() const { return m_bigEndian; }
    // Zero-terminated single-byte text of at most `limit` bytes (cut at the
    // end of the file).
    std::string CStringAt(std::uint64_t offset, std::size_t limit) const;

    void SetName(std::string name);
    void SetCategory(FileCategory category);
    void SetArchitecture(int architecture, unsigned pointerSize);
    void SetImageBase(std::uint64_t imageBase);
    // The entry point as a virtual address (converted by Finish).
    void SetEntryVa(std::uint64_t va) { m_entryVa = va; m_hasEntry = true; }
    void SetText(bool text);
    // The files the format holds (the slices of a universal binary), listed
    // and unpacked as the virtual files of the type.
    void SetFileSystem(std::shared_ptr<VirtualFileSystem> fileSystem);
    // The headers read for the analyses (PublishPeHeaders, pelite.h),
    // published with the type.
    void SetParsedHeaders(std::shared_ptr<const ParsedHeaders> headers);

    // A region of the format: file bytes [offset, offset + fileSize) mapped
    // at the virtual address va for vsize bytes (vsize >= fileSize; the rest
    // is zero-filled). A region that overlaps an earlier one is dropped with
    // a warning.
    void AddRegion(const std::wstring& name, std::uint64_t offset, std::uint64_t fileSize, std::uint64_t va,
                   std::uint64_t vsize, std::uint8_t flags, bool section, bool index = false);
    // File bytes of a part of the format that the program does not load (a
    // section that is not allocated, a table of the linker): a region of its
    // own without a virtual address, placed with the other unmapped bytes
    // after the highest address. Parts that overlap a region or an earlier
    // part, and parts past kMaxFileRegions, fall back to the unmapped bytes.
    void AddFileRegion(const std::wstring& name, std::uint64_t offset, std::uint64_t size, bool section);
    // Where the format's own data ends in the file: unmapped bytes past it
    // are the overlay (appended data). Without it, the unmapped bytes that
    // reach the end of the file are.
    void SetExtent(std::uint64_t end) { m_extent = end; }

    // A structure at a file offset; also named in the layout when layoutName
    // is given; `parent` is the file offset of the structure it belongs to
    // (all ones: none). Structures that do not fit in the file are refused
    // (null).
    std::shared_ptr<FieldAccess> AddStructure(FieldPtr field, std::uint64_t offset, const std::wstring& name,
                                              const std::string& layoutName = std::string(),
                                              NoteCategory category = NoteCategory::HEADERS,
                                              std::uint64_t parent = ~std::uint64_t{0});
    // Names a field in the layout without listing it as a structure.
    void AddLayout(const std::string& name, FieldPtr field, std::uint64_t offset);
    void AddMetadata(const std::string& group, const std::string& key, const std::wstring& value);
    void AddMetadata(const std::string& group, const std::string& key, const std::string& value);
    void Warn(std::string text);
    std::size_t GetStructureCount() const { return m_type.m_structures.size(); }

    // Lays the regions out and converts the places; called once at the end.
    void Finish();

    // Caps on what one file can make the parser build.
    static constexpr std::size_t kMaxStructures = 20000;
    static constexpr std::size_t kMaxRegions = 4096;
    static constexpr std::size_t kMaxFileRegions = 512;

private:
    struct PendingRegion {
        std::wstring name;
        std::uint64_t offset, fileSize, va, vsize;
        std::uint8_t flags;
        bool section, index;
    };

    // The regions of the file bytes that no mapped region holds (Finish).
    void PlaceUnmappedBytes(std::vector<Region>& regions, std::uint32_t& sectionNumber) const;

    FileType& m_type;
    std::shared_ptr<File> m_file;
    bool m_bigEndian = false;
    bool m_hasEntry = false;
    std::uint64_t m_entryVa = 0;
    std::vector<PendingRegion> m_pending;
    std::vector<PendingRegion> m_fileOnly;
    std::uint64_t m_extent = ~std::uint64_t{0};
};

// The parsers. Each answers false when the file is not of its format (then
// it has built nothing) and true when it claimed the file.
bool ParsePe(FormatBuilder& b);
bool ParseElf(FormatBuilder& b);
bool ParseMachO(FormatBuilder& b);
bool ParseImage(FormatBuilder& b, const std::string& forced);
bool ParseText(FormatBuilder& b, bool forced);

// The names each parser gives, for "filetype_force".
std::vector<std::string> ImageFormatNames();

// Text helpers for metadata.
std::wstring Widen(const std::string& text);
std::string HexText(std::uint64_t value);
std::string UnixTimeText(std::uint64_t seconds);

} // namespace zefra
