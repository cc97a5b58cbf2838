/*
 * Lists the entries of archives and of single compressed files through libarchive, and unpacks one
 * entry at a time into a memory buffer. The static Open tries the archive formats first and the
 * bare stream filters second, and records for each listed entry its path, its metadata and, for a
 * zip or an uncompressed tar, the place of its header. The member Open follows links within that
 * listing, tries a reader placed at the recorded header, and otherwise reads the archive again
 * from its start. m_files and m_places run in parallel, so an index into one serves the other,
 * while m_raw and m_zip carry the choice of reader from listing to unpacking.
 */
#include "engine/formats/archive.h"

#include "engine/core/file.h"
#include "engine/core/text.h"

#include "engine/formats/libarchiveloader.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zefra {

namespace {

// Bounds the link walk in ArchiveFileSystem::Open, which also ends links that point at each other
// in a circle. Sixteen links in a row are followed; a seventeenth is refused.
constexpr int kMaxLinkDepth = 16;
// How far before the end of a zip entry's local header its start is looked
// for (the fixed part, the name and the extra field); an entry with a longer
// header is read from the start of the archive.
constexpr std::uint64_t kMaxZipHeaderSearch = 8192;

// Counts the NextHeader calls made while unpacking, over all archives of the process. The listing
// calls libarchive directly and does not add to it, so the count shows how much walking the
// recorded header places save.
std::atomic<std::uint64_t> g_headersRead{0};

// The library's functions, loaded before an archive is first opened
// (ArchiveFileSystem::Open refuses every file when they cannot be).
const LibArchiveApi& Lib()
{
    // The pointer is dereferenced unchecked, so nothing here may run before LoadLibArchive has
    // succeeded once.
    return *LoadLibArchive();
}

int NextHeader(archive* a, archive_entry** entry)
{
    // Relaxed order is enough, since the counter guards no other data. A call that ends in
    // end-of-archive or an error is counted too.
    g_headersRead.fetch_add(1, std::memory_order_relaxed);
    return Lib().archive_read_next_header(a, entry);
}

// Owns one libarchive reader.
struct Reader {
    // May be null when libarchive cannot allocate a reader. OpenBytes and OpenBytesAt test for it,
    // and so must code that uses `a` before them. Hand a Reader on by reference only, since the
    // destructor of a copy would free the same handle again.
    archive* a = Lib().archive_read_new();
    ~Reader()
    {
        if (a)
            Lib().archive_read_free(a);
    }
    std::string Error() const
    {
        // libarchive gives null when no error text is set, which must not reach the std::string
        // constructor.
        const char* text = a ? Lib().archive_error_string(a) : nullptr;
        return text ? text : "unknown archive error";
    }
};

// Archive formats (never "raw", "mtree" or "empty", which take any bytes).
void SupportArchives(archive* a)
{
    // With all filters on, a compressed tar is decompressed on the way and listed as the tar
    // inside it, not as one compressed file.
    Lib().archive_read_support_filter_all(a);
    Lib().archive_read_support_format_zip(a);
    Lib().archive_read_support_format_7zip(a);
    Lib().archive_read_support_format_tar(a);
    Lib().archive_read_support_format_gnutar(a);
    Lib().archive_read_support_format_cab(a);
    Lib().archive_read_support_format_iso9660(a);
    Lib().archive_read_support_format_rar(a);
    Lib().archive_read_support_format_rar5(a);
    Lib().archive_read_support_format_cpio(a);
    Lib().archive_read_support_format_ar(a);
    Lib().archive_read_support_format_lha(a);
    Lib().archive_read_support_format_xar(a);
}

// One file compressed by a stream filter.
void SupportCompressedFile(archive* a)
{
    Lib().archive_read_support_filter_gzip(a);
    Lib().archive_read_support_filter_bzip2(a);
    Lib().archive_read_support_filter_xz(a);
    Lib().archive_read_support_filter_lzma(a);
    Lib().archive_read_support_filter_zstd(a);
    Lib().archive_read_support_filter_lz4(a);
    // The raw format accepts any bytes as a single entry, so a successful header read proves
    // nothing by itself; ArchiveFileSystem::Open also checks that a filter really took part.
    Lib().archive_read_support_format_raw(a);
}

// Builds the short name from the container and the filter around it: tar behind gzip gives
// "tar.gz", a plain zip gives "zip". For raw data the filter alone names it, as "gzip" or, for
// example, "xz". ArchiveFileSystem::Open compares the result with literals such as "7z", so a
// changed spelling here must be changed there as well.
std::string FormatName(int format, int filter)
{
    std::string suffix;
    switch (filter) {
    case ARCHIVE_FILTER_GZIP: suffix = "gz"; break;
    case ARCHIVE_FILTER_BZIP2: suffix = "bz2"; break;
    case ARCHIVE_FILTER_XZ: suffix = "xz"; break;
    case ARCHIVE_FILTER_LZMA: suffix = "lzma"; break;
    case ARCHIVE_FILTER_ZSTD: suffix = "zst"; break;
    case ARCHIVE_FILTER_LZ4: suffix = "lz4"; break;
    default: break;
    }
    std::string base;
    // The mask drops the variant from the format code, so that ustar, pax and GNU tar all reach
    // the tar case.
    switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: base = "zip"; break;
    case ARCHIVE_FORMAT_7ZIP: base = "7z"; break;
    case ARCHIVE_FORMAT_TAR: base = "tar"; break;
    case ARCHIVE_FORMAT_CAB: base = "cab"; break;
    case ARCHIVE_FORMAT_ISO9660: base = "iso"; break;
    case ARCHIVE_FORMAT_RAR: base = "rar"; break;
    case ARCHIVE_FORMAT_RAR_V5: base = "rar"; break;
    case ARCHIVE_FORMAT_CPIO: base = "cpio"; break;
    case ARCHIVE_FORMAT_AR: base = "ar"; break;
    case ARCHIVE_FORMAT_LHA: base = "lha"; break;
    case ARCHIVE_FORMAT_XAR: base = "xar"; break;
    case ARCHIVE_FORMAT_RAW: return suffix.empty() ? "raw" : suffix == "gz" ? "gzip" : suffix;
    default: base = "archive"; break;
    }
    return suffix.empty() ? base : base + "." + suffix;
}

// The wide form is asked for first, then UTF-8, then the bytes as stored, because libarchive
// returns null for a form it cannot convert the name to. The stored bytes are read as UTF-8 with
// losses, so a name in another encoding still gives some path. Listing and unpacking both name
// entries through this function, which is what lets their paths compare equal.
std::wstring EntryPath(archive_entry* entry)
{
    if (const wchar_t* w = Lib().archive_entry_pathname_w(entry))
        return w;
    if (const char* u = Lib().archive_entry_pathname_utf8(entry))
        return ConvertFromUtf8Lossy(u);
    if (const char* n = Lib().archive_entry_pathname(entry))
        return ConvertFromUtf8Lossy(n);
    return {};
}

// The target of a link entry, as the archive names it; empty for others.
std::wstring LinkTarget(archive_entry* entry, bool& hard)
{
    const wchar_t* w = nullptr;
    const char* u = nullptr;
    hard = false;
    // Symbolic links are told by the file type, hard links by having a target at all, since a hard
    // link entry can carry the type of an ordinary file.
    if (Lib().archive_entry_filetype(entry) == AE_IFLNK) {
        w = Lib().archive_entry_symlink_w(entry);
        u = w ? nullptr : Lib().archive_entry_symlink_utf8(entry);
    } else if (Lib().archive_entry_hardlink(entry)) {
        hard = true;
        w = Lib().archive_entry_hardlink_w(entry);
        u = w ? nullptr : Lib().archive_entry_hardlink_utf8(entry);
        // Only hard links fall back on the stored bytes; a symbolic link whose target converts to
        // neither form yields an empty string and is then listed like a file without a link.
        if (!w && !u)
            u = Lib().archive_entry_hardlink(entry);
    }
    if (w)
        return w;
    return u ? ConvertFromUtf8Lossy(u) : std::wstring();
}

// The modification time in UTC, so that a listing does not depend on the time zone of the machine.
// Empty when the entry has no time or it cannot be split into calendar fields.
std::string EntryDate(archive_entry* entry)
{
    if (!Lib().archive_entry_mtime_is_set(entry))
        return {};
    const std::time_t t = Lib().archive_entry_mtime(entry);
    std::tm tm{};
    if (!gmtime_r(&t, &tm))
        return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string EntryAttributes(archive_entry* entry)
{
    const char* text = Lib().archive_entry_strmode(entry);
    return text ? text : "";
}

// Opens the whole file from its first byte, with either the archive formats or the bare filters
// enabled. False means that the reader has no handle, the bytes cannot be read or libarchive
// refuses them.
bool OpenBytes(Reader& r, const std::shared_ptr<File>& file, bool raw)
{
    const std::uint64_t size = file->GetSize();
    const std::uint8_t* bytes = file->Read(0, size);
    if (!r.a || !bytes)
        return false;
    if (raw)
        SupportCompressedFile(r.a);
    else
        SupportArchives(r.a);
    // libarchive reads from this memory without copying it, so the bytes must stay valid for as
    // long as the reader is used.
    return Lib().archive_read_open_memory(r.a, bytes, static_cast<std::size_t>(size)) == ARCHIVE_OK;
}

// Opens the bytes from `position` on (an entry's header) as one format: the
// zip reader that reads the local headers one after the other, or tar.
bool OpenBytesAt(Reader& r, const File& file, std::uint64_t position, bool zip)
{
    const std::uint64_t size = file.GetSize();
    // Also turns away the all-ones value that ZipLocalHeader returns when it finds nothing, as no
    // file is that large.
    if (!r.a || position >= size)
        return false;
    const std::uint8_t* bytes = file.Read(position, size - position);
    if (!bytes)
        return false;
    if (zip) {
        // The seeking zip reader would go by the central directory at the end and start with the
        // archive's first entry. The streaming one begins at the local header it is given.
        Lib().archive_read_support_format_zip_streamable(r.a);
    } else {
        Lib().archive_read_support_format_tar(r.a);
        Lib().archive_read_support_format_gnutar(r.a);
    }
    return Lib().archive_read_open_memory(r.a, bytes, static_cast<std::size_t>(size - position)) == ARCHIVE_OK;
}

std::uint16_t Le16(const std::uint8_t* p)
{
    // Little-endian whatever the host: the bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The start of the zip local header that ends at `end` (the reader stands
// after its name and extra field once it has read the entry's header): the
// nearest signature before it whose name and extra lengths end there.
std::uint64_t ZipLocalHeader(const File& file, std::uint64_t end)
{
    constexpr std::uint64_t kFixed = 30;
    if (end < kFixed || end > file.GetSize())
        return ~std::uint64_t{0};
    const std::uint64_t from = end - std::min(end, kMaxZipHeaderSearch);
    const std::uint8_t* bytes = file.Read(from, end - from);
    if (!bytes)
        return ~std::uint64_t{0};
    // Begins at end - 30, the last place where the fixed part still fits, and goes down to `from`
    // inclusive; the test precedes the decrement, so the unsigned counter does not wrap when
    // `from` is 0. Starting any later would read the length fields past the end of the bytes.
    for (std::uint64_t at = end - kFixed + 1; at-- > from;) {
        const std::uint8_t* h = bytes + (at - from);
        // A signature alone could be part of a name or an extra field, so the two lengths must
        // also lead exactly to `end`. With end 138, a name of 8 bytes and no extra field, the
        // header is accepted at 100, because 100 + 30 + 8 + 0 = 138.
        if (std::memcmp(h, "PK\x03\x04", 4) == 0 && at + kFixed + Le16(h + 26) + Le16(h + 28) == end)
            return at;
    }
    return ~std::uint64_t{0};
}

// Files that begin like an executable are never read as archives. The
// archive library looks for self-extracting archives in them by walking the
// file, which takes minutes and the whole file in memory on a large one; an
// archive inside an executable is found by the carving instead.
bool LooksExecutable(const File& file)
{
    const std::uint8_t* head = file.Read(0, 4);
    return head && ((head[0] == 'M' && head[1] == 'Z') || std::memcmp(head, "\x7F" "ELF", 4) == 0);
}

// Unpacks the entry whose header `r` has just read, up to `limit` bytes;
// `bomb` tells that the limit stopped it.
FileUnpackingResult ReadEntry(Reader& r, archive_entry* entry, const VirtualFile& wanted,
                              const std::wstring& password, std::uint64_t limit, bool& bomb)
{
    FileUnpackingResult result;
    result.status = FileUnpackingResult::FAILURE;
    // Without a password an encrypted entry is answered before any data is read, so the caller can
    // ask for one and try again.
    const bool encrypted = Lib().archive_entry_is_encrypted(entry) != 0;
    if (encrypted && password.empty()) {
        result.status = FileUnpackingResult::PASSWORD_NEEDED;
        result.message = "the file is encrypted";
        return result;
    }
    std::vector<std::uint8_t> bytes;
    // The declared size is only a hint for the allocation and is capped by `limit`, so an entry
    // that claims a huge size cannot reserve more than may be unpacked. The loop below goes by the
    // bytes that really arrive.
    if (Lib().archive_entry_size_is_set(entry) && Lib().archive_entry_size(entry) > 0)
        bytes.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(Lib().archive_entry_size(entry)), limit)));
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const la_ssize_t n = Lib().archive_read_data(r.a, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // A warning delivers no byte count, so the block is asked for again rather than
            // inserted with a negative length.
            if (n == ARCHIVE_WARN)
                continue;
            result.message = r.Error();
            if (encrypted)
                result.status = FileUnpackingResult::PASSWORD_NEEDED; // wrong password (or damaged data)
            return result;
        }
        // Tested before inserting, so `bytes` does not grow past `limit` and the subtraction
        // cannot wrap. With a limit of 100 and 80 bytes held, a block of 20 still fits and one of
        // 21 stops the read. Unpacking to exactly `limit` is allowed.
        if (static_cast<std::uint64_t>(n) > limit - bytes.size()) {
            bomb = true;
            result.message = "the file unpacks to more than " + std::to_string(limit >> 20) +
                             " MiB; not unpacked (possible compression bomb)";
            return result;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    result.file = std::make_shared<FileBuffer>(std::move(bytes), wanted.GetName(), L"");
    result.status = FileUnpackingResult::SUCCESS;
    return result;
}

} // namespace

// Returns null for whatever is not taken as an archive. Once a first header has been read, the
// result is a listing, even if a later header fails; the error is then kept beside the entries
// found so far.
std::shared_ptr<ArchiveFileSystem> ArchiveFileSystem::Open(const std::shared_ptr<File>& file)
{
    // The order matters: the size test comes before the four-byte look at the head, and loading
    // the library comes last but before the first Reader, which needs it.
    if (!file || file->GetSize() < 4 || LooksExecutable(*file) || !LoadLibArchive())
        return nullptr;
    // Archives go first because the raw pass would take a compressed tar as one compressed file.
    // Each pass has its own Reader, as a failed open leaves the old one unfit for other formats.
    for (bool raw : {false, true}) {
        Reader r;
        if (!OpenBytes(r, file, raw))
            continue;
        archive_entry* entry = nullptr;
        int status = Lib().archive_read_next_header(r.a, &entry);
        // End-of-archive counts as failure here, so an archive without a single entry is not
        // opened as one.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            continue;
        const int filter = Lib().archive_filter_code(r.a, 0);
        // A raw read of bytes that no filter decompresses is no archive.
        if (raw && (filter == ARCHIVE_FILTER_NONE || Lib().archive_filter_count(r.a) < 2))
            continue;
        std::shared_ptr<ArchiveFileSystem> fs(new ArchiveFileSystem());
        fs->m_file = file;
        fs->m_raw = raw;
        fs->m_format = FormatName(Lib().archive_format(r.a), filter);
        if ((Lib().archive_format(r.a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ISO9660)
            fs->m_category = CATEGORY_FILESYSTEM;
        if (const char* name = Lib().archive_format_name(r.a))
            fs->m_formatDetail = name;
        // Entries are found again by their header's place in an
        // uncompressed tar and in a zip.
        const int base = Lib().archive_format(r.a) & ARCHIVE_FORMAT_BASE_MASK;
        // A filter count of 1 means that only the pass-through stage is present, so the reader's
        // offsets are offsets in the file. Behind a compressor they would count decompressed bytes
        // and could not be used to start a reader.
        const bool positioned = !raw && Lib().archive_filter_count(r.a) == 1 &&
                                (base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_ZIP);
        fs->m_zip = base == ARCHIVE_FORMAT_ZIP;
        const bool compressing = raw || filter != ARCHIVE_FILTER_NONE ||
                                 fs->m_format == "zip" || fs->m_format == "7z" || fs->m_format == "cab" ||
                                 fs->m_format == "rar" || fs->m_format == "lha" || fs->m_format == "xar";
        while (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
            // Leaves the loop with a good status, so the error check after it does not replace
            // this message. Directories are not stored and do not count towards the bound.
            if (fs->m_files.size() >= kMaxArchiveEntries) {
                fs->m_listingError = "more than " + std::to_string(kMaxArchiveEntries) + " entries; the rest is not listed";
                break;
            }
            if (Lib().archive_entry_filetype(entry) != AE_IFDIR) {
                std::wstring path = EntryPath(entry);
                if (raw && (path.empty() || path == L"data")) {
                    // The file's own name without the compression suffix.
                    path = file->GetName();
                    const auto dot = path.rfind(L'.');
                    // A dot in first place is kept: "notes.txt.gz" becomes "notes.txt", while
                    // ".gz" stays as it is and does not become empty.
                    if (dot != std::wstring::npos && dot > 0)
                        path.erase(dot);
                    if (path.empty())
                        path = L"data";
                }
                // An entry without a declared size, as is common for compressed streams, is listed
                // with 0 bytes; unpacking does not rely on this figure.
                const std::uint64_t size =
                    Lib().archive_entry_size_is_set(entry) && Lib().archive_entry_size(entry) > 0
                        ? static_cast<std::uint64_t>(Lib().archive_entry_size(entry)) : 0;
                VirtualFile vf(path, size);
                vf.method = Lib().archive_format_name(r.a) ? Lib().archive_format_name(r.a) : fs->m_format;
                vf.date = EntryDate(entry);
                vf.attributes = EntryAttributes(entry);
                vf.link = LinkTarget(entry, vf.hardLink);
                if (!vf.link.empty())
                    vf.attributes += (vf.hardLink ? " link to " : " -> ") + ConvertToUtf8(vf.link);
                if (Lib().archive_entry_is_encrypted(entry)) {
                    fs->m_encrypted = true;
                    vf.attributes += vf.attributes.empty() ? "encrypted" : " encrypted";
                }
                // A zip names each entry's method ("ZIP 1.0 (uncompressed)",
                // "ZIP 2.0 (deflation)"): a stored member is not compressed.
                const bool stored = fs->m_zip && vf.method.find("(uncompressed)") != std::string::npos;
                vf.compression = compressing && !stored ? 1 : 0;
                // Adds with saturation: declared sizes come from the archive and may be absurd,
                // and a wrapped sum would look small.
                if (size > ~std::uint64_t{0} - fs->m_declaredSize)
                    fs->m_declaredSize = ~std::uint64_t{0};
                else
                    fs->m_declaredSize += size;
                // Must be taken before the next header is read, while the reader still stands
                // behind this one. For a zip the consumed byte count marks the header's end and
                // ZipLocalHeader searches back from it; for a tar libarchive reports the header's
                // start itself.
                std::uint64_t position = kNoPosition;
                if (positioned && fs->m_zip)
                    position = ZipLocalHeader(*file, static_cast<std::uint64_t>(Lib().archive_filter_bytes(r.a, 0)));
                else if (positioned && Lib().archive_read_header_position(r.a) >= 0)
                    position = static_cast<std::uint64_t>(Lib().archive_read_header_position(r.a));
                // Place, index and file must be added together: the index is m_files.size() before
                // the push, and the member Open uses the same index for m_places.
                fs->m_places.push_back({position, Lib().archive_entry_is_encrypted(entry) != 0});
                fs->m_byPath.emplace(vf.GetNormalizedPath(), fs->m_files.size());
                fs->m_files.push_back(std::move(vf));
            }
            if (raw)
                break; // one file by definition
            status = Lib().archive_read_next_header(r.a, &entry);
        }
        // A normal end of the archive is not an error and leaves m_listingError empty.
        if (status == ARCHIVE_FATAL || status == ARCHIVE_FAILED)
            fs->m_listingError = r.Error();
        return fs;
    }
    return nullptr;
}

std::vector<MetadataGroup> ArchiveFileSystem::GetMetadata() const
{
    // Shows libarchive's own format name, which is more exact, and the short one only where there
    // is none. The declared size is the sum the entries claim, with unknown sizes counted as 0,
    // not the number of bytes that unpacking gives.
    MetadataGroup group;
    group.name = "Archive";
    group.entries.emplace_back("Format", ConvertFromUtf8Lossy(m_formatDetail.empty() ? m_format : m_formatDetail));
    group.entries.emplace_back("Entries", std::to_wstring(m_files.size()));
    group.entries.emplace_back("Declared size", std::to_wstring(m_declaredSize));
    if (m_encrypted)
        group.entries.emplace_back("Encrypted", L"yes");
    if (!m_listingError.empty())
        group.entries.emplace_back("Listing error", ConvertFromUtf8Lossy(m_listingError));
    return {group};
}

FileUnpackingResult ArchiveFileSystem::Open(const VirtualFile& file, const std::wstring& password) const
{
    return Open(file, password, kMaxUnpackedSize);
}

// Unpacks one entry and gives failures as a status with a message. Links are resolved first, on
// the listing alone, so that the archive is read only for the entry that holds the data.
FileUnpackingResult ArchiveFileSystem::Open(const VirtualFile& asked, const std::wstring& password,
                                            std::uint64_t limit) const
{
    FileUnpackingResult result;
    result.status = FileUnpackingResult::FAILURE;
    // A link opens the entry it leads to, inside the archive only.
    VirtualFile wanted = asked;
    const VirtualFile* listed = nullptr;
    for (int depth = 0;; ++depth) {
        // A path that is not listed also ends the walk. It then has no recorded place, and the
        // read from the start decides whether the archive has it.
        const auto found = m_byPath.find(wanted.GetNormalizedPath());
        listed = found == m_byPath.end() ? nullptr : &m_files[found->second];
        if (!listed || listed->link.empty())
            break;
        const std::wstring target = listed->GetLinkedPath();
        if (target.empty()) {
            result.message = "the link leads outside the archive, to " + ConvertToUtf8(listed->link);
            return result;
        }
        const VirtualFile* next = nullptr;
        // Listed paths are brought to the same resolved form as the link target before comparing,
        // and the first match wins. Directories are not in the listing, so a link to one ends as
        // not found.
        for (const auto& f : m_files)
            if (VirtualFile::ResolvePath(std::wstring(), f.GetPath()) == target) {
                next = &f;
                break;
            }
        if (!next) {
            result.message = "the link's target " + ConvertToUtf8(listed->link) + " is not a file of the archive";
            return result;
        }
        if (depth == kMaxLinkDepth) {
            result.message = "more than " + std::to_string(kMaxLinkDepth) + " links in a row";
            return result;
        }
        // From here on the target is the wanted file, so the unpacked buffer carries the target's
        // name and not the link's.
        wanted = *next;
    }
    try {
        const std::wstring path = wanted.GetNormalizedPath();
        // From the entry's own header when the listing kept its place; the
        // header found there must be the entry's. Anything else (another
        // entry there, damaged data, a wrong password) is left to the read
        // from the start, which gives the answer the archive gives.
        const Place place = listed ? m_places[static_cast<std::size_t>(listed - m_files.data())] : Place{};
        if (place.header != kNoPosition) {
            Reader r;
            // Passphrases must be given before the archive is opened and its data read; the second
            // reader further down needs its own copy for the same reason.
            if (!password.empty() && r.a)
                Lib().archive_read_add_passphrase(r.a, ConvertToUtf8(password).c_str());
            archive_entry* entry = nullptr;
            if (OpenBytesAt(r, *m_file, place.header, m_zip)) {
                const int status = NextHeader(r.a, &entry);
                // A header that merely parses is not enough: file type, path and encryption must
                // all agree with the listing, or the bytes of another entry could be returned
                // under this name.
                if ((status == ARCHIVE_OK || status == ARCHIVE_WARN) && Lib().archive_entry_filetype(entry) != AE_IFDIR &&
                    VirtualFile(EntryPath(entry), 0).GetNormalizedPath() == path &&
                    (Lib().archive_entry_is_encrypted(entry) != 0) == place.encrypted) {
                    bool bomb = false;
                    FileUnpackingResult read = ReadEntry(r, entry, wanted, password, limit, bomb);
                    // These outcomes are final, since a read from the start would end the same
                    // way: the data is complete, the limit was passed, or a password is missing. A
                    // passed limit in particular must return here, or all that data would be
                    // unpacked a second time.
                    if (read.status == FileUnpackingResult::SUCCESS || bomb ||
                        (read.status == FileUnpackingResult::PASSWORD_NEEDED && password.empty()))
                        return read;
                }
            }
        }

        Reader r;
        if (!password.empty() && r.a)
            Lib().archive_read_add_passphrase(r.a, ConvertToUtf8(password).c_str());
        if (!OpenBytes(r, m_file, m_raw)) {
            result.message = "cannot read the archive: " + r.Error();
            return result;
        }
        archive_entry* entry = nullptr;
        // The bound ends the walk even if the archive keeps yielding headers.
        for (std::size_t index = 0; index <= kMaxArchiveEntries; ++index) {
            const int status = NextHeader(r.a, &entry);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                result.message = "cannot read the archive: " + r.Error();
                // If the listing met an encrypted entry and no password was given, the failed
                // header is put down to the missing password, so that the caller asks for one.
                if (password.empty() && m_encrypted)
                    result.status = FileUnpackingResult::PASSWORD_NEEDED;
                return result;
            }
            if (Lib().archive_entry_filetype(entry) == AE_IFDIR)
                continue;
            std::wstring entryPath = EntryPath(entry);
            // The listing replaced libarchive's placeholder name by one made from the file's own,
            // so the listed name has to be put in here too, or the comparison below would not
            // match.
            if (m_raw && !m_files.empty())
                entryPath = m_files.front().GetPath();
            if (VirtualFile(entryPath, 0).GetNormalizedPath() != path)
                continue;
            bool bomb = false;
            // Whatever the outcome, the first entry with the path decides; later entries of the
            // same path are not tried.
            return ReadEntry(r, entry, wanted, password, limit, bomb);
        }
        result.message = "no such file in the archive: " + ConvertToUtf8(wanted.GetPath());
    } catch (const std::exception& e) {
        // Starts from a fresh result, so nothing set before the exception, such as a failed
        // allocation for a large entry, is left in the answer.
        result = FileUnpackingResult{};
        result.status = FileUnpackingResult::FAILURE;
        result.message = std::string("cannot unpack the file: ") + e.what();
    }
    return result;
}

std::uint64_t ArchiveFileSystem::HeadersRead()
{
    // The number only grows, so the cost of one unpacking is the difference between a reading
    // before and one after it, provided no other thread unpacks meanwhile.
    return g_headersRead.load(std::memory_order_relaxed);
}

} // namespace zefra
