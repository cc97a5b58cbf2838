/*
 * Turns one engine field into a property grid row and an edited row back into bytes of the
 * analysed file. CreateFieldProperty reads the value, looks up its type in the SpecOf table,
 * builds a matching property and attaches the field access to it. After an edit,
 * FieldValueFromProperty takes that access from the row, looks up the same table entry and
 * converts the shown number, text or date to an engine value. WriteFieldValue encodes such a value
 * and hands it to the project panel as a write operation. Both directions depend on the same table
 * entry, so a changed type must still fit the two of them.
 */
#include "gui/previews/fieldproperty.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "engine/core/undo.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/workspace/projectpanel.h"

#include <wx/msgdlg.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>

#include <limits>
#include <stdexcept>

namespace {

// How a field is shown and written back, by its field-type number.
enum class RowKind {
    Unsigned,    // integers of up to 64 bits, Max from the table
    Signed,
    Float,
    Double,
    Bool,
    NarrowText,  // GUIDs and single-byte strings
    WideText,    // UTF-8 and UTF-16 strings
    FileTime,    // 100 ns since 1601-01-01, 64 bits
    UnixTime,    // seconds since 1970-01-01, 32 bits
    Time1999,    // seconds since 1999-12-31 23:00:00, 32 bits, read-only
    // 32 bits, the date in the upper 16 and the time in the lower 16.
    DosDateTime,
    DosDate,
    DosTime,
    Raw,
};

// One entry of the type table. MakeRow builds the row from it, and FieldValueFromProperty checks
// and converts the edited value with it.
struct RowSpec {
    RowKind kind;
    int width = 0;              // bytes of an integer's engine value
    bool enumerable = false;    // named values make it an enumeration
    bool writable = true;       // false: "This field type cannot be modified"
    std::uint64_t max = 0;      // 0: no "Max" attribute
    std::int64_t min = 0;       // signed kinds: "Min"
};

// Used for 64-bit unsigned types, where the C++ type is the only limit; MakeRow and NumberValue
// both skip the check when they see it.
constexpr std::uint64_t kNoMax = 0;

RowSpec UnsignedRow(int width, bool enumerable, std::uint64_t max, bool writable = true)
{
    return RowSpec{RowKind::Unsigned, width, enumerable, writable, max, 0};
}

RowSpec SignedRow(int width, std::int64_t max)
{
    // The minimum follows from two's complement: a max of 127 gives -128, and 0x7FFFFF gives
    // -8388608. Writing it as -max - 1 avoids overflow even for the largest 64-bit max.
    return RowSpec{RowKind::Signed, width, false, true, std::uint64_t(max), -max - 1};
}

RowSpec PlainRow(RowKind kind, bool writable = true)
{
    return RowSpec{kind, 0, false, writable, kNoMax, 0};
}

// The row table; "unknown field type" for the kinds without a row (bit
// fields, structures and arrays are shown by their owners as groups).
RowSpec SpecOf(int type)
{
    // The width is that of the variant member the engine delivers, not always that of the range:
    // types 8 and 9 come in 4 bytes but stop at 0xFFFFFF, so only the max keeps an edit from being
    // too large for them.
    switch (type) {
    case 0: case 1: return UnsignedRow(1, true, 255);
    case 2: return SignedRow(1, 127);
    case 3: case 4: case 5: case 56: return UnsignedRow(2, true, 65535);
    case 6: case 7: return SignedRow(2, 32767);
    case 8: case 9: return UnsignedRow(4, true, 0xFFFFFF);
    case 10: case 11: return SignedRow(4, 0x7FFFFF);
    case 12: case 13: return UnsignedRow(8, false, 0xFFFFFFFFFFFF);
    case 14: case 15: return SignedRow(8, 0x7FFFFFFFFFFF);
    case 16: case 17: case 18: case 46: case 48: case 49: case 52: return UnsignedRow(4, true, 0xFFFFFFFF);
    case 53: return UnsignedRow(4, true, 0xFFFFFFFF, false);
    case 19: case 20: return SignedRow(4, 0x7FFFFFFF);
    case 21: case 22: case 47: case 50: case 51: case 54: case 57: case 58: case 60: case 61:
        return UnsignedRow(8, false, kNoMax);
    case 55: return UnsignedRow(8, false, kNoMax, false);
    case 23: case 24: return SignedRow(8, std::numeric_limits<std::int64_t>::max());
    case 25: case 26: return PlainRow(RowKind::Float);
    case 27: case 28: return PlainRow(RowKind::Double);
    case 29: return PlainRow(RowKind::Bool);
    case 33: case 34: return PlainRow(RowKind::NarrowText);
    case 35: case 36: case 37: return PlainRow(RowKind::WideText);
    case 38: return PlainRow(RowKind::FileTime);
    case 39: case 40: return PlainRow(RowKind::UnixTime);
    case 41: return PlainRow(RowKind::Time1999, false);
    case 42: return PlainRow(RowKind::DosDateTime);
    case 43: return PlainRow(RowKind::DosDate, false);
    case 44: return PlainRow(RowKind::DosTime, false);
    case 59: return PlainRow(RowKind::Raw, false);
    // FieldValueFromProperty catches this and treats the type as not writable; CreateFieldProperty
    // lets it pass to its caller.
    default: throw std::runtime_error("unknown field type");
    }
}

// Row names are unique in the process, never reused.
unsigned g_rowCounter = 0;

// A text of exactly this length is still shown whole. A longer one is marked as cut, and TextValue
// then refuses to write it.
constexpr std::size_t kMaxShownCharacters = 65536;

// Modal, so the conversion that reports a problem goes on only after the user has closed the box.
void Tell(const wxString& message)
{
    wxMessageBox(message, "Message", wxOK | wxCENTRE);
}

// ------------------------------------------------------------- dates in UTC
// Our own calendar arithmetic: the toolkit's conversions go through the
// local time zone, and a shown date must write back as the same number
// under any zone and on both sides of a daylight-saving change.

constexpr std::int64_t kSecondsPerDay = 86400;
// 369 years with 89 leap days make 134774 days, times 86400.
constexpr std::int64_t kFileTimeTo1970 = 11644473600;   // seconds from 1601 to 1970
constexpr std::int64_t kEpoch1999 = 946681200;          // 1999-12-31 23:00:00 UTC
constexpr std::uint64_t kFileTimeUnitsPerSecond = 10000000;

// Month and day count from 1. CivilFromDos can fill in values that are no real date, while
// ParseCivil returns only real ones.
struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d)
{
    // Years are counted from March, which puts the leap day at the end of the year: January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, since C++ division rounds towards zero. An era is 400
    // years, or 146097 days, after which the calendar repeats.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0. For 1970-01-01 the year is 1969, the era 4 and the year
    // of the era 369; this gives 306, the day of the era is 135080, and 4 * 146097 + 135080 -
    // 719468 is 0.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of SecondsOf, also for times before 1970.
Civil CivilFromSeconds(std::int64_t seconds)
{
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t rest = seconds % kSecondsPerDay;
    // Division rounds towards zero, so a negative remainder must borrow a day: -1 second becomes
    // day -1 and second 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    // Moves day 0 to 0000-03-01, the start of an era, matching the 719468 taken off in
    // DaysFromCivil.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365; without these corrections the last days of a
    // leap cycle would fall into the next year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0; the next two lines find the day and turn the month back to 1
    // to 12. January and February then add one to the year.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return Civil{yoe + era * 400 + (m <= 2), m, d, int(rest / 3600), int(rest / 60 % 60), int(rest % 60)};
}

// The year is padded to four digits but may grow to five, the two lengths that ParseCivil accepts.
wxString FormatCivil(const Civil& c)
{
    return wxString::Format("%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                            c.hour, c.minute, c.second);
}

// 2000 is a leap year, 1900 is not.
bool IsLeap(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; ParseCivil tests it before calling.
int DaysInMonth(std::int64_t y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// "%Y-%m-%d %H:%M:%S" exactly (a year of 4 or 5 digits), a real date and
// time of day; nothing otherwise.
std::optional<Civil> ParseCivil(const wxString& text)
{
    const std::string s = text.ToStdString();
    if (s.size() != 19 && s.size() != 20)
        return std::nullopt;
    // All but the year takes 15 characters, so a length of 19 means four digits and 20 means five.
    // Five are needed because a 64-bit FileTime reaches past the year 60000.
    const std::size_t y = s.size() - 15; // digits of the year
    std::int64_t numbers[6] = {};
    std::size_t at = 0;
    const std::size_t widths[6] = {y, 2, 2, 2, 2, 2};
    const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
    for (int i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < widths[i]; ++k, ++at) {
            if (s[at] < '0' || s[at] > '9')
                return std::nullopt;
            numbers[i] = numbers[i] * 10 + (s[at] - '0');
        }
        // No separator follows the seconds, and testing i first keeps the index inside the string
        // there. The lengths add up exactly, so no text can be left over.
        if (i < 5 && s[at++] != separators[i])
            return std::nullopt;
    }
    const Civil c{numbers[0], int(numbers[1]), int(numbers[2]), int(numbers[3]), int(numbers[4]), int(numbers[5])};
    // The order matters: the month is tested before DaysInMonth uses it as an index. Digits alone
    // were accepted above, so no number can be negative.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour > 23 ||
        c.minute > 59 || c.second > 59)
        return std::nullopt;
    return c;
}

std::int64_t SecondsOf(const Civil& c)
{
    return DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
}

// The fields of an MS-DOS date and time, as stored (they carry no zone).
Civil CivilFromDos(std::uint32_t v)
{
    // From the top: 7 bits of year since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute and 5
    // of half seconds. Nothing is checked, so a stored 0 shows as 1980-00-00 00:00:00, a text that
    // ParseCivil would refuse.
    return Civil{std::int64_t(v >> 25) + 1980, int(v >> 21 & 15), int(v >> 16 & 31),
                 int(v >> 11 & 31),            int(v >> 5 & 63),  int(v & 31) * 2};
}

wxString DateText(RowKind kind, std::uint64_t v)
{
    switch (kind) {
    case RowKind::FileTime:
        // 116444736000000000 divided by the units gives 11644473600 seconds, which is 1970-01-01
        // 00:00:00. The division drops fractions of a second.
        return FormatCivil(CivilFromSeconds(std::int64_t(v / kFileTimeUnitsPerSecond) - kFileTimeTo1970));
    case RowKind::UnixTime:
        return FormatCivil(CivilFromSeconds(std::int64_t(v)));
    case RowKind::Time1999:
        // The sum is kept to 32 bits, so it wraps to 1970 once v passes 3348286095. A v of 3600
        // gives 946684800, or 2000-01-01 00:00:00.
        return FormatCivil(CivilFromSeconds(std::int64_t((v + kEpoch1999) & 0xFFFFFFFF)));
    case RowKind::DosDateTime:
        return FormatCivil(CivilFromDos(std::uint32_t(v)));
    case RowKind::DosDate:
        return wxString::Format("%04d-%02d-%02d", int(v >> 9) + 1980, int(v >> 5 & 15), int(v & 31));
    default:
        // DosTime, the only kind left: 0x6000 has 12 in its top five bits and shows as 12:00:00.
        return wxString::Format("%02d:%02d:%02d", int(v >> 11), int(v >> 5 & 63), int(v & 31) * 2);
    }
}

// The stored number of an edited date, or nothing (told) when the text is no
// date or the field cannot hold it.
std::optional<zefra::FieldValue> DateValue(RowKind kind, const wxString& text)
{
    // Each failure is told here before nothing is returned, so the caller needs no message of its
    // own.
    const std::optional<Civil> civil = ParseCivil(text);
    if (!civil) {
        Tell(wxString::Format("\"%s\" is not a date of the form YYYY-MM-DD HH:MM:SS", text));
        return std::nullopt;
    }
    const std::int64_t seconds = SecondsOf(*civil);
    const auto refuse = [&]() -> std::optional<zefra::FieldValue> {
        Tell(wxString::Format("This field cannot hold the date %s", text));
        return std::nullopt;
    };
    switch (kind) {
    case RowKind::FileTime: {
        const std::int64_t since1601 = seconds + kFileTimeTo1970;
        // Tested before the multiplication below, which would otherwise wrap around in 64 bits and
        // store an unrelated date.
        if (since1601 < 0 || std::uint64_t(since1601) > ~std::uint64_t{0} / kFileTimeUnitsPerSecond)
            return refuse();
        return zefra::FieldValue(std::uint64_t(since1601) * kFileTimeUnitsPerSecond);
    }
    case RowKind::UnixTime:
        // The unsigned 32-bit range ends at 2106-02-07 06:28:15.
        if (seconds < 0 || seconds > 0xFFFFFFFF)
            return refuse();
        return zefra::FieldValue(std::uint32_t(seconds));
    default: { // DOS date and time: 1980 to 2107, seconds in steps of two
        // Seven bits of year end at 1980 + 127. An odd second is refused rather than rounded, as
        // the field stores half seconds.
        if (civil->year < 1980 || civil->year > 2107 || civil->second % 2 != 0)
            return refuse();
        // The reverse of CivilFromDos: 2000-01-01 00:00:00 gives 20 << 25, 1 << 21 and 1 << 16,
        // together 0x28210000.
        const std::uint32_t v = std::uint32_t(civil->year - 1980) << 25 | std::uint32_t(civil->month) << 21 |
                                std::uint32_t(civil->day) << 16 | std::uint32_t(civil->hour) << 11 |
                                std::uint32_t(civil->minute) << 5 | std::uint32_t(civil->second / 2);
        return zefra::FieldValue(v);
    }
    }
}

// ------------------------------------------------------------- values read

std::uint64_t UnsignedOf(const zefra::FieldValue& value, int width)
{
    // std::get throws when the variant holds another type, so the width in the SpecOf table must
    // match the type the engine returns for the field.
    switch (width) {
    case 1: return std::get<std::uint8_t>(value);
    case 2: return std::get<std::uint16_t>(value);
    case 4: return std::get<std::uint32_t>(value);
    default: return std::get<std::uint64_t>(value);
    }
}

std::int64_t SignedOf(const zefra::FieldValue& value, int width)
{
    switch (width) {
    case 1: return std::get<std::int8_t>(value);
    case 2: return std::get<std::int16_t>(value);
    case 4: return std::get<std::int32_t>(value);
    default: return std::get<std::int64_t>(value);
    }
}

wxPGProperty* EnumRow(const wxString& label, const wxString& name, const zefra::Field& field, int width,
                      std::uint64_t value)
{
    wxArrayString names;
    wxArrayInt values;
    int current = 0;
    bool matched = false;
    const zefra::NamedValues named = field.GetNamedValues();
    for (std::size_t i = 0; i < named.size(); ++i) {
        names.Add(wxString::FromUTF8(named[i].first));
        // The choice's own number; the engine value is found again by the
        // choice's index, so a number the int cannot hold does no harm.
        const std::uint64_t engineValue = UnsignedOf(named[i].second, width);
        const auto number = int(engineValue);
        values.Add(number);
        // When several names share the value, the first one is selected.
        if (engineValue == value && !matched) {
            current = number;
            matched = true;
        }
    }
    auto* row = new wxEnumProperty(label, name, names, values, current);
    // A value without a name shows no name rather than another value's.
    if (!matched)
        row->SetValueToUnspecified();
    return row;
}

// Bytes that a text row shows: through the display character set, cut to
// 65,536 characters.
wxString ShownText(const std::wstring& text, bool& cut)
{
    // Measured on the full text, before the shortening below hides that anything is missing.
    cut = text.size() > kMaxShownCharacters;
    return wxString(zefra::TruncatedString(text, kMaxShownCharacters, L".."));
}

wxString RawText(const zefra::FieldAccess& access)
{
    const std::uint64_t size = access.GetSize();
    // Shows at most 16 bytes: a field of 20 bytes gives 32 hex digits and then the dots.
    const std::uint64_t n = std::min<std::uint64_t>(size, 16);
    const std::uint8_t* p = access.GetFile() ? access.GetFile()->Read(access.GetOffset(), n) : nullptr;
    if (!p)
        return "<error cannot read>";
    wxString text;
    for (std::uint64_t i = 0; i < n; ++i)
        text += wxString::Format("%02X", p[i]);
    if (size > 16)
        text += "...";
    return text;
}

// Carries the cut mark from MakeRow to CreateFieldProperty, which stores it with the row for the
// later write.
struct MadeRow {
    wxPGProperty* property;
    bool cut = false;
};

// The kind decides which variant member is read, so it has to agree with the value's type. The new
// property belongs to no grid yet.
MadeRow MakeRow(const RowSpec& spec, const zefra::FieldAccess& access, const zefra::FieldValue& value,
                const wxString& label, const wxString& name, int charset)
{
    const zefra::Field& field = *access.GetField();
    switch (spec.kind) {
    case RowKind::Unsigned: {
        const std::uint64_t v = UnsignedOf(value, spec.width);
        if (spec.enumerable && field.HasNamedValues())
            return {EnumRow(label, name, field, spec.width, v)};
        auto* row = new wxUIntProperty(label, name, wxULongLong(v));
        // The attribute limits what the grid accepts; NumberValue tests the same limit again
        // before a write.
        if (spec.max != kNoMax)
            row->SetAttribute(wxPG_ATTR_MAX, wxVariant(wxULongLong(spec.max)));
        return {row};
    }
    case RowKind::Signed: {
        auto* row = new wxIntProperty(label, name, wxLongLong(SignedOf(value, spec.width)));
        row->SetAttribute(wxPG_ATTR_MAX, wxVariant(wxLongLong(std::int64_t(spec.max))));
        row->SetAttribute(wxPG_ATTR_MIN, wxVariant(wxLongLong(spec.min)));
        return {row};
    }
    case RowKind::Float: return {new wxFloatProperty(label, name, std::get<float>(value))};
    case RowKind::Double: return {new wxFloatProperty(label, name, std::get<double>(value))};
    case RowKind::Bool: {
        auto* row = new wxBoolProperty(label, name, std::get<bool>(value));
        row->SetAttribute(wxPG_BOOL_USE_CHECKBOX, true);
        return {row};
    }
    case RowKind::NarrowText:
    case RowKind::WideText: {
        bool cut = false;
        // The bytes become characters through the chosen character set. The same number is kept in
        // the row's client data so that EncodeInCharset can reverse the step.
        const wxString text = spec.kind == RowKind::NarrowText
                                  ? ShownText(zefra::BytesToWcharsCustom(std::get<std::string>(value),
                                                                         AsciiCharset(charset)),
                                              cut)
                                  : ShownText(std::get<std::wstring>(value), cut);
        return {new wxStringProperty(label, name, text), cut};
    }
    case RowKind::FileTime: return {new wxStringProperty(label, name, DateText(spec.kind, std::get<std::uint64_t>(value)))};
    case RowKind::UnixTime:
    case RowKind::Time1999:
    case RowKind::DosDateTime:
        return {new wxStringProperty(label, name, DateText(spec.kind, std::get<std::uint32_t>(value)))};
    case RowKind::DosDate:
    case RowKind::DosTime:
        return {new wxStringProperty(label, name, DateText(spec.kind, std::get<std::uint16_t>(value)))};
    case RowKind::Raw: return {new wxStringProperty(label, name, RawText(access))};
    }
    throw std::runtime_error("unknown field type");
}

// ------------------------------------------------------------- values written

std::optional<std::uint64_t> UnsignedFromVariant(const wxVariant& v)
{
    // The grid may hold a number in any of these variant types, so the type is asked first.
    // Negative numbers and other types give nothing instead of a huge unsigned value.
    const wxString type = v.GetType();
    if (type == "ulonglong")
        return v.GetULongLong().GetValue();
    if (type == "longlong") {
        const wxLongLong n = v.GetLongLong();
        return n < 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t(n.GetValue()));
    }
    if (type == "long")
        return v.GetLong() < 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t(v.GetLong()));
    return std::nullopt;
}

std::optional<std::int64_t> SignedFromVariant(const wxVariant& v)
{
    const wxString type = v.GetType();
    if (type == "longlong")
        return v.GetLongLong().GetValue();
    if (type == "long")
        return std::int64_t(v.GetLong());
    // An unsigned number above the signed maximum is refused, as the cast would turn it negative.
    if (type == "ulonglong") {
        const std::uint64_t n = v.GetULongLong().GetValue();
        return n > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::nullopt
                                                                           : std::optional<std::int64_t>(std::int64_t(n));
    }
    return std::nullopt;
}

zefra::FieldValue UnsignedValue(int width, std::uint64_t v)
{
    // The member is named explicitly so that the variant holds exactly the width of the field. The
    // casts drop high bits, 300 becoming 44 in one byte, so NumberValue checks the range first.
    switch (width) {
    case 1: return zefra::FieldValue(std::in_place_type<std::uint8_t>, std::uint8_t(v));
    case 2: return zefra::FieldValue(std::in_place_type<std::uint16_t>, std::uint16_t(v));
    case 4: return zefra::FieldValue(std::in_place_type<std::uint32_t>, std::uint32_t(v));
    default: return zefra::FieldValue(std::in_place_type<std::uint64_t>, v);
    }
}

zefra::FieldValue SignedValue(int width, std::int64_t v)
{
    switch (width) {
    case 1: return zefra::FieldValue(std::in_place_type<std::int8_t>, std::int8_t(v));
    case 2: return zefra::FieldValue(std::in_place_type<std::int16_t>, std::int16_t(v));
    case 4: return zefra::FieldValue(std::in_place_type<std::int32_t>, std::int32_t(v));
    default: return zefra::FieldValue(std::in_place_type<std::int64_t>, v);
    }
}

// Single-byte text written back in the character set it was read with. A
// character that the byte in the file already shows keeps that byte (several
// bytes may share one glyph, such as '.'); any other takes the first byte
// that shows it, ASCII first. Nothing when a character has no byte.
std::optional<std::string> EncodeInCharset(const wxString& text, const zefra::FieldAccess& access, int charset)
{
    const auto set = AsciiCharset(charset);
    // Reads no further than the field or the text, whichever is shorter. Characters beyond these
    // bytes are looked up in the set.
    const std::string old =
        access.GetFile() ? access.GetFile()->ReadCopy(access.GetOffset(), std::min<std::uint64_t>(access.GetSize(), text.length()))
                         : std::string();
    std::string out;
    out.reserve(text.length());
    for (std::size_t i = 0; i < text.length(); ++i) {
        const wchar_t c = wchar_t(text[i].GetValue());
        // Compared position by position. If bytes 0x00 and 0x2E both show as '.', an untouched '.'
        // over 0x00 stays 0x00, while one typed over an 'A' becomes 0x2E.
        if (i < old.size() && ::ByteToWcharCustom(std::uint8_t(old[i]), set) == c) {
            out += old[i];
            continue;
        }
        int found = -1;
        if (c < 0x80 && ::ByteToWcharCustom(std::uint8_t(c), set) == c)
            found = int(c);
        // Runs only when the ASCII guess failed; the loop ends at the lowest byte that shows the
        // character.
        for (int b = 0; found < 0 && b < 256; ++b) {
            if (::ByteToWcharCustom(std::uint8_t(b), set) == c)
                found = b;
        }
        if (found < 0)
            return std::nullopt;
        out += char(found);
    }
    return out;
}

// For Unsigned and Signed rows only. It shows no message itself; FieldValueFromProperty reports
// the empty result.
std::optional<zefra::FieldValue> NumberValue(const RowSpec& spec, const wxVariant& v)
{
    if (spec.kind == RowKind::Unsigned) {
        const std::optional<std::uint64_t> n = UnsignedFromVariant(v);
        if (!n || (spec.max != kNoMax && *n > spec.max))
            return std::nullopt;
        return UnsignedValue(spec.width, *n);
    }
    const std::optional<std::int64_t> n = SignedFromVariant(v);
    if (!n || *n > std::int64_t(spec.max) || *n < spec.min)
        return std::nullopt;
    return SignedValue(spec.width, *n);
}

std::optional<zefra::FieldValue> TextValue(const RowSpec& spec, const IntervalClientData& data, const wxString& text)
{
    // Must come first: the shown text ends in the cut mark and lacks the rest, and writing it
    // would put both errors into the file.
    if (data.IsCut()) {
        Tell("This text was cut for display and cannot be written back");
        return std::nullopt;
    }
    // Wide text needs no character set here; it becomes bytes when the access encodes it in
    // WriteFieldValue.
    if (spec.kind == RowKind::WideText)
        return zefra::FieldValue(text.ToStdWstring());
    std::optional<std::string> bytes = EncodeInCharset(text, data.GetAccess(), data.GetCharset());
    if (!bytes) {
        Tell("This text cannot be written in the character set it is shown in");
        return std::nullopt;
    }
    return zefra::FieldValue(std::move(*bytes));
}

} // namespace

wxPGProperty* CreateFieldProperty(const zefra::FieldAccess& access, const wxString& label, bool readOnly,
                                  bool hexadecimal, int charset)
{
    // The number is used up even if reading fails, so an error row has a unique name too.
    const wxString name = wxString::Format("%u", g_rowCounter++);
    zefra::FieldValue value;
    try {
        value = access.Read(0);
    } catch (const std::exception& e) {
        // This row gets no client data, so FieldValueFromProperty finds nothing to write for it.
        auto* row = new wxStringProperty(label, name, "<Error>: " + wxString::FromUTF8(e.what()));
        row->ChangeFlag(wxPG_PROP_READONLY, true);
        return row;
    }
    const zefra::Field& field = *access.GetField();
    const RowSpec spec = SpecOf(field.GetType());
    const MadeRow made = MakeRow(spec, access, value, label, name, charset);
    wxPGProperty* row = made.property;
    // The property owns this object and deletes it. It holds all that the way back needs: the
    // access, the character set and the cut mark.
    row->SetClientObject(new IntervalClientData(access, charset, made.cut));
    if (hexadecimal) {
        // Set on every row, though only unsigned integer properties make use of base and prefix.
        row->SetAttribute(wxPG_UINT_BASE, wxPG_BASE_HEX);
        row->SetAttribute(wxPG_UINT_PREFIX, wxPG_PREFIX_0x);
    }
    // Locks these two kinds whatever the caller asks. The other types that the table marks as not
    // writable are refused in FieldValueFromProperty.
    row->ChangeFlag(wxPG_PROP_READONLY, readOnly || spec.kind == RowKind::Raw || spec.kind == RowKind::Time1999);
    if (!field.GetName().empty())
        row->SetHelpString(wxString::FromUTF8(field.GetName()));
    return row;
}

std::optional<zefra::FieldValue> FieldValueFromProperty(wxPGProperty* property)
{
    // The cast gives null for a missing object as well as for one of another class, so both cases
    // end in the message below.
    const auto* data = property ? dynamic_cast<const IntervalClientData*>(property->GetClientObject()) : nullptr;
    if (!data || !data->GetAccess().GetField()) {
        Tell("This field has no value attached");
        return std::nullopt;
    }
    const zefra::Field& field = *data->GetAccess().GetField();
    const wxVariant value = property->GetValue();
    RowSpec spec;
    try {
        spec = SpecOf(field.GetType());
    } catch (const std::runtime_error&) {
        spec = PlainRow(RowKind::Raw, false);
    }
    // Stops the read-only kinds before the switch, which would otherwise send them to DateValue.
    if (!spec.writable) {
        Tell("This field type cannot be modified");
        return std::nullopt;
    }
    if (spec.enumerable && field.HasNamedValues()) {
        // The value is found by position, not by the choice's int, which may have lost high bits.
        // This relies on the field listing its names in the same order as when EnumRow built the
        // row.
        const int index = property->GetChoiceSelection();
        const zefra::NamedValues named = field.GetNamedValues();
        if (index < 0 || std::size_t(index) >= named.size())
            return std::nullopt;
        return named[std::size_t(index)].second;
    }
    switch (spec.kind) {
    case RowKind::Unsigned:
    case RowKind::Signed: {
        std::optional<zefra::FieldValue> number = NumberValue(spec, value);
        if (!number)
            Tell(wxString::Format("%s is out of the range of this field", property->GetValueAsString()));
        return number;
    }
    case RowKind::Float: return zefra::FieldValue(float(value.GetDouble()));
    case RowKind::Double: return zefra::FieldValue(value.GetDouble());
    case RowKind::Bool: return zefra::FieldValue(value.GetBool());
    case RowKind::NarrowText:
    case RowKind::WideText: return TextValue(spec, *data, value.GetString());
    // Only FileTime, UnixTime and DosDateTime get here; the other date kinds and Raw are not
    // writable.
    default: return DateValue(spec.kind, value.GetString());
    }
}

namespace {

// The analysis file's offset of an access made on the file itself or on a
// window onto it; nothing for an access on another file.
std::optional<std::uint64_t> OffsetInFile(const zefra::FieldAccess& access, const zefra::File* file)
{
    std::uint64_t offset = access.GetOffset();
    const zefra::File* at = access.GetFile().get();
    // Climbs from window to parent, adding each start: offset 0x10 in a window that begins at
    // 0x200 becomes 0x210. A null file, or a chain that never meets the analysis file, gives
    // nothing.
    while (at && at != file) {
        const auto* snippet = dynamic_cast<const zefra::FileSnippet*>(at);
        // An unsigned sum smaller than its first operand has wrapped around and would point to a
        // wrong place.
        if (!snippet || offset + snippet->GetStart() < offset)
            return std::nullopt;
        offset += snippet->GetStart();
        at = snippet->GetParent().get();
    }
    if (!at)
        return std::nullopt;
    return offset;
}

} // namespace

bool WriteFieldValue(DisasmApp* app, const std::shared_ptr<zefra::Analysis>& analysis,
                     const zefra::FieldAccess& access, const zefra::FieldValue& value)
{
    if (!app || !analysis || !app->GetWindow())
        return false;
    ProjectPanel* panel = app->GetWindow()->FindProject(analysis->GetId());
    const std::shared_ptr<zefra::File> file = analysis->GetFile();
    // The panel is looked up by id, so it is also checked to hold this very analysis; an edit must
    // not land in another one.
    if (!panel || panel->GetAnalysis() != analysis || !file)
        return false;
    // The write operation counts from the start of the analysis file, while the access may count
    // from the start of a window.
    const std::optional<std::uint64_t> offset = OffsetInFile(access, file.get());
    if (!offset)
        return false;
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        // An exception and an empty result are treated alike: the method returns false and nothing
        // is written.
        bytes = access.Encode(value);
    } catch (const std::exception&) {
        return false;
    }
    if (!bytes)
        return false;
    auto write = std::make_shared<zefra::FileWriteOperation>(*offset, std::move(*bytes));
    const wxString refusal = wxString::Format("could not write field %s", wxString::FromUTF8(access.GetName()));
    // The edit goes through the panel instead of straight to the file. Every result other than
    // Refused counts as success.
    return panel->ApplyEdit(write, refusal) != ViewHost::EditResult::Refused;
}
