#include "gui/views/textview.h"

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
#include "gui/views/viewhost.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <limits>

namespace {

using zefra::Address;
using zefra::kNoAddress;
using zefra::MakeTag;
using namespace dataview;

constexpr zefra::Tag SelTag = MakeTag("SEL");
constexpr zefra::Tag CommTag = MakeTag("COMM");
constexpr zefra::Tag UsbkTag = MakeTag("USBK");
constexpr zefra::Tag XrefTag = MakeTag("XREF");

constexpr std::uint64_t NoHit = ~std::uint64_t(0);
/// The element value of texts that stand for no byte (field values,
/// comment lines): far below every address, so that no selection meets it.
constexpr std::int64_t NoElementValue = std::numeric_limits<std::int64_t>::min() / 2;
/// Safety bound of the line-by-line searches: a page never needs more
/// steps than this, whatever the structures claim.
constexpr unsigned MaxSearchSteps = 4096;

bool IsPointerType(int type)
{
    return type >= zefra::FIELD_POINTER_RVA32 && type <= zefra::FIELD_POINTER_OFFSET16;
}

/// Moves reported by the layout when the mapping or the structures do not
/// agree with themselves; the move goes on with what it has.
void ReportInconsistency(const char* where, const char* what)
{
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
    const wxFont& font = m_hub->GetFont(false);
    const wxFont& bold = m_hub->GetFont(true);
    const MarkupStyle none;
    m_address = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, true);
    // Only the main window's views type over bytes.
    m_text = new BinaryMarkupEditor(this, bml::SelectionRun | bml::ForwardKeys, none, none, none, none, font, bold, 0,
                                    !inMainWindow);

    m_inner = new wxBoxSizer(wxHORIZONTAL);
    m_inner->Add(m_text, 1, wxEXPAND);
    auto* outer = new wxBoxSizer(wxHORIZONTAL);
    outer->Add(m_address, 0, wxEXPAND | wxRIGHT, FromDIP(12));
    outer->Add(m_inner, 1, wxEXPAND);
    outer->Add(m_scroll, 0, wxEXPAND);

    for (wxWindow* window :
         {static_cast<wxWindow*>(m_address), static_cast<wxWindow*>(m_text), static_cast<wxWindow*>(m_scroll)})
        window->Bind(wxEVT_MOUSEWHEEL, &TextView::OnMouseWheel, this);
    for (BinaryMarkupEditor* column : {m_address, m_text}) {
        column->Bind(EVT_BML_RESIZE, &TextView::OnEditorResize, this);
        column->Bind(EVT_BML_CONTEXT_MENU, &TextView::OnContextMenu, this);
    }
    m_text->Bind(EVT_BML_ELEMENT_EDIT, &TextView::OnElementEdit, this);
    m_text->Bind(EVT_BML_ELEMENT_HOVER, &TextView::OnElementHover, this);
    m_text->Bind(EVT_BML_ELEMENT_DWELL, &TextView::OnElementDwell, this);
    m_text->Bind(EVT_BML_LINK, &TextView::OnLink, this);
    m_text->Bind(EVT_BML_GROUP_CLICK, &TextView::OnGroupClick, this);
    m_text->Bind(EVT_BML_SELECTION, &TextView::OnSelection, this);
    m_text->Bind(EVT_BML_GROUP_ENTER, &TextView::OnGroupHover, this);
    m_text->Bind(EVT_BML_GROUP_LEAVE, &TextView::OnGroupHover, this);

    const int width = int(AddressCells) * std::max(m_address->GetCellWidth(), 1);
    m_address->SetMinSize(wxSize(width, std::max(m_address->GetLineHeight(), 1)));
    m_address->SetMaxSize(wxSize(width, -1));

    if (wxEvtHandler* hub = GetHub()) {
        hub->Bind(EVT_THEME_CHANGED, &TextView::OnTheme, this);
        hub->Bind(EVT_SETTINGS_CHANGED, &TextView::LoadSettings, this);
    }

    wxCommandEvent styles(EVT_THEME_CHANGED);
    LoadStyles(styles);
    ReadSettings();
    ApplyStripSettings();
    SetSizer(outer);

    wxCommandEvent highlight(EVT_HIGHLIGHTING_CHANGED, VIEW_STRUCTURE);
    highlight.SetEventObject(this);
    OnHighlightingChanged(highlight);
    BuildMergedAnnotations();
}

TextView::~TextView()
{
    if (wxEvtHandler* hub = GetHub()) {
        hub->Unbind(EVT_THEME_CHANGED, &TextView::OnTheme, this);
        hub->Unbind(EVT_SETTINGS_CHANGED, &TextView::LoadSettings, this);
    }
}

std::pair<std::uint64_t, std::uint64_t> TextView::GetDisplayedRange() const
{
    return {m_currentOffset, m_shownEnd};
}

void TextView::SetFocus()
{
    m_text->SetFocus();
}

std::uint64_t TextView::FileSize() const
{
    const std::shared_ptr<zefra::File> file = m_analysis->GetFile();
    return file ? file->GetSize() : 0;
}

// ---------------------------------------------------------------------------
// Settings and looks

void TextView::ReadSettings()
{
    ReadCommonSettings();
    m_maxColumns = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/MaxStructColumns", 192), 1, 4096));
    m_minColumns = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/MinStructColumns", 16), 1, 4096));
    m_showXrefOnHover = ReadSettingBool("GUI/Data/ShowXrefOnHover", true);
}

void TextView::LoadSettings(wxCommandEvent& event)
{
    event.Skip();
    ReadSettings();
    ApplyStripSettings();
    m_scroll->Layout();
    Relayout();
    GoTo(m_currentOffset);
}

void TextView::LoadStyles(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    SetForegroundColour(theme.GetNormalForeground());
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());

    const MarkupStyle T;
    const wxColour none = wxNullColour;
    m_address->SetDefaultStyle(MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackgroundAlt(), none));
    const ThemeLooks looks = MakeThemeLooks(theme);
    m_text->SetDefaultStyle(looks.normal);
    // Headers' bullets and punctuation are drawn in the default look.
    UseThemeTextColour(*m_text, theme);
    m_text->SetCursorStyle(looks.label);
    m_text->SetSelectionStyles(looks.selection, looks.excluded);

    using namespace bml;
    Styles& s = m_styles;
    const std::uint8_t raw = Editable | Selectable | ContextMenu;
    const std::uint8_t value = Link | Hover | ContextMenu;
    s.address = m_address->AddMarkup(T, T, ContextMenu, "address");
    s.normal = m_text->AddMarkup(T, T, raw, "normal");
    const MarkupStyle bookmark(theme.GetSelectedForeground(), theme.GetSelectedBackground(), none);
    s.bookmark = m_address->AddMarkup(bookmark, bookmark, ContextMenu, "bookmark");
    const MarkupStyle dim(theme.GetDimForeground(), none, none);
    s.comment = m_text->AddMarkup(dim, dim, Link | ContextMenu, "comment");
    s.padding = m_text->AddMarkup(dim, T, bml::NoValue, "padding");
    const auto pointer = [&](const ColourStyle& colours) {
        return std::make_pair(MarkupStyle(colours.foreground, colours.background, none),
                              MarkupStyle(colours.foreground, Lighter(colours.background), colours.border));
    };
    const auto va = pointer(theme.va), rva = pointer(theme.rva), offset = pointer(theme.offset);
    s.va = m_text->AddMarkup(va.first, va.second, value, "struct-va");
    s.rva = m_text->AddMarkup(rva.first, rva.second, value, "struct-rva");
    s.offset = m_text->AddMarkup(offset.first, offset.second, value, "struct-offset");
    s.string = m_text->AddMarkup(MarkupStyle(theme.GetStringFieldColour(), none, none), T, value, "struct-string");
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
    for (unsigned i = 0; i < 16; ++i) {
        const MarkupStyle look(theme.GetPaletteForeground(i), theme.GetPaletteBackground(i), none);
        s.fieldCat[i] = m_text->AddMarkup(look, look, name, wxString::Format("field%u", i));
    }
    for (unsigned i = 0; i < 16; ++i) {
        const wxColour fg = theme.GetPaletteForeground(i), bg = theme.GetPaletteBackground(i),
                       border = theme.GetPaletteBorder(i);
        s.cat[i] = m_text->AddMarkup(MarkupStyle(fg, bg, border), MarkupStyle(fg, Lighter(bg), border),
                                     Link | Hover | Editable | ContextMenu, wxString::Format("cat%u", i));
        s.sub[i] = m_text->AddMarkup(MarkupStyle(fg, bg, none), MarkupStyle(fg, Lighter(bg), none),
                                     Hover | Editable | Selectable | ContextMenu, wxString::Format("sub%u", i));
    }
    for (unsigned i = 0; i < 4; ++i) {
        const MarkupStyle header(theme.GetStructureHeaderColour(i), none, none);
        s.header[i] = m_text->AddMarkup(header, T, bml::NoValue, wxString::Format("struct-header-%u", i));
    }
    for (unsigned j = 0; j <= MaxDangerLevel; ++j) {
        const wxColour fg = Opaque(theme.GetLevelForeground(std::uint8_t(j)));
        const wxColour bg = Opaque(theme.GetLevelBackground(std::uint8_t(j)));
        s.danger[j] = m_text->AddMarkup(MarkupStyle(fg, bg, fg), MarkupStyle(fg, Lighter(bg), fg),
                                        Link | Hover | Editable | ContextMenu, wxString::Format("danger%u", j));
        s.subdanger[j] = m_text->AddMarkup(MarkupStyle(fg, bg, none), MarkupStyle(fg, Lighter(bg), none),
                                           Hover | Editable | Selectable | ContextMenu,
                                           wxString::Format("subdanger%u", j));
        const MarkupStyle field(fg, bg, none);
        s.fielddanger[j] = m_text->AddMarkup(field, field, name, wxString::Format("fielddanger%u", j));
    }
    Refresh();
}

std::vector<HighlightOption> TextView::GetHighlightOptions(bool comparison) const
{
    const Theme& theme = m_hub->GetTheme();
    std::vector<HighlightOption> options = MakeCategoryOptions(theme, comparison);
    options.emplace_back("User comments", L";",
                         MarkupStyle(theme.GetDimForeground(), theme.GetDimBackground(), wxNullColour));
    options.emplace_back("Dim non-ascii", L"\u2591",
                         MarkupStyle(theme.GetDimForeground(), theme.GetDimBackground(), wxNullColour), false);
    options.emplace_back("Show danger levels", L"X",
                         MarkupStyle(theme.GetErrorForeground(), theme.GetSuccessBackground(), wxNullColour));
    return options;
}

// ---------------------------------------------------------------------------
// The line model

std::vector<zefra::StructAccess> TextView::GetStructureChain(std::uint64_t address) const
{
    std::vector<zefra::StructAccess> chain;
    if (auto structures = m_analysis->GetOrCreate<zefra::FileStructure>())
        chain = structures->FullAccess(address);
    if (chain.size() < 2)
        return chain;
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
    const zefra::Field* field = access.GetField();
    if (!field)
        return false;
    const int type = field->GetType();
    if (type == zefra::FIELD_ARRAY || type == zefra::FIELD_RAW)
        return true;
    return type >= zefra::FIELD_STRING && type <= zefra::FIELD_UTF16_STRING_BE && access.GetSize() > m_columns;
}

std::uint64_t TextView::LimitTop(std::uint64_t address) const
{
    if (m_lastTopSet)
        address = std::min(address, std::max(m_lastTop, m_currentOffset));
    return std::min<std::uint64_t>(address, m_mapping->GetEnd());
}

std::uint64_t TextView::ScrollBy(std::int64_t delta, bool dry, std::uint64_t from)
{
    if (!m_mapping)
        return m_currentOffset;
    const std::uint64_t fileSize = FileSize();
    if (fileSize == 0)
        return m_currentOffset;
    const Address start = from == kNoAddress ? m_currentOffset : from;
    std::uint64_t offset;
    if (delta < 0) {
        offset = m_mapping->Ea2OffPrev(start);
        if (offset == kNoAddress)
            offset = 0;
        const std::uint64_t back = std::uint64_t(-(delta + 1)) + 1;
        offset -= std::min(offset, back);
    } else {
        offset = m_mapping->Ea2OffNext(start);
        if (offset == kNoAddress)
            offset = m_mapping->Ea2OffPrev(start);
        if (offset == kNoAddress)
            offset = 0;
        const std::uint64_t forth = std::uint64_t(delta);
        offset = forth > std::numeric_limits<std::uint64_t>::max() - offset ? fileSize - 1 : offset + forth;
    }
    offset = std::min(offset, fileSize - 1);
    Address a = m_mapping->Off2Ea(offset);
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
    auto it = elements.upper_bound(start - 1);
    if (it == elements.begin())
        return ScrollBy(-std::int64_t(m_columns), dry, from);
    --it;
    const zefra::StructAccess& structure = it->second;
    const Address end = structure.GetStart() + structure.GetSize();
    const Address probe = start - 1 < end - 1 ? start - 1 : end - 1;
    const std::vector<zefra::StructAccess> chain = GetStructureChain(probe);
    if (chain.empty())
        return dry ? Print(start, true) : m_currentOffset;
    const zefra::StructAccess& field = chain.back();
    std::uint64_t step = m_columns;
    if (start - 1 < end && !IsMultiLine(field))
        step = std::max<std::uint64_t>(field.GetSize(), 1);
    // Land on the field's first byte when it is closer than a step.
    if (field.GetOffset() < fcur)
        step = std::min(step, fcur - field.GetOffset());
    step = std::min<std::uint64_t>(step, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    return ScrollBy(-std::int64_t(step), dry, from);
}

std::uint64_t TextView::LineDown(bool dry, std::uint64_t from)
{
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
                if (IsMultiLine(field))
                    length = top == field.GetStart() ? FirstLineBytes() : m_columns;
                const std::uint64_t fieldEnd = field.GetOffset() + field.GetSize();
                step = fieldEnd > fcur ? std::min(length, fieldEnd - fcur) : length;
            }
        }
    }
    step = std::clamp<std::uint64_t>(step, 1, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    return ScrollBy(std::int64_t(step), dry, from);
}

void TextView::PageUp()
{
    if (!m_mapping || m_currentOffset == 0)
        return;
    const Address oldTop = m_currentOffset;
    const std::uint64_t page = std::uint64_t(m_rows) * m_columns;
    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    const auto& elements = structures->GetElements();
    auto it = elements.upper_bound(oldTop - 1);
    Address candidate;
    if (it == elements.begin()) {
        candidate = ScrollBy(-std::int64_t(page), false);
    } else {
        --it;
        const zefra::StructAccess& structure = it->second;
        const Address end = structure.GetStart() + structure.GetSize();
        if (oldTop < end) {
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
            const std::uint64_t back = std::min(page, fcur > fend ? fcur - fend : 0);
            candidate = ScrollBy(-std::int64_t(back), true);
        }
    }
    // Up while the page still reaches beyond the old top: then the old top
    // is the line just below the page.
    for (unsigned steps = 0; m_shownEnd > oldTop && steps < MaxSearchSteps; ++steps) {
        const Address next = LineUp(true, candidate);
        if (next >= candidate)
            break;
        candidate = next;
    }
    if (candidate < oldTop)
        GoTo(candidate);
    else
        LineUp(false);
}

void TextView::UpdateScrollRange()
{
    m_scroll->SetRange(FileSize());
    m_lastTop = 0;
    m_lastTopSet = false;
    if (!m_mapping)
        return;
    const Address end = m_mapping->GetEnd();
    m_lastTopSet = true;
    if (end == 0)
        return;
    m_lastTop = end - 1;
    if (m_rows >= 2) {
        const std::uint64_t shownEnd = m_shownEnd;
        m_lastTop = LineUp(true, end - 1);
        m_shownEnd = shownEnd;
    }
}

// ---------------------------------------------------------------------------
// Drawing a page

void TextView::PrintField(const zefra::StructAccess& access)
{
    const Styles& s = m_styles;
    const FieldValueStyles styles{s.va, s.rva, s.offset, s.number, s.string, s.other, s.padding};
    PrintFieldValue(access, *m_analysis, *m_text, m_hexNumbers, unsigned(m_charset), styles,
                    m_columns < 64 ? 16u : m_columns - NameCells);
}

std::uint64_t TextView::Print(std::uint64_t requested, bool dry)
{
    if (!m_mapping)
        return m_currentOffset;
    const Address end = m_mapping->GetEnd();
    if (end == 0 || requested == kNoAddress)
        return m_currentOffset;
    const std::shared_ptr<zefra::File> file = m_analysis->GetFile();
    const std::uint64_t fileSize = file ? file->GetSize() : 0;
    if (fileSize == 0)
        return m_currentOffset;
    const Address start = std::min<Address>(requested, end - 1);
    std::uint64_t O = m_mapping->Ea2OffPrev(start);
    if (O == kNoAddress || O >= fileSize)
        return m_currentOffset;
    const Address top = m_mapping->Off2Ea(O);
    if (top == kNoAddress)
        return m_currentOffset;

    if (!dry) {
        // The annotations of the page's bytes: a dry layout tells where the
        // page ends, since a field line may cover any number of bytes.
        Print(top, true);
        const Address pageEnd = std::max(m_pageEnd, top + 1);
        CollectPageAnnotations(top, std::min<Address>(pageEnd, end), m_categoryLayer, m_subCategoryLayer);
        m_address->Clear(true);
        m_text->Clear(true);
        m_pageHits.clear();
    }
    m_pageMerged = m_merged;
    m_shownEnd = top;

    const std::uint64_t anchor = dry ? kNoAddress : SelectionAnchor();
    const std::vector<zefra::Region> regions = m_mapping->GetRegions();
    std::size_t r = 0;
    while (r < regions.size() && regions[r].GetOffset() + regions[r].GetFileSize() <= O)
        ++r;
    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();

    std::shared_ptr<zefra::Annotation> comments, bookmarks;
    if (IsHighlightEnabled(OptionComments) && m_analysis->HasAnnotation(CommTag))
        comments = m_analysis->GetAnnotation(CommTag);
    if (!dry && m_analysis->HasAnnotation(UsbkTag))
        bookmarks = m_analysis->GetAnnotation(UsbkTag);
    zefra::Annotation::iterator comment, bookmark;
    if (comments)
        comment = comments->find_or_next(top);
    if (bookmarks)
        bookmark = bookmarks->find_or_next(top);
    const bool dim = !m_fastRender && IsHighlightEnabled(OptionDim);
    const bool danger = IsHighlightEnabled(OptionDanger);
    const std::vector<wxString>& glyphs = GetCharsetGlyphs(unsigned(m_charset));
    const Styles& st = m_styles;

    Address S = top;
    Address D = m_mapping->Ea2Va(top);
    unsigned column = 0, lines = 0;
    std::uint8_t textStyle = st.normal, nameStyle = st.field;
    std::uint64_t hitIndex = NoHit;
    bool groupOpen = false, subActive = false;
    Address groupEnd = 0, subEnd = 0;
    std::size_t groupCursor = 0, subCursor = 0;
    // A multi-line field being shown as characters: its end.
    Address multiEnd = 0;
    const zefra::StructAccess* structure = nullptr;
    wxString addressText;
    const unsigned rows = m_rows;

    auto newLine = [&]() {
        if (!dry) {
            m_address->NewLine();
            m_text->NewLine();
        }
        column = 0;
        ++lines;
    };
    auto commentAt = [&](Address at) { return !comment.AtEnd() && comment.GetAddress() == at; };
    auto appendAddress = [&](Address bookmarkEnd) {
        AppendAddress(m_address, bookmark, bookmarkEnd, addressText, st.bookmark, st.address, S, true);
    };
    // An outlined group and a nested element for the bytes [from, to).
    auto openAnnotations = [&](Address from, Address to) {
        while (groupCursor < m_categoryLayer.size() && m_categoryLayer[groupCursor].End() <= from)
            ++groupCursor;
        if (!groupOpen && groupCursor < m_categoryLayer.size() && m_categoryLayer[groupCursor].start < to) {
            const LayerInterval& g = m_categoryLayer[groupCursor];
            std::uint8_t markup = st.cat[StyleIndex(g.note, CategoryOf(g.note))];
            wxString label;
            if (!m_fastRender && m_labels)
                if (auto* named = dynamic_cast<const zefra::NamedNote*>(g.note))
                    label = " " + wxString(named->GetName()) + " ";
            if (const std::uint8_t level = DangerLevel(g.note)) {
                if (danger)
                    markup = st.danger[level];
                const std::wstring text = dynamic_cast<const zefra::DangerousNote*>(g.note)->GetDangerTag();
                if (!text.empty() && !m_fastRender)
                    label += " [" + wxString(text) + "]";
            }
            const auto hit = std::int64_t(m_pageHits.size());
            const std::uint32_t id = m_text->BeginGroup(markup, hit, label);
            m_pageHits.push_back(MakeHit(g, from, id, id));
            groupOpen = true;
            groupEnd = g.End();
        }
        while (subCursor < m_subCategoryLayer.size() && m_subCategoryLayer[subCursor].End() <= from)
            ++subCursor;
        if (!subActive && subCursor < m_subCategoryLayer.size() && m_subCategoryLayer[subCursor].start < to) {
            const LayerInterval& g = m_subCategoryLayer[subCursor];
            const unsigned k = StyleIndex(g.note, CategoryOf(g.note));
            const std::uint8_t level = DangerLevel(g.note);
            textStyle = level && danger ? st.subdanger[level] : st.sub[k];
            nameStyle = level && danger ? st.fielddanger[level] : st.fieldCat[k];
            hitIndex = m_pageHits.size();
            m_pageHits.push_back(MakeHit(g, from, 0, 0));
            subActive = true;
            subEnd = g.End();
        }
    };

    bool ended = false;
    while (!ended && r < regions.size() && O < fileSize && lines <= rows + 1) {
        while (!comment.AtEnd() && comment.GetAddress() < S)
            ++comment;
        if (!dry)
            while (!bookmark.AtEnd() && bookmark.GetAddress() < S)
                ++bookmark;

        // 1. The lines of a user comment, before the byte it comments.
        if (commentAt(S)) {
            if (column > 0)
                newLine();
            if (auto* note = dynamic_cast<const zefra::UserComment*>(comment.Get())) {
                for (const std::wstring& text : note->Expand()) {
                    if (lines > rows + 1)
                        break;
                    if (!dry)
                        m_text->AppendText(L"; " + wxString(text), st.comment, S, NoElementValue);
                    newLine();
                }
            }
            ++comment;
            continue;
        }

        // 2. The next region once this one's file bytes are done.
        if (O >= regions[r].GetOffset() + regions[r].GetFileSize()) {
            ++r;
            while (r < regions.size() && regions[r].GetOffset() + regions[r].GetFileSize() <= O)
                ++r;
            if (r == regions.size())
                break;
            O = std::max(O, regions[r].GetOffset());
            S = regions[r].Off2Ea(O);
            D = m_mapping->Ea2Va(S);
            if (column > 0)
                newLine();
            continue;
        }

        if (column == 0 && !dry)
            addressText = FormatAddress(O, D, regions[r], anchor);

        if (!structure || S >= structure->GetStart() + structure->GetSize())
            structure = structures->FindContainingOrNext(S);
        const bool inStructure = structure && structure->GetStart() <= S;

        std::uint64_t n = 1;
        bool lineEnds = false;
        if (inStructure && S >= multiEnd) {
            // 3. Structure lines: headers of the structures that start here,
            // then the innermost field.
            if (column > 0) {
                newLine();
                continue;
            }
            const std::vector<zefra::StructAccess> chain = GetStructureChain(S);
            if (chain.empty())
                break;
            const zefra::StructAccess& field = chain.back();
            const bool multi = IsMultiLine(field);
            const Address fieldEnd = field.GetStart() + field.GetSize();
            // A field that does not hold this address (a damaged chain) is
            // shown as its one byte, so that the page always advances.
            const bool holds = field.GetStart() <= S && S < fieldEnd;
            if (!dry) {
                const Address extent = multi ? S + 1 : (holds ? fieldEnd : S + 1);
                openAnnotations(S, extent);
            }
            for (std::size_t d = 0; d + 1 < chain.size() && lines <= rows + 1; ++d) {
                if (chain[d].GetStart() != S)
                    continue;
                if (!dry) {
                    m_text->AppendSpaces(std::max(1u, 4 * unsigned(d)), 0);
                    m_text->AppendText(L"\u25cf ", 0);
                    m_text->AppendText(wxString(chain[d].GetName()), st.header[d % 4]);
                    m_text->AppendText(": ", 0);
                }
                newLine();
            }
            if (lines > rows + 1)
                break;
            const unsigned indent = std::max(1u, 4 * unsigned(chain.size() - 1));
            auto appendName = [&]() {
                m_text->AppendSpaces(indent, 0);
                m_text->AppendText(wxString(field.GetName()) + ":", nameStyle, hitIndex,
                                   std::int64_t(field.GetStart()),
                                   std::int64_t(std::max<std::uint64_t>(field.GetSize(), 1)));
                m_text->PadToColumn(int(NameCells));
            };
            if (multi && holds) {
                // The bytes follow as characters: after the name on the
                // field's first line, then on lines of their own.
                multiEnd = fieldEnd;
                if (S == field.GetStart()) {
                    if (!dry) {
                        appendName();
                        appendAddress(S + FirstLineBytes());
                    }
                    column = NameCells;
                }
                continue;
            }
            if (!dry) {
                appendName();
                PrintField(field);
                appendAddress(holds ? fieldEnd : S + 1);
                m_text->PadToColumn(int(m_columns));
            }
            n = holds ? fieldEnd - S : 1;
            lineEnds = true;
        } else {
            // 4. One raw byte.
            const std::uint8_t* byte = file->Read(O, 1);
            if (!byte)
                break;
            if (!dry) {
                openAnnotations(S, S + 1);
                if (column == 0)
                    appendAddress(S + m_columns);
                std::uint8_t markup = textStyle;
                const std::uint8_t value = *byte;
                if (dim && (value < 32 || value > 125))
                    markup = st.nascii;
                m_text->AppendText(glyphs[value], markup, hitIndex, std::int64_t(S));
            }
            ++column;
            const Address next = S + 1;
            lineEnds = column >= m_columns || commentAt(next) || (multiEnd > S && next >= multiEnd);
            if (!lineEnds && multiEnd <= S && structure && structure->GetStart() == next)
                lineEnds = true;
        }

        // 5. Past the unit: groups and nested elements that end, the next
        // address, the next line.
        if (!dry) {
            if (groupOpen && groupEnd <= S + n) {
                m_text->EndGroup();
                groupOpen = false;
            }
            if (subActive && subEnd <= S + n) {
                subActive = false;
                textStyle = st.normal;
                nameStyle = st.field;
                hitIndex = NoHit;
            }
        }
        if (n > fileSize - O) {
            O = fileSize;
            n = 1;
        } else {
            O += n;
        }
        S += n;
        if (D != kNoAddress)
            D += n;
        if (lines < rows)
            m_shownEnd = S;
        if (lineEnds)
            newLine();
    }
    m_pageEnd = S;

    if (!dry) {
        if (groupOpen)
            m_text->EndGroup();
        m_address->Commit(true);
        m_text->Commit(true);
        m_address->Update();
        m_text->Update();
        m_scroll->SetThumbSize(std::max<std::uint64_t>(m_shownEnd - top, 1));
        const std::uint64_t position = m_mapping->Ea2Off(top);
        m_scroll->SetThumbPosition(position == kNoAddress ? 0 : position);
    }
    return top;
}

std::uint64_t TextView::ShowOffset(std::uint64_t offset)
{
    return Print(offset, false);
}

// ---------------------------------------------------------------------------
// Layout and scrolling

void TextView::OnSize(wxSizeEvent& event)
{
    event.Skip();
    if (Relayout())
        GoTo(m_currentOffset);
}

bool TextView::Relayout()
{
    Layout();
    const int lineHeight = m_text->GetLineHeight();
    const int cell = m_text->GetCellWidth();
    if (lineHeight <= 0 || cell <= 0)
        return false;
    const wxSize inner = m_inner->GetSize();
    const unsigned rows = std::max(1u, unsigned(std::max(inner.y, 0) / lineHeight));
    const int margin = FromDIP(16);
    const unsigned cells = unsigned(std::max(inner.x, margin) - margin) / unsigned(cell);
    unsigned columns = std::max(cells / 16, 1u) * 16;
    columns = std::min(columns, m_maxColumns);
    columns = std::max(columns, m_minColumns);
    if (columns == m_columns && rows == m_rows)
        return false;
    m_columns = columns;
    m_rows = rows;
    m_scroll->SetThumbSize(std::uint64_t(rows) * columns);
    m_scroll->Refresh();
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
        if (m_shownEnd < m_mapping->GetEnd())
            GoTo(std::min(m_lastTop, m_shownEnd));
    } else if (type == wxEVT_SCROLL_THUMBTRACK) {
        if (m_fastScroll)
            m_fastRender = true;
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
    if (m_fastRender) {
        m_fastRender = false;
        GoTo(m_currentOffset);
    }
    m_keyRepeat = 0;
    if (m_selectionPreviewPending) {
        m_selectionPreviewPending = false;
        const auto [start, size] = LastSelection();
        PreviewPane* pane = m_panel->GetPreviewPane();
        if (pane && size == 1 && !m_selectionInGroup)
            pane->PreviewTypedData(m_analysis, start);
        else if (pane && size > 0)
            pane->PreviewRange(m_analysis, start, size);
    }
    event.Skip();
}

void TextView::OnChar(wxKeyEvent& event)
{
    if (m_fastScroll) {
        if (m_keyRepeat > 2)
            m_fastRender = true;
        ++m_keyRepeat;
    }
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
    if (!m_analysis->HasAnnotation(SelTag))
        return {0, 0};
    auto selected = std::dynamic_pointer_cast<zefra::Selected>(m_analysis->GetAnnotation(SelTag));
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
    const wxUniChar c = event.GetText()[0];
    std::uint8_t byte = 0;
    if (!CharacterByte(c, unsigned(m_charset), byte)) {
        ShowMessage(wxString::Format("%lc is not a valid ascii character", wchar_t(c.GetValue())));
        return;
    }
    const std::uint64_t ea = std::uint64_t(event.GetValue());
    const std::uint64_t offset = event.GetValue() < 0 ? kNoAddress : m_mapping->Ea2Off(ea);
    if (offset == kNoAddress) {
        ShowMessage(wxString::Format("0x%llx is not a valid file address", static_cast<unsigned long long>(ea)));
        return;
    }
    const wxString failure = wxString::Format("could not write value '%lc' at #%llx", wchar_t(c.GetValue()),
                                              static_cast<unsigned long long>(offset));
    if (WriteBytes(offset, {byte}, failure))
        m_text->SelectNextEditable();
}

bool TextView::Paste()
{
    if (!m_text->IsEditing() || !m_text->HasSelection()) {
        wxLogStatus("Not in edit mode !");
        return false;
    }
    const std::uint64_t offset = m_mapping ? m_mapping->Ea2Off(Address(m_text->GetSelection().First())) : kNoAddress;
    if (offset == kNoAddress) {
        wxLogStatus("Cannot modify non physical space !");
        return false;
    }
    std::vector<std::uint8_t> bytes;
    {
        wxClipboardLocker locker;
        if (!locker)
            return false;
        wxString text;
        if (!ReadClipboardBytes(bytes, text))
            for (wxUniChar c : text) {
                std::uint8_t byte = 0;
                if (!CharacterByte(c, unsigned(m_charset), byte)) {
                    ShowMessage(wxString::Format("%lc is not a valid ascii character", wchar_t(c.GetValue())));
                    return false;
                }
                bytes.push_back(byte);
            }
    }
    if (bytes.empty()) {
        wxLogStatus("nothing to paste");
        return false;
    }
    const std::uint64_t fileSize = FileSize();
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
    wxFileOutputStream out(path);
    if (!out.IsOk())
        return false;
    const auto [addressStyle, addressBody] = m_address->ExportHtml("adr");
    const auto [textStyle, textBody] = m_text->ExportHtml("txt");
    const wxString background = m_hub->GetTheme().GetNormalBackground().GetAsString(wxC2S_CSS_SYNTAX);
    wxString html = wxString::Format("<html>\n\t<head>\n\t\t<title>Quorix structure view</title>\n\t\t<style>\n\t\t%s%s\n"
                                     "\t\t</style>\n\t</head>\n\t<body style='background-color: %s'>\n"
                                     "\t\t<table border='0'>\n\t\t\t<tr>\n\t\t\t\t<td width='0%%' "
                                     "style='vertical-align:top'>\n",
                                     addressStyle, textStyle, background);
    html << addressBody << "\n\t\t\t\t</td>\n\t\t\t\t<td style='vertical-align:top'>" << textBody
         << "\n\t\t\t\t</td>\n\t\t\t</tr>\n\t\t</table>\n\t</body>\n</html>";
    const wxScopedCharBuffer utf8 = html.utf8_str();
    out.Write(utf8.data(), utf8.length());
    return true;
}

bool TextView::Export()
{
    wxString folder;
    if (ConfigStore* cache = m_hub->GetCache())
        folder = cache->Read("LastCwd", m_panel ? m_panel->GetDefaultDirectory() : wxString());
    wxFileDialog dialog(nullptr, "Save structure view as", folder, "structure_view.html", "HTML document (*.html)|*.html",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK)
        return true;
    if (!WriteHtml(dialog.GetPath()))
        wxMessageBox("Cannot save current contents in file " + dialog.GetPath(), "Error", wxOK | wxICON_ERROR);
    return true;
}

// ---------------------------------------------------------------------------
// Hovering, clicking and selecting

bool TextView::IsFieldName(std::uint8_t markup) const
{
    const Styles& s = m_styles;
    if (markup == s.field || std::find(std::begin(s.fieldCat), std::end(s.fieldCat), markup) != std::end(s.fieldCat))
        return true;
    return std::find(std::begin(s.fielddanger), std::end(s.fielddanger), markup) != std::end(s.fielddanger);
}

bool TextView::IsPointerValue(std::uint8_t markup) const
{
    return markup == m_styles.va || markup == m_styles.rva || markup == m_styles.offset;
}

bool TextView::IsPlainValue(std::uint8_t markup) const
{
    return markup == m_styles.number || markup == m_styles.string || markup == m_styles.other;
}

void TextView::OnElementHover(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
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

int TextView::ChoosePopupView(std::uint64_t target) const
{
    auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
    if (structures && structures->FindContaining(target))
        return VIEW_STRUCTURE;
    if (auto cfg = m_analysis->GetOrCreate<zefra::CFG>())
        if (const zefra::BasicBlock* block = cfg->FindContaining(target))
            if (zefra::BasicBlock::IsValid(*block))
                return VIEW_DISASSEMBLY;
    return VIEW_HEXA;
}

void TextView::OnElementDwell(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    m_text->SetFocus();
    if (IsPointerValue(event.GetMarkup()) && event.GetData() != kNoAddress)
        m_popupView = ChoosePopupView(event.GetData());
}

void TextView::OnLink(BmlEvent& event)
{
    if (!m_inMainWindow || !m_panel)
        return;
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
    std::size_t index = std::size_t(group);
    if (event.GetData() != 0 && event.GetData() < m_pageHits.size())
        index = std::size_t(event.GetData());
    PreviewHit(index);
    m_selectionPreviewPending = false;
}

void TextView::OnSelection(BmlEvent& event)
{
    zefra::SelectedRange range;
    if (m_text->HasSelection()) {
        const IntervalMap& selection = m_text->GetSelection();
        const std::int64_t b = selection.First(), e = selection.End();
        range = zefra::SelectedRange(Address(b), Address(e));
        for (const auto& [span, selected] : selection.Runs())
            if (span.first < span.second && !selected)
                range.SetMask(Address(span.first), Address(span.second), zefra::MASK_EXCLUDED);
        m_selectionInGroup = std::any_of(m_categoryLayer.begin(), m_categoryLayer.end(), [b](const LayerInterval& g) {
            return g.start <= std::uint64_t(b) && std::uint64_t(b) < g.End();
        });
        const std::vector<zefra::StructAccess> chain = GetStructureChain(Address(b));
        if (chain.empty() || chain.back().GetStart() + chain.back().GetSize() < Address(e)) {
            m_selectionPreviewPending = true;
        } else if (PreviewPane* pane = m_panel->GetPreviewPane()) {
            auto structures = m_analysis->GetOrCreate<zefra::FileStructure>();
            if (const zefra::StructAccess* outer = structures->FindContaining(Address(b)))
                pane->PreviewNote(m_analysis, structures, outer, outer->GetStart());
        }
    }
    m_analysis->Select(range);
}

bool TextView::StartEditing()
{
    // The column starts at its selected digit: the engine's selection,
    // shown anew once an edit elsewhere has ended.
    if (m_text->IsEditing())
        m_text->ToggleEditing();
    SyncSelection();
    m_text->ToggleEditing();
    return m_text->IsEditing();
}

void TextView::SyncSelection()
{
    const auto [start, size] = LastSelection();
    if (size == 0) {
        m_text->SetSelection(IntervalMap());
        return;
    }
    auto selected = std::dynamic_pointer_cast<zefra::Selected>(m_analysis->GetAnnotation(SelTag));
    IntervalMap selection(std::int64_t(start), std::int64_t(start + size));
    for (const zefra::SelectedRange::Interval& part : selected->GetLastSelection().GetRanges())
        if (part.mask == zefra::MASK_EXCLUDED)
            selection.Set(std::int64_t(part.begin), std::int64_t(part.end), false);
    m_text->SetSelection(selection);
}

// ---------------------------------------------------------------------------
// Menus

std::unique_ptr<wxMenu> TextView::BuildContextMenu(const BmlEvent& event, bool addressColumn)
{
    if (!m_panel)
        return nullptr;
    const std::uint64_t ea = event.GetValue() < 0 ? kNoAddress : std::uint64_t(event.GetValue());
    const auto [selStart, selSize] = LastSelection();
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
        if (menu && menu->GetMenuItemCount() > 0)
            menu->InsertSeparator(0);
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
    std::unique_ptr<wxMenu> menu = BuildContextMenu(event, event.GetEventObject() == m_address);
    if (menu && menu->GetMenuItemCount() > 0)
        PopupMenu(menu.get());
}
