#include "engine/formats/pelite.h"

#include "engine/core/file.h"
#include "engine/core/filetype.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zefra {

namespace {

// Little- or big-endian words read through File::Read; every miss answers
// false and leaves the value 0.
struct Reader {
    const File& file;
    std::uint64_t base;
    bool bigEndian = false;

    bool Bytes(std::uint64_t offset, std::uint64_t n, const std::uint8_t*& p) const
    {
        if (offset > ~std::uint64_t{0} - base)
            return false;
        p = file.Read(base + offset, n);
        return p != nullptr;
    }
    template <class T>
    bool Get(std::uint64_t offset, T& value) const
    {
        value = 0;
        const std::uint8_t* p = nullptr;
        if (!Bytes(offset, sizeof(T), p))
            return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t shift = bigEndian ? (sizeof(T) - 1 - i) : i;
            v |= static_cast<std::uint64_t>(p[i]) << (8 * shift);
        }
        value = static_cast<T>(v);
        return true;
    }
};

// The addresses each section holds (its span) and the headers' memory,
// from the sections read.
void LayOut(PeLite& pe)
{
    // A span ends at the next higher start of any section: the starts sorted
    // once, so that 65,535 sections cost a search each, not a pass each.
    std::vector<std::uint32_t> starts;
    starts.reserve(pe.sections.size());
    for (const auto& s : pe.sections)
        starts.push_back(s.virtualAddress);
    std::sort(starts.begin(), starts.end());
    for (auto& s : pe.sections) {
        s.span = std::max(s.virtualSize, s.rawSize);
        if (const auto next = std::upper_bound(starts.begin(), starts.end(), s.virtualAddress); next != starts.end())
            s.span = std::min<std::uint64_t>(s.span, *next - s.virtualAddress);
    }
    // The header's memory. A section at address 0 is none of its own (some
    // packers give one) and does not end it.
    const std::uint64_t table = pe.optionalOffset + pe.optionalSize;
    const std::uint64_t alignment = pe.Alignment();
    auto rounded = [alignment](std::uint64_t n) { return (n + alignment - 1) / alignment * alignment; };
    const std::uint64_t headers = std::max<std::uint64_t>(pe.sizeOfHeaders, table + 40ull * pe.sections.size());
    if (pe.sections.empty()) {
        // Without sections the loader maps the file as a whole: SizeOfImage
        // bytes, or the whole file where SizeOfImage (or SizeOfHeaders) ends
        // before the code and data that follow the headers, in whole pages
        // (an import address table may lie past the file's end in the last
        // one, zero until the loader fills it).
        constexpr std::uint64_t kPage = 0x1000;
        const std::uint64_t unit = std::max<std::uint64_t>(alignment, kPage);
        const std::uint64_t image = std::max({std::uint64_t{pe.sizeOfImage}, headers, pe.fileBytes});
        pe.headerSpan = (image + unit - 1) / unit * unit;
        pe.headerFileBytes = pe.headerSpan;
    } else {
        pe.headerSpan = rounded(headers);
        std::uint64_t firstBytes = pe.headerSpan;
        for (const auto& s : pe.sections) {
            if (s.virtualAddress)
                pe.headerSpan = std::min<std::uint64_t>(pe.headerSpan, s.virtualAddress);
            if (s.rawSize)
                firstBytes = std::min(firstBytes, pe.RawStart(s));
        }
        pe.headerFileBytes = std::max(headers, std::min(pe.headerSpan, firstBytes));
    }
}

} // namespace

PeLite ReadPe(const File& file, std::uint64_t base, std::size_t maxSections)
{
    PeLite pe;
    Reader r{file, base};
    pe.fileBytes = file.GetSize() > base ? file.GetSize() - base : 0;
    std::uint16_t mz = 0;
    if (!r.Get(0, mz) || mz != 0x5A4D)
        return pe;
    if (!r.Get(0x3C, pe.peOffset) || pe.peOffset > (1u << 28))
        return pe;
    std::uint32_t signature = 0;
    if (!r.Get(pe.peOffset, signature) || signature != 0x00004550)
        return pe;
    const std::uint64_t coff = pe.peOffset + 4;
    if (!r.Get(coff, pe.machine) || !r.Get(coff + 2, pe.sectionCount) || !r.Get(coff + 4, pe.timestamp) ||
        !r.Get(coff + 16, pe.optionalSize) || !r.Get(coff + 18, pe.characteristics))
        return pe;
    pe.optionalOffset = coff + 20;
    const std::uint64_t opt = pe.optionalOffset;
    if (!r.Get(opt, pe.magic) || (pe.magic != 0x10b && pe.magic != 0x20b))
        return pe;
    r.Get(opt + 16, pe.entryRva);
    if (pe.Is64()) {
        r.Get(opt + 24, pe.imageBase);
    } else {
        std::uint32_t base32 = 0;
        r.Get(opt + 28, base32);
        pe.imageBase = base32;
    }
    r.Get(opt + 32, pe.sectionAlignment);
    r.Get(opt + 36, pe.fileAlignment);
    r.Get(opt + 56, pe.sizeOfImage);
    r.Get(opt + 60, pe.sizeOfHeaders);
    pe.checksumOffset = opt + 64;
    r.Get(opt + 64, pe.checksum);
    const std::uint64_t countAt = pe.Is64() ? opt + 108 : opt + 92;
    r.Get(countAt, pe.directoryCount);
    pe.directoryOffset = countAt + 4;
    const std::uint32_t readable = std::min<std::uint32_t>(pe.directoryCount, 16);
    // NumberOfRvaAndSizes alone says how many there are: the loader reads
    // them past a smaller SizeOfOptionalHeader too (which only says where
    // the section table starts).
    for (std::uint32_t i = 0; i < readable; ++i) {
        const std::uint64_t at = pe.directoryOffset + 8ull * i;
        std::uint32_t rva = 0, size = 0;
        if (!r.Get(at, rva) || !r.Get(at + 4, size))
            break;
        pe.directories.emplace_back(rva, size);
    }
    const std::uint64_t table = opt + pe.optionalSize;
    const std::size_t count = std::min<std::size_t>(pe.sectionCount, maxSections);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = table + 40ull * i;
        const std::uint8_t* name = nullptr;
        if (!r.Bytes(at, 40, name))
            break;
        PeSection s;
        s.name.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 8));
        r.Get(at + 8, s.virtualSize);
        r.Get(at + 12, s.virtualAddress);
        r.Get(at + 16, s.rawSize);
        r.Get(at + 20, s.rawOffset);
        r.Get(at + 36, s.characteristics);
        s.headerOffset = base + at;
        pe.sections.push_back(std::move(s));
    }
    // Names longer than eight characters are "/<offset>" into the string
    // table that follows the COFF symbol table (the GNU linker's ".debug_*").
    std::uint32_t symbols = 0, symbolCount = 0, stringsSize = 0;
    if (r.Get(coff + 8, symbols) && symbols && r.Get(coff + 12, symbolCount)) {
        const std::uint64_t strings = symbols + 18ull * symbolCount;
        if (r.Get(strings, stringsSize) && stringsSize > 4) {
            for (auto& s : pe.sections) {
                if (s.name.size() < 2 || s.name[0] != '/' ||
                    !std::all_of(s.name.begin() + 1, s.name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    continue;
                const std::uint64_t at = std::stoull(s.name.substr(1));
                if (at < 4 || at >= stringsSize)
                    continue;
                std::string text = file.ReadCopy(base + strings + at, std::min<std::uint64_t>(stringsSize - at, 256));
                if (const auto nul = text.find('\0'); nul != std::string::npos)
                    text.resize(nul);
                if (!text.empty())
                    s.name = std::move(text);
            }
        }
    }
    LayOut(pe);
    pe.valid = true;
    return pe;
}

std::uint32_t PeLite::Alignment() const
{
    if (sectionAlignment == 0 || sectionAlignment > 0x10000000 || (sectionAlignment & (sectionAlignment - 1)))
        return 0x1000;
    return sectionAlignment;
}

std::uint64_t PeLite::Rva2Off(std::uint32_t rva) const
{
    for (const auto& s : sections) {
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.span) {
            const std::uint32_t delta = rva - s.virtualAddress;
            if (delta >= s.rawSize)
                return ~std::uint64_t{0}; // zero-filled memory, no file bytes
            return RawStart(s) + delta;
        }
    }
    if (rva < headerFileBytes)
        return rva;
    return ~std::uint64_t{0};
}

std::uint64_t PeLite::RawEnd() const
{
    std::uint64_t end = sizeOfHeaders;
    for (const auto& s : sections)
        if (s.rawSize)
            end = std::max(end, RawStart(s) + s.rawSize);
    return end;
}

std::uint32_t PeImportNameTable(const File& file, const PeLite& pe, std::uint32_t originalFirstThunk,
                                std::uint32_t firstThunk)
{
    if (!originalFirstThunk)
        return firstThunk;
    const unsigned width = pe.Is64() ? 8 : 4;
    const std::uint64_t at = pe.Rva2Off(originalFirstThunk);
    const std::uint8_t* thunk = at == ~std::uint64_t{0} ? nullptr : file.Read(at, width);
    if (!thunk || std::all_of(thunk, thunk + width, [](std::uint8_t b) { return b == 0; }))
        return firstThunk;
    return originalFirstThunk;
}

std::uint32_t PeChecksum(const File& file, std::uint64_t checksumOffset)
{
    const std::uint64_t size = file.GetSize();
    const std::uint8_t* p = file.Read(0, size);
    if (!p)
        return 0;
    // 16-bit little-endian words with end-around carry, the checksum field
    // itself skipped, plus the file size. Folding the carries once at the
    // end gives what folding them after every word gives (the same value
    // modulo 0xFFFF, and zero only when every word is), so the words are
    // summed four at a time in two 32-bit lanes, each emptied into the
    // total before it can overflow.
    constexpr std::uint64_t kLanes = 0x0000FFFF0000FFFFull;
    constexpr std::uint64_t kBlock = 8 * 16384; // 16384 additions of at most 2 * 0xFFFF a lane
    std::uint64_t total = 0;
    std::uint64_t i = 0;
    while (size - i >= 8) {
        const std::uint64_t end = i + std::min<std::uint64_t>(kBlock, (size - i) & ~std::uint64_t{7});
        std::uint64_t lanes = 0;
        for (; i < end; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, p + i, 8);
            if constexpr (std::endian::native == std::endian::big)
                x = __builtin_bswap64(x);
            lanes += (x & kLanes) + ((x >> 16) & kLanes);
        }
        total += (lanes & 0xFFFFFFFFu) + (lanes >> 32);
    }
    for (; i < size; i += 2)
        total += p[i] | (i + 1 < size ? p[i + 1] << 8 : 0);
    // The field's two words, where the words begin at it.
    for (const std::uint64_t skipped : {checksumOffset, checksumOffset + 2})
        if (skipped % 2 == 0 && skipped < size)
            total -= p[skipped] | (skipped + 1 < size ? p[skipped + 1] << 8 : 0);
    while (total >> 16)
        total = (total & 0xFFFF) + (total >> 16);
    return static_cast<std::uint32_t>(total + size);
}

// ---- ELF ------------------------------------------------------------------------

ElfLite ReadElf(const File& file, std::uint64_t base, ElfReadLimits limits)
{
    ElfLite elf;
    Reader r{file, base};
    const std::uint8_t* ident = nullptr;
    if (!r.Bytes(0, 16, ident) || ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
        return elf;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
        return elf;
    elf.is64 = ident[4] == 2;
    elf.bigEndian = ident[5] == 2;
    r.bigEndian = elf.bigEndian;
    r.Get(16, elf.type);
    r.Get(18, elf.machine);
    bool ok;
    if (elf.is64) {
        ok = r.Get(24, elf.entry) && r.Get(32, elf.phOffset) && r.Get(40, elf.shOffset) && r.Get(52, elf.headerSize) &&
             r.Get(54, elf.phEntrySize) && r.Get(56, elf.phCount) && r.Get(58, elf.shEntrySize) &&
             r.Get(60, elf.shCount) && r.Get(62, elf.shStringIndex);
    } else {
        std::uint32_t entry = 0, ph = 0, sh = 0;
        ok = r.Get(24, entry) && r.Get(28, ph) && r.Get(32, sh) && r.Get(40, elf.headerSize) &&
             r.Get(42, elf.phEntrySize) && r.Get(44, elf.phCount) && r.Get(46, elf.shEntrySize) &&
             r.Get(48, elf.shCount) && r.Get(50, elf.shStringIndex);
        elf.entry = entry;
        elf.phOffset = ph;
        elf.shOffset = sh;
    }
    if (!ok)
        return elf;
    const std::uint8_t* entryBytes = nullptr;
    const std::uint16_t phWant = elf.is64 ? 56 : 32;
    if (elf.phOffset && elf.phEntrySize >= phWant) {
        for (std::size_t i = 0; i < std::min<std::size_t>(elf.phCount, limits.segments); ++i) {
            const std::uint64_t at = elf.phOffset + static_cast<std::uint64_t>(i) * elf.phEntrySize;
            if (at < elf.phOffset || !r.Bytes(at, elf.phEntrySize, entryBytes))
                break;
            ElfSegment s;
            if (elf.is64) {
                r.Get(at, s.type), r.Get(at + 4, s.flags), r.Get(at + 8, s.offset), r.Get(at + 16, s.vaddr);
                r.Get(at + 32, s.fileSize), r.Get(at + 40, s.memSize);
            } else {
                std::uint32_t off = 0, va = 0, fs = 0, ms = 0;
                r.Get(at, s.type), r.Get(at + 4, off), r.Get(at + 8, va), r.Get(at + 16, fs), r.Get(at + 20, ms);
                r.Get(at + 24, s.flags);
                s.offset = off, s.vaddr = va, s.fileSize = fs, s.memSize = ms;
            }
            elf.segments.push_back(s);
        }
    }
    const std::uint16_t shWant = elf.is64 ? 64 : 40;
    elf.sectionCount = elf.shCount;
    elf.sectionNameIndex = elf.shStringIndex;
    if (elf.shOffset && elf.shEntrySize >= shWant && r.Bytes(elf.shOffset, elf.shEntrySize, entryBytes)) {
        // Section 0 holds the real count and index when the header's fields
        // cannot.
        if (elf.shCount == 0) {
            if (elf.is64) {
                r.Get(elf.shOffset + 32, elf.sectionCount);
            } else {
                std::uint32_t count = 0;
                r.Get(elf.shOffset + 20, count);
                elf.sectionCount = count;
            }
        }
        if (elf.shStringIndex == 0xFFFF)
            r.Get(elf.shOffset + (elf.is64 ? 40 : 24), elf.sectionNameIndex);
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(elf.sectionCount, limits.sections); ++i) {
            const std::uint64_t at = elf.shOffset + i * elf.shEntrySize;
            if (at < elf.shOffset || !r.Bytes(at, elf.shEntrySize, entryBytes))
                break;
            ElfSection s;
            r.Get(at, s.name), r.Get(at + 4, s.type);
            if (elf.is64) {
                r.Get(at + 8, s.flags), r.Get(at + 16, s.addr), r.Get(at + 24, s.offset), r.Get(at + 32, s.size);
                r.Get(at + 40, s.link), r.Get(at + 44, s.info), r.Get(at + 48, s.addralign), r.Get(at + 56, s.entsize);
            } else {
                std::uint32_t flags = 0, addr = 0, off = 0, size = 0, align = 0, entsize = 0;
                r.Get(at + 8, flags), r.Get(at + 12, addr), r.Get(at + 16, off), r.Get(at + 20, size);
                r.Get(at + 24, s.link), r.Get(at + 28, s.info), r.Get(at + 32, align), r.Get(at + 36, entsize);
                s.flags = flags, s.addr = addr, s.offset = off, s.size = size, s.addralign = align;
                s.entsize = entsize;
            }
            elf.sections.push_back(std::move(s));
        }
        if (elf.sectionNameIndex < elf.sections.size()) {
            const ElfSection names = elf.sections[elf.sectionNameIndex];
            for (auto& s : elf.sections) {
                const std::uint64_t at = names.offset + s.name;
                if (at < names.offset || at >= names.offset + names.size || at > ~std::uint64_t{0} - base)
                    continue;
                std::string text = file.ReadCopy(base + at, 256);
                if (const auto nul = text.find('\0'); nul != std::string::npos)
                    text.resize(nul);
                s.nameText = std::move(text);
            }
        }
    }
    elf.valid = true;
    return elf;
}

std::vector<std::uint64_t> ElfObjectLayout(const ElfLite& elf)
{
    std::vector<std::uint64_t> out(elf.sections.size(), kNotPlaced);
    // Bounded so that no address wraps: a forged size or alignment ends the
    // layout instead.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 48;
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < elf.sections.size(); ++i) {
        const ElfSection& s = elf.sections[i];
        if (!s.IsAllocated() || s.size == 0 || s.IsThreadLocalWithoutBytes())
            continue;
        std::uint64_t align = 16;
        if (s.addralign > align && (s.addralign & (s.addralign - 1)) == 0)
            align = std::min<std::uint64_t>(s.addralign, 1u << 20);
        const std::uint64_t at = (next + align - 1) & ~(align - 1);
        if (at >= kLimit || s.size >= kLimit - at)
            break;
        out[i] = at;
        next = at + s.size;
    }
    return out;
}

std::uint64_t ElfLite::Extent() const
{
    auto end = [](std::uint64_t a, std::uint64_t b) { return a + b < a ? ~std::uint64_t{0} : a + b; };
    std::uint64_t extent = headerSize;
    extent = std::max(extent, end(phOffset, static_cast<std::uint64_t>(phCount) * phEntrySize));
    extent = std::max(extent, end(shOffset, static_cast<std::uint64_t>(shCount) * shEntrySize));
    for (const auto& s : segments)
        extent = std::max(extent, end(s.offset, s.fileSize));
    for (const auto& s : sections)
        if (s.type != 8) // SHT_NOBITS has no file bytes
            extent = std::max(extent, end(s.offset, s.size));
    return extent;
}

// ---- Headers published with the file type ------------------------------------------

namespace {

class PublishedHeaders final : public ParsedHeaders {
public:
    std::shared_ptr<const PeLite> pe;
    std::shared_ptr<const ElfLite> elf;       // with the default limits
    std::shared_ptr<const ElfLite> elfParsed; // with kParsedElfLimits (elf itself when they read the same)
};

const PublishedHeaders* Published(const FileType& type)
{
    return dynamic_cast<const PublishedHeaders*>(type.GetParsedHeaders().get());
}

// The published headers of `file`: null unless `type` is its type.
const PublishedHeaders* PublishedFor(const FileType* type, const File& file)
{
    return type && type->GetFile().get() == &file ? Published(*type) : nullptr;
}

std::shared_ptr<const ElfLite> PublishedElf(const PublishedHeaders* headers, ElfReadLimits limits)
{
    if (!headers)
        return nullptr;
    if (limits == ElfReadLimits{})
        return headers->elf;
    if (limits == kParsedElfLimits)
        return headers->elfParsed;
    return nullptr;
}

// What ReadPe gives with fewer sections: the first ones of a read with more
// (the sections it reads are a prefix of the table), laid out again since
// the spans and the headers' memory depend on them all.
PeLite CutSections(const PeLite& pe, std::size_t maxSections)
{
    PeLite cut = pe;
    cut.sections.resize(std::min(cut.sections.size(), maxSections));
    LayOut(cut);
    return cut;
}

// What ReadElf gives with lower limits, from a read with higher ones.
ElfLite CutTables(const ElfLite& elf, ElfReadLimits limits)
{
    ElfLite cut = elf;
    if (cut.segments.size() > limits.segments)
        cut.segments.resize(limits.segments);
    if (cut.sections.size() > limits.sections) {
        cut.sections.resize(limits.sections);
        // ReadElf names the sections only when it read the name table.
        if (cut.sectionNameIndex >= cut.sections.size())
            for (auto& s : cut.sections)
                s.nameText.clear();
    }
    return cut;
}

} // namespace

std::shared_ptr<const ParsedHeaders> PublishPeHeaders(std::shared_ptr<const PeLite> parsed)
{
    auto headers = std::make_shared<PublishedHeaders>();
    if (parsed->sections.size() > PeLite::kMaxSections)
        headers->pe = std::make_shared<const PeLite>(CutSections(*parsed, PeLite::kMaxSections));
    else
        headers->pe = std::move(parsed);
    return headers;
}

std::shared_ptr<const ParsedHeaders> PublishElfHeaders(std::shared_ptr<const ElfLite> parsed)
{
    auto headers = std::make_shared<PublishedHeaders>();
    const ElfReadLimits limits;
    if (parsed->segments.size() > limits.segments || parsed->sections.size() > limits.sections)
        headers->elf = std::make_shared<const ElfLite>(CutTables(*parsed, limits));
    else
        headers->elf = parsed;
    headers->elfParsed = std::move(parsed);
    return headers;
}

const PeLite* PeHeadersOf(const FileType& type)
{
    const PublishedHeaders* headers = Published(type);
    return headers ? headers->pe.get() : nullptr;
}

const ElfLite* ElfHeadersOf(const FileType& type, ElfReadLimits limits)
{
    return PublishedElf(Published(type), limits).get();
}

std::shared_ptr<const PeLite> PeHeadersFor(const FileType* type, const File& file)
{
    if (const PublishedHeaders* headers = PublishedFor(type, file); headers && headers->pe)
        return headers->pe;
    return std::make_shared<const PeLite>(ReadPe(file));
}

std::shared_ptr<const ElfLite> ElfHeadersFor(const FileType* type, const File& file, ElfReadLimits limits)
{
    if (auto elf = PublishedElf(PublishedFor(type, file), limits))
        return elf;
    return std::make_shared<const ElfLite>(ReadElf(file, 0, limits));
}

} // namespace zefra
