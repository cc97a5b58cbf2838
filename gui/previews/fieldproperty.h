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

/// Ties a grid row to its field; the row owns it.
class IntervalClientData : public wxClientData
{
public:
    explicit IntervalClientData(zefra::FieldAccess access) : m_access(std::move(access)) {}
    const zefra::FieldAccess& GetAccess() const { return m_access; }

private:
    zefra::FieldAccess m_access;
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
bool WriteFieldValue(DisasmApp* app, const std::shared_ptr<zefra::Analysis>& analysis,
                     const zefra::FieldAccess& access, const zefra::FieldValue& value);
