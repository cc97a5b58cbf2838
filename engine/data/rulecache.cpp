#include "engine/data/rulecache.h"

#include "engine/core/atomicfile.h"
#include "engine/core/fdguard.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zefra {

namespace {

// The file's first bytes; a file without them is no cache file of ours.
constexpr std::string_view kMagic = "QUORIX-RULE-CACHE\n";

void PutNumber(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::int64_t Nanoseconds(const struct timespec& t)
{
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::string DigestOf(std::string_view bytes)
{
    SHA256 digest;
    digest.Update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return digest.getHash();
}

} // namespace

void CacheWriter::U32(std::uint32_t value)
{
    PutNumber(m_data, value, 4);
}

void CacheWriter::U64(std::uint64_t value)
{
    PutNumber(m_data, value, 8);
}

void CacheWriter::Text(std::string_view text)
{
    U64(text.size());
    m_data.append(text);
}

std::optional<FileStamp> StampOf(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return StampOf(st);
}

FileStamp StampOf(const struct stat& st)
{
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

std::int64_t StampNow()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return Nanoseconds(t);
}

void WriteStamp(CacheWriter& out, const FileStamp& stamp)
{
    out.U64(stamp.device);
    out.U64(stamp.inode);
    out.U64(stamp.size);
    out.U64(static_cast<std::uint64_t>(stamp.modified));
    out.U64(static_cast<std::uint64_t>(stamp.changed));
}

FileStamp ReadStamp(CacheReader& in)
{
    FileStamp stamp;
    stamp.device = in.U64();
    stamp.inode = in.U64();
    stamp.size = in.U64();
    stamp.modified = static_cast<std::int64_t>(in.U64());
    stamp.changed = static_cast<std::int64_t>(in.U64());
    return stamp;
}

CacheKey& CacheKey::Add(std::string_view part)
{
    Add(static_cast<std::uint64_t>(part.size()));
    m_digest.Update(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    return *this;
}

CacheKey& CacheKey::Add(std::uint64_t number)
{
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
    m_digest.Update(bytes, sizeof bytes);
    return *this;
}

std::optional<std::string> ReadCacheFile(const fs::path& file, std::string_view kind, std::string_view key,
                                         std::size_t maxSize)
{
    // Looked at before it is opened (opening a device can have effects), and
    // again once open, not blocking: it may have been replaced meanwhile.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const FdGuard opened{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (opened.fd < 0 || ::fstat(opened.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uintmax_t>(st.st_size) > maxSize)
        return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // Exactly `length` bytes into `to`; false at an error or an early end.
    auto readFully = [fd = opened.fd](char* to, std::size_t length) {
        while (length > 0) {
            const ssize_t got = ::read(fd, to, length);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    };
    // The header is read first and the payload straight into its own
    // string: a set of rules can take some megabytes, which are then neither
    // copied nor moved. The header of the file asked for has a known size
    // (the digest is hexadecimal SHA-256).
    const std::size_t headerSize = 5 * 8 + kMagic.size() + kind.size() + key.size() + 64;
    if (size < headerSize)
        return std::nullopt;
    std::string header(headerSize, '\0');
    if (!readFully(header.data(), header.size()))
        return std::nullopt;
    try {
        CacheReader reader(header);
        if (reader.TextView() != kMagic || reader.TextView() != kind || reader.TextView() != key)
            return std::nullopt;
        const std::string_view digest = reader.TextView();
        // The payload is the rest of the file, whole.
        if (reader.U64() != size - headerSize || !reader.AtEnd())
            return std::nullopt;
        std::string payload(size - headerSize, '\0');
        if (!readFully(payload.data(), payload.size()) || DigestOf(payload) != digest)
            return std::nullopt;
        return payload;
    } catch (const CacheDamaged&) {
        return std::nullopt;
    }
}

bool WriteCacheFile(const fs::path& file, std::string_view kind, std::string_view key, std::string_view payload)
{
    try {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        CacheWriter writer;
        writer.Text(kMagic);
        writer.Text(kind);
        writer.Text(key);
        writer.Text(DigestOf(payload));
        writer.Text(payload);
        WriteFileAtomically(file, writer.Data());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace zefra
