// Structure fields: how the bytes of one field of a parsed structure are
// decoded into a typed value and encoded back. A Field describes a kind of
// field (immutable, shared); a FieldAccess places one at an offset of a file.
//
// Reads that the file cannot satisfy throw (std::out_of_range "invalid read
// at <offset>" for numbers and GUIDs, std::runtime_error "Could not read" for
// UTF-8 and UTF-16 bodies); a value of the wrong kind throws
// std::bad_variant_access from Write and ToString; a write that breaks a
// length or format rule answers false and stores nothing. Every write goes
// through the file's writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zefra {

class Analysis;
class File;
class Field;
class FieldAccess;
class FileTypeLayout;

// Field value kinds, numbered as the alternatives of FieldValue.
enum FieldValueKind : std::size_t {
    FIELD_VALUE_BOOL = 0,
    FIELD_VALUE_U8 = 1,
    FIELD_VALUE_S8 = 2,
    FIELD_VALUE_U16 = 3,
    FIELD_VALUE_S16 = 4,
    FIELD_VALUE_U32 = 5,
    FIELD_VALUE_S32 = 6,
    FIELD_VALUE_U64 = 7,
    FIELD_VALUE_S64 = 8,
    FIELD_VALUE_FLOAT = 9,
    FIELD_VALUE_DOUBLE = 10,
    FIELD_VALUE_TEXT = 11,
    FIELD_VALUE_WIDE_TEXT = 12,
    FIELD_VALUE_ACCESS = 13,
};

// The value of a field; index() is its FieldValueKind.
using FieldValue = std::variant<bool, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                                std::int32_t, std::uint64_t, std::int64_t, float, double, std::string, std::wstring,
                                FieldAccess>;

// Named constants of a field, in order.
using NamedValues = std::vector<std::pair<std::string, FieldValue>>;

// Field-type numbers.
enum FieldType : int {
    FIELD_U8 = 0,
    FIELD_S8 = 2,
    FIELD_U16 = 3,
    FIELD_U16_BE = 5,
    FIELD_S16 = 6,
    FIELD_S16_BE = 7,
    FIELD_U24 = 8,
    FIELD_U24_BE = 9,
    FIELD_S24 = 10,
    FIELD_S24_BE = 11,
    FIELD_U48 = 12,
    FIELD_U48_BE = 13,
    FIELD_S48 = 14,
    FIELD_S48_BE = 15,
    FIELD_U32 = 16,
    FIELD_U32_BE = 18,
    FIELD_S32 = 19,
    FIELD_S32_BE = 20,
    FIELD_U64 = 21,
    FIELD_U64_BE = 22,
    FIELD_S64 = 23,
    FIELD_S64_BE = 24,
    FIELD_FLOAT = 25,
    FIELD_FLOAT_BE = 26,
    FIELD_DOUBLE = 27,
    FIELD_DOUBLE_BE = 28,
    FIELD_BOOL = 29,
    FIELD_BITS = 30,
    FIELD_STRUCTURE = 31,
    FIELD_ARRAY = 32,
    FIELD_GUID = 33,
    FIELD_STRING = 34,
    FIELD_UTF8_STRING = 35,
    FIELD_UTF16_STRING = 36,
    FIELD_UTF16_STRING_BE = 37,
    FIELD_FILETIME = 38,
    FIELD_UNIX_TIME = 39,
    FIELD_UNIX_TIME_BE = 40,
    // Seconds since 1999-12-31 23:00:00 UTC (946,681,200 after 1970).
    FIELD_TIME_1999 = 41,
    FIELD_DOS_DATETIME = 42,
    FIELD_DOS_DATE = 43,
    FIELD_DOS_TIME = 44,
};

// Something that measures a field in place (the engine's variable-size
// structures); see Field::CheckSize.
class FieldSizer {
public:
    virtual ~FieldSizer() = default;
    virtual std::uint64_t GetFieldSize(std::uint64_t offset, std::uint64_t limit) const = 0;
};

// A field placed in a file: the field, the file, the offset, a flag byte
// handed to the field's reader and writer, and a name (may be empty).
class FieldAccess {
public:
    FieldAccess() = default;
    FieldAccess(std::shared_ptr<File> file, std::shared_ptr<const Field> field, std::uint64_t offset,
                std::uint8_t flag, std::string name);
    // The same on the file that a file type's layout holds.
    FieldAccess(const FileTypeLayout& layout, std::shared_ptr<const Field> field, std::uint64_t offset,
                std::uint8_t flag, std::string name);

    const std::shared_ptr<File>& GetFile() const { return m_file; }
    const Field* GetField() const { return m_field.get(); }
    const std::shared_ptr<const Field>& GetFieldPtr() const { return m_field; }
    std::uint64_t GetOffset() const { return m_offset; }
    std::uint8_t GetFlag() const { return m_flag; }
    const std::string& GetName() const { return m_name; }

    // The value; `limit` (0 = none) caps how much a string field reads.
    FieldValue Read(std::uint64_t limit = 0) const;
    bool Write(const FieldValue& value) const;
    // The bytes the field would hold after Write(value), made on a scratch
    // copy of its bytes: the file is not touched, and the answer is exactly
    // GetSize() bytes, so a write of it touches nothing outside the field.
    // Nothing when the field refuses the value, has no bytes, is larger than
    // 64 MiB, or does not lie wholly inside the file. A value of the wrong kind throws as Write.
    std::optional<std::vector<std::uint8_t>> Encode(const FieldValue& value) const;
    // The name of the named constant equal to the value, or empty text (also
    // when the field has no named constants).
    std::string ReadEnum() const;

    std::uint64_t GetSize() const;
    // [offset, offset + size) in the file (saturated at the top).
    std::pair<std::uint64_t, std::uint64_t> GetFileInterval() const;

    // Children (structure members, array elements, bits); none for the
    // fields of this header. Out of range: std::out_of_range.
    std::size_t GetCount() const;
    FieldAccess operator[](std::size_t index) const;
    FieldAccess operator[](const std::string& name) const;

    // The address a pointer field points to; all ones for other fields.
    std::uint64_t GetTarget(const Analysis& analysis) const;

private:
    std::shared_ptr<File> m_file;
    std::shared_ptr<const Field> m_field;
    std::uint64_t m_offset = 0;
    std::uint8_t m_flag = 0;
    std::string m_name;
};

class Field {
public:
    Field(int type, std::string name) : m_type(type), m_name(std::move(name)) {}
    virtual ~Field() = default;

    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    int GetType() const { return m_type; }
    const std::string& GetName() const { return m_name; }
    bool HasNamedValues() const { return !GetNamedValues().empty(); }

    // Size in bytes.
    virtual std::uint64_t GetSize() const = 0;
    // Number of elements; 1 for every single field.
    virtual std::uint64_t GetElementCount() const { return 1; }
    // The zero value of the field's kind.
    virtual FieldValue GetDefault() const = 0;
    virtual FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const = 0;
    virtual FieldValue Read(const FieldAccess& access, std::uint64_t limit) const;
    virtual bool Write(const FieldValue& value, const FieldAccess& access) const;
    virtual bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const;
    virtual std::string ToString(const FieldValue& value) const { return std::string(); }
    virtual NamedValues GetNamedValues() const { return {}; }
    // Whether `sizer` measures this field, at (offset, limit), as exactly
    // its byte size; true for fields of fixed size.
    virtual bool CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const { return true; }

    // Children of composite fields (none here) and pointer targets (none).
    virtual std::size_t GetChildCount(const FieldAccess& access) const { return 0; }
    virtual FieldAccess GetChild(const FieldAccess& access, std::size_t index) const;
    virtual FieldAccess GetChild(const FieldAccess& access, const std::string& name) const;
    virtual std::uint64_t GetTarget(const Analysis& analysis, const FieldAccess& access) const { return ~std::uint64_t{0}; }

private:
    int m_type;
    std::string m_name;
};

namespace detail {

// "invalid read at <offset>" as std::out_of_range.
[[noreturn]] void ThrowInvalidRead(std::uint64_t offset);
const std::uint8_t* ReadOrThrow(const File& file, std::uint64_t offset, std::uint64_t n);
bool WriteThrough(File& file, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);

template <typename T>
T Decode(const std::uint8_t* p, bool bigEndian)
{
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (bigEndian) {
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    }
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// The name of the named constant equal to `value`, or empty text.
template <typename T>
std::string NameOf(const std::vector<std::pair<std::string, T>>& table, const FieldValue& value)
{
    const T v = std::get<T>(value);
    for (const auto& [constantName, constant] : table) {
        if (constant == v)
            return constantName;
    }
    return std::string();
}

template <typename T>
NamedValues NamedValuesOf(const std::vector<std::pair<std::string, T>>& table)
{
    NamedValues out;
    out.reserve(table.size());
    for (const auto& [constantName, constant] : table)
        out.emplace_back(constantName, FieldValue(std::in_place_type<T>, constant));
    return out;
}

template <typename T>
void Encode(T value, std::uint8_t* out, bool bigEndian)
{
    std::memcpy(out, &value, sizeof(T));
    if (bigEndian) {
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(out[i], out[sizeof(T) - 1 - i]);
    }
}

} // namespace detail

// Numbers, time stamps: N is the field-type number, T the value type
// (stored little-endian).
template <int N, typename T>
class BasicField : public Field {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "numeric field type");
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "field size");

public:
    using ValueType = T;

    explicit BasicField(std::string name = std::string(), std::vector<std::pair<std::string, T>> table = {})
        : Field(N, std::move(name)), m_table(std::move(table))
    {
    }

    std::uint64_t GetSize() const override { return sizeof(T); }
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<T>, T{}); }

    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const override
    {
        return ReadOrdered(file, offset, false);
    }
    using Field::Read;
    using Field::Write;

    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const override
    {
        return WriteOrdered(value, file, offset, false);
    }

    std::string ToString(const FieldValue& value) const override { return detail::NameOf(m_table, value); }

    NamedValues GetNamedValues() const override { return detail::NamedValuesOf(m_table); }

    const std::vector<std::pair<std::string, T>>& GetTable() const { return m_table; }

protected:
    FieldValue ReadOrdered(const File& file, std::uint64_t offset, bool bigEndian) const
    {
        const std::uint8_t* p = detail::ReadOrThrow(file, offset, sizeof(T));
        return FieldValue(std::in_place_type<T>, detail::Decode<T>(p, bigEndian));
    }

    bool WriteOrdered(const FieldValue& value, File& file, std::uint64_t offset, bool bigEndian) const
    {
        std::uint8_t bytes[sizeof(T)];
        detail::Encode<T>(std::get<T>(value), bytes, bigEndian);
        return detail::WriteThrough(file, offset, bytes, sizeof(T));
    }

private:
    std::vector<std::pair<std::string, T>> m_table;
};

// The same numbers stored big-endian.
template <int N, typename T>
class BasicFieldBE : public BasicField<N, T> {
    static_assert(sizeof(T) > 1, "no big-endian form of an 8-bit field");

public:
    explicit BasicFieldBE(std::string name = std::string(), std::vector<std::pair<std::string, T>> table = {})
        : BasicField<N, T>(std::move(name), std::move(table))
    {
    }

    using Field::Read;
    using Field::Write;

    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const override
    {
        return this->ReadOrdered(file, offset, true);
    }

    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const override
    {
        return this->WriteOrdered(value, file, offset, true);
    }
};

// The numeric family, by field-type number.
using U8Field = BasicField<FIELD_U8, std::uint8_t>;
using S8Field = BasicField<FIELD_S8, std::int8_t>;
using U16Field = BasicField<FIELD_U16, std::uint16_t>;
using U16FieldBE = BasicFieldBE<FIELD_U16_BE, std::uint16_t>;
using S16Field = BasicField<FIELD_S16, std::int16_t>;
using S16FieldBE = BasicFieldBE<FIELD_S16_BE, std::int16_t>;
using U32Field = BasicField<FIELD_U32, std::uint32_t>;
using U32FieldBE = BasicFieldBE<FIELD_U32_BE, std::uint32_t>;
using S32Field = BasicField<FIELD_S32, std::int32_t>;
using S32FieldBE = BasicFieldBE<FIELD_S32_BE, std::int32_t>;
using U64Field = BasicField<FIELD_U64, std::uint64_t>;
using U64FieldBE = BasicFieldBE<FIELD_U64_BE, std::uint64_t>;
using S64Field = BasicField<FIELD_S64, std::int64_t>;
using S64FieldBE = BasicFieldBE<FIELD_S64_BE, std::int64_t>;
using FloatField = BasicField<FIELD_FLOAT, float>;
using FloatFieldBE = BasicFieldBE<FIELD_FLOAT_BE, float>;
using DoubleField = BasicField<FIELD_DOUBLE, double>;
using DoubleFieldBE = BasicFieldBE<FIELD_DOUBLE_BE, double>;
using FileTimeField = BasicField<FIELD_FILETIME, std::uint64_t>;
using UnixTimeField = BasicField<FIELD_UNIX_TIME, std::uint32_t>;
using UnixTimeFieldBE = BasicFieldBE<FIELD_UNIX_TIME_BE, std::uint32_t>;
using DosDateTimeField = BasicField<FIELD_DOS_DATETIME, std::uint32_t>;
using Time1999Field = BasicField<FIELD_TIME_1999, std::uint32_t>;
using DosDateField = BasicField<FIELD_DOS_DATE, std::uint16_t>;
using DosTimeField = BasicField<FIELD_DOS_TIME, std::uint16_t>;

// Integers of 3 bytes (held in 32 bits) and 6 bytes (held in 64 bits), in
// either byte order; signed kinds extend the sign. A write refuses a value
// that the width cannot hold.
template <int N, typename T, unsigned Bytes, bool BigEndian>
class PackedIntField : public Field {
    static_assert(std::is_integral_v<T> && Bytes < sizeof(T), "packed integer width");

public:
    using ValueType = T;

    explicit PackedIntField(std::string name = std::string(), std::vector<std::pair<std::string, T>> table = {})
        : Field(N, std::move(name)), m_table(std::move(table))
    {
    }

    static constexpr T kMax = std::is_signed_v<T> ? T((std::uint64_t{1} << (8 * Bytes - 1)) - 1)
                                                  : T((std::uint64_t{1} << (8 * Bytes)) - 1);
    static constexpr T kMin = std::is_signed_v<T> ? T(-kMax - 1) : T(0);

    std::uint64_t GetSize() const override { return Bytes; }
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<T>, T{}); }
    using Field::Read;
    using Field::Write;

    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t, std::uint64_t) const override
    {
        const std::uint8_t* p = detail::ReadOrThrow(file, offset, Bytes);
        std::uint64_t raw = 0;
        for (unsigned i = 0; i < Bytes; ++i)
            raw |= std::uint64_t{p[BigEndian ? Bytes - 1 - i : i]} << (8 * i);
        if (std::is_signed_v<T> && (raw >> (8 * Bytes - 1)) != 0)
            raw |= ~std::uint64_t{0} << (8 * Bytes);
        return FieldValue(std::in_place_type<T>, static_cast<T>(raw));
    }

    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t) const override
    {
        const T v = std::get<T>(value);
        if (v > kMax || v < kMin)
            return false;
        const auto raw = static_cast<std::uint64_t>(v);
        std::uint8_t bytes[Bytes];
        for (unsigned i = 0; i < Bytes; ++i)
            bytes[BigEndian ? Bytes - 1 - i : i] = static_cast<std::uint8_t>(raw >> (8 * i));
        return detail::WriteThrough(file, offset, bytes, Bytes);
    }

    std::string ToString(const FieldValue& value) const override { return detail::NameOf(m_table, value); }

    NamedValues GetNamedValues() const override { return detail::NamedValuesOf(m_table); }

private:
    std::vector<std::pair<std::string, T>> m_table;
};

using U24Field = PackedIntField<FIELD_U24, std::uint32_t, 3, false>;
using U24FieldBE = PackedIntField<FIELD_U24_BE, std::uint32_t, 3, true>;
using S24Field = PackedIntField<FIELD_S24, std::int32_t, 3, false>;
using S24FieldBE = PackedIntField<FIELD_S24_BE, std::int32_t, 3, true>;
using U48Field = PackedIntField<FIELD_U48, std::uint64_t, 6, false>;
using U48FieldBE = PackedIntField<FIELD_U48_BE, std::uint64_t, 6, true>;
using S48Field = PackedIntField<FIELD_S48, std::int64_t, 6, false>;
using S48FieldBE = PackedIntField<FIELD_S48_BE, std::int64_t, 6, true>;

// Single-byte text of a fixed byte length (values: text, kind 11).
class StringField : public Field {
public:
    StringField(int type, std::string name, std::uint64_t length, bool nulTerminated)
        : Field(type, std::move(name)), m_length(length), m_nulTerminated(nulTerminated)
    {
    }

    bool IsNulTerminated() const { return m_nulTerminated; }

    std::uint64_t GetSize() const override { return m_length; }
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<std::string>); }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    bool CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const override;

private:
    std::uint64_t m_length;
    bool m_nulTerminated;
};

// UTF-8 text of a fixed byte length (values: wide text, kind 12).
class U8StringField : public Field {
public:
    U8StringField(int type, std::string name, std::uint64_t length, bool nulTerminated)
        : Field(type, std::move(name)), m_length(length), m_nulTerminated(nulTerminated)
    {
    }

    bool IsNulTerminated() const { return m_nulTerminated; }

    std::uint64_t GetSize() const override { return m_length; }
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<std::wstring>); }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    bool CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const override;

private:
    std::uint64_t m_length;
    bool m_nulTerminated;
};

// UTF-16 text of a fixed length in 16-bit units (values: wide text, kind 12).
class U16StringField : public Field {
public:
    U16StringField(int type, std::string name, std::uint64_t length, bool nulTerminated, bool littleEndian)
        : Field(type, std::move(name)), m_length(length), m_nulTerminated(nulTerminated), m_littleEndian(littleEndian)
    {
    }

    bool IsNulTerminated() const { return m_nulTerminated; }
    bool IsLittleEndian() const { return m_littleEndian; }
    // The byte-order flag, as File::ReadCStringUtf16 takes it.
    bool GetReadFlag() const { return m_littleEndian; }
    // Length in 16-bit units.
    std::uint64_t GetLength() const { return m_length; }

    std::uint64_t GetSize() const override;
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<std::wstring>); }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    bool CheckSize(const FieldSizer& sizer, std::uint64_t offset, std::uint64_t limit) const override;

private:
    std::uint64_t m_length;
    bool m_nulTerminated;
    bool m_littleEndian;
};

// A 16-byte GUID shown as "%08X-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X"
// (values: text, kind 11). The first three groups follow the field's byte
// order; the last eight bytes are in file order.
class GUIDField : public Field {
public:
    GUIDField(bool littleEndian, std::string name = std::string(),
              std::vector<std::pair<std::string, std::string>> table = {})
        : Field(FIELD_GUID, std::move(name)), m_table(std::move(table)), m_littleEndian(littleEndian)
    {
    }

    bool IsLittleEndian() const { return m_littleEndian; }

    std::uint64_t GetSize() const override { return 16; }
    FieldValue GetDefault() const override { return FieldValue(std::in_place_type<std::string>); }
    using Field::Read;
    using Field::Write;
    FieldValue Read(const File& file, std::uint64_t offset, std::uint8_t flag, std::uint64_t limit) const override;
    bool Write(const FieldValue& value, File& file, std::uint64_t offset, std::uint8_t flag) const override;
    std::string ToString(const FieldValue& value) const override;
    NamedValues GetNamedValues() const override;

private:
    std::vector<std::pair<std::string, std::string>> m_table;
    bool m_littleEndian;
};

} // namespace zefra
