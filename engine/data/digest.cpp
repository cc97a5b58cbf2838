/*
 * Turns runs of bytes into checksums, cryptographic digests, similarity digests, byte counts and
 * entropy. Each digest object keeps running state that Update extends and getHash turns into text.
 * CRC32 and MessageDigest can be read midway and fed further, while reading a Tlsh closes it to
 * more bytes. The one-shot functions build such an object, feed it once and hand it back. Entropy
 * comes from a histogram summed out of four count tables. TLSH text is made by tasks, cut into
 * slices or left to the library according to size.
 */
#include "engine/data/digest.h"

#include "engine/core/tasks.h"
#include "engine/data/tlsh.h"
#include "engine/core/cryptoloader.h"

#include <tlsh.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace zefra {

namespace {

// The high half of a byte goes first, so 0x3F gives "3f".
std::string ToHex(const unsigned char* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

} // namespace

// Adds to what the tables already hold, so the caller zeroes them before the first run. Null data
// adds nothing.
void CountBytes(const std::uint8_t* data, std::size_t size, std::uint32_t (&counts)[4][256])
{
    std::size_t i = 0;
    if (!data)
        return;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][data[i]];
        ++counts[1][data[i + 1]];
        ++counts[2][data[i + 2]];
        ++counts[3][data[i + 3]];
    }
    // The last one to three bytes go to the first table; with 10 bytes these are bytes 8 and 9.
    // Only the sum of the tables has a meaning, so the choice of table is free.
    for (; i < size; ++i)
        ++counts[0][data[i]];
}

std::vector<std::uint32_t> ComputeHistogram(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t counts[4][256] = {};
    CountBytes(data, size, counts);
    std::vector<std::uint32_t> out(256);
    for (int v = 0; v < 256; ++v)
        out[v] = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    return out;
}

// ---- CRC-32 -------------------------------------------------------------------

void CRC32::Update(const std::uint8_t* data, std::size_t size)
{
    uLong crc = m_crc;
    while (size > 0 && data) {
        // zlib takes a 32-bit length, so longer runs go in pieces of at most 1 GiB. Each call
        // continues from the previous value, which makes the result independent of the cuts.
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    m_crc = static_cast<std::uint32_t>(crc);
}

std::string CRC32::getHash() const
{
    // Padded with zeros to eight digits: 0x1a gives "0000001a".
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", m_crc);
    return buf;
}

// ---- MD5, SHA-1, SHA-256 ---------------------------------------------------------

struct MessageDigest::State {
    const CryptoApi* crypto = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    ~State()
    {
        // The context is still null if the constructor throws before creating one.
        if (ctx)
            crypto->EVP_MD_CTX_free(ctx);
    }
};

// Throws when no digest can be started, so a constructed object has a running context until it is
// moved from.
MessageDigest::MessageDigest(Kind kind) : m_state(std::make_unique<State>())
{
    const CryptoApi* crypto = LoadCrypto();
    if (!crypto)
        throw std::runtime_error("the crypto library cannot start a digest: " + CryptoLoadError());
    m_state->crypto = crypto;
    // Each algorithm is fetched from the library once per process and kept:
    // a digest started with the library's built-in description looks it up
    // again, under the library's global lock, every time. Where a fetch
    // fails the built-in description serves, as before.
    static const EVP_MD* const fetched[] = {crypto->EVP_MD_fetch(nullptr, "MD5", nullptr),
                                            crypto->EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                            crypto->EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    // The kind is the index, so the table above must keep the order of the enum.
    const EVP_MD* md = fetched[kind];
    if (!md)
        md = kind == KIND_MD5 ? crypto->EVP_md5() : kind == KIND_SHA1 ? crypto->EVP_sha1() : crypto->EVP_sha256();
    m_state->ctx = crypto->EVP_MD_CTX_new();
    if (!m_state->ctx || crypto->EVP_DigestInit_ex(m_state->ctx, md, nullptr) != 1)
        throw std::runtime_error("the crypto library cannot start a digest");
}

MessageDigest::MessageDigest(MessageDigest&&) noexcept = default;
MessageDigest& MessageDigest::operator=(MessageDigest&&) noexcept = default;
MessageDigest::~MessageDigest() = default;

void MessageDigest::Update(const std::uint8_t* data, std::size_t size)
{
    // A moved-from object has no state and ignores the bytes.
    if (m_state && data && size)
        m_state->crypto->EVP_DigestUpdate(m_state->ctx, data, size);
}

std::string MessageDigest::getHash() const
{
    if (!m_state)
        return {};
    // Finish a copy, so that more bytes can still be fed.
    const CryptoApi& crypto = *m_state->crypto;
    EVP_MD_CTX* copy = crypto.EVP_MD_CTX_new();
    if (!copy)
        return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string text;
    // If either call fails the text stays empty; the copy is freed in both cases.
    if (crypto.EVP_MD_CTX_copy_ex(copy, m_state->ctx) == 1 && crypto.EVP_DigestFinal_ex(copy, out, &length) == 1)
        text = ToHex(out, length);
    crypto.EVP_MD_CTX_free(copy);
    return text;
}

// ---- TLSH -------------------------------------------------------------------------

struct Tlsh::State {
    ::Tlsh tlsh;
    // Once set, Update drops further bytes and getHash answers from the stored text.
    bool finished = false;
    std::string hash;
};

Tlsh::Tlsh() : m_state(std::make_unique<State>()) {}
Tlsh::Tlsh(Tlsh&&) noexcept = default;
Tlsh& Tlsh::operator=(Tlsh&&) noexcept = default;
Tlsh::~Tlsh() = default;

void Tlsh::Update(const std::uint8_t* data, std::size_t size)
{
    if (!m_state || m_state->finished || !data)
        return;
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
        m_state->tlsh.update(data, chunk);
        data += chunk;
        size -= chunk;
    }
}

// The first call finishes the library object and stores the text, although the method is const.
// Two threads must therefore not make that first call on one object at once.
std::string Tlsh::getHash(int showVersion) const
{
    if (!m_state)
        return {};
    if (!m_state->finished) {
        m_state->tlsh.final();
        m_state->finished = true;
        char buffer[TLSH_STRING_BUFFER_LEN + 8] = {};
        const char* text = m_state->tlsh.getHash(buffer, TLSH_STRING_BUFFER_LEN);
        m_state->hash = text ? text : "";
    }
    // Checked before the prefix is added, or a missing digest would come back as a bare "T1".
    if (m_state->hash.empty())
        return {};
    return showVersion == 1 ? "T1" + m_state->hash : m_state->hash;
}

// ---- one-shot forms -----------------------------------------------------------------

namespace {

template <class Digest>
Digest OneShot(const std::uint8_t* data, std::size_t size)
{
    Digest d;
    d.Update(data, size);
    return d;
}

} // namespace

CRC32 ComputeCrc32(const std::uint8_t* data, std::size_t size) { return OneShot<CRC32>(data, size); }
MD5 ComputeMd5(const std::uint8_t* data, std::size_t size) { return OneShot<MD5>(data, size); }
SHA1 ComputeSha1(const std::uint8_t* data, std::size_t size) { return OneShot<SHA1>(data, size); }
SHA256 ComputeSha256(const std::uint8_t* data, std::size_t size) { return OneShot<SHA256>(data, size); }
Tlsh ComputeTlsh(const std::uint8_t* data, std::size_t size) { return OneShot<Tlsh>(data, size); }

std::vector<std::function<void()>> ComputeTlshTextTasks(const std::uint8_t* data, std::size_t size, std::string& text,
                                                        int showVersion, bool parallel, bool splitChecksum)
{
    // The slices count the windows several times faster than the library,
    // already for one slice of a small file; with threads to share them,
    // a file of less than eight slices is cut in eight (of 64 KiB at least).
    constexpr std::size_t kSmallestSlice = std::size_t{64} << 10;
    if (size >= kTlshMinLength && size <= kTlshMaxLength) {
        // Adding 1 makes eight slices cover the whole run: 1 MiB gives 131073 bytes a slice. The
        // clamp needs kTlshSliceSize to be no less than kSmallestSlice.
        const std::size_t slice =
            parallel ? std::clamp(size / 8 + 1, kSmallestSlice, kTlshSliceSize) : kTlshSliceSize;
        return SlicedTlshTasks(data, size, showVersion, text, slice, TlshKernel::Best, splitChecksum);
    }
    text.clear();
    std::vector<std::function<void()>> tasks;
    // The task holds the data pointer and a reference to the text, so both must stay valid until
    // it has run.
    tasks.push_back([data, size, &text, showVersion] { text = ComputeTlsh(data, size).getHash(showVersion); });
    return tasks;
}

std::string ComputeTlshText(const std::uint8_t* data, std::size_t size, int threads, int showVersion)
{
    std::string text;
    // The tasks write to the local text, so all of them must have ended when RunTasks returns.
    RunTasks(ComputeTlshTextTasks(data, size, text, showVersion, threads > 1, threads > 1), threads);
    return text;
}

// ---- entropy ------------------------------------------------------------------------

std::uint8_t EntropyFromHistogram(const std::uint32_t* counts, std::uint64_t total)
{
    // Without this the logarithm of 0 and a division by 0 would follow.
    if (total == 0)
        return 0;
    // H = log2(N) - sum(c log2 c) / N
    double sum = 0;
    for (int v = 0; v < 256; ++v) {
        const double c = counts[v];
        // A count of 1 adds nothing, and a count of 0 would turn the sum into NaN.
        if (c > 1)
            sum += c * std::log2(c);
    }
    const double n = static_cast<double>(total);
    // Four bytes of two values, two each: the sum is 4, so 2 - 4 / 4 = 1 bit, scaled to 31.875 and
    // rounded to 32.
    const double bits = std::log2(n) - sum / n;
    // Rounding errors can push the result slightly outside 0 to 8, and the clamp keeps it within
    // the byte range.
    const double scaled = std::clamp(bits, 0.0, 8.0) * 255.0 / 8.0;
    return static_cast<std::uint8_t>(std::lround(scaled));
}

std::uint8_t ComputeEntropy(const std::uint8_t* data, std::size_t size)
{
    const auto counts = ComputeHistogram(data, size);
    return EntropyFromHistogram(counts.data(), size);
}

} // namespace zefra
