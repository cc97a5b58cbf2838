// Digests and byte statistics of a run of bytes: the byte histogram, CRC-32,
// MD5, SHA-1, SHA-256 and TLSH. Each digest object can be fed in pieces
// (Update) or computed at once with the Compute functions; getHash gives the
// digest as lower-case hexadecimal text (TLSH: the library's upper-case
// text), or an empty text when there is none (TLSH of too few or too uniform
// bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zefra {

// Counts of each byte value.
std::vector<std::uint32_t> ComputeHistogram(const std::uint8_t* data, std::size_t size);
// Adds the bytes to four interleaved tables of counts, whose sum is the
// histogram: runs of one byte value do not stall on one counter.
void CountBytes(const std::uint8_t* data, std::size_t size, std::uint32_t (&counts)[4][256]);

class CRC32 {
public:
    void Update(const std::uint8_t* data, std::size_t size);
    std::uint32_t GetValue() const { return m_crc; }
    // Eight hexadecimal digits.
    std::string getHash() const;

private:
    std::uint32_t m_crc = 0;
};

// MD5, SHA-1 and SHA-256 through the crypto library. Finishing is implicit:
// getHash may be called at any time and reflects the bytes fed so far.
class MessageDigest {
public:
    MessageDigest(const MessageDigest&) = delete;
    MessageDigest& operator=(const MessageDigest&) = delete;
    MessageDigest(MessageDigest&&) noexcept;
    MessageDigest& operator=(MessageDigest&&) noexcept;
    ~MessageDigest();

    void Update(const std::uint8_t* data, std::size_t size);
    std::string getHash() const;

protected:
    enum Kind { KIND_MD5, KIND_SHA1, KIND_SHA256 };
    explicit MessageDigest(Kind kind);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

class MD5 : public MessageDigest {
public:
    MD5() : MessageDigest(KIND_MD5) {}
};

class SHA1 : public MessageDigest {
public:
    SHA1() : MessageDigest(KIND_SHA1) {}
};

class SHA256 : public MessageDigest {
public:
    SHA256() : MessageDigest(KIND_SHA256) {}
};

// Locality-sensitive digest. Needs at least 256 bytes of some variety.
class Tlsh {
public:
    Tlsh();
    Tlsh(const Tlsh&) = delete;
    Tlsh& operator=(const Tlsh&) = delete;
    Tlsh(Tlsh&&) noexcept;
    Tlsh& operator=(Tlsh&&) noexcept;
    ~Tlsh();

    void Update(const std::uint8_t* data, std::size_t size);
    // The digest; with showVersion 1 it carries the version prefix "T1".
    // Empty when the bytes give no digest.
    std::string getHash(int showVersion = 0) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

CRC32 ComputeCrc32(const std::uint8_t* data, std::size_t size);
MD5 ComputeMd5(const std::uint8_t* data, std::size_t size);
SHA1 ComputeSha1(const std::uint8_t* data, std::size_t size);
SHA256 ComputeSha256(const std::uint8_t* data, std::size_t size);
Tlsh ComputeTlsh(const std::uint8_t* data, std::size_t size);
// TLSH of all the bytes at once, the text Tlsh::getHash(showVersion) gives:
// runs of a slice or more are counted in slices on up to `threads` threads
// (see tlsh.h), shorter ones and runs past the library's 32-bit lengths go
// to the library.
std::string ComputeTlshText(const std::uint8_t* data, std::size_t size, int threads, int showVersion = 1);
// The same work as tasks to run on any threads (RunTasks) beside others,
// the longest first; the last to end writes the text to `text`, which is
// emptied now and must outlive them. `parallel`: smaller slices, for
// several threads; `splitChecksum`: see SlicedTlshTasks.
std::vector<std::function<void()>> ComputeTlshTextTasks(const std::uint8_t* data, std::size_t size, std::string& text,
                                                        int showVersion = 1, bool parallel = false,
                                                        bool splitChecksum = false);

// Shannon entropy of the bytes scaled to 0..255 (255: 8 bits per byte).
std::uint8_t ComputeEntropy(const std::uint8_t* data, std::size_t size);
// The same from a histogram of `total` bytes.
std::uint8_t EntropyFromHistogram(const std::uint32_t* counts, std::uint64_t total);

} // namespace zefra
