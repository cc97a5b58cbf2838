/*
 * Checks how typed fields turn file bytes into values and back, over two kinds of backing file:
 * one held in memory and one mapped from disk. A field knows its width and encoding, and an access
 * ties it to a file and an offset, so a typical test writes through the access, reads the value
 * back, then compares the raw bytes of the file. Failures are told apart throughout: a read
 * outside the file throws, a write that does not fit answers false, and a value of the wrong kind
 * throws bad_variant_access. Encode follows the rules of writing but leaves the file as it was.
 */
#include "engine/core/field.h"

#include "engine/core/file.h"
#include "engine/core/structure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace field_test {

namespace fs = std::filesystem;

namespace {

using namespace zefra;
using Bytes = std::vector<std::uint8_t>;

// The last argument is the path, left empty because these bytes have no file on disk.
std::shared_ptr<File> Buffer(const Bytes& bytes)
{
    return std::make_shared<FileBuffer>(bytes, L"buffer", L"");
}

// A mapped file over `bytes` in a temporary file (removed when the test ends;
// the mapping outlives the name).
std::shared_ptr<File> Mapped(const Bytes& bytes)
{
    // mkstemp replaces the six X in place, so the pattern must be a writable string; afterwards it
    // holds the real name that the stream and the mapping open.
    std::string pattern = (fs::temp_directory_path() / "zefra-field-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    {
        // The inner block closes the stream, which flushes it, before the file is mapped. Without
        // that the mapping could find a file that is still empty.
        std::ofstream out(pattern, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto file = std::make_shared<FileMapped>(pattern);
    fs::remove(pattern);
    return file;
}

// ---------------------------------------------------------------- numbers

template <typename F, std::size_t Kind, bool BigEndian>
struct NumberCase {
    using FieldType = F;
    // Index of the alternative that FieldValue must hold for this field. Time fields share the
    // index of the integer they are stored as: FileTimeField has 7 like U64Field, DosDateTimeField
    // 5 like U32Field.
    static constexpr std::size_t kind = Kind;
    static constexpr bool bigEndian = BigEndian;
};

// Empty on purpose: a typed suite needs a fixture template, and all the data comes from the type
// parameter.
template <typename C>
class NumberField : public ::testing::Test {};

using NumberCases = ::testing::Types<
    NumberCase<U8Field, 1, false>, NumberCase<S8Field, 2, false>, NumberCase<U16Field, 3, false>,
    NumberCase<U16FieldBE, 3, true>, NumberCase<S16Field, 4, false>, NumberCase<S16FieldBE, 4, true>,
    NumberCase<U32Field, 5, false>, NumberCase<U32FieldBE, 5, true>, NumberCase<S32Field, 6, false>,
    NumberCase<S32FieldBE, 6, true>, NumberCase<U64Field, 7, false>, NumberCase<U64FieldBE, 7, true>,
    NumberCase<S64Field, 8, false>, NumberCase<S64FieldBE, 8, true>, NumberCase<FloatField, 9, false>,
    NumberCase<FloatFieldBE, 9, true>, NumberCase<DoubleField, 10, false>, NumberCase<DoubleFieldBE, 10, true>,
    NumberCase<FileTimeField, 7, false>, NumberCase<UnixTimeField, 5, false>, NumberCase<UnixTimeFieldBE, 5, true>,
    NumberCase<DosDateTimeField, 5, false>>;
TYPED_TEST_SUITE(NumberField, NumberCases);

// Runs once per entry of NumberCases. The field's width must equal the size of its C++ type, which
// is why the 3- and 6-byte kinds have a test of their own further down.
TYPED_TEST(NumberField, RoundTripsThroughBufferAndMapping)
{
    using F = typename TypeParam::FieldType;
    using T = typename F::ValueType;
    auto field = std::make_shared<F>();
    EXPECT_EQ(field->GetSize(), sizeof(T));
    EXPECT_EQ(field->GetElementCount(), 1u);
    EXPECT_EQ(field->GetDefault().index(), TypeParam::kind);
    EXPECT_EQ(std::get<T>(field->GetDefault()), T{});

    // A value with distinct bytes, so a wrong byte order shows.
    T value;
    // -1234.5 is exact in both float and double, so the equality check after the round trip is
    // sound. The integer constant is cut to its low bytes: 8 bits give 0x18, 16 give 0x2718, 32
    // give 0x45362718.
    if constexpr (std::is_floating_point_v<T>)
        value = static_cast<T>(-1234.5);
    else
        value = static_cast<T>(0x8172635445362718ull);

    for (int mapped = 0; mapped < 2; ++mapped) {
        // The file ends exactly where a field at offset 3 ends, so 3 is the last offset that works
        // and 4 is one byte too far. For a 16-bit field the file has 5 bytes, and a field at 4
        // would need 6.
        const Bytes zeros(3 + sizeof(T), 0);
        auto file = mapped ? Mapped(zeros) : Buffer(zeros);
        // Offset 3: unaligned on purpose.
        FieldAccess access(file, field, 3, 0, "v");
        // in_place_type picks the alternative by its exact type, so no conversion can select a
        // neighbouring integer kind.
        ASSERT_TRUE(access.Write(FieldValue(std::in_place_type<T>, value)));
        EXPECT_TRUE(file->IsDirty());
        const FieldValue back = access.Read();
        ASSERT_EQ(back.index(), TypeParam::kind);
        EXPECT_EQ(std::get<T>(back), value);

        // The bytes as stored: little-endian, or reversed for big-endian.
        Bytes expected(sizeof(T));
        // memcpy takes the bytes in the host's order, so the expected bytes below hold on a
        // little-endian machine.
        std::memcpy(expected.data(), &value, sizeof(T));
        if (TypeParam::bigEndian)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(file->ReadCopyVector(3, sizeof(T)), expected);

        // One byte short: the read fails with the offset in the message.
        FieldAccess past(file, field, 4, 0, "");
        // Written out instead of EXPECT_THROW because the message is checked too. ADD_FAILURE
        // records the miss and lets the rest of the loop run.
        try {
            past.Read();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid read at 4");
        }
        // The same bad offset that makes Read throw makes Write answer false.
        EXPECT_FALSE(past.Write(FieldValue(std::in_place_type<T>, value)));
        // Adding the width to this offset wraps around: for 4 bytes the end would come out as 3,
        // which lies inside the file. A plain check of offset plus size would let it through.
        EXPECT_THROW(FieldAccess(file, field, ~0ull, 0, "").Read(), std::out_of_range);
        // A value of another kind.
        EXPECT_THROW(access.Write(FieldValue(std::in_place_type<bool>, true)), std::bad_variant_access);
        EXPECT_THROW(field->ToString(FieldValue(std::in_place_type<std::string>)), std::bad_variant_access);
    }
}

TEST(NumberField, ByteOrderOfTheSameBytes)
{
    auto file = Buffer({0x34, 0x12});
    EXPECT_EQ(std::get<std::uint16_t>(U16Field().Read(*file, 0, 0, 0)), 0x1234);
    EXPECT_EQ(std::get<std::uint16_t>(U16FieldBE().Read(*file, 0, 0, 0)), 0x3412);
    // The type number of a field is not the index of its value: this field has type 5, while its
    // values have index 3, the same as the little-endian one.
    EXPECT_EQ(U16FieldBE().GetType(), 5);
}

TEST(NumberField, ReadPastTheEndOfA4096ByteFile)
{
    auto file = Buffer(Bytes(4096, 0xAA));
    try {
        // An offset equal to the file size is the first one with no byte behind it. The message
        // gives it in decimal.
        U32Field().Read(*file, 4096, 0, 0);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid read at 4096");
    }
}

TEST(NumberField, NamedConstants)
{
    // The value 1 is named twice. Looking it up gives "one", the earlier entry, while the list of
    // named values still has all three.
    U8Field field("kind", {{"one", 1}, {"two", 2}, {"uno", 1}});
    EXPECT_EQ(field.ToString(FieldValue(std::in_place_type<std::uint8_t>, 1)), "one");
    EXPECT_EQ(field.ToString(FieldValue(std::in_place_type<std::uint8_t>, 3)), "");
    // The number 1 has a name here, but it arrives as 16 bits in an 8-bit field: the kind is
    // checked, not just the number.
    EXPECT_THROW(field.ToString(FieldValue(std::in_place_type<std::uint16_t>, 1)), std::bad_variant_access);
    const NamedValues named = field.GetNamedValues();
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[1].first, "two");
    EXPECT_EQ(named[1].second.index(), FIELD_VALUE_U8);
    EXPECT_TRUE(field.HasNamedValues());
    EXPECT_FALSE(U8Field().HasNamedValues());

    // NaN is not equal to itself, so a name given to it is not found by comparing values.
    DoubleField nan("d", {{"nan", std::numeric_limits<double>::quiet_NaN()}, {"half", 0.5}});
    EXPECT_EQ(nan.ToString(FieldValue(std::numeric_limits<double>::quiet_NaN())), "");
    EXPECT_EQ(nan.ToString(FieldValue(0.5)), "half");

    auto file = Buffer({2});
    // The vector is spelled out because make_shared cannot deduce a type from a nested braced
    // list.
    FieldAccess access(file, std::make_shared<U8Field>("kind", std::vector<std::pair<std::string, std::uint8_t>>{{"two", 2}}), 0, 0, "");
    EXPECT_EQ(access.ReadEnum(), "two");
    EXPECT_EQ(FieldAccess(file, std::make_shared<U8Field>(), 0, 0, "").ReadEnum(), "");
}

// ---------------------------------------------------------------- strings

TEST(StringField, NulTerminatedLengthRules)
{
    // Filled with 0xFF so that a written terminator, or bytes touched by a refused write, can be
    // seen.
    auto file = Buffer(Bytes(4, 0xFF));
    // With the terminator flag, 4 bytes hold at most 3 characters and a NUL. "abcd" is refused
    // whole, not cut to fit.
    StringField cut(FIELD_STRING, "s", 4, true);
    EXPECT_FALSE(cut.Write(std::string("abcd"), *file, 0, 0));
    EXPECT_EQ(file->ReadCopyVector(0, 4), Bytes(4, 0xFF));
    EXPECT_TRUE(cut.Write(std::string("abc"), *file, 0, 0));
    EXPECT_EQ(file->ReadCopyVector(0, 4), (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(std::get<std::string>(cut.Read(*file, 0, 0, 0)), "abc");

    StringField whole(FIELD_STRING, "s", 4, false);
    EXPECT_TRUE(whole.Write(std::string("abcd"), *file, 0, 0));
    EXPECT_FALSE(whole.Write(std::string("abcde"), *file, 0, 0));
    // A shorter string is padded with zeros over the old "abcd". Without the terminator flag the
    // padding comes back as part of the value, so the read gives 4 characters.
    EXPECT_TRUE(whole.Write(std::string("x"), *file, 0, 0));
    EXPECT_EQ(std::get<std::string>(whole.Read(*file, 0, 0, 0)), std::string("x\0\0\0", 4));
    EXPECT_EQ(std::get<std::string>(whole.Read(*file, 0, 0, 2)), std::string("x\0", 2));
    EXPECT_THROW(whole.Write(std::wstring(L"x"), *file, 0, 0), std::bad_variant_access);
    // Outside the file: refused, nothing allocated for a hostile length.
    StringField huge(FIELD_STRING, "s", ~0ull, false);
    EXPECT_FALSE(huge.Write(std::string("x"), *file, 0, 0));
    // Unlike a number, this string is clipped at the end of the file: from offset 2 of 4 bytes, 2
    // are left.
    EXPECT_EQ(std::get<std::string>(huge.Read(*file, 2, 0, 0)), std::string("\0\0", 2));
}

TEST(StringField, Utf8LimitNeverSplitsACharacter)
{
    // One byte for "a", two for U+00E9 at offsets 1 and 2, three for U+20AC at 3 to 5. Limits of 4
    // and 5 fall inside the last character and drop it; a limit of 3 ends exactly on a border.
    auto file = Buffer({0x61, 0xC3, 0xA9, 0xE2, 0x82, 0xAC});
    U8StringField field(FIELD_UTF8_STRING, "s", 8, false);
    EXPECT_EQ(std::get<std::wstring>(field.Read(*file, 0, 0, 4)), L"a\u00E9");
    EXPECT_EQ(std::get<std::wstring>(field.Read(*file, 0, 0, 3)), L"a\u00E9");
    EXPECT_EQ(std::get<std::wstring>(field.Read(*file, 0, 0, 6 - 1)), L"a\u00E9");
    // The whole field runs past the end of the file.
    EXPECT_THROW(field.Read(*file, 0, 0, 0), std::runtime_error);
    try {
        field.Read(*file, 0, 0, 0);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not read");
    }
    // The boundary byte itself cannot be read.
    EXPECT_THROW(field.Read(*file, 0, 0, 7), std::out_of_range);
    // Bytes that are not UTF-8 read as replacement characters.
    auto bad = Buffer({0x61, 0xFF, 0x62, 0x00});
    // The invalid byte becomes one U+FFFD, reading goes on after it, and the NUL ends the text.
    EXPECT_EQ(std::get<std::wstring>(U8StringField(FIELD_UTF8_STRING, "", 4, true).Read(*bad, 0, 0, 0)), L"a\uFFFDb");
}

TEST(StringField, Utf8And16RoundTrips)
{
    // The UTF-8 field takes bytes 0 to 7 and the UTF-16 field bytes 8 to 15 of the same file, so
    // neither disturbs the other.
    for (int mapped = 0; mapped < 2; ++mapped) {
        auto file = mapped ? Mapped(Bytes(16, 0xEE)) : Buffer(Bytes(16, 0xEE));
        auto u8 = std::make_shared<U8StringField>(FIELD_UTF8_STRING, "s", 8, true);
        FieldAccess a8(file, u8, 0, 0, "");
        // 2 and 3 bytes make 5 of the 8; the other three must turn from 0xEE to zero.
        EXPECT_TRUE(a8.Write(std::wstring(L"\u00E9\u20AC")));
        EXPECT_EQ(file->ReadCopyVector(0, 8), (Bytes{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0, 0, 0}));
        EXPECT_EQ(std::get<std::wstring>(a8.Read()), L"\u00E9\u20AC");
        EXPECT_FALSE(a8.Write(std::wstring(L"\u20AC\u20AC\u20AC")));  // 9 bytes
        EXPECT_FALSE(a8.Write(std::wstring(1, static_cast<wchar_t>(0xD800))));
        EXPECT_THROW(a8.Write(std::string("x")), std::bad_variant_access);

        for (bool le : {true, false}) {
            // The size 4 counts 16-bit units, hence 8 bytes.
            auto u16 = std::make_shared<U16StringField>(le ? FIELD_UTF16_STRING : FIELD_UTF16_STRING_BE, "s", 4, true, le);
            EXPECT_EQ(u16->GetSize(), 8u);
            FieldAccess a16(file, u16, 8, 0, "");
            // The second character lies above U+FFFF and takes a surrogate pair, D83D DE00. With
            // "A" that makes 3 units, leaving the fourth for the terminator.
            EXPECT_TRUE(a16.Write(std::wstring(L"A\U0001F600")));
            const Bytes expected = le ? Bytes{'A', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0} : Bytes{0, 'A', 0xD8, 0x3D, 0xDE, 0x00, 0, 0};
            EXPECT_EQ(file->ReadCopyVector(8, 8), expected);
            EXPECT_EQ(std::get<std::wstring>(a16.Read()), L"A\U0001F600");
            EXPECT_EQ(std::get<std::wstring>(a16.Read(1)), L"A");
            // Four units fill the field: refused with the terminator flag
            // unless the last character is NUL.
            EXPECT_FALSE(a16.Write(std::wstring(L"abcd")));
            EXPECT_TRUE(a16.Write(std::wstring(L"abc\0", 4)));
            EXPECT_FALSE(a16.Write(std::wstring(L"abcde")));
            EXPECT_THROW(FieldAccess(file, u16, 12, 0, "").Read(), std::runtime_error);
        }
    }
}

// ---------------------------------------------------------------- GUID

TEST(GUIDField, ReadsAndWritesBothByteOrders)
{
    Bytes seq;
    for (int i = 0; i < 16; ++i)
        seq.push_back(static_cast<std::uint8_t>(i * 0x11));
    auto file = Buffer(seq);
    GUIDField be(false);
    GUIDField le(true);
    EXPECT_EQ(be.GetType(), 33);
    EXPECT_EQ(std::get<std::string>(be.Read(*file, 0, 0, 0)), "00112233-4455-6677-8899-AABBCCDDEEFF");
    // In this order the first three groups, of 4, 2 and 2 bytes, are reversed; the last 8 bytes
    // stay as they lie in the file.
    EXPECT_EQ(std::get<std::string>(le.Read(*file, 0, 0, 0)), "33221100-5544-7766-8899-AABBCCDDEEFF");

    auto out = Buffer(Bytes(16, 0));
    EXPECT_TRUE(be.Write(std::string("00112233-4455-6677-8899-aabbccddeeff"), *out, 0, 0));
    EXPECT_EQ(out->ReadCopyVector(0, 16), seq);
    EXPECT_TRUE(le.Write(std::string("00112233-4455-6677-8899-aabbccddeeff"), *out, 0, 0));
    EXPECT_EQ(out->ReadCopyVector(0, 16),
              (Bytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));

    // Taken before the refused texts, to show that none of them changes part of the field before
    // its error is noticed.
    const Bytes before = out->ReadCopyVector(0, 16);
    const char* refused[] = {
        "00112233-4455-6677-8899-aabbccddeef",    // 35 characters
        "00112233-4455-6677-8899-aabbccddeeff0",  // 37
        "0011223304455-6677-8899-aabbccddeeff",   // dash missing
        "+0112233-4455-6677-8899-aabbccddeeff",   // sign
        " 0112233-4455-6677-8899-aabbccddeeff",   // blank
        "00112233-4455-6677-8899-aabbccddeefg",   // not hexadecimal
    };
    for (const char* text : refused)
        EXPECT_FALSE(le.Write(std::string(text), *out, 0, 0)) << text;
    EXPECT_EQ(out->ReadCopyVector(0, 16), before);
    EXPECT_THROW(le.Write(std::wstring(L"x"), *out, 0, 0), std::bad_variant_access);

    auto shortFile = Buffer(Bytes(15, 0));
    EXPECT_THROW(be.Read(*shortFile, 0, 0, 0), std::out_of_range);
    EXPECT_FALSE(be.Write(std::string("00112233-4455-6677-8899-aabbccddeeff"), *shortFile, 0, 0));
}

TEST(GUIDField, NamedGuidsCompareExactly)
{
    GUIDField field(true, "g", {{"zero", "00000000-0000-0000-0000-000000000000"}});
    EXPECT_EQ(field.ToString(std::string("00000000-0000-0000-0000-000000000000")), "zero");
    EXPECT_EQ(field.ToString(std::string("00000000-0000-0000-0000-00000000000a")), "");
    EXPECT_EQ(std::get<std::string>(field.GetDefault()), "");
    EXPECT_EQ(field.GetNamedValues().size(), 1u);
}

// ---------------------------------------------------------------- access

TEST(FieldAccess, IntervalsChildrenAndEmptyAccesses)
{
    auto file = Buffer(Bytes(8, 0));
    FieldAccess access(file, std::make_shared<U32Field>(), 2, 0, "x");
    // The interval is half open: 4 bytes from offset 2 end at 6, the first byte after the field.
    EXPECT_EQ(access.GetFileInterval(), (std::pair<std::uint64_t, std::uint64_t>{2, 6}));
    EXPECT_EQ(access.GetSize(), 4u);
    EXPECT_EQ(access.GetCount(), 0u);
    EXPECT_THROW(access[0], std::out_of_range);
    EXPECT_THROW(access["member"], std::out_of_range);
    // The end would wrap past 64 bits, so it is held at the largest value and the interval does
    // not end before it starts.
    EXPECT_EQ(FieldAccess(file, std::make_shared<U32Field>(), ~0ull - 1, 0, "").GetFileInterval().second, ~0ull);

    const FieldAccess empty;
    EXPECT_THROW(empty.Read(), std::runtime_error);
    EXPECT_FALSE(empty.Write(FieldValue(true)));
    EXPECT_EQ(empty.GetSize(), 0u);
    FieldAccess noFile(nullptr, std::make_shared<U8Field>(), 0, 0, "");
    EXPECT_THROW(noFile.Read(), std::runtime_error);
    EXPECT_FALSE(noFile.Write(FieldValue(std::in_place_type<std::uint8_t>, 1)));

    // A value can hold an access.
    const FieldValue nested(access);
    EXPECT_EQ(nested.index(), FIELD_VALUE_ACCESS);
    EXPECT_EQ(std::get<FieldAccess>(nested).GetOffset(), 2u);
}

// Answers the same size whatever it is asked, so CheckSize can be tested without a real structure
// behind it.
struct FixedSizer : FieldSizer {
    std::uint64_t size;
    explicit FixedSizer(std::uint64_t s) : size(s) {}
    std::uint64_t GetFieldSize(std::uint64_t, std::uint64_t) const override { return size; }
};

TEST(FieldAccess, SizeCheckOfStringKinds)
{
    // A number passes whatever the sizer says, here 99 against a width of 4. The string kinds
    // below must match in bytes: 3 units of UTF-16 match 6, 3 bytes of UTF-8 do not.
    EXPECT_TRUE(U32Field().CheckSize(FixedSizer(99), 0, 0));
    EXPECT_TRUE(StringField(FIELD_STRING, "", 6, false).CheckSize(FixedSizer(6), 0, 0));
    EXPECT_FALSE(StringField(FIELD_STRING, "", 6, false).CheckSize(FixedSizer(5), 0, 0));
    EXPECT_TRUE(U16StringField(FIELD_UTF16_STRING, "", 3, false, true).CheckSize(FixedSizer(6), 0, 0));
    EXPECT_FALSE(U8StringField(FIELD_UTF8_STRING, "", 3, false).CheckSize(FixedSizer(6), 0, 0));
}

} // namespace


// Same kind and same value (FieldValue has no ==, for a FieldAccess has none).
bool SameValue(const FieldValue& a, const FieldValue& b)
{
    // Must come first: std::get below throws when b holds another alternative than a.
    if (a.index() != b.index())
        return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // if constexpr keeps the comparison from being compiled for FieldAccess, which has no
            // ==. Two accesses therefore count as different, even copies of one another.
            if constexpr (std::is_same_v<T, FieldAccess>)
                return false;
            else
                return x == std::get<T>(b);
        },
        a);
}

// ---------------------------------------------------------------- packed widths

// The 3- and 6-byte kinds: limits of each width, sign extension, byte order,
// and a refused value that leaves the neighbouring bytes alone.
TEST(PackedIntField, LimitsSignAndByteOrder)
{
    // 0xAA and 0xBB are guards around the six bytes in use. 0x83 and 0x86 have their top bit set
    // and come last, so the little-endian signed kinds read a negative number and the big-endian
    // ones a positive one.
    const Bytes bytes = {0xAA, 0x01, 0x02, 0x83, 0x04, 0x05, 0x86, 0xBB};
    auto file = Buffer(bytes);
    struct Case {
        std::shared_ptr<Field> field;
        FieldValue expected; // at offset 1
        FieldValue tooBig;
        FieldValue largest;
        Bytes largestBytes;
    };
    // The third value of a case is one step outside the range. For signed kinds the two byte
    // orders share the work: little-endian refuses one above the maximum and stores the minimum,
    // big-endian refuses one below the minimum and stores the maximum. 0x830201 read as signed 24
    // bits is 0x830201 - 0x1000000 = -8191487.
    const Case cases[] = {
        {std::make_shared<U24Field>(), std::uint32_t{0x830201}, std::uint32_t{0x1000000}, std::uint32_t{0xFFFFFF},
         {0xFF, 0xFF, 0xFF}},
        {std::make_shared<U24FieldBE>(), std::uint32_t{0x010283}, std::uint32_t{0x1000000}, std::uint32_t{0xFFFFFF},
         {0xFF, 0xFF, 0xFF}},
        {std::make_shared<S24Field>(), std::int32_t{0x830201 - 0x1000000}, std::int32_t{0x800000},
         std::int32_t{-0x800000}, {0x00, 0x00, 0x80}},
        {std::make_shared<S24FieldBE>(), std::int32_t{0x010283}, std::int32_t{-0x800001}, std::int32_t{0x7FFFFF},
         {0x7F, 0xFF, 0xFF}},
        {std::make_shared<U48Field>(), std::uint64_t{0x860504830201}, std::uint64_t{1} << 48,
         std::uint64_t{0xFFFFFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {std::make_shared<U48FieldBE>(), std::uint64_t{0x010283040586}, std::uint64_t{1} << 48,
         std::uint64_t{0xFFFFFFFFFFFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {std::make_shared<S48Field>(), std::int64_t{0x860504830201} - (std::int64_t{1} << 48),
         std::int64_t{1} << 47, -(std::int64_t{1} << 47), {0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        {std::make_shared<S48FieldBE>(), std::int64_t{0x010283040586}, -(std::int64_t{1} << 47) - 1,
         (std::int64_t{1} << 47) - 1, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field->GetType());
        auto copy = Buffer(bytes);
        const FieldAccess access(copy, c.field, 1, 0, "");
        EXPECT_TRUE(SameValue(access.Read(), c.expected));
        EXPECT_FALSE(access.Write(c.tooBig));
        ASSERT_TRUE(access.Write(c.largest));
        EXPECT_TRUE(SameValue(access.Read(), c.largest));
        Bytes want = bytes;
        // Just the field's own bytes are replaced in the expected copy. A write of the whole 4- or
        // 8-byte integer instead of 3 or 6 bytes would spill over the bytes after it and show
        // here.
        std::copy(c.largestBytes.begin(), c.largestBytes.end(), want.begin() + 1);
        EXPECT_EQ(copy->ReadCopyVector(0, bytes.size()), want);
        // Offset 6 of 8 leaves 2 bytes, too few for either width.
        EXPECT_THROW(FieldAccess(copy, c.field, bytes.size() - 2, 0, "").Read(), std::out_of_range);
    }
}

TEST(PackedIntField, DatesOfSixteenAndThirtyTwoBits)
{
    // These kinds read as plain little-endian integers, not as decoded dates: 21 5A gives 0x5A21,
    // and 10 20 30 40 gives 0x40302010.
    auto file = Buffer({0x21, 0x5A, 0x00, 0x60, 0x10, 0x20, 0x30, 0x40});
    EXPECT_TRUE(SameValue(FieldAccess(file, std::make_shared<DosDateField>(), 0, 0, "").Read(), FieldValue(std::uint16_t{0x5A21})));
    EXPECT_TRUE(SameValue(FieldAccess(file, std::make_shared<DosTimeField>(), 2, 0, "").Read(), FieldValue(std::uint16_t{0x6000})));
    EXPECT_TRUE(SameValue(FieldAccess(file, std::make_shared<Time1999Field>(), 4, 0, "").Read(), FieldValue(std::uint32_t{0x40302010})));
    EXPECT_EQ(DosDateField().GetType(), 43);
    EXPECT_EQ(DosTimeField().GetType(), 44);
    EXPECT_EQ(Time1999Field().GetType(), 41);
}

// ---------------------------------------------------------------- Encode

// Encode answers the field's bytes after the write without writing them:
// exactly the field's width, the bytes beside it never in the answer, and the
// file unchanged (a mapped file included); refusals answer nothing.
TEST(FieldAccess, EncodeLeavesTheFileAlone)
{
    const Bytes bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (const auto& file : {Buffer(bytes), Mapped(bytes)}) {
        auto u24 = FieldAccess(file, std::make_shared<U24FieldBE>(), 2, 0, "");
        EXPECT_EQ(u24.Encode(std::uint32_t{0xABCDEF}), (Bytes{0xAB, 0xCD, 0xEF}));
        EXPECT_FALSE(u24.Encode(std::uint32_t{0x1000000}).has_value());

        auto u16 = FieldAccess(file, std::make_shared<U16Field>(), 6, 0, "");
        EXPECT_EQ(u16.Encode(std::uint16_t{0x0102}), (Bytes{0x02, 0x01}));
        // Past the end of the file: nothing, whatever the value.
        EXPECT_FALSE(FieldAccess(file, std::make_shared<U16Field>(), 7, 0, "").Encode(std::uint16_t{1}).has_value());
        // A value of the wrong kind throws, as in Write; the empty answer is kept for values or
        // places that do not fit.
        EXPECT_THROW(u16.Encode(std::uint32_t{1}), std::bad_variant_access);

        // A string shorter than its field is padded, one too long refused.
        auto text = FieldAccess(file, std::make_shared<StringField>(FIELD_STRING, "", 4, false), 0, 0, "");
        EXPECT_EQ(text.Encode(std::string("ab")), (Bytes{'a', 'b', 0, 0}));
        EXPECT_FALSE(text.Encode(std::string("abcde")).has_value());

        // A read-only kind refuses.
        EXPECT_FALSE(FieldAccess(file, std::make_shared<StringField>(FIELD_STRING, "", 0, false), 0, 0, "")
                         .Encode(std::string()).has_value());

        // One bit keeps the other bits of its byte.
        const BitField bits("flags", 1, false, {});
        // The byte at offset 4 is 0x55, binary 01010101, with bit 1 clear. Setting that bit gives
        // 0x57; clearing it gives 0x55 again.
        const FieldAccess bit = bits.GetChild(FieldAccess(file, U8(), 4, 0, ""), 1);
        EXPECT_EQ(bit.Encode(true), (Bytes{0x57}));
        EXPECT_EQ(bit.Encode(false), (Bytes{0x55}));

        // Checked after all the calls above, so a single one that wrote through would show, in the
        // bytes or in the dirty state.
        EXPECT_EQ(file->ReadCopyVector(0, bytes.size()), bytes);
        EXPECT_FALSE(file->IsDirty());
    }
}

} // namespace field_test
