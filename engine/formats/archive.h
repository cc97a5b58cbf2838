// Archives and compressed files as virtual file systems, read with
// libarchive: zip (with passwords), 7z, tar (plain or compressed), cab, iso,
// rar, cpio, ar, and single files compressed with gzip, bzip2 or xz.
//
// Links (symbolic and hard, in tar and cpio) are listed with their target
// (VirtualFile::link) and open the entry they lead to inside the archive;
// one that leads outside opens nothing.
//
// Hostile archives are bounded: the listing stops after kMaxArchiveEntries
// entries, and an entry is unpacked into memory only up to
// kMaxUnpackedSize bytes (beyond that the open fails with a clear message
// instead of filling memory: a compression bomb).
//
// Opening an entry of an uncompressed tar or of a zip starts reading at the
// entry's own header, whose place the listing kept, so that it costs what
// unpacking that entry costs whatever the size of the archive; other
// formats (and an entry whose header is not where the listing saw it) are
// read from the start up to the entry.
#pragma once

#include "engine/core/filetype.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zefra {

constexpr std::size_t kMaxArchiveEntries = 100000;
constexpr std::uint64_t kMaxUnpackedSize = std::uint64_t{1} << 30;

class ArchiveFileSystem : public VirtualFileSystem {
public:
    // The file system of the bytes, or null when libarchive reads no archive
    // in them. The file is kept for later Opens.
    static std::shared_ptr<ArchiveFileSystem> Open(const std::shared_ptr<File>& file);

    std::string GetFormatName() const override { return m_format; }
    FileCategory GetCategory() const override { return m_category; }
    std::vector<VirtualFile> GetFiles() const override { return m_files; }
    std::vector<MetadataGroup> GetMetadata() const override;
    FileUnpackingResult Open(const VirtualFile& file, const std::wstring& password) const override;

    // Whether the listing ended early (damaged or truncated data, or too many
    // entries), and why.
    bool IsListingComplete() const { return m_listingError.empty(); }
    const std::string& GetListingError() const { return m_listingError; }
    // Sum of the sizes the entries declare.
    std::uint64_t GetDeclaredSize() const { return m_declaredSize; }
    // Whether some entry is encrypted.
    bool HasEncryptedEntries() const { return m_encrypted; }

    // Unpacks an entry with a size limit of its own (tests).
    FileUnpackingResult Open(const VirtualFile& file, const std::wstring& password, std::uint64_t limit) const;

    // How many entry headers the Opens of this process have read so far (a
    // measure of their work for tests and benchmarks). Any thread.
    static std::uint64_t HeadersRead();

private:
    // Where reading starts for the entry `index` of the listing: the first
    // byte of its header, or kNoPosition to read from the start.
    static constexpr std::uint64_t kNoPosition = ~std::uint64_t{0};

    ArchiveFileSystem() = default;

    std::shared_ptr<File> m_file;
    std::string m_format;
    std::string m_formatDetail;
    FileCategory m_category = CATEGORY_ARCHIVE;
    bool m_raw = false; // one compressed file, no archive
    std::vector<VirtualFile> m_files;
    struct Place {
        std::uint64_t header = kNoPosition;
        bool encrypted = false;
    };
    std::vector<Place> m_places;                            // one per entry of m_files
    std::unordered_map<std::wstring, std::size_t> m_byPath; // normalized path: its first entry
    bool m_zip = false; // positions are of zip local headers (else of tar headers)
    std::string m_listingError;
    std::uint64_t m_declaredSize = 0;
    bool m_encrypted = false;
};

} // namespace zefra
