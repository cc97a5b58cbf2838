/*
 * Shows a file as a page of text in two columns, addresses on the left and structure headers,
 * named fields or raw characters on the right. Each move (key, wheel, scroll bar) works out a new
 * top address and hands it to GoTo, while Print lays the page out from such an address. Print also
 * has a dry mode that runs the same layout without writing text, which LineUp, PageUp and
 * UpdateScrollRange use to measure a page before it is shown. Both modes overwrite m_shownEnd and
 * m_pageEnd, so code that needs the values of the visible page must save them or print again.
 * Styles, m_columns and m_rows have to be set before a page is laid out, and the element handlers
 * recognise what was clicked by comparing markup ids with those in m_styles.
 */
#include "gui/views/textview.h"

#include "gui/toolkit/idleturn.h"
#include "gui/views/byteedit.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/structure.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/previewpane.h"
#include "gui/app/settingsread.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/fieldvalue.h"
#include "gui/views/datapopupcall.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <algorithm>
#include <limits>

namespace {

using zefra::Address;
using zefra::kNoAddress;
using namespace dataview;

// Tells the preview pane in which role an address is shown when a pointer value is hovered.
constexpr zefra::Tag XrefTag = zefra::MakeTag("XREF");

// Marks bytes and names outside a nested element. Being larger than any index into m_pageHits, it
// fails the range test in OnGroupClick, which then uses the enclosing group's hit.
constexpr std::uint64_t NoHit = ~std::uint64_t(0);
/// The element value of texts that stand for no byte (field values,
/// comment lines): far below every address, so that no selection meets it.
constexpr std::int64_t NoElementValue = std::numeric_limits<std::int64_t>::min() / 2;
/// Safety bound of the line-by-line searches: a page never needs more
/// steps than this, whatever the structures claim.
constexpr unsigned MaxSearchSteps = 4096;

// Relies on the order of the field type enumerators: a new type placed between the two bounds
// counts as a pointer here and changes which array elements get lines of their own.
bool IsPointerType(int type)
{
    return type >= zefra::FIELD_POINTER_RVA32 && type <= zefra::FIELD_POINTER_OFFSET16;
}

/// Moves reported by the layout when the mapping or the structures do not
/// agree with themselves; the move goes on with what it has.
void ReportInconsistency(const char* where, const char* what)
{
    // Goes to the debug log only, so the callers must pick a fallback themselves, such as offset 0
    // in LineUp.
    wxLogDebug("gui/views/textview %s: %s", where, what);
}

} // namespace

wxBEGIN_EVENT_TABLE(TextView, FileView)
    EVT_CHAR(TextView::OnChar)
    EVT_SCROLL(TextView::OnScroll)
    EVT_SIZE(TextView::OnSize)
    EVT_MOUSEWHEEL(TextView::OnMouseWheel)
    EVT_IDLE(TextView::OnIdle)
wxEND_EVENT_TABLE()

TextView::TextView(ViewHost* workspace, wxWindow* parent, bool inMainWindow)
    : DataView(workspace, parent, VIEW_STRUCTURE, inMainWindow)
{
    // The fonts come from the hub, and the empty style is a placeholder: LoadStyles below sets the
    // real looks before a page is drawn.
    const wxFont& font = m_hub->GetFont(false);
    const wxFont& bold = m_hub->GetFont(true);
    const MarkupStyle none;
    m_address = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, true);
    // Only the main window's views type over bytes.
    m_text = new BinaryMarkupEditor(this, bml::SelectionRun | bml::ForwardKeys, none, none, none, none, font, bold, 0,
                                    !inMainWindow);

    // The text column has a sizer of its own inside the outer one and takes the spare width; the
    // address column and the scroll strip keep their natural width.
    m_inner = new wxBoxSizer(wxHORIZONTAL);
    m_inner->Add(m_text, 1, wxEXPAND);
    auto* outer = new wxBoxSizer(wxHORIZONTAL);
    outer->Add(m_address, 0, wxEXPAND | wxRIGHT, FromDIP(12));
    outer->Add(m_inner, 1, wxEXPAND);
    outer->Add(m_scroll, 0, wxEXPAND);

    // A made-up theme event lets the constructor share the handler that runs on later theme
    // changes. Its Skip call has no effect here, since the event was not sent through a handler
    // chain.
    wxCommandEvent styles(EVT_THEME_CHANGED);
    LoadStyles(styles);
    ReadSettings();
    ApplyStripSettings();
    SetSizer(outer);

    // These bindings need both editors to exist. The handlers read the event's value as an address
    // and its data as a hit index or a target address, depending on the markup id.
    BindColumns({m_address, m_text});
    m_text->Bind(EVT_BML_ELEMENT_EDIT, &TextView::OnElementEdit, this);
    m_text->Bind(EVT_BML_ELEMENT_HOVER, &TextView::OnElementHover, this);
    m_text->Bind(EVT_BML_ELEMENT_DWELL, &TextView::OnElementDwell, this);
    m_text->Bind(EVT_BML_LINK, &TextView::OnLink, this);
    m_text->Bind(EVT_BML_GROUP_CLICK, &TextView::OnGroupClick, this);
    m_text->Bind(EVT_BML_SELECTION, &TextView::OnSelection, this);
    m_text->Bind(EVT_BML_GROUP_ENTER, &TextView::OnGroupHover, this);
    m_text->Bind(EVT_BML_GROUP_LEAVE, &TextView::OnGroupHover, this);
    FinishConstruction(m_address);
}

void TextView::SetFocus()
{
    // Passes the focus on to the text column, which is where selecting and typing over bytes take
    // place.
    m_text->SetFocus();
}

// ---------------------------------------------------------------------------
// Settings and looks

void TextView::ReadSettings()
{
    ReadCommonSettings();
    // The lower bound of 1 keeps m_columns from becoming zero, as it is a divisor and a step size
    // elsewhere. The two limits are not compared with each other: Relayout applies the minimum
    // last, so a maximum of 64 with a minimum of 128 gives 128 columns.
    m_maxColumns = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/MaxStructColumns", 192), 1, 4096));
    m_minColumns = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/MinStructColumns", 16), 1, 4096));
    m_showXrefOnHover = ReadSettingBool("GUI/Data/ShowXrefOnHover", true);
}

void TextView::LoadSettings(wxCommandEvent& event)
{
    // Redraws whatever Relayout returns, because a changed setting can alter the text of a page
    // without altering its number of rows or columns.
    event.Skip();
    ReadSettings();
    ApplyStripSettings();
    m_scroll->Layout();
    Relayout();
    GoTo(m_currentOffset);
}

void TextView::LoadStyles(wxCommandEvent& event)
{
    // Registers each look with the editors and keeps the returned ids in m_styles. IsFieldName,
    // IsPointerValue and IsPlainValue compare those ids with an event's markup, so a new kind of
    // element needs an id here and, where it should react, an entry in the matching test.
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.GetNormalForeground());
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());

    const MarkupStyle T;
    const wxColour none = wxNullColour;
    const ThemeLooks looks = MakeThemeLooks(theme);
    m_text->SetDefaultStyle(looks.normal);
    // Headers' bullets and punctuation are drawn in the default look.
    UseThemeTextColour(*m_text, theme);
    m_text->SetCursorStyle(looks.label);
    m_text->SetSelectionStyles(looks.selection, looks.excluded);

    using namespace bml;
    Styles& s = m_styles;
    // Two common sets of abilities: raw bytes can be typed over and selected, while field values
    // act as links that react to hovering. A value is therefore changed through its bytes and not
    // by typing on it.
    const std::uint8_t raw = Editable | Selectable | ContextMenu;
    const std::uint8_t value = Link | Hover | ContextMenu;
    LoadAddressStyles(*m_address, theme, s.address, s.bookmark);
    s.normal = m_text->AddMarkup(T, T, raw, "normal");
    const MarkupStyle dim(theme.GetDimForeground(), none, none);
    s.comment = m_text->AddMarkup(dim, dim, Link | ContextMenu, "comment");
    s.padding = m_text->AddMarkup(dim, T, bml::NoValue, "padding");
    // Builds the two looks of an address: the plain one without a border, and a second with a
    // lighter background and a border.
    const auto pointer = [&](const ColourStyle& colours) {
        return std::make_pair(MarkupStyle(colours.foreground, colours.background, none),
                              MarkupStyle(colours.foreground, Lighter(colours.background), colours.border));
    };
    const auto va = pointer(theme.va), rva = pointer(theme.rva), offset = pointer(theme.offset);
    // The three kinds of pointer keep separate ids for their colours, but the handlers treat them
    // alike through IsPointerValue.
    s.va = m_text->AddMarkup(va.first, va.second, value, "struct-va");
    s.rva = m_text->AddMarkup(rva.first, rva.second, value, "struct-rva");
    s.offset = m_text->AddMarkup(offset.first, offset.second, value, "struct-offset");
    s.string = m_text->AddMarkup(MarkupStyle(theme.GetStringFieldColour(), none, none), T, value, "struct-string");
    // Numbers get no Hover flag, unlike the other values: they still take clicks and the context
    // menu.
    s.number = m_text->AddMarkup(MarkupStyle(theme.GetNumberFieldColour(), none, none), T, Link | ContextMenu,
                                 "struct-number");
    s.other = m_text->AddMarkup(MarkupStyle(theme.GetOtherFieldColour(), none, none), T, value, "struct-other");
    const MarkupStyle bytes(theme.GetNormalForeground(), theme.GetDimBackground(), none);
    s.bytes = m_text->AddMarkup(bytes, T, raw, "struct-bytes");
    const MarkupStyle dimmed(theme.GetDimForeground(), theme.GetDimBackground(), none);
    s.zero = m_text->AddMarkup(dimmed, T, raw, "zero");
    s.nascii = m_text->AddMarkup(dimmed, T, raw, "nascii");
    // Names also take right clicks: their menu is the field's.
    const std::uint8_t name = Link | Hover | Selectable | ContextMenu;
    s.field = m_text->AddMarkup(T, T, name, "field");
    // Field names inside a nested annotation take that annotation's colour. The index comes from
    // StyleIndex in OpenAnnotations, which has to stay below 16 to fit this table and the two
    // filled next.
    for (unsigned i = 0; i < 16; ++i) {
        const MarkupStyle look(theme.GetPaletteForeground(i), theme.GetPaletteBackground(i), none);
        s.fieldCat[i] = m_text->AddMarkup(look, look, name, wxString::Format("field%u", i));
    }
    for (unsigned i = 0; i < 16; ++i) {
        const wxColour fg = theme.GetPaletteForeground(i), bg = theme.GetPaletteBackground(i),
                       border = theme.GetPaletteBorder(i);
        s.cat[i] = AddGroupMarkup(*m_text, fg, bg, border, wxString::Format("cat%u", i));
        s.sub[i] = AddNestedMarkup(*m_text, fg, bg, Hover | Editable | Selectable | ContextMenu,
                                   wxString::Format("sub%u", i));
    }
    // Four header colours, reused in turn by depth: PrintHeaders takes the depth modulo 4, so the
    // fifth level has the colour of the first.
    for (unsigned i = 0; i < 4; ++i) {
        const MarkupStyle header(theme.GetStructureHeaderColour(i), none, none);
        s.header[i] = m_text->AddMarkup(header, T, bml::NoValue, wxString::Format("struct-header-%u", i));
    }
    // The bound is inclusive, so the three tables need MaxDangerLevel + 1 entries. OpenAnnotations
    // treats level 0 as not dangerous and uses the category looks for it.
    for (unsigned j = 0; j <= MaxDangerLevel; ++j) {
        const wxColour fg = Opaque(theme.GetLevelForeground(std::uint8_t(j)));
        const wxColour bg = Opaque(theme.GetLevelBackground(std::uint8_t(j)));
        s.danger[j] = AddGroupMarkup(*m_text, fg, bg, fg, wxString::Format("danger%u", j));
        s.subdanger[j] = AddNestedMarkup(*m_text, fg, bg, Hover | Editable | Selectable | ContextMenu,
                                         wxString::Format("subdanger%u", j));
        const MarkupStyle field(fg, bg, none);
        s.fielddanger[j] = m_text->AddMarkup(field, field, name, wxString::Format("fielddanger%u", j));
    }
    Refresh();
}

std::vector<HighlightOption> TextView::GetHighlightOptions(bool comparison) const
{
    // Adds the dimming choice to the common highlight options. PageState reads it as OptionDim,
    // and PrintRawByte then draws control and high bytes in the dim look.
    const Theme& theme = m_hub->GetTheme();
    return MakeHighlightOptions(comparison, HighlightOption("Dim non-ascii", L"\u2591",
                                                            MarkupStyle(theme.GetDimForeground(),
                                                                        theme.GetDimBackground(), wxNullColour),
                                                            false));
}

// ---------------------------------------------------------------------------
// The line model

std::vector<zefra::StructAccess> TextView::GetStructureChain(std::uint64_t address) const
{
    // Gives the structures around an address from the outermost to the innermost; the last entry
    // is the field whose line shows the address. It is trimmed so that one entry stands for what
    // the page shows as one field, and drawing, line moves and menus share it so that they agree
    // on field borders. Empty when there is no structure information.
    std::vector<zefra::StructAccess> chain;
    if (auto structures = m_analysis->GetOrCreate<zefra::FileStructure>())
        chain = structures->FullAccess(address);
    // With fewer than two entries there is no parent to look at, and the index below would wrap
    // around.
    if (chain.size() < 2)
        return chain;
    // Only the direct parent decides, so at most one entry is removed.
    const zefra::Field* parent = chain[chain.size() - 2].GetField();
    if (!parent)
        return chain;
    if (parent->GetType() == zefra::FIELD_BITS) {
        // One flag: the line shows the whole flags field.
        chain.pop_back();
    } else if (parent->GetType() == zefra::FIELD_ARRAY) {
        // Elements get lines of their own only in small arrays of
        // structures, pointers or named values.
        const auto* array = static_cast<const zefra::ArrayField*>(parent);
        // A missing element type counts as not worth a line, so the array itself becomes the
        // field. An array of 256 structures keeps a line per element, while one of 257 is shown as
        // characters, since IsMultiLine is true for arrays.
        const zefra::Field* element = array->GetElementField().get();
        const bool keep = element &&
                          (element->GetType() == zefra::FIELD_STRUCTURE || IsPointerType(element->GetType()) ||
                           element->HasNamedValues()) &&
                          array->GetElementCount() <= 256;
        if (!keep)
            chain.pop_back();
    }
    return chain;
}

bool TextView::IsMultiLine(const zefra::StructAccess& access) const
{
    // True for a field shown as rows of characters after its name and not as one value. Arrays and
    // raw data qualify at any size, strings only when longer than a line: at 64 columns a string
    // of 64 bytes stays a value and one of 65 does not. The answer depends on m_columns and can
    // change when the window is resized.
    const zefra::Field* field = access.GetField();
    if (!field)
        return false;
    const int type = field->GetType();
    if (type == zefra::FIELD_ARRAY || type == zefra::FIELD_RAW)
        return true;
    // Another test on enumerator order: the string types must stay next to each other between
    // these two.
    return type >= zefra::FIELD_STRING && type <= zefra::FIELD_UTF16_STRING_BE && access.GetSize() > m_columns;
}

std::uint64_t TextView::LimitTop(std::uint64_t address) const
{
    // Keeps a move from going past the last useful top, without pulling back a page that already
    // lies beyond it. With m_lastTop at 0x1000, a wish for 0x2000 gives 0x1000 from a page at
    // 0x800, but 0x1080 from a page already at 0x1080.
    if (m_lastTopSet)
        address = std::min(address, std::max(m_lastTop, m_currentOffset));
    return std::min<std::uint64_t>(address, m_mapping->GetEnd());
}

std::uint64_t TextView::ScrollBy(std::int64_t delta, bool dry, std::uint64_t from)
{
    // Moves by a number of file bytes, so address ranges without file content do not count as
    // distance. A dry call leaves the page where it is but lays out the target, which updates
    // m_shownEnd; PageUp depends on that. The result is the top really reached, which may differ
    // from the one asked for.
    if (!m_mapping || FileSize() == 0)
        return m_currentOffset;
    const Address start = from == kNoAddress ? m_currentOffset : from;
    Address a = AddressFileBytesAway(start, delta);
    if (a == kNoAddress)
        return dry ? start : m_currentOffset;
    a = LimitTop(a);
    if (dry)
        return Print(a, true);
    GoTo(a);
    return m_currentOffset;
}

std::uint64_t TextView::LineUp(bool dry, std::uint64_t from)
{
    // Finds the line above `from` (or above the current top) by asking which structure holds the
    // byte before it, then goes back by that field's size or by a line of raw bytes. A start of 0
    // is returned at once, so `start - 1` below cannot wrap.
    if (!m_mapping)
        return m_currentOffset;
    const Address start = from == kNoAddress ? m_currentOffset : from;
    if (start == 0)
        return 0;
    std::uint64_t fcur = m_mapping->Ea2OffPrev(start);
    if (fcur == kNoAddress) {
        ReportInconsistency("LineUp", "fcur != invalid_offset");
        fcur = 0;
    }
    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    const auto& elements = structures->GetElements();
    // The elements are ordered by start address, so the entry before this bound is the last
    // structure that begins at or before the previous byte. None at all means raw bytes above,
    // hence a full line of them.
    auto it = elements.upper_bound(start - 1);
    if (it == elements.begin())
        return ScrollBy(-std::int64_t(m_columns), dry, from);
    --it;
    const zefra::StructAccess& structure = it->second;
    const Address end = structure.GetStart() + structure.GetSize();
    // The last byte before the start, or the structure's own last byte when the structure ended
    // earlier and raw bytes lie in between.
    const Address probe = start - 1 < end - 1 ? start - 1 : end - 1;
    const std::vector<zefra::StructAccess> chain = GetStructureChain(probe);
    if (chain.empty())
        return dry ? Print(start, true) : m_currentOffset;
    const zefra::StructAccess& field = chain.back();
    // A whole line of bytes is the default for raw bytes and multi-line fields.
    std::uint64_t step = m_columns;
    // A one-line field directly above is passed as a whole: with a 4-byte field at 0x10 and the
    // start at 0x14, the step is 4. For a multi-line field the cut below matters: 8 bytes into it
    // the step is 8 and not a full line, so the move stops at the line that carries the name.
    if (start - 1 < end && !IsMultiLine(field))
        step = std::max<std::uint64_t>(field.GetSize(), 1);
    // Land on the field's first byte when it is closer than a step.
    if (field.GetOffset() < fcur)
        step = std::min(step, fcur - field.GetOffset());
    // Must fit a signed value, because it is negated for ScrollBy.
    step = std::min<std::uint64_t>(step, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    return ScrollBy(-std::int64_t(step), dry, from);
}

std::uint64_t TextView::LineDown(bool dry, std::uint64_t from)
{
    // The counterpart of LineUp: it goes from a top to the next line start, given by the field at
    // the top or by the distance to the next structure. At or beyond m_lastTop nothing moves, and
    // a dry call there does no layout, so m_shownEnd keeps its old value.
    if (!m_mapping)
        return m_currentOffset;
    const Address top = from == kNoAddress ? m_currentOffset : from;
    if (m_lastTopSet && top >= m_lastTop)
        return dry ? top : m_currentOffset;
    const std::uint64_t fcur = m_mapping->Ea2Off(top);
    if (fcur == kNoAddress)
        ReportInconsistency("LineDown", "fcur != invalid_offset");
    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    const zefra::StructAccess* structure = structures->FindContainingOrNext(top);
    std::uint64_t step = m_columns;
    if (structure && fcur != kNoAddress) {
        // Raw bytes end where a structure begins, as PrintRawByte breaks the line there too. A
        // structure 10 bytes ahead makes the step 10, even at 64 columns.
        if (top < structure->GetStart()) {
            if (structure->GetOffset() > fcur)
                step = std::min<std::uint64_t>(m_columns, structure->GetOffset() - fcur);
        } else {
            const std::vector<zefra::StructAccess> chain = GetStructureChain(top);
            if (chain.empty()) {
                ReportInconsistency("LineDown", "!access.empty()");
            } else {
                const zefra::StructAccess& field = chain.back();
                std::uint64_t length = field.GetSize();
                // The first line of a multi-line field shares its width with the name and so holds
                // fewer bytes than the lines after it. The step has to match what
                // PrintStructureLines lays out there.
                if (IsMultiLine(field))
                    length = top == field.GetStart() ? FirstLineBytes() : m_columns;
                // Cuts the last, shorter line: with 10 bytes left in the field and 64 columns, the
                // step is 10. It also handles a top in the middle of a one-line field.
                const std::uint64_t fieldEnd = field.GetOffset() + field.GetSize();
                step = fieldEnd > fcur ? std::min(length, fieldEnd - fcur) : length;
            }
        }
    }
    // At least 1, so that a field of size zero cannot hold the view in place.
    step = std::clamp<std::uint64_t>(step, 1, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    return ScrollBy(std::int64_t(step), dry, from);
}

void TextView::PageUp()
{
    // Looks for the top whose page ends where the old one began. Line heights depend on headers
    // and comments, so this cannot be computed from sizes: a starting candidate is chosen by what
    // lies above, then moved up a line at a time while dry layouts report through m_shownEnd how
    // far its page reaches.
    if (!m_mapping || m_currentOffset == 0)
        return;
    const Address oldTop = m_currentOffset;
    const std::uint64_t page = std::uint64_t(m_rows) * m_columns;
    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    const auto& elements = structures->GetElements();
    // The old top is not 0 here, so the subtraction is sound. An iterator at the beginning means
    // that no structure starts above the page.
    auto it = elements.upper_bound(oldTop - 1);
    Address candidate;
    if (it == elements.begin()) {
        // With raw bytes alone above, a full page of them is a good first guess. This call really
        // moves the view, which is why the old top was stored first.
        candidate = ScrollBy(-std::int64_t(page), false);
    } else {
        --it;
        const zefra::StructAccess& structure = it->second;
        const Address end = structure.GetStart() + structure.GetSize();
        if (oldTop < end) {
            // Inside a structure the search starts at the old top itself. The dry layout is needed
            // for its side effect: it sets m_shownEnd to that page's end, which the loop below
            // tests.
            candidate = oldTop;
            // The page as it stands is the last one computed.
            Print(oldTop, true);
        } else {
            std::uint64_t fcur = m_mapping->Ea2Off(oldTop);
            std::uint64_t fend = m_mapping->Ea2Off(end);
            if (fcur == kNoAddress) {
                ReportInconsistency("PageUp", "fcur != invalid_offset");
                fcur = 0;
            }
            if (fend == kNoAddress) {
                ReportInconsistency("PageUp", "end != invalid_offset");
                fend = 0;
            }
            // Crosses the raw bytes after the structure in one jump, but not beyond the
            // structure's end, where line sizes stop being regular. With 40 rows of 64 columns a
            // page is 2560 bytes; if the structure ended 500 bytes above, the jump is 500.
            const std::uint64_t back = std::min(page, fcur > fend ? fcur - fend : 0);
            candidate = ScrollBy(-std::int64_t(back), true);
        }
    }
    // Up while the page still reaches beyond the old top: then the old top
    // is the line just below the page.
    for (unsigned steps = 0; m_shownEnd > oldTop && steps < MaxSearchSteps; ++steps) {
        // One call does two things: it returns the next higher line and, through its dry layout,
        // updates m_shownEnd for the loop's test. A result that is not higher means there is
        // nothing left above, or no progress.
        const Address next = LineUp(true, candidate);
        if (next >= candidate)
            break;
        candidate = next;
    }
    // When no higher candidate was found, a plain line up is still tried so that the key has an
    // effect where it can.
    if (candidate < oldTop)
        GoTo(candidate);
    else
        LineUp(false);
}

void TextView::UpdateScrollRange()
{
    // The strip counts in file bytes. The last top is worked out anew as well, because it depends
    // on the mapping and on the page size; Relayout therefore calls this after storing the new
    // rows and columns.
    m_scroll->SetRange(FileSize());
    m_lastTop = 0;
    m_lastTopSet = false;
    if (!m_mapping)
        return;
    const Address end = m_mapping->GetEnd();
    m_lastTopSet = true;
    if (end == 0)
        return;
    // Set before LineUp runs, since LineUp ends in LimitTop, which reads m_lastTop. Left at 0, it
    // would hold the result down to the current top.
    m_lastTop = end - 1;
    if (m_rows >= 2) {
        // The dry layout inside LineUp overwrites m_shownEnd, which still describes the visible
        // page and is needed for Page Down, so it is put back afterwards.
        const std::uint64_t shownEnd = m_shownEnd;
        m_lastTop = LineUp(true, end - 1);
        m_shownEnd = shownEnd;
    }
}

// ---------------------------------------------------------------------------
// Drawing a page

void TextView::PrintField(const zefra::StructAccess& access)
{
    // Draws the value to the right of the name. The last argument is the room for it: the cells
    // left beside the name column, or a fixed 16 on narrow pages, where the subtraction would
    // leave too little.
    const Styles& s = m_styles;
    const FieldValueStyles styles{s.va, s.rva, s.offset, s.number, s.string, s.other, s.padding};
    PrintFieldValue(access, *m_analysis, *m_text, m_hexNumbers, unsigned(m_charset), styles,
                    m_columns < 64 ? 16u : m_columns - NameCells);
}

struct TextView::PageState
{
    // Holds what one layout needs, built afresh by each Print. The members are initialised in the
    // order they are declared, so `file` has to stay ahead of `fileSize`. The layer cursors start
    // on the view's layers, which BeginPage must have filled for a drawn page. Regions and glyphs
    // are references and must outlive the layout.
    PageState(TextView& view, std::uint64_t top, std::uint64_t offset, bool dry)
        : dry(dry)
        , file(view.m_analysis->GetFile())
        , fileSize(file ? file->GetSize() : 0)
        , regions(view.MappedRegions())
        , structures(view.m_analysis->GetOrCreate<zefra::FileStructure>())
        , marks(view.FindPageMarks(top, !dry))
        , groups(view.m_categoryLayer)
        , nested(view.m_subCategoryLayer)
        , anchor(dry ? kNoAddress : view.SelectionAnchor())
        , dim(!view.m_fastRender && view.IsHighlightEnabled(OptionDim))
        , danger(view.IsHighlightEnabled(OptionDanger))
        , glyphs(GetCharsetGlyphs(unsigned(view.m_charset)))
        , O(offset)
        , S(top)
        , D(view.m_mapping->Ea2Va(top))
        , textStyle(view.m_styles.normal)
        , nameStyle(view.m_styles.field)
    {
        // Skips the regions whose file bytes end at or before the top: a region at offset 0x400
        // with 0x200 bytes is passed when the page starts at 0x600. This needs regions ordered by
        // file offset.
        while (r < regions.size() && regions[r]->GetOffset() + regions[r]->GetFileSize() <= O)
            ++r;
    }

    // What the page is laid out from.
    const bool dry;
    // Held by shared pointer so that the file and the structures stay alive until the layout is
    // done.
    const std::shared_ptr<zefra::File> file;
    const std::uint64_t fileSize;
    const std::vector<const zefra::Region*>& regions;
    const std::shared_ptr<zefra::FileStructure> structures;
    PageMarks marks;
    LayerCursor groups, nested;
    const std::uint64_t anchor;
    const bool dim, danger;
    const std::vector<wxString>& glyphs;

    // Where it stands: the region, the file offset, address and virtual
    // address of the next unit, the line and its column.
    std::size_t r = 0;
    // The three positions name the same byte and must move together, as Advance and
    // EnterNextRegion see to.
    std::uint64_t O;
    Address S, D;
    unsigned column = 0, lines = 0;
    /// The looks of raw bytes and field names inside the open nested element.
    std::uint8_t textStyle, nameStyle;
    // Index in m_pageHits of the open nested element, stored with each byte and name drawn inside
    // it so that a click can find the annotation again.
    std::uint64_t hitIndex = NoHit;
    /// The end of a multi-line field being shown as characters.
    Address multiEnd = 0;
    /// The structure holding the address, or the next one.
    const zefra::StructAccess* structure = nullptr;
    // Text for the address column, made at the start of a line and written once the extent of that
    // line is known.
    wxString addressText;
};

std::uint64_t TextView::PageTop(std::uint64_t requested, std::uint64_t& offset) const
{
    // Turns a requested address into one that has a file byte, by going to a file offset and back,
    // and returns that offset too. The request is first cut to the last mapped address. kNoAddress
    // means there is nothing to lay out, for instance with an empty file, and `offset` is then not
    // to be used.
    if (!m_mapping)
        return kNoAddress;
    const Address end = m_mapping->GetEnd();
    const std::uint64_t fileSize = FileSize();
    if (end == 0 || requested == kNoAddress || fileSize == 0)
        return kNoAddress;
    offset = m_mapping->Ea2OffPrev(std::min<Address>(requested, end - 1));
    if (offset == kNoAddress || offset >= fileSize)
        return kNoAddress;
    return m_mapping->Off2Ea(offset);
}

void TextView::BeginPage(std::uint64_t top)
{
    // The annotations of the page's bytes: a dry layout tells where the page
    // ends, since a field line may cover any number of bytes.
    Print(top, true);
    // At least one byte, so that the range handed on is not empty even if the dry layout stopped
    // at once.
    const Address pageEnd = std::max(m_pageEnd, top + 1);
    CollectPageAnnotations(top, std::min<Address>(pageEnd, m_mapping->GetEnd()), m_categoryLayer,
                           m_subCategoryLayer);
    // Clearing comes after the dry layout, which writes no text. The hits go with the old text, as
    // the new groups use indexes into this list starting again from 0.
    m_address->Clear(true);
    m_text->Clear(true);
    m_pageHits.clear();
}

// Lays out a page from the requested address and returns the top really used, or the current one
// when there is nothing to lay out. The dry mode must take the same decisions as the drawing mode,
// or line moves and page ends would no longer match the screen; the steps differ only in whether
// they write text. A drawn page runs a dry one first through BeginPage, which does not recurse
// further.
std::uint64_t TextView::Print(std::uint64_t requested, bool dry)
{
    std::uint64_t offset = 0;
    const Address top = PageTop(requested, offset);
    if (top == kNoAddress)
        return m_currentOffset;
    if (!dry)
        BeginPage(top);
    // The merged set is kept along with the page, so that a later context menu looks up elements
    // in the set the page was made with.
    EnsureMergedAnnotations();
    m_pageMerged = m_merged;
    m_shownEnd = top;

    PageState page(*this, top, offset, dry);
    // Runs until m_rows + 2 lines are finished, a little more than fits, so that a partly visible
    // last line has content: 40 rows give up to 42 lines. Advance leaves the extra lines out of
    // m_shownEnd.
    while (page.r < page.regions.size() && page.O < page.fileSize && page.lines <= m_rows + 1) {
        page.marks.SkipTo(page.S);
        // 1. The lines of a user comment, before the byte it comments.
        if (page.marks.CommentAt(page.S)) {
            // The address does not move here; PrintComment steps its own cursor on, which is what
            // keeps this loop from repeating.
            PrintComment(page);
            continue;
        }
        // 2. The next region once this one's file bytes are done: it starts a
        // line of its own.
        const zefra::Region& region = *page.regions[page.r];
        if (page.O >= region.GetOffset() + region.GetFileSize()) {
            // Moves the region index and all three positions on through its reference parameters;
            // false means that no further region can be shown.
            if (!EnterNextRegion(page.regions, page.r, page.O, page.S, page.D))
                break;
            if (page.column > 0)
                NewLine(page);
            continue;
        }
        // Taken at the line's first byte, because the position will have moved by the time later
        // bytes are added.
        if (page.column == 0 && !dry)
            page.addressText = FormatAddress(page.O, page.D, region, page.anchor);
        // The structure is looked up again only after the address passes its end, which saves a
        // search for each raw byte. It may lie ahead of the address, so the next line tests
        // whether it has begun.
        if (!page.structure || page.S >= page.structure->GetStart() + page.structure->GetSize())
            page.structure = page.structures->FindContainingOrNext(page.S);
        const bool inStructure = page.structure && page.structure->GetStart() <= page.S;

        // 3. Structure lines, else 4. one raw byte.
        const Unit unit = inStructure && page.S >= page.multiEnd ? PrintStructureLines(page) : PrintRawByte(page);
        // Of the three outcomes, Stop ends the page, Laid consumed bytes, and Again printed a line
        // break or a field name without consuming any. After Again the same address is handled
        // once more with a changed column or multiEnd, so the loop still makes progress.
        if (unit.kind == Unit::Stop)
            break;
        if (unit.kind == Unit::Laid)
            Advance(page, unit);
    }
    // The end of what was laid out, including the lines below the visible rows. BeginPage collects
    // annotations up to here, while scrolling uses the smaller m_shownEnd.
    m_pageEnd = page.S;
    if (!dry)
        EndPage(page, top);
    return top;
}

void TextView::NewLine(PageState& page)
{
    // Both columns break together so that an address stays level with its text. A dry layout just
    // counts, which is enough to find the page's end.
    if (!page.dry) {
        m_address->NewLine();
        m_text->NewLine();
    }
    page.column = 0;
    ++page.lines;
}

void TextView::AppendPageAddress(PageState& page, std::uint64_t end)
{
    // Called once for each line that holds bytes; header and comment lines leave the address
    // column blank. `end` is the first address after the line and tells, with the line's own
    // address, whether a bookmark falls on it.
    AppendAddress(m_address, page.marks.bookmark, end, page.addressText, m_styles.bookmark, m_styles.address, page.S,
                  true);
}

void TextView::OpenAnnotations(PageState& page, std::uint64_t from, std::uint64_t to)
{
    // Starts the annotations that begin within the unit about to be drawn: first the group, a
    // frame around its text, then the nested element, which changes only the looks of what
    // follows. Advance closes both.
    const Styles& st = m_styles;
    if (const LayerInterval* group = page.groups.Open(from, to)) {
        std::uint8_t markup = st.cat[StyleIndex(group->note, CategoryOf(group->note))];
        wxString label;
        // Labels are left out while fast rendering is on, as during a quick drag of the scroll
        // bar.
        if (!m_fastRender && m_labels)
            if (auto* named = dynamic_cast<const zefra::NamedNote*>(group->note))
                label = " " + wxString(named->GetName()) + " ";
        // A dangerous note shows its level's colours if that highlight is on, and its tag in
        // either case. The cast below is dereferenced without a test, so DangerLevel may be above
        // 0 only for a DangerousNote.
        if (const std::uint8_t level = DangerLevel(group->note)) {
            if (page.danger)
                markup = st.danger[level];
            const std::wstring text = dynamic_cast<const zefra::DangerousNote*>(group->note)->GetDangerTag();
            if (!text.empty() && !m_fastRender)
                label += " [" + wxString(text) + "]";
        }
        // The index is taken before the entry is added, so it is that of the new hit. The editor
        // returns it as the group value of later events.
        const auto hit = std::int64_t(m_pageHits.size());
        const std::uint32_t id = m_text->BeginGroup(markup, hit, label);
        m_pageHits.push_back(MakeHit(*group, from, id, id));
    }
    if (const LayerInterval* element = page.nested.Open(from, to)) {
        // The looks are kept in the page state, since the element may span many units and lines;
        // hitIndex links each of them to this entry.
        const unsigned k = StyleIndex(element->note, CategoryOf(element->note));
        const std::uint8_t level = DangerLevel(element->note);
        page.textStyle = level && page.danger ? st.subdanger[level] : st.sub[k];
        page.nameStyle = level && page.danger ? st.fielddanger[level] : st.fieldCat[k];
        page.hitIndex = m_pageHits.size();
        m_pageHits.push_back(MakeHit(*element, from, 0, 0));
    }
}

void TextView::PrintComment(PageState& page)
{
    // A comment stands on lines of its own, so a line already begun is finished first.
    if (page.column > 0)
        NewLine(page);
    if (auto* note = dynamic_cast<const zefra::UserComment*>(page.marks.comment.Get())) {
        for (const std::wstring& text : note->Expand()) {
            if (page.lines > m_rows + 1)
                break;
            // The address goes in as the element's data, where OnLink and the context menu read
            // it, while the value says that the text stands for no byte.
            if (!page.dry)
                m_text->AppendText(L"; " + wxString(text), m_styles.comment, page.S, NoElementValue);
            NewLine(page);
        }
    }
    // Done even if the comment was cut off by the page's end or is of another kind. Otherwise
    // Print would find the same comment at the same address again and again.
    ++page.marks.comment;
}

TextView::Unit TextView::PrintStructureLines(PageState& page)
{
    // Headers of the structures that start here, then the innermost field,
    // each on lines of their own.
    if (page.column > 0) {
        // Ends the line of raw bytes before the structure; the next pass comes back here with
        // column 0.
        NewLine(page);
        return {Unit::Again};
    }
    const Address S = page.S;
    const std::vector<zefra::StructAccess> chain = GetStructureChain(S);
    if (chain.empty())
        return {Unit::Stop};
    const zefra::StructAccess& field = chain.back();
    // Multi-line fields go through here once for their name, and their bytes then through
    // PrintRawByte.
    const bool multi = IsMultiLine(field);
    const Address fieldEnd = field.GetStart() + field.GetSize();
    // A field that does not hold this address (a damaged chain) is shown as
    // its one byte, so that the page always advances.
    const bool holds = field.GetStart() <= S && S < fieldEnd;
    // A one-line field is a single unit, so annotations that begin anywhere inside it open now.
    // For a multi-line field only the first byte counts, as PrintRawByte opens the rest byte by
    // byte.
    if (!page.dry)
        OpenAnnotations(page, S, multi ? S + 1 : (holds ? fieldEnd : S + 1));
    if (!PrintHeaders(page, chain))
        return {Unit::Stop};
    // Four cells for each enclosing structure, at least one: a chain of three entries indents by
    // 8, a single one by 1.
    const unsigned indent = std::max(1u, 4 * unsigned(chain.size() - 1));
    if (multi && holds) {
        // The bytes follow as characters: after the name on the field's
        // first line, then on lines of their own.
        page.multiEnd = fieldEnd;
        if (S == field.GetStart()) {
            if (!page.dry) {
                PrintFieldName(page, field, indent);
                AppendPageAddress(page, S + FirstLineBytes());
            }
            // Starting the column at the name's width makes the first line end earlier. On a page
            // that begins in the middle of the field there is no name, and the column stays 0. The
            // address was written above because PrintRawByte adds one only at column 0.
            page.column = NameCells;
        }
        return {Unit::Again};
    }
    if (!page.dry) {
        PrintFieldName(page, field, indent);
        PrintField(field);
        AppendPageAddress(page, holds ? fieldEnd : S + 1);
        m_text->PadToColumn(int(m_columns));
    }
    // Consumes the rest of the field in one go, also when the page began inside it.
    return {Unit::Laid, holds ? fieldEnd - S : 1, true};
}

bool TextView::PrintHeaders(PageState& page, const std::vector<zefra::StructAccess>& chain)
{
    // Prints a header for each enclosing structure that starts at this very address; the field
    // itself, the last entry, is left out. A structure whose first member is another structure
    // gets two headers here, while a page that begins further inside shows none. Returns false
    // once the page is full, and dry layouts count the same lines.
    for (std::size_t d = 0; d + 1 < chain.size() && page.lines <= m_rows + 1; ++d) {
        if (chain[d].GetStart() != page.S)
            continue;
        if (!page.dry) {
            m_text->AppendSpaces(std::max(1u, 4 * unsigned(d)), 0);
            m_text->AppendText(L"\u25cf ", 0);
            m_text->AppendText(wxString(chain[d].GetName()), m_styles.header[d % 4]);
            m_text->AppendText(": ", 0);
        }
        NewLine(page);
    }
    return page.lines <= m_rows + 1;
}

void TextView::PrintFieldName(PageState& page, const zefra::StructAccess& field, unsigned indent)
{
    m_text->AppendSpaces(indent, 0);
    // The name stands for the field's whole byte range, so selecting it covers the field's bytes.
    // The size is raised to 1 so that a field without bytes still has an element.
    m_text->AppendText(wxString(field.GetName()) + ":", page.nameStyle, page.hitIndex, std::int64_t(field.GetStart()),
                       std::int64_t(std::max<std::uint64_t>(field.GetSize(), 1)));
    m_text->PadToColumn(int(NameCells));
}

TextView::Unit TextView::PrintRawByte(PageState& page)
{
    // Read in dry layouts as well, so that an unreadable byte ends both kinds of layout at the
    // same place.
    const std::uint8_t* byte = page.file->Read(page.O, 1);
    if (!byte)
        return {Unit::Stop};
    const Address S = page.S;
    if (!page.dry) {
        OpenAnnotations(page, S, S + 1);
        if (page.column == 0)
            AppendPageAddress(page, S + m_columns);
        std::uint8_t markup = page.textStyle;
        const std::uint8_t value = *byte;
        // Bytes from 32 to 125 keep their look; 126 and above are dimmed along with the control
        // characters.
        if (page.dim && (value < 32 || value > 125))
            markup = m_styles.nascii;
        m_text->AppendText(page.glyphs[value], markup, page.hitIndex, std::int64_t(S));
    }
    ++page.column;
    // The line ends at the page's width, before a comment, at the end of a
    // multi-line field and before a structure.
    const Address next = S + 1;
    bool lineEnds = page.column >= m_columns || page.marks.CommentAt(next) || (page.multiEnd > S && next >= page.multiEnd);
    // Breaks the line just before a structure that follows raw bytes. With raw bytes from 0x1000
    // and a structure at 0x1010, the line ends after 16 bytes whatever its width. Inside a
    // multi-line field this does not apply.
    if (!lineEnds && page.multiEnd <= S && page.structure && page.structure->GetStart() == next)
        lineEnds = true;
    return {Unit::Laid, 1, lineEnds};
}

void TextView::Advance(PageState& page, const Unit& unit)
{
    // Moves past the unit just laid out. The annotations are closed against the unit's end before
    // the positions change, and the looks return to normal with the nested element.
    std::uint64_t n = unit.size;
    if (!page.dry) {
        if (page.groups.Close(page.S + n))
            m_text->EndGroup();
        if (page.nested.Close(page.S + n)) {
            page.textStyle = m_styles.normal;
            page.nameStyle = m_styles.field;
            page.hitIndex = NoHit;
        }
    }
    // A field can claim more bytes than the file has left: at offset 0xFF0 of a 0x1000-byte file,
    // a 0x40-byte field exceeds the remaining 0x10. The offset then goes to the file's end, which
    // stops Print's loop. Comparing with the remainder avoids an overflowing sum.
    if (n > page.fileSize - page.O) {
        page.O = page.fileSize;
        n = 1;
    } else {
        page.O += n;
    }
    page.S += n;
    if (page.D != kNoAddress)
        page.D += n;
    // Counts units placed on the visible rows only, so m_shownEnd is where Page Down continues.
    if (page.lines < m_rows)
        m_shownEnd = page.S;
    if (unit.lineEnds)
        NewLine(page);
}

void TextView::EndPage(PageState& page, std::uint64_t top)
{
    // An annotation may reach beyond the page, so its group is closed here to keep each BeginGroup
    // paired with an EndGroup before the text is committed.
    if (page.groups.IsOpen())
        m_text->EndGroup();
    m_address->Commit(true);
    m_text->Commit(true);
    if (PaintsAtOnce()) {
        m_address->Update();
        m_text->Update();
    }
    // The thumb's size is the number of bytes visible, at least 1, and its position is a file
    // offset, matching the range set in UpdateScrollRange.
    m_scroll->SetThumbSize(std::max<std::uint64_t>(m_shownEnd - top, 1));
    const std::uint64_t position = m_mapping->Ea2Off(top);
    m_scroll->SetThumbPosition(position == kNoAddress ? 0 : position);
}

std::uint64_t TextView::ShowOffset(std::uint64_t offset)
{
    // Draws for real and returns the top in use, which PageTop may have moved from the one asked
    // for.
    return Print(offset, false);
}

// ---------------------------------------------------------------------------
// Layout and scrolling

void TextView::OnSize(wxSizeEvent& event)
{
    // Draws again only when the number of rows or columns changed; a few pixels more or less leave
    // the page as it is.
    event.Skip();
    if (Relayout())
        GoTo(m_currentOffset);
}

bool TextView::Relayout()
{
    // Works out the page's size from the window and reports whether it changed. False also covers
    // the case where the editor cannot be measured yet; the old size then stays in force.
    Layout();
    unsigned lines = 0, cells = 0;
    if (!MeasurePage(*m_text, lines, cells))
        return false;
    const unsigned rows = std::max(1u, lines);
    // Rounds down to a multiple of 16, but not below 16: 150 cells give 144 columns and 10 cells
    // give 16. The user's limits come afterwards, so a maximum of 100 gives 100 columns on a wide
    // window.
    unsigned columns = std::max(cells / 16, 1u) * 16;
    columns = std::min(columns, m_maxColumns);
    columns = std::max(columns, m_minColumns);
    if (columns == m_columns && rows == m_rows)
        return false;
    m_columns = columns;
    m_rows = rows;
    m_scroll->SetThumbSize(std::uint64_t(rows) * columns);
    m_scroll->Refresh();
    // Needs the new rows and columns in place, as it runs a layout to find the last top.
    UpdateScrollRange();
    return true;
}

void TextView::OnMouseWheel(wxMouseEvent& event)
{
    if (event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL)
        return;
    const bool up = event.GetWheelRotation() >= 0;
    const int steps = std::max(event.GetLinesPerAction(), 1);
    Address at = m_currentOffset;
    // All steps but the last are dry, so a wheel notch of three lines measures two and draws once.
    for (int i = 0; i + 1 < steps; ++i)
        at = up ? LineUp(true, at) : LineDown(true, at);
    if (up)
        LineUp(false, at);
    else
        LineDown(false, at);
}

void TextView::OnScroll(wxScrollEvent& event)
{
    if (!m_mapping)
        return;
    // The strip's position is scaled to fit its integer range; multiplying gives the file offset
    // back.
    const std::uint64_t position = std::uint64_t(std::max(event.GetPosition(), 0)) * m_scroll->GetScale();
    const wxEventType type = event.GetEventType();
    if (position == m_currentOffset && type != wxEVT_SCROLL_TOP)
        return;
    if (type == wxEVT_SCROLL_TOP) {
        GoTo(0);
    } else if (type == wxEVT_SCROLL_BOTTOM) {
        GoTo(LimitTop(m_mapping->GetEnd()));
    } else if (type == wxEVT_SCROLL_LINEUP) {
        LineUp(false);
    } else if (type == wxEVT_SCROLL_LINEDOWN) {
        LineDown(false);
    } else if (type == wxEVT_SCROLL_PAGEUP) {
        PageUp();
    } else if (type == wxEVT_SCROLL_PAGEDOWN) {
        // The next page starts at the first address not fully shown on this one, limited to the
        // last useful top.
        if (m_shownEnd < m_mapping->GetEnd())
            GoTo(std::min(m_lastTop, m_shownEnd));
    } else if (type == wxEVT_SCROLL_THUMBTRACK) {
        if (m_fastScroll)
            m_fastRender = true;
        // Rounds the dragged offset up to a whole line so that the text does not shift sideways
        // while dragging: with 64 columns, 100 becomes 128. The result is then cut to the file's
        // last byte, and the `max` guards the division.
        const std::uint64_t columns = std::max(m_columns, 1u);
        std::uint64_t o = position;
        if (o % columns)
            o += columns - o % columns;
        const std::uint64_t fileSize = FileSize();
        if (fileSize == 0)
            return;
        Address a = m_mapping->Off2Ea(std::min(o, fileSize - 1));
        if (a == kNoAddress)
            return;
        GoTo(std::min<Address>(a, m_mapping->GetEnd()));
    }
}

void TextView::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // A window that had the idle event before did this turn's piece and
    // asked for the next turn: ours waits for it (IdlePieceTaken).
    if (IdlePieceTaken(event))
        return;
    // A rebuilt set or a redrawn page is this turn's work: the page or the
    // preview waits for the next one.
    if (CatchUpWhenIdle()) {
        event.RequestMore();
        return;
    }
    // Shows the preview that OnSelection postponed, so that dragging a selection does not rebuild
    // it at each step. The flag is cleared first. A single byte outside annotation groups is shown
    // as typed values, a longer or annotated selection as a range.
    if (m_selectionPreviewPending) {
        m_selectionPreviewPending = false;
        const auto [start, size] = LastSelection();
        PreviewPane* pane = m_panel->GetPreviewPane();
        if (pane && size == 1 && !m_selectionInGroup)
            pane->PreviewTypedData(m_analysis, start);
        else if (pane && size > 0)
            pane->PreviewRange(m_analysis, start, size);
    }
}

void TextView::OnChar(wxKeyEvent& event)
{
    // Handles the keys that move the page or the edit selection. A key passed on with Skip is left
    // to other handlers, as happens here while no file is mapped.
    CountKeyRepeat();
    if (!m_mapping) {
        event.Skip();
        return;
    }
    const int key = event.GetKeyCode();
    switch (key) {
    case WXK_END:
        GoTo(LimitTop(m_mapping->GetEnd()));
        break;
    case WXK_HOME:
        GoTo(0);
        break;
    case WXK_UP:
        LineUp(false);
        break;
    case WXK_DOWN:
        LineDown(false);
        break;
    case WXK_PAGEUP:
        PageUp();
        break;
    case WXK_PAGEDOWN:
        if (m_shownEnd < m_mapping->GetEnd())
            GoTo(m_lastTopSet ? std::min(m_lastTop, m_shownEnd) : m_shownEnd);
        break;
    case WXK_LEFT:
    case WXK_RIGHT:
        if (event.AltDown()) {
            event.Skip();
            return;
        }
        if (m_text->IsEditing() && m_text->HasSelection()) {
            // In edit mode the arrows move the selected range by one byte, its length unchanged,
            // and stop at the borders of the visible page instead of scrolling.
            const std::int64_t b = m_text->GetSelection().First(), e = m_text->GetSelection().End();
            if (key == WXK_LEFT && b > std::int64_t(m_currentOffset))
                m_text->SetSelection(IntervalMap(b - 1, e - 1));
            else if (key == WXK_RIGHT && b < std::int64_t(m_shownEnd))
                m_text->SetSelection(IntervalMap(b + 1, e + 1));
        } else if (key == WXK_RIGHT) {
            ScrollBy(1, false);
        } else {
            // One file byte back.
            const std::uint64_t fileSize = FileSize();
            // Goes by file offset, so a step back from a region's first byte reaches the last byte
            // of the region before it in the file. At offset 0 it stays there.
            std::uint64_t offset = m_mapping->Ea2Off(m_currentOffset);
            offset = offset == kNoAddress || offset == 0 ? 0 : offset - 1;
            if (fileSize > 0) {
                const Address a = m_mapping->Off2Ea(std::min(offset, fileSize - 1));
                if (a != kNoAddress)
                    GoTo(LimitTop(a));
            }
        }
        break;
    default:
        // The file view's keys (letter jumps, Backspace, ".") and the
        // window's shortcuts see the rest. Outside the main window keys
        // stop here.
        if (m_inMainWindow)
            event.Skip();
        break;
    }
}

// ---------------------------------------------------------------------------
// Editing, clipboard and export

namespace {

/// The byte a typed or pasted character stands for (the inverse of the
/// glyphs shown); false when none is.
bool CharacterByte(wxUniChar c, unsigned charset, std::uint8_t& byte)
{
    const int value = CharsetByte(c, charset);
    if (value < 0)
        return false;
    byte = std::uint8_t(value);
    return true;
}

void ShowMessage(const wxString& text)
{
    wxMessageBox(text, "Message", wxOK);
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> TextView::LastSelection() const
{
    // Gives the start and size of the most recent selection. Size 0 means none, so callers must
    // test the size and not the start, which can be 0 in a real selection.
    const auto selected = SelectedAnnotation();
    if (!selected)
        return {0, 0};
    const zefra::SelectedRange last = selected->GetLastSelection();
    return last.IsEmpty() ? std::make_pair(std::uint64_t(0), std::uint64_t(0))
                          : std::make_pair(std::uint64_t(last.GetStart()), std::uint64_t(last.GetSize()));
}

bool TextView::WriteBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes, const wxString& refusal)
{
    // Made now or once the running analysis ends; a later refusal shows
    // `refusal` itself.
    return m_panel && WriteFileBytes(*m_panel, offset, bytes, 0, refusal) != ViewHost::EditResult::Refused;
}

void TextView::OnElementEdit(BmlEvent& event)
{
    if (!m_inMainWindow || event.GetText().empty() || !m_mapping)
        return;
    // One typed character replaces one byte. The character is turned into a byte of the current
    // charset, so one that the charset lacks is rejected before anything is written.
    const wxUniChar c = event.GetText()[0];
    std::uint8_t byte = 0;
    if (!CharacterByte(c, unsigned(m_charset), byte)) {
        ShowMessage(wxString::Format("%lc is not a valid ascii character", wchar_t(c.GetValue())));
        return;
    }
    const std::uint64_t ea = std::uint64_t(event.GetValue());
    // The sign is tested on the original value: texts that stand for no byte carry a large
    // negative one, which the unsigned conversion above would turn into a huge address.
    const std::uint64_t offset = event.GetValue() < 0 ? kNoAddress : m_mapping->Ea2Off(ea);
    if (offset == kNoAddress) {
        ShowMessage(wxString::Format("0x%llx is not a valid file address", static_cast<unsigned long long>(ea)));
        return;
    }
    const wxString failure = wxString::Format("could not write value '%lc' at #%llx", wchar_t(c.GetValue()),
                                              static_cast<unsigned long long>(offset));
    // The cursor moves on as soon as the edit is accepted, which can be before the byte is really
    // changed, so that typing can go on.
    if (WriteBytes(offset, {byte}, failure))
        m_text->SelectNextEditable();
}

bool TextView::Paste()
{
    if (!m_text->IsEditing() || !m_text->HasSelection()) {
        wxLogStatus("Not in edit mode !");
        return false;
    }
    // Pasting begins at the first selected byte; the length of the selection does not limit how
    // much is written.
    const std::uint64_t offset = m_mapping ? m_mapping->Ea2Off(Address(m_text->GetSelection().First())) : kNoAddress;
    if (offset == kNoAddress) {
        wxLogStatus("Cannot modify non physical space !");
        return false;
    }
    std::vector<std::uint8_t> bytes;
    wxString text;
    if (!TakeClipboard(bytes, text))
        return false;
    // Text (none with binary data) as characters of the charset.
    for (wxUniChar c : text) {
        std::uint8_t byte = 0;
        // One character without a byte cancels the whole paste. Nothing has been written by then,
        // so the file is not left half changed.
        if (!CharacterByte(c, unsigned(m_charset), byte)) {
            ShowMessage(wxString::Format("%lc is not a valid ascii character", wchar_t(c.GetValue())));
            return false;
        }
        bytes.push_back(byte);
    }
    if (bytes.empty()) {
        wxLogStatus("nothing to paste");
        return false;
    }
    const std::uint64_t fileSize = FileSize();
    // Pasting overwrites and cannot make the file longer: at 0xF0 of a 0x100-byte file, 16 bytes
    // fit and 17 are refused. The test subtracts instead of adding, so it cannot overflow.
    if (offset > fileSize || bytes.size() > fileSize - offset) {
        ShowMessage(wxString::Format("cannot paste %zd bytes at #%llx: the file ends at #%llx", bytes.size(),
                                     static_cast<unsigned long long>(offset),
                                     static_cast<unsigned long long>(fileSize)));
        return false;
    }
    const wxString failure = wxString::Format("could not paste %zd bytes at #%llx", bytes.size(),
                                              static_cast<unsigned long long>(offset));
    if (!WriteBytes(offset, bytes, failure))
        return false;
    wxLogStatus("pasted %zd bytes at #%llx", bytes.size(), static_cast<unsigned long long>(offset));
    return true;
}

bool TextView::WriteHtml(const wxString& path) const
{
    // The caller reports a file that cannot be opened.
    wxLogNull quiet;
    const wxString background = m_hub->GetTheme().GetNormalBackground().GetAsString(wxC2S_CSS_SYNTAX);
    return WriteHtmlFile(path, ExportHtmlPage("Quorix structure view", background, {{m_address, "adr"}, {m_text, "txt"}}));
}

bool TextView::Export()
{
    // An empty path means that the user cancelled. The result is true in each case, also after a
    // failed save, which the message box has already reported.
    const wxString path = AskExportPath("Save structure view as", "structure_view.html");
    if (!path.empty() && !WriteHtml(path))
        wxMessageBox("Cannot save current contents in file " + path, "Error", wxOK | wxICON_ERROR);
    return true;
}

// ---------------------------------------------------------------------------
// Hovering, clicking and selecting

bool TextView::IsFieldName(std::uint8_t markup) const
{
    // Covers the looks that PrintFieldName can use: the plain one, the 16 of the categories and
    // those of the danger levels. For these elements the event's value is the field's start
    // address.
    const Styles& s = m_styles;
    if (markup == s.field || std::find(std::begin(s.fieldCat), std::end(s.fieldCat), markup) != std::end(s.fieldCat))
        return true;
    return std::find(std::begin(s.fielddanger), std::end(s.fielddanger), markup) != std::end(s.fielddanger);
}

bool TextView::IsPointerValue(std::uint8_t markup) const
{
    // For these elements the event's data is the address pointed to, or kNoAddress when there is
    // none to follow.
    return markup == m_styles.va || markup == m_styles.rva || markup == m_styles.offset;
}

bool TextView::IsPlainValue(std::uint8_t markup) const
{
    // For these elements the event's data is an address inside the field, which BuildContextMenu
    // uses to find the field again.
    return markup == m_styles.number || markup == m_styles.string || markup == m_styles.other;
}

void TextView::OnElementHover(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    // Empties the status line first, so the name of a field left behind does not stay there.
    wxLogStatus("");
    if (IsFieldName(event.GetMarkup())) {
        const std::vector<zefra::StructAccess> chain = GetStructureChain(std::uint64_t(event.GetValue()));
        if (!chain.empty() && chain.back().GetField() && !chain.back().GetField()->GetName().empty())
            wxLogStatus("%s", wxString::FromUTF8(chain.back().GetField()->GetName()));
    } else if (IsPointerValue(event.GetMarkup()) && event.GetData() != kNoAddress && m_showXrefOnHover) {
        if (PreviewPane* pane = m_panel->GetPreviewPane())
            pane->PreviewAddress(m_analysis, XrefTag, event.GetData());
    }
}

void TextView::OnElementDwell(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    m_text->SetFocus();
    const std::uint64_t target = event.GetData();
    // Opens a small view of the pointer's target beside the element, with the kind of view chosen
    // from what lies at the target.
    if (IsPointerValue(event.GetMarkup()) && target != kNoAddress)
        OpenDataPopup(*this, this, *m_text, event.GetRect(), target, ChooseDataPopupView(*m_analysis, target, false));
}

void TextView::OnLink(BmlEvent& event)
{
    if (!m_inMainWindow || !m_panel)
        return;
    // The meaning of the data depends on the markup: a target address for pointers, the commented
    // address for comment lines.
    if (IsPointerValue(event.GetMarkup()) && event.GetData() != kNoAddress)
        m_panel->ViewAs(event.GetData(), VIEW_AUTOMATIC, true, true);
    else if (event.GetMarkup() == m_styles.comment)
        m_panel->InteractiveSetComment(event.GetData());
}

void TextView::OnGroupClick(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    const std::int64_t group = event.GetGroupValue();
    if (group < 0 || std::size_t(group) >= m_pageHits.size())
        return;
    // The group's own hit is the fallback. A byte inside a nested element carries that element's
    // index, which wins: group 3 with data 4 previews hit 4. Data of 0 or NoHit leaves the
    // group's.
    std::size_t index = std::size_t(group);
    if (event.GetData() != 0 && event.GetData() < m_pageHits.size())
        index = std::size_t(event.GetData());
    PreviewHit(index);
    // Drops a waiting selection preview, which would otherwise replace this one at the next idle
    // turn.
    m_selectionPreviewPending = false;
}

void TextView::OnSelection(BmlEvent& event)
{
    // Carries the editor's selection over to the analysis. SyncSelection does the reverse.
    zefra::SelectedRange range;
    if (m_text->HasSelection()) {
        const IntervalMap& selection = m_text->GetSelection();
        const std::int64_t b = selection.First(), e = selection.End();
        range = SelectedBytes(selection);
        // Remembered for the idle preview, which treats a lone byte inside an annotation as part
        // of a range and not as typed data.
        m_selectionInGroup = std::any_of(m_categoryLayer.begin(), m_categoryLayer.end(), [b](const LayerInterval& g) {
            return g.start <= std::uint64_t(b) && std::uint64_t(b) < g.End();
        });
        const std::vector<zefra::StructAccess> chain = GetStructureChain(Address(b));
        // A selection that goes beyond one field, or lies outside structures, waits for OnIdle.
        // One within a field shows the outermost structure around it at once.
        if (chain.empty() || chain.back().GetStart() + chain.back().GetSize() < Address(e)) {
            m_selectionPreviewPending = true;
        } else if (PreviewPane* pane = m_panel->GetPreviewPane()) {
            auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
            if (const zefra::StructAccess* outer = structures->FindContaining(Address(b)))
                pane->PreviewNote(m_analysis, structures, outer, outer->GetStart());
        }
    }
    // Also runs with nothing selected, passing on the empty range.
    m_analysis->Select(range);
}

void TextView::SyncSelection()
{
    // Brings the analysis' last selection into the text column; an empty one clears what is marked
    // there.
    const auto selected = SelectedAnnotation();
    const zefra::SelectedRange last = selected ? selected->GetLastSelection() : zefra::SelectedRange();
    m_text->SetSelection(last.IsEmpty() ? IntervalMap() : ShownBytes(last));
}

// ---------------------------------------------------------------------------
// Menus

std::unique_ptr<wxMenu> TextView::BuildContextMenu(const BmlEvent& event, bool addressColumn)
{
    // Chooses the menu from the kind of element under the mouse, testing the special kinds first
    // and ending with raw bytes and annotation groups. Null means no menu.
    if (!m_panel)
        return nullptr;
    const std::uint64_t ea = event.GetValue() < 0 ? kNoAddress : std::uint64_t(event.GetValue());
    const auto [selStart, selSize] = LastSelection();
    // Comparing the distance from the start avoids adding start and size, which could overflow.
    const bool inSelection = ea != kNoAddress && selSize > 0 && ea >= selStart && ea - selStart < selSize;
    if (addressColumn) {
        std::unique_ptr<wxMenu> menu = m_panel->CreateAddressMenu(ea, false, 0);
        if (menu && m_mapping)
            InsertSectionMenu(*menu, ea);
        return menu;
    }
    const std::uint8_t markup = event.GetMarkup();
    if (markup == m_styles.comment || IsPointerValue(markup)) {
        if (event.GetData() == kNoAddress)
            return nullptr;
        return m_panel->CreateAddressMenu(event.GetData(), false, 0);
    }
    if (IsFieldName(markup)) {
        // The chain is kept in a member because the menu receives a pointer to its last entry, and
        // a local would be gone when a command is chosen.
        m_menuChain = GetStructureChain(ea);
        if (m_menuChain.empty())
            return nullptr;
        std::unique_ptr<wxMenu> menu = m_panel->CreateContextMenu(m_analysis->GetOrCreate<zefra::FileStructure>(),
                                                                 &m_menuChain.back(), ea, true);
        if (menu && inSelection)
            InsertSelectionMenu(*menu);
        return menu;
    }
    if (IsPlainValue(markup)) {
        m_menuChain = GetStructureChain(event.GetData());
        if (m_menuChain.empty())
            return nullptr;
        const zefra::StructAccess& field = m_menuChain.back();
        // Selects the field's bytes before the menu is made, so commands that work on the
        // selection apply to this field.
        m_analysis->Select(zefra::SelectedRange(field.GetStart(), field.GetStart() + field.GetSize()));
        return m_panel->CreateContextMenu(m_analysis->GetOrCreate<zefra::FileStructure>(), &field, event.GetData(),
                                          true);
    }
    if (inSelection && selSize >= 2)
        return m_panel->CreateSelectionMenu();
    std::unique_ptr<wxMenu> menu;
    if (ea != kNoAddress)
        menu = m_panel->CreateAddressMenu(ea, false, 0);
    const std::int64_t group = event.GetGroupValue();
    if (group >= 0 && std::size_t(group) < m_pageHits.size()) {
        // Separates the address commands from the entries that follow at the top of the menu.
        if (menu && menu->GetMenuItemCount() > 0)
            menu->InsertSeparator(0);
        // The group's label or frame stands for no byte, so it gets the annotation's own menu; a
        // byte within the group gets entries for the elements at its address.
        if (ea == kNoAddress) {
            const PageHit& hit = m_pageHits[std::size_t(group)];
            menu = m_panel->CreateContextMenu(hit.annotation, hit.note, hit.start, false);
        } else if (m_pageMerged && menu) {
            InsertElementMenus(*menu, *m_pageMerged, ea, false);
        }
    }
    if (menu && inSelection)
        InsertSelectionMenu(*menu);
    return menu;
}

void TextView::OnContextMenu(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    // PopupMenu returns after the menu has closed, so the menu can be owned here and is freed at
    // the end of the function.
    std::unique_ptr<wxMenu> menu = BuildContextMenu(event, event.GetEventObject() == m_address);
    if (menu && menu->GetMenuItemCount() > 0)
        PopupMenu(menu.get());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Makes the view known to the program when this object is constructed at start-up; no other code
// here refers to it by name.
const ViewRegistration kRegistration({
    .id = VIEW_STRUCTURE,
    .name = "Structures / text",
    .icon = "wxART_VIEW_STRUCT",
    .functionKey = 2,
    .pair = VIEW_LAST_DATA,
    .secondOfPair = true,
    .helpPage = "/ui/views/text.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool inMainWindow) -> View* {
        // Not deleted here: as a child window it belongs to its parent, which wxWidgets makes
        // responsible for destroying it.
        return new TextView(workspace, parent, inMainWindow);
    },
});

} // namespace
