/*
 * Presents C bit fields stored in a file as typed values, both as a whole run of bytes and as the
 * separate members inside it. A run reads and writes its storage as one unsigned integer; looking
 * up a member by name turns its first bit into a byte offset and a shift of 0 to 7, and the
 * member's own field then works from those two. Both kinds of field share the same helpers, which
 * move between raw 64-bit patterns and the value alternative of the declared width. Bits are
 * numbered from the lowest bit of the lowest byte.
 */
#include "engine/types/cfields.h"

#include "engine/core/file.h"

#include <stdexcept>

namespace zefra {

namespace {

int MemberFieldType(const CBitMember& m)
{
    if (m.isBool)
        return FIELD_BOOL;
    switch (m.bytes) {
    case 1: return m.isSigned ? FIELD_S8 : FIELD_U8;
    case 2: return m.isSigned ? FIELD_S16 : FIELD_U16;
    case 4: return m.isSigned ? FIELD_S32 : FIELD_U32;
    default: return m.isSigned ? FIELD_S64 : FIELD_U64;
    }
}

// Widens a run to the next integer size, so 3 bytes become 4 and 5 to 7 become 8. The added bits
// exist only in the value: reads and writes still touch just the stored bytes.
unsigned RoundedWidth(unsigned bytes)
{
    return bytes <= 1 ? 1 : bytes <= 2 ? 2 : bytes <= 4 ? 4 : 8;
}

// The alternative is named explicitly because RawOf later asks for exactly that one; a value built
// here goes back through RawOf with the same width and flags.
FieldValue IntegerValue(unsigned bytes, bool isSigned, bool isBool, std::uint64_t v)
{
    if (isBool)
        return FieldValue(v != 0);
    switch (bytes) {
    case 1: return isSigned ? FieldValue(std::in_place_type<std::int8_t>, static_cast<std::int8_t>(v))
                            : FieldValue(std::in_place_type<std::uint8_t>, static_cast<std::uint8_t>(v));
    case 2: return isSigned ? FieldValue(std::in_place_type<std::int16_t>, static_cast<std::int16_t>(v))
                            : FieldValue(std::in_place_type<std::uint16_t>, static_cast<std::uint16_t>(v));
    case 4: return isSigned ? FieldValue(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(v))
                            : FieldValue(std::in_place_type<std::uint32_t>, static_cast<std::uint32_t>(v));
    default: return isSigned ? FieldValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v))
                             : FieldValue(std::in_place_type<std::uint64_t>, v);
    }
}

// The value as the raw two's complement bits of the member's kind; throws
// std::bad_variant_access for a value of another kind.
std::uint64_t RawOf(const FieldValue& value, unsigned bytes, bool isSigned, bool isBool)
{
    if (isBool)
        return std::get<bool>(value) ? 1 : 0;
    switch (bytes) {
    // Signed values go through int64 so that the sign fills all 64 bits: an int8 of -1 becomes all
    // ones, which the range check in CBitMemberField::Write relies on.
    case 1: return isSigned ? std::uint64_t(std::int64_t(std::get<std::int8_t>(value))) : std::get<std::uint8_t>(value);
    case 2: return isSigned ? std::uint64_t(std::int64_t(std::get<std::int16_t>(value))) : std::get<std::uint16_t>(value);
    case 4: return isSigned ? std::uint64_t(std::int64_t(std::get<std::int32_t>(value))) : std::get<std::uint32_t>(value);
    default: return isSigned ? std::uint64_t(std::get<std::int64_t>(value)) : std::get<std::uint64_t>(value);
    }
}

// The bits [shift, shift + width) of the bytes at `offset`, width 1..64,
// shift 0..7 (up to 9 bytes read).
std::uint64_t ReadBits(const File& file, std::uint64_t offset, unsigned shift, unsigned width)
{
    // Rounds up to whole bytes: shift 7 with width 64 gives 78 / 8 = 9, while shift 3 with width 5
    // stays within 1.
    const unsigned n = (shift + width + 7) / 8;
    const std::uint8_t* p = detail::ReadOrThrow(file, offset, n);
    std::uint64_t low = 0;
    for (unsigned i = 0; i < n && i < 8; ++i)
        low |= std::uint64_t{p[i]} << (8 * i);
    // The ninth byte doesn't fit in `low`, so its bits are placed above the 64 - shift bits left
    // after the shift.
    std::uint64_t v = low >> shift;
    if (n == 9 && shift != 0)
        v |= std::uint64_t{p[8]} << (64 - shift);
    // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined.
    return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

} // namespace

CBitMemberField::CBitMemberField(const CBitMember& member)
    : Field(MemberFieldType(member), member.name), m_width(member.width), m_bytes(member.bytes),
      m_isSigned(member.isSigned), m_isBool(member.isBool)
{
    if (m_width == 0 || m_width > 64)
        throw std::invalid_argument("bit field member width must be 1 to 64 bits");
}

FieldValue CBitMemberField::GetDefault() const
{
    return IntegerValue(m_bytes, m_isSigned, m_isBool, 0);
}

FieldValue CBitMemberField::Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t) const
{
    std::uint64_t v = ReadBits(file, offset, flag & 7, m_width);
    // Sign extension: with width 3 the bits 101 have their top bit set, so every bit from 3 up is
    // filled and the result is -3.
    if (m_isSigned && m_width < 64 && ((v >> (m_width - 1)) & 1) != 0)
        v |= ~std::uint64_t{0} << m_width;
    return IntegerValue(m_bytes, m_isSigned, m_isBool, v);
}

bool CBitMemberField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const
{
    const std::uint64_t raw = RawOf(value, m_bytes, m_isSigned, m_isBool);
    if (m_width < 64) {
        // A signed value fits when all bits from its sign bit up are equal. For width 3, -4 leaves
        // only ones after the shift by 2 and passes, while 4 leaves 1 and is refused. An unsigned
        // value must have nothing left above its width.
        const std::uint64_t top = raw >> (m_width - (m_isSigned ? 1 : 0));
        const bool fits = m_isSigned ? (top == 0 || top == (~std::uint64_t{0} >> (m_width - 1))) : top == 0;
        if (!fits)
            return false;
    }
    const unsigned shift = flag & 7;
    const unsigned n = (shift + m_width + 7) / 8;
    const std::uint8_t* p = file.Read(offset, n);
    if (!p)
        return false;
    // The existing bytes are copied first so that neighbouring members sharing the first or last
    // byte keep their bits; nothing is written if they can't be read.
    std::uint8_t bytes[9];
    for (unsigned i = 0; i < n; ++i)
        bytes[i] = p[i];
    for (unsigned bit = 0; bit < m_width; ++bit) {
        const unsigned at = shift + bit;
        const auto mask = static_cast<std::uint8_t>(1u << (at % 8));
        if ((raw >> bit) & 1)
            bytes[at / 8] = static_cast<std::uint8_t>(bytes[at / 8] | mask);
        else
            bytes[at / 8] = static_cast<std::uint8_t>(bytes[at / 8] & ~mask);
    }
    return detail::WriteThrough(file, offset, bytes, n);
}

namespace {

// The names of the bits of a run of `bytes` bytes.
std::vector<std::string> BitNames(unsigned bytes, const std::vector<CBitMember>& members)
{
    // Sized to the rounded width, so the padding bits of a 3-byte run keep empty names.
    std::vector<std::string> names(8 * RoundedWidth(bytes));
    for (const auto& m : members) {
        if (m.name.empty())
            continue;
        for (unsigned bit = 0; bit < m.width; ++bit) {
            // A member may begin before this run or end after it; only the bits that fall inside
            // are named. A 3-bit member "mode" at bit 4 names bits 4 to 6 "mode.0" to "mode.2".
            const std::int64_t at = m.firstBit + bit;
            if (at < 0 || at >= std::int64_t{8} * bytes)
                continue;
            names[static_cast<std::size_t>(at)] = m.width == 1 ? m.name : m.name + "." + std::to_string(bit);
        }
    }
    return names;
}

} // namespace

// The base is initialised first, so BitNames sees the members before they are moved into
// m_members.
CBitFields::CBitFields(std::string name, unsigned bytes, std::vector<CBitMember> members)
    : BitField(std::move(name), RoundedWidth(bytes), false, BitNames(bytes, members)), m_storage(bytes),
      m_members(std::move(members))
{
    if (bytes == 0 || bytes > 8)
        throw std::invalid_argument("a run of bit fields holds 1 to 8 bytes");
    // Unnamed members get a null entry to keep both lists on the same index. No field is built for
    // them, so the width check doesn't reject an unnamed member of width 0.
    for (const auto& m : m_members)
        m_memberFields.push_back(m.name.empty() ? nullptr : std::make_shared<CBitMemberField>(m));
}

FieldValue CBitFields::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const
{
    return IntegerValue(RoundedWidth(m_storage), false, false, ReadBits(file, offset, 0, 8 * m_storage));
}

bool CBitFields::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    const std::uint64_t v = RawOf(value, RoundedWidth(m_storage), false, false);
    // A 3-byte run takes a 32-bit value, so 0x01000000 is refused rather than cut short. The size
    // test also avoids a shift by 64.
    if (m_storage < 8 && (v >> (8 * m_storage)) != 0)
        return false;
    std::uint8_t bytes[8];
    for (unsigned i = 0; i < m_storage; ++i)
        bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return detail::WriteThrough(file, offset, bytes, m_storage);
}

FieldAccess CBitFields::GetChild(const FieldAccess& access, std::size_t index) const
{
    // The base knows the rounded number of bits; this stops bits 24 to 31 of a 3-byte run from
    // being reached.
    if (index >= 8 * m_storage)
        throw std::out_of_range("bit field " + GetName() + " has no bit " + std::to_string(index));
    return BitField::GetChild(access, index);
}

FieldAccess CBitFields::GetChild(const FieldAccess& access, const std::string& name) const
{
    // Unnamed members are skipped, so their null entries are never handed out; with duplicate
    // names the first one wins.
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        const CBitMember& m = m_members[i];
        if (m.name.empty() || m.name != name)
            continue;
        // floor(firstBit / 8) and its remainder, also for a member that
        // starts in the run before this one.
        const std::int64_t byte = m.firstBit >= 0 ? m.firstBit / 8 : -((7 - m.firstBit) / 8);
        // For firstBit -3, byte is -1 and shift is 5, where plain division would give byte 0 and a
        // negative shift. Adding the converted -1 to the offset wraps round to one byte earlier.
        const auto shift = static_cast<std::uint8_t>(m.firstBit - 8 * byte);
        const std::uint64_t at = access.GetOffset() + static_cast<std::uint64_t>(byte);
        return FieldAccess(access.GetFile(), m_memberFields[i], at, shift, m.name);
    }
    throw std::out_of_range("bit field " + GetName() + " has no member " + name);
}

} // namespace zefra
