// Files of compiled rule sets kept between runs (capability rules, Yara
// rules), so that a set whose rule files did not change is read back
// instead of being compiled again.
//
// A rule file whose bytes were read while its stamp (FileStamp) was settled
// may be taken from a cache by that stamp alone, without reading it again.
//
// A cache file is outside input: it is read only when its header names the
// kind and key asked for and the digest of its payload matches, and the
// records in it are read with bounds (CacheReader throws CacheDamaged). A
// file that fails any of this is ignored and the set is compiled again.
#pragma once

#include "engine/data/digest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct stat;

namespace zefra {

// A cache file or record that cannot be what was written.
struct CacheDamaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The records of a payload, written in order.
class CacheWriter {
public:
    void U8(std::uint8_t value) { m_data.push_back(static_cast<char>(value)); }
    void U32(std::uint32_t value);
    void U64(std::uint64_t value);
    // Length, then the bytes.
    void Text(std::string_view text);

    const std::string& Data() const { return m_data; }
    std::string Take() { return std::move(m_data); }

private:
    std::string m_data;
};

// Reads what CacheWriter wrote; a read past the end throws CacheDamaged.
// Sets of rules are restored from millions of these records: the reads are
// inline.
class CacheReader {
public:
    explicit CacheReader(std::string_view data) : m_data(data) {}

    std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)[0]); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Number<4>()); }
    std::uint64_t U64() { return Number<8>(); }
    std::string Text() { return std::string(TextView()); }
    // The same, in place: valid while the data read is.
    std::string_view TextView()
    {
        const std::uint64_t size = U64();
        if (size > m_data.size())
            Damaged();
        return Take(static_cast<std::size_t>(size));
    }
    // A count of records that follow, each at least `minimumSize` bytes:
    // one the rest of the data cannot hold throws.
    std::size_t Count(std::size_t minimumSize = 1)
    {
        const std::uint64_t count = U64();
        if (count > m_data.size() / std::max<std::size_t>(minimumSize, 1))
            throw CacheDamaged("a cache file counts more records than it holds");
        return static_cast<std::size_t>(count);
    }
    bool AtEnd() const { return m_data.empty(); }

private:
    [[noreturn]] static void Damaged() { throw CacheDamaged("a cache record runs past the end of its file"); }

    std::string_view Take(std::size_t size)
    {
        if (size > m_data.size())
            Damaged();
        const std::string_view taken = m_data.substr(0, size);
        m_data.remove_prefix(size);
        return taken;
    }

    // Little-endian, as CacheWriter writes numbers.
    template <std::size_t Bytes>
    std::uint64_t Number()
    {
        const std::string_view bytes = Take(Bytes);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < Bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        return value;
    }

    std::string_view m_data;
};

// What a file is as the system tells it: another file, new bytes or a
// change of time all give another stamp (a change sets the status time,
// which no program can set back).
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0; // nanoseconds
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); nothing when it cannot
// be asked for.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);
FileStamp StampOf(const struct stat& st);
// The present time, in the nanoseconds of a stamp.
std::int64_t StampNow();

// A file whose last change is at least this much older than the moment its
// bytes were read had those bytes while it kept its stamp: a later change
// in the same tick of the system's clock (which stamps files coarsely)
// cannot have gone unseen. Its stamp then stands for its bytes.
constexpr std::int64_t kSettledNanoseconds = 2000000000;
inline bool Settled(const FileStamp& stamp, std::int64_t readAt)
{
    return std::max(stamp.modified, stamp.changed) <= readAt - kSettledNanoseconds;
}

// A stamp as records, and back.
void WriteStamp(CacheWriter& out, const FileStamp& stamp);
FileStamp ReadStamp(CacheReader& in);

// SHA-256 (hexadecimal) of the parts, each taken with its length so that
// no two lists of parts give the same bytes.
class CacheKey {
public:
    CacheKey& Add(std::string_view part);
    CacheKey& Add(std::uint64_t number);
    std::string Finish() const { return m_digest.getHash(); }

private:
    SHA256 m_digest;
};

// The payload of `file` when its header is of this kind and key and the
// payload is whole; nothing when the file is missing, larger than
// `maxSize`, of another kind or key, or damaged.
std::optional<std::string> ReadCacheFile(const std::filesystem::path& file, std::string_view kind,
                                         std::string_view key, std::size_t maxSize);

// Writes the file atomically (the folder made when missing). A cache that
// cannot be written costs only the time of compiling again: false then,
// nothing thrown.
bool WriteCacheFile(const std::filesystem::path& file, std::string_view kind, std::string_view key,
                    std::string_view payload);

} // namespace zefra
