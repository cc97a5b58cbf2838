// 'CONS': known constants in the mapped bytes, and the table they come from.
//
// Tables are computed from their definitions where that is exact (AES boxes
// and round tables, CRC tables, MD5 sine table, SHA-256 roots, API-name
// hashes) and written out where it is not (64-bit roots, the digits of pi).
// Tables of 32-bit words are looked for in both byte orders.
#include "engine/data/constants.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zefra {

namespace {

// Turns well-known numbers and tables into byte signatures and looks them up in the bytes of the
// mapped regions. BuiltinSignatures gathers the list through TableBuilder, and SigScanner indexes
// each signature by one 32-bit anchor word, in a map and in a bit filter placed before it. Scan
// then walks a buffer byte by byte, going from filter to map to a full comparison, and returns
// matches that do not overlap. Constants::Compute runs the shared scanner over one region after
// another, turns offsets into addresses and places the results with Add, which refuses overlaps.
constexpr std::size_t kFilterBits = 1u << 20;
// Applies twice: to the matches of one Scan call and to the constants the component holds over all
// regions.
constexpr std::size_t kMaxConstants = 100000;

// The product wraps at 32 bits and its top 20 bits are the index, so the shift must stay 32 minus
// the bit width of kFilterBits. Key 1 gives 0x9E3779B1 >> 12 = 0x9E377, and no key can index past
// the filter.
std::size_t FilterIndex(std::uint32_t key)
{
    return (key * 0x9E3779B1u) >> 12; // 20 bits
}

// Copies because p may have any alignment. The word is in the host's byte order, which does no
// harm: anchors and scanned words are both read through this function, so equal bytes give equal
// keys.
std::uint32_t Load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The words' bytes one after the other, each word in the byte order asked.
template <class W>
std::vector<std::uint8_t> Words(const std::vector<W>& words, bool bigEndian)
{
    std::vector<std::uint8_t> out;
    out.reserve(words.size() * sizeof(W));
    // Shifting makes the result independent of the host's byte order: 0x67452301 gives 01 23 45 67
    // when bigEndian is false and 67 45 23 01 when it is true.
    for (const W w : words)
        for (std::size_t i = 0; i < sizeof(W); ++i)
            out.push_back(static_cast<std::uint8_t>(w >> (8 * (bigEndian ? sizeof(W) - 1 - i : i))));
    return out;
}

// Multiplies in the AES field GF(2^8): adds (XOR) the shifted a for each set bit of b, and reduces
// by 0x1B whenever a bit leaves the byte. For 0x80 times 2, the shift drops the top bit and leaves
// 0x1B, which is the product.
std::uint8_t GfMul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return p;
}

std::vector<std::uint8_t> AesSbox()
{
    std::vector<std::uint8_t> box(256);
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse (x^254), then the affine map.
        std::uint8_t inv = 1, base = static_cast<std::uint8_t>(x);
        // Square and multiply: the field has 255 nonzero elements, so x^255 = 1 and x^254 is the
        // inverse. 254 is 11111110 in binary, so the base is multiplied in at each step but the
        // first.
        for (int e = 254; e; e >>= 1) {
            if (e & 1)
                inv = GfMul(inv, base);
            base = GfMul(base, base);
        }
        // Zero has no inverse; the S-box takes 0 in its place, which makes box[0] 0x63.
        if (x == 0)
            inv = 0;
        std::uint8_t s = inv;
        // XORs in the inverse rotated left by 1 to 4 bits. For x = 1 the inverse is 1, the sum is
        // 1 ^ 2 ^ 4 ^ 8 ^ 16 = 0x1F, and the entry becomes 0x1F ^ 0x63 = 0x7C.
        for (int r = 1; r <= 4; ++r)
            s ^= static_cast<std::uint8_t>((inv << r) | (inv >> (8 - r)));
        box[x] = static_cast<std::uint8_t>(s ^ 0x63);
    }
    return box;
}

// Each entry is the register after eight shifts of its index. The reflected form shifts right and
// needs the polynomial bit-reversed; the other shifts left from the top byte. With 0xEDB88320
// reflected, entry 128 is shifted to 1 in seven steps and the eighth leaves the polynomial itself.
std::vector<std::uint32_t> CrcTable(std::uint32_t polynomial, bool reflected)
{
    std::vector<std::uint32_t> table(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = reflected ? i : i << 24;
        for (int k = 0; k < 8; ++k) {
            if (reflected)
                c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
            else
                c = (c & 0x80000000u) ? (c << 1) ^ polynomial : c << 1;
        }
        table[i] = c;
    }
    return table;
}

// Trial division by the primes found so far, in ascending order. With none found yet, 2 passes
// untested and starts the list.
std::vector<std::uint32_t> FirstPrimes(std::size_t n)
{
    std::vector<std::uint32_t> primes;
    for (std::uint32_t c = 2; primes.size() < n; ++c) {
        bool prime = true;
        for (std::uint32_t p : primes)
            if (c % p == 0) {
                prime = false;
                break;
            }
        if (prime)
            primes.push_back(c);
    }
    return primes;
}

// The first 32 bits of the fractional part of x.
std::uint32_t Fraction32(long double x)
{
    // The fraction is below 1, so the product is below 2^32 and fits. The root of 2 is
    // 1.41421356..., whose fraction gives 0x6A09E667, the first SHA-256 state word.
    return static_cast<std::uint32_t>(std::floor((x - std::floor(x)) * 4294967296.0L));
}

// Collects signatures in call order. The last field of an entry marks a single number as opposed
// to a table: Compute accepts single numbers under stricter conditions. The big-endian twin is an
// entry of its own, told apart by its name.
class TableBuilder {
public:
    void Bytes(const char* family, const std::wstring& name, std::vector<std::uint8_t> bytes)
    {
        m_list.push_back({family, name, std::move(bytes), false});
    }
    void Table32(const char* family, const std::wstring& name, const std::vector<std::uint32_t>& words)
    {
        m_list.push_back({family, name, Words<std::uint32_t>(words, false), false});
        m_list.push_back({family, name + L" (big-endian)", Words<std::uint32_t>(words, true), false});
    }
    void Table64(const char* family, const std::wstring& name, const std::vector<std::uint64_t>& words)
    {
        m_list.push_back({family, name, Words<std::uint64_t>(words, false), false});
        m_list.push_back({family, name + L" (big-endian)", Words<std::uint64_t>(words, true), false});
    }
    // Without bothOrders only the little-endian bytes are listed.
    void Scalar32(const char* family, const std::wstring& name, std::uint32_t value, bool bothOrders = true)
    {
        m_list.push_back({family, name, Words<std::uint32_t>({value}, false), true});
        if (bothOrders)
            m_list.push_back({family, name + L" (big-endian)", Words<std::uint32_t>({value}, true), true});
    }
    void Scalar64(const char* family, const std::wstring& name, std::uint64_t value)
    {
        m_list.push_back({family, name, Words<std::uint64_t>({value}, false), true});
        m_list.push_back({family, name + L" (big-endian)", Words<std::uint64_t>({value}, true), true});
    }
    // Moves the list out, so it has to be the last call on the builder.
    std::vector<ConstantSignature> Take() { return std::move(m_list); }

private:
    std::vector<ConstantSignature> m_list;
};

// The order of the calls matters a little: of two equally long signatures matching at one place,
// Scan keeps the one listed first.
std::vector<ConstantSignature> BuiltinSignatures()
{
    TableBuilder t;

    // AES: boxes and the round tables of table-driven implementations.
    const std::vector<std::uint8_t> sbox = AesSbox();
    std::vector<std::uint8_t> inverse(256);
    // The S-box is a permutation, so this fills every entry: sbox[0] is 0x63, hence inverse[0x63]
    // is 0.
    for (int i = 0; i < 256; ++i)
        inverse[sbox[i]] = static_cast<std::uint8_t>(i);
    t.Bytes("crypto", L"AES S-box", sbox);
    t.Bytes("crypto", L"AES inverse S-box", inverse);
    std::vector<std::uint32_t> te0(256), td0(256);
    for (int i = 0; i < 256; ++i) {
        const std::uint8_t s = sbox[i], v = inverse[i];
        // Each entry packs the products of one S-box value, highest byte first. For i = 0, s is
        // 0x63, twice that is 0xC6 and three times 0xA5, giving 0xC66363A5. The values are widened
        // before shifting because a byte would be promoted to a signed int, which a shift by 24
        // can overflow.
        te0[i] = std::uint32_t{GfMul(s, 2)} << 24 | std::uint32_t{s} << 16 | std::uint32_t{s} << 8 | GfMul(s, 3);
        td0[i] = std::uint32_t{GfMul(v, 14)} << 24 | std::uint32_t{GfMul(v, 9)} << 16 |
                 std::uint32_t{GfMul(v, 13)} << 8 | GfMul(v, 11);
    }
    t.Table32("crypto", L"AES Te0", te0);
    t.Table32("crypto", L"AES Td0", td0);

    // Blowfish: the P-array is the fractional digits of pi.
    t.Table32("crypto", L"Blowfish P-array",
              {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
               0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917,
               0x9216D5D9, 0x8979FB1B});

    // Stream ciphers and their constants.
    const char* sigma = "expand 32-byte k";
    const char* tau = "expand 16-byte k";
    // Takes 16 characters, leaving out the terminating zero, which need not follow the text in a
    // scanned file.
    t.Bytes("crypto", L"Salsa20/ChaCha sigma", std::vector<std::uint8_t>(sigma, sigma + 16));
    t.Bytes("crypto", L"Salsa20/ChaCha tau", std::vector<std::uint8_t>(tau, tau + 16));
    // The same text as four little-endian words, for code that loads it piecewise: 0x61707865 is
    // stored as 65 78 70 61, "expa". Where the 16 bytes lie together, Scan keeps the longer text
    // match instead.
    t.Scalar32("crypto", L"Salsa20/ChaCha \"expa\"", 0x61707865, false);
    t.Scalar32("crypto", L"Salsa20/ChaCha \"nd 3\"", 0x3320646E, false);
    t.Scalar32("crypto", L"Salsa20/ChaCha \"2-by\"", 0x79622D32, false);
    t.Scalar32("crypto", L"Salsa20/ChaCha \"te k\"", 0x6B206574, false);
    t.Scalar32("crypto", L"TEA delta", 0x9E3779B9);
    // The two values add up to 2^32, so subtracting this one equals adding the delta, and code may
    // hold either.
    t.Scalar32("crypto", L"TEA delta (negated)", 0x61C88647);
    t.Scalar32("crypto", L"RC5/RC6 P32", 0xB7E15163);

    // MD5: the sine table and the initial state (shared with SHA-1).
    std::vector<std::uint32_t> md5(64);
    for (int i = 0; i < 64; ++i)
        md5[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(static_cast<long double>(i + 1))) * 4294967296.0L));
    t.Table32("hash", L"MD5 T", md5);
    // Listed singly as well, so that code holding them as separate operands is matched without the
    // table.
    for (int i = 0; i < 4; ++i)
        t.Scalar32("hash", L"MD5 T[" + std::to_wstring(i) + L"]", md5[i]);
    t.Table32("hash", L"MD5/SHA-1 initial state", {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476});
    // Starts with the 16 bytes of the state above, so both match at the same place; Scan keeps
    // this one, being 20 bytes long. The single words below are dropped inside it in the same way.
    t.Table32("hash", L"SHA-1 initial state", {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0});
    t.Scalar32("hash", L"MD5/SHA-1 A", 0x67452301);
    t.Scalar32("hash", L"MD5/SHA-1 B", 0xEFCDAB89);
    t.Scalar32("hash", L"MD5/SHA-1 C", 0x98BADCFE);
    t.Scalar32("hash", L"MD5/SHA-1 D", 0x10325476);
    t.Scalar32("hash", L"SHA-1 E", 0xC3D2E1F0);
    t.Scalar32("hash", L"SHA-1 K1", 0x5A827999);
    t.Scalar32("hash", L"SHA-1 K2", 0x6ED9EBA1);
    t.Scalar32("hash", L"SHA-1 K3", 0x8F1BBCDC);
    t.Scalar32("hash", L"SHA-1 K4", 0xCA62C1D6);

    // SHA-256: roots of the first primes.
    const std::vector<std::uint32_t> primes = FirstPrimes(64);
    std::vector<std::uint32_t> k256(64), h256(8);
    for (int i = 0; i < 64; ++i)
        k256[i] = Fraction32(std::cbrt(static_cast<long double>(primes[i])));
    for (int i = 0; i < 8; ++i)
        h256[i] = Fraction32(std::sqrt(static_cast<long double>(primes[i])));
    t.Table32("hash", L"SHA-256 K", k256);
    t.Table32("hash", L"SHA-256 initial state", h256);
    for (int i = 0; i < 8; ++i)
        t.Scalar32("hash", L"SHA-256 H" + std::to_wstring(i), h256[i]);

    // SHA-512: 64-bit roots, written out. Vectorised implementations store
    // the round constants in repeated pairs, so only the first pair is the
    // signature.
    t.Table64("hash", L"SHA-512 K", {0x428A2F98D728AE22ull, 0x7137449123EF65CDull});
    const std::vector<std::uint64_t> h512 = {0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull,
                                             0xA54FF53A5F1D36F1ull, 0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full,
                                             0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull};
    t.Table64("hash", L"SHA-512 initial state", h512);
    // The upper halves equal the SHA-256 state words (0x6A09E667 for the first), so the 32-bit
    // signatures match inside these values too. Scan keeps the 8-byte match, whichever of the two
    // it meets first.
    for (int i = 0; i < 8; ++i)
        t.Scalar64("hash", L"SHA-512 H" + std::to_wstring(i), h512[i]);

    // Non-cryptographic hashes.
    t.Scalar32("hash", L"FNV-1 32-bit offset basis", 0x811C9DC5);
    t.Scalar64("hash", L"FNV-1 64-bit offset basis", 0xCBF29CE484222325ull);
    t.Scalar64("hash", L"FNV-1 64-bit prime", 0x00000100000001B3ull);
    t.Scalar32("hash", L"MurmurHash3 c1", 0xCC9E2D51);
    t.Scalar32("hash", L"MurmurHash3 c2", 0x1B873593);
    t.Scalar32("hash", L"MurmurHash3 fmix 1", 0x85EBCA6B);
    t.Scalar32("hash", L"MurmurHash3 fmix 2", 0xC2B2AE35);
    t.Scalar32("hash", L"xxHash32 prime 1", 0x9E3779B1);
    t.Scalar32("hash", L"xxHash32 prime 2", 0x85EBCA77);
    t.Scalar32("hash", L"xxHash32 prime 3", 0xC2B2AE3D);
    t.Scalar32("hash", L"xxHash32 prime 4", 0x27D4EB2F);
    t.Scalar32("hash", L"xxHash32 prime 5", 0x165667B1);
    t.Scalar64("hash", L"SipHash v0", 0x736F6D6570736575ull);
    t.Scalar64("hash", L"SipHash v1", 0x646F72616E646F6Dull);
    t.Scalar64("hash", L"SipHash v2", 0x6C7967656E657261ull);
    t.Scalar64("hash", L"SipHash v3", 0x7465646279746573ull);

    // Checksums.
    t.Table32("checksum", L"CRC-32 table", CrcTable(0xEDB88320u, true));
    t.Table32("checksum", L"CRC-32C table", CrcTable(0x82F63B78u, true));
    t.Table32("checksum", L"CRC-32 table (MSB first)", CrcTable(0x04C11DB7u, false));
    // The bare polynomials find implementations that compute bit by bit and carry no table.
    t.Scalar32("checksum", L"CRC-32 polynomial (reflected)", 0xEDB88320);
    t.Scalar32("checksum", L"CRC-32 polynomial", 0x04C11DB7);
    t.Scalar32("checksum", L"CRC-32C polynomial (reflected)", 0x82F63B78);

    // Encodings.
    const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* b64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The two alphabets differ only in their last two characters and share an anchor; the full
    // comparison in Scan separates them.
    t.Bytes("encoding", L"Base64 alphabet", std::vector<std::uint8_t>(b64, b64 + 64));
    t.Bytes("encoding", L"Base64 URL alphabet", std::vector<std::uint8_t>(b64url, b64url + 64));

    // Hashes of API names that shellcode resolves without naming them.
    for (const char* api : {"LoadLibraryA", "LoadLibraryW", "LoadLibraryExA", "GetProcAddress", "GetModuleHandleA",
                            "VirtualAlloc", "VirtualAllocEx", "VirtualProtect", "WriteProcessMemory",
                            "CreateRemoteThread", "CreateThread", "CreateProcessA", "WinExec", "ExitProcess",
                            "ExitThread", "WaitForSingleObject", "CreateFileA", "WriteFile", "ReadFile",
                            "CloseHandle", "Sleep", "GetLastError", "WSAStartup", "WSASocketA", "connect", "bind",
                            "listen", "accept", "recv", "send", "closesocket", "InternetOpenA", "InternetConnectA",
                            "HttpOpenRequestA", "HttpSendRequestA", "InternetReadFile", "URLDownloadToFileA",
                            "ShellExecuteA", "RtlExitUserThread", "NtAllocateVirtualMemory"})
        t.Scalar32("api hash", L"ror13(" + std::wstring(api, api + std::strlen(api)) + L")", Ror13Hash(api), false);

    // Magic numbers.
    t.Scalar32("magic", L"0xDEADBEEF", 0xDEADBEEF, false);
    t.Scalar32("magic", L"0xCAFEBABE", 0xCAFEBABE, false);
    t.Scalar32("magic", L"0xFEEDFACE", 0xFEEDFACE, false);
    t.Scalar32("magic", L"0xBAADF00D", 0xBAADF00D, false);
    t.Scalar32("magic", L"0x8BADF00D", 0x8BADF00D, false);
    return t.Take();
}

} // namespace

// Rotates the sum right by 13 bits and adds the next character, wrapping at 32 bits. Case counts
// and no terminating zero is added. "ab" gives 0x61, then 0x03080000 + 0x62 = 0x03080062. Reading
// the characters as unsigned keeps those above 0x7F from being added as negative numbers.
std::uint32_t Ror13Hash(const std::string& name)
{
    std::uint32_t h = 0;
    for (unsigned char c : name)
        h = ((h >> 13) | (h << 19)) + c;
    return h;
}

// Builds the index that Scan reads: m_anchors leads from an anchor word to the signatures holding
// it and its offset in them, and m_filter has a bit set for each anchor word. Signatures under 4
// bytes are refused by an exception, since no anchor word could be read from them.
SigScanner::SigScanner(std::vector<ConstantSignature> signatures)
    : m_signatures(std::move(signatures)), m_filter(kFilterBits / 64, 0)
{
    m_shortest = ~std::size_t{0};
    for (std::uint32_t i = 0; i < m_signatures.size(); ++i) {
        const auto& bytes = m_signatures[i].bytes;
        if (bytes.size() < 4)
            throw std::invalid_argument("a constant signature needs at least 4 bytes");
        // Anchor on the first word that is not one byte repeated, so that
        // runs of zeros or of one value do not wake every signature up.
        std::uint32_t anchor = 0;
        // A reflected CRC-32 table starts 00 00 00 00 96 30 07 77: offset 0 is one byte repeated,
        // so the anchor is the word 00 00 00 96 at offset 1. A signature that is one repeated byte
        // throughout keeps offset 0.
        for (std::uint32_t o = 0; o + 4 <= bytes.size(); ++o) {
            if (!(bytes[o] == bytes[o + 1] && bytes[o] == bytes[o + 2] && bytes[o] == bytes[o + 3])) {
                anchor = o;
                break;
            }
        }
        const std::uint32_t key = Load32(bytes.data() + anchor);
        // Signatures may share an anchor word; they stay in list order, which settles ties in
        // Scan.
        m_anchors[key].push_back({i, anchor});
        const std::size_t bit = FilterIndex(key);
        m_filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
        m_shortest = std::min(m_shortest, bytes.size());
    }
    // Without signatures the loop never lowered the starting maximum; 4 is the smallest size a
    // signature can have.
    if (m_signatures.empty())
        m_shortest = 4;
}

// Builds the tables on the first call only, even when several threads ask at once, and hands the
// same read-only scanner to every caller.
std::shared_ptr<const SigScanner> SigScanner::GetDefault()
{
    static std::once_flag once;
    static std::shared_ptr<const SigScanner> scanner;
    std::call_once(once, [] { scanner = std::make_shared<SigScanner>(BuiltinSignatures()); });
    return scanner;
}

// Returns matches in ascending order, none overlapping another, with offsets counted from `bytes`.
// Every byte position is tried, so alignment plays no part here. A null or too short buffer gives
// an empty list.
std::vector<SigMatch> SigScanner::Scan(const std::uint8_t* bytes, std::size_t length) const
{
    std::vector<SigMatch> out;
    if (!bytes || length < 4)
        return out;
    for (std::size_t p = 0; p + 4 <= length; ++p) {
        const std::uint32_t key = Load32(bytes + p);
        const std::size_t bit = FilterIndex(key);
        // A clear bit proves that no signature is anchored on this word, which spares the map
        // lookup. A set bit may stem from another word with the same index, so the map still has
        // to confirm it.
        if (!(m_filter[bit / 64] & (std::uint64_t{1} << (bit % 64))))
            continue;
        auto found = m_anchors.find(key);
        if (found == m_anchors.end())
            continue;
        for (const Anchor& a : found->second) {
            const ConstantSignature& sig = m_signatures[a.signature];
            // The signature would begin before the buffer, and the subtraction below would wrap.
            if (p < a.offset)
                continue;
            const std::size_t start = p - a.offset;
            // start lies inside the buffer, so length - start cannot wrap, and the size test comes
            // first to keep the comparison within the buffer.
            if (sig.bytes.size() > length - start || std::memcmp(bytes + start, sig.bytes.data(), sig.bytes.size()) != 0)
                continue;
            SigMatch m{sig.scalar, sig.family, sig.name, start, sig.bytes.size()};
            // Overlaps: the longer match stays.
            if (!out.empty() && start < out.back().offset + out.back().size) {
                const bool longer = m.size > out.back().size;
                // A signature anchored past its own start can begin before the last match. With
                // matches at 0..4 and 4..8, a 16-byte one starting at 2 is longer than the last
                // but cuts into the first, so replacing only the last would leave an overlap; it
                // is dropped.
                const bool clearOfPrevious = out.size() < 2 || start >= out[out.size() - 2].offset + out[out.size() - 2].size;
                if (longer && clearOfPrevious)
                    out.back() = std::move(m);
                continue;
            }
            out.push_back(std::move(m));
            if (out.size() >= kMaxConstants)
                return out;
        }
    }
    return out;
}

// Gives the match with the lowest offset; it need not start at the first byte nor cover the whole
// buffer.
std::optional<SigMatch> SigScanner::Match(const std::uint8_t* bytes, std::size_t length) const
{
    std::vector<SigMatch> found = Scan(bytes, length);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

// Entries never overlap, so checking the two neighbours is enough: the first one starting at or
// after the constant, and the one before that. Ends are exclusive, so ranges that merely touch are
// both accepted.
bool Constants::Add(const Constant& constant)
{
    auto next = m_elements.lower_bound(constant.GetStart());
    if (next != m_elements.end() && next->first < constant.GetEnd())
        return false;
    if (next != m_elements.begin() && std::prev(next)->second.GetEnd() > constant.GetStart())
        return false;
    m_elements.emplace(constant.GetStart(), constant);
    return true;
}

void Constants::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    auto mapping = analysis.GetMapping();
    if (!file || !mapping)
        throw std::runtime_error("no mapping");
    // Kept in the component so that GetScanner can hand it out after the run.
    m_scanner = SigScanner::GetDefault();
    const std::vector<Region> regions = mapping->GetRegions();
    std::uint64_t total = 0, done = 0;
    for (const Region& r : regions)
        total += r.GetFileSize();
    bool capped = false;
    for (const Region& r : regions) {
        if (!r.GetFileSize())
            continue;
        const std::uint8_t* bytes = file->Read(r.GetOffset(), r.GetFileSize());
        if (!bytes)
            continue; // a region never maps past the file; nothing to read otherwise
        // Each region is scanned by itself, so a constant running across the border of two regions
        // is not found.
        for (const SigMatch& m : m_scanner->Scan(bytes, r.GetFileSize())) {
            const Address ea = r.GetStart() + m.offset;
            // Single numbers stored as data are believed only where a
            // compiler would put them (aligned); in code anywhere.
            if (m.flag && !r.IsExecutable() && ea % 4 != 0)
                continue;
            // The result is not needed: when two constants overlap, the one placed first stays.
            // The in-code mark is set only for single numbers, not for tables lying in an
            // executable region.
            Add(Constant(ea, m.size, m.name, m.family, m.flag && r.IsExecutable()));
            // This break leaves only the inner loop; `capped` ends the outer one and triggers the
            // message after it.
            if (m_elements.size() >= kMaxConstants) {
                capped = true;
                break;
            }
        }
        if (capped)
            break;
        done += r.GetFileSize();
        // Runs from 1 to 254: half of the bytes gives 1 + 126 = 127. Regions whose bytes could not
        // be read are missing from `done`, so the last value may be lower.
        if (total)
            ctx.Progress(static_cast<std::uint8_t>(1 + done * 253 / total));
    }
    // Reaching the limit does not fail the run: the constants placed so far stay in the component.
    if (capped)
        analysis.Error(1, "too many constants; only the first " + std::to_string(kMaxConstants) + " are kept", tag, 0);
}

} // namespace zefra
