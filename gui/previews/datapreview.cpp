/*
 * Interprets the bytes at one address in many ways at once: strings, numbers, times, a GUID, and
 * the references that lead there. Update stores the analysis and address, picks the byte order the
 * first time and calls Rebuild, which reads the radio buttons and settings and fills the grid
 * anew. An edited row goes through OnPropertyChanged to the file; the file's update event then
 * leads to RebuildAndReselect, which finds the edited row again by group and label. Rows do not
 * survive a rebuild, so what must outlast one is kept in members instead of row pointers.
 */
#include "gui/previews/datapreview.h"

#include "engine/code/components.h"
#include "engine/core/analysis.h"
#include "engine/core/field.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/data/components.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/settingsread.h"
#include "gui/previews/fieldproperty.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/propgrid/propgrid.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

namespace {

// The ids must stay consecutive, from ID_LITTLE_ENDIAN to ID_DECIMAL, because the constructor
// binds the radio buttons as one range.
enum { ID_LITTLE_ENDIAN = 1, ID_BIG_ENDIAN, ID_HEXADECIMAL, ID_DECIMAL };

// Stands for the offset when the analysis has no mapping to translate the address with.
constexpr std::uint64_t kNoOffset = ~std::uint64_t{0};

// Lengths of the zero-terminated strings at an offset, each in the unit its
// row counts (bytes, UTF-8 bytes, UTF-16 bytes).
struct StringLengths {
    std::size_t ascii = 0;
    std::size_t utf8 = 0;
    std::size_t utf16 = 0;
};

// Each reader is asked with a shorter limit until it finds a string: a
// string that ends just before a run of unreadable bytes is found so too.
StringLengths MeasureStrings(const zefra::File& file, std::uint64_t offset, bool littleEndian)
{
    std::string ascii;
    zefra::CStringResult utf8, utf16;
    // The limit falls from 256 to 2, and each reader drops out once it has found something, so the
    // longest result is kept. If one kind finds nothing, the loop runs through all 255 limits; if
    // none does, that makes 765 reads.
    for (std::size_t limit = 256; limit >= 2; --limit) {
        if (!ascii.empty() && utf8.count != 0 && utf16.count != 0)
            break;
        if (ascii.empty())
            ascii = file.ReadCStringAscii(offset, limit);
        if (utf8.count == 0)
            utf8 = file.ReadCStringUtf8(offset, limit);
        if (utf16.count == 0)
            utf16 = file.ReadCStringUtf16(offset, limit, littleEndian);
    }
    return StringLengths{ascii.size(), utf8.count, utf16.count};
}

wxString ReferenceKind(std::uint8_t kind)
{
    static const char* const names[] = {"CODE", "DATA", "SYMBOL", "STRUCTURE"};
    // A kind of 4 or more has no name in the table and gives an empty label.
    return kind < 4 ? wxString(names[kind]) : wxString();
}

// Picks between the two field types of a value at run time; both come back under the common base,
// so the rows can be built alike.
template <typename Little, typename Big>
std::shared_ptr<const zefra::Field> Ordered(bool littleEndian)
{
    if (littleEndian)
        return std::make_shared<Little>();
    return std::make_shared<Big>();
}

wxRadioButton* AddRadio(wxWindow* parent, wxSizer* row, int id, const wxString& label, long style)
{
    auto* button = new wxRadioButton(parent, id, label, wxDefaultPosition, wxDefaultSize, style,
                                     wxDefaultValidator, "radioButton");
    row->Add(button, 0, wxEXPAND | wxRIGHT, parent->FromDIP(1));
    return button;
}

} // namespace

DataPreview::DataPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    const Theme& theme = m_app->GetTheme();
    SetBackgroundColour(theme.normal.background);
    SetForegroundColour(theme.normal.foreground);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP opens a new group and the button after it joins, so byte order and number base
    // are two independent pairs.
    m_littleEndian = AddRadio(this, buttons, ID_LITTLE_ENDIAN, "Little Endian", wxRB_GROUP);
    m_bigEndian = AddRadio(this, buttons, ID_BIG_ENDIAN, "Big Endian", 0);
    buttons->AddStretchSpacer(1);
    m_hexadecimal = AddRadio(this, buttons, ID_HEXADECIMAL, "Hexadecimal", wxRB_GROUP);
    m_decimal = AddRadio(this, buttons, ID_DECIMAL, "Decimal", 0);
    m_littleEndian->SetValue(true);
    // The stored setting decides only the initial button. Afterwards Rebuild goes by the button
    // itself.
    const bool hexadecimal = ReadBool(m_app->GetCacheStore(), "GUI/ShowHexadecimalNumbers", true);
    (hexadecimal ? m_hexadecimal : m_decimal)->SetValue(true);
    sizer->Add(buttons, 0, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(2));

    m_grid = new wxPropertyGrid(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxPG_SPLITTER_AUTO_CENTER | wxPG_LIMITED_EDITING | wxBORDER_NONE, "wxPropertyGrid");
    m_grid->SetFont(m_app->GetInterfaceFont());
    ApplyColours();
    m_grid->Bind(wxEVT_SIZE, &DataPreview::OnGridSize, this);
    sizer->Add(m_grid, 1, wxEXPAND);

    // Property grid events are command events and travel up to the parent, so they can be bound on
    // the panel.
    Bind(wxEVT_PG_SELECTED, &DataPreview::OnPropertySelected, this);
    Bind(wxEVT_PG_CHANGED, &DataPreview::OnPropertyChanged, this);
    Bind(wxEVT_RADIOBUTTON, &DataPreview::OnRefresh, this, ID_LITTLE_ENDIAN, ID_DECIMAL);
    // The application outlives this window, so the destructor has to remove both of these
    // bindings; otherwise a later event would call into a destroyed preview.
    m_app->Bind(EVT_SETTINGS_CHANGED, &DataPreview::OnRefresh, this);
    m_app->Bind(EVT_FILE_UPDATED, &DataPreview::OnFileUpdated, this);
    SetSizer(sizer);
}

DataPreview::~DataPreview()
{
    m_app->Unbind(EVT_SETTINGS_CHANGED, &DataPreview::OnRefresh, this);
    m_app->Unbind(EVT_FILE_UPDATED, &DataPreview::OnFileUpdated, this);
}

void DataPreview::ApplyColours()
{
    const Theme& theme = m_app->GetTheme();
    m_grid->SetCaptionTextColour(theme.normal.foreground);
    m_grid->SetCellTextColour(theme.normal.foreground);
    m_grid->SetCellBackgroundColour(theme.normal.background);
    m_grid->SetCellDisabledTextColour(theme.dim.foreground);
    m_grid->SetCaptionBackgroundColour(theme.GetNormalBackgroundAlt());
    m_grid->SetEmptySpaceColour(theme.normal.background);
    m_grid->SetLineColour(theme.gui.border);
    m_grid->SetMarginColour(theme.gui.border);
    m_grid->SetBackgroundColour(theme.gui.background);
    m_grid->SetForegroundColour(theme.gui.foreground);
}

void DataPreview::OnGridSize(wxSizeEvent& event)
{
    // Skipped so that the grid still does its own resizing. The splitter is then set again,
    // because the grid's automatic centring moves it when the size changes.
    event.Skip();
    m_grid->SetSplitterLeft(true);
}

void DataPreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::uint64_t address)
{
    // The parameter is a copy of the handle, which is why OnRefresh and RebuildAndReselect can
    // pass m_analysis itself.
    m_analysis = std::move(analysis);
    m_address = address;
    m_fileType.reset();
    // A file of no parsed type has no 'FTYP': the bytes read little-endian.
    if (m_analysis && m_analysis->HasAnnotation(zefra::FileType::tag))
        m_fileType = m_analysis->GetAnnotation<zefra::FileType>();
    // The file type chooses the byte order only on the first update. After that the buttons stay
    // as they are, so a choice by the user survives a move to another address. SetValue sends no
    // event, so setting a button here does not come back through OnRefresh.
    if (!m_byteOrderSet) {
        const auto layout = m_fileType ? m_fileType->GetLayout() : nullptr;
        (layout && layout->IsBigEndian() ? m_bigEndian : m_littleEndian)->SetValue(true);
        m_byteOrderSet = true;
    }
    Rebuild();
}

void DataPreview::Rebuild()
{
    // Number base, charset and byte order are read once per rebuild, so that the rows of one
    // filling agree with each other.
    m_hex = m_hexadecimal->GetValue();
    m_charset = int(ReadLong(m_app->GetConfigStore(), "GUI/Charset", 1));
    m_little = m_littleEndian->GetValue();
    // The rows go before the field objects they were built on.
    m_grid->Clear();
    m_fields.clear();
    // Without an analysis or a file the grid is left empty.
    if (!m_analysis || !m_analysis->GetFile())
        return;
    const auto mapping = m_analysis->GetMapping();
    const std::uint64_t offset = mapping ? mapping->Ea2Offset(m_address) : kNoOffset;
    // A failure halfway keeps the rows added so far: if the references throw, the field rows are
    // still there. The error goes to the status bar.
    try {
        AddFieldRows(offset);
        AddReferenceRows();
    } catch (const std::exception& e) {
        wxLogStatus("Error while populating fields: %s", wxString::FromUTF8(e.what()));
    }
}

void DataPreview::AddRow(wxPGProperty* group, const wxString& label, std::shared_ptr<const zefra::Field> field,
                         std::uint64_t offset, bool readOnly)
{
    // The copy has to be stored before the next statement moves the handle away; the other way
    // round m_fields would hold null.
    m_fields.push_back(field);
    // The analysis' own file, which the workspace writes to; the layout's
    // file is the same object while the analysis is current.
    const zefra::FieldAccess access(m_analysis->GetFile(), std::move(field), offset, 0, std::string());
    m_grid->AppendIn(group, CreateFieldProperty(access, label, readOnly, m_hex, m_charset));
}

void DataPreview::AddFieldRows(std::uint64_t offset)
{
    using namespace zefra;
    const bool le = m_little;
    // UTF-16 needs the byte order twice: in the type constant here and in the flag given to the
    // field.
    const int u16Type = le ? FIELD_UTF16_STRING : FIELD_UTF16_STRING_BE;
    // String fields are created with a fixed length, so the strings are measured before their rows
    // are made.
    const StringLengths lengths = MeasureStrings(*m_analysis->GetFile(), offset, le);

    wxPGProperty* strings = m_grid->Append(new wxPropertyCategory("Strings", "Strings"));
    AddRow(strings, "Ascii character", std::make_shared<StringField>(FIELD_STRING, "", 1, false), offset, true);
    AddRow(strings, "UTF16-le character", std::make_shared<U16StringField>(u16Type, "", 1, false, le), offset, true);
    AddRow(strings, "Ascii string", std::make_shared<StringField>(FIELD_STRING, "", lengths.ascii, false), offset,
           true);
    AddRow(strings, "Utf8 string", std::make_shared<U8StringField>(FIELD_UTF8_STRING, "", lengths.utf8, false),
           offset, true);
    // The length was measured in bytes while the field counts 16-bit units: 12 bytes make 6 units.
    AddRow(strings, "Utf16 string", std::make_shared<U16StringField>(u16Type, "", lengths.utf16 / 2, false, le),
           offset, true);

    wxPGProperty* numbers = m_grid->Append(new wxPropertyCategory("Numbers", "Numbers"));
    // Single bytes have no byte order and need one type each; the wider numbers pick theirs
    // through Ordered.
    const std::pair<const char*, std::shared_ptr<const Field>> numberRows[] = {
        {"Unsigned byte", std::make_shared<U8Field>()},
        {"Signed byte", std::make_shared<S8Field>()},
        {"Unsigned short", Ordered<U16Field, U16FieldBE>(le)},
        {"Signed short", Ordered<S16Field, S16FieldBE>(le)},
        {"Unsigned int", Ordered<U32Field, U32FieldBE>(le)},
        {"Signed int", Ordered<S32Field, S32FieldBE>(le)},
        {"Unsigned long long", Ordered<U64Field, U64FieldBE>(le)},
        {"Signed long long", Ordered<S64Field, S64FieldBE>(le)},
        {"Float", Ordered<FloatField, FloatFieldBE>(le)},
        {"Double", Ordered<DoubleField, DoubleFieldBE>(le)},
    };
    for (const auto& [label, field] : numberRows)
        AddRow(numbers, label, field, offset, false);

    wxPGProperty* times = m_grid->Append(new wxPropertyCategory("Time", "Time"));
    AddRow(times, "Unix timestamp", Ordered<UnixTimeField, UnixTimeFieldBE>(le), offset, false);
    // Unlike the Unix timestamp above, this row and the next take no byte order, so the endian
    // buttons do not change their type.
    AddRow(times, "Windows FileTime", std::make_shared<FileTimeField>(), offset, false);
    AddRow(times, "DOS DateTime", std::make_shared<DosDateTimeField>(), offset, false);

    wxPGProperty* misc = m_grid->Append(new wxPropertyCategory("Misc", "Misc"));
    AddRow(misc, "GUID", std::make_shared<GUIDField>(le), offset, false);
}

void DataPreview::AddReferenceRows()
{
    const auto xrefs = m_analysis->GetOrCreate<zefra::CrossReference>();
    // No references means no heading either.
    const zefra::References* references = xrefs->FindContaining(m_address);
    if (!references)
        return;
    wxPGProperty* group = m_grid->Append(new wxPropertyCategory("Incoming references", "xrefs"));
    unsigned counter = 0;
    for (const zefra::Reference& reference : references->GetList()) {
        // Labels repeat when several references are of one kind, so the names are numbered
        // instead: "xref.0", "xref.1" and so on.
        auto* row = new wxStringProperty(ReferenceKind(reference.kind), wxString::Format("xref.%u", counter++),
                                         FormatAddress(reference.address, m_analysis, true));
        row->ChangeFlag(wxPG_PROP_READONLY, true);
        // The grid takes ownership of the client object. It is what OnPropertySelected looks for
        // to follow the reference.
        row->SetClientObject(new AddressClientData(reference.address));
        m_grid->AppendIn(group, row);
    }
}

void DataPreview::OnRefresh(wxCommandEvent& event)
{
    // Skipped so that the application's other listeners to the same event are reached as well.
    event.Skip();
    // A hidden preview does no work here.
    if (IsShown() && m_analysis)
        Update(m_analysis, m_address);
}

void DataPreview::OnPropertySelected(wxPropertyGridEvent& event)
{
    wxPGProperty* row = event.GetProperty();
    // Goes on only for a row with client data that is still the grid's selection.
    if (!row || !row->GetClientObject() || m_grid->GetSelection() != row || !IsShown())
        return;
    // Client data comes in more than one type. Field rows can carry an IntervalClientData, for
    // which this cast gives null, so that selecting them does not navigate.
    const auto* address = dynamic_cast<const AddressClientData*>(row->GetClientObject());
    ProjectPanel* current = m_app->GetWindow() ? m_app->GetWindow()->GetCurrentProject() : nullptr;
    if (address && current)
        current->ViewAs(address->GetAddress(), 22, true, true);
}

void DataPreview::OnPropertyChanged(wxPropertyGridEvent& event)
{
    wxPGProperty* row = event.GetProperty();
    if (!row)
        return;
    // Noted before the write, as group name and label. The row itself is destroyed by the next
    // Clear(), and RebuildAndReselect needs something to find its successor by.
    m_edited = std::make_pair(row->GetParent() ? row->GetParent()->GetName() : wxString(), row->GetLabel());
    const auto* data = dynamic_cast<const IntervalClientData*>(row->GetClientObject());
    if (!data || !IsShown())
        return;
    // A copy, which stays usable for the message below whatever happens to the row during the
    // write.
    const zefra::FieldAccess access = data->GetAccess();
    bool written = false;
    try {
        const std::optional<zefra::FieldValue> value = FieldValueFromProperty(row);
        if (!value) {
            // Refused (and told): the row shows the file's value again.
            CallAfter(&DataPreview::RebuildAndReselect);
            return;
        }
        // After a successful write this method refreshes nothing; that is left to OnFileUpdated.
        written = WriteFieldValue(m_app, m_analysis, access, *value);
    } catch (const std::exception& e) {
        wxLogStatus("Error while populating fields: %s", wxString::FromUTF8(e.what()));
    }
    // An exception above also arrives here with the flag still false, so it is reported in the
    // status bar and in the message box.
    if (!written) {
        wxMessageBox(wxString::Format("could not write field %s", wxString::FromUTF8(access.GetName())), "Message",
                     wxOK | wxCENTRE);
        // The grid cannot drop its rows while it reports one of them.
        CallAfter(&DataPreview::RebuildAndReselect);
    }
}

void DataPreview::OnFileUpdated(AnalysisEvent& event)
{
    event.Skip();
    // The event comes through the application for whichever analysis changed, so the id tells
    // whether it concerns the one shown here.
    if (!m_analysis || event.GetId() != m_analysis->GetId())
        return;
    RebuildAndReselect();
}

void DataPreview::RebuildAndReselect()
{
    if (!IsShown() || !m_analysis)
        return;
    Update(m_analysis, m_address);
    if (!m_edited)
        return;
    // The groups are named as labelled (the references' group is "xrefs").
    if (wxPGProperty* group = m_grid->GetPropertyByName(m_edited->first)) {
        // Labels are looked up only within the edited row's own group, and the first that matches
        // is taken.
        for (unsigned i = 0; i < group->GetChildCount(); ++i) {
            if (group->Item(i)->GetLabel() == m_edited->second) {
                m_grid->SelectProperty(group->Item(i), true);
                break;
            }
        }
    }
    // Forgotten after one use, whether or not the row was found, so that a later update of the
    // file does not pull the selection back to an old edit.
    m_edited.reset();
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool DataPreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::Constant*>(&note) || dynamic_cast<const zefra::String*>(&note);
}

void DataPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                              const std::shared_ptr<zefra::Annotation>&, const zefra::Note&,
                              std::uint64_t address)
{
    // Only the place counts: the bytes are read afresh from the file, and the note serves solely
    // to choose this preview.
    Update(analysis, address);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built during static initialisation; Accepts then decides for which notes the preview is offered.
const PreviewRegistration<DataPreview> kRegistration({
    .order = 40,
    .caption = "Data",
    .accepts = &DataPreview::Accepts,
});

} // namespace
