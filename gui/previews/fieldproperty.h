// One engine field as one row of a property grid, and back: the rows of the
// typed-data and structure previews are made here, and an edited row's value
// goes back into the file from here.
#pragma once

#include "engine/core/field.h"

#include <wx/clntdata.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <optional>

class DisasmApp;
class wxPGProperty;
namespace zefra {
class Analysis;
}

/// Ties a grid row to its field; the row owns it. Text rows also remember
/// the character set their bytes were shown in and whether the text was cut
/// for display: a cut text is never written back.
class IntervalClientData : public wxClientData
{
public:
    explicit IntervalClientData(zefra::FieldAccess access, int charset = 1, bool cut = false)
        : m_access(std::move(access))
        , m_charset(charset)
        , m_cut(cut)
    {
    }
    const zefra::FieldAccess& GetAccess() const { return m_access; }
    int GetCharset() const { return m_charset; }
    bool IsCut() const { return m_cut; }

private:
    zefra::FieldAccess m_access;
    int m_charset;
    bool m_cut;
};

/// The row that shows and edits the field. A value that cannot be read gives
/// the read-only row "<Error>: <reason>" without client data. Throws
/// std::runtime_error "unknown field type" for kinds without a row.
/// `hexadecimal`: "GUI/ShowHexadecimalNumbers"; `charset`: an AsciiCharset
/// number ("GUI/Charset").
wxPGProperty* CreateFieldProperty(const zefra::FieldAccess& access, const wxString& label, bool readOnly,
                                  bool hexadecimal, int charset);

/// The engine value of an edited row, or nothing when the edit is refused
/// (the refusal has shown its own message, except for an enumeration with no
/// item chosen).
std::optional<zefra::FieldValue> FieldValueFromProperty(wxPGProperty* property);

/// Writes `value` into the field as one undoable edit of the workspace that
/// shows `analysis` (the analysis then runs again). False, with nothing
/// written, when the field cannot hold the value or no workspace shows the
/// analysis; the caller tells the user.
bool WriteFieldValue(DisasmApp* app, const std::shared_ptr<zefra::Analysis>& analysis, const zefra::FieldAccess& access,
                     const zefra::FieldValue& value);
