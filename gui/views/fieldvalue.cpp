/*
 * Writes the value of one structure field into a markup document, as a row of text elements that
 * each carry a style and a data value, often an address. PrintFieldValue sets up a FieldPrinter
 * for a single call. Its Print adds the enum name, if there is one, and PrintValue chooses the
 * notation by the field's type number. Arrays come back to Print for each element, one level
 * deeper, and pointers may be followed by the string they point to. Values arrive as a variant:
 * where the expected alternative is missing, numbers print as zero and texts print nothing.
 */
#include "gui/views/fieldvalue.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/core/text.h"
#include "gui/markup/bmldocument.h"
#include "gui/toolkit/format.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <variant>

namespace {

// Stands for "no address" both as a pointer's target and as a file offset.
constexpr std::uint64_t NoAddress = ~std::uint64_t(0);
// Elements an array shows before its ellipsis.
constexpr std::uint64_t ArrayShown = 12;
// Arrays of arrays are drawn this many levels deep; deeper ones show "..",
// so that a nested definition cannot multiply a line into millions of
// elements.
constexpr int MaxArrayDepth = 3;
// Characters read for the string a pointer points to.
constexpr std::size_t PointedStringBytes = 256;

// The integer alternatives of a field value, widened to Out (std::uint64_t
// or std::int64_t); false for the others.
template <class Out>
bool AsInteger(const zefra::FieldValue& value, Out& out)
{
    // When the value is no integer, out keeps what it held, so callers set it to 0 first. A
    // negative value widened to std::uint64_t is sign-extended: an 8-bit -1 becomes all 64 bits
    // set.
    return std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // std::is_integral also holds for bool, which has to be ruled out by name or a flag
            // would pass as the number 0 or 1.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                out = static_cast<Out>(v);
                return true;
            } else {
                return false;
            }
        },
        value);
}

// One integer through GetIntegerFormat: width class 0..5 (8, 16, 24, 32, 48,
// 64 bits).
wxString FormatInteger(bool hexadecimal, bool isUnsigned, unsigned widthClass, bool padded,
                       const zefra::FieldValue& value)
{
    const char* format = GetIntegerFormat(hexadecimal, isUnsigned, widthClass, padded);
    char buffer[40];
    // Hexadecimal output takes the unsigned path even for signed kinds. A stored -1 then reaches
    // the format as 32 set bits in classes 0 to 3 and as 64 set bits in classes 4 and 5.
    if (isUnsigned || hexadecimal) {
        std::uint64_t v = 0;
        AsInteger(value, v);
        // The argument's size must match the format: classes 4 and 5 (48 and 64 bits) pass a long
        // long, the smaller ones an int. A mismatch would be undefined behaviour in snprintf.
        if (widthClass >= 4)
            std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned long long>(v));
        else
            std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(v));
    } else {
        std::int64_t v = 0;
        AsInteger(value, v);
        if (widthClass >= 4)
            std::snprintf(buffer, sizeof buffer, format, static_cast<long long>(v));
        else
            std::snprintf(buffer, sizeof buffer, format, static_cast<int>(v));
    }
    return wxString::FromAscii(buffer);
}

wxString FormatUnsigned64(bool hexadecimal, std::uint64_t v)
{
    return FormatInteger(hexadecimal, true, 5, false, zefra::FieldValue(v));
}

// Width class and signedness of the plain number kinds; false for others.
bool NumberKind(int type, unsigned& widthClass, bool& isUnsigned)
{
    // The outputs are written only when the result is true; type 12, for instance, gives class 4
    // (48 bits), unsigned.
    switch (type) {
    case 0: case 1: widthClass = 0; isUnsigned = true; return true;
    case 2: widthClass = 0; isUnsigned = false; return true;
    case 3: case 4: case 5: widthClass = 1; isUnsigned = true; return true;
    case 6: case 7: widthClass = 1; isUnsigned = false; return true;
    case 8: case 9: widthClass = 2; isUnsigned = true; return true;
    case 10: case 11: widthClass = 2; isUnsigned = false; return true;
    case 12: case 13: widthClass = 4; isUnsigned = true; return true;
    case 14: case 15: widthClass = 4; isUnsigned = false; return true;
    case 16: case 17: case 18: widthClass = 3; isUnsigned = true; return true;
    case 19: case 20: widthClass = 3; isUnsigned = false; return true;
    case 21: case 22: case 57: case 58: case 60: case 61: widthClass = 5; isUnsigned = true; return true;
    case 23: case 24: widthClass = 5; isUnsigned = false; return true;
    default: return false;
    }
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so the
    // month arithmetic below needs no leap case.
    days += 719468;
    // Integer division rounds toward zero, so negative days are shifted first to round down. Day
    // -1 gives era -1, which keeps doe within 0 to 146096, the days of a 400-year cycle.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. For 1970-01-01, doe is 135080, yoe 369 and doy 306, so mp is
    // 10, which gives day 1 and month 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, hence the added 1: 369 + 4 * 400
    // + 1 is 1970.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

wxString FormatDateTime(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second)
{
    return wxString::Format("%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(year), month, day, hour,
                            minute, second);
}

// "%Y-%m-%d %H:%M:%S" of seconds since 1970-01-01 00:00:00 UTC, computed
// here rather than by the C library so that the analyst's time zone never
// enters; false for a date outside the years 1 to 9999, which the format
// cannot show.
bool FormatUtcSeconds(std::int64_t seconds, wxString& text)
{
    // Rounds down for negative input too, so that rest stays within 0 to 86399. Second -1 gives
    // day -1 and rest 86399, which is 1969-12-31 23:59:59.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    // The text is left untouched when the date is refused.
    if (year < 1 || year > 9999)
        return false;
    text = FormatDateTime(year, month, day, unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60));
    return true;
}

bool IsLeapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// An MS-DOS date and time (date in the high half) exactly as stored; false
// when a part is out of its range (month 0, 31 February, hour 24, second 60).
bool FormatDosDateTime(std::uint32_t v, wxString& text)
{
    static const unsigned monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The high half holds 7 bits of year from 1980, 4 of month and 5 of day; the low half 5 bits
    // of hour, 6 of minute and 5 of seconds in steps of two. 0x585D63C5 is 2024-02-29 12:30:10.
    const unsigned year = (v >> 25) + 1980, month = (v >> 21) & 15, day = (v >> 16) & 31;
    const unsigned hour = (v >> 11) & 31, minute = (v >> 5) & 63, second = (v & 31) * 2;
    // The month has to be checked before it indexes monthDays, since its four bits can hold 0 and
    // 13 to 15. The doubled seconds can reach 62.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return false;
    const unsigned last = monthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day > last)
        return false;
    text = FormatDateTime(year, month, day, hour, minute, second);
    return true;
}

// A wide string in the double-quoted C notation of CstringEscape: ASCII as
// there, characters beyond ASCII as themselves, except controls and the
// invisible formatting characters (bidirectional overrides, zero-width
// marks), which a hostile file uses to disguise a name and which are
// written \uXXXX.
wxString EscapeWide(const std::wstring& text)
{
    std::wstring out = L"\"";
    std::string ascii;
    const auto flushAscii = [&] {
        if (ascii.empty())
            return;
        // ASCII characters are gathered and escaped as one run. CstringEscape puts quotes around
        // its result, and they are dropped here because the whole string gets its own pair.
        const std::string escaped = CstringEscape(ascii);
        out.append(escaped.begin() + 1, escaped.end() - 1);  // without its quotes
        ascii.clear();
    };
    for (const wchar_t c : text) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            ascii += static_cast<char>(u);
            continue;
        }
        // The waiting ASCII run must go out before this character, or the order of the text would
        // change.
        flushAscii();
        const bool hidden = u < 0xA0 || u == 0xAD || (u >= 0x200B && u <= 0x200F) || (u >= 0x2028 && u <= 0x202E)
                            || (u >= 0x2060 && u <= 0x2069) || u == 0xFEFF || (u >= 0xD800 && u <= 0xDFFF)
                            || u > 0x10FFFF;
        if (hidden) {
            wchar_t buffer[16];
            // The longest form, a backslash, U and eight digits, takes 10 characters and a
            // terminator, so 16 are enough.
            std::swprintf(buffer, 16, u > 0xFFFF ? L"\\U%08X" : L"\\u%04X", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    flushAscii();
    out += L'"';
    return wxString(out);
}

size_t CutWidth(unsigned maxWidth)
{
    // Leaves room for the two dots of the ellipsis. Raising the width to at least 2 first keeps
    // the unsigned subtraction from wrapping: 0 and 1 both give 0, while 40 gives 38.
    return std::max(maxWidth, 2u) - 2;
}

wxString CutAndEscape(const std::wstring& text, unsigned maxWidth)
{
    // The cut is made before escaping so that it cannot fall inside an escape sequence. The quotes
    // and the escapes come on top of the width.
    return EscapeWide(zefra::TruncatedString(text, CutWidth(maxWidth), L".."));
}

// Refers to the analysis and the document without owning them, so it must not outlive either. What
// varies between fields, the nesting depth and the styles in force, is passed as arguments rather
// than stored.
class FieldPrinter
{
public:
    FieldPrinter(const zefra::Analysis& analysis, BmlDocument& document, bool hexadecimal, unsigned charset,
                 const FieldValueStyles& styles, unsigned maxWidth)
        : m_analysis(analysis), m_doc(document), m_hex(hexadecimal), m_charset(charset), m_styles(styles),
          m_width(maxWidth)
    {
    }

    void Print(const zefra::StructAccess& field, int depth)
    {
        // Read before the try block because the error element needs it as well.
        const std::uint64_t ea = field.GetStart();
        // A failed read ends only this field. Array elements are printed through this method too,
        // so one bad element shows its error in place and the elements after it still follow.
        try {
            const zefra::Field* definition = field.GetField();
            if (!definition)
                return;
            FieldValueStyles styles = m_styles;
            const std::string name = field.GetAccess().ReadEnum();
            if (!name.empty()) {
                Append(wxString::FromUTF8(name), styles.other, ea);
                Append(" (", 0, ea);
                // With an enum name the number becomes a side note in brackets. Only the local
                // copy of the styles is dimmed, so the next field starts again from m_styles.
                styles.number = styles.string = styles.other = styles.dim;
            }
            PrintValue(field, definition, styles, ea, depth);
            if (!name.empty())
                Append(")", 0, ea);
        } catch (const std::exception& e) {
            Append("<Error>: " + wxString::FromUTF8(e.what()), m_styles.other, ea);
        }
    }

private:
    void Append(const wxString& text, unsigned markup, std::uint64_t data, bool measure = false)
    {
        // Only the escaped strings pass measure as true; names, numbers and punctuation leave it
        // false.
        m_doc.AppendText(text, markup, data, -1, 0, measure);
    }

    void PrintValue(const zefra::StructAccess& field, const zefra::Field* definition, const FieldValueStyles& styles,
                    std::uint64_t ea, int depth)
    {
        const int type = definition->GetType();
        unsigned widthClass = 0;
        bool isUnsigned = true;
        // The plain number kinds are settled here, so the switch below deals only with the
        // remaining types.
        if (NumberKind(type, widthClass, isUnsigned)) {
            Append(FormatInteger(m_hex, isUnsigned, widthClass, false, field.Read()), styles.number, ea);
            return;
        }
        switch (type) {
        case 25: case 26: case 27: case 28: {
            const zefra::FieldValue value = field.Read();
            const double v = std::holds_alternative<float>(value) ? double(std::get<float>(value))
                             : std::holds_alternative<double>(value) ? std::get<double>(value)
                                                                     : 0.0;
            Append(wxString::Format("%f", v), styles.number, ea);
            return;
        }
        case zefra::FIELD_BITS:
            PrintFlags(field, styles, ea);
            return;
        case zefra::FIELD_ARRAY:
            PrintArray(field, ea, depth);
            return;
        case zefra::FIELD_GUID: {
            const zefra::FieldValue value = field.Read();
            if (const auto* text = std::get_if<std::string>(&value))
                Append(wxString::FromUTF8(*text), styles.other, ea);
            return;
        }
        case zefra::FIELD_STRING: {
            const zefra::FieldValue value = field.Read();
            if (const auto* text = std::get_if<std::string>(&value)) {
                // The limit counts bytes before escaping. With a width of 40, a text of 38 bytes
                // stays whole and one of 39 shows 38 bytes and the dots.
                const size_t limit = CutWidth(m_width);
                const std::string cut = text->size() > limit ? text->substr(0, limit) + ".." : *text;
                Append(wxString::FromUTF8(CstringEscape(cut)), styles.string, ea, true);
            }
            return;
        }
        case 35: case 36: case 37: {
            const zefra::FieldValue value = field.Read();
            if (const auto* text = std::get_if<std::wstring>(&value))
                Append(CutAndEscape(*text, m_width), styles.string, ea, true);
            return;
        }
        case 38: case 39: case 40: case 41: case 42: case 43: case 44:
            PrintDate(type, field.Read(), styles, ea);
            return;
        case 29: {
            const zefra::FieldValue value = field.Read();
            if (const bool* set = std::get_if<bool>(&value))
                Append(*set ? "true" : "false", styles.other, ea);
            return;
        }
        default:
            break;
        }
        // Types 46 to 56 are the pointers. A type outside them that no case above has handled
        // prints nothing.
        if (type >= 46 && type <= 56)
            PrintPointer(field, definition, styles);
    }

    void PrintDate(int type, const zefra::FieldValue& value, const FieldValueStyles& styles, std::uint64_t ea)
    {
        std::uint64_t raw = 0;
        AsInteger(value, raw);
        wxString text;
        bool shown = true;
        switch (type) {
        case 38:
            // Counts steps of 100 nanoseconds since 1601-01-01; 11644473600 is the number of
            // seconds from there to 1970. A raw 0 shows as 1601-01-01 00:00:00, and values past
            // the year 9999 fall back to the bare number.
            shown = FormatUtcSeconds(static_cast<std::int64_t>(raw / 10000000) - 11644473600LL, text);
            break;
        case 39: case 40:
            // Masked to 32 bits and taken as unsigned, so values with the top bit set are dates
            // after January 2038, up to 2106, rather than before 1970.
            shown = FormatUtcSeconds(static_cast<std::int64_t>(raw & 0xFFFFFFFFu), text);
            break;
        case 41:
            // Seconds from one hour before 2000-01-01 00:00 UTC.
            shown = FormatUtcSeconds(static_cast<std::int64_t>(raw & 0xFFFFFFFFu) + 946681200, text);
            break;
        case 42:
            shown = FormatDosDateTime(static_cast<std::uint32_t>(raw), text);
            break;
        case 43:
            // The date half of the MS-DOS format on its own, with the parts shown as stored:
            // 0x585D gives 2024-02-29 and 0 gives 1980-00-00.
            text = wxString::Format("%04u-%02u-%02u", unsigned((raw & 0xFFFF) / 512 + 1980), unsigned((raw >> 5) & 15),
                                    unsigned(raw & 31));
            break;
        default:  // 44
            text = wxString::Format("%02u:%02u:%02u", unsigned((raw & 0xFFFF) >> 11), unsigned((raw >> 5) & 63),
                                    unsigned(raw & 31) * 2);
            break;
        }
        // The padded number has the stored width: 64 bits for type 38, 16 for types 43 and 44, and
        // 32 for the others.
        const unsigned widthClass = type == 38 ? 5 : type >= 43 ? 1 : 3;
        const wxString number = FormatInteger(m_hex, true, widthClass, true, zefra::FieldValue(raw));
        if (!shown) {
            // No date to show: the stored number stands for itself.
            Append(number, styles.number, ea);
            return;
        }
        Append(text, styles.other, ea);
        Append(" (", 0, ea);
        Append(number, styles.dim, 0);
        Append(")", 0, ea);
    }

    void PrintFlags(const zefra::StructAccess& field, const FieldValueStyles& styles, std::uint64_t ea)
    {
        // The mask below is a shift of a 64-bit one, which is undefined from bit 64 on, hence the
        // cap.
        const size_t count = std::min<size_t>(field.GetAccess().GetCount(), 64);
        bool first = true;
        // Runs from the highest bit down; the test before the decrement lets the unsigned index
        // stop after 0. With bits 4 and 0 set, the masks shown are 10 and then 1, in hexadecimal
        // whatever m_hex says. If no bit is set, nothing is printed.
        for (size_t i = count; i-- > 0;) {
            const zefra::StructAccess bit = field.Child(i);
            const zefra::FieldValue value = bit.Read();
            const bool* set = std::get_if<bool>(&value);
            if (!set || !*set)
                continue;
            if (!first)
                Append(" + ", 0, ea);
            first = false;
            std::string name = bit.GetFieldName();
            if (name.empty() && bit.GetField())
                name = bit.GetField()->GetName();
            Append(wxString::FromUTF8(name), styles.string, ea);
            Append("(", 0, ea);
            Append(wxString::Format("%llx", 1ULL << i), styles.dim, 0);
            Append(")", 0, ea);
        }
    }

    void PrintArray(const zefra::StructAccess& field, std::uint64_t ea, int depth)
    {
        Append("[", 0, ea);
        // The outermost array has depth 0, so three levels are written out and a fourth shows only
        // the dots. With 12 elements a level, that limits one field to 1728 innermost elements.
        if (depth >= MaxArrayDepth) {
            Append("..", m_styles.dim, ea);
            Append("]", 0, ea);
            return;
        }
        const std::uint64_t count = field.GetAccess().GetCount();
        const std::uint64_t shown = std::min(count, ArrayShown);
        for (std::uint64_t i = 0; i < shown; ++i) {
            if (i > 0)
                Append(", ", 0, ea);
            Print(field.Child(static_cast<size_t>(i)), depth + 1);
        }
        if (count >= ArrayShown) {
            Append(", ... ", 0, ea);
            Append(wxString::Format("(%llu bytes)", static_cast<unsigned long long>(field.GetSize())), m_styles.dim,
                   ea);
        }
        Append("]", 0, ea);
    }

    void PrintPointer(const zefra::StructAccess& field, const zefra::Field* definition,
                      const FieldValueStyles& styles)
    {
        const int type = definition->GetType();
        const auto* pointer = dynamic_cast<const zefra::PointerField*>(definition);
        std::uint64_t raw = 0;
        AsInteger(field.Read(), raw);
        // The element carries the target instead of the field's own address, unlike the other
        // values.
        const std::uint64_t target = field.GetTarget(m_analysis);

        // Relative addresses are written "@", 32-bit virtual addresses as a
        // plain number, the 64-bit ones and file offsets with "#"; a based
        // pointer shows its base too.
        wxString text = type <= 47 ? "@" : type >= 50 ? "#" : "";
        if (pointer && pointer->HasBase())
            text += FormatUnsigned64(m_hex, pointer->GetBase()) + " + ";
        text += FormatUnsigned64(m_hex, raw);
        // Types 46 and 47 take the rva style, 48 to 51 va and 52 to 56 offset. The prefix splits
        // elsewhere: 48 and 49 have none, while 50 and 51 share "#" with the offsets.
        unsigned markup = type <= 47 ? styles.rva : type <= 51 ? styles.va : styles.offset;
        // A zero is dimmed as a null pointer, unless the definition says that zero is an ordinary
        // value for it.
        if (raw == 0 && (!pointer || pointer->IsNullZero()))
            markup = styles.dim;
        Append(text, markup, target);

        if (pointer)
            PrintPointedString(pointer->GetTargetField().get(), target);
    }

    // The zero-terminated string of no fixed size that a pointer points to.
    void PrintPointedString(const zefra::Field* targetField, std::uint64_t target)
    {
        if (!targetField || target == NoAddress || targetField->GetSize() != 0)
            return;
        const auto mapping = m_analysis.GetMapping();
        const auto file = m_analysis.GetFile();
        if (!mapping || !file)
            return;
        const std::uint64_t offset = mapping->Ea2Off(target);
        // Offset 0 is treated like a missing one, so no string is read from the very start of the
        // file.
        if (offset == 0 || offset == NoAddress)
            return;
        std::wstring text;
        if (const auto* ascii = dynamic_cast<const zefra::StringField*>(targetField)) {
            if (!ascii->IsNulTerminated())
                return;
            // The cap keeps the cast within the values 0 to 4, whatever number the caller passed.
            text = zefra::BytesToWcharsCustom(file->ReadCStringAscii(offset, PointedStringBytes),
                                              AsciiCharset(std::min(m_charset, 4u)));
        } else if (const auto* utf8 = dynamic_cast<const zefra::U8StringField*>(targetField)) {
            if (!utf8->IsNulTerminated())
                return;
            text = file->ReadCStringUtf8(offset, PointedStringBytes).text;
        } else if (const auto* utf16 = dynamic_cast<const zefra::U16StringField*>(targetField)) {
            if (!utf16->IsNulTerminated())
                return;
            // A UTF-16 unit takes two bytes, so the limit is doubled to allow as many units as the
            // other kinds allow bytes.
            text = file->ReadCStringUtf16(offset, 2 * PointedStringBytes, utf16->GetReadFlag()).text;
        }
        // Also the way out for a target that is none of the three string kinds: text is then still
        // empty, and not even the brackets appear.
        if (text.empty())
            return;
        m_doc.AppendSpaces(4, 0);
        Append("(", 0, target);
        Append(CutAndEscape(text, m_width), m_styles.dim, target, true);
        Append(")", 0, target);
    }

    const zefra::Analysis& m_analysis;
    BmlDocument& m_doc;
    bool m_hex;
    unsigned m_charset;
    // The caller's styles, never changed after construction; Print alters only its own copy.
    FieldValueStyles m_styles;
    unsigned m_width;
};

} // namespace

void PrintFieldValue(const zefra::StructAccess& field, const zefra::Analysis& analysis, BmlDocument& document,
                     bool hexadecimal, unsigned charset, const FieldValueStyles& styles, unsigned maxWidth)
{
    // The printer lives for this one statement, so the references it holds need to last no longer
    // than the call.
    FieldPrinter(analysis, document, hexadecimal, charset, styles, maxWidth).Print(field, 0);
}
