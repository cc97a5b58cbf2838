// One field as one grid row and back: every kind of row read from bytes,
// edited as the grid edits it (text parsed by the row itself), written and
// read again; the limits the grid enforces, hexadecimal with its prefix,
// enumerations, read errors, raw bytes, the cut of long texts, the refusals
// with their messages, and dates that write back exactly under any time zone.
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "gui/previews/fieldproperty.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace fieldproperty_test {

namespace {

using Bytes = std::vector<std::uint8_t>;
using zefra::FieldAccess;
using zefra::FieldPtr;
using zefra::FieldValue;

std::shared_ptr<zefra::File> Buffer(Bytes bytes)
{
    return std::make_shared<zefra::FileBuffer>(std::move(bytes), L"rows", L"");
}

// A grid for the rows (a row shows its text only inside one), kept for the
// whole program.
wxPropertyGrid& Grid()
{
    static wxFrame* const frame = new wxFrame(nullptr, wxID_ANY, "rows");
    static wxPropertyGrid* const grid = new wxPropertyGrid(frame);
    return *grid;
}

// A row read from the file, in the grid.
wxPGProperty* Row(const FieldAccess& access, bool hexadecimal = false, int charset = 1)
{
    return Grid().Append(CreateFieldProperty(access, "row", false, hexadecimal, charset));
}

// The value the row gives back after the user typed `text` into it, or
// nothing when the row itself (its limits) or FieldValueFromProperty refuses.
std::optional<FieldValue> Edit(wxPGProperty& row, const wxString& text)
{
    wxVariant value = row.GetValue();
    if (!row.StringToValue(value, text, wxPG_EDITABLE_VALUE))
        return std::nullopt;
    wxPGValidationInfo info;
    if (!row.ValidateValue(value, info))
        return std::nullopt;
    row.SetValue(value);
    return FieldValueFromProperty(&row);
}

struct RowCase {
    const char* what;
    FieldPtr field;
    Bytes bytes;          // the file; the field sits at offset 1
    const char* shown;    // decimal, or hexadecimal when `hex`
    bool hex;
    const char* typed;    // empty: not edited
    Bytes written;        // the field's bytes after the edit (empty: refused)
    const char* reread = nullptr; // the row read again; null: as typed
};

// Each row as read, edited, written and read again. Expected bytes come from
// the encodings themselves (little/big-endian integers, IEEE 754, UTF-8/16).
TEST(FieldPropertyRows, ReadEditWriteRead)
{
    using namespace zefra;
    const RowCase cases[] = {
        {"u8", std::make_shared<U8Field>(), {0, 0x7F}, "127", false, "255", {0xFF}},
        {"u8 over 255", std::make_shared<U8Field>(), {0, 0x7F}, "127", false, "256", {}},
        {"u8 hex", std::make_shared<U8Field>(), {0, 0x7F}, "0x7F", true, "0xA0", {0xA0}},
        {"s8", std::make_shared<S8Field>(), {0, 0x80}, "-128", false, "127", {0x7F}},
        {"s8 under -128", std::make_shared<S8Field>(), {0, 0x80}, "-128", false, "-129", {}},
        {"u16 hex", std::make_shared<U16Field>(), {0, 0xFF, 0}, "0xFF", true, "0x1234", {0x34, 0x12}},
        {"u16 be", std::make_shared<U16FieldBE>(), {0, 0x01, 0x02}, "258", false, "65535", {0xFF, 0xFF}},
        {"u16 over", std::make_shared<U16Field>(), {0, 0, 0}, "0", false, "65536", {}},
        {"s16 be", std::make_shared<S16FieldBE>(), {0, 0xFF, 0xFE}, "-2", false, "-32768", {0x80, 0x00}},
        {"u24", std::make_shared<U24Field>(), {0, 1, 2, 3}, "197121", false, "16777215", {0xFF, 0xFF, 0xFF}},
        {"u24 over", std::make_shared<U24Field>(), {0, 1, 2, 3}, "197121", false, "16777216", {}},
        {"s24 be low", std::make_shared<S24FieldBE>(), {0, 0, 0, 1}, "1", false, "-8388608", {0x80, 0, 0}},
        {"s24 under", std::make_shared<S24Field>(), {0, 0, 0, 1}, "65536", false, "-8388609", {}},
        {"s24 top", std::make_shared<S24Field>(), {0, 0, 0, 1}, "65536", false, "8388607", {0xFF, 0xFF, 0x7F}},
        {"u32 be", std::make_shared<U32FieldBE>(), {0, 0, 0, 1, 0}, "256", false, "4294967295",
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"s32", std::make_shared<S32Field>(), {0, 0xFF, 0xFF, 0xFF, 0xFF}, "-1", false, "-2147483648",
         {0, 0, 0, 0x80}},
        {"u48", std::make_shared<U48Field>(), {0, 1, 0, 0, 0, 0, 0}, "1", false, "281474976710655",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"u48 over", std::make_shared<U48Field>(), {0, 1, 0, 0, 0, 0, 0}, "1", false, "281474976710656", {}},
        {"s48 be", std::make_shared<S48FieldBE>(), {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "-2", false,
         "-140737488355328", {0x80, 0, 0, 0, 0, 0}},
        {"u64 no limit", std::make_shared<U64Field>(), {0, 1, 0, 0, 0, 0, 0, 0, 0}, "1", false,
         "18446744073709551615", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"u64 be hex", std::make_shared<U64FieldBE>(), {0, 0, 0, 0, 0, 0, 0, 0x10, 0}, "0x1000", true,
         "0xFFFFFFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"s64", std::make_shared<S64Field>(), {0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-2", false,
         "-9223372036854775808", {0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"pointer 32", std::make_shared<PointerField>(FIELD_POINTER_VA32, "", nullptr), {0, 0x10, 0, 0, 0}, "16",
         false, "4096", {0, 0x10, 0, 0}},
        {"based pointer refused", std::make_shared<PointerField>(FIELD_POINTER_BASED32, "", nullptr),
         {0, 0x10, 0, 0, 0}, "16", false, "17", {}},
        {"float", std::make_shared<FloatField>(), {0, 0, 0, 0xC0, 0x3F}, "1.5", false, "-2", {0, 0, 0, 0xC0}},
        {"double be", std::make_shared<DoubleFieldBE>(), {0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, "1", false, "0.5",
         {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
        {"ascii", std::make_shared<StringField>(FIELD_STRING, "", 4, false), {0, 'a', 'b', 'c', 'd'}, "abcd",
         false, "xy", {'x', 'y', 0, 0}, "xy.."},
        {"ascii too long", std::make_shared<StringField>(FIELD_STRING, "", 2, false), {0, 'a', 'b'}, "ab", false,
         "abc", {}},
        {"utf8", std::make_shared<U8StringField>(FIELD_UTF8_STRING, "", 4, false), {0, 'a', 0xC3, 0xA9, 'b'},
         "a\xC3\xA9" "b", false, "\xC3\xA9\xC3\xA9", {0xC3, 0xA9, 0xC3, 0xA9}},
        {"utf16 be", std::make_shared<U16StringField>(FIELD_UTF16_STRING_BE, "", 2, false, false),
         {0, 0, 'h', 0, 'i'}, "hi", false, "ok", {0, 'o', 0, 'k'}},
        {"guid", std::make_shared<GUIDField>(true),
         {0, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "00112233-4455-6677-8899-AABBCCDDEEFF", false, "00000000-0000-0000-0000-000000000001",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"guid malformed", std::make_shared<GUIDField>(true), Bytes(17, 0), "00000000-0000-0000-0000-000000000000",
         false, "not a guid", {}},
        {"dos date", std::make_shared<DosDateField>(), {0, 0x21, 0x5A}, "2025-01-01", false, "2025-01-02", {}},
        {"dos time", std::make_shared<DosTimeField>(), {0, 0x00, 0x60}, "12:00:00", false, "12:00:02", {}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.what);
        guitest::ModalAnswerer answerer;
        auto file = Buffer(c.bytes);
        const FieldAccess access(file, c.field, 1, 0, "");
        auto row = Row(access, c.hex);
        EXPECT_EQ(row->GetValueAsString(), wxString::FromUTF8(c.shown));
        ASSERT_NE(dynamic_cast<IntervalClientData*>(row->GetClientObject()), nullptr);
        const std::optional<FieldValue> value = Edit(*row, wxString::FromUTF8(c.typed));
        const std::optional<Bytes> encoded = value ? access.Encode(*value) : std::nullopt;
        if (c.written.empty()) {
            EXPECT_FALSE(encoded.has_value());
            EXPECT_EQ(file->ReadCopyVector(0, c.bytes.size()), c.bytes);
            continue;
        }
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, c.written);
        ASSERT_TRUE(access.Write(*value));
        // Nothing outside the field changed, and the row reads the new value.
        EXPECT_EQ(file->Read(0, 1)[0], c.bytes[0]);
        EXPECT_EQ(Row(access, c.hex)->GetValueAsString(), wxString::FromUTF8(c.reread ? c.reread : c.typed));
        EXPECT_TRUE(answerer.GetMessages().empty());
    }
}

// Bits of bit fields are check boxes; a named field carries its name as help.
TEST(FieldPropertyRows, BitsAreCheckBoxes)
{
    auto file = Buffer({0x00});
    const FieldAccess access(file, std::make_shared<zefra::BitFlagField>("NX"), 0, 3, "");
    auto bit = Row(access);
    EXPECT_NE(dynamic_cast<wxBoolProperty*>(bit), nullptr);
    EXPECT_TRUE(bit->GetAttribute(wxPG_BOOL_USE_CHECKBOX).GetBool());
    EXPECT_EQ(bit->GetHelpString(), "NX");
    bit->SetValue(true);
    const auto value = FieldValueFromProperty(bit);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(access.Encode(*value), (Bytes{0x08}));
}

// Named values: the row shows the name; choosing another writes exactly that
// name's value; a value without a name shows none rather than another's.
TEST(FieldPropertyRows, Enumerations)
{
    using namespace zefra;
    auto file = Buffer({0x4C, 0x01, 0x64, 0x86});
    auto machine = std::make_shared<U16Field>(
        "Machine", std::vector<std::pair<std::string, std::uint16_t>>{{"I386", 0x14C}, {"AMD64", 0x8664}});
    const FieldAccess first(file, machine, 0, 0, "");
    auto row = Row(first);
    EXPECT_EQ(row->GetValueAsString(), "I386");
    row->SetChoiceSelection(1);
    const auto value = FieldValueFromProperty(row);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::get<std::uint16_t>(*value), 0x8664);
    EXPECT_EQ(first.Encode(*value), (Bytes{0x64, 0x86}));

    auto unnamed = Row(FieldAccess(file, machine, 1, 0, ""));
    EXPECT_EQ(unnamed->GetValueAsString(), "");
    guitest::ModalAnswerer answerer;
    EXPECT_FALSE(FieldValueFromProperty(unnamed).has_value());
    EXPECT_TRUE(answerer.GetMessages().empty());
}

TEST(FieldPropertyRows, ErrorsRawBytesCutsAndRefusals)
{
    using namespace zefra;
    Bytes bytes(20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i);
    auto file = Buffer(bytes);

    // Past the end: the error row, read-only, without client data.
    auto error = Row(FieldAccess(file, std::make_shared<U32Field>(), 18, 0, ""));
    EXPECT_EQ(error->GetValueAsString(), "<Error>: invalid read at 18");
    EXPECT_TRUE(error->HasFlag(wxPG_PROP_READONLY));
    EXPECT_EQ(error->GetClientObject(), nullptr);

    // Raw bytes: the first 16 as hexadecimal, "..." after, never editable.
    auto raw = Row(FieldAccess(file, std::make_shared<RawField>("", 20), 0, 0, ""));
    EXPECT_EQ(raw->GetValueAsString(), "000102030405060708090A0B0C0D0E0F...");
    EXPECT_TRUE(raw->HasFlag(wxPG_PROP_READONLY));
    EXPECT_EQ(Row(FieldAccess(file, std::make_shared<RawField>("", 4), 0, 0, ""))->GetValueAsString(),
              "00010203");

    // Kinds without a row.
    EXPECT_THROW(Row(FieldAccess(file, std::make_shared<Structure>("s"), 0, 0, "")), std::runtime_error);

    guitest::ModalAnswerer answerer;
    EXPECT_FALSE(FieldValueFromProperty(raw).has_value());
    EXPECT_FALSE(FieldValueFromProperty(error).has_value());
    EXPECT_FALSE(FieldValueFromProperty(nullptr).has_value());
    ASSERT_EQ(answerer.GetMessages().size(), 3u);
    EXPECT_EQ(answerer.GetMessages()[0].text, "This field type cannot be modified");
    EXPECT_EQ(answerer.GetMessages()[0].title, "Message");
    EXPECT_EQ(answerer.GetMessages()[1].text, "This field has no value attached");
}

// Text longer than 65,536 characters is cut with ".." and never written back;
// single-byte text goes back through the character set it was shown in, a
// byte that shows as the same glyph as others keeping its own value.
TEST(FieldPropertyRows, TextsInTheirCharacterSet)
{
    using namespace zefra;
    guitest::ModalAnswerer answerer;
    auto big = Buffer(Bytes(70000, 'z'));
    auto longRow = Row(FieldAccess(big, std::make_shared<StringField>(FIELD_STRING, "", 70000, false), 0, 0, ""));
    EXPECT_EQ(longRow->GetValueAsString().length(), 65538u);
    EXPECT_TRUE(longRow->GetValueAsString().EndsWith(".."));
    EXPECT_FALSE(Edit(*longRow, "short").has_value());
    auto wideRow =
        Row(FieldAccess(big, std::make_shared<U8StringField>(FIELD_UTF8_STRING, "", 70000, false), 0, 0, ""));
    EXPECT_FALSE(Edit(*wideRow, "short").has_value());

    // CP437: 0x01 shows as a smiling face, 0x82 as e acute. Ascii: control
    // bytes show as '.', which keeps its byte when left as it is.
    auto file = Buffer({0x01, 0x82, 0x00, 'a'});
    const FieldAccess text(file, std::make_shared<StringField>(FIELD_STRING, "", 4, false), 0, 0, "");
    auto cp437 = Row(text, false, ASCII_CHARSET_CP437);
    EXPECT_EQ(cp437->GetValueAsString(), wxString(L"\u263A\u00E9.a"));
    auto value = Edit(*cp437, wxString(L"\u00E9\u263A.b"));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(text.Encode(*value), (Bytes{0x82, 0x01, 0x00, 'b'}));
    auto ascii = Row(text, false, ASCII_CHARSET_ASCII);
    EXPECT_EQ(ascii->GetValueAsString(), "...a");
    value = Edit(*ascii, "..xa");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(text.Encode(*value), (Bytes{0x01, 0x82, 'x', 'a'}));
    // A character the set has no byte for.
    EXPECT_FALSE(Edit(*ascii, wxString(L"\u263A")).has_value());
    EXPECT_EQ(answerer.GetMessages().size(), 3u);
}

// ---------------------------------------------------------------- dates

// Sets TZ for the life of the object (and tzset), then puts the old one back.
class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

template <typename T>
Bytes LittleEndian(T v)
{
    Bytes out(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = std::uint8_t(std::uint64_t(v) >> (8 * i));
    return out;
}

struct DateCase {
    const char* what;
    FieldPtr field;
    Bytes stored;
    const char* shown;
    const char* typed;
    Bytes written; // empty: refused
};

// The dates around the New York change of 2024-03-10 07:00 UTC (02:00 local
// became 03:00) and 2024-11-03 06:00 UTC; expected numbers from
// `date -u -d ... +%s`, FILETIME = (unix + 11644473600) * 10^7, and the DOS
// fields packed by hand.
TEST(FieldPropertyDates, ShowUtcAndWriteTheExactInverseInAnyZone)
{
    using namespace zefra;
    const DateCase cases[] = {
        {"unix 0", std::make_shared<UnixTimeField>(), LittleEndian<std::uint32_t>(0), "1970-01-01 00:00:00",
         "2024-03-10 06:59:59", LittleEndian<std::uint32_t>(1710053999)},
        {"unix across the spring change", std::make_shared<UnixTimeField>(), LittleEndian<std::uint32_t>(1710054000),
         "2024-03-10 07:00:00", "2024-03-10 07:30:00", LittleEndian<std::uint32_t>(1710055800)},
        {"unix across the autumn change", std::make_shared<UnixTimeField>(), LittleEndian<std::uint32_t>(1730613599),
         "2024-11-03 05:59:59", "2024-11-03 06:00:00", LittleEndian<std::uint32_t>(1730613600)},
        {"unix big-endian", std::make_shared<UnixTimeFieldBE>(), {0x66, 0x0F, 0x2B, 0x70}, "2024-04-04 22:36:32",
         "2106-02-07 06:28:15", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"unix before 1970", std::make_shared<UnixTimeField>(), LittleEndian<std::uint32_t>(0), "1970-01-01 00:00:00",
         "1969-12-31 23:59:59", {}},
        {"unix after 2106", std::make_shared<UnixTimeField>(), LittleEndian<std::uint32_t>(0), "1970-01-01 00:00:00",
         "2106-02-07 06:28:16", {}},
        {"not a date", std::make_shared<UnixTimeField>(), LittleEndian<std::uint32_t>(0), "1970-01-01 00:00:00",
         "2024-02-30 00:00:00", {}},
        {"filetime of 1970", std::make_shared<FileTimeField>(), LittleEndian<std::uint64_t>(116444736000000000ULL),
         "1970-01-01 00:00:00", "2024-03-10 07:00:00",
         LittleEndian<std::uint64_t>((1710054000ULL + 11644473600ULL) * 10000000ULL)},
        {"filetime of 1601", std::make_shared<FileTimeField>(), LittleEndian<std::uint64_t>(0),
         "1601-01-01 00:00:00", "1601-01-01 00:00:01", LittleEndian<std::uint64_t>(10000000)},
        {"filetime before 1601", std::make_shared<FileTimeField>(), LittleEndian<std::uint64_t>(0),
         "1601-01-01 00:00:00", "1600-12-31 23:59:59", {}},
        {"1999 epoch, read-only", std::make_shared<Time1999Field>(), LittleEndian<std::uint32_t>(0),
         "1999-12-31 23:00:00", "2000-01-01 00:00:00", {}},
        // 2024-03-10 02:30:00 does not exist in New York: the DOS fields
        // carry no zone and stay as they are.
        {"dos in the skipped hour", std::make_shared<DosDateTimeField>(),
         LittleEndian<std::uint32_t>(44u << 25 | 3u << 21 | 10u << 16 | 2u << 11 | 30u << 5), "2024-03-10 02:30:00",
         "2024-11-03 01:30:58", LittleEndian<std::uint32_t>(44u << 25 | 11u << 21 | 3u << 16 | 1u << 11 | 30u << 5 | 29u)},
        {"dos odd second", std::make_shared<DosDateTimeField>(), LittleEndian<std::uint32_t>(0x00210000),
         "1980-01-01 00:00:00", "1980-01-01 00:00:01", {}},
        {"dos before 1980", std::make_shared<DosDateTimeField>(), LittleEndian<std::uint32_t>(0x00210000),
         "1980-01-01 00:00:00", "1979-12-31 23:59:58", {}},
    };
    for (const char* zone : {"UTC", "America/New_York"}) {
        TimeZone tz(zone);
        for (const DateCase& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.what);
            guitest::ModalAnswerer answerer;
            Bytes bytes = c.stored;
            bytes.insert(bytes.begin(), 0xEE);
            auto file = Buffer(bytes);
            const FieldAccess access(file, c.field, 1, 0, "");
            auto row = Row(access);
            EXPECT_EQ(row->GetValueAsString(), c.shown);
            // An unchanged date writes back its stored bytes.
            if (!row->HasFlag(wxPG_PROP_READONLY)) {
                auto same = FieldValueFromProperty(row);
                ASSERT_TRUE(same.has_value());
                EXPECT_EQ(access.Encode(*same), c.stored);
            }
            const auto value = Edit(*row, c.typed);
            if (c.written.empty()) {
                EXPECT_FALSE(value.has_value());
                EXPECT_EQ(answerer.GetMessages().size(), 1u);
                continue;
            }
            ASSERT_TRUE(value.has_value());
            ASSERT_TRUE(access.Write(*value));
            EXPECT_EQ(file->ReadCopyVector(1, c.written.size()), c.written);
            EXPECT_EQ(Row(access)->GetValueAsString(), c.typed);
        }
    }
}

// Every row gets a name of its own, also for the same field.
TEST(FieldPropertyRows, NamesAreNeverReused)
{
    auto file = Buffer({1});
    const FieldAccess access(file, std::make_shared<zefra::U8Field>(), 0, 0, "");
    EXPECT_NE(Row(access)->GetName(), Row(access)->GetName());
}

} // namespace

} // namespace fieldproperty_test
