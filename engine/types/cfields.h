// Fields of C bit fields. A run of C bit fields that share storage is one
// structure member of field type 30 (CBitFields): its children are the bits
// of that storage, bit 0 first, each named after the C member that holds it
// ("flag" for a one-bit member, "mode.0", "mode.1".. for the bits of a wider
// one, "bitN" for padding bits), so the structure view lists the members
// whose bits are set and the property grid shows every named bit. The value
// of one whole C member, sign-extended as its declared type, is reached by
// the member's name (CBitFields::GetChild by name gives a CBitMemberField).
#pragma once

#include "engine/core/structure.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zefra {

// One C bit field of a run: where its bits lie relative to the first bit of
// the run (a member split over two runs starts before one of them).
struct CBitMember {
    std::string name;
    std::int64_t firstBit = 0;
    unsigned width = 0;
    // The value kind of the declared type: 1, 2, 4 or 8 bytes, signed or
    // not, or a bool (_Bool).
    unsigned bytes = 4;
    bool isSigned = false;
    bool isBool = false;
};

// The whole value of one C bit field: read from the byte of its first bit
// (the access' offset), shifted right by the access' flag (0..7).
class CBitMemberField : public Field {
public:
    explicit CBitMemberField(const CBitMember& member);

    std::uint64_t GetSize() const override { return (m_width + 7 + 7) / 8; }
    FieldValue GetDefault() const override;
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    // Refuses a value that the member's width cannot hold.
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;

private:
    unsigned m_width;
    unsigned m_bytes;
    bool m_isSigned;
    bool m_isBool;
};

// A run of C bit fields over 1 to 8 bytes (any count, so that a packed run
// of 3 or 5 bytes covers no byte of the member after it). Its value is the
// storage read little-endian as an unsigned integer of 1, 2, 4 or 8 bytes.
class CBitFields : public BitField {
public:
    CBitFields(std::string name, unsigned bytes, std::vector<CBitMember> members);

    const std::vector<CBitMember>& GetMembers() const { return m_members; }

    std::uint64_t GetSize() const override { return m_storage; }
    std::uint64_t GetElementCount() const override { return 8 * m_storage; }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    std::size_t GetChildCount(const FieldAccess& access) const override { return 8 * m_storage; }
    FieldAccess GetChild(const FieldAccess& access, std::size_t index) const override;
    // The whole value of the C member of that name (std::out_of_range for
    // a name that no member of the run has).
    FieldAccess GetChild(const FieldAccess& access, const std::string& name) const override;

private:
    unsigned m_storage;
    std::vector<CBitMember> m_members;
    std::vector<FieldPtr> m_memberFields;
};

} // namespace zefra
