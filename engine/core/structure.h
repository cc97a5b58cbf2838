// Composite and special structure fields: structures (members at fixed
// offsets), arrays, bit fields and their single bits, pointers, and raw or
// unspecified bytes. The format parsers describe every parsed header with
// them; a definition is immutable once built and shared by every access.
//
// Field-type numbers used here beside those of field.h:
//   29 one bit of a bit field (bool)   30 bit field   31 structure
//   32 array                           59 raw bytes (UnspecifiedField too)
//   46..56 pointers, by how the stored number is turned into an address:
//     46 32-bit relative address  47 64-bit relative address
//     48 32-bit virtual address   50 64-bit virtual address
//     52 32-bit file offset       53 32-bit based file offset
//     54 64-bit file offset       55 64-bit based file offset
//     56 16-bit file offset
//   (49 and 51 are further 32- and 64-bit virtual-address kinds of the
//   numbering that no parser makes.)
#pragma once

#include "engine/core/field.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zefra {

enum : int {
    FIELD_BIT = 29,
    FIELD_POINTER_RVA32 = 46,
    FIELD_POINTER_RVA64 = 47,
    FIELD_POINTER_VA32 = 48,
    FIELD_POINTER_VA64 = 50,
    FIELD_POINTER_OFFSET32 = 52,
    FIELD_POINTER_BASED32 = 53,
    FIELD_POINTER_OFFSET64 = 54,
    FIELD_POINTER_BASED64 = 55,
    FIELD_POINTER_OFFSET16 = 56,
    FIELD_RAW = 59,
};

using FieldPtr = std::shared_ptr<const Field>;

// Composite fields read as their own access (value kind 13); their parts are
// reached through GetChild.
class CompositeField : public Field {
public:
    using Field::Field;
    using Field::Read;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    FieldValue Read(const FieldAccess& access, std::uint64_t limit) const override;
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<FieldAccess>); }
};

// A structure: named members at fixed offsets from its start.
class Structure : public CompositeField {
public:
    struct Member {
        std::string name;
        FieldPtr field;
        std::uint64_t offset = 0;
    };

    explicit Structure(std::string name) : CompositeField(FIELD_STRUCTURE, std::move(name)) {}

    // Appends a member right after the previous one (or at `offset`).
    Structure& Add(const std::string& memberName, FieldPtr field);
    Structure& AddAt(std::uint64_t offset, const std::string& memberName, FieldPtr field);
    // Extends the structure's size (trailing bytes that no member covers).
    void SetSize(std::uint64_t size) { m_size = std::max(m_size, size); }

    const std::vector<Member>& GetMembers() const { return m_members; }
    // Index of the member of that name, or -1.
    long FindMember(const std::string& memberName) const;

    std::uint64_t GetSize() const override { return m_size; }
    std::uint64_t GetElementCount() const override { return m_members.size(); }
    std::size_t GetChildCount(const FieldAccess& access) const override { return m_members.size(); }
    FieldAccess GetChild(const FieldAccess& access, std::size_t index) const override;
    FieldAccess GetChild(const FieldAccess& access, const std::string& name) const override;

private:
    std::vector<Member> m_members;
    std::uint64_t m_size = 0;
};

// `count` elements of one field, one after the other.
class ArrayField : public CompositeField {
public:
    ArrayField(std::string name, FieldPtr element, std::uint64_t count);

    const FieldPtr& GetElementField() const { return m_element; }
    std::uint64_t GetSize() const override;
    std::uint64_t GetElementCount() const override { return m_count; }
    std::size_t GetChildCount(const FieldAccess& access) const override;
    FieldAccess GetChild(const FieldAccess& access, std::size_t index) const override;

private:
    FieldPtr m_element;
    std::uint64_t m_count;
};

// One bit of a bit field: the flag byte of its access is the bit's index in
// the byte at the access' offset. Reads and writes a bool.
class BitFlagField : public Field {
public:
    explicit BitFlagField(std::string name) : Field(FIELD_BIT, std::move(name)) {}
    std::uint64_t GetSize() const override { return 1; }
    FieldValue GetDefault() const override { return FieldValue(false); }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
};

// An integer of 1, 2, 4 or 8 bytes seen as bits. Its value is the integer
// (unsigned, of its width); its children are one BitFlagField per bit from
// bit 0 up, a bit without a name having the definition name "<null>".
class BitField : public Field {
public:
    // names[i] names bit i; missing or empty names are unnamed bits.
    BitField(std::string name, unsigned bytes, bool bigEndian, const std::vector<std::string>& names);

    struct Bit {
        std::string name;
        FieldPtr field;
    };
    const std::vector<Bit>& GetBits() const { return m_bits; }
    bool IsBigEndian() const { return m_bigEndian; }

    std::uint64_t GetSize() const override { return m_bytes; }
    std::uint64_t GetElementCount() const override { return m_bits.size(); }
    FieldValue GetDefault() const override;
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    std::size_t GetChildCount(const FieldAccess& access) const override { return m_bits.size(); }
    FieldAccess GetChild(const FieldAccess& access, std::size_t index) const override;

private:
    unsigned m_bytes;
    bool m_bigEndian;
    std::vector<Bit> m_bits;
};

// A number that designates a place of the file, and the field found there.
class PointerField : public Field {
public:
    // type: one of the pointer numbers above. nullIsZero: 0 points nowhere.
    // base: added to the stored number (based pointers; also usable by the
    // others). target may be null (a pointer to unparsed data).
    PointerField(int type, std::string name, FieldPtr target, bool bigEndian = false, bool nullIsZero = true,
                 std::uint64_t base = 0);

    const FieldPtr& GetTargetField() const { return m_target; }
    bool IsNullZero() const { return m_nullIsZero; }
    std::uint64_t GetBase() const { return m_base; }
    bool HasBase() const { return m_base != 0; }
    bool IsBigEndian() const { return m_bigEndian; }

    std::uint64_t GetSize() const override { return m_width; }
    FieldValue GetDefault() const override;
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    // The analysis address the stored number designates, or all ones.
    std::uint64_t GetTarget(const Analysis& analysis, const FieldAccess& access) const override;
    // The same from a number already read.
    std::uint64_t Resolve(const Analysis& analysis, std::uint64_t raw) const;

private:
    unsigned m_width;
    bool m_bigEndian;
    bool m_nullIsZero;
    std::uint64_t m_base;
    FieldPtr m_target;
};

// Bytes shown as they are (value: text of at most 4096 of the bytes).
class RawField : public Field {
public:
    RawField(std::string name, std::uint64_t size) : Field(FIELD_RAW, std::move(name)), m_size(size) {}
    std::uint64_t GetSize() const override { return m_size; }
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<std::string>); }
    using Field::Read;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;

private:
    std::uint64_t m_size;
};

// Bytes whose meaning is not known (padding, reserved areas, stubs).
class UnspecifiedField : public RawField {
public:
    using RawField::RawField;
};

// Shared definitions of the plain kinds, made once.
FieldPtr U8();
FieldPtr U16(bool bigEndian = false);
FieldPtr U32(bool bigEndian = false);
FieldPtr U64(bool bigEndian = false);
FieldPtr S32(bool bigEndian = false);
FieldPtr S64(bool bigEndian = false);

} // namespace zefra
