// 'ETPY': the entropy of every block of "etpy_resolution" file bytes and the
// file's digests, computed in one pass over the bytes (each digest on a
// thread of its own when the analysis may use several).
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
#include <functional>
#include <thread>

namespace zefra {

namespace {

constexpr std::int64_t kDefaultResolution = 512;
constexpr std::uint64_t kMaxBlocks = std::uint64_t{1} << 28;

// Entropy of consecutive blocks of `resolution` bytes (the last one may be
// shorter).
void BlockEntropies(const std::uint8_t* data, std::uint64_t size, std::uint64_t resolution, std::uint8_t* out)
{
    // c log2 c for the counts a block can reach, so that a block costs one
    // pass over its bytes and one over the 256 counters.
    std::vector<double> clogc;
    if (resolution <= (1u << 20)) {
        clogc.resize(resolution + 1);
        for (std::uint64_t c = 2; c <= resolution; ++c)
            clogc[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    }
    std::uint32_t counts[256];
    std::uint64_t block = 0;
    for (std::uint64_t at = 0; at < size; at += resolution, ++block) {
        const std::uint64_t n = std::min(resolution, size - at);
        std::fill(std::begin(counts), std::end(counts), 0u);
        const std::uint8_t* p = data + at;
        for (std::uint64_t i = 0; i < n; ++i)
            ++counts[p[i]];
        if (clogc.empty()) {
            out[block] = EntropyFromHistogram(counts, n);
            continue;
        }
        double sum = 0;
        for (std::uint32_t c : counts)
            sum += clogc[c];
        const double dn = static_cast<double>(n);
        const double bits = std::clamp(std::log2(dn) - sum / dn, 0.0, 8.0);
        out[block] = static_cast<std::uint8_t>(std::lround(bits * 255.0 / 8.0));
    }
}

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

    const int threads = ThreadBudget(analysis);
    std::vector<std::function<void()>> tasks;
    // Entropy blocks in slices, so that several threads can share them.
    const std::uint64_t blocks = m_values.size();
    const std::uint64_t slices = threads > 1 ? std::min<std::uint64_t>(blocks, static_cast<std::uint64_t>(threads)) : 1;
    for (std::uint64_t s = 0; s < slices && blocks; ++s) {
        const std::uint64_t first = blocks * s / slices, last = blocks * (s + 1) / slices;
        tasks.push_back([=, this] {
            const std::uint64_t begin = first * blockSize;
            const std::uint64_t end = std::min(size, last * blockSize);
            BlockEntropies(data + begin, end - begin, blockSize, m_values.data() + first);
        });
    }
    // The digests, largest work first.
    tasks.insert(tasks.begin(), {
        [&] { m_sha256 = ComputeSha256(data, size).getHash(); },
        [&] { m_tlsh = ComputeTlsh(data, size).getHash(1); },
        [&] { m_md5 = ComputeMd5(data, size).getHash(); },
        [&] { m_sha1 = ComputeSha1(data, size).getHash(); },
        [&] { m_crc32 = ComputeCrc32(data, size).getHash(); },
    });
    RunTasks(std::move(tasks), threads);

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
