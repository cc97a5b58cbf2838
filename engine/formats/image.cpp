// Image formats: BMP, bitmaps without their file header ("DIB", also the
// images of icon resources), PNG, JPEG (every segment and scan to the end
// of the image, and what follows it), GIF and ICO.
#include "engine/formats/format.h"

#include <algorithm>
#include <cstring>

namespace zefra {

namespace {

// Builds a fresh description on each call; its fields add up to the 40 bytes that CheckInfoHeader
// demands, so the colour table starts right behind it.
std::shared_ptr<Structure> InfoHeader()
{
    auto h = std::make_shared<Structure>("BITMAPINFOHEADER");
    h->Add("biSize", U32()).Add("biWidth", S32()).Add("biHeight", U32()).Add("biPlanes", U16());
    h->Add("biBitCount", U16());
    h->Add("biCompression", std::make_shared<U32Field>("", std::vector<std::pair<std::string, std::uint32_t>>{
                                                               {"BI_RGB", 0}, {"BI_RLE8", 1}, {"BI_RLE4", 2},
                                                               {"BI_BITFIELDS", 3}, {"BI_JPEG", 4}, {"BI_PNG", 5}}));
    h->Add("biSizeImage", U32()).Add("biXPelsPerMeter", S32()).Add("biYPelsPerMeter", S32());
    h->Add("biClrUsed", U32()).Add("biClrImportant", U32());
    return h;
}

// A sane BITMAPINFOHEADER at the offset: answers the size of its colour
// table, or -1.
long long CheckInfoHeader(const FormatBuilder& b, std::uint64_t at)
{
    // The fit test comes first, so none of the reads below can throw. Any header size other than
    // 40 is refused.
    if (!b.Fits(at, 40) || b.U32At(at) != 40)
        return -1;
    const std::int32_t width = static_cast<std::int32_t>(b.U32At(at + 4));
    const std::int32_t height = static_cast<std::int32_t>(b.U32At(at + 8));
    const std::uint16_t planes = b.U16At(at + 12), bits = b.U16At(at + 14);
    const std::uint32_t compression = b.U32At(at + 16), used = b.U32At(at + 32);
    // These bounds also keep the later size arithmetic small: 65536 pixels of 32 bits are 262144
    // bytes a row, and 65536 such rows are 2^34 bytes, well inside 64 bits. A negative height is
    // valid and means that the rows are stored top-down.
    if (width <= 0 || width > 65536 || height == 0 || height > 65536 || height < -65536 || planes != 1)
        return -1;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return -1;
    if (compression > 5 || used > 65536)
        return -1;
    // A zero count means the full table for up to 8 bits: at 8 bits 256 entries, so 1024 bytes.
    // Above 8 bits it means no table, and the answer 0 is still a valid header.
    std::uint64_t colours = used ? used : (bits <= 8 ? (1u << bits) : 0);
    if (compression == 3)
        colours = 3; // the three masks
    return static_cast<long long>(colours * 4);
}

std::uint64_t RowBytes(std::uint64_t width, unsigned bits)
{
    // Rows are padded to whole 32-bit units: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 =
    // 8 units, so 32 bytes rather than 30.
    return ((width * bits + 31) / 32) * 4;
}

// A bare bitmap has no signature, so unless the type is forced the sizes must bear the header out
// as well. Forcing waives only that last size test; a header that CheckInfoHeader refuses is still
// refused.
bool ParseDib(FormatBuilder& b, bool forced)
{
    const long long palette = CheckInfoHeader(b, 0);
    if (palette < 0)
        return false;
    const std::uint64_t width = b.U32At(4);
    const std::int32_t height = static_cast<std::int32_t>(b.U32At(8));
    const unsigned bits = b.U16At(14);
    // The sign only gives the row order, so -200 counts as 200 rows.
    const std::uint64_t rows = height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(height))
                                          : static_cast<std::uint64_t>(height);
    const std::uint64_t pixels = 40 + static_cast<std::uint64_t>(palette);
    if (pixels > b.GetSize())
        return false;
    const std::uint64_t full = RowBytes(width, bits) * rows;
    const std::uint64_t half = RowBytes(width, bits) * (rows / 2);
    // For a 32x32 icon of 4 bits the header says height 64: the colour table is 64 bytes, half is
    // 16 * 32 = 512 and mask is 4 * 32 = 128. With the header that makes 744 bytes, and only an
    // exact match with the file size counts as an icon.
    const std::uint64_t mask = RowBytes(width, 1) * (rows / 2);
    // An icon's bitmap counts the colour image and its mask in its height.
    const bool icon = b.U32At(16) == 0 && rows % 2 == 0 && pixels + half + mask == b.GetSize();
    // A file longer than its pixels passes; a shorter one passes only when forced.
    if (!forced && !icon && pixels + full > b.GetSize())
        return false;
    b.SetName("DIB");
    b.SetCategory(CATEGORY_IMAGE);
    b.AddStructure(InfoHeader(), 0, L"BITMAPINFOHEADER", "BitmapInfoHeader");
    // This span starts at offset 40 and so includes the colour table. For a plain bitmap it is cut
    // at the end of the file, which matters for a forced, truncated one; the subtraction cannot
    // wrap because the header was found to fit.
    const std::uint64_t data = icon ? static_cast<std::uint64_t>(palette) + half
                                    : std::min(b.GetSize() - 40, static_cast<std::uint64_t>(palette) + full);
    if (data)
        b.AddStructure(std::make_shared<RawField>("", data), 40, L"Image data", "biImageData");
    if (icon && mask)
        b.AddStructure(std::make_shared<RawField>("", mask), 40 + data, L"AND mask", "biAndMask");
    b.AddMetadata("Image", "Width", std::to_string(width));
    b.AddMetadata("Image", "Height", std::to_string(icon ? rows / 2 : rows));
    b.AddMetadata("Image", "Bits per pixel", std::to_string(bits));
    return true;
}

bool ParseBmp(FormatBuilder& b)
{
    // 54 is the 14-byte file header plus the 40-byte info header, and 0x4D42 is "BM" read
    // little-endian. Only the sign of CheckInfoHeader's answer matters here.
    if (b.GetSize() < 54 || b.U16At(0) != 0x4D42 || CheckInfoHeader(b, 14) < 0)
        return false;
    b.SetName("BMP");
    b.SetCategory(CATEGORY_IMAGE);
    auto file = std::make_shared<Structure>("BITMAPFILEHEADER");
    file->Add("bfType", std::make_shared<StringField>(FIELD_STRING, "", 2, false)).Add("bfSize", U32());
    file->Add("bfReserved1", U16()).Add("bfReserved2", U16());
    file->Add("bfOffBits", std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "", nullptr));
    b.AddStructure(file, 0, L"BITMAPFILEHEADER", "BitmapFileHeader");
    b.AddStructure(InfoHeader(), 14, L"BITMAPINFOHEADER", "BitmapInfoHeader");
    const std::uint32_t off = b.U32At(10);
    // The named span runs to the end of the file, so an offset at or past that end gets no name;
    // the file is claimed all the same.
    if (off > 54 && off < b.GetSize())
        b.AddLayout("biImageData", std::make_shared<RawField>("", b.GetSize() - off), off);
    b.AddMetadata("Image", "Width", std::to_string(b.U32At(18)));
    b.AddMetadata("Image", "Height", std::to_string(static_cast<std::int32_t>(b.U32At(22))));
    b.AddMetadata("Image", "Bits per pixel", std::to_string(b.U16At(28)));
    return true;
}

bool ParsePng(FormatBuilder& b)
{
    // 33 bytes hold the 8-byte signature and a complete IHDR chunk (12 + 13). The two constants
    // are the signature as little-endian words, so this test has to run before the switch to
    // big-endian below.
    if (b.GetSize() < 33 || b.U32At(0) != 0x474E5089u || b.U32At(4) != 0x0A1A0A0Du)
        return false;
    b.SetName("PNG");
    b.SetCategory(CATEGORY_IMAGE);
    b.SetBigEndian(true);
    b.AddStructure(std::make_shared<RawField>("", 8), 0, L"PNG signature");
    std::uint64_t at = 8;
    // Each chunk needs at least 12 bytes: length, type and CRC. The loop count caps what a file of
    // tiny chunks can make it build.
    for (int i = 0; i < 10000 && b.Fits(at, 12); ++i) {
        const std::uint32_t length = b.U32At(at);
        const std::string type = b.GetFile().ReadCopy(at + 4, 4);
        // The 64-bit sum keeps a length near 2^32 from wrapping to a small number. On failure the
        // chunks already added stay and the file remains a PNG.
        if (length > b.GetSize() || !b.Fits(at, 12ull + length)) {
            b.Warn("chunk " + type + " runs past the end of the file");
            break;
        }
        auto chunk = std::make_shared<Structure>("PNG_CHUNK");
        chunk->Add("Length", U32(true)).Add("Type", std::make_shared<StringField>(FIELD_STRING, "", 4, false));
        // The data starts 8 bytes into the chunk, behind length and type, which puts the width at
        // 8, the height at 12 and the bit depth at 16.
        if (type == "IHDR" && length >= 13) {
            auto ihdr = std::make_shared<Structure>("IHDR");
            ihdr->Add("Width", U32(true)).Add("Height", U32(true)).Add("BitDepth", U8()).Add("ColorType", U8());
            ihdr->Add("Compression", U8()).Add("Filter", U8()).Add("Interlace", U8());
            chunk->Add("Data", ihdr);
            b.AddMetadata("Image", "Width", std::to_string(b.U32At(at + 8)));
            b.AddMetadata("Image", "Height", std::to_string(b.U32At(at + 12)));
            b.AddMetadata("Image", "Bit depth", std::to_string(b.U8At(at + 16)));
        } else if (length) {
            chunk->Add("Data", std::make_shared<RawField>("", length));
        }
        // The CRC is placed by the stated length, not after the last field, since Data may be
        // missing or, in an overlong IHDR, shorter than the length. For 13 data bytes it sits at
        // 21, and the next chunk starts 25 bytes on.
        chunk->AddAt(8ull + length, "CRC", U32(true));
        b.AddStructure(chunk, at, Widen(type));
        at += 12ull + length;
        if (type == "IEND")
            break;
    }
    return true;
}

// The end of the entropy-coded data that starts at `at`: the next marker,
// which is 0xFF followed by neither 0x00 (a stuffed 0xFF), a restart marker
// (0xD0..0xD7, part of the data) nor another 0xFF (fill before a marker).
// The end of the file when no marker follows.
std::uint64_t EntropyEnd(const FormatBuilder& b, std::uint64_t at)
{
    const std::uint64_t size = b.GetSize();
    const std::uint8_t* bytes = at < size ? b.GetFile().Read(at, size - at) : nullptr;
    if (!bytes)
        return size;
    for (std::uint64_t i = 0; i + 1 < size - at;) {
        // The search leaves out the last byte, so that bytes[i + 1] below stays inside the buffer.
        const void* ff = std::memchr(bytes + i, 0xFF, static_cast<std::size_t>(size - at - i - 1));
        if (!ff)
            break;
        i = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(ff) - bytes);
        const std::uint8_t next = bytes[i + 1];
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7))
            return at + i;
        // After 0xFF 0xFF only one byte is skipped, because the second may itself start the
        // marker. In 12 FF 00 34 FF D9 the stuffed pair at 1 is skipped as two bytes, and the
        // answer is at + 4.
        i += next == 0xFF ? 1 : 2;
    }
    return size;
}

// JPEG: the segments from SOI to EOI. After each start of scan the
// entropy-coded data is walked to the next marker, so that the later scans
// of a progressive file, the tables between them, the end of the image and
// the bytes after it are all seen.
bool ParseJpeg(FormatBuilder& b)
{
    if (b.GetSize() < 4 || b.U8At(0) != 0xFF || b.U8At(1) != 0xD8 || b.U8At(2) != 0xFF)
        return false;
    b.SetName("JPEG");
    b.SetCategory(CATEGORY_IMAGE);
    b.SetBigEndian(true);
    b.AddStructure(U16(true), 0, L"SOI");
    std::uint64_t at = 2;
    // Zero can stand for "no EOI seen", since the earliest possible EOI, at offset 2, gives 4.
    std::uint64_t end = 0; // past EOI
    int scans = 0;
    bool progressive = false;
    // At the top of each turn `at` is where a marker should start. Fill bytes and markers without
    // a length use up turns of the cap too.
    for (int i = 0; i < 100000 && b.Fits(at, 2); ++i) {
        if (b.U8At(at) != 0xFF) {
            b.Warn("no marker at " + HexText(at));
            break;
        }
        const std::uint8_t marker = b.U8At(at + 1);
        if (marker == 0xFF) {
            ++at; // fill byte
            continue;
        }
        if (marker == 0xD9) {
            b.AddStructure(U16(true), at, L"EOI");
            end = at + 2;
            break;
        }
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2; // markers without a length
            continue;
        }
        if (!b.Fits(at + 2, 2))
            break;
        // The length counts its own two bytes but not the marker: a value of 16 means 14 data
        // bytes and a next marker 18 bytes on. A value below 2 would make the subtraction for Data
        // wrap.
        const std::uint16_t length = b.U16At(at + 2);
        if (length < 2 || !b.Fits(at + 2, length)) {
            b.Warn("segment " + HexText(marker) + " at " + HexText(at) + " runs past the end of the file");
            break;
        }
        auto segment = std::make_shared<Structure>("JPEG_SEGMENT");
        segment->Add("Marker", U16(true)).Add("Length", U16(true));
        if (length > 2)
            segment->Add("Data", std::make_shared<RawField>("", length - 2u));
        b.AddStructure(segment, at, marker == 0xDA ? std::wstring(L"SOS") : L"Segment " + Widen(HexText(marker)));
        // These are the start-of-frame markers; 0xC4, 0xC8 and 0xCC lie in the same range but are
        // none. Marker, length and a precision byte take 5 bytes, so the height is at 5 and the
        // width at 7, both covered by a length of 8.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC && length >= 8) {
            b.AddMetadata("Image", "Height", std::to_string(b.U16At(at + 5)));
            b.AddMetadata("Image", "Width", std::to_string(b.U16At(at + 7)));
            progressive = progressive || marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        }
        at += 2ull + length;
        if (marker == 0xDA) {
            ++scans;
            // `at` is already past the SOS header here. EntropyEnd stops on a marker or at the end
            // of the file, so the walk resumes on a marker or ends.
            const std::uint64_t dataEnd = EntropyEnd(b, at);
            if (dataEnd > at)
                b.AddStructure(std::make_shared<RawField>("", dataEnd - at), at, L"Scan data " + std::to_wstring(scans));
            at = dataEnd;
        }
    }
    b.AddMetadata("Image", "Scans", std::to_string(scans));
    if (progressive)
        b.AddMetadata("Image", "Progressive", std::string("yes"));
    if (end == 0) {
        b.Warn("the image has no end marker");
    } else if (end < b.GetSize()) {
        b.AddMetadata("Image", "Trailing data", std::to_string(b.GetSize() - end) + " bytes after the end of the image");
        b.AddStructure(std::make_shared<RawField>("", b.GetSize() - end), end, L"Trailing data");
    }
    return true;
}

// Describes only the first 13 bytes, the signature and the screen descriptor; the colour tables
// and frames behind them are not walked.
bool ParseGif(FormatBuilder& b)
{
    if (b.GetSize() < 13)
        return false;
    const std::string sig = b.GetFile().ReadCopy(0, 6);
    if (sig != "GIF87a" && sig != "GIF89a")
        return false;
    b.SetName("GIF");
    b.SetCategory(CATEGORY_IMAGE);
    auto h = std::make_shared<Structure>("GIF_HEADER");
    h->Add("Signature", std::make_shared<StringField>(FIELD_STRING, "", 6, false)).Add("Width", U16());
    h->Add("Height", U16()).Add("Flags", U8()).Add("BackgroundColor", U8()).Add("AspectRatio", U8());
    b.AddStructure(h, 0, L"GIF header", "GifHeader");
    b.AddMetadata("Image", "Width", std::to_string(b.U16At(6)));
    b.AddMetadata("Image", "Height", std::to_string(b.U16At(8)));
    return true;
}

bool ParseIco(FormatBuilder& b)
{
    // 22 bytes are the 6-byte directory and one 16-byte entry. Type 1 is an icon, 2 a cursor.
    if (b.GetSize() < 22 || b.U16At(0) != 0 || (b.U16At(2) != 1 && b.U16At(2) != 2))
        return false;
    const std::uint16_t count = b.U16At(4);
    if (count == 0 || !b.Fits(6, 16ull * count))
        return false;
    // Every entry's image must lie inside the file.
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint64_t e = 6 + 16ull * i;
        // With so weak a signature, a single entry with a nonzero reserved byte, an empty image or
        // one outside the file rejects the whole file, before anything is built.
        if (b.U8At(e + 3) != 0 || !b.Fits(b.U32At(e + 12), b.U32At(e + 8)) || b.U32At(e + 8) == 0)
            return false;
    }
    b.SetName(b.U16At(2) == 1 ? "ICO" : "CUR");
    b.SetCategory(CATEGORY_IMAGE);
    auto entry = std::make_shared<Structure>("ICONDIRENTRY");
    entry->Add("bWidth", U8()).Add("bHeight", U8()).Add("bColorCount", U8()).Add("bReserved", U8());
    entry->Add("wPlanes", U16()).Add("wBitCount", U16()).Add("dwBytesInRes", U32());
    entry->Add("dwImageOffset", std::make_shared<PointerField>(FIELD_POINTER_OFFSET32, "", nullptr));
    auto dir = std::make_shared<Structure>("ICONDIR");
    dir->Add("idReserved", U16()).Add("idType", U16()).Add("idCount", U16());
    dir->Add("idEntries", std::make_shared<ArrayField>("", entry, count));
    b.AddStructure(dir, 0, L"ICONDIR", "IconDir");
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint64_t e = 6 + 16ull * i;
        // Images that do not start with a 40-byte info header, such as PNG ones, get no structure
        // of their own. Zero must pass, as it means a header without a colour table.
        if (CheckInfoHeader(b, b.U32At(e + 12)) >= 0)
            b.AddStructure(InfoHeader(), b.U32At(e + 12), L"BITMAPINFOHEADER");
    }
    b.AddMetadata("Image", "Images", std::to_string(count));
    return true;
}

} // namespace

std::vector<std::string> ImageFormatNames()
{
    return {"BMP", "DIB", "PNG", "JPEG", "GIF", "ICO", "CUR"};
}

bool ParseImage(FormatBuilder& b, const std::string& forced)
{
    // The first parser to claim the file wins, and DIB comes last as it has no signature. Each one
    // finishes its checks before it changes the builder, so a refusal by PNG or JPEG leaves the
    // byte order alone for those after it.
    if (forced.empty())
        return ParseBmp(b) || ParsePng(b) || ParseJpeg(b) || ParseGif(b) || ParseIco(b) || ParseDib(b, false);
    if (forced == "BMP")
        return ParseBmp(b);
    if (forced == "DIB")
        return ParseDib(b, true);
    if (forced == "PNG")
        return ParsePng(b);
    if (forced == "JPEG")
        return ParseJpeg(b);
    if (forced == "GIF")
        return ParseGif(b);
    // Takes "ICO", "CUR" and any name not matched above; the type in the file, not the forced
    // name, decides which of the two is reported.
    return ParseIco(b);
}

} // namespace zefra
