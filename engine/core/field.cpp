// Structure fields: decoding and encoding of strings and GUIDs, the shared
// parts of the field base and of field accesses.
#include "engine/core/field.h"

#include "engine/core/file.h"
#include "engine/core/text.h"

#include <algorithm>
#include <cstdio>

namespace zefra {

namespace detail {

void ThrowInvalidRead(std::uint64_t offset)
{
    throw std::out_of_range("invalid read at " + std::to_string(offset));
}

// Turns a null answer from the file into std::out_of_range, so callers can decode the `n` bytes
// without a check of their own.
const std::uint8_t* ReadOrThrow(const File& file, std::uint64_t offset, std::uint64_t n)
{
    const std::uint8_t* p = file.Read(offset, n);
    if (!p)
        ThrowInvalidRead(offset);
    return p;
}

bool WriteThrough(File& file, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n)
{
    return file.writer(offset, bytes, n);
}

} // namespace detail

namespace {

// Raises std::runtime_error, unlike detail::ThrowInvalidRead with its std::out_of_range; the UTF-8
// and UTF-16 string reads use it when the text itself cannot be read.
[[noreturn]] void ThrowCouldNotRead()
{
    throw std::runtime_error("Could not read");
}

// Whether [offset, offset + n) lies inside the file; checked before a padded
// buffer of the field's length is built, so that a corrupt length never
// makes us allocate for bytes the file cannot take.
bool Fits(const File& file, std::uint64_t offset, std::uint64_t n)
{
    // Subtracting after the first test avoids the overflow of offset + n. In a file of 100 bytes,
    // offset 90 leaves 10, so a huge `n` is refused instead of wrapping round to a small end.
    return offset <= file.GetSize() && n <= file.GetSize() - offset;
}

// Pads `bytes` with zeros to `length` and writes them.
bool WritePadded(File& file, std::uint64_t offset, std::string bytes, std::uint64_t length)
{
    if (!Fits(file, offset, length))
        return false;
    // resize would also cut a longer text, so callers check its length against the field first.
    // The zeros overwrite whatever an earlier, longer value left behind.
    bytes.resize(static_cast<std::size_t>(length), '\0');
    return detail::WriteThrough(file, offset, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The length and terminator rules shared by the single-byte and UTF-8 kinds.
bool StringFitsField(const std::string& bytes, std::uint64_t length, bool nulTerminated)
{
    if (bytes.size() > length)
        return false;
    // A terminated field of 8 bytes takes 7 bytes of text, with the padding as terminator, or 8 if
    // the last is already NUL. The empty() test keeps back() off an empty string, which a field of
    // length zero accepts.
    if (nulTerminated && bytes.size() == length && !bytes.empty() && bytes.back() != '\0')
        return false;
    return true;
}

// Parses `digits` hexadecimal digits at text[pos]; false on anything else.
bool ParseHex(const std::string& text, std::size_t pos, std::size_t digits, std::uint32_t& out)
{
    // The caller guarantees that text holds pos + digits characters, as there is no bounds check
    // here. At most 8 digits fit the result; "1F" gives 1, then 0x1F.
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int v = HexDigitValue(text[pos + i]);
        if (v < 0)
            return false;
        out = (out << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- Field

FieldValue Field::Read(const FieldAccess& access, std::uint64_t limit) const
{
    // Unpacks the access for the overload that subclasses implement. A missing file throws here,
    // while Write reports it as false.
    if (!access.GetFile())
        throw std::runtime_error("field access without a file");
    return Read(*access.GetFile(), access.GetOffset(), access.GetFlag(), limit);
}

bool Field::Write(const FieldValue& value, const FieldAccess& access) const
{
    if (!access.GetFile())
        return false;
    return Write(value, *access.GetFile(), access.GetOffset(), access.GetFlag());
}

// The default for kinds that do not override it: they refuse every write.
bool Field::Write(const FieldValue&, File&, std::uint64_t, std::uint8_t) const
{
    return false;
}

// The defaults for kinds without children: both lookups throw, with the field's name and the
// requested child in the message.
FieldAccess Field::GetChild(const FieldAccess&, std::size_t index) const
{
    throw std::out_of_range("field " + GetName() + " has no element " + std::to_string(index));
}

FieldAccess Field::GetChild(const FieldAccess&, const std::string& child) const
{
    throw std::out_of_range("field " + GetName() + " has no member " + child);
}

// ---------------------------------------------------------------- FieldAccess

FieldAccess::FieldAccess(std::shared_ptr<File> file_, std::shared_ptr<const Field> field_, std::uint64_t offset_,
                         std::uint8_t flag_, std::string name_)
    : m_file(std::move(file_)), m_field(std::move(field_)), m_offset(offset_), m_flag(flag_), m_name(std::move(name_))
{
}

FieldValue FieldAccess::Read(std::uint64_t limit) const
{
    if (!m_field)
        throw std::runtime_error("field access without a field");
    // Passes the whole access on; the field then takes the file, offset and flag from it. A
    // `limit` of 0 means no limit in the string kinds below.
    return m_field->Read(*this, limit);
}

bool FieldAccess::Write(const FieldValue& value) const
{
    return m_field && m_field->Write(value, *this);
}

std::optional<std::vector<std::uint8_t>> FieldAccess::Encode(const FieldValue& value) const
{
    if (!m_field || !m_file)
        return std::nullopt;
    const std::uint64_t size = m_field->GetSize();
    // A field bigger than this is no value a user types in; the cap keeps a
    // corrupt size from making us copy gigabytes.
    constexpr std::uint64_t kMaxEncodedSize = std::uint64_t{64} << 20;
    // These tests come before the copy, so nothing is allocated for a size that is zero, over the
    // cap or past the end of the file. The cap also stops the all-ones size that an oversized
    // UTF-16 field reports.
    if (size == 0 || size > kMaxEncodedSize || !Fits(*m_file, m_offset, size))
        return std::nullopt;
    // The field writes into a copy of its own bytes, at offset 0: every
    // field encodes independently of where it lies, so the copy holds the
    // bytes the real write would leave, and a write past the copy fails.
    auto scratch = std::make_shared<FileBuffer>(m_file->ReadCopyVector(m_offset, size), m_file->GetName(), L"");
    // Keeps the field, flag and name but points at the scratch file, so the write leaves the real
    // file as it is.
    const FieldAccess copy(scratch, m_field, 0, m_flag, m_name);
    if (!m_field->Write(value, copy))
        return std::nullopt;
    return scratch->ReadCopyVector(0, size);
}

std::string FieldAccess::ReadEnum() const
{
    if (!m_field || !m_field->HasNamedValues())
        return std::string();
    // Reads the value without a limit and lets the field look up its name. The result is also
    // empty when the field knows no name for the value; a failed read still throws.
    return m_field->ToString(Read(0));
}

std::uint64_t FieldAccess::GetSize() const
{
    return m_field ? m_field->GetSize() : 0;
}

std::pair<std::uint64_t, std::uint64_t> FieldAccess::GetFileInterval() const
{
    const std::uint64_t n = GetSize();
    // Saturates instead of wrapping: 16 bytes before the top of the 64-bit range, a field of 32
    // bytes would otherwise end at 16, below its own start.
    const std::uint64_t end = m_offset + n < m_offset ? ~std::uint64_t{0} : m_offset + n;
    return {m_offset, end};
}

std::size_t FieldAccess::GetCount() const
{
    return m_field ? m_field->GetChildCount(*this) : 0;
}

FieldAccess FieldAccess::operator[](std::size_t index) const
{
    // Indexing an access without a field throws, whereas GetSize and GetCount answer 0 for it.
    if (!m_field)
        throw std::out_of_range("field access without a field");
    return m_field->GetChild(*this, index);
}

FieldAccess FieldAccess::operator[](const std::string& child) const
{
    if (!m_field)
        throw std::out_of_range("field access without a field");
    return m_field->GetChild(*this, child);
}

std::uint64_t FieldAccess::GetTarget(const Analysis& analysis) const
{
    // All ones stands for "no target" here, since 0 can be a real offset.
    return m_field ? m_field->GetTarget(analysis, *this) : ~std::uint64_t{0};
}

// ---------------------------------------------------------------- StringField

FieldValue StringField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t limit) const
{
    // A limit can only shorten the read: 4 on a field of 16 reads 4 bytes, and 0 or 40 reads all
    // 16.
    const std::uint64_t n = (limit != 0 && limit < m_length) ? limit : m_length;
    std::string text = file.ReadCopy(offset, n);
    if (m_nulTerminated) {
        // Keeps what precedes the first NUL; a field filled to its end without one is returned
        // whole.
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos)
            text.resize(nul);
    }
    return FieldValue(std::in_place_type<std::string>, std::move(text));
}

bool StringField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    // The value must hold a std::string: std::get throws on any other alternative rather than
    // returning false.
    const std::string& text = std::get<std::string>(value);
    if (!StringFitsField(text, m_length, m_nulTerminated))
        return false;
    return WritePadded(file, offset, text, m_length);
}

bool StringField::CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const
{
    // Only an exact match passes; a measured size below or above the field's own fails.
    return sizer.GetFieldSize(offset, limit) == GetSize();
}

// ---------------------------------------------------------------- U8StringField

FieldValue U8StringField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t limit) const
{
    std::uint64_t n = m_length;
    if (limit != 0 && limit < m_length) {
        n = limit;
        // Never cut a character: step back over continuation bytes.
        while (n > 0) {
            // Looks at the first byte after the cut. With limit 4 on "abcé" (61 62 63 C3 A9), that
            // byte is A9, a continuation, so n drops to 3; C3 then starts a character and the loop
            // ends, giving "abc".
            const std::uint64_t at = offset + n;
            if (at < offset)
                detail::ThrowInvalidRead(at);
            const std::uint8_t* p = file.Read(at, 1);
            if (!p)
                detail::ThrowInvalidRead(at);
            if ((*p & 0xC0) != 0x80)
                break;
            --n;
        }
    }
    const std::uint8_t* p = file.Read(offset, n);
    if (!p)
        ThrowCouldNotRead();
    // The view is cut at the NUL before conversion, so leftover bytes after the terminator never
    // reach the decoder.
    std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    if (m_nulTerminated) {
        const std::size_t nul = bytes.find('\0');
        if (nul != std::string_view::npos)
            bytes = bytes.substr(0, nul);
    }
    // Bytes that are not UTF-8 read as U+FFFD rather than failing the read.
    return FieldValue(std::in_place_type<std::wstring>, ConvertFromUtf8Lossy(bytes));
}

bool U8StringField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    const std::wstring& text = std::get<std::wstring>(value);
    std::string bytes;
    // An empty result from a text that was not empty also counts as failure; otherwise the write
    // would silently blank the field.
    if (!TryConvertToUtf8(text, bytes) || (bytes.empty() && !text.empty()))
        return false;
    // The length counts encoded bytes, not characters: "é" needs two.
    if (!StringFitsField(bytes, m_length, m_nulTerminated))
        return false;
    return WritePadded(file, offset, std::move(bytes), m_length);
}

bool U8StringField::CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const
{
    return sizer.GetFieldSize(offset, limit) == GetSize();
}

// ---------------------------------------------------------------- U16StringField

std::uint64_t U16StringField::GetSize() const
{
    // Doubling a length above half the 64-bit range would wrap to a small size. All ones makes the
    // bounds checks refuse such a field instead.
    return m_length > (~std::uint64_t{0} >> 1) ? ~std::uint64_t{0} : m_length * 2;
}

FieldValue U16StringField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t limit) const
{
    // Length and limit count 16-bit units, not bytes: a limit of 4 reads 8 bytes.
    const std::uint64_t units = (limit != 0 && limit < m_length) ? limit : m_length;
    if (units > (~std::uint64_t{0} >> 1))
        ThrowCouldNotRead();
    const std::uint8_t* p = file.Read(offset, units * 2);
    if (!p)
        ThrowCouldNotRead();
    std::uint64_t count = units;
    if (m_nulTerminated) {
        for (std::uint64_t i = 0; i < units; ++i) {
            // Both bytes must be zero, so the test works in either byte order. Stepping by whole
            // units keeps 61 00 00 62 from matching on the zeros that straddle two units.
            if (p[2 * i] == 0 && p[2 * i + 1] == 0) {
                count = i;
                break;
            }
        }
    }
    return FieldValue(std::in_place_type<std::wstring>,
                      ConvertFromUtf16(p, static_cast<std::size_t>(count * 2), m_littleEndian));
}

bool U16StringField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    const std::wstring& text = std::get<std::wstring>(value);
    std::string bytes;
    if (!TryConvertToUtf16(text, m_littleEndian, bytes) || (bytes.empty() && !text.empty()))
        return false;
    const std::uint64_t size = GetSize();
    if (bytes.size() > size)
        return false;
    // A full terminated field must end in its own NUL. With a length of 4, three plain characters
    // take 6 of the 8 bytes and the padding terminates them.
    if (m_nulTerminated && bytes.size() == size && !text.empty() && text.back() != L'\0')
        return false;
    return WritePadded(file, offset, std::move(bytes), size);
}

bool U16StringField::CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const
{
    return sizer.GetFieldSize(offset, limit) == GetSize();
}

// ---------------------------------------------------------------- GUIDField

FieldValue GUIDField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const
{
    // A GUID is read whole; the limit is ignored.
    const std::uint8_t* p = detail::ReadOrThrow(file, offset, 16);
    const auto d1 = detail::Decode<std::uint32_t>(p, !m_littleEndian);
    const auto d2 = detail::Decode<std::uint16_t>(p + 4, !m_littleEndian);
    const auto d3 = detail::Decode<std::uint16_t>(p + 6, !m_littleEndian);
    // Big-endian whatever the field's byte order, because the last eight bytes are kept in printed
    // order. In a little-endian field, 33 22 11 00 55 44 77 66 88 99 starts the text
    // "00112233-4455-6677-8899".
    const auto d4 = detail::Decode<std::uint16_t>(p + 8, true);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(d1),
                  static_cast<unsigned>(d2), static_cast<unsigned>(d3), static_cast<unsigned>(d4), p[10], p[11],
                  p[12], p[13], p[14], p[15]);
    // The text is 8 + 4 + 4 + 4 + 12 digits and four dashes, 36 characters, which with the NUL
    // fits the buffer of 40.
    return FieldValue(std::in_place_type<std::string>, std::string(text, 36));
}

bool GUIDField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    const std::string& text = std::get<std::string>(value);
    // Exactly 8-4-4-4-12 hexadecimal digits with the four dashes; nothing
    // else (no blanks, signs or prefixes) is taken for a digit.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    std::uint32_t d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    if (!ParseHex(text, 0, 8, d1) || !ParseHex(text, 9, 4, d2) || !ParseHex(text, 14, 4, d3) ||
        !ParseHex(text, 19, 4, d4))
        return false;
    // All sixteen bytes are gathered before the single write, so a bad digit in the last group
    // leaves the file unchanged.
    std::uint8_t bytes[16];
    detail::Encode<std::uint32_t>(d1, bytes, !m_littleEndian);
    detail::Encode<std::uint16_t>(static_cast<std::uint16_t>(d2), bytes + 4, !m_littleEndian);
    detail::Encode<std::uint16_t>(static_cast<std::uint16_t>(d3), bytes + 6, !m_littleEndian);
    detail::Encode<std::uint16_t>(static_cast<std::uint16_t>(d4), bytes + 8, true);
    for (std::size_t i = 0; i < 6; ++i) {
        std::uint32_t b = 0;
        // The last group starts at character 24, two digits a byte; i = 5 reads characters 34 and
        // 35, the end of the text whose size was checked above.
        if (!ParseHex(text, 24 + 2 * i, 2, b))
            return false;
        bytes[10 + i] = static_cast<std::uint8_t>(b);
    }
    return detail::WriteThrough(file, offset, bytes, sizeof bytes);
}

std::string GUIDField::ToString(const FieldValue& value) const
{
    const std::string& text = std::get<std::string>(value);
    for (const auto& [constantName, guid] : m_table) {
        // An exact, case-sensitive comparison. Read produces upper-case digits, so a table entry
        // must be written that way to be found; of two names for one GUID the first wins.
        if (guid == text)
            return constantName;
    }
    return std::string();
}

NamedValues GUIDField::GetNamedValues() const
{
    NamedValues out;
    out.reserve(m_table.size());
    for (const auto& [constantName, guid] : m_table)
        out.emplace_back(constantName, FieldValue(std::in_place_type<std::string>, guid));
    return out;
}

} // namespace zefra
