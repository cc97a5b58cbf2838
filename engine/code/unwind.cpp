// Function ranges from the unwinding data (unwind.h): the DWARF call-frame
// records of .eh_frame and the x64 PE function table.
#include "engine/code/unwind.h"

#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/formats/pelite.h"

#include <algorithm>
#include <map>
#include <optional>

namespace zefra {

namespace {

// Counts .eh_frame records of either sort as well as x64 table entries, so a damaged or huge table
// ends after 4,194,304 of them.
constexpr std::size_t kMaxRecords = std::size_t{1} << 22;
// ELF only: a section larger than this is passed over, while a size derived from a segment is cut
// down to it.
constexpr std::uint64_t kMaxSectionBytes = std::uint64_t{1} << 30;

// Bounded reads over a byte span; every read past the end fails.
class Cursor {
public:
    Cursor(const std::uint8_t* bytes, std::size_t size, bool bigEndian)
        : m_bytes(bytes), m_size(size), m_be(bigEndian) {}

    std::size_t Pos() const { return m_pos; }
    // A position equal to the size is allowed, since it is the end of the data. Seeking does not
    // revive a cursor that has already failed.
    void Seek(std::size_t pos) { m_pos = pos; m_ok = m_ok && pos <= m_size; }
    bool Ok() const { return m_ok; }

    // Assembles the value byte by byte, so neither alignment nor the host's byte order matters.
    // The bytes 12 34 give 0x3412 in little-endian order and 0x1234 in big-endian order.
    std::uint64_t Unsigned(unsigned width)
    {
        // m_ok is tested first because it guarantees m_pos <= m_size; without that the subtraction
        // could wrap and let a bad read through.
        if (!m_ok || width > m_size - m_pos) {
            m_ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v |= std::uint64_t{m_bytes[m_pos + (m_be ? width - 1 - i : i)]} << (8 * i);
        m_pos += width;
        return v;
    }
    // Sign-extends by flipping the sign bit and subtracting it again: for width 2, 0xFFFE becomes
    // 0x7FFE, and less 0x8000 that is -2. Eight bytes already fill the result and need no
    // extension.
    std::int64_t Signed(unsigned width)
    {
        const std::uint64_t v = Unsigned(width);
        if (width >= 8)
            return static_cast<std::int64_t>(v);
        const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
        return static_cast<std::int64_t>((v ^ sign) - sign);
    }
    // Seven bits per byte, lowest group first, the high bit saying that another byte follows: 0x80
    // 0x01 gives 0 + (1 << 7) = 128.
    std::uint64_t Uleb()
    {
        std::uint64_t v = 0;
        for (unsigned shift = 0; m_ok; shift += 7) {
            // The tenth byte is read at shift 63; an eleventh would shift by 70, which is
            // undefined for 64 bits, so it fails the cursor instead.
            if (m_pos >= m_size || shift > 63) {
                m_ok = false;
                return 0;
            }
            const std::uint8_t b = m_bytes[m_pos++];
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80))
                break;
        }
        return v;
    }
    std::int64_t Sleb()
    {
        std::uint64_t v = 0;
        unsigned shift = 0;
        std::uint8_t b = 0;
        do {
            if (m_pos >= m_size || shift > 63) {
                m_ok = false;
                return 0;
            }
            b = m_bytes[m_pos++];
            v |= std::uint64_t{b & 0x7Fu} << shift;
            shift += 7;
        } while (b & 0x80);
        // Bit 0x40 of the last byte is the sign, copied into all higher bits: the single byte 0x7C
        // becomes -4. After ten bytes shift is 70, no bits are left to fill and the shift itself
        // would be undefined.
        if (shift < 64 && (b & 0x40))
            v |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(v);
    }
    // Takes at most 64 characters before the terminating zero. A longer or unterminated string
    // fails the cursor, and the part returned then must not be relied on.
    std::string CString()
    {
        std::string s;
        while (m_ok && m_pos < m_size && m_bytes[m_pos] && s.size() < 64)
            s.push_back(static_cast<char>(m_bytes[m_pos++]));
        if (m_pos >= m_size || m_bytes[m_pos]) {
            m_ok = false;
            return s;
        }
        ++m_pos;
        return s;
    }

private:
    const std::uint8_t* m_bytes;
    std::size_t m_size;
    bool m_be;
    // Stays at or below m_size as long as m_ok holds; the unsigned subtractions in the reads
    // depend on it.
    std::size_t m_pos = 0;
    // Once false it stays false, and numeric reads then return 0. Callers can therefore make a run
    // of reads and test Ok() once at the end.
    bool m_ok = true;
};

constexpr std::uint8_t kOmit = 0xFF;

// A pointer in one of the DWARF exception-header encodings, read at the
// cursor whose position answers the virtual address `fieldVa`. Only the
// absolute and pc-relative applications are understood.
std::optional<std::uint64_t> ReadEncoded(Cursor& c, std::uint8_t encoding, std::uint64_t fieldVa, bool is64,
                                         bool applyRelative = true)
{
    std::uint64_t v = 0;
    // The low four bits choose how the value is stored, the next three what it is relative to, and
    // the top bit marks indirection. Encoding 0x1B is a signed four-byte offset from the field:
    // -0x100 stored at 0x401000 gives 0x400F00.
    switch (encoding & 0x0F) {
    case 0x00: v = c.Unsigned(is64 ? 8 : 4); break;
    case 0x01: v = c.Uleb(); break;
    case 0x02: v = c.Unsigned(2); break;
    case 0x03: v = c.Unsigned(4); break;
    case 0x04: v = c.Unsigned(8); break;
    case 0x09: v = static_cast<std::uint64_t>(c.Sleb()); break;
    case 0x0A: v = static_cast<std::uint64_t>(c.Signed(2)); break;
    case 0x0B: v = static_cast<std::uint64_t>(c.Signed(4)); break;
    case 0x0C: v = static_cast<std::uint64_t>(c.Signed(8)); break;
    default: return std::nullopt;
    }
    if (!c.Ok())
        return std::nullopt;
    // Without applyRelative the upper bits are ignored. That suits lengths, which are relative to
    // nothing, and pointers read just to move the cursor past them.
    if (applyRelative) {
        switch (encoding & 0x70) {
        case 0x00: break;
        case 0x10: v += fieldVa; break;
        default: return std::nullopt; // text-, data- and function-relative: not for function starts
        }
        if (encoding & 0x80)
            return std::nullopt; // indirect: a pointer to the address
    }
    // Signed forms were extended to 64 bits and a sum may carry beyond 32, so a 32-bit address is
    // reduced to its own width.
    return is64 ? v : v & 0xFFFFFFFFull;
}

struct Cie {
    bool usable = false;
    std::uint8_t fdeEncoding = 0; // absptr
    bool augmented = false;       // 'z': FDEs carry an augmentation length
};

// Expects the cursor just behind the CIE's ID field. It is taken by value, so the caller's
// position does not move. Every early return leaves usable false, which makes ReadEhFrame skip the
// entries that refer to this record.
Cie ReadCie(Cursor c, std::size_t end, std::uint64_t sectionVa, bool is64)
{
    Cie cie;
    const unsigned version = static_cast<unsigned>(c.Unsigned(1));
    if (version != 1 && version != 3 && version != 4)
        return cie;
    const std::string augmentation = c.CString();
    if (version == 4) {
        c.Unsigned(1); // address size
        c.Unsigned(1); // segment selector size
    }
    if (augmentation.find("eh") != std::string::npos)
        c.Unsigned(is64 ? 8 : 4); // the GNU "eh" data of old compilers
    // These values are not used, but their lengths vary, so they must be decoded to find where the
    // augmentation data starts.
    c.Uleb();                     // code alignment
    c.Sleb();                     // data alignment
    if (version == 1)
        c.Unsigned(1);
    else
        c.Uleb(); // return address register
    if (!augmentation.empty() && augmentation[0] == 'z') {
        cie.augmented = true;
        const std::uint64_t length = c.Uleb();
        // The length comes from the file and may be enormous; capping it at end keeps the sum from
        // wrapping.
        const std::size_t dataEnd = c.Pos() + static_cast<std::size_t>(std::min<std::uint64_t>(length, end));
        // The data items follow in the order of their letters, so each one must be consumed
        // exactly, even when its value is not wanted.
        for (std::size_t i = 1; i < augmentation.size() && c.Ok() && c.Pos() <= dataEnd; ++i) {
            switch (augmentation[i]) {
            case 'R': cie.fdeEncoding = static_cast<std::uint8_t>(c.Unsigned(1)); break;
            case 'L': c.Unsigned(1); break;
            case 'P': {
                const auto encoding = static_cast<std::uint8_t>(c.Unsigned(1));
                // Read just to step over the pointer. With relative application on, a common
                // encoding such as 0x9B would be refused for its indirect bit and the whole CIE
                // lost.
                if (!ReadEncoded(c, encoding, sectionVa + c.Pos(), is64, false))
                    return cie;
                break;
            }
            case 'S': case 'B': case 'G': break; // signal frame, pointer authentication, memory tags
            default:
                // An unknown letter: its data cannot be skipped, and the
                // pointer encoding may follow it.
                if (augmentation.find('R', i) != std::string::npos)
                    return cie;
                // No 'R' remains, so the pointer encoding is already known or stays absolute; the
                // loop ends and the CIE can still be usable.
                i = augmentation.size();
                break;
            }
        }
    } else if (!augmentation.empty() && augmentation != "eh") {
        return cie; // unknown augmentation without a length: nothing after it can be read
    }
    cie.usable = c.Ok() && c.Pos() <= end;
    return cie;
}

} // namespace

std::vector<UnwindRange> ReadEhFrame(const std::uint8_t* bytes, std::size_t size, std::uint64_t va, bool bigEndian,
                                     bool is64)
{
    std::vector<UnwindRange> out;
    if (!bytes)
        return out;
    // Keyed by the offset of the CIE's length field. Unusable CIEs are stored too, so many entries
    // sharing a bad one do not parse it again.
    std::map<std::size_t, Cie> cies;
    Cursor c(bytes, size, bigEndian);
    for (std::size_t records = 0; records < kMaxRecords && c.Ok() && c.Pos() + 4 <= size; ++records) {
        std::uint64_t length = c.Unsigned(4);
        if (length == 0)
            break; // terminator
        bool dwarf64 = false;
        // This value announces the 64-bit format: the real length follows in eight bytes, and the
        // ID field is eight bytes wide as well.
        if (length == 0xFFFFFFFFu) {
            length = c.Unsigned(8);
            dwarf64 = true;
        }
        const std::size_t idPos = c.Pos();
        // The length is the only way to the next record, so once it is bad the walk ends with the
        // ranges found so far.
        if (!c.Ok() || length > size - idPos)
            break;
        const std::size_t end = idPos + static_cast<std::size_t>(length);
        const std::uint64_t id = c.Unsigned(dwarf64 ? 8 : 4);
        // An ID of 0 marks a CIE, which is read when an entry first refers to it. The upper bound
        // keeps the subtraction from wrapping. With the field at 0x1C and an ID of 0x1C, the CIE
        // starts at offset 0.
        if (id != 0 && id <= idPos) {
            // A frame description entry; its CIE lies `id` bytes before the field.
            const std::size_t ciePos = idPos - static_cast<std::size_t>(id);
            auto found = cies.find(ciePos);
            if (found == cies.end()) {
                Cursor at(bytes, size, bigEndian);
                at.Seek(ciePos);
                std::uint64_t cieLength = at.Unsigned(4);
                bool cie64 = false;
                if (cieLength == 0xFFFFFFFFu) {
                    cieLength = at.Unsigned(8);
                    cie64 = true;
                }
                Cie cie;
                const std::size_t cieBody = at.Pos();
                // The target must itself carry the ID 0, or it is no CIE. This read also moves the
                // cursor to the version byte, where ReadCie begins.
                if (at.Ok() && cieLength <= size - cieBody && at.Unsigned(cie64 ? 8 : 4) == 0)
                    cie = ReadCie(at, cieBody + static_cast<std::size_t>(cieLength), va, is64);
                found = cies.emplace(ciePos, cie).first;
            }
            const Cie& cie = found->second;
            if (cie.usable && (cie.fdeEncoding & 0x0F) != 0x0F && cie.fdeEncoding != kOmit) {
                const auto begin = ReadEncoded(c, cie.fdeEncoding, va + c.Pos(), is64);
                // The length shares the storage form of the start address but is a plain count, so
                // the relative bits are removed.
                const auto range = ReadEncoded(c, cie.fdeEncoding & 0x0F, 0, is64, false);
                if (begin && range && c.Pos() <= end) {
                    const std::uint64_t limit = is64 ? ~std::uint64_t{0} : 0xFFFFFFFFull;
                    // Tests the last byte, not the exclusive end, so a range may reach the top of
                    // the address space. In 32 bits, 0xFFFFF000 with length 0x1000 passes and with
                    // 0x1001 is dropped. The first comparison keeps the sum in the second from
                    // wrapping.
                    if (*range > 0 && *begin <= limit - *range + 1 && *begin + *range - 1 <= limit)
                        out.push_back({*begin, *begin + *range, false});
                }
            }
        }
        // Goes to the next record however much of this one was read, which also skips augmentation
        // data and call-frame instructions.
        c.Seek(end);
    }
    std::sort(out.begin(), out.end(), [](const UnwindRange& a, const UnwindRange& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Sorting has put equal ranges side by side. Ranges with the same start but different ends are
    // both kept.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const UnwindRange& a, const UnwindRange& b) { return a.start == b.start && a.end == b.end; }),
              out.end());
    return out;
}

namespace {

std::vector<UnwindRange> ElfRanges(const FileType& type, const File& file)
{
    const std::shared_ptr<const ElfLite> headers = ElfHeadersFor(&type, file);
    const ElfLite& elf = *headers;
    if (!elf.valid || elf.type == 1)
        return {};
    for (const ElfSection& s : elf.sections) {
        // Type 8 sections occupy no bytes in the file. The offset is compared with the file size
        // before the subtraction, which would otherwise wrap.
        if (s.nameText != ".eh_frame" || s.type == 8 || s.size == 0 || s.size > kMaxSectionBytes ||
            s.offset > file.GetSize() || s.size > file.GetSize() - s.offset)
            continue;
        const std::uint8_t* bytes = file.Read(s.offset, s.size);
        return ReadEhFrame(bytes, static_cast<std::size_t>(s.size), s.addr, elf.bigEndian, elf.is64);
    }
    // No section headers: the segment of the frame header points at the
    // records, which run up to the end of the loadable segment holding them.
    for (const ElfSegment& hdr : elf.segments) {
        if (hdr.type != 0x6474e550 || hdr.fileSize < 8 || hdr.offset > file.GetSize() ||
            hdr.fileSize > file.GetSize() - hdr.offset)
            continue;
        const std::uint8_t* h = file.Read(hdr.offset, 8);
        if (!h || h[0] != 1)
            continue;
        Cursor c(h, 8, elf.bigEndian);
        c.Seek(4);
        // The pointer to the records sits four bytes into the header, and byte 1 gives its
        // encoding. With the header at 0x2000, encoding 0x1B and a stored 0x3C, the records start
        // at 0x2004 + 0x3C = 0x2040.
        const auto frame = ReadEncoded(c, h[1], hdr.vaddr + 4, elf.is64);
        if (!frame)
            continue;
        for (const ElfSegment& load : elf.segments) {
            if (load.type != 1 || *frame < load.vaddr || *frame - load.vaddr >= load.fileSize)
                continue;
            // Turns the address into a file offset: for 0x2040 in a segment at address 0x2000,
            // offset 0x1000 and file size 0x800, the offset is 0x1040 and 0x7C0 bytes remain. That
            // may include data after the records; the zero terminator stops the walk before it.
            const std::uint64_t offset = load.offset + (*frame - load.vaddr);
            const std::uint64_t size = std::min(load.fileSize - (*frame - load.vaddr), kMaxSectionBytes);
            if (offset > file.GetSize() || size > file.GetSize() - offset)
                continue;
            return ReadEhFrame(file.Read(offset, size), static_cast<std::size_t>(size), *frame, elf.bigEndian,
                               elf.is64);
        }
    }
    return {};
}

std::vector<UnwindRange> PeRanges(const FileType& type, const File& file)
{
    std::vector<UnwindRange> out;
    const std::uint64_t imageBase = type.GetImageBase();
    const std::shared_ptr<const PeLite> headers = PeHeadersFor(&type, file);
    const PeLite& pe = *headers;
    if (!pe.valid || !pe.Is64() || pe.machine != 0x8664 || pe.directories.size() <= 3)
        return out;
    // Directory 3 is the exception directory, an array of 12-byte entries: start, end and unwind
    // information, each a 32-bit address relative to the image base.
    const auto [rva, size] = pe.directories[3];
    const std::uint64_t count = std::min<std::uint64_t>(size / 12, kMaxRecords);
    auto u32 = [&](std::uint64_t offset) -> std::optional<std::uint32_t> {
        const std::uint8_t* p = offset == ~std::uint64_t{0} ? nullptr : file.Read(offset, 4);
        if (!p)
            return std::nullopt;
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = std::uint64_t{rva} + 12 * i;
        if (entry > 0xFFFFFFFFull)
            break;
        const std::uint64_t at = pe.Rva2Off(static_cast<std::uint32_t>(entry));
        // An unmapped entry is caught by begin alone: the all-ones offset is refused there,
        // whereas at + 4 and at + 8 wrap round to small offsets.
        const auto begin = u32(at), end = u32(at + 4), unwind = u32(at + 8);
        if (!begin || !end || !unwind)
            break;
        if (*end <= *begin)
            continue;
        // Unwind information whose flags say "chained" describes a part of
        // the function of the record it chains to.
        bool fragment = false;
        const std::uint64_t info = pe.Rva2Off(*unwind & ~1u);
        // The flags are the upper five bits of the first byte: 0x21 >> 3 is 4, chained, while 0x19
        // >> 3 is 3, not chained. If the byte cannot be read, the range is kept as a function of
        // its own.
        if (const std::uint8_t* p = info == ~std::uint64_t{0} ? nullptr : file.Read(info, 1))
            fragment = ((p[0] >> 3) & 0x4) != 0;
        out.push_back({imageBase + *begin, imageBase + *end, fragment});
    }
    std::sort(out.begin(), out.end(), [](const UnwindRange& a, const UnwindRange& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return out;
}

} // namespace

// Chooses the reader by the exact format name. An exception discards the list being built, so the
// result is then empty, not partial.
std::vector<UnwindRange> ReadUnwindRanges(const FileType& type, const File& file)
{
    try {
        const std::string format = type.GetFiletypeName();
        if (format == "ELF")
            return ElfRanges(type, file);
        if (format == "PE")
            return PeRanges(type, file);
    } catch (const std::exception&) {
        // A file that cannot be read further gives no ranges.
    }
    return {};
}

} // namespace zefra
