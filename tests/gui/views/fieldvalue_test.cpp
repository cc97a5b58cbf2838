// Field values as the structure view and the copy command print them, read
// back from a bare markup document: every family of field kinds in both
// bases, the styles they take, enumerations, flags, arrays, dates in any
// time zone, pointers with the strings they point to, and unreadable fields.
#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/environment.h"
#include "engine/core/file.h"
#include "engine/core/field.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "gui/markup/bmldocument.h"
#include "gui/views/fieldvalue.h"
#include "tests/support/analysisbuilder.h"
#include "tests/support/buildpaths.h"
#include "tests/support/bytes.h"
#include "tests/support/commandoutput.h"
#include "tests/support/testapp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fieldvalue_test {

namespace {

using testsupport::Put16;
using testsupport::Put32;
using namespace zefra;

constexpr std::uint64_t Base = 0x1000;  // address of file offset 0
// All bits set: the link target PointersByKind expects on a null pointer, which leads nowhere. It
// lies far outside 0x1000..0x11FF, so it can't be mistaken for a real target.
constexpr std::uint64_t NoAddress = ~std::uint64_t(0);

// The index is the markup id and the text is what Render prints before the colon. Index 0 means an
// element without a look. The order has to agree with Styles below, or expectations would name the
// wrong look.
const char* const StyleNames[] = {"", "va", "rva", "offset", "number", "string", "other", "dim"};

// A document with the seven looks registered as ids 1 to 7.
class Doc : public BmlDocument
{
public:
    Doc()
    {
        SetMetrics(1, 1);
        // Starts at 1 because Render takes markup 0 as plain text. The name passed here and the
        // one Render looks up come from the same slot of StyleNames.
        for (int i = 1; i <= 7; ++i)
            AddMarkup(MarkupStyle(), MarkupStyle(), 0, StyleNames[i]);
    }
};

// The ids are positional, in the order of StyleNames: 1 is "va", 4 is "number", 7 is "dim".
// Swapping two here would make PrintFieldValue use one look where Render reports another.
const FieldValueStyles Styles{1, 2, 3, 4, 5, 6, 7};

// The document as "{style:text}" per styled element, punctuation as it is.
std::string Render(const BmlDocument& doc)
{
    std::string out;
    // A named value comes out as four elements, "{other:NAME}", " (", "{dim:0x14c}" and ")".
    // Neighbouring plain elements run together in the result, so a test that cares about element
    // boundaries has to ask the document itself. Ids above 7 have no entry in StyleNames, so the
    // document should be a Doc.
    for (uint32_t i = 0; i < doc.GetElementCount(); ++i) {
        const std::string text = doc.GetElementText(i).utf8_string();
        const unsigned markup = doc.GetElements()[i].markup;
        out += markup ? "{" + std::string(StyleNames[markup]) + ":" + text + "}" : text;
    }
    return out;
}

// Writes the low half first, the little-endian order: 0x1122334455667788 at 0x10 puts 0x55667788
// there and 0x11223344 at 0x14. The eight bytes must fit in the buffer.
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v)
{
    Put32(b, at, std::uint32_t(v));
    Put32(b, at + 4, std::uint32_t(v >> 32));
}

// A file of 0x200 bytes at addresses 0x1000..0x11FF (virtual addresses
// 0x401000.., image base 0x400000), with one value per row at its offset.
class FieldValues : public ::testing::Test
{
protected:
    // Nothing checks the range: at plus the number of bytes must stay within the 0x200 bytes of
    // m_bytes, or the copy writes past its end.
    void Put(std::size_t at, const std::vector<std::uint8_t>& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + at);
    }

    // Has to run after the bytes are written and before At or Print, which dereference m_analysis.
    // One byte then has several names: offset 0x20 is address 0x1020, virtual address 0x401020
    // and, less the image base of 0x400000, RVA 0x1020. RVAs and addresses therefore coincide
    // here, while file offsets differ from both by 0x1000.
    void Build()
    {
        m_analysis = testsupport::AnalysisBuilder(m_bytes, L"fields.bin")
                         .Mapping(0x400000, {Region(Base, 0x200, 0, 0x200, 0x401000, true, L"data")})
                         .Build();
    }

    StructAccess At(FieldPtr field, std::uint64_t offset, const std::string& name = "f") const
    {
        // The position goes in twice, as a file offset for reading the bytes and as an address,
        // Base + offset, which the printed element carries as its data. DatesIgnoreTheTimeZone
        // checks that address.
        return StructAccess(FieldAccess(m_analysis->GetFile(), std::move(field), offset, 0, name), Base + offset,
                            nullptr);
    }

    // Prints into a fresh document unless the caller passes one to inspect afterwards. A passed
    // document should be empty, since Render returns the text of all its elements, not just the
    // new ones. The default width is far above the length of the strings used here, so nothing is
    // cut unless a test asks for it.
    std::string Print(const StructAccess& field, bool hexadecimal, unsigned width = 65536, Doc* into = nullptr)
    {
        Doc doc;
        Doc& target = into ? *into : doc;
        PrintFieldValue(field, *m_analysis, target, hexadecimal, 1, Styles, width);
        return Render(target);
    }

    // Zero-filled, so offsets a test leaves alone read as 0; the flags and unreadable-field tests
    // count on that. GoogleTest makes a new fixture object for each test, so bytes don't carry
    // over.
    std::vector<std::uint8_t> m_bytes = std::vector<std::uint8_t>(0x200, 0);
    std::shared_ptr<Analysis> m_analysis;
};

// N selects the kind of field and T the type that holds its value. T alone doesn't settle the
// output: std::uint32_t prints as a plain number with N 16, as a 24-bit number with 8 and as a
// date with 41.
template <int N, typename T>
FieldPtr Basic()
{
    return std::make_shared<BasicField<N, T>>();
}

// One field at one offset with its expected text in both bases. The label serves the failure
// message, since a loop over rows would otherwise not tell which one failed.
struct Row
{
    const char* what;
    FieldPtr field;
    std::uint64_t offset;
    const char* hexadecimal;
    const char* decimal;
};

// Rows may share bytes to show that the kind decides the reading: 0xFE is 254 unsigned and -2
// signed. Hexadecimal shows the stored bits at the field's own width without sign extension, so -2
// is 0xfe in 8 bits and 0xfffe in 16.
TEST_F(FieldValues, FamiliesInBothBases)
{
    Put(0x00, {0xFE});                                   // 8-bit
    Put16(m_bytes, 0x02, 0x1234);                        // 16-bit
    // Read in the wrong byte order these would be 0xFEFF, or -257, so the row tells the two orders
    // apart.
    Put(0x04, {0xFF, 0xFE});                             // 16-bit signed big-endian: -2
    Put32(m_bytes, 0x08, 0x00123456);                    // 24-bit
    Put32(m_bytes, 0x0C, 0xFFFFFFFF);                    // 32-bit
    Put64(m_bytes, 0x10, 0x1122334455667788ull);         // 64-bit
    Put64(m_bytes, 0x18, std::uint64_t(-5));             // 64-bit signed
    Put64(m_bytes, 0x20, 0x0000FFFFFFFFFFFFull);         // 48-bit
    // 1.5 and -0.25 are exact in binary, so the six printed decimals involve no rounding. Both
    // bases expect the same text, as floating-point values have no hexadecimal form here.
    const float f = 1.5f;
    std::memcpy(&m_bytes[0x28], &f, 4);
    const double d = -0.25;
    std::memcpy(&m_bytes[0x30], &d, 8);
    Put16(m_bytes, 0x38, 0x14C);                         // named value
    Put16(m_bytes, 0x3A, 0x14D);                         // no name
    // The field has a fixed length of 8, so the zero byte doesn't end the string but prints as
    // \x00. The quote and the backslash are escaped so that the closing quote stays unambiguous.
    Put(0x40, {'M', 'Z', 0x90, 0, '"', '\\', 'a', 'b'}); // narrow string
    // The pair 0x2E 0x20 is U+202E in little-endian order. It must appear as an escape, because
    // the raw character would reverse the display of whatever follows it. The field's length of 4
    // counts 16-bit units, not bytes.
    Put(0x48, {'h', 0, 'i', 0, 0x2E, 0x20, '!', 0});     // UTF-16: "hi", right-to-left override, "!"
    // Five bytes for three characters, as é takes two; the field's length of 5 counts bytes.
    Put(0x50, {0xC3, 0xA9, 't', 0xC3, 0xA9});            // UTF-8 "été"
    // Ascending bytes make the GUID's mixed order visible: the first three groups are
    // little-endian (03020100-0504-0706), the last eight bytes keep their stored order.
    for (int i = 0; i < 16; ++i)
        m_bytes[0x60 + i] = std::uint8_t(i);             // GUID
    Build();

    // A single known value: 0x14C finds its name and shows the number dimmed beside it, while
    // 0x14D has no entry and falls back to a plain number.
    const auto machine = std::make_shared<U16Field>("", std::vector<std::pair<std::string, std::uint16_t>>{
                                                            {"IMAGE_FILE_MACHINE_I386", 0x14C}});
    const std::vector<Row> rows = {
        {"u8", Basic<0, std::uint8_t>(), 0x00, "{number:0xfe}", "{number:254}"},
        {"s8", Basic<2, std::int8_t>(), 0x00, "{number:0xfe}", "{number:-2}"},
        {"u16", Basic<3, std::uint16_t>(), 0x02, "{number:0x1234}", "{number:4660}"},
        {"s16 big-endian", std::make_shared<S16FieldBE>(), 0x04, "{number:0xfffe}", "{number:-2}"},
        {"u24", Basic<8, std::uint32_t>(), 0x08, "{number:0x123456}", "{number:1193046}"},
        {"u32", Basic<16, std::uint32_t>(), 0x0C, "{number:0xffffffff}", "{number:4294967295}"},
        {"s32", Basic<19, std::int32_t>(), 0x0C, "{number:0xffffffff}", "{number:-1}"},
        {"u48", Basic<12, std::uint64_t>(), 0x20, "{number:0xffffffffffff}", "{number:281474976710655}"},
        {"u64", Basic<21, std::uint64_t>(), 0x10, "{number:0x1122334455667788}",
         "{number:1234605616436508552}"},
        {"s64", Basic<23, std::int64_t>(), 0x18, "{number:0xfffffffffffffffb}", "{number:-5}"},
        {"float", std::make_shared<FloatField>(), 0x28, "{number:1.500000}", "{number:1.500000}"},
        {"double", std::make_shared<DoubleField>(), 0x30, "{number:-0.250000}", "{number:-0.250000}"},
        {"named value", machine, 0x38, "{other:IMAGE_FILE_MACHINE_I386} ({dim:0x14c})",
         "{other:IMAGE_FILE_MACHINE_I386} ({dim:332})"},
        {"enumeration without a name", machine, 0x3A, "{number:0x14d}", "{number:333}"},
        {"narrow string", std::make_shared<StringField>(FIELD_STRING, "", 8, false), 0x40,
         R"({string:"MZ\x90\x00\"\\ab"})", R"({string:"MZ\x90\x00\"\\ab"})"},
        {"UTF-16 string", std::make_shared<U16StringField>(FIELD_UTF16_STRING, "", 4, true, true), 0x48,
         R"({string:"hi\u202E!"})", R"({string:"hi\u202E!"})"},
        {"UTF-8 string", std::make_shared<U8StringField>(FIELD_UTF8_STRING, "", 5, false), 0x50,
         "{string:\"\xC3\xA9t\xC3\xA9\"}", "{string:\"\xC3\xA9t\xC3\xA9\"}"},
        {"GUID", std::make_shared<GUIDField>(true), 0x60, "{other:03020100-0504-0706-0809-0A0B0C0D0E0F}",
         "{other:03020100-0504-0706-0809-0A0B0C0D0E0F}"},
        {"structure", std::make_shared<Structure>("s"), 0x00, "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Print(At(row.field, row.offset), true), row.hexadecimal) << row.what;
        EXPECT_EQ(Print(At(row.field, row.offset), false), row.decimal) << row.what;
    }
}

// The two dots count towards the width but the quotes don't: width 8 leaves six letters and "..".
// Ten letters fit in 12 and stay whole. At width 0 the dots still appear, so a cut string never
// looks like an empty one.
TEST_F(FieldValues, StringsAreCutToTheWidth)
{
    Put(0x00, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    Build();
    const auto field = std::make_shared<StringField>(FIELD_STRING, "", 10, false);
    EXPECT_EQ(Print(At(field, 0), true, 8), R"({string:"abcdef.."})");
    EXPECT_EQ(Print(At(field, 0), true, 12), R"({string:"abcdefghij"})");
    EXPECT_EQ(Print(At(field, 0), true, 0), R"({string:".."})");
}

// Dates are formatted from the stored number alone: the same text whatever
// the analyst's time zone.
TEST_F(FieldValues, DatesIgnoreTheTimeZone)
{
    // A FILETIME counts 100-nanosecond steps from 1601, so this is the 11644473600 seconds between
    // 1601 and 1970.
    Put64(m_bytes, 0x00, 116444736000000000ull);  // FILETIME of 1970-01-01
    Put32(m_bytes, 0x08, 1700000000);              // Unix time
    Put32(m_bytes, 0x0C, 0);                       // one hour before 2000
    // The high half is the date, the low half the time. 0x585D splits into 44 years after 1980,
    // month 2 and day 29; 0x6DBD into hour 13, minute 45 and 29 two-second steps, which gives 58
    // seconds.
    Put32(m_bytes, 0x10, 0x585D6DBD);              // MS-DOS 2024-02-29 13:45:58
    Put32(m_bytes, 0x14, 0x59A00000);              // MS-DOS month 13
    Put32(m_bytes, 0x18, 0x58500000);              // MS-DOS 2024-02-16 00:00:00
    // Month 2 with day 30 must not roll over to 1 March: a date that doesn't exist is shown as the
    // bare number, like month 13 and the FILETIME out of range.
    Put32(m_bytes, 0x1C, 0x585E0000);              // MS-DOS 30 February
    Put16(m_bytes, 0x20, 0x5A21);                  // MS-DOS date
    Put16(m_bytes, 0x22, 0x6000);                  // MS-DOS time
    Put64(m_bytes, 0x28, ~0ull);                   // FILETIME past the year 9999
    Build();

    // The raw number beside a date is padded to the full width of its type: 10 decimal digits for
    // 32 bits and 20 for 64, hence 00116444736000000000. The fallback to a plain number isn't
    // padded in this way.
    const std::vector<Row> rows = {
        {"FILETIME", std::make_shared<FileTimeField>(), 0x00,
         "{other:1970-01-01 00:00:00} ({dim:0x019db1ded53e8000})",
         "{other:1970-01-01 00:00:00} ({dim:00116444736000000000})"},
        {"Unix time", std::make_shared<UnixTimeField>(), 0x08, "{other:2023-11-14 22:13:20} ({dim:0x6553f100})",
         "{other:2023-11-14 22:13:20} ({dim:1700000000})"},
        {"time from 1999-12-31 23:00", Basic<41, std::uint32_t>(), 0x0C,
         "{other:1999-12-31 23:00:00} ({dim:0x00000000})", "{other:1999-12-31 23:00:00} ({dim:0000000000})"},
        {"MS-DOS date and time", std::make_shared<DosDateTimeField>(), 0x10,
         "{other:2024-02-29 13:45:58} ({dim:0x585d6dbd})", "{other:2024-02-29 13:45:58} ({dim:1482517949})"},
        {"MS-DOS date and time at midnight", std::make_shared<DosDateTimeField>(), 0x18,
         "{other:2024-02-16 00:00:00} ({dim:0x58500000})", "{other:2024-02-16 00:00:00} ({dim:1481637888})"},
        {"MS-DOS month 13", std::make_shared<DosDateTimeField>(), 0x14, "{number:0x59a00000}",
         "{number:1503657984}"},
        {"MS-DOS 30 February", std::make_shared<DosDateTimeField>(), 0x1C, "{number:0x585e0000}",
         "{number:1482555392}"},
        {"MS-DOS date", Basic<43, std::uint16_t>(), 0x20, "{other:2025-01-01} ({dim:0x5a21})",
         "{other:2025-01-01} ({dim:23073})"},
        {"MS-DOS time", Basic<44, std::uint16_t>(), 0x22, "{other:12:00:00} ({dim:0x6000})",
         "{other:12:00:00} ({dim:24576})"},
        {"FILETIME out of range", std::make_shared<FileTimeField>(), 0x28, "{number:0xffffffffffffffff}",
         "{number:18446744073709551615}"},
    };
    // Zero offset, a half-hour offset east and a zone to the west with daylight saving. A
    // conversion through local time would shift the text in at least the last two.
    const char* const zones[] = {"UTC", "Asia/Kolkata", "America/Los_Angeles"};
    const char* saved = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer getenv returned. After the loop
    // the pointer is only compared with null, to tell an unset TZ from an empty one.
    const std::string savedZone = saved ? saved : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        // The C library may keep the earlier zone until tzset reads TZ again; without this call
        // the loop could test a single zone three times.
        tzset();
        for (const Row& row : rows) {
            EXPECT_EQ(Print(At(row.field, row.offset), true), row.hexadecimal) << row.what << " in " << zone;
            EXPECT_EQ(Print(At(row.field, row.offset), false), row.decimal) << row.what << " in " << zone;
        }
    }
    // TZ belongs to the whole process, so it is put back for later tests. The loop uses EXPECT
    // rather than ASSERT, which would return on a failure and skip this.
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // The raw number inside a date carries no address; the date does.
    Doc doc;
    Print(At(std::make_shared<UnixTimeField>(), 0x08), true, 65536, &doc);
    // Four elements: the date, " (", the number and ")". The count is asserted first because the
    // next lines index elements 0 and 2.
    ASSERT_EQ(doc.GetElementCount(), 4u);
    EXPECT_EQ(doc.GetElements()[0].data, Base + 0x08);
    EXPECT_EQ(doc.GetElements()[2].data, 0u);
}

TEST_F(FieldValues, FlagsFromTheHighestBitWithTheirMasks)
{
    Put(0x00, {0x09});                                  // bits 0 and 3
    Put64(m_bytes, 0x08, (1ull << 40) | (1ull << 33));  // bits 33 and 40
    Build();
    // The position in the list is the bit number: READ is bit 0, EXEC bit 3. 0x09 is 8 + 1, so
    // EXEC comes first. With no bit set, as at offset 1, nothing is printed.
    const auto low = std::make_shared<BitField>("", 1, false, std::vector<std::string>{"READ", "WRITE", "", "EXEC"});
    EXPECT_EQ(Print(At(low, 0), true), "{string:EXEC}({dim:8}) + {string:READ}({dim:1})");
    EXPECT_EQ(Print(At(low, 1), true), "");

    std::vector<std::string> names(64);
    names[40] = "HIGH";
    const auto wide = std::make_shared<BitField>("", 8, false, names);
    // Masks of bits from 32 up keep their high bits; a bit without a name
    // shows the name the engine gives it.
    EXPECT_EQ(Print(At(wide, 8), false), "{string:HIGH}({dim:10000000000}) + {string:bit33}({dim:200000000})");
}

TEST_F(FieldValues, ArraysShowTwelveElementsThenTheirSize)
{
    for (int i = 0; i < 16; ++i)
        m_bytes[i] = std::uint8_t(i);
    Build();
    // Eleven and twelve sit on either side of the limit: eleven elements end with a plain bracket,
    // twelve are followed by the size in bytes, which stays decimal in hexadecimal output.
    const auto eleven = std::make_shared<ArrayField>("", Basic<0, std::uint8_t>(), 11);
    const auto twelve = std::make_shared<ArrayField>("", Basic<0, std::uint8_t>(), 12);
    EXPECT_EQ(Print(At(eleven, 0), false),
              "[{number:0}, {number:1}, {number:2}, {number:3}, {number:4}, {number:5}, {number:6}, {number:7}, "
              "{number:8}, {number:9}, {number:10}]");
    EXPECT_EQ(Print(At(twelve, 0), true),
              "[{number:0x0}, {number:0x1}, {number:0x2}, {number:0x3}, {number:0x4}, {number:0x5}, {number:0x6}, "
              "{number:0x7}, {number:0x8}, {number:0x9}, {number:0xa}, {number:0xb}, ... {dim:(12 bytes)}]");

    // Arrays nested without end stop after three levels.
    FieldPtr nested = Basic<0, std::uint8_t>();
    for (int i = 0; i < 6; ++i)
        nested = std::make_shared<ArrayField>("", nested, 1);
    EXPECT_EQ(Print(At(nested, 0), false), "[[[[{dim:..}]]]]");
}

TEST_F(FieldValues, PointersByKind)
{
    Put32(m_bytes, 0x00, 0x1000);       // RVA
    Put64(m_bytes, 0x08, 0x1010);       // RVA 64
    Put32(m_bytes, 0x10, 0x401020);     // VA
    Put64(m_bytes, 0x18, 0x401030);     // VA 64
    Put32(m_bytes, 0x20, 0x40);         // offset
    Put64(m_bytes, 0x28, 0x50);         // offset 64
    Put16(m_bytes, 0x30, 0x60);         // offset 16
    Put32(m_bytes, 0x34, 0);            // null
    Put32(m_bytes, 0x38, 0x10);         // based
    Build();

    // The base is handed to the field rather than stored in the file, and the target is the
    // address the printed element must carry as its data.
    struct PointerRow
    {
        int type;
        std::uint64_t offset;
        std::uint64_t base;
        const char* hexadecimal;
        const char* decimal;
        std::uint64_t target;
    };
    // The prefix tells the kinds apart: '@' for RVAs, '#' for file offsets and 64-bit virtual
    // addresses, none for 32-bit ones. With a base, both parts are printed but the target is their
    // sum: offset 0x100 + 0x10 leads to address 0x1110, and RVA 0x1000 + 0x10 to 0x1010.
    const std::vector<PointerRow> rows = {
        {FIELD_POINTER_RVA32, 0x00, 0, "{rva:@0x1000}", "{rva:@4096}", Base},
        {FIELD_POINTER_RVA64, 0x08, 0, "{rva:@0x1010}", "{rva:@4112}", Base + 0x10},
        {FIELD_POINTER_VA32, 0x10, 0, "{va:0x401020}", "{va:4198432}", Base + 0x20},
        {FIELD_POINTER_VA64, 0x18, 0, "{va:#0x401030}", "{va:#4198448}", Base + 0x30},
        {FIELD_POINTER_OFFSET32, 0x20, 0, "{offset:#0x40}", "{offset:#64}", Base + 0x40},
        {FIELD_POINTER_OFFSET64, 0x28, 0, "{offset:#0x50}", "{offset:#80}", Base + 0x50},
        {FIELD_POINTER_OFFSET16, 0x30, 0, "{offset:#0x60}", "{offset:#96}", Base + 0x60},
        {FIELD_POINTER_OFFSET32, 0x34, 0, "{dim:#0x0}", "{dim:#0}", NoAddress},
        {FIELD_POINTER_BASED32, 0x38, 0x100, "{offset:#0x100 + 0x10}", "{offset:#256 + 16}", Base + 0x110},
        {FIELD_POINTER_RVA32, 0x38, 0x1000, "{rva:@0x1000 + 0x10}", "{rva:@4096 + 16}", Base + 0x10},
    };
    for (const PointerRow& row : rows) {
        // No target type is given, so no string can follow the pointer. The flag before the base
        // is true here and false in PointersShowTheStringTheyPointTo, where a zero offset keeps
        // the offset style instead of being dimmed.
        const auto field = std::make_shared<PointerField>(row.type, "", nullptr, false, true, row.base);
        EXPECT_EQ(Print(At(field, row.offset), true), row.hexadecimal) << row.type;
        Doc doc;
        EXPECT_EQ(Print(At(field, row.offset), false, 65536, &doc), row.decimal) << row.type;
        // Even a pointer with a base is one element, so a single target covers the whole text.
        ASSERT_EQ(doc.GetElementCount(), 1u);
        EXPECT_EQ(doc.GetElements()[0].data, row.target) << row.type;
    }
}

TEST_F(FieldValues, PointersShowTheStringTheyPointTo)
{
    Put32(m_bytes, 0x00, 0x40);
    Put32(m_bytes, 0x04, 0x00);         // a string at offset 0 is not shown
    Put32(m_bytes, 0x08, 0x50);
    Put32(m_bytes, 0x0C, 0x60);
    Put(0x40, {'k', 'e', 'r', 'n', 'e', 'l', '3', '2', 0x82, 0});
    Put(0x50, {'h', 0, 'i', 0, 0, 0});
    Put(0x60, {0xC3, 0xA9, 0});
    Build();
    // Length 0 with the flag set means the string runs to its terminator. The field named fixed
    // has length 8 instead, and a pointer to it shows no text.
    const auto ascii = std::make_shared<StringField>(FIELD_STRING, "", 0, true);
    const auto utf16 = std::make_shared<U16StringField>(FIELD_UTF16_STRING, "", 0, true, true);
    const auto utf8 = std::make_shared<U8StringField>(FIELD_UTF8_STRING, "", 0, true);
    const auto fixed = std::make_shared<StringField>(FIELD_STRING, "", 8, true);
    const auto to = [](int type, FieldPtr target) {
        return std::make_shared<PointerField>(type, "", std::move(target), false, false);
    };
    // Bytes above 0x7F go through the character set (1, CP437: 0x82 is é).
    EXPECT_EQ(Print(At(to(FIELD_POINTER_OFFSET32, ascii), 0x00), true),
              "{offset:#0x40}    ({dim:\"kernel32\xC3\xA9\"})");
    // The width limits the quoted text alone, not the pointer before it: six letters and two dots
    // make 8.
    EXPECT_EQ(Print(At(to(FIELD_POINTER_OFFSET32, ascii), 0x00), true, 8), "{offset:#0x40}    ({dim:\"kernel..\"})");
    // Offset 0 holds the byte 0x40 followed by a zero, which would read as the string "@", so the
    // missing text shows that the string was left out on purpose.
    EXPECT_EQ(Print(At(to(FIELD_POINTER_OFFSET32, ascii), 0x04), true), "{offset:#0x0}");
    EXPECT_EQ(Print(At(to(FIELD_POINTER_OFFSET32, utf16), 0x08), true), "{offset:#0x50}    ({dim:\"hi\"})");
    // The mapped region starts at RVA 0x1000, so 0x60 leads to no bytes and the pointer stands
    // alone. The next line reads the same field as a file offset and finds the string.
    EXPECT_EQ(Print(At(to(FIELD_POINTER_RVA32, utf8), 0x0C), false), "{rva:@96}");  // RVA 0x60 is outside
    EXPECT_EQ(Print(At(to(FIELD_POINTER_OFFSET32, utf8), 0x0C), true), "{offset:#0x60}    ({dim:\"\xC3\xA9\"})");
    EXPECT_EQ(Print(At(to(FIELD_POINTER_OFFSET32, fixed), 0x00), true), "{offset:#0x40}");
}

TEST_F(FieldValues, UnreadableFieldSaysWhy)
{
    Build();
    // Four bytes from 0x1FE would end at 0x202, past the file's 0x200. The position in the message
    // is decimal even in hexadecimal output.
    EXPECT_EQ(Print(At(Basic<16, std::uint32_t>(), 0x1FE), true), "{other:<Error>: invalid read at 510}");
    // An array whose elements run past the end shows those it could read.
    const auto array = std::make_shared<ArrayField>("", Basic<3, std::uint16_t>(), 2);
    // The first element takes the last two bytes, 510 and 511, and reads as zero; the second
    // starts at 512 and fails. The error takes the place of that element and leaves the others
    // alone.
    EXPECT_EQ(Print(At(array, 0x1FE), true), "[{number:0x0}, {other:<Error>: invalid read at 512}]");
}

// ---------------------------------------------------------------------------
// Real executables: the values other readers find

// The analysis of a fixture with its structures, or null when the build
// made no such fixture.
std::shared_ptr<Analysis> AnalyseFixture(const std::string& name)
{
    const std::filesystem::path path = std::filesystem::path(buildpaths::FixtureDir()) / name;
    if (!std::filesystem::exists(path))
        return nullptr;
    // NewAnalysis may also give null, which is passed on, so callers must check the result before
    // use. The option is set before Run so that it applies to that run.
    auto analysis = GetTestApp().GetAnalysisEnvironment()->NewAnalysis(std::make_shared<CFile>(path.string()));
    if (analysis) {
        analysis->SetOptionBool("cfg_disable", true, true);
        analysis->Run();
    }
    return analysis;
}

// The field at a path of member names (and element indexes) under the
// top-level structure shown as `top`.
StructAccess Find(Analysis& analysis, const std::wstring& top, const std::vector<std::string>& path)
{
    for (const auto& [start, s] : analysis.GetOrCreate<FileStructure>()->GetElements()) {
        if (s.GetName() != top)
            continue;
        StructAccess at = s;
        // A step that starts with a digit is an element index, otherwise a member name: {"0",
        // "VirtualAddress"} takes element 0 and then its member. The cast is needed because
        // std::isdigit is undefined for negative char values.
        for (const std::string& step : path)
            at = std::isdigit(static_cast<unsigned char>(step[0])) ? at.Child(std::stoul(step)) : at.Child(step);
        return at;
    }
    // Marks the test as failed but doesn't stop it; the caller goes on with an empty StructAccess.
    // The first structure with a matching name wins, so a second one of the same name is out of
    // reach.
    ADD_FAILURE() << "no structure " << wxString(top);
    return StructAccess();
}

// Like Print, but for any analysis and without style names, so the result can be compared directly
// with what other tools print.
std::string Text(Analysis& analysis, const StructAccess& field, bool hexadecimal)
{
    Doc doc;
    PrintFieldValue(field, analysis, doc, hexadecimal, 1, Styles, 65536);
    return doc.GetText().utf8_string();
}

// "key=value" lines of a command's output.
std::map<std::string, std::string> KeyValues(const std::string& output)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(output);
    // Splits at the first '=', so a value may contain more of them. Lines without one are skipped,
    // and emplace keeps the first value of a repeated key.
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos)
            out.emplace(line.substr(0, eq), line.substr(eq + 1));
    return out;
}

// Lower case without padding, as PrintFieldValue writes plain numbers. The longest result is "0x",
// 16 digits and the terminator, 19 bytes of the 24.
std::string Hex(std::uint64_t v)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(v));
    return buffer;
}

TEST(FieldValuesOfFixtures, PeHeaderValuesAgreeWithPefile)
{
    auto analysis = AnalyseFixture("sample-x86_64.exe");
    if (!analysis)
        GTEST_SKIP() << "no MinGW fixture";
    // The script is passed to the shell in double quotes, so its own strings must use single
    // quotes. Numbers are printed in decimal, which lets them be compared as text with decimal
    // output or parsed by value.
    const std::string script =
        "import pefile,sys; pe=pefile.PE(sys.argv[1]); h=pe.FILE_HEADER; o=pe.OPTIONAL_HEADER; "
        "s=pe.sections[0]; print('machine=%d' % h.Machine); print('timestamp=%d' % h.TimeDateStamp); "
        "print('sections=%d' % h.NumberOfSections); print('characteristics=%d' % h.Characteristics); "
        "print('magic=%d' % o.Magic); print('entry=%d' % o.AddressOfEntryPoint); print('imagebase=%d' % o.ImageBase); "
        "print('dllcharacteristics=%d' % o.DllCharacteristics); print('va=%d' % s.VirtualAddress); "
        "print('raw=%d' % s.PointerToRawData)";
    auto pe = KeyValues(RunCommand("/usr/bin/python3 -c \"" + script + "\" '" + std::string(buildpaths::FixtureDir()) +
                                   "/sample-x86_64.exe'"));
    // The ten keys the script prints. The check comes before the lookups because pe[key] on a
    // missing key yields an empty string, on which std::stoull throws.
    ASSERT_EQ(pe.size(), 10u) << "pefile (python3-pefile) did not read the fixture";
    const auto value = [&](const char* key) { return std::stoull(pe[key]); };

    const std::wstring nt = L"IMAGE_NT_HEADERS";
    EXPECT_EQ(Text(*analysis, Find(*analysis, nt, {"FileHeader", "Machine"}), true),
              "IMAGE_FILE_MACHINE_AMD64 (" + Hex(value("machine")) + ")");
    EXPECT_EQ(Text(*analysis, Find(*analysis, nt, {"FileHeader", "NumberOfSections"}), false), pe["sections"]);
    // The time stamp as the C library shows it in UTC, with the raw number.
    const std::time_t stamp = static_cast<std::time_t>(value("timestamp"));
    std::tm utc{};
    gmtime_r(&stamp, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
    EXPECT_EQ(Text(*analysis, Find(*analysis, nt, {"FileHeader", "TimeDateStamp"}), false),
              std::string(date) + " (" + pe["timestamp"] + ")");
    EXPECT_EQ(Text(*analysis, Find(*analysis, nt, {"OptionalHeader", "Magic"}), false),
              "IMAGE_NT_OPTIONAL_HDR64_MAGIC (" + pe["magic"] + ")");
    EXPECT_EQ(Text(*analysis, Find(*analysis, nt, {"OptionalHeader", "AddressOfEntryPoint"}), true),
              "@" + Hex(value("entry")));
    EXPECT_EQ(Text(*analysis, Find(*analysis, nt, {"OptionalHeader", "ImageBase"}), true), Hex(value("imagebase")));
    EXPECT_EQ(Text(*analysis, Find(*analysis, L"Section headers", {"0", "VirtualAddress"}), false),
              "@" + pe["va"]);
    EXPECT_EQ(Text(*analysis, Find(*analysis, L"Section headers", {"0", "PointerToRawData"}), true),
              "#" + Hex(value("raw")));

    // The masks of the flags shown add up to the stored flags.
    for (const auto& [key, path] : {std::pair<const char*, std::vector<std::string>>{"characteristics",
                                                                                     {"FileHeader", "Characteristics"}},
                                    {"dllcharacteristics", {"OptionalHeader", "DllCharacteristics"}}}) {
        const std::string flags = Text(*analysis, Find(*analysis, nt, path), true);
        std::uint64_t sum = 0;
        // Each '(' opens a mask in hexadecimal, and std::stoull stops at the ')' after it: "A(4) +
        // B(2)" gives 6. Every flag is a separate bit, so the sum equals the stored value only if
        // no set bit was left out.
        for (std::size_t open = flags.find('('); open != std::string::npos; open = flags.find('(', open + 1))
            sum += std::stoull(flags.substr(open + 1), nullptr, 16);
        EXPECT_EQ(sum, value(key)) << key << ": " << flags;
    }
}

TEST(FieldValuesOfFixtures, ElfHeaderValuesAgreeWithReadelf)
{
    auto analysis = AnalyseFixture("sample-native.elf");
    ASSERT_NE(analysis, nullptr);
    const std::string path = std::string(buildpaths::FixtureDir()) + "/sample-native.elf";
    std::map<std::string, std::string> header;
    std::istringstream lines(RunCommand("readelf -hW '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Trims the padding on both sides of the colon, so "  Type:    DYN" becomes key "Type" and
        // value "DYN". A heading with nothing after the colon gets an empty value.
        const auto first = line.find_first_not_of(' ', colon + 1);
        header[line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '))] =
            first == std::string::npos ? "" : line.substr(first);
    }
    // Looking up a missing key creates an empty entry, so this also catches readelf failing to
    // run.
    ASSERT_FALSE(header["Entry point address"].empty()) << "readelf did not read the fixture";
    // Keeps the first word: "64 (bytes into file)" becomes "64". Without a space, find returns
    // npos and the whole value is kept.
    const auto number = [&](const char* key) { return header[key].substr(0, header[key].find(' ')); };

    const std::wstring elf = L"ELF header";
    // A 64-bit virtual address takes '#' as file offsets do (a 32-bit one is
    // a plain number).
    EXPECT_EQ(Text(*analysis, Find(*analysis, elf, {"e_entry"}), true), "#" + header["Entry point address"]);
    EXPECT_EQ(Text(*analysis, Find(*analysis, elf, {"e_phoff"}), false), "#" + number("Start of program headers"));
    EXPECT_EQ(Text(*analysis, Find(*analysis, elf, {"e_shoff"}), false), "#" + number("Start of section headers"));
    EXPECT_EQ(Text(*analysis, Find(*analysis, elf, {"e_shnum"}), false), header["Number of section headers"]);
    // Six characters cover "ET_" and a three-letter type such as DYN; what follows the name is
    // left out of the comparison.
    EXPECT_EQ(Text(*analysis, Find(*analysis, elf, {"e_type"}), false).substr(0, 6), "ET_" + number("Type"));

    // The address and flags of .text, as readelf lists them (A alloc, X exec).
    std::istringstream sections(RunCommand("readelf -SW '" + path + "'"));
    std::string index, address, flags;
    for (std::string line; std::getline(sections, line);) {
        // The spaces on both sides keep out longer names such as .rela.text.
        if (line.find(" .text ") == std::string::npos)
            continue;
        index = line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1);
        // Reading starts after the bracket because "[ 1]" and "[12]" would split into different
        // numbers of words. From there the name is word 0, the address word 2 and the flags word
        // 6.
        std::istringstream fields(line.substr(line.find(']') + 1));
        std::string word;
        for (int i = 0; i < 7 && fields >> word; ++i) {
            if (i == 2)
                address = word;
            if (i == 6)
                flags = word;
        }
    }
    // Also fails when no .text line was found, before std::stoul would throw on the empty index.
    ASSERT_EQ(flags, "AX");
    // Turns " 1" into "1". With the leading space, Find would take the step for a member name
    // instead of an index.
    const std::string text = std::to_string(std::stoul(index));
    EXPECT_EQ(Text(*analysis, Find(*analysis, L"Section headers", {text, "sh_flags"}), true),
              "SHF_EXECINSTR(4) + SHF_ALLOC(2)");
    // readelf pads the address with zeros and writes no prefix, so it is parsed and written again
    // in the printed form.
    EXPECT_EQ(Text(*analysis, Find(*analysis, L"Section headers", {text, "sh_addr"}), true),
              "#" + Hex(std::stoull(address, nullptr, 16)));
}

} // namespace

} // namespace fieldvalue_test
