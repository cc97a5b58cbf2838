// Composite and special structure fields.
#include "engine/core/structure.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"

namespace zefra {

namespace {

// Upper bound in bytes for one read of a raw field, whatever size the field declares.
constexpr std::uint64_t kMaxRawRead = 4096;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    // An unsigned sum that wrapped is smaller than either operand. The result then sticks at all
    // ones, so an oversized offset or size does not turn into a small one that looks valid.
    return a + b < a ? ~std::uint64_t{0} : a + b;
}

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b)
{
    // Dividing the maximum by `a` finds the overflow without causing it; the test for zero avoids
    // a division by zero.
    if (a != 0 && b > ~std::uint64_t{0} / a)
        return ~std::uint64_t{0};
    return a * b;
}

std::uint64_t ReadUnsigned(const File& file, std::uint64_t offset, unsigned width, bool bigEndian)
{
    const std::uint8_t* p = detail::ReadOrThrow(file, offset, width);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        // The shift gives each byte its place in the value. The bytes 12 34 with width 2 give
        // 0x1234 in big-endian order (shifts 8, 0) and 0x3412 in little-endian order (shifts 0,
        // 8).
        const unsigned shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        // Widened before the shift, which reaches 56 for eight bytes and would be undefined on an
        // int.
        v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
}

bool WriteUnsigned(File& file, std::uint64_t offset, unsigned width, bool bigEndian, std::uint64_t v)
{
    // Room for the widest field, so `width` must not exceed 8. Bits of `v` above the width are
    // dropped.
    std::uint8_t bytes[8];
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        bytes[i] = static_cast<std::uint8_t>(v >> shift);
    }
    return detail::WriteThrough(file, offset, bytes, width);
}

// Picks the value's type by the width, so that a reader gets exactly the unsigned type of that
// size. UnsignedOf is the reverse and expects the same type for the same width.
FieldValue UnsignedValue(unsigned width, std::uint64_t v)
{
    switch (width) {
    case 1: return FieldValue(std::in_place_type<std::uint8_t>, static_cast<std::uint8_t>(v));
    case 2: return FieldValue(std::in_place_type<std::uint16_t>, static_cast<std::uint16_t>(v));
    case 4: return FieldValue(std::in_place_type<std::uint32_t>, static_cast<std::uint32_t>(v));
    default: return FieldValue(std::in_place_type<std::uint64_t>, v);
    }
}

std::uint64_t UnsignedOf(const FieldValue& value, unsigned width)
{
    // std::get throws when the value holds another type than the width calls for; a 4-byte field
    // takes only a std::uint32_t, not a smaller or signed number. In the writers this happens
    // before the file is touched.
    switch (width) {
    case 1: return std::get<std::uint8_t>(value);
    case 2: return std::get<std::uint16_t>(value);
    case 4: return std::get<std::uint32_t>(value);
    default: return std::get<std::uint64_t>(value);
    }
}

} // namespace

// ---------------------------------------------------------------- composites

FieldValue CompositeField::Read(const File&, std::uint64_t, std::uint8_t, std::uint64_t) const
{
    // A file and an offset alone cannot make the FieldAccess that stands for a composite's value,
    // so this form refuses.
    throw std::runtime_error("field " + GetName() + " is read through its access");
}

FieldValue CompositeField::Read(const FieldAccess& access, std::uint64_t) const
{
    // The value of a composite is its access. Nothing is read from the file here; the bytes are
    // read when a child is.
    return FieldValue(std::in_place_type<FieldAccess>, access);
}

Structure& Structure::Add(const std::string& memberName, FieldPtr field)
{
    std::uint64_t at = 0;
    // The new member goes right behind the one added last, with no padding for alignment, and not
    // at the end of the structure. After AddAt(0x10) and then AddAt(0) with a one-byte field, Add
    // places the next member at 1.
    if (!m_members.empty())
        at = SaturatingAdd(m_members.back().offset, m_members.back().field ? m_members.back().field->GetSize() : 0);
    return AddAt(at, memberName, std::move(field));
}

Structure& Structure::AddAt(std::uint64_t offset, const std::string& memberName, FieldPtr field)
{
    if (!field)
        throw std::invalid_argument("structure member without a field");
    // The size reaches to the furthest end of any member, so members may overlap, leave gaps or
    // come in any order. It must be computed before the next line moves `field` away.
    m_size = std::max(m_size, SaturatingAdd(offset, field->GetSize()));
    m_members.push_back({memberName, std::move(field), offset});
    return *this;
}

// Duplicate names are not refused; the first match wins, and a later member of the same name is
// reached by its index. Returns -1 when there is none.
long Structure::FindMember(const std::string& memberName) const
{
    for (std::size_t i = 0; i < m_members.size(); ++i)
        if (m_members[i].name == memberName)
            return static_cast<long>(i);
    return -1;
}

FieldAccess Structure::GetChild(const FieldAccess& access, std::size_t index) const
{
    if (index >= m_members.size())
        throw std::out_of_range("structure " + GetName() + " has no member " + std::to_string(index));
    const Member& m = m_members[index];
    // The access carries the member's name rather than the field's, so one shared field object can
    // serve many members.
    return FieldAccess(access.GetFile(), m.field, SaturatingAdd(access.GetOffset(), m.offset), 0, m.name);
}

FieldAccess Structure::GetChild(const FieldAccess& access, const std::string& memberName) const
{
    const long i = FindMember(memberName);
    if (i < 0)
        throw std::out_of_range("structure " + GetName() + " has no member " + memberName);
    return GetChild(access, static_cast<std::size_t>(i));
}

ArrayField::ArrayField(std::string name, FieldPtr element, std::uint64_t count)
    : CompositeField(FIELD_ARRAY, std::move(name)), m_element(std::move(element)), m_count(count)
{
    // Tests the member, because the parameter was moved from above. The other methods use
    // m_element without a test and rely on this.
    if (!m_element)
        throw std::invalid_argument("array without an element field");
}

std::uint64_t ArrayField::GetSize() const
{
    return SaturatingMul(m_element->GetSize(), m_count);
}

std::size_t ArrayField::GetChildCount(const FieldAccess&) const
{
    return static_cast<std::size_t>(m_count);
}

FieldAccess ArrayField::GetChild(const FieldAccess& access, std::size_t index) const
{
    if (index >= m_count)
        throw std::out_of_range("array " + GetName() + " has no element " + std::to_string(index));
    // Elements lie back to back: with 4-byte elements and the array at 0x100, element 3 is at
    // 0x100 + 12 = 0x10C. Its name is that of the array's access with "[3]" added.
    const std::uint64_t at = SaturatingAdd(access.GetOffset(), SaturatingMul(m_element->GetSize(), index));
    return FieldAccess(access.GetFile(), m_element, at, 0, access.GetName() + "[" + std::to_string(index) + "]");
}

// ---------------------------------------------------------------- bits

FieldValue BitFlagField::Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t) const
{
    const std::uint8_t* p = detail::ReadOrThrow(file, offset, 1);
    // Bit 0 is the lowest. For the byte 0x28 and flag 3, 0x28 >> 3 is 5, whose low bit is 1, so
    // the flag is on.
    return FieldValue(((*p >> (flag & 7)) & 1) != 0);
}

bool BitFlagField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const
{
    const bool on = std::get<bool>(value);
    const std::uint8_t* p = file.Read(offset, 1);
    if (!p)
        return false;
    // Works on a copy of the whole byte, so the seven other bits are written back as they were
    // read. An unreadable byte gives false here, where Read throws.
    std::uint8_t b = *p;
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (flag & 7));
    b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
    return detail::WriteThrough(file, offset, &b, 1);
}

BitField::BitField(std::string name, unsigned bytes, bool bigEndian, const std::vector<std::string>& names)
    : Field(FIELD_BITS, std::move(name)), m_bytes(bytes), m_bigEndian(bigEndian)
{
    // UnsignedValue, UnsignedOf and the eight-byte buffer in WriteUnsigned depend on these widths.
    if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8)
        throw std::invalid_argument("bit field width must be 1, 2, 4 or 8 bytes");
    // One field object serves all unnamed bits, since the name shown for each ("bit5") is kept in
    // m_bits and not in the field.
    static const FieldPtr unnamed = std::make_shared<BitFlagField>("<null>");
    // There is an entry for each bit of the width. Bits without a name, or with an empty one, are
    // called by their number, and names beyond the width are ignored.
    for (unsigned i = 0; i < 8 * bytes; ++i) {
        const std::string bitName = i < names.size() ? names[i] : std::string();
        if (bitName.empty())
            m_bits.push_back({"bit" + std::to_string(i), unnamed});
        else
            m_bits.push_back({bitName, std::make_shared<BitFlagField>(bitName)});
    }
}

FieldValue BitField::GetDefault() const
{
    return UnsignedValue(m_bytes, 0);
}

FieldValue BitField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const
{
    return UnsignedValue(m_bytes, ReadUnsigned(file, offset, m_bytes, m_bigEndian));
}

bool BitField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    return WriteUnsigned(file, offset, m_bytes, m_bigEndian, UnsignedOf(value, m_bytes));
}

FieldAccess BitField::GetChild(const FieldAccess& access, std::size_t index) const
{
    if (index >= m_bits.size())
        throw std::out_of_range("bit field " + GetName() + " has no bit " + std::to_string(index));
    // Bit 0 is the lowest bit of the value, so in big-endian order the bytes count from the end.
    // Bit 10 of a 4-byte field is bit 2 of byte 4 - 1 - 1 = 2, or of byte 1 in little-endian
    // order.
    const std::uint64_t byte = m_bigEndian ? m_bytes - 1 - index / 8 : index / 8;
    return FieldAccess(access.GetFile(), m_bits[index].field, SaturatingAdd(access.GetOffset(), byte),
                       static_cast<std::uint8_t>(index % 8), m_bits[index].name);
}

// ---------------------------------------------------------------- pointers

PointerField::PointerField(int type, std::string name, FieldPtr target, bool bigEndian, bool nullIsZero,
                           std::uint64_t base)
    : Field(type, std::move(name)), m_bigEndian(bigEndian), m_nullIsZero(nullIsZero), m_base(base),
      m_target(std::move(target))
{
    // The width follows from the type alone, and any other type is refused, so Resolve can treat
    // what is neither VA nor RVA as a file offset.
    switch (type) {
    case FIELD_POINTER_VA32:
    case FIELD_POINTER_RVA32:
    case FIELD_POINTER_OFFSET32:
    case FIELD_POINTER_BASED32: m_width = 4; break;
    case FIELD_POINTER_VA64:
    case FIELD_POINTER_RVA64:
    case FIELD_POINTER_OFFSET64:
    case FIELD_POINTER_BASED64: m_width = 8; break;
    case FIELD_POINTER_OFFSET16: m_width = 2; break;
    default: throw std::invalid_argument("not a pointer field type: " + std::to_string(type));
    }
}

FieldValue PointerField::GetDefault() const
{
    return UnsignedValue(m_width, 0);
}

FieldValue PointerField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const
{
    return UnsignedValue(m_width, ReadUnsigned(file, offset, m_width, m_bigEndian));
}

bool PointerField::Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const
{
    return WriteUnsigned(file, offset, m_width, m_bigEndian, UnsignedOf(value, m_width));
}

std::uint64_t PointerField::Resolve(const Analysis& analysis, std::uint64_t raw) const
{
    // The null test looks at the stored number, before the base is added. Without m_nullIsZero a
    // stored 0 is a real pointer and resolves to the base itself.
    if (raw == 0 && m_nullIsZero)
        return kNoAddress;
    const std::uint64_t value = raw + m_base;
    auto mapping = analysis.GetMapping();
    if (!mapping)
        return kNoAddress;
    switch (GetType()) {
    case FIELD_POINTER_VA32:
    case FIELD_POINTER_VA64: return mapping->Va2Ea(value);
    case FIELD_POINTER_RVA32:
    case FIELD_POINTER_RVA64:
        // The mapping takes 32 bits here. Without the test a larger value would be cut off and
        // land elsewhere: 0x100000010 would become 0x10.
        return value > 0xFFFFFFFFull ? kNoAddress : mapping->Rva2Ea(static_cast<std::uint32_t>(value));
    // The offset and based kinds both end here; their base is already in `value`, and the sum is
    // taken as a file offset.
    default: return mapping->Off2Ea(value);
    }
}

std::uint64_t PointerField::GetTarget(const Analysis& analysis, const FieldAccess& access) const
{
    if (!access.GetFile())
        return kNoAddress;
    // A trial read, so that a pointer outside the file gives kNoAddress; ReadUnsigned alone would
    // leave the failure to ReadOrThrow.
    const std::uint8_t* p = access.GetFile()->Read(access.GetOffset(), m_width);
    if (!p)
        return kNoAddress;
    return Resolve(analysis, ReadUnsigned(*access.GetFile(), access.GetOffset(), m_width, m_bigEndian));
}

// ---------------------------------------------------------------- raw bytes

FieldValue RawField::Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t limit) const
{
    // The smallest of the field size, the cap and the limit counts, and a limit of 0 sets none. A
    // field of 10000 bytes gives 4096 with limit 0 and 16 with limit 16.
    std::uint64_t n = std::min(m_size, kMaxRawRead);
    if (limit != 0)
        n = std::min(n, limit);
    const std::uint8_t* p = detail::ReadOrThrow(file, offset, n);
    // Built with an explicit length, so zero bytes inside the data are kept.
    return FieldValue(std::in_place_type<std::string>, std::string(reinterpret_cast<const char*>(p), n));
}

// ---------------------------------------------------------------- shared kinds

FieldPtr U8()
{
    // Made once, at the first call, and shared by all users from then on; the functions below do
    // the same with one object for each byte order.
    static const FieldPtr f = std::make_shared<U8Field>();
    return f;
}

FieldPtr U16(bool bigEndian)
{
    static const FieldPtr le = std::make_shared<U16Field>();
    static const FieldPtr be = std::make_shared<U16FieldBE>();
    return bigEndian ? be : le;
}

FieldPtr U32(bool bigEndian)
{
    static const FieldPtr le = std::make_shared<U32Field>();
    static const FieldPtr be = std::make_shared<U32FieldBE>();
    return bigEndian ? be : le;
}

FieldPtr U64(bool bigEndian)
{
    static const FieldPtr le = std::make_shared<U64Field>();
    static const FieldPtr be = std::make_shared<U64FieldBE>();
    return bigEndian ? be : le;
}

FieldPtr S32(bool bigEndian)
{
    static const FieldPtr le = std::make_shared<S32Field>();
    static const FieldPtr be = std::make_shared<S32FieldBE>();
    return bigEndian ? be : le;
}

FieldPtr S64(bool bigEndian)
{
    static const FieldPtr le = std::make_shared<S64Field>();
    static const FieldPtr be = std::make_shared<S64FieldBE>();
    return bigEndian ? be : le;
}

} // namespace zefra
