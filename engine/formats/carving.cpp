/*
 * Finds whole files inside a larger one by looking for the start of a known format and working out
 * its length from its own fields. CarveFiles picks the candidates; a measurer for the format
 * answers the length counted from that start, or 0, and only non-zero answers are kept.
 * CarvePeResources walks a PE resource tree instead, for pictures that carry no signature.
 * SubFiles::Compute runs both, merges the results by offset and turns them into elements at their
 * mapped addresses, with a file type detected from a snippet of the parent file.
 */
#include "engine/formats/carving.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/formats/components.h"
#include "engine/formats/pelite.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zefra {

namespace {

// The failure answer of the measurers: add in CarveFiles drops a size of 0, so a failed check
// needs no other signal.
constexpr std::uint64_t kNone = 0;

// Assembles the value byte by byte, so it works at unaligned addresses and on hosts of either byte
// order. The caller must have checked that four bytes are there.
std::uint32_t Le32(const std::uint8_t* p)
{
    // The top byte is widened before the shift: as a plain int, a byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t Be32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t Le64(const std::uint8_t* p)
{
    return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

// Each measurer answers the size of the file starting at `at`, or 0 when the
// bytes there are not (a whole) one.

std::uint64_t MeasurePe(const File& file, std::uint64_t at)
{
    const PeLite pe = ReadPe(file, at);
    // A section table that was read only in part is refused: the end is taken from the sections,
    // and a missing one could make the file too short.
    if (!pe.valid || pe.sections.empty() || pe.sections.size() != pe.sectionCount)
        return kNone;
    std::uint64_t end = pe.RawEnd();
    // The certificate table is addressed by file offset.
    if (pe.directories.size() > 4 && pe.directories[4].first && pe.directories[4].second)
        end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(pe.directories[4].first) + pe.directories[4].second);
    // The end counts from `at`, so it is held against the bytes left from there: in a file of 5000
    // bytes with a start at 1000, an end of 4000 passes and 4001 does not.
    if (end <= pe.peOffset || end > file.GetSize() - at)
        return kNone;
    return end;
}

std::uint64_t MeasureElf(const File& file, std::uint64_t at)
{
    const ElfLite elf = ReadElf(file, at);
    // Four magic bytes can turn up by chance, so the type must be 1 to 4, the machine set, the
    // header at least as long as the 52 bytes of the 32-bit form, and one of the two header tables
    // present.
    if (!elf.valid || elf.type < 1 || elf.type > 4 || elf.machine == 0 || elf.headerSize < 52 ||
        (elf.phCount == 0 && elf.shCount == 0))
        return kNone;
    const std::uint64_t end = elf.Extent();
    if (end > file.GetSize() - at)
        return kNone;
    return end;
}

// Offsets of every end-of-central-directory record, found once per file.
struct ZipEnds {
    // Ascending, as the scan runs forward; the binary search in MeasureZip depends on it.
    std::vector<std::uint64_t> offsets;
    // Set before the scan starts, so that data without a single record is also scanned just once.
    bool scanned = false;
};

// Finds the end record that belongs to the local header at `at`. The records are shared through
// `ends` because a zip of many members leads here once for each member header.
std::uint64_t MeasureZip(const std::uint8_t* data, std::uint64_t size, std::uint64_t at, ZipEnds& ends)
{
    if (!ends.scanned) {
        ends.scanned = true;
        for (std::uint64_t e = 0; e + 22 <= size;) {
            // A record takes at least 22 bytes, so the search stops at the last offset where one
            // fits; the three bytes read after a hit then stay inside the data.
            const void* hit = std::memchr(data + e, 'P', size - 22 + 1 - e);
            if (!hit)
                break;
            e = static_cast<const std::uint8_t*>(hit) - data;
            if (data[e + 1] == 'K' && data[e + 2] == 5 && data[e + 3] == 6)
                ends.offsets.push_back(e);
            ++e;
        }
    }
    // The first record (of a few) whose directory lies just before it,
    // relative to this start.
    auto it = std::lower_bound(ends.offsets.begin(), ends.offsets.end(), at + 30);
    for (int tries = 0; it != ends.offsets.end() && tries < 16; ++it, ++tries) {
        const std::uint8_t* p = data + *it;
        const std::uint64_t e = *it - at;
        const std::uint32_t cdSize = Le32(p + 12), cdOffset = Le32(p + 16);
        const std::uint16_t comment = static_cast<std::uint16_t>(p[20] | (p[21] << 8));
        // The directory's offset counts from the start of the archive, so offset plus size matches
        // the distance to the record only from the true start. For an archive at 1000 with its
        // record at 1500, 400 + 100 equals e = 500; from a member header at 1200, e is 300 and the
        // test fails.
        if (static_cast<std::uint64_t>(cdOffset) + cdSize == e && *it + 22 + comment <= size)
            return e + 22 + comment;
    }
    return kNone;
}

// The start header takes 32 bytes and gives the place, counted from its own end, and the size of
// the closing header, which is the last part of the archive.
std::uint64_t Measure7z(const std::uint8_t* p, std::uint64_t avail)
{
    if (avail < 32 || p[6] != 0)
        return kNone;
    const std::uint64_t offset = Le64(p + 12), size = Le64(p + 20);
    // Both numbers are held against avail before they are added, because the sum of two arbitrary
    // 64-bit values could wrap round to a small one.
    if (offset > avail || size > avail || 32 + offset + size > avail || size == 0)
        return kNone;
    return 32 + offset + size;
}

std::uint64_t MeasureCab(const std::uint8_t* p, std::uint64_t avail)
{
    if (avail < 36 || Le32(p + 4) != 0)
        return kNone;
    const std::uint32_t size = Le32(p + 8);
    const std::uint32_t firstFile = Le32(p + 16);
    // Besides the bounds, the format version must be 1.3 (minor byte first) and the file list must
    // start inside the cabinet, which sorts out chance matches of the four letters.
    if (size < 36 || size > avail || firstFile >= size || p[24] != 3 || p[25] != 1)
        return kNone;
    return size;
}

// Walks the chunks by their lengths; the checksums are not compared. After the 8 signature bytes,
// an IHDR with 13 bytes of data ends at 8 + 12 + 13 = 33, and an empty IEND right after it at 45.
std::uint64_t MeasurePng(const std::uint8_t* p, std::uint64_t avail)
{
    std::uint64_t at = 8;
    for (int chunks = 0; chunks < 1000000; ++chunks) {
        if (at + 12 > avail)
            return kNone;
        const std::uint32_t length = Be32(p + at);
        if (length > 0x7FFFFFFF)
            return kNone;
        const bool end = std::memcmp(p + at + 4, "IEND", 4) == 0;
        if (chunks == 0 && std::memcmp(p + at + 4, "IHDR", 4) != 0)
            return kNone;
        at += 12 + static_cast<std::uint64_t>(length);
        if (at > avail)
            return kNone;
        if (end)
            return at;
    }
    return kNone;
}

std::uint64_t MeasureGif(const std::uint8_t* p, std::uint64_t avail)
{
    if (avail < 13)
        return kNone;
    std::uint64_t at = 13;
    // The low three bits give the size of the colour table: 7 means 256 colours of 3 bytes, which
    // moves `at` from 13 to 781.
    if (p[10] & 0x80)
        at += 3ull << ((p[10] & 7) + 1);
    // Steps over length-prefixed blocks up to the zero length that closes them. A block may carry
    // pos beyond avail; the loop then ends and the answer is false.
    auto skipBlocks = [&](std::uint64_t& pos) {
        while (pos < avail) {
            const std::uint8_t n = p[pos++];
            if (n == 0)
                return true;
            pos += n;
        }
        return false;
    };
    while (at < avail) {
        const std::uint8_t b = p[at++];
        if (b == 0x3B)
            return at;
        if (b == 0x21) { // extension
            if (at >= avail)
                return kNone;
            ++at;
            if (!skipBlocks(at))
                return kNone;
        } else if (b == 0x2C) { // image
            if (at + 9 > avail)
                return kNone;
            const std::uint8_t flags = p[at + 8];
            at += 9;
            if (flags & 0x80)
                at += 3ull << ((flags & 7) + 1);
            ++at; // LZW code size
            if (!skipBlocks(at))
                return kNone;
        } else {
            return kNone;
        }
    }
    return kNone;
}

std::uint64_t MeasureJpeg(const std::uint8_t* p, std::uint64_t avail)
{
    // A bound on the work a stream of false starts can cause.
    avail = std::min<std::uint64_t>(avail, std::uint64_t{64} << 20);
    std::uint64_t at = 2;
    bool frame = false;
    while (at + 4 <= avail) {
        if (p[at] != 0xFF)
            return kNone;
        const std::uint8_t marker = p[at + 1];
        // Extra 0xFF bytes may pad the space before a marker, so one byte is skipped and the next
        // pair is looked at.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // An end marker with no frame header before it means that the segments merely looked like
        // a picture.
        if (marker == 0xD9)
            return frame ? at + 2 : kNone;
        if (marker >= 0xD0 && marker <= 0xD7) {
            at += 2;
            continue;
        }
        const std::uint32_t length = (p[at + 2] << 8) | p[at + 3];
        if (length < 2)
            return kNone;
        // 0xC4, 0xC8 and 0xCC lie in the range of the frame markers but do not start a frame.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            frame = true;
        // The length counts its own two bytes but not the marker. Stepping over the whole segment
        // also passes a thumbnail stored in it, whose end marker would otherwise cut the picture
        // short.
        at += 2 + length;
        if (marker == 0xDA) {
            // Entropy-coded data: up to the next marker that is neither a
            // stuffed 0xFF00 nor a restart marker.
            while (at + 1 < avail) {
                if (p[at] == 0xFF && p[at + 1] != 0 && !(p[at + 1] >= 0xD0 && p[at + 1] <= 0xD7))
                    break;
                ++at;
            }
        }
    }
    return kNone;
}

std::uint64_t MeasureBmp(const std::uint8_t* p, std::uint64_t avail)
{
    if (avail < 54)
        return kNone;
    const std::uint32_t size = Le32(p + 2), pixels = Le32(p + 10), header = Le32(p + 14);
    // Two letters are a weak signature, so the reserved field, the header size and the pixel
    // offset are tested too. With a 40-byte header the pixels start at 14 + 40 = 54 at the
    // earliest, and before the end of the file.
    if (Le32(p + 6) != 0 || (header != 40 && header != 108 && header != 124) || pixels < 14 + header ||
        pixels >= size || size > avail || size < 64)
        return kNone;
    const std::uint16_t planes = static_cast<std::uint16_t>(p[26] | (p[27] << 8));
    const std::uint16_t bits = static_cast<std::uint16_t>(p[28] | (p[29] << 8));
    if (planes != 1 || (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return kNone;
    return size;
}

} // namespace

std::vector<CarvedFile> CarveFiles(const File& file, bool& truncated)
{
    truncated = false;
    std::vector<CarvedFile> out;
    const std::uint64_t size = file.GetSize();
    const std::uint8_t* data = size ? file.Read(0, size) : nullptr;
    if (!data || size < 16)
        return out;
    // Per kind, the end of the last file carved: a file of the same kind
    // inside it (a zip's member headers, a PE's resources copies) is part of
    // it, not another.
    std::map<std::string, std::uint64_t> coveredUntil;
    ZipEnds zipEnds;
    // Coverage is kept per kind: a png stored in a zip is still listed, while a second zip header
    // inside that zip is not.
    auto add = [&](std::uint64_t at, std::uint64_t n, const char* kind) {
        auto& until = coveredUntil[kind];
        if (n == 0 || at < until)
            return;
        out.push_back({at, n, kind});
        until = at + n;
    };
    // The file found at `at`, if any; true once no more are kept.
    auto visit = [&](std::uint64_t at) {
        // Both callers leave at least 16 bytes from `at`, so the signature tests, of 8 bytes at
        // most, need no bounds check; the measurers check the rest themselves.
        const std::uint8_t* p = data + at;
        const std::uint64_t avail = size - at;
        switch (p[0]) {
        case 'M':
            if (p[1] == 'Z')
                add(at, MeasurePe(file, at), "pe");
            else if (p[1] == 'S' && p[2] == 'C' && p[3] == 'F')
                add(at, MeasureCab(p, avail), "cab");
            break;
        case 0x7F:
            if (p[1] == 'E' && p[2] == 'L' && p[3] == 'F')
                add(at, MeasureElf(file, at), "elf");
            break;
        case 'P':
            if (p[1] == 'K' && p[2] == 3 && p[3] == 4)
                add(at, MeasureZip(data, size, at, zipEnds), "zip");
            break;
        case '7':
            if (p[1] == 'z' && p[2] == 0xBC && p[3] == 0xAF && p[4] == 0x27 && p[5] == 0x1C)
                add(at, Measure7z(p, avail), "7z");
            break;
        case 0x89:
            if (std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0)
                add(at, MeasurePng(p, avail), "png");
            break;
        case 'G':
            if (std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0)
                add(at, MeasureGif(p, avail), "gif");
            break;
        case 0xFF:
            if (p[1] == 0xD8 && p[2] == 0xFF)
                add(at, MeasureJpeg(p, avail), "jpeg");
            break;
        case 'B':
            if (p[1] == 'M')
                add(at, MeasureBmp(p, avail), "bmp");
            break;
        default:
            break;
        }
        if (out.size() >= kMaxCarvedFiles) {
            truncated = true;
            return true;
        }
        return false;
    };
    // Every header above starts with one of these pairs of bytes: 16
    // places at a time, only those that start one are looked at (the
    // bytes that follow each place are loaded with it, so the last 32
    // bytes go one by one).
    std::uint64_t at = 1;
#if defined(__SSE2__)
    // Keep this table in step with the cases of visit: a signature whose first two bytes are
    // missing here would be found only in the last bytes of the data, or in a build without SSE2.
    static constexpr std::uint8_t kPairs[][2] = {{'M', 'Z'},   {'M', 'S'}, {0x7F, 'E'}, {'P', 'K'},  {'7', 'z'},
                                                 {0x89, 'P'}, {'G', 'I'}, {0xFF, 0xD8}, {'B', 'M'}};
    for (; at + 32 <= size; at += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
        __m128i any = _mm_setzero_si128();
        for (const auto& pair : kPairs)
            any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(first, _mm_set1_epi8(static_cast<char>(pair[0]))),
                                                  _mm_cmpeq_epi8(second, _mm_set1_epi8(static_cast<char>(pair[1])))));
        // Takes the set bits from the lowest up, which keeps `out` in offset order: a mask of
        // binary 1010 visits at + 1, then at + 3.
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(any)); mask; mask &= mask - 1)
            if (visit(at + static_cast<unsigned>(__builtin_ctz(mask))))
                return out;
    }
#endif
    for (; at + 16 <= size; ++at)
        if (visit(at))
            break;
    return out;
}

std::vector<CarvedFile> CarvePeResources(const File& file, const PeLite& pe)
{
    std::vector<CarvedFile> out;
    if (!pe.valid || pe.directories.size() < 3 || pe.directories[2].first == 0)
        return out;
    // Places inside the tree count from this base, whereas a leaf gives the address of its data as
    // an RVA, translated separately below.
    const std::uint64_t base = pe.Rva2Off(pe.directories[2].first);
    const std::uint64_t size = file.GetSize();
    if (base >= size)
        return out;
    constexpr std::size_t kMaxEntries = 10000;
    // Directories already entered, so that one pointing back to itself or to a parent is not
    // walked again.
    std::set<std::uint64_t> seen;
    // Counts the entries of all directories together; once it passes kMaxEntries, the loops at
    // every depth end.
    std::size_t entries = 0;
    // Types, then names, then languages; a leaf of type 2 or 3 is a bitmap
    // or an icon image.
    std::function<void(std::uint64_t, int, std::uint32_t)> walk = [&](std::uint64_t at, int depth,
                                                                       std::uint32_t type) {
        if (depth > 2 || !seen.insert(at).second)
            return;
        const std::uint8_t* head = file.Read(at, 16);
        if (!head)
            return;
        // Named and numbered entries follow each other in one array, so the two counts are added.
        const std::uint32_t count = (head[12] | (head[13] << 8)) + (head[14] | (head[15] << 8));
        for (std::uint32_t i = 0; i < count && ++entries <= kMaxEntries; ++i) {
            const std::uint8_t* e = file.Read(at + 16 + 8 * std::uint64_t{i}, 8);
            if (!e)
                return;
            const std::uint32_t name = Le32(e), data = Le32(e + 4);
            // The type is read at the top level and handed down from there. A type given by name
            // has its high bit set, so it is neither 2 nor 3 and is skipped.
            const std::uint32_t id = depth == 0 ? name : type;
            if (depth == 0 && id != 2 && id != 3)
                continue;
            // The high bit marks a subdirectory. An entry without it is taken as a leaf at depth 2
            // and ignored above that.
            if (data & 0x80000000u) {
                walk(base + (data & 0x7FFFFFFFu), depth + 1, id);
                continue;
            }
            const std::uint8_t* leaf = depth == 2 ? file.Read(base + data, 8) : nullptr;
            if (!leaf)
                continue;
            const std::uint64_t offset = pe.Rva2Off(Le32(leaf));
            const std::uint32_t length = Le32(leaf + 4);
            if (length && offset < size && length <= size - offset)
                out.push_back({offset, length, id == 3 ? "icon" : "bitmap"});
        }
    };
    walk(base, 0, 0);
    return out;
}

void SubFiles::Compute(ComputeContext& ctx)
{
    Analysis& analysis = ctx.GetAnalysis();
    auto file = analysis.GetFile();
    if (!file)
        throw std::runtime_error("no file");
    bool truncated = false;
    auto carved = CarveFiles(*file, truncated);
    const auto type = analysis.GetOrCreate<FileType>();
    if (const auto pe = PeHeadersFor(type.get(), *file); pe->valid) {
        const auto resources = CarvePeResources(*file, *pe);
        carved.insert(carved.end(), resources.begin(), resources.end());
        // The sort must be stable: an icon stored as a PNG can give two results at one offset, and
        // the carved one, first in the vector, then stays first and wins the m_elements test
        // below.
        std::stable_sort(carved.begin(), carved.end(),
                         [](const CarvedFile& a, const CarvedFile& b) { return a.offset < b.offset; });
    }
    if (truncated)
        analysis.Error(1, "too many embedded files: only the first " + std::to_string(kMaxCarvedFiles) + " are kept",
                       tag, 0);
    auto mapping = analysis.GetMapping();
    for (std::size_t i = 0; i < carved.size(); ++i) {
        const auto& c = carved[i];
        const Address start = mapping ? mapping->Off2Ea(c.offset) : c.offset;
        if (start == kNoAddress || m_elements.count(start))
            continue;
        // Room enough for the longest kind, "bitmap", an underscore and 16 hexadecimal digits: 23
        // characters and the terminator.
        wchar_t name[64];
        std::swprintf(name, sizeof name / sizeof name[0], L"%ls_%llx", ConvertFromUtf8(c.kind).c_str(),
                      static_cast<unsigned long long>(c.offset));
        auto snippet = std::make_shared<FileSnippet>(file, name, c.offset, c.size);
        std::shared_ptr<FileType> type;
        try {
            // Runs the detection on the embedded bytes alone. An exception costs this element, not
            // the whole component.
            type = std::make_shared<FileType>(analysis, snippet);
        } catch (const std::exception& e) {
            analysis.Error(5, std::string("embedded file not recognised: ") + e.what(), tag, start);
            continue;
        }
        m_elements.emplace(start, SubFile(start, c.size, name, snippet, std::move(type)));
        // Stays between 1 and 253: with 128 results, i = 64 gives 1 + 126 = 127.
        if ((i & 63) == 0)
            ctx.Progress(static_cast<std::uint8_t>(1 + 253 * i / carved.size()));
    }
}

} // namespace zefra
