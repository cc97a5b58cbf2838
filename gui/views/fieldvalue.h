// The value of one field of a parsed structure as styled text: numbers in
// the chosen base, names of enumerated values, strings cut to a width,
// dates, flag sets, arrays, and pointers with the strings they point to.
// The structure view draws its field lines with it; the workspace's copy
// command and the set-type dialog write into bare documents of their own.
#pragma once

#include <cstdint>

class BmlDocument;
namespace zefra {
class Analysis;
class StructAccess;
}

/// Markup ids of a document that a field value is drawn in. Markup 0 (the
/// document's default look) carries the punctuation.
struct FieldValueStyles
{
    unsigned va = 0;      ///< virtual-address pointers
    unsigned rva = 0;     ///< relative-address pointers
    unsigned offset = 0;  ///< file-offset pointers
    unsigned number = 0;  ///< numbers
    unsigned string = 0;  ///< strings, flag names
    unsigned other = 0;   ///< names of values, dates, GUIDs
    unsigned dim = 0;     ///< raw numbers beside a name or a date, null pointers
};

/// Appends the value of `field` at the pen of `document` (GUI thread, or any
/// thread for a document of its own). Numbers are hexadecimal with a "0x"
/// prefix when `hexadecimal` is set, else decimal; `charset` is the
/// "GUI/Charset" number used for single-byte strings that pointers point to;
/// strings are cut to `maxWidth` characters. Every element carries as data
/// the field's start address (for a pointer, its target address, all ones
/// when it has none); raw numbers inside dates and flag masks carry 0.
/// A value that cannot be read (a field past the end of the file) shows as
/// "<Error>: " and the reason; nothing throws.
void PrintFieldValue(const zefra::StructAccess& field, const zefra::Analysis& analysis, BmlDocument& document,
                     bool hexadecimal, unsigned charset, const FieldValueStyles& styles, unsigned maxWidth);
