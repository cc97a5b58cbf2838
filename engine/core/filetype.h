// The detected format of a file ('FTYP'). Created with the analysis, so that
// it can be read before any run; the first run detects again when the
// file's bytes changed meanwhile or "filetype_force" or "architecture_force"
// asks for another detection, and keeps it otherwise. Detection parses the
// format's headers once: the layout (named fields), the structures that the
// 'FSTC' component places, the regions that the 'MAPP' component maps, the
// metadata and, for a container, the virtual file system. A file of no known
// format is raw data: category UNKNOWN, no architecture, one region.
//
// Analysis addresses of a format with virtual addresses are the virtual
// address minus the image base; file bytes that no such region maps follow
// the highest one (page-aligned), without virtual addresses.
#pragma once

#include "engine/core/annotation.h"
#include "engine/core/mapping.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

class File;
class FieldAccess;

enum FileCategory : std::uint8_t {
    CATEGORY_UNKNOWN = 0, CATEGORY_PROGRAM, CATEGORY_IMAGE, CATEGORY_SOUND,
    CATEGORY_ARCHIVE, CATEGORY_DOCUMENT, CATEGORY_FILESYSTEM, CATEGORY_DATABASE
};

// The parsed fields of a file by name. Empty for a file of no known format.
// The layout holds the parsed file, so that new field accesses can be built
// on it (FieldAccess(layout, field, offset, flag, name)).
class FileTypeLayout {
public:
    FileTypeLayout() = default;
    explicit FileTypeLayout(std::shared_ptr<File> file, bool bigEndian = false)
        : m_file(std::move(file)), m_bigEndian(bigEndian) {}

    bool Has(const std::string& field) const { return m_fields.count(field) != 0; }
    // The field's access; std::out_of_range when the layout has no such field.
    FieldAccess operator[](const std::string& field) const;
    bool IsBigEndian() const { return m_bigEndian; }
    std::vector<std::string> GetFieldNames() const;
    const std::shared_ptr<File>& GetFile() const { return m_file; }

    // Names a field (a later one of the same name replaces it).
    void Set(const std::string& field, const FieldAccess& access);
    void SetBigEndian(bool bigEndian) { m_bigEndian = bigEndian; }

private:
    std::shared_ptr<File> m_file;
    std::map<std::string, std::shared_ptr<FieldAccess>> m_fields;
    bool m_bigEndian = false;
};

// An entry of a file's virtual file system (an archive member, ...). It is
// an element (a Note, of no place in the file) so that menus and previews
// carry it as they carry the elements of annotations.
class VirtualFile : public Note, public NamedNote {
public:
    VirtualFile() = default;
    VirtualFile(std::wstring path, std::uint64_t size) : m_path(std::move(path)), m_size(size) {}
    std::wstring GetName() const override { return m_path; }
    const std::wstring& GetPath() const { return m_path; }
    std::uint64_t GetSize() const override { return m_size; }
    // The path with '/' between segments.
    std::wstring GetNormalizedPath() const;
    // Where a link leads inside the container, resolved as ResolvePath does
    // (a symbolic link from its own folder, a hard link from the root);
    // empty when it leads out of the container, and for other entries.
    std::wstring GetLinkedPath() const;
    // `path` taken from `folder` (both inside the container, '/' or '\\'
    // between segments), with "." and ".." resolved: "a/b" from "x" is
    // "x/a/b", "../c" from "x/y" is "x/c", ".." from "x" is "." (the root).
    // Empty when it leaves the container: an absolute path, a drive, or
    // more ".." than folders.
    static std::wstring ResolvePath(const std::wstring& folder, const std::wstring& path);

    std::string method;
    std::string date;
    std::string attributes;
    std::uint64_t compression = 0;
    // A link: the target as the container names it (empty for other
    // entries), and whether it is a hard link rather than a symbolic one.
    std::wstring link;
    bool hardLink = false;

private:
    std::wstring m_path;
    std::uint64_t m_size = 0;
};

struct FileUnpackingResult {
    enum Status { SUCCESS = 0, FAILURE = 1, PASSWORD_NEEDED = 2 };
    int status = FAILURE;
    std::string message;
    std::shared_ptr<File> file;
};

struct MetadataGroup {
    std::string name;
    std::vector<std::pair<std::string, std::wstring>> entries;
};

// A file system held inside a file: the members of an archive, the files of
// a disk image. A file type that recognises a container keeps one; it lists
// the entries and unpacks one on request.
//
// Implementations are registered with RegisterVirtualFileSystem before the
// first analysis is created (with the engine's built-ins, builtins.h).
// Detection offers every file that no executable or image format claims to
// each registered opener in registration order; the first that answers a
// file system names the file type.
class VirtualFileSystem {
public:
    virtual ~VirtualFileSystem() = default;
    // The file type's name ("zip", "tar", "7z", ...).
    virtual std::string GetFormatName() const = 0;
    virtual FileCategory GetCategory() const { return CATEGORY_ARCHIVE; }
    // The entries in the container's order; listed once, when the file system
    // is opened (bounded: a hostile container cannot make it unbounded).
    virtual std::vector<VirtualFile> GetFiles() const = 0;
    // Metadata groups shown with the file type (may be empty).
    virtual std::vector<MetadataGroup> GetMetadata() const { return {}; }
    // Unpacks one entry: SUCCESS (0) with the file; FAILURE (1) with a
    // message; PASSWORD_NEEDED (2) when the entry is encrypted and the
    // password is empty or wrong. Called on any thread, several at once and
    // while a run of the analysis goes on; never throws.
    virtual FileUnpackingResult Open(const VirtualFile& file, const std::wstring& password) const = 0;
};

// Opens the file system of a container, or answers null when the bytes are
// not of its format. It keeps the shared file for later Opens. Exceptions
// count as "not of its format".
using VirtualFileSystemOpener = std::function<std::shared_ptr<VirtualFileSystem>(const std::shared_ptr<File>& file)>;
void RegisterVirtualFileSystem(VirtualFileSystemOpener opener);
// The registered openers, in registration order.
std::vector<VirtualFileSystemOpener> GetVirtualFileSystemOpeners();

// A located element of the format (a header, a table, ...).
class FormatElement : public LocalizedNote, public NamedNote {
public:
    FormatElement() = default;
    FormatElement(Address start, std::uint64_t size, std::wstring name)
        : LocalizedNote(start, size), m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }

private:
    std::wstring m_name;
};

// A structure found by the format parser: its access in the file, the name
// shown for it, its note category and the file offset of the structure it
// belongs to (a table's entry under its table; all ones at the top level).
struct ParsedStructure {
    std::shared_ptr<FieldAccess> access;
    std::wstring name;
    NoteCategory category = NoteCategory::HEADERS;
    std::uint64_t parent = ~std::uint64_t{0};
};

// Architecture numbers (0 none, 1 x86, 2 amd64, ...); names by number.
enum Architecture : int {
    ARCH_NONE = 0, ARCH_X86 = 1, ARCH_AMD64 = 2, ARCH_ARM = 3, ARCH_ARM64 = 4, ARCH_MIPS = 5, ARCH_MIPS64 = 6,
    ARCH_PPC = 7, ARCH_PPC64 = 8, ARCH_SPARC = 9, ARCH_SPARC64 = 10, ARCH_RISCV32 = 11, ARCH_RISCV64 = 12,
    ARCH_IA64 = 13, ARCH_M68K = 14, ARCH_S390 = 15, ARCH_SH = 16, ARCH_ALPHA = 17, ARCH_LOONGARCH64 = 18,
    ARCH_CIL = 19, ARCH_ARM_THUMB = 20, ARCH_AVR = 21, ARCH_HPPA = 22, ARCH_COUNT = 30
};
std::string GetArchitectureName(int architecture);

class FileType;
class FormatBuilder;

// Headers a format parser read and publishes with the file type it fills,
// for the analyses that need their numbers (the formats layer's
// PeHeadersOf and ElfHeadersOf, formats/pelite.h, give them typed). They
// describe the type's file as detected; immutable once published and read
// from any thread.
class ParsedHeaders {
public:
    virtual ~ParsedHeaders() = default;
};

// Format detection, which the format parsers provide (engine/formats) and
// the engine installs with its built-ins (builtins.h). `detect` fills a file
// type that was just reset, from its file, honouring a forced type name
// ("auto" or empty: none) and a forced architecture (0: none); `knownTypes`
// names the types an analysis can be forced to. Without it every file is of
// no known format.
struct FormatDetection {
    void (*detect)(FileType& type, const std::string& forcedType, int forcedArchitecture) = nullptr;
    std::vector<std::string> (*knownTypes)() = nullptr;
};
void SetFormatDetection(FormatDetection detection);

class FileType : public MapAnnotation<FormatElement> {
    ZEFRA_COMPONENT(FileType, "FTYP")
public:
    // Detects the format of the analysis' file.
    explicit FileType(Analysis& analysis);
    // Detects the format of another file (an embedded one), with an optional
    // forced file type name and architecture (0: none).
    FileType(Analysis& analysis, std::shared_ptr<File> file, const std::string& forcedType = std::string(),
             int forcedArchitecture = 0);

    // Detects again with the analysis' options.
    void Compute(ComputeContext& ctx) override;
    // The file type of a run ('FTYP'): the published one when it was
    // detected from what a new detection would read (the analysis' file
    // with the same write count, not truncated, the same forced type and
    // architecture), else a new detection. Logs the type's warnings either
    // way, as Compute does.
    static std::shared_ptr<FileType> ComputeForRun(ComputeContext& ctx);
    std::vector<Tag> GetDependencies() const override { return {}; }

    const std::shared_ptr<File>& GetFile() const { return m_file; }
    // The regions the mapping is made of, ordered by address.
    const std::vector<Region>& GetRegions() const { return m_regions; }
    const std::vector<ParsedStructure>& GetStructures() const { return m_structures; }
    // The file's analysis address of a file offset by the format's regions.
    Address OffsetToAddress(std::uint64_t offset) const;
    // What the parser found wrong with the file (logged by Compute).
    const std::vector<std::string>& GetWarnings() const { return m_warnings; }

    // "unknown" for a file of no known format.
    std::string GetFiletypeName() const { return m_name; }
    // Engine architecture number; 0 for none.
    int GetArchitecture() const { return m_architecture; }
    FileCategory GetCategory() const { return m_category; }
    bool IsText() const { return m_isText; }
    // Width in bytes of a pointer of the architecture (4 when none).
    unsigned GetPointerSize() const { return m_pointerSize; }
    Address GetEntryPoint() const { return m_entryPoint; }
    Address GetImageBase() const { return m_imageBase; }
    std::shared_ptr<FileTypeLayout> GetLayout() const { return m_layout; }
    // What the parser published of the file's headers; null for formats
    // that publish none.
    const std::shared_ptr<const ParsedHeaders>& GetParsedHeaders() const { return m_headers; }
    const std::vector<MetadataGroup>& GetMetadata() const { return m_metadata; }
    const std::vector<VirtualFile>& GetVirtualFileSystem() const { return m_vfs; }
    // The virtual file at that path (normalised), or null.
    const VirtualFile* FindVirtualFile(const std::wstring& path) const;
    // Unpacks a virtual file; a format without a file system answers FAILURE.
    FileUnpackingResult Open(const VirtualFile& file, const std::wstring& password) const;

    // The file-type names an analysis can be forced to ("filetype_force").
    static std::vector<std::string> GetKnownFiletypes();

private:
    friend class FormatBuilder;
    void Detect(const std::string& forcedType, int forcedArchitecture);
    // Whether this detection is what Detect(forcedType, forcedArchitecture)
    // would make of `file` now.
    bool DetectedAs(const std::shared_ptr<File>& file, const std::string& forcedType,
                    int forcedArchitecture) const;
    // Back to a file of no known format (the warnings stay).
    void Reset();

    std::shared_ptr<File> m_file;
    std::vector<Region> m_regions;
    std::vector<ParsedStructure> m_structures;
    std::shared_ptr<VirtualFileSystem> m_fileSystem;
    std::vector<std::string> m_warnings;
    std::string m_name = "unknown";
    int m_architecture = 0;
    FileCategory m_category = CATEGORY_UNKNOWN;
    bool m_isText = false;
    unsigned m_pointerSize = 4;
    Address m_entryPoint = kNoAddress;
    Address m_imageBase = 0;
    std::shared_ptr<FileTypeLayout> m_layout;
    std::shared_ptr<const ParsedHeaders> m_headers;
    std::vector<MetadataGroup> m_metadata;
    std::vector<VirtualFile> m_vfs;
    // What the last detection was made from: the file's write count before
    // it began, the forced type ("auto" as none) and architecture.
    std::uint64_t m_writeCount = 0;
    std::string m_forcedType;
    int m_forcedArchitecture = 0;
};

} // namespace zefra
