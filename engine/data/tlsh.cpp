// TLSH in slices: the bucket counts of the windows of five bytes on every
// thread, the checksum in one serial pass beside them, then the quartiles,
// the length code and the digest text as the TLSH library makes them.
#include "engine/data/tlsh.h"

#include "engine/core/tasks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zefra {

namespace {

// Pearson's permutation of the byte values (CACM 1990), the hash of TLSH's
// triplets: a triplet (a, b, c) with salt s goes to bucket
// T[T[T[T[s] ^ a] ^ b] ^ c].
constexpr std::uint8_t kPearson[256] = {
    1,   87,  49,  12,  176, 178, 102, 166, 121, 193, 6,   84,  249, 230, 44,  163, //
    14,  197, 213, 181, 161, 85,  218, 80,  64,  239, 24,  226, 236, 142, 38,  200, //
    110, 177, 104, 103, 141, 253, 255, 50,  77,  101, 81,  18,  45,  96,  31,  222, //
    25,  107, 190, 70,  86,  237, 240, 34,  72,  242, 20,  214, 244, 227, 149, 235, //
    97,  234, 57,  22,  60,  250, 82,  175, 208, 5,   127, 199, 111, 62,  135, 248, //
    174, 169, 211, 58,  66,  154, 106, 195, 245, 171, 17,  187, 182, 179, 0,   243, //
    132, 56,  148, 75,  128, 133, 158, 100, 130, 126, 91,  13,  153, 246, 216, 219, //
    119, 68,  223, 78,  83,  88,  201, 99,  122, 11,  92,  32,  136, 114, 52,  10,  //
    138, 30,  48,  183, 156, 35,  61,  26,  143, 74,  251, 94,  129, 162, 63,  152, //
    170, 7,   115, 167, 241, 206, 3,   150, 55,  59,  151, 220, 90,  53,  23,  131, //
    125, 173, 15,  238, 79,  95,  89,  16,  105, 137, 225, 224, 217, 160, 37,  123, //
    118, 73,  2,   157, 46,  116, 9,   145, 134, 228, 207, 212, 202, 215, 69,  229, //
    27,  188, 67,  124, 168, 252, 42,  4,   29,  108, 21,  247, 19,  205, 39,  203, //
    233, 40,  186, 147, 198, 192, 155, 33,  164, 191, 98,  204, 165, 180, 117, 76,  //
    140, 36,  210, 172, 41,  54,  159, 8,   185, 232, 113, 196, 231, 47,  146, 120, //
    51,  65,  28,  144, 254, 221, 93,  189, 194, 139, 112, 43,  71,  109, 184, 209};

// The salts of the six triplets of a window (salt 0 is the checksum's).
constexpr std::uint8_t kSalts[7] = {2, 3, 5, 7, 11, 13, 0};

// T[T[s] ^ b] for each salt s above and byte b: the first two steps of a
// triplet's hash, which depend on its first byte only.
constexpr auto kSalted = [] {
    std::array<std::array<std::uint8_t, 256>, 7> table{};
    for (int s = 0; s < 7; ++s)
        for (int b = 0; b < 256; ++b)
            table[s][b] = kPearson[kPearson[kSalts[s]] ^ b];
    return table;
}();

// T[T[a] ^ b] for each pair of bytes (a, b), at [a << 8 | b]: the last two
// steps of a triplet's hash in one look-up, h = kPairs[T[T[s] ^ a] ^ b][c].
constexpr auto kPairs = [] {
    std::array<std::uint8_t, 256 * 256> table{};
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            table[a << 8 | b] = kPearson[kPearson[a] ^ b];
    return table;
}();

// kSalted[s][b] of the six triplets' salts for each byte b, byte s of one
// word: one look-up for all six.
constexpr auto kSaltedSix = [] {
    std::array<std::uint64_t, 256> table{};
    for (int b = 0; b < 256; ++b)
        for (int s = 0; s < 6; ++s)
            table[b] |= std::uint64_t{kSalted[s][b]} << (8 * s);
    return table;
}();

// Only the first half of the buckets makes the digest.
constexpr int kBuckets = 128;

// The smallest length of each length code from 14 on (256 bytes have code
// 13): the code of a length is 13 plus the number of these it reaches.
// It is floor(ln(length) / ln(1.5)) up to 656 bytes, then
// floor(ln(length) / ln(1.3) - 8.72777) up to 3199 bytes, then
// floor(ln(length) / ln(1.1) - 62.5472), with the logarithm taken in single
// precision as the library does.
constexpr std::uint32_t kLengthSteps[] = {
    292, 438, 657, 855, 1111, 1444, 1877, 2440,
    3172, 3476, 3824, 4206, 4627, 5089, 5598, 6158,
    6773, 7451, 8196, 9015, 9917, 10908, 11999, 13199,
    14519, 15971, 17568, 19324, 21257, 23383, 25721, 28293,
    31122, 34234, 37657, 41423, 45565, 50122, 55134, 60647,
    66712, 73383, 80722, 88794, 97673, 107440, 118184, 130003,
    143003, 157303, 173033, 190336, 209370, 230307, 253338, 278671,
    306539, 337192, 370912, 408003, 448803, 493683, 543051, 597357,
    657092, 722801, 795082, 874590, 962049, 1058253, 1164079, 1280487,
    1408535, 1549389, 1704328, 1874760, 2062237, 2268460, 2495306, 2744837,
    3019321, 3321253, 3653375, 4018712, 4420583, 4862642, 5348906, 5883797,
    6472177, 7119395, 7831334, 8614468, 9475910, 10423502, 11465852, 12612438,
    13873682, 15261051, 16787155, 18465871, 20312459, 22343707, 24578078, 27035887,
    29739475, 32713426, 35984771, 39583246, 43541574, 47895731, 52685307, 57953838,
    63749222, 70124149, 77136565, 84850229, 93335253, 102668780, 112935660, 124229228,
    136652152, 150317385, 165349129, 181884041, 200072457, 220079704, 242087672, 266296457,
    292926097, 322218736, 354440624, 389884689, 428873169, 471760496, 518936560, 570830241,
    627913312, 690704608, 759775137, 835752672, 919327968, 1011260768, 1112386881, 1223623233,
    1345985728, 1480584257, 1628642752, 1791507136, 1970657857, 2167723649, 2384496257, 2622945921,
    2885240449, 3173764737, 3491141249, 3840255617, 4224281217,
};

// One step of the checksum's chain: the window that ends at data[i] chains
// its last two bytes into the sum.
inline unsigned ChecksumStep(const std::uint8_t* data, std::size_t i, unsigned sum)
{
    return kPearson[kPearson[kSalted[6][data[i]] ^ data[i - 1]] ^ sum];
}

// Adds to the six tables of counts (one a triplet, so that a run of equal
// windows does not chain every increment on one counter) the triplets of
// the windows that end at [first, last); first is at least 4. With a sum,
// the checksum's chain is carried through the same windows: a chain waits
// on each of its steps, and the counts fill the time it waits.
template <bool kChain>
void CountWindowsOf(const std::uint8_t* data, std::size_t first, std::size_t last, std::uint32_t (&counts)[6][256],
                    unsigned* sum)
{
    unsigned chain = kChain ? *sum : 0;
    for (std::size_t i = first; i < last; ++i) {
        const unsigned w1 = data[i - 1], w2 = data[i - 2], w3 = data[i - 3], w4 = data[i - 4];
        const std::uint64_t salted = kSaltedSix[data[i]];
        const auto pair = [salted](int s, unsigned b, unsigned c) {
            return kPairs[((static_cast<unsigned>(salted >> (8 * s)) & 0xFF) ^ b) << 8 | c];
        };
        ++counts[0][pair(0, w1, w2)];
        ++counts[1][pair(1, w1, w3)];
        ++counts[2][pair(2, w2, w3)];
        ++counts[3][pair(3, w2, w4)];
        ++counts[4][pair(4, w1, w4)];
        ++counts[5][pair(5, w3, w4)];
        if constexpr (kChain)
            chain = ChecksumStep(data, i, chain);
    }
    if constexpr (kChain)
        *sum = chain;
}

void CountWindows(const std::uint8_t* data, std::size_t first, std::size_t last, std::uint32_t (&counts)[6][256],
                  unsigned* sum)
{
    if (sum)
        CountWindowsOf<true>(data, first, last, counts, sum);
    else
        CountWindowsOf<false>(data, first, last, counts, nullptr);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUORIX_TLSH_VBMI 1
#define QUORIX_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#define QUORIX_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// T[i] for each byte i of the vector; t holds the 256 entries of T.
QUORIX_VBMI inline __m512i Permute(__m512i i, const __m512i (&t)[4])
{
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), _mm512_permutex2var_epi8(t[0], i, t[1]),
                                  _mm512_permutex2var_epi8(t[2], i, t[3]));
}

// CountWindows with the processor's byte permutations: the buckets of 64
// windows at once. Only the buckets below kBuckets make the digest, so only
// those are packed together and counted, which halves the increments that
// take most of the time; successive ones go to different tables. The
// chain's steps of the 64 windows are taken between the increments.
template <bool kChain>
QUORIX_VBMI2 void CountWindowsVbmiOf(const std::uint8_t* data, std::size_t first, std::size_t last,
                                     std::uint32_t (&counts)[6][256], unsigned* sum)
{
    static_assert(kBuckets == 128, "the buckets kept are those whose top bit is clear");
    const __m512i t[4] = {_mm512_loadu_si512(kPearson), _mm512_loadu_si512(kPearson + 64),
                          _mm512_loadu_si512(kPearson + 128), _mm512_loadu_si512(kPearson + 192)};
    // The buckets kept of the six triplets of 64 windows; each vector is
    // stored whole after those kept before it.
    alignas(64) std::uint8_t kept[6 * 64];
    // What each of the 64 windows chains into the sum.
    alignas(64) std::uint8_t steps[64];
    unsigned chain = kChain ? *sum : 0;
    std::size_t i = first;
    for (; i + 64 <= last; i += 64) {
        const __m512i w0 = _mm512_loadu_si512(data + i), w1 = _mm512_loadu_si512(data + i - 1),
                      w2 = _mm512_loadu_si512(data + i - 2), w3 = _mm512_loadu_si512(data + i - 3),
                      w4 = _mm512_loadu_si512(data + i - 4);
        if constexpr (kChain) {
            const __m512i salted = Permute(_mm512_xor_si512(w0, _mm512_set1_epi8(static_cast<char>(kPearson[0]))), t);
            _mm512_store_si512(steps, Permute(_mm512_xor_si512(salted, w1), t));
        }
        const __m512i others[6][2] = {{w1, w2}, {w1, w3}, {w2, w3}, {w2, w4}, {w1, w4}, {w3, w4}};
        std::size_t n = 0;
        for (int s = 0; s < 6; ++s) {
            __m512i h = Permute(_mm512_xor_si512(w0, _mm512_set1_epi8(static_cast<char>(kPearson[kSalts[s]]))), t);
            h = Permute(_mm512_xor_si512(h, others[s][0]), t);
            h = Permute(_mm512_xor_si512(h, others[s][1]), t);
            const __mmask64 low = ~_mm512_movepi8_mask(h);
            _mm512_storeu_si512(kept + n, _mm512_maskz_compress_epi8(low, h));
            n += static_cast<std::size_t>(__builtin_popcountll(low));
        }
        std::size_t k = 0, step = 0;
        for (; k + 6 <= n; k += 6) {
            // Unrolled, each table at a fixed offset: left as a loop, the
            // table's address was computed again for every increment.
#pragma GCC unroll 6
            for (int s = 0; s < 6; ++s)
                ++counts[s][kept[k + s]];
            if constexpr (kChain) {
                if (step < 64) {
                    chain = kPearson[steps[step] ^ chain];
                    chain = kPearson[steps[step + 1] ^ chain];
                    step += 2;
                }
            }
        }
        for (; k < n; ++k)
            ++counts[0][kept[k]];
        if constexpr (kChain)
            for (; step < 64; ++step)
                chain = kPearson[steps[step] ^ chain];
    }
    if constexpr (kChain) {
        *sum = chain;
        CountWindowsOf<true>(data, i, last, counts, sum);
    } else {
        CountWindowsOf<false>(data, i, last, counts, nullptr);
    }
}

QUORIX_VBMI2 void CountWindowsVbmi(const std::uint8_t* data, std::size_t first, std::size_t last,
                                   std::uint32_t (&counts)[6][256], unsigned* sum)
{
    if (sum)
        CountWindowsVbmiOf<true>(data, first, last, counts, sum);
    else
        CountWindowsVbmiOf<false>(data, first, last, counts, nullptr);
}
#endif

// Counts the windows that end at [first, last); with a sum, carries the
// checksum's chain through them too.
using CountFunction = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint32_t (&)[6][256], unsigned*);

CountFunction ChooseCount(TlshKernel kernel)
{
#if defined(QUORIX_TLSH_VBMI)
    if (kernel == TlshKernel::Best && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
        __builtin_cpu_supports("avx512vbmi2"))
        return CountWindowsVbmi;
#endif
    (void)kernel;
    return CountWindows;
}

// The checksum: each window from the fifth byte on chains its last two
// bytes into it. This is the chain over the windows that end at
// [first, last), from `sum`.
std::uint8_t Checksum(const std::uint8_t* data, std::size_t first, std::size_t last, unsigned sum)
{
    for (std::size_t i = first; i < last; ++i)
        sum = ChecksumStep(data, i, sum);
    return static_cast<std::uint8_t>(sum);
}

#if defined(QUORIX_TLSH_VBMI)
// The chain over [first, last) from each of the 256 sums at once: out[s] is
// Checksum(data, first, last, s). About twice the work of one chain, but it
// needs no sum to start from, so that it runs beside the chain before it.
QUORIX_VBMI void ChecksumFromEverySum(const std::uint8_t* data, std::size_t first, std::size_t last,
                                      std::uint8_t (&out)[256])
{
    const __m512i t[4] = {_mm512_loadu_si512(kPearson), _mm512_loadu_si512(kPearson + 64),
                          _mm512_loadu_si512(kPearson + 128), _mm512_loadu_si512(kPearson + 192)};
    static constexpr auto kEverySum = [] {
        std::array<std::uint8_t, 256> sums{};
        for (int v = 0; v < 256; ++v)
            sums[v] = static_cast<std::uint8_t>(v);
        return sums;
    }();
    __m512i sums[4];
    for (int k = 0; k < 4; ++k)
        sums[k] = _mm512_loadu_si512(kEverySum.data() + 64 * k);
    for (std::size_t i = first; i < last; ++i) {
        const __m512i step = _mm512_set1_epi8(static_cast<char>(kPearson[kSalted[6][data[i]] ^ data[i - 1]]));
        for (__m512i& sum : sums)
            sum = Permute(_mm512_xor_si512(sum, step), t);
    }
    for (int k = 0; k < 4; ++k)
        _mm512_storeu_si512(out + 64 * k, sums[k]);
}
#endif

// The byte with its two hexadecimal digits swapped, in upper case.
void AppendSwapped(std::string& out, std::uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out.push_back(digits[byte & 15]);
    out.push_back(digits[byte >> 4]);
}

// The digest of the bucket counts, the checksum and the length of the bytes.
std::string DigestText(const std::array<std::uint32_t, kBuckets>& buckets, std::uint8_t checksum, std::size_t size,
                       int showVersion)
{
    // Fewer than half of the buckets hit: no digest.
    if (std::count_if(buckets.begin(), buckets.end(), [](std::uint32_t c) { return c > 0; }) <= kBuckets / 2)
        return {};
    auto sorted = buckets;
    std::sort(sorted.begin(), sorted.end());
    const std::uint32_t q1 = sorted[kBuckets / 4 - 1];
    const std::uint32_t q2 = sorted[kBuckets / 2 - 1];
    const std::uint32_t q3 = sorted[kBuckets - kBuckets / 4 - 1];
    // The ratios in single precision, and the percentages in 32 bits, as
    // the library computes them.
    const auto ratio = [q3](std::uint32_t q) {
        return static_cast<std::uint8_t>(
            static_cast<unsigned>(static_cast<float>(static_cast<std::uint32_t>(q * 100u)) / static_cast<float>(q3)) %
            16);
    };

    std::string text = showVersion == 1 ? "T1" : "";
    text.reserve(text.size() + 6 + kBuckets / 2);
    AppendSwapped(text, checksum);
    AppendSwapped(text, TlshLengthCode(static_cast<std::uint32_t>(size)));
    AppendSwapped(text, static_cast<std::uint8_t>(ratio(q1) | ratio(q2) << 4));
    // Two bits a bucket, four buckets a byte, the last byte first.
    static const char digits[] = "0123456789ABCDEF";
    for (int byte = kBuckets / 4 - 1; byte >= 0; --byte) {
        unsigned code = 0;
        for (int j = 0; j < 4; ++j) {
            const std::uint32_t k = buckets[4 * byte + j];
            const unsigned level = k > q3 ? 3 : k > q2 ? 2 : k > q1 ? 1 : 0;
            code |= level << (2 * j);
        }
        text.push_back(digits[code >> 4]);
        text.push_back(digits[code & 15]);
    }
    return text;
}

// What the tasks of one digest share.
struct SlicedWork {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t sliceSize;
    int showVersion;
    std::string* text;
    CountFunction count;
    // Counts of each slice; they wrap at 32 bits, as the library's do.
    std::vector<std::array<std::uint32_t, kBuckets>> sliceCounts;
    std::uint8_t checksum = 0;
    // With the chain split: the checksum of the windows past `splitAt` from
    // each sum the windows before it end with.
    std::size_t splitAt = 0;
    std::uint8_t checksumFrom[256] = {};
    // Whether a task has taken each slice's counts: the slice's own task,
    // or the checksum's, which counts the slices that no thread has taken
    // yet as its chain passes through them.
    std::unique_ptr<std::atomic<bool>[]> taken;
    std::atomic<std::size_t> pending{0};

    std::size_t SliceFirst(std::size_t s) const { return std::max<std::size_t>(s * sliceSize, 4); }
    std::size_t SliceLast(std::size_t s) const { return std::min(size, (s + 1) * sliceSize); }

    // Counts slice s; with a sum, carries the chain through its windows
    // that end before chainLast.
    void CountSlice(std::size_t s, unsigned* sum, std::size_t chainLast)
    {
        std::uint32_t counts[6][256] = {};
        const std::size_t first = SliceFirst(s), last = SliceLast(s);
        if (first < last) {
            const std::size_t chained = sum ? std::clamp(chainLast, first, last) : first;
            if (first < chained)
                count(data, first, chained, counts, sum);
            if (chained < last)
                count(data, chained, last, counts, nullptr);
        }
        for (int b = 0; b < kBuckets; ++b)
            sliceCounts[s][b] = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b] + counts[4][b] + counts[5][b];
    }

    // The chain over the windows that end before chainLast, from the first;
    // each slice it passes that no task has taken yet it counts on the way.
    std::uint8_t Chain(std::size_t chainLast)
    {
        unsigned sum = 0;
        for (std::size_t s = 0; s < sliceCounts.size() && SliceFirst(s) < chainLast; ++s) {
            if (!taken[s].exchange(true))
                CountSlice(s, &sum, chainLast);
            else if (SliceFirst(s) < std::min(SliceLast(s), chainLast))
                sum = Checksum(data, SliceFirst(s), std::min(SliceLast(s), chainLast), sum);
        }
        return static_cast<std::uint8_t>(sum);
    }

    // The last task to end sums the slices up and writes the text.
    void Done()
    {
        if (--pending != 0)
            return;
        std::array<std::uint32_t, kBuckets> buckets{};
        for (const auto& counts : sliceCounts)
            for (int b = 0; b < kBuckets; ++b)
                buckets[b] += counts[b];
        *text = DigestText(buckets, splitAt ? checksumFrom[checksum] : checksum, size, showVersion);
    }
};

} // namespace

std::uint8_t TlshLengthCode(std::uint32_t length)
{
    return static_cast<std::uint8_t>(
        13 + (std::upper_bound(std::begin(kLengthSteps), std::end(kLengthSteps), length) - std::begin(kLengthSteps)));
}

std::vector<std::function<void()>> SlicedTlshTasks(const std::uint8_t* data, std::size_t size, int showVersion,
                                                   std::string& text, std::size_t sliceSize, TlshKernel kernel,
                                                   bool splitChecksum)
{
    text.clear();
    if (!data || size < kTlshMinLength || size > kTlshMaxLength)
        return {};
    auto work = std::make_shared<SlicedWork>();
    work->data = data;
    work->size = size;
    work->sliceSize = sliceSize = std::max<std::size_t>(sliceSize, 1);
    work->showVersion = showVersion;
    work->text = &text;
    work->count = ChooseCount(kernel);
    const std::size_t slices = (size - 1) / sliceSize + 1;
    work->sliceCounts.resize(slices);
    work->taken = std::make_unique<std::atomic<bool>[]>(slices);
    // The chain's last third from every sum costs about as long as the
    // first two thirds from the real one: both end in two thirds of the time
    // of the whole chain, which is otherwise the longest task by far.
#if defined(QUORIX_TLSH_VBMI)
    if (splitChecksum && slices >= 2 && work->count == CountWindowsVbmi)
        work->splitAt = 4 + (size - 4) / 3 * 2;
#else
    (void)splitChecksum;
#endif
    work->pending = slices + (work->splitAt ? 2 : 1);

    std::vector<std::function<void()>> tasks;
    tasks.reserve(slices + 2);
    tasks.push_back([work] {
        work->checksum = work->Chain(work->splitAt ? work->splitAt : work->size);
        work->Done();
    });
#if defined(QUORIX_TLSH_VBMI)
    if (work->splitAt)
        tasks.push_back([work] {
            ChecksumFromEverySum(work->data, work->splitAt, work->size, work->checksumFrom);
            work->Done();
        });
#endif
    for (std::size_t s = 0; s < slices; ++s) {
        tasks.push_back([work, s] {
            if (!work->taken[s].exchange(true))
                work->CountSlice(s, nullptr, 0);
            work->Done();
        });
    }
    return tasks;
}

std::string SlicedTlsh(const std::uint8_t* data, std::size_t size, int threads, std::size_t sliceSize,
                       TlshKernel kernel)
{
    std::string text;
    RunTasks(SlicedTlshTasks(data, size, 0, text, sliceSize, kernel, threads > 1), threads);
    return text;
}

} // namespace zefra
