// 'ETPY': the entropy of every block of "etpy_resolution" file bytes and the
// file's digests. On one thread they are computed in one read of the bytes
// (TLSH's apart); on several, each serial pass is a task of its own and
// TLSH's buckets are counted in slices on the threads the passes leave.
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/tasks.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "engine/data/digest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>

namespace zefra {

namespace {

constexpr std::int64_t kDefaultResolution = 512;
constexpr std::uint64_t kMaxBlocks = std::uint64_t{1} << 28;
// The bytes go to the digests and the entropy in pieces of this size.
constexpr std::size_t kFeedSize = std::size_t{1} << 20;
// Files smaller than this take one thread: all their passes cost less than
// starting the threads to share them.
constexpr std::uint64_t kSmallFile = std::uint64_t{128} << 10;

// Entropy of consecutive blocks of `resolution` bytes (the last one may be
// shorter), fed in pieces of any size.
class BlockEntropies {
public:
    BlockEntropies(std::uint64_t resolution, std::uint8_t* out) : m_resolution(resolution), m_out(out)
    {
        // c log2 c for the counts a block can reach, so that a block costs
        // one pass over its bytes and one over the 256 counters.
        if (resolution <= (1u << 20)) {
            m_clogc.resize(resolution + 1);
            for (std::uint64_t c = 2; c <= resolution; ++c)
                m_clogc[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
        }
    }

    void Feed(const std::uint8_t* p, std::size_t size)
    {
        while (size > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, m_resolution - m_filled));
            CountBytes(p, n, m_counts);
            m_filled += n;
            p += n;
            size -= n;
            if (m_filled == m_resolution)
                Close();
        }
    }

    // The last block, when the bytes ended inside it, and those waiting.
    void Finish()
    {
        if (m_filled)
            Close();
        Flush();
    }

private:
    // Blocks whose counts wait to be summed together.
    static constexpr int kBatch = 8;

    void Close()
    {
        // Four counters at a time (the compiler's vectors: any processor).
        // The tables count on from block to block, uncleared: a block's
        // counts are their sums less the sums at the end of the block
        // before, taken modulo 2^32 as the counters wrap.
        using Four = std::uint32_t __attribute__((vector_size(16)));
        std::uint32_t* counts = m_batch[m_batched];
        for (int v = 0; v < 256; v += 4) {
            Four sum, part, before;
            std::memcpy(&sum, &m_counts[0][v], sizeof sum);
            for (int t = 1; t < 4; ++t) {
                std::memcpy(&part, &m_counts[t][v], sizeof part);
                sum += part;
            }
            std::memcpy(&before, &m_sums[v], sizeof before);
            std::memcpy(&m_sums[v], &sum, sizeof sum);
            sum -= before;
            std::memcpy(counts + v, &sum, sizeof sum);
        }
        m_batchSizes[m_batched++] = m_filled;
        m_filled = 0;
        if (m_batched == kBatch)
            Flush();
    }

    // The entropies of the blocks waiting, in order. Each block's sum is
    // taken in value order, as EntropyFromHistogram adds it; the blocks'
    // sums are taken side by side, so that they do not wait on one
    // another's additions.
    void Flush()
    {
        if (m_clogc.empty()) {
            for (int b = 0; b < m_batched; ++b)
                *m_out++ = EntropyFromHistogram(m_batch[b], m_batchSizes[b]);
            m_batched = 0;
            return;
        }
        double sums[kBatch] = {};
        for (int v = 0; v < 256; ++v) {
#pragma GCC unroll 8
            for (int b = 0; b < kBatch; ++b)
                sums[b] += m_clogc[m_batch[b][v]];
        }
        for (int b = 0; b < m_batched; ++b) {
            const double dn = static_cast<double>(m_batchSizes[b]);
            const double bits = std::clamp(std::log2(dn) - sums[b] / dn, 0.0, 8.0);
            *m_out++ = static_cast<std::uint8_t>(std::lround(bits * 255.0 / 8.0));
        }
        m_batched = 0;
    }

    std::uint64_t m_resolution;
    std::uint8_t* m_out;
    std::vector<double> m_clogc;
    std::uint32_t m_counts[4][256] = {};
    // The sums of the four tables at the end of the last block closed.
    std::uint32_t m_sums[256] = {};
    std::uint64_t m_filled = 0;
    // The slots past m_batched hold counts of earlier blocks, which index
    // the table as well; their sums are not used.
    std::uint32_t m_batch[kBatch][256] = {};
    std::uint64_t m_batchSizes[kBatch] = {};
    int m_batched = 0;
};

} // namespace

void Entropy::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    if (!file)
        throw std::runtime_error("no file");
    std::int64_t resolution = kDefaultResolution;
    try {
        resolution = analysis.GetOptionInt("etpy_resolution", kDefaultResolution);
    } catch (const std::bad_variant_access&) {
        analysis.Error(4, "option etpy_resolution is not an integer", tag, 0);
    }
    const std::uint64_t size = file->GetSize();
    if (resolution <= 0) {
        analysis.Error(4, "option etpy_resolution must be positive; 512 is used", tag, 0);
        resolution = kDefaultResolution;
    }
    // Very large files get coarser blocks rather than an unbounded table.
    std::uint64_t blockSize = static_cast<std::uint64_t>(resolution);
    while (size / blockSize > kMaxBlocks)
        blockSize *= 2;
    m_resolution = blockSize;
    m_mapping = analysis.GetMapping();

    const std::uint8_t* data = size ? file->Read(0, size) : nullptr;
    if (size && !data)
        throw std::runtime_error("the file's bytes cannot be read");
    m_values.assign(size ? (size + blockSize - 1) / blockSize : 0, 0);

    BlockEntropies entropies(blockSize, m_values.data());
    CRC32 crc32;
    // Started where they are fed: the first to start loads the crypto
    // library, which the other passes do not wait for.
    std::optional<MD5> md5;
    std::optional<SHA1> sha1;
    std::optional<SHA256> sha256;
    const int threads = size < kSmallFile ? 1 : ThreadBudget(analysis);
    const auto bytes = static_cast<std::size_t>(size);
    if (threads <= 1) {
        // One read of the bytes feeds the entropy and every digest but
        // TLSH, block by block, then TLSH reads them.
        md5.emplace();
        sha1.emplace();
        sha256.emplace();
        std::vector<BlockConsumer> consumers;
        consumers.push_back({[&](const std::uint8_t* p, std::size_t n) { entropies.Feed(p, n); }});
        consumers.push_back({[&](const std::uint8_t* p, std::size_t n) { crc32.Update(p, n); }});
        consumers.push_back({[&](const std::uint8_t* p, std::size_t n) { md5->Update(p, n); }});
        consumers.push_back({[&](const std::uint8_t* p, std::size_t n) { sha1->Update(p, n); }});
        consumers.push_back({[&](const std::uint8_t* p, std::size_t n) { sha256->Update(p, n); }});
        FeedInBlocks(data, bytes, kFeedSize, std::move(consumers), 1);
        m_tlsh = ComputeTlshText(data, bytes, 1);
    } else {
        // Each serial pass (a digest, the entropy, TLSH's checksum) is a
        // task that reads the bytes at its own pace, the slowest first;
        // TLSH's bucket counts in slices, the smallest pieces of work, come
        // last and fill the threads the passes leave: no thread waits on
        // another, and no long pass starts when the others are ending,
        // which matters most when the machine is busy. A slice no thread
        // has taken when the checksum's chain reaches it is counted on the
        // chain's way, for a third of its cost alone. MD5, the slowest
        // pass, comes first and loads the crypto library while the others
        // run; SHA-256 and SHA-1 go to the first threads that end a pass.
        // TLSH's checksum stays one pass: cut in two, its last third from
        // every sum costs as much as the whole chain where the processor
        // runs its wide permutations in two halves, and the other passes
        // leave no thread idle.
        std::vector<std::function<void()>> tlsh = ComputeTlshTextTasks(data, bytes, m_tlsh, 1, true, false);
        std::vector<std::function<void()>> tasks;
        tasks.reserve(tlsh.size() + 5);
        tasks.push_back([&] { md5.emplace().Update(data, bytes); });
        // The checksum first, or TLSH's one task.
        auto slices = tlsh.begin();
        if (slices != tlsh.end())
            tasks.push_back(std::move(*slices++));
        tasks.push_back([&] { entropies.Feed(data, bytes); });
        tasks.push_back([&] { crc32.Update(data, bytes); });
        tasks.push_back([&] { sha256.emplace().Update(data, bytes); });
        tasks.push_back([&] { sha1.emplace().Update(data, bytes); });
        std::move(slices, tlsh.end(), std::back_inserter(tasks));
        RunTasks(std::move(tasks), threads);
    }
    entropies.Finish();
    m_crc32 = crc32.getHash();
    m_md5 = md5->getHash();
    m_sha1 = sha1->getHash();
    m_sha256 = sha256->getHash();

    // The PE hashes come from the parsed headers, with the file type.
    for (const MetadataGroup& group : analysis.GetOrCreate<FileType>()->GetMetadata()) {
        if (group.name != "PE")
            continue;
        for (const auto& [key, value] : group.entries) {
            if (key == "Import hash")
                m_impHash = ConvertToUtf8(value);
            else if (key == "Rich hash")
                m_richHash = ConvertToUtf8(value);
        }
    }
}

std::uint8_t Entropy::GetEntropyForRange(Address begin, Address end) const
{
    if (m_values.empty() || m_resolution == 0 || end <= begin)
        return 0;
    std::uint64_t first = begin, last = end;
    if (m_mapping) {
        std::tie(first, last) = m_mapping->ConvertToPhysicalInterval(begin, end);
        if (first == kNoAddress || last == kNoAddress || last <= first)
            return 0;
    }
    const std::uint64_t fileEnd = static_cast<std::uint64_t>(m_values.size()) * m_resolution;
    last = std::min(last, fileEnd);
    if (first >= last)
        return 0;
    // Mean of the blocks touched, weighted by the bytes of the range in each.
    double sum = 0;
    std::uint64_t weight = 0;
    for (std::uint64_t block = first / m_resolution; block * m_resolution < last; ++block) {
        const std::uint64_t b = std::max(first, block * m_resolution);
        const std::uint64_t e = std::min(last, (block + 1) * m_resolution);
        sum += static_cast<double>(m_values[block]) * static_cast<double>(e - b);
        weight += e - b;
    }
    return weight ? static_cast<std::uint8_t>(std::lround(sum / static_cast<double>(weight))) : 0;
}

} // namespace zefra
