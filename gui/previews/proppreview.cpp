/*
 * Shows a structure of the analysed file as a tree of property rows, lets the user edit the
 * values, and keeps the rows in step with the cursor. View clears the grid and builds the tree
 * through AddFieldProperties, which calls itself for the children of bit fields, structures and
 * arrays. It leaves the selection to the next idle event, where SelectCursorRows finds the rows
 * that hold the selected bytes. Edits are written to the file and may come back as an update
 * event, which either rebuilds the tree or is skipped once. Rows refer to definitions held in
 * m_madeFields, so the grid must be emptied before that list.
 */
#include "gui/previews/proppreview.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/file.h"
#include "engine/core/filetype.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structaccess.h"
#include "engine/core/structure.h"
#include "engine/data/components.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/settingsread.h"
#include "gui/previews/fieldproperty.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/theme.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/sizer.h>

#include <exception>
#include <stdexcept>

namespace {

using zefra::kNoAddress;

// Aggregates show at most this many children around the cursor.
constexpr std::size_t WindowSize = 64;

const char* const PopulateError = "Error while populating fields: %s";

// Runs `work`; an engine failure lands on the status line instead of
// unwinding into the toolkit's event loop.
template <class Work>
void Guarded(Work&& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        // The rows added before the failure stay in the grid, so a broken structure is shown as
        // far as it could be read.
        wxLogStatus(PopulateError, wxString::FromUTF8(e.what()));
    }
}

IntervalClientData* ClientOf(const wxPGProperty* row)
{
    // Rows without interval data, such as the truncation rows, give null, and so does a null row;
    // callers use that to pass them over.
    return row ? dynamic_cast<IntervalClientData*>(row->GetClientObject()) : nullptr;
}

bool Holds(std::pair<std::uint64_t, std::uint64_t> interval, std::uint64_t offset)
{
    // The end is exclusive: 0x100 to 0x104 holds 0x103 but not 0x104, and an empty interval holds
    // nothing.
    return offset >= interval.first && offset < interval.second;
}

// Index of the first child whose bytes hold `cursor`, or -1. Array elements
// follow each other, so their index is computed; structure members may lie
// anywhere and are searched.
long FirstChildHolding(const zefra::FieldAccess& access, std::size_t count, std::uint64_t cursor)
{
    if (auto* array = dynamic_cast<const zefra::ArrayField*>(access.GetField())) {
        const std::uint64_t size = array->GetElementField()->GetSize();
        // Guards the division below against elements of no size, and the subtraction against a
        // cursor before the array.
        if (size == 0 || cursor < access.GetOffset())
            return -1;
        // With elements of 4 bytes from 0x100, the cursor 0x10A gives 10 / 4 = 2, the element from
        // 0x108 to 0x10C. The element's real interval is still checked before the index is
        // returned.
        const std::uint64_t index = (cursor - access.GetOffset()) / size;
        return index < count && Holds(access[index].GetFileInterval(), cursor) ? static_cast<long>(index) : -1;
    }
    for (std::size_t i = 0; i < count; ++i)
        if (Holds(access[i].GetFileInterval(), cursor))
            return static_cast<long>(i);
    return -1;
}

wxString MaskText(unsigned bit)
{
    // Bit 5 gives 0x20. From bit 32 on, shifting a 32-bit one would be undefined, so the mask is
    // written as a power instead, such as 2^32.
    return bit <= 31 ? wxString::Format("0x%x", 1u << bit) : wxString::Format("2^%d", int(bit));
}

} // namespace

// Sets up the grid with the theme's colours and connects the events. Handlers bound to the
// application outlast the window unless removed, which is the destructor's task.
PropPreview::PropPreview(wxWindow* parent, DisasmApp* app)
    : Preview(parent, app)
{
    const Theme& theme = m_app->GetTheme();
    m_grid = new wxPropertyGrid(
        this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
        long(wxBORDER_NONE) | wxPG_LIMITED_EDITING | wxPG_SPLITTER_AUTO_CENTER | wxPG_BOLD_MODIFIED, "wxPropertyGrid");
    m_grid->SetExtraStyle(wxPG_EX_HELP_AS_TOOLTIPS);
    m_grid->SetFont(m_app->GetFont());
    // Turns off horizontal scrolling but keeps the grid's own vertical step, which has to be read
    // first because both are set together.
    int stepX = 0, stepY = 0;
    m_grid->GetScrollPixelsPerUnit(&stepX, &stepY);
    m_grid->SetScrollRate(0, stepY);
    m_grid->SetCaptionTextColour(theme.GetNormalForeground());
    m_grid->SetCellTextColour(theme.GetNormalForeground());
    m_grid->SetForegroundColour(theme.GetNormalForeground());
    m_grid->SetCellBackgroundColour(theme.GetNormalBackground());
    m_grid->SetBackgroundColour(theme.GetNormalBackground());
    m_grid->SetCaptionBackgroundColour(theme.GetNormalBackgroundAlt());
    m_grid->SetCellDisabledTextColour(theme.GetDimForeground());
    m_grid->SetEmptySpaceColour(theme.gui.background);
    m_grid->SetLineColour(theme.gui.border);
    m_grid->SetMarginColour(theme.gui.border);
    m_grid->SetSelectionBackgroundColour(theme.GetSelectedBackground());
    m_grid->SetSelectionTextColour(theme.GetSelectedForeground());
    SetBackgroundColour(theme.gui.background);
    SetForegroundColour(theme.gui.foreground);

    m_charset = int(ReadLong(m_app->GetConfigStore(), "GUI/Charset", 1));
    m_grid->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // Lets the grid do its own resizing too; the columns are then fitted to the new width.
        event.Skip();
        m_grid->FitColumns();
    });
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_grid, 1, wxEXPAND);
    SetSizer(sizer);

    // Hovering a row does nothing, and the event goes no further.
    Bind(wxEVT_PG_HIGHLIGHTED, [](wxPropertyGridEvent&) {});
    Bind(wxEVT_PG_DOUBLE_CLICK, &PropPreview::OnPropertyDoubleClick, this);
    Bind(wxEVT_PG_RIGHT_CLICK, &PropPreview::OnPropertyRightClick, this);
    Bind(wxEVT_PG_CHANGED, &PropPreview::OnPropertyChanged, this);
    Bind(wxEVT_IDLE, &PropPreview::OnIdle, this);
    m_app->Bind(EVT_FILE_UPDATED, &PropPreview::OnFileUpdated, this);
    m_app->Bind(EVT_SETTINGS_CHANGED, &PropPreview::OnSettingsChanged, this);
}

PropPreview::~PropPreview()
{
    // The application would otherwise call these methods on a destroyed preview.
    m_app->Unbind(EVT_FILE_UPDATED, &PropPreview::OnFileUpdated, this);
    m_app->Unbind(EVT_SETTINGS_CHANGED, &PropPreview::OnSettingsChanged, this);
    // Rows refer to the made definitions: they go first.
    m_grid->Clear();
    m_madeFields.clear();
}

// Replaces the tree with the one for the given structure and remembers all that Rebuild needs to
// make it again. Without an analysis, or for an address with no place in the file, it returns
// early and the old rows stay.
void PropPreview::View(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Annotation> annotation,
                       const zefra::StructAccess& structure, std::uint64_t address, bool focus)
{
    m_focus = focus;
    if (!analysis)
        return;
    const auto mapping = analysis->GetMapping();
    const std::uint64_t offset = mapping->Ea2Offset(address);
    if (offset == kNoAddress)
        return;

    // Holds back painting until the new tree is complete, so the half-built grid does not flicker.
    Freeze();
    m_grid->Clear();
    m_madeFields.clear();
    m_analysis = analysis;
    // Becomes null when the annotation is of another kind; MatchInterval then uses a bit's own
    // bytes instead of looking up its bit field.
    m_structures = std::dynamic_pointer_cast<zefra::FileStructure>(annotation);
    // A file without a type (no 'FTYP') still shows its structures; pointer
    // targets are then placed on the analysed file itself.
    m_fileType = analysis->HasAnnotation(zefra::MakeTag("FTYP")) ? analysis->GetAnnotation<zefra::FileType>() : nullptr;
    m_address = address;

    // The cursor decides which part of a long array is shown. It is the start of the last
    // selection, or the element's own offset when nothing is selected.
    std::uint64_t cursor = offset;
    const zefra::SelectedRange selection = analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    if (!selection.IsEmpty())
        cursor = mapping->Ea2Offset(selection.GetStart());

    const wxString label(structure.GetName());
    Guarded([&] { AddFieldProperties(structure.GetAccess(), nullptr, label, false, cursor); });

    Layout();
    // The refresh hands the kept structure back in: copy before replacing.
    auto shown = std::make_unique<zefra::StructAccess>(structure);
    m_shown = std::move(shown);
    // The matching rows are selected on the next idle event, after the grid has its new rows and
    // layout.
    m_syncPending = 1;
    Thaw();
}

// ---------------------------------------------------------------------------
// The tree

void PropPreview::AddFieldProperties(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                                     bool readOnly, std::uint64_t cursor)
{
    // Property names must be unique in a grid while labels may repeat, so a counter shared by all
    // previews numbers them.
    static unsigned aggregates = 0;
    const wxString name = wxString::Format("aggregate%u", ++aggregates);
    const zefra::Field* field = access.GetField();
    if (!field)
        throw std::runtime_error("unknown field type");
    const zefra::Address address = m_analysis->GetMapping()->Offset2Ea(access.GetOffset());

    wxPGProperty* row = nullptr;
    // Bit fields, structures and arrays become categories with their children below; every other
    // type becomes a single row.
    switch (field->GetType()) {
    case zefra::FIELD_BITS:
        row = AddBitField(access, parent, label, name, readOnly, cursor);
        break;
    case zefra::FIELD_STRUCTURE:
    case zefra::FIELD_ARRAY:
        row = AddAggregate(access, parent, label, name, readOnly, cursor);
        break;
    default:
        row = AddScalar(access, parent, label, readOnly);
        break;
    }
    // Runs after the children are added, because the colours are applied recursively: an anomaly
    // on a whole structure colours the rows inside it too.
    MarkAnomalies(row, *field, address);
    // The target goes to the same parent as the pointer, so it appears as the next row and not as
    // a child.
    AddPointerTarget(access, parent, cursor);
}

wxPGProperty* PropPreview::Append(wxPGProperty* parent, wxPGProperty* row)
{
    // A null parent means the top level of the grid.
    return parent ? m_grid->AppendIn(parent, row) : m_grid->Append(row);
}

wxPGProperty* PropPreview::AddBitField(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                                       const wxString& name, bool readOnly, std::uint64_t cursor)
{
    wxPGProperty* category = Append(parent, new wxPropertyCategory(label, name));
    const std::uint64_t bits = access.GetField()->GetSize() * 8;
    // The loop below indexes one child per bit, so a field with any other number of children is
    // refused; Guarded reports the exception on the status line.
    if (access.GetCount() != bits)
        throw std::runtime_error("incomplete bit field");
    // Counts down from the highest bit. The test comes before the decrement, so the unsigned
    // counter passes through 0 without wrapping: 16 bits run from 15 to 0.
    for (std::uint64_t n = bits; n-- > 0;) {
        const zefra::FieldAccess bit = access[n];
        // Bits without a definition or with the placeholder name get no row.
        if (!bit.GetField() || bit.GetField()->GetName() == "<null>")
            continue;
        // The mask is padded to ten characters, the length of 0x80000000, so that the names of
        // bits 0 to 31 line up.
        const wxString rowLabel = wxString::Format("%10s %s", MaskText(unsigned(n)), wxString::FromUTF8(bit.GetName()));
        AddFieldProperties(bit, category, rowLabel, readOnly, cursor);
    }
    return category;
}

// Adds a category and its children, at most WindowSize of them. Rows at either end tell how many
// children were left out.
wxPGProperty* PropPreview::AddAggregate(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                                        const wxString& name, bool readOnly, std::uint64_t cursor)
{
    wxPGProperty* category = Append(parent, new wxPropertyCategory(label, name));
    const auto* structure = dynamic_cast<const zefra::Structure*>(access.GetField());
    const bool isStructure = access.GetField()->GetType() == zefra::FIELD_STRUCTURE;
    const std::size_t count = access.GetCount();
    std::size_t start = 0, end = count;
    // A long aggregate is always cut, also when the cursor lies outside it.
    if (count > WindowSize) {
        // For 1000 elements and the cursor in number 500, start is 468 and end 532, with 468
        // hidden on each side. With the cursor in number 990 the window is 958 to 1000, shorter
        // than 64 and with nothing hidden after it.
        const long under = Holds(access.GetFileInterval(), cursor) ? FirstChildHolding(access, count, cursor) : -1;
        // For the first 33 children, and for -1 when no child holds the cursor, the window stays
        // at the beginning.
        if (under > long(WindowSize / 2))
            start = std::size_t(under) - WindowSize / 2;
        end = std::min(start + WindowSize, count);
    }
    if (start > 0)
        AddTruncation(category, name + ".pre", start, isStructure);
    for (std::size_t i = start; i < end; ++i) {
        const zefra::FieldAccess child = access[i];
        wxString childLabel;
        // Array elements are labelled by their real index, not their place in the window, so the
        // label stays right after a cut. Structure members take the name from the definition, or
        // the child's own name if the definition has no such member.
        if (!isStructure)
            childLabel = wxString::Format("%s[%zu]", label, i);
        else if (structure && i < structure->GetMembers().size())
            childLabel = wxString::FromUTF8(structure->GetMembers()[i].name);
        else
            childLabel = wxString::FromUTF8(child.GetName());
        AddFieldProperties(child, category, childLabel, readOnly, cursor);
    }
    if (end < count)
        AddTruncation(category, name + ".post", count - end, isStructure);
    // A nested array starts closed to keep the tree short, while one shown at the top level stays
    // open.
    if (!isStructure && parent)
        m_grid->Collapse(category);
    return category;
}

void PropPreview::AddTruncation(wxPGProperty* category, const wxString& name, std::size_t hidden, bool structure)
{
    // Gives, for example, "468 entries" for an array. The row carries no interval data, so it
    // takes no part in the cursor match and cannot be written to the file.
    const wxString value = wxString::Format(structure ? "%zu fields" : "%zu entries", hidden);
    wxPGProperty* row = m_grid->AppendIn(category, new wxStringProperty("Truncated", name, value));
    m_grid->SetPropertyReadOnly(row, true);
    row->SetTextColour(m_grid->GetCellDisabledTextColour(), wxPG_RECURSE);
}

wxPGProperty* PropPreview::AddScalar(const zefra::FieldAccess& access, wxPGProperty* parent, const wxString& label,
                                     bool readOnly)
{
    // Read anew for each row, so a rebuild after a change of settings picks up the new number
    // format.
    const bool hexadecimal = ReadBool(m_app->GetCacheStore(), "GUI/ShowHexadecimalNumbers", true);
    wxPGProperty* row = CreateFieldProperty(access, label, readOnly, hexadecimal, m_charset);
    if (!row)
        throw std::runtime_error("unknown field type");
    Append(parent, row);
    if (dynamic_cast<const zefra::UnspecifiedField*>(access.GetField()))
        row->SetTextColour(m_grid->GetCellDisabledTextColour(), wxPG_RECURSE);
    return row;
}

// Colours a row that an anomaly covers exactly, and adds the anomaly to its
// tooltip. An anomaly of the same size that starts elsewhere is not this
// field's: it must start at the field too.
void PropPreview::MarkAnomalies(wxPGProperty* row, const zefra::Field& field, std::uint64_t address)
{
    // Checks for the annotation first, because GetOrCreate below would add an empty one to a file
    // that has no anomalies.
    if (!row || address == kNoAddress || !m_analysis->HasAnnotation(zefra::MakeTag("ANOM")))
        return;
    const auto anomalies = m_analysis->GetOrCreate<zefra::Anomalies>();
    const std::uint64_t size = field.GetSize();
    // An end that wraps past the top of the address range is replaced by kNoAddress, so the search
    // limit does not land before the start.
    const zefra::Address last = address + size < address ? kNoAddress : address + size;
    // The first entry that holds or follows the field's end. An anomaly that reaches it is longer
    // than the field and could not match anyway, so the loop may stop there.
    const auto limit = anomalies->FindContainingOrAfter(last);
    const Theme& theme = m_app->GetTheme();
    for (auto it = anomalies->FindContainingOrAfter(address); it != limit && it != anomalies->GetIndex().end(); ++it) {
        const auto* instance = dynamic_cast<const zefra::AnomalyInstance*>(it->second);
        if (!instance || instance->GetStart() != address || instance->GetSize() != size)
            continue;
        const unsigned colour = unsigned(instance->GetCategory());
        row->SetBackgroundColour(theme.GetPaletteBackground(colour), wxPG_RECURSE);
        row->SetTextColour(theme.GetPaletteForeground(colour), wxPG_RECURSE);
        const auto& record = instance->GetRecord();
        // The text is added to the existing tooltip, so several anomalies on one field are all
        // listed; the colours are those of the last one. An instance without a record leaves the
        // name and description empty.
        row->SetHelpString(wxString::Format("%s (/!\\ %s: %s)", row->GetHelpString(),
                                            record ? wxString(record->name) : wxString(),
                                            record ? wxString(record->description) : wxString()));
    }
}

// The string a pointer leads to, as a read-only row right after it.
void PropPreview::AddPointerTarget(const zefra::FieldAccess& access, wxPGProperty* parent, std::uint64_t cursor)
{
    const auto* pointer = dynamic_cast<const zefra::PointerField*>(access.GetField());
    if (!pointer || !pointer->GetTargetField())
        return;
    // The pointer's value is an address and must be turned into a file offset; a target that has
    // no bytes in the file gets no row.
    const std::uint64_t offset = m_analysis->GetMapping()->Ea2Offset(access.GetTarget(*m_analysis));
    if (offset == kNoAddress)
        return;
    const auto target = StringTarget(pointer->GetTargetField(), offset);
    if (!target)
        return;
    const auto file = m_analysis->GetFile();
    const auto layout = m_fileType ? m_fileType->GetLayout() : nullptr;
    const zefra::FieldAccess at = layout && layout->GetFile() ? zefra::FieldAccess(*layout, target, offset, 0, "")
                                                              : zefra::FieldAccess(file, target, offset, 0, "");
    const std::uint64_t size = target->GetSize();
    // The size is subtracted from the file's size instead of added to the offset, so a large
    // offset cannot wrap past the check. Empty strings get no row. The target is a string and not
    // a pointer, so the recursion stops after this one level.
    if (size != 0 && file && size <= file->GetSize() && offset <= file->GetSize() - size)
        AddFieldProperties(at, parent, "\\-->", true, cursor);
}

// The definition of the string at `offset`: a zero-terminated string of no
// fixed size gets one of the length found there. Null for other targets.
std::shared_ptr<const zefra::Field> PropPreview::StringTarget(const std::shared_ptr<const zefra::Field>& target,
                                                              std::uint64_t offset)
{
    const auto file = m_analysis->GetFile();
    std::shared_ptr<const zefra::Field> made;
    if (auto* ascii = dynamic_cast<const zefra::StringField*>(target.get())) {
        // A string with a fixed size or without a terminator already has a usable definition and
        // is returned as it is.
        if (ascii->GetSize() != 0 || !ascii->IsNulTerminated() || !file)
            return target;
        // The search for the terminator is limited to 256, so a pointer into other data cannot
        // produce an endless row.
        const std::string text = file->ReadCStringAscii(offset, 256);
        made = std::make_shared<zefra::StringField>(zefra::FIELD_STRING, "", text.size(), true);
    } else if (auto* utf8 = dynamic_cast<const zefra::U8StringField*>(target.get())) {
        if (utf8->GetSize() != 0 || !utf8->IsNulTerminated() || !file)
            return target;
        const auto text = file->ReadCStringUtf8(offset, 256);
        made = std::make_shared<zefra::U8StringField>(zefra::FIELD_UTF8_STRING, "", text.count, true);
    } else if (auto* utf16 = dynamic_cast<const zefra::U16StringField*>(target.get())) {
        if (utf16->GetSize() != 0 || !utf16->IsNulTerminated() || !file)
            return target;
        const auto text = file->ReadCStringUtf16(offset, 512, utf16->GetReadFlag());
        // The count is halved to give the length in 16-bit units. The type and byte order follow
        // the original definition, so the row reads the text as it was measured.
        made = std::make_shared<zefra::U16StringField>(
            utf16->GetReadFlag() ? zefra::FIELD_UTF16_STRING : zefra::FIELD_UTF16_STRING_BE, "",
            std::uint32_t(text.count / 2), true, utf16->IsLittleEndian());
    } else {
        return nullptr;
    }
    // Keeps the new definition alive as long as the rows that refer to it; View empties the list
    // after clearing the grid.
    m_madeFields.push_back(made);
    return made;
}

// ---------------------------------------------------------------------------
// Refresh and the selection that follows the cursor

void PropPreview::Rebuild()
{
    if (!m_analysis || !m_shown)
        return;
    // Passes no focus, so a refresh caused elsewhere does not take the keyboard from the window in
    // use.
    Guarded([&] { View(m_analysis, m_structures, *m_shown, m_address, false); });
    // Cancels the selection that View has just requested, so a refresh does not move the grid to
    // the cursor.
    m_syncPending = 0;
}

void PropPreview::OnFileUpdated(AnalysisEvent& event)
{
    event.Skip();
    // Only a change of the shown file concerns the rows, and only it may use
    // up the skip left by this preview's own write.
    if (!IsShown() || !m_shown || !m_analysis || event.GetId() != m_analysis->GetId())
        return;
    if (m_skipNextFileUpdate) {
        // The skip serves for one update. This preview's own edit is already visible in its row,
        // and a rebuild would needlessly discard the user's place in the grid.
        m_skipNextFileUpdate = false;
        return;
    }
    Rebuild();
}

void PropPreview::OnSettingsChanged(wxCommandEvent& event)
{
    event.Skip();
    if (IsShown() && m_shown)
        Rebuild();
}

void PropPreview::OnIdle(wxIdleEvent&)
{
    if (!m_syncPending)
        return;
    // Cleared before the work, so a failure is reported once and not again at every idle event.
    m_syncPending = 0;
    Guarded([&] { SelectCursorRows(); });
}

// The bytes a row answers for: a bit of a bit field answers for the whole
// bit field.
std::pair<std::uint64_t, std::uint64_t> PropPreview::MatchInterval(const zefra::FieldAccess& access) const
{
    if (access.GetField()->GetType() == zefra::FIELD_BIT && m_structures) {
        const zefra::Address address = m_analysis->GetMapping()->Offset2Ea(access.GetOffset());
        if (address != kNoAddress) {
            const auto chain = m_structures->FullAccess(address);
            // The last entry of the chain stands for the bit and the one before it for the bit
            // field around it. A chain of one has no such entry, and the bit's own interval is
            // used.
            if (chain.size() > 1)
                return chain[chain.size() - 2].GetAccess().GetFileInterval();
        }
    }
    return access.GetFileInterval();
}

// Selects the row for the selected bytes. Several rows can hold them, such as the bits of one bit
// field; the first is scrolled into view and the last is selected.
void PropPreview::SelectCursorRows()
{
    if (!m_analysis)
        return;
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    if (selection.IsEmpty()) {
        // With nothing selected the grid goes back to the top and its own selection is left alone.
        m_grid->Scroll(wxDefaultCoord, 0);
        return;
    }
    const auto [first, last] =
        m_analysis->GetMapping()->ConvertToPhysicalInterval(selection.GetStart(), selection.GetEnd());
    if (first == kNoAddress || last == kNoAddress)
        return;
    std::vector<wxPGProperty*> matches;
    // Visits rows inside collapsed categories as well. Categories themselves are passed over, so a
    // match is a row with a value.
    for (auto it = m_grid->GetIterator(wxPG_ITERATE_ALL); !it.AtEnd(); ++it) {
        wxPGProperty* row = *it;
        const IntervalClientData* data = row->IsCategory() ? nullptr : ClientOf(row);
        if (!data)
            continue;
        const auto [start, end] = MatchInterval(data->GetAccess());
        // The row must hold the whole selection: 0x100 to 0x104 matches 0x101 to 0x103 but not
        // 0x102 to 0x106.
        if (start <= first && last <= end) {
            wxLogStatus("%llx-%zu", static_cast<unsigned long long>(data->GetAccess().GetOffset()),
                        static_cast<std::size_t>(data->GetAccess().GetSize()));
            matches.push_back(row);
        }
    }
    if (matches.empty())
        return;
    m_grid->EnsureVisible(matches.front());
    // The innermost match may sit in a collapsed array below the first one.
    for (wxPGProperty* row : {matches.front(), matches.back()})
        for (wxPGProperty* p = row; p && p != m_grid->GetRoot(); p = p->GetParent())
            m_grid->Expand(p);
    m_skipNextDoubleClick = true;
    // The focus flag comes from View's caller and decides whether the grid also takes the
    // keyboard.
    m_grid->SelectProperty(matches.back(), m_focus);
}

// ---------------------------------------------------------------------------
// What the user does in the grid

void PropPreview::OnPropertyChanged(wxPropertyGridEvent& event)
{
    wxPGProperty* row = event.GetProperty();
    const IntervalClientData* data = ClientOf(row);
    // Rows without interval data have no bytes to write.
    if (!data || !IsShown())
        return;
    Guarded([&] {
        const zefra::FieldAccess access = data->GetAccess();
        // Text that yields no value for the field writes nothing to the file.
        const auto value = FieldValueFromProperty(row);
        if (!value)
            return;
        if (WriteFieldValue(m_app, m_analysis, access, *value)) {
            // The row shows the new value already; a pointer's edit is rebuilt so
            // that the row after it shows the new target.
            if (!dynamic_cast<const zefra::PointerField*>(access.GetField()))
                m_skipNextFileUpdate = true;
            return;
        }
        wxMessageBox(wxString::Format("could not write field %s", wxString::FromUTF8(access.GetName())), "Message",
                     wxOK | wxCENTRE);
        // The row shows the stored value again, once the grid has finished
        // reporting the change (it cannot drop the row it reports). A skip
        // pending for an earlier write stays for that write's update.
        CallAfter([this] { Rebuild(); });
    });
}

// Selects the field's bytes in the analysis and takes the project to them.
void PropPreview::OnPropertyDoubleClick(wxPropertyGridEvent& event)
{
    if (!IsShown())
        return;
    if (m_skipNextDoubleClick) {
        m_skipNextDoubleClick = false;
        return;
    }
    wxPGProperty* row = event.GetProperty();
    const IntervalClientData* data = ClientOf(row);
    if (!data || !m_grid->IsPropertySelected(row))
        return;
    Guarded([&] {
        const auto [start, end] = data->GetAccess().GetFileInterval();
        const auto mapping = m_analysis->GetMapping();
        const zefra::Address from = mapping->Offset2Ea(start);
        // The last byte is mapped instead of the end, since the end may lie just outside a mapped
        // range. For 0x200 to 0x204 it maps 0x203 and adds one afterwards. An empty field has no
        // last byte and is ignored.
        const zefra::Address to = end > start ? mapping->Offset2Ea(end - 1) : kNoAddress;
        if (from == kNoAddress || to == kNoAddress)
            return;
        m_analysis->Select(zefra::SelectedRange(from, to + 1));
        MainFrame* window = m_app->GetWindow();
        ProjectPanel* project = window ? window->FindProject(m_analysis->GetId()) : nullptr;
        if (!project)
            return;
        // The view is changed only when the current one is not a FileView, and before GotoAddress,
        // so the jump happens in the new view.
        if (!dynamic_cast<FileView*>(project->GetCurrentView()))
            project->SwitchView(3, true, true);
        project->GotoAddress(from);
    });
}

void PropPreview::OnPropertyRightClick(wxPropertyGridEvent& event)
{
    const IntervalClientData* data = ClientOf(event.GetProperty());
    MainFrame* window = m_app->GetWindow();
    ProjectPanel* project = window ? window->GetCurrentProject() : nullptr;
    // Without interval data, a current project or a visible preview there is nothing to build a
    // menu from.
    if (!data || !project || !IsShown())
        return;
    Guarded([&] {
        const zefra::FieldAccess& access = data->GetAccess();
        const auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
        const zefra::Address address = m_analysis->GetMapping()->Offset2Ea(access.GetFileInterval().first);
        const zefra::StructAccess* element = structures->FindContaining(address);
        std::unique_ptr<wxMenu> menu;
        // A named field inside a known structure gets the structure menu, built for the field
        // itself and not the whole element. Anything else gets the plain menu for its address.
        if (element && !access.GetName().empty()) {
            const zefra::StructAccess field(access, address,
                                            dynamic_cast<const zefra::Structure*>(element->GetField()));
            menu = project->CreateContextMenu(structures, &field, address, true);
        } else {
            menu = project->CreateAddressMenu(address, true, 0);
        }
        // PopupMenu returns after the menu is closed, so the pointer can own it until then. The
        // mouse position is in screen coordinates and has to be converted for this window.
        if (menu)
            PopupMenu(menu.get(), ScreenToClient(wxGetMousePosition()));
    });
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool PropPreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::StructAccess*>(&note) != nullptr;
}

void PropPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                              const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                              std::uint64_t address)
{
    const auto* structure = dynamic_cast<const zefra::StructAccess*>(&note);
    if (!structure)
        return;
    // Elements handed over by the pane are shown without taking the focus.
    View(analysis, annotation, *structure, address, false);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed before main runs, so the kind is known without any call from the pane. The order
// must differ from that of every other kind, since a second entry with the same number is not
// stored.
const PreviewRegistration<PropPreview> kRegistration({
    .order = 20,
    .caption = "Structure",
    .accepts = &PropPreview::Accepts,
});

} // namespace
