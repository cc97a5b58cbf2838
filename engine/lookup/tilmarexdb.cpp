// Hashes and databases of the similarity lookups ('TLMX').
#include "engine/lookup/tilmarexdb.h"

#include "engine/code/codecontext.h"
#include "engine/code/instruction.h"
#include "engine/core/atomicfile.h"
#include "engine/data/digest.h"
#include "engine/data/tlsh.h"
#include "engine/core/cryptoloader.h"

#include <tlsh.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <exception>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace zefra {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHeader = "tilmarex-db 1";
constexpr std::size_t kTlshDigits = 70;   // 128 buckets, one-byte checksum
constexpr std::size_t kSha256Digits = 64;

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsHexDigits(std::string_view text, std::size_t from)
{
    bool hex = true;
    for (std::size_t i = from; i < text.size(); ++i)
        hex &= IsHexDigit(text[i]);
    return hex;
}

// Whether the text is a hash of one of the two forms; TLSH digests must be
// ones the library reads back (`parsed` then holds the digest, when given).
bool IsValidHash(std::string_view hash, std::shared_ptr<::Tlsh>* parsed = nullptr)
{
    if (hash.starts_with("exact:"))
        return hash.size() == 6 + kSha256Digits && IsHexDigits(hash, 6);
    if (hash.starts_with("tlsh:")) {
        if (hash.size() != 5 + kTlshDigits || !IsHexDigits(hash, 5))
            return false;
        // The library reads a string that ends with a null.
        char digits[kTlshDigits + 1];
        hash.substr(5).copy(digits, kTlshDigits);
        digits[kTlshDigits] = '\0';
        auto digest = std::make_shared<::Tlsh>();
        if (digest->fromTlshStr(digits) != 0)
            return false;
        if (parsed)
            *parsed = std::move(digest);
        return true;
    }
    return false;
}

// The hashes are compared as text: digits in one case (TLSH's upper,
// SHA-256's lower).
std::string CanonicalHash(std::string_view hash)
{
    std::string text(hash);
    if (text.rfind("tlsh:", 0) == 0) {
        for (std::size_t i = 5; i < text.size(); ++i)
            if (text[i] >= 'a' && text[i] <= 'f')
                text[i] = static_cast<char>(text[i] - 'a' + 'A');
        return text;
    }
    for (char& c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The order of SHA-256 digests, as their bytes compare.
bool DigestBefore(const TilmarexSha256& a, const TilmarexSha256& b)
{
    std::uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y)
        return __builtin_bswap64(x) < __builtin_bswap64(y);
    return std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) < 0;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The length code of a digest's text (stored with its half-bytes swapped).
std::uint8_t LengthCode(std::string_view digits)
{
    const int stored = HexValue(digits[2]) << 4 | HexValue(digits[3]);
    return static_cast<std::uint8_t>((stored & 0x0F) << 4 | (stored >> 4));
}

// The fields of a line in `fields` (whose room is reused line after line).
void SplitTabs(std::string_view line, std::vector<std::string_view>& fields)
{
    fields.clear();
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            break;
        line.remove_prefix(tab + 1);
    }
}

bool ParseInt(std::string_view text, int low, int high, int& value)
{
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return value >= low && value <= high;
}

// The whole file, or none when it cannot be read.
std::optional<std::string> ReadWholeFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (!error && size < (std::uintmax_t{1} << 31))
        text.reserve(static_cast<std::size_t>(size));
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad())
        return std::nullopt;
    return text;
}

// The index of a kind among the kinds; none for a value no kind has.
std::optional<std::size_t> KindIndex(TilmarexKind kind)
{
    if (!TilmarexKindOf(TilmarexKindNumber(kind)))
        return std::nullopt;
    return static_cast<std::size_t>(TilmarexKindNumber(kind));
}

} // namespace

void AppendNormalisedInstruction(const Instruction& instruction, std::vector<std::uint8_t>& out)
{
    // Millions of instructions: the bytes are read as Instruction::GetBytes
    // reads them, into no vector of their own, and each thread keeps its
    // list of parts.
    const CodeContext* context = instruction.context.get();
    if (!context || instruction.GetSize() == 0)
        return;
    std::uint8_t bytes[64];
    const std::size_t size =
        context->ReadAt(instruction.GetStart(), bytes, static_cast<std::size_t>(std::min<std::uint64_t>(instruction.GetSize(), sizeof bytes)));
    if (size == 0)
        return;
    const std::size_t first = out.size();
    out.insert(out.end(), bytes, bytes + size);
    // A data item's one part is no offset, nor is any of an instruction
    // whose decoding found none; an instruction's offsets are decoded from
    // the bytes at hand, as Instruction::GetEncodingParts would read them
    // again.
    if (instruction.IsData() || (instruction.flags & Instruction::NO_OFFSETS))
        return;
    std::uint32_t mask = 0;
    if (!context->GetOffsetMask(bytes, std::min<std::size_t>(size, 16), context->Ea2Va(instruction.GetStart()), mask,
                                instruction.itState))
        return;
    for (std::size_t i = 0; i < size && mask; ++i, mask >>= 1)
        if (mask & 1)
            out[first + i] = 0;
}

bool TilmarexSha256Of(const std::uint8_t* data, std::size_t size, TilmarexSha256& digest)
{
    // Hundreds of thousands of short strings: the digest is looked up once
    // and each thread keeps its context (a lookup per call takes the
    // library's global locks). The context hangs on a thread key, freed when
    // the thread ends, not on a thread_local object with a destructor: the
    // first use of one on a thread waits while any other thread loads a
    // library.
    static const CryptoApi* const crypto = LoadCrypto();
    if (!crypto)
        return false;
    static EVP_MD* const sha256 = crypto->EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
        pthread_key_t made;
        if (pthread_key_create(&made, [](void* context) {
                crypto->EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
            }) != 0)
            return std::nullopt;
        return made;
    }();
    if (!sha256 || !key)
        return false;
    auto* context = static_cast<EVP_MD_CTX*>(pthread_getspecific(*key));
    if (!context) {
        context = crypto->EVP_MD_CTX_new();
        if (!context)
            return false;
        if (pthread_setspecific(*key, context) != 0) {
            crypto->EVP_MD_CTX_free(context);
            return false;
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto->EVP_DigestInit_ex(context, sha256, nullptr) != 1 ||
        crypto->EVP_DigestUpdate(context, data, size) != 1 ||
        crypto->EVP_DigestFinal_ex(context, out, &length) != 1 || length != digest.size())
        return false;
    std::copy(out, out + digest.size(), digest.begin());
    return true;
}

std::string ExactTilmarexHash(const TilmarexSha256& digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "exact:";
    text.reserve(6 + 2 * digest.size());
    for (const std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string ExactTilmarexHash(const std::uint8_t* data, std::size_t size)
{
    TilmarexSha256 digest;
    if (!TilmarexSha256Of(data, size, digest))
        return "exact:" + ComputeSha256(data, size).getHash();
    return ExactTilmarexHash(digest);
}

std::string HashTilmarexBytes(const std::uint8_t* data, std::size_t size)
{
    if (size >= kTlshMinLength) {
        // The library's digest, counted the engine's faster way.
        const std::string digest = SlicedTlsh(data, size, 1);
        if (!digest.empty())
            return "tlsh:" + digest;
    }
    return ExactTilmarexHash(data, size);
}

int TilmarexSimilarity(const std::string& a, const std::string& b)
{
    ::Tlsh left, right;
    if (a.size() != kTlshDigits || b.size() != kTlshDigits || left.fromTlshStr(a.c_str()) != 0 ||
        right.fromTlshStr(b.c_str()) != 0)
        return -1;
    return std::max(0, 100 - left.totalDiff(&right));
}

TilmarexDatabase ReadTilmarexDatabase(const fs::path& path)
{
    const std::string name = path.string();
    const std::optional<std::string> read = ReadWholeFile(path);
    if (!read)
        throw TilmarexDatabaseError(name + ": cannot be read");
    TilmarexDatabase database;
    database.path = path;
    std::string_view text = *read;
    // Room for an entry a line, no more than the shortest entries could
    // fill: a file of empty lines asks for none.
    constexpr std::size_t kShortestEntry = 6 + kSha256Digits + 6;
    std::size_t lines = 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        ++lines;
    const std::size_t room = std::min(lines, text.size() / kShortestEntry);
    database.entries.reserve(room);
    database.digests.reserve(room);
    std::vector<std::string_view> fields;
    std::size_t number = 0;
    auto fail = [&](const std::string& what) {
        throw TilmarexDatabaseError(name + ":" + std::to_string(number) + ": " + what);
    };
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (number == 1) {
            if (line != kHeader)
                fail(std::string("not a similarity database (the first line must be \"") + kHeader + "\")");
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        SplitTabs(line, fields);
        if (fields.size() < 4 || fields.size() > 5)
            fail("expected 4 or 5 tab-separated fields (hash, kind, level, identification, family), found " +
                 std::to_string(fields.size()));
        TilmarexEntry entry;
        const std::string_view hash = fields[0];
        std::shared_ptr<::Tlsh> digest;
        if (!IsValidHash(hash, &digest))
            fail("malformed hash \"" + std::string(hash.substr(0, 80)) + "\"");
        entry.hash = CanonicalHash(hash);
        int value = 0;
        if (!ParseInt(fields[1], 0, 1, value))
            fail("kind must be 0 (function) or 1 (string)");
        entry.kind = *TilmarexKindOf(value);
        if (!ParseInt(fields[2], 0, 255, value))
            fail("level must be a number from 0 to 255");
        entry.level = static_cast<SimilarityLevel>(value);
        if (fields[3].empty())
            fail("empty identification");
        entry.identification = fields[3];
        if (fields.size() == 5)
            entry.family = fields[4];
        database.entries.push_back(std::move(entry));
        database.digests.push_back(std::move(digest));
    }
    if (number == 0)
        throw TilmarexDatabaseError(name + ":1: empty file (the first line must be \"" + std::string(kHeader) + "\")");
    return database;
}

void WriteTilmarexDatabase(const fs::path& path, const std::vector<TilmarexEntry>& entries)
{
    std::ostringstream text;
    text << kHeader << "\n";
    for (const TilmarexEntry& entry : entries) {
        auto clean = [](const std::string& field) { return field.find_first_of("\t\r\n") == std::string::npos; };
        if (!IsValidHash(entry.hash) || !clean(entry.identification) || !clean(entry.family) ||
            entry.identification.empty() || !TilmarexKindOf(TilmarexKindNumber(entry.kind)))
            throw std::runtime_error("cannot store the entry \"" + entry.identification + "\" in " + path.string());
        text << entry.hash << '\t' << TilmarexKindNumber(entry.kind) << '\t' << int(entry.level) << '\t'
             << entry.identification;
        if (!entry.family.empty())
            text << '\t' << entry.family;
        text << '\n';
    }
    // Never writable by others, whatever the umask: the program reads it back.
    try {
        WriteFileAtomically(path, text.str());
    } catch (const std::system_error& e) {
        throw std::runtime_error("cannot write " + path.string() + ": " + e.what());
    }
}

// The TLSH entries by kind and length code, each with its parsed digest.
struct TilmarexIndex::Fuzzy {
    struct Digest {
        const TilmarexEntry* entry;
        std::shared_ptr<::Tlsh> tlsh;
    };
    std::array<std::array<std::vector<Digest>, 256>, kTilmarexKindCount> byLength;
};

void TilmarexIndex::Add(const TilmarexDatabase& database)
{
    Add(std::make_shared<const TilmarexDatabase>(database));
}

void TilmarexIndex::Add(std::shared_ptr<const TilmarexDatabase> database)
{
    if (!m_fuzzy)
        m_fuzzy = std::make_shared<Fuzzy>();
    m_byHash.reserve(m_byHash.size() + database->entries.size());
    const std::size_t sortedBefore = m_exact.size();
    const bool parsed = database->digests.size() == database->entries.size();
    for (std::size_t e = 0; e < database->entries.size(); ++e) {
        const TilmarexEntry& entry = database->entries[e];
        m_byHash.emplace(entry.hash, &entry);
        const std::optional<std::size_t> kind = KindIndex(entry.kind);
        if (kind)
            ++m_kinds[*kind];
        if (entry.hash.rfind("exact:", 0) == 0 && entry.hash.size() == 6 + kSha256Digits) {
            TilmarexSha256 digest;
            for (std::size_t i = 0; i < digest.size(); ++i)
                digest[i] = static_cast<std::uint8_t>(HexValue(entry.hash[6 + 2 * i]) << 4 | HexValue(entry.hash[7 + 2 * i]));
            m_exact.push_back(digest);
        } else if (entry.hash.rfind("tlsh:", 0) == 0 && kind) {
            std::shared_ptr<::Tlsh> digest = parsed ? database->digests[e] : nullptr;
            if (!digest) {
                digest = std::make_shared<::Tlsh>();
                if (digest->fromTlshStr(entry.hash.c_str() + 5) != 0)
                    digest.reset();
            }
            if (digest)
                m_fuzzy->byLength[*kind][LengthCode(std::string_view(entry.hash).substr(5))].push_back(
                    {&entry, std::move(digest)});
        }
    }
    // The digests before are sorted already: the new ones are sorted and merged in.
    const auto added = m_exact.begin() + static_cast<std::ptrdiff_t>(sortedBefore);
    // (A lambda rather than the function itself, which the sort would call
    // through a pointer.)
    const auto before = [](const TilmarexSha256& a, const TilmarexSha256& b) { return DigestBefore(a, b); };
    std::sort(added, m_exact.end(), before);
    std::inplace_merge(m_exact.begin(), added, m_exact.end(), before);
    m_exact.erase(std::unique(m_exact.begin(), m_exact.end()), m_exact.end());
    m_size += database->entries.size();
    m_databases.push_back(std::move(database));
}

bool TilmarexIndex::HasKind(TilmarexKind kind) const
{
    const std::optional<std::size_t> index = KindIndex(kind);
    return index && m_kinds[*index] != 0;
}

bool TilmarexIndex::HasExact(const TilmarexSha256& digest) const
{
    return std::binary_search(m_exact.begin(), m_exact.end(), digest);
}

std::vector<TilmarexIndex::Hit> TilmarexIndex::Find(const std::string& rawHash, TilmarexKind kind, int threshold) const
{
    std::vector<Hit> hits;
    const std::string hash = CanonicalHash(rawHash);
    const auto [first, last] = m_byHash.equal_range(std::string_view(hash));
    for (auto it = first; it != last; ++it)
        if (it->second->kind == kind)
            hits.push_back({it->second, 100});
    const std::optional<std::size_t> kindIndex = KindIndex(kind);
    if (!hits.empty() || threshold > 100 || !m_fuzzy || !kindIndex || hash.rfind("tlsh:", 0) != 0 ||
        hash.size() != 5 + kTlshDigits)
        return hits;
    ::Tlsh item;
    if (item.fromTlshStr(hash.c_str() + 5) != 0)
        return hits;
    // The length codes differ by at most 1 for free, else each step costs
    // 12: a digest further off than that cannot come within the distance.
    const int maxDistance = 100 - std::max(threshold, 0);
    const int reach = std::max(1, maxDistance / 12);
    const int code = LengthCode(std::string_view(hash).substr(5));
    Hit best;
    int bestDistance = maxDistance + 1;
    // (-128..127 covers every code once.)
    for (int step = -std::min(reach, 128); step <= std::min(reach, 127); ++step) {
        const auto& bucket = m_fuzzy->byLength[*kindIndex][static_cast<std::size_t>((code + step) & 0xFF)];
        for (const Fuzzy::Digest& candidate : bucket) {
            const int distance = item.totalDiff(candidate.tlsh.get());
            if (distance < bestDistance) {
                bestDistance = distance;
                best = {candidate.entry, std::max(0, 100 - distance)};
            }
        }
    }
    if (best.entry)
        hits.push_back(best);
    return hits;
}

namespace {

// A file's size and modification time when it was read: it is read again
// once either changes.
struct FileStamp {
    fs::path path;
    fs::file_time_type time;
    std::uintmax_t size = 0;
    bool known = false; // false: the file could not be looked at
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const fs::path& path)
{
    FileStamp stamp{path, {}, 0, false};
    std::error_code error;
    stamp.time = fs::last_write_time(path, error);
    if (!error)
        stamp.size = fs::file_size(path, error);
    stamp.known = !error;
    return stamp;
}

// The index of a set of files as they were read.
struct CachedSet {
    std::vector<FileStamp> stamps;
    std::vector<std::shared_ptr<const TilmarexDatabase>> databases; // one a file
    TilmarexCollections collections;
};

// Sets kept: the environments of one program use one or two.
constexpr std::size_t kKeptSets = 4;

} // namespace

TilmarexCollections LoadTilmarexCollections(const std::vector<fs::path>& files)
{
    // The files are looked at before they are read: one that changes while
    // it is read is read again the next time.
    std::vector<FileStamp> stamps;
    stamps.reserve(files.size());
    for (const fs::path& file : files)
        stamps.push_back(StampOf(file));
    const bool known = std::all_of(stamps.begin(), stamps.end(), [](const FileStamp& s) { return s.known; });

    // One lock for the reading too: analyses that start together wait for
    // one reading instead of each doing its own.
    static std::mutex mutex;
    static std::list<CachedSet> cache; // the set used last first
    std::lock_guard<std::mutex> lock(mutex);
    if (known)
        for (auto it = cache.begin(); it != cache.end(); ++it)
            if (it->stamps == stamps) {
                cache.splice(cache.begin(), cache, it);
                return cache.front().collections;
            }
    CachedSet set;
    auto index = std::make_shared<TilmarexIndex>();
    // The files not read before are read side by side, then indexed in order.
    std::vector<std::shared_ptr<const TilmarexDatabase>> databases(stamps.size());
    std::vector<std::string> errors(stamps.size());
    std::vector<std::exception_ptr> failures(stamps.size());
    std::vector<std::size_t> unread;
    for (std::size_t f = 0; f < stamps.size(); ++f) {
        const FileStamp& stamp = stamps[f];
        for (const CachedSet& other : cache)
            for (std::size_t i = 0; stamp.known && !databases[f] && i < other.stamps.size(); ++i)
                if (other.stamps[i] == stamp)
                    databases[f] = other.databases[i];
        if (!databases[f])
            unread.push_back(f);
    }
    auto read = [&](std::size_t f) {
        try {
            databases[f] = std::make_shared<const TilmarexDatabase>(ReadTilmarexDatabase(stamps[f].path));
        } catch (const TilmarexDatabaseError& e) {
            errors[f] = e.what();
        } catch (...) {
            failures[f] = std::current_exception(); // thrown again below, as when read on this thread
        }
    };
    {
        std::vector<std::thread> readers;
        for (std::size_t u = 1; u < unread.size(); ++u) {
            try {
                readers.emplace_back(read, unread[u]);
            } catch (const std::system_error&) {
                read(unread[u]); // no thread to spare: read here
            }
        }
        if (!unread.empty())
            read(unread[0]);
        for (std::thread& reader : readers)
            reader.join();
    }
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    for (std::size_t f = 0; f < stamps.size(); ++f) {
        // The other collections still count.
        if (!errors[f].empty())
            set.collections.errors.push_back(std::move(errors[f]));
        if (databases[f])
            index->Add(databases[f]);
        set.databases.push_back(std::move(databases[f]));
    }
    set.stamps = std::move(stamps);
    set.collections.index = std::move(index);
    if (!known || !set.collections.errors.empty())
        return set.collections;
    cache.push_front(std::move(set));
    if (cache.size() > kKeptSets)
        cache.pop_back();
    return cache.front().collections;
}

std::vector<fs::path> FindTilmarexDatabases(const fs::path& dataDir, const fs::path& userDataDir)
{
    std::vector<fs::path> files;
    for (const fs::path& root : {dataDir, userDataDir}) {
        if (root.empty())
            continue;
        const fs::path folder = root / "tilmarex";
        std::error_code error;
        if (!fs::is_directory(folder, error))
            continue;
        std::vector<fs::path> found;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".tdb" && it->is_regular_file(error))
                found.push_back(it->path());
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

} // namespace zefra
