// Known constants: the byte patterns of cryptographic tables, hash and
// checksum initial values, API-name hashes and other magic numbers, and the
// scanner that finds them in linear time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zefra {

struct ConstantSignature {
    std::string family;          // "crypto", "hash", "checksum", "encoding", "api hash", "magic"
    std::wstring name;           // "AES S-box", "SHA-256 K (big-endian)", ...
    std::vector<std::uint8_t> bytes;
    // A single number (4 or 8 bytes) that code holds as an operand, rather
    // than a table.
    bool scalar = false;
};

struct SigMatch {
    bool flag = false;           // the signature is a single number
    std::string family;
    std::wstring name;
    std::uint64_t offset = 0;    // in the scanned bytes
    std::uint64_t size = 0;
};

class SigScanner {
public:
    explicit SigScanner(std::vector<ConstantSignature> signatures);

    // The built-in table (built once, shared).
    static std::shared_ptr<const SigScanner> GetDefault();

    // Every signature found in the bytes, by offset; where several overlap
    // the longest (then the first in the table) wins and the scan goes on
    // after it. Linear in the number of bytes.
    std::vector<SigMatch> Scan(const std::uint8_t* bytes, std::size_t length) const;
    // The first signature found in a short buffer (a number's bytes in both
    // byte orders), or none.
    std::optional<SigMatch> Match(const std::uint8_t* bytes, std::size_t length) const;

    const std::vector<ConstantSignature>& GetSignatures() const { return m_signatures; }

private:
    struct Anchor {
        std::uint32_t signature;
        std::uint32_t offset;     // of the anchor word inside the signature
    };
    std::vector<ConstantSignature> m_signatures;
    // Signatures by the 4-byte word at their anchor (the first word that is
    // not made of one repeated byte), with a bit filter in front.
    std::unordered_map<std::uint32_t, std::vector<Anchor>> m_anchors;
    std::vector<std::uint64_t> m_filter;
    std::size_t m_shortest = 4;
};

// The 32-bit "rotate right by 13 and add" hash of an API name that
// position-independent code uses to find functions without naming them.
std::uint32_t Ror13Hash(const std::string& name);

} // namespace zefra
