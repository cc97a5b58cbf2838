// The detected format of a file ('FTYP'). Created with the analysis, so that
// it can be read before any run. Until format detection exists every file is
// of no known format: raw data of category UNKNOWN, no architecture, no
// layout, no virtual file system.
#pragma once

#include "engine/annotation.h"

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
class FileTypeLayout {
public:
    bool Has(const std::string& field) const { return m_fields.count(field) != 0; }
    // The field's access; std::out_of_range when the layout has no such field.
    FieldAccess operator[](const std::string& field) const;
    bool IsBigEndian() const { return m_bigEndian; }
    std::vector<std::string> GetFieldNames() const;

private:
    std::map<std::string, std::shared_ptr<FieldAccess>> m_fields;
    bool m_bigEndian = false;
};

// An entry of a file's virtual file system (an archive member, ...).
class VirtualFile : public NamedNote {
public:
    VirtualFile() = default;
    VirtualFile(std::wstring path, std::uint64_t size) : m_path(std::move(path)), m_size(size) {}
    std::wstring GetName() const override { return m_path; }
    const std::wstring& GetPath() const { return m_path; }
    std::uint64_t GetSize() const { return m_size; }
    // The path with '/' between segments.
    std::wstring GetNormalizedPath() const;

    std::string method;
    std::string date;
    std::string attributes;
    std::uint64_t compression = 0;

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

class FileType : public MapAnnotation<FormatElement> {
    ZEFRA_COMPONENT(FileType, "FTYP")
public:
    explicit FileType(Analysis& analysis);

    void Compute(ComputeContext&) override {}
    std::vector<Tag> GetDependencies() const override { return {}; }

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
    const std::vector<MetadataGroup>& GetMetadata() const { return m_metadata; }
    const std::vector<VirtualFile>& GetVirtualFileSystem() const { return m_vfs; }
    // The virtual file at that path (normalised), or null.
    const VirtualFile* FindVirtualFile(const std::wstring& path) const;
    // Unpacks a virtual file; a format without a file system answers FAILURE.
    FileUnpackingResult Open(const VirtualFile& file, const std::wstring& password) const;

    // The file-type names an analysis can be forced to ("filetype_force").
    static std::vector<std::string> GetKnownFiletypes();

private:
    std::string m_name = "unknown";
    int m_architecture = 0;
    FileCategory m_category = CATEGORY_UNKNOWN;
    bool m_isText = false;
    unsigned m_pointerSize = 4;
    Address m_entryPoint = kNoAddress;
    Address m_imageBase = 0;
    std::shared_ptr<FileTypeLayout> m_layout;
    std::vector<MetadataGroup> m_metadata;
    std::vector<VirtualFile> m_vfs;
};

} // namespace zefra
