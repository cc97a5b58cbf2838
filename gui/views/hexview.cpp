#include "gui/views/hexview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/core/user.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/idleturn.h"
#include "gui/toolkit/theme.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/notemapper.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/menu.h>
#include <wx/scrolbar.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>
#include <cwchar>
#include <limits>

namespace {

using zefra::Address;
using zefra::kNoAddress;

constexpr unsigned GutterCells = dataview::AddressCells;
constexpr std::uint64_t NoHit = ~std::uint64_t(0);
// The value of a comment line: no byte's (-1 would take the running value).
constexpr std::int64_t CommentValue = -2;

} // namespace

using namespace dataview;

unsigned HexLineCells(unsigned bytes, unsigned blockWidth, bool groupBytes)
{
    blockWidth = std::max(blockWidth, 1u);
    // Two digits a byte, and a separator after each byte, or after each
    // block when the bytes of a block are grouped.
    return groupBytes ? 2 * bytes + (bytes + blockWidth - 1) / blockWidth : 3 * bytes;
}

unsigned HexBytesPerLine(unsigned cells, unsigned blockWidth, bool groupBytes, unsigned minBlocks,
                         unsigned maxBlocks)
{
    blockWidth = std::max(blockWidth, 1u);
    const unsigned unit = 2 * blockWidth;
    const unsigned pairWidth = HexLineCells(unit, blockWidth, groupBytes) + unit;
    // A line holds whole pairs of blocks: as many as fit up to the most
    // allowed, never fewer than the least asked for nor than one pair (a
    // narrow window then shows the start of each line).
    unsigned pairs = std::min(cells / pairWidth, maxBlocks / 2);
    pairs = std::max(pairs, minBlocks / 2);
    return unit * std::max(pairs, 1u);
}

// ---------------------------------------------------------------------------

wxBEGIN_EVENT_TABLE(HexView, FileView)
    EVT_CHAR(HexView::OnChar)
    EVT_SCROLL(HexView::OnScroll)
    EVT_SIZE(HexView::OnSize)
    EVT_MOUSEWHEEL(HexView::OnMouseWheel)
    EVT_ENTER_WINDOW(HexView::OnEnterWindow)
    EVT_IDLE(HexView::OnIdle)
wxEND_EVENT_TABLE()

HexView::HexView(ViewHost* workspace, wxWindow* parent, bool inMainWindow)
    : DataView(workspace, parent, VIEW_HEXA, inMainWindow)
{
    const Theme& theme = m_hub->GetTheme();
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());
    SetBackgroundColour(theme.GetNormalBackground());

    const wxFont& font = m_hub->GetFont(false);
    const wxFont& bold = m_hub->GetFont(true);
    const MarkupStyle none;
    // Typing over bytes only where the view belongs to the main window.
    const bool readOnly = !inMainWindow;
    m_bytes = new BinaryMarkupEditor(this, bml::SelectionRun | bml::ForwardKeys, none, none, none, none, font, bold,
                                     0, readOnly);
    m_gutter = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, true);
    m_chars = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, readOnly);

    m_inner = new wxBoxSizer(wxHORIZONTAL);
    m_inner->Add(m_bytes, 0, wxEXPAND | wxRIGHT, FromDIP(16));
    // The character column takes the room left on the right: the labels of
    // the annotations are drawn there, beside the bytes they name.
    m_inner->Add(m_chars, 1, wxEXPAND);
    auto* outer = new wxBoxSizer(wxHORIZONTAL);
    outer->Add(m_gutter, 0, wxEXPAND | wxRIGHT, FromDIP(12));
    outer->Add(m_inner, 1, wxEXPAND);
    outer->Add(m_scroll, 0, wxEXPAND);

    ReadSettings();
    ApplyStripSettings();
    wxCommandEvent styles(EVT_THEME_CHANGED);
    LoadStyles(styles);
    SetSizer(outer);

    BindColumns({m_gutter, m_bytes, m_chars});
    for (BinaryMarkupEditor* column : {m_bytes, m_chars}) {
        column->Bind(EVT_BML_GROUP_ENTER, [this](BmlEvent& event) { HighlightGroup(event, true); });
        column->Bind(EVT_BML_GROUP_LEAVE, [this](BmlEvent& event) { HighlightGroup(event, false); });
        column->Bind(EVT_BML_SELECTION, &HexView::OnSelection, this);
        column->Bind(EVT_BML_ELEMENT_EDIT, &HexView::OnElementEdit, this);
        column->Bind(wxEVT_CHAR, [this, column](wxKeyEvent& event) { BringBackCursor(column, event); });
        column->Bind(EVT_BML_GROUP_CLICK, &HexView::OnGroupClick, this);
    }
    m_bytes->Bind(EVT_BML_LINK, &HexView::OnLink, this);
    FinishConstruction(m_gutter);
}

void HexView::SetFocus()
{
    m_bytes->SetFocus();
}

// ---------------------------------------------------------------------------
// Settings and looks

void HexView::ReadSettings()
{
    ReadCommonSettings();
    // Out-of-range block settings in a hand-edited file must not divide by
    // zero or build absurd lines.
    m_minBlocks = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/MinHexaBlock", 2), 0, 1024));
    m_maxBlocks = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/MaxHexaBlock", 64), 0, 1024));
    m_blockWidth = unsigned(std::clamp<long>(ReadSettingLong("GUI/Data/HexaBlockWidth", 8), 1, 256));
    m_groupBytes = ReadSettingBool("GUI/Data/HexaGroupBytes", false);
    m_lineUnit = 2 * m_blockWidth;
}

void HexView::LoadSettings(wxCommandEvent& event)
{
    event.Skip();
    ReadSettings();
    ApplyStripSettings();
    UpdateBands();
    Layout();
    GoTo(m_currentOffset);
    Relayout(false);
}

void HexView::UpdateBands()
{
    const Theme& theme = m_hub->GetTheme();
    const int cell = std::max(m_bytes->GetCellWidth(), 1);
    const int block = int(m_groupBytes ? 2 * m_blockWidth + 1 : 3 * m_blockWidth);
    wxBrush* normal = wxTheBrushList->FindOrCreateBrush(theme.GetNormalBackground());
    wxBrush* alternate = wxTheBrushList->FindOrCreateBrush(theme.GetNormalBackgroundAlt());
    m_bytes->m_bands = {{block * cell, normal}, {(block - 1) * cell, alternate}, {cell, normal}};
    m_bytes->m_useBands = true;
}

void HexView::LoadStyles(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());

    const MarkupStyle T;
    const wxColour none = wxNullColour;
    const ThemeLooks looks = MakeThemeLooks(theme);
    for (BinaryMarkupEditor* column : {m_chars, m_bytes}) {
        column->SetDefaultStyle(looks.normal);
        column->SetCursorStyle(looks.label);
        column->SetSelectionStyles(looks.selection, looks.excluded);
    }
    UpdateBands();

    Styles& s = m_styles;
    LoadAddressStyles(*m_gutter, theme, s.address, s.bookmark);
    const std::uint8_t digits = bml::Editable | bml::Selectable | bml::ContextMenu;
    s.normal = m_bytes->AddMarkup(T, T, digits, "normal");
    s.charNormal = m_chars->AddMarkup(T, T, digits, "normal");
    const MarkupStyle dim(theme.GetDimForeground(), none, none);
    // A comment line is a link to its comment (an element that carries no
    // value would hand its clicks to the byte after it).
    s.comment = m_bytes->AddMarkup(dim, dim, bml::Link | bml::ContextMenu, "commente");
    const std::uint8_t separator = bml::NoValue | bml::Selectable | bml::ContextMenu;
    s.space = m_bytes->AddMarkup(T, T, separator, "space");
    s.zero = m_bytes->AddMarkup(dim, MarkupStyle(none, none, theme.GetSelectedBackground()), digits, "zero");
    for (unsigned i = 0; i < 16; ++i) {
        const wxColour fg = theme.GetPaletteForeground(i), bg = theme.GetPaletteBackground(i),
                       border = theme.GetPaletteBorder(i);
        s.cat[i] = AddGroupMarkup(*m_bytes, fg, bg, border, wxString::Format("cat%u", i));
        s.subcat[i] = AddNestedMarkup(*m_bytes, fg, bg, digits | bml::Hover, wxString::Format("subcat%u", i));
        s.subcatSpace[i] = AddNestedMarkup(*m_bytes, fg, bg, separator, wxString::Format("subcat%u-space", i));
        s.charCat[i] = m_chars->AddMarkup(T, MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackground(), border),
                                          bml::Hover, wxString::Format("cat%u", i));
    }
    for (unsigned j = 0; j <= MaxDangerLevel; ++j) {
        const wxColour fg = Opaque(theme.GetLevelForeground(std::uint8_t(j)));
        const wxColour bg = Opaque(theme.GetLevelBackground(std::uint8_t(j)));
        s.danger[j] = AddGroupMarkup(*m_bytes, fg, bg, fg, wxString::Format("danger%u", j));
        s.subdanger[j] = AddNestedMarkup(*m_bytes, fg, bg, digits | bml::Hover, wxString::Format("subdanger%u", j));
        s.subdangerSpace[j] = AddNestedMarkup(*m_bytes, fg, bg, separator, wxString::Format("subdanger%u-space", j));
        s.charDanger[j] = m_chars->AddMarkup(T, MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackground(), fg),
                                             bml::Hover, wxString::Format("danger%u", j));
    }
    Refresh();
}

// ---------------------------------------------------------------------------
// Highlight options and annotations

std::vector<HighlightOption> HexView::GetHighlightOptions(bool comparison) const
{
    const Theme& theme = m_hub->GetTheme();
    return MakeHighlightOptions(
        comparison,
        HighlightOption("Dim 00s and FFs", L"0", MarkupStyle(theme.GetDimBackground(), wxNullColour, wxNullColour), false));
}

// ---------------------------------------------------------------------------
// Drawing a page

std::uint64_t HexView::ShowOffset(std::uint64_t requested)
{
    if (!m_mapping)
        return m_currentOffset;
    const Address end = m_mapping->GetEnd();
    if (end == 0 || requested == kNoAddress)
        return m_currentOffset;
    Address v = std::min<Address>(requested, end - 1);

    const std::shared_ptr<zefra::File> file = m_analysis->GetFile();
    const std::uint64_t fileSize = FileSize();
    const std::uint64_t selectionOffset = SelectionAnchor();

    std::uint64_t O = m_mapping->Ea2OffPrev(v);
    if (O == kNoAddress || !file)
        return m_currentOffset;
    v = m_mapping->Off2Ea(O);
    if (v == kNoAddress)
        return m_currentOffset;
    const std::vector<const zefra::Region*>& regions = MappedRegions();
    std::size_t r = 0;
    while (r < regions.size() && regions[r]->GetEnd() <= v)
        ++r;
    Address D = m_mapping->Ea2Va(v);
    Address S = v;
    const std::uint64_t firstOffset = O;

    const std::uint64_t bytesPerLine = std::max(m_bytesPerLine, 1u);
    const Address pageEnd = m_mapping->Off2Ea(O + (std::uint64_t(m_lines) + 1) * bytesPerLine);
    CollectPageAnnotations(v, std::min<Address>(end == kNoAddress ? end : end + 1, pageEnd), m_categoryLayer,
                           m_subCategoryLayer);

    PageMarks marks = FindPageMarks(v, true);

    m_gutter->Clear(true);
    m_bytes->Clear(true);
    m_chars->Clear(true);
    m_pageHits.clear();
    m_shownEnd = v;

    const Styles& st = m_styles;
    const bool dim = !m_fastRender && IsHighlightEnabled(OptionDim);
    const bool danger = IsHighlightEnabled(OptionDanger);
    const std::vector<wxString>& glyphs = GetCharsetGlyphs(unsigned(m_charset));
    static const wchar_t hexDigits[] = L"0123456789ABCDEF";

    LayerCursor groups(m_categoryLayer), nested(m_subCategoryLayer);
    std::uint8_t digitMarkup = st.normal, separatorMarkup = st.space;
    std::uint64_t hitIndex = NoHit;
    unsigned drawn = 0;
    bool pageEnded = false;

    auto endLine = [this]() {
        m_gutter->NewLine();
        m_bytes->NewLine();
        m_chars->NewLine();
    };

    while (r < regions.size() && !pageEnded) {
        marks.SkipTo(S);

        if (marks.CommentAt(S)) {
            if (auto* note = dynamic_cast<const zefra::UserComment*>(marks.comment.Get())) {
                for (const std::wstring& text : note->Expand()) {
                    m_bytes->AppendText(L"; " + wxString(text), st.comment, S, CommentValue);
                    endLine();
                    ++drawn;
                }
            }
            ++marks.comment;
        } else {
            AppendAddress(m_gutter, marks.bookmark, S + bytesPerLine, FormatAddress(O, D, *regions[r], selectionOffset),
                          st.bookmark, st.address, S, false);

            for (unsigned i = 0; i < bytesPerLine; ++i) {
                if (i > 0 && marks.CommentAt(S))
                    break;
                // 1. The byte.
                std::uint8_t value = 0;
                bool inFile = false;
                if (O != kNoAddress && O < fileSize) {
                    const std::uint8_t* byte = file->Read(O, 1);
                    if (!byte)
                        break;
                    value = *byte;
                    inFile = true;
                }
                // 2. The group of the category layer.
                if (const LayerInterval* group = groups.Open(S, S + 1)) {
                    const LayerInterval& g = *group;
                    wxString label;
                    if (!m_fastRender && m_labels)
                        if (auto* named = dynamic_cast<const zefra::NamedNote*>(g.note))
                            label = " " + wxString(named->GetName()) + " ";
                    const unsigned k = StyleIndex(g.note, CategoryOf(g.note));
                    std::uint8_t bytesMarkup = st.cat[k], charsMarkup = st.charCat[k];
                    if (const std::uint8_t level = DangerLevel(g.note)) {
                        if (danger) {
                            bytesMarkup = st.danger[level];
                            charsMarkup = st.charDanger[level];
                        }
                        const std::wstring tag = dynamic_cast<const zefra::DangerousNote*>(g.note)->GetDangerTag();
                        if (!tag.empty() && !m_fastRender)
                            label += "[" + wxString(tag) + "] ";
                    }
                    const auto hit = std::int64_t(m_pageHits.size());
                    // The label goes on the character column's group, whose
                    // lines end with room to the right for it.
                    const std::uint32_t bytesGroup = m_bytes->BeginGroup(bytesMarkup, hit, wxString());
                    const std::uint32_t charsGroup = m_chars->BeginGroup(charsMarkup, hit, label);
                    m_pageHits.push_back(MakeHit(g, S, bytesGroup, charsGroup));
                }
                // 3. A nested annotation.
                if (const LayerInterval* element = nested.Open(S, S + 1)) {
                    const LayerInterval& g = *element;
                    const unsigned k = StyleIndex(g.note, CategoryOf(g.note));
                    digitMarkup = st.subcat[k];
                    separatorMarkup = st.subcatSpace[k];
                    if (const std::uint8_t level = DangerLevel(g.note); level && danger) {
                        digitMarkup = st.subdanger[level];
                        separatorMarkup = st.subdangerSpace[level];
                    }
                    hitIndex = m_pageHits.size();
                    m_pageHits.push_back(MakeHit(g, S, 0, 0));
                }
                // 4. The digits.
                std::uint8_t markup = digitMarkup;
                if (markup == st.normal && (value == 0x00 || value == 0xFF) && dim)
                    markup = st.zero;
                m_bytes->AppendText(&hexDigits[value >> 4], 1, 1, markup, hitIndex, std::int64_t(2 * S));
                m_bytes->AppendText(&hexDigits[value & 15], 1, 1, markup, hitIndex, std::int64_t(2 * S + 1));
                // 5. The glyph.
                m_chars->AppendText(glyphs[value], st.charNormal, hitIndex, std::int64_t(S));
                // 6. Groups and nested annotations that end here.
                if (groups.Close(S + 1)) {
                    m_bytes->EndGroup();
                    m_chars->EndGroup();
                }
                if (nested.Close(S + 1)) {
                    digitMarkup = st.normal;
                    separatorMarkup = st.space;
                    hitIndex = NoHit;
                }
                // 7. The separator.
                if (i + 1 < bytesPerLine) {
                    const wchar_t* separator = L" ";
                    if ((i % m_lineUnit) + 1 == m_lineUnit)
                        separator = L"-";
                    else if (m_groupBytes && (i % m_blockWidth) + 1 != m_blockWidth)
                        separator = nullptr;
                    if (separator)
                        m_bytes->AppendText(separator, 1, 1, separatorMarkup, 0, -1);
                }
                // 8. The next byte.
                if (inFile) {
                    ++O;
                    if (O >= fileSize)
                        pageEnded = true;
                }
                ++S;
                if (D != kNoAddress)
                    ++D;
                if (pageEnded)
                    break;
                // 9. The next region once this one's file bytes are done. It
                // starts a line of its own, as in the structure view: the
                // bytes skipped between regions would otherwise shift every
                // later line's columns, and the gutter names one region a line.
                if (O >= regions[r]->GetOffset() + regions[r]->GetFileSize()) {
                    pageEnded = !EnterNextRegion(regions, r, O, S, D);
                    break;
                }
            }
            endLine();
            ++drawn;
        }
        if (drawn >= m_lines + 1)
            break;
    }

    m_gutter->Commit(true);
    m_bytes->Commit(true);
    m_chars->Commit(true);
    if (PaintsAtOnce())
        for (wxWindow* column : {static_cast<wxWindow*>(m_gutter), static_cast<wxWindow*>(m_bytes),
                                 static_cast<wxWindow*>(m_chars)})
            column->Update();
    m_shownEnd = S;
    m_scroll->SetThumbPosition(firstOffset);
    return v;
}

// ---------------------------------------------------------------------------
// Layout and scrolling

void HexView::OnSize(wxSizeEvent& event)
{
    event.Skip();
    Relayout(false);
}

void HexView::Relayout(bool force)
{
    Layout();
    unsigned lines = 0, cells = 0;
    if (!MeasurePage(*m_bytes, lines, cells))
        return;
    const int lineHeight = m_bytes->GetLineHeight();
    const int cell = m_bytes->GetCellWidth();
    const unsigned bytesPerLine = HexBytesPerLine(cells, m_blockWidth, m_groupBytes, m_minBlocks, m_maxBlocks);
    if (!force && bytesPerLine == m_bytesPerLine && lines == m_lines && m_groupBytes == m_appliedGroupBytes)
        return;
    m_bytesPerLine = bytesPerLine;
    m_lines = lines;
    m_scroll->SetThumbSize(std::uint64_t(bytesPerLine) * lines);
    m_scroll->Refresh();
    // A window narrower than a line keeps its scroll bar in sight: the
    // columns then show the start of each line, cut at the window's edge.
    const int room = int(cells) * cell;
    const int bytesWidth = std::min(cell * int(HexLineCells(bytesPerLine, m_blockWidth, m_groupBytes)), room);
    const int charsWidth = std::min(std::max(m_chars->GetCellWidth(), 1) * int(bytesPerLine), room - bytesWidth);
    const wxSize bytesSize(bytesWidth, lineHeight);
    const wxSize charsSize(std::max(charsWidth, 0), lineHeight);
    if (m_bytes->GetMinSize() != bytesSize || m_chars->GetMinSize() != charsSize) {
        m_bytes->SetMinSize(bytesSize);
        m_chars->SetMinSize(charsSize);
    }
    UpdateScrollRange();
    Layout();
    // A resize is painted whole by the paint that follows it.
    RedrawPageLater();
    m_appliedGroupBytes = m_groupBytes;
}

void HexView::UpdateScrollRange()
{
    m_lastStart = 0;
    if (!m_mapping)
        return;
    const std::uint64_t fileSize = FileSize();
    const std::uint64_t bytesPerLine = std::max(m_bytesPerLine, 1u);
    const std::uint64_t rounded = (fileSize + bytesPerLine - 1) / bytesPerLine * bytesPerLine;
    m_scroll->SetRange(rounded + 2 * bytesPerLine);
    const Address end = m_mapping->GetEnd();
    if (end == 0)
        return;
    std::uint64_t o = m_mapping->Ea2OffPrev(end - 1);
    if (o == kNoAddress) {
        m_lastStart = end - 1;
        return;
    }
    const std::uint64_t k = std::min(m_lines, 2u);
    o -= std::min(o, (o % bytesPerLine) + k * bytesPerLine);
    m_lastStart = o < fileSize ? m_mapping->Off2Ea(o) : end - 1;
}

void HexView::ScrollBy(std::int64_t delta)
{
    Address a = AddressFileBytesAway(m_currentOffset, delta);
    if (a == kNoAddress)
        return;
    // The page may stay beyond the last start but never moves further down.
    // A last start of 0 (a file that fits on the page) is a limit too.
    a = std::min(a, std::max(m_lastStart, m_currentOffset));
    if (a <= m_mapping->GetEnd())
        GoTo(a);
}

void HexView::OnMouseWheel(wxMouseEvent& event)
{
    if (event.GetWheelRotation() == 0 || event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL)
        return;
    const std::int64_t n = std::int64_t(m_bytesPerLine) * std::max(event.GetLinesPerAction(), 1);
    ScrollBy(event.GetWheelRotation() < 0 ? n : -n);
}

void HexView::OnScroll(wxScrollEvent& event)
{
    const std::uint64_t position = std::uint64_t(std::max(event.GetPosition(), 0)) * m_scroll->GetScale();
    if (position == m_currentOffset && event.GetEventType() != wxEVT_SCROLL_TOP)
        return;
    const std::int64_t line = m_bytesPerLine;
    const std::int64_t page = std::int64_t(std::max(m_lines, 1u) - 1) * line;
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_SCROLL_TOP) {
        GoTo(0);
    } else if (type == wxEVT_SCROLL_BOTTOM) {
        ScrollBy(std::numeric_limits<std::int64_t>::max());
    } else if (type == wxEVT_SCROLL_LINEUP) {
        ScrollBy(-line);
    } else if (type == wxEVT_SCROLL_LINEDOWN) {
        ScrollBy(line);
    } else if (type == wxEVT_SCROLL_PAGEUP) {
        ScrollBy(-page);
    } else if (type == wxEVT_SCROLL_PAGEDOWN) {
        ScrollBy(page);
    } else if (type == wxEVT_SCROLL_THUMBTRACK) {
        if (m_fastScroll)
            m_fastRender = true;
        const std::uint64_t bytesPerLine = std::max(m_bytesPerLine, 1u);
        std::uint64_t o = position;
        if (o % bytesPerLine)
            o += bytesPerLine - o % bytesPerLine;
        Address a = m_mapping ? m_mapping->Off2Ea(o) : kNoAddress;
        // Past the file's end: the thumb stops where scrolling stops.
        if (a == kNoAddress || a > m_lastStart)
            a = m_lastStart;
        if (m_mapping && a <= m_mapping->GetEnd())
            GoTo(a);
    }
}

void HexView::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    // A window that had the idle event before did this turn's piece and
    // asked for the next turn: ours waits for it (IdlePieceTaken).
    if (IdlePieceTaken(event))
        return;
    // A rebuilt set or a redrawn page is this turn's work: the preview
    // waits for the next one.
    if (CatchUpWhenIdle()) {
        event.RequestMore();
        return;
    }
    PreviewSelection();
}

// ---------------------------------------------------------------------------
// Keys

bool HexView::MoveCursor(int key, const wxObject* origin)
{
    // Both columns show the engine's selection; the keys move the cursor of
    // the column they were typed in (the one clicked last), else of the one
    // holding a cursor, the character column first. The moved cursor becomes
    // the engine's selection, so that the other column and the status bar
    // follow it.
    BinaryMarkupEditor* column = origin == m_bytes ? m_bytes : origin == m_chars ? m_chars : nullptr;
    if (!column || !column->HasSelection())
        column = m_chars->HasSelection() ? m_chars : m_bytes->HasSelection() ? m_bytes : nullptr;
    if (!column)
        return false;
    // Positions per byte: the byte column counts half-bytes, the high digit
    // first; the character column counts bytes.
    const std::int64_t unit = column == m_bytes ? 2 : 1;
    const std::int64_t line = m_bytesPerLine;
    const std::int64_t top = std::int64_t(m_currentOffset);
    const std::int64_t shownEnd = std::int64_t(m_shownEnd);
    const std::int64_t p = column->GetSelection().First(), q = column->GetSelection().End();
    IntervalMap moved;
    switch (key) {
    case WXK_LEFT:
        if (p > unit * top)
            moved = IntervalMap(p - 1, q - 1);
        break;
    case WXK_RIGHT:
        if (p + 1 < unit * shownEnd)
            moved = IntervalMap(p + 1, q + 1);
        break;
    case WXK_UP:
        if (p / unit >= line && p / unit - line >= top)
            moved = IntervalMap(p - unit * line, p - unit * line + 1);
        break;
    case WXK_DOWN:
        if (p / unit + line < shownEnd)
            moved = IntervalMap(p + unit * line, p + unit * line + 1);
        break;
    default:
        return false;
    }
    // A cursor that would leave the page stays.
    if (!moved.IsEmpty() && moved != column->GetSelection()) {
        column->SetSelection(moved);
        SelectColumn(column);
    }
    return true;
}

void HexView::OnChar(wxKeyEvent& event)
{
    CountKeyRepeat();
    const std::int64_t line = m_bytesPerLine;
    const std::int64_t page = std::int64_t(std::max(m_lines, 1u) - 1) * line;
    const int key = event.GetKeyCode();
    switch (key) {
    case WXK_END:
        ScrollBy(std::int64_t(std::min<std::uint64_t>(m_mapping ? m_mapping->GetEnd() : 0,
                                                      std::numeric_limits<std::int64_t>::max())));
        break;
    case WXK_HOME:
        GoTo(0);
        break;
    case WXK_LEFT:
    case WXK_RIGHT:
        if (m_inMainWindow && HandleHistoryKey(event))
            break;
        if (event.AltDown()) {
            event.Skip();
            return;
        }
        if (!MoveCursor(key, event.GetEventObject()))
            ScrollBy(key == WXK_LEFT ? -1 : 1);
        break;
    case WXK_UP:
    case WXK_DOWN:
        if (!MoveCursor(key, event.GetEventObject()))
            ScrollBy(key == WXK_UP ? -line : line);
        break;
    case WXK_INSERT:
        // The focused column starts or ends typing in place itself (never
        // outside the main window, where the columns are read-only).
        break;
    case WXK_PAGEUP:
        ScrollBy(-page);
        break;
    case WXK_PAGEDOWN:
        ScrollBy(page);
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
// Hovering annotations

void HexView::HighlightGroup(const BmlEvent& event, bool on)
{
    const std::int64_t hit = event.GetGroupValue();
    if (hit < 0 || std::size_t(hit) >= m_pageHits.size())
        return;
    const PageHit& page = m_pageHits[std::size_t(hit)];
    m_chars->SetGroupHighlight(page.charsGroup, on);
    m_bytes->SetGroupHighlight(page.bytesGroup, on);
}

void HexView::OnGroupClick(BmlEvent& event)
{
    const std::int64_t group = event.GetGroupValue();
    if (!m_inMainWindow || event.GetGroupMarkup() == 0 || group < 0 || std::size_t(group) >= m_pageHits.size())
        return;
    // The element's data names the nested annotation under the pointer.
    const std::uint64_t nested = event.GetData();
    PreviewHit(nested < m_pageHits.size() ? std::size_t(nested) : std::size_t(group));
    // The idle selection preview must not replace it.
    m_selectionChanged = false;
}

// ---------------------------------------------------------------------------
// Comment lines and right-click menus

void HexView::OnLink(BmlEvent& event)
{
    if (m_inMainWindow && m_panel && event.GetEventObject() == m_bytes && event.GetMarkup() == m_styles.comment)
        m_panel->InteractiveSetComment(event.GetData());
}

std::unique_ptr<wxMenu> HexView::BuildContextMenu(const BmlEvent& event, const wxWindow* column)
{
    if (!m_panel)
        return nullptr;
    if (column == m_gutter) {
        if (event.GetValue() < 0)
            return nullptr;
        const auto address = std::uint64_t(event.GetValue());
        std::unique_ptr<wxMenu> menu = m_panel->CreateAddressMenu(address, false, 0);
        if (menu)
            InsertSectionMenu(*menu, address);
        return menu;
    }
    if (column != m_bytes && column != m_chars)
        return nullptr;

    // The byte under the pointer: a comment line stands for the byte it
    // comments, a digit for its byte; none off the elements.
    Address t = kNoAddress;
    if (column == m_bytes && event.GetMarkup() == m_styles.comment)
        t = event.GetData();
    else if (event.GetValue() >= 0)
        t = column == m_bytes ? Address(event.GetValue()) / 2 : Address(event.GetValue());
    const zefra::SelectedRange selection = m_analysis->GetOrCreate<zefra::Selected>()->GetLastSelection();
    const bool inSelection = t != kNoAddress && selection.Contains(t);
    if (inSelection && selection.GetSize() > 1)
        return m_panel->CreateSelectionMenu();

    std::unique_ptr<wxMenu> menu;
    if (t != kNoAddress)
        menu = m_panel->CreateAddressMenu(t, false, 0);
    if (!menu)
        menu = std::make_unique<wxMenu>();
    // Markup 0 is no group's: the pointer lies in an annotation's group.
    const std::int64_t group = event.GetGroupValue();
    if (event.GetGroupMarkup() != 0 && group >= 0 && std::size_t(group) < m_pageHits.size()) {
        const bool hadItems = menu->GetMenuItemCount() > 0;
        std::size_t inserted = 0;
        if (t == kNoAddress) {
            const PageHit& hit = m_pageHits[std::size_t(group)];
            if (!dynamic_cast<const zefra::References*>(hit.note)) {
                InsertElementMenu(*menu, hit.annotation, hit.note, hit.start);
                ++inserted;
            }
        } else if (EnsureMergedAnnotations(); m_merged) {
            inserted = InsertElementMenus(*menu, *m_merged, t, true);
        }
        if (hadItems && inserted > 0)
            menu->InsertSeparator(inserted);
    }
    if (inSelection)
        InsertSelectionMenu(*menu);
    return menu;
}

void HexView::OnContextMenu(BmlEvent& event)
{
    if (!m_inMainWindow)
        return;
    auto* column = dynamic_cast<wxWindow*>(event.GetEventObject());
    std::unique_ptr<wxMenu> menu = BuildContextMenu(event, column);
    if (menu && menu->GetMenuItemCount() > 0)
        PopupMenu(menu.get(), ScreenToClient(wxGetMousePosition()));
}

// ---------------------------------------------------------------------------
// Selection

void HexView::OnSelection(BmlEvent& event)
{
    m_selectionChanged = true;
    if (event.GetEventObject() == m_bytes)
        SelectColumn(m_bytes);
    else if (event.GetEventObject() == m_chars)
        SelectColumn(m_chars);
}

void HexView::SelectColumn(BinaryMarkupEditor* column)
{
    m_selectionChanged = true;
    const IntervalMap& selection = column->GetSelection();
    zefra::SelectedRange range;
    if (column->HasSelection() && column != m_bytes) {
        range = SelectedBytes(selection);
    } else if (column->HasSelection()) {
        const std::int64_t b = selection.First(), e = selection.End();
        range = zefra::SelectedRange(Address(b / 2), Address(e / 2 + e % 2));
        for (const auto& [span, selected] : selection.Runs()) {
            std::int64_t j = span.first, i = span.second;
            // Half-byte positions: an odd end or start cuts a byte in two.
            if (j % 2 == 1) {
                range.SetMask(Address(j / 2), Address(j / 2 + 1), selected ? zefra::MASK_LOW : zefra::MASK_HIGH);
                ++j;
            }
            if (i % 2 == 1 && i > j) {
                --i;
                range.SetMask(Address(i / 2), Address(i / 2 + 1), selected ? zefra::MASK_HIGH : zefra::MASK_LOW);
            }
            if (j < i && !selected)
                range.SetMask(Address(j / 2), Address(i / 2), zefra::MASK_EXCLUDED);
        }
    }
    m_analysis->Select(range);
}

void HexView::SyncSelection()
{
    const auto selected = SelectedAnnotation();
    if (!selected)
        return;
    const zefra::SelectedRange last = selected->GetLastSelection();
    if (last.IsEmpty()) {
        m_chars->SetSelection(IntervalMap());
        m_bytes->SetSelection(IntervalMap());
        return;
    }
    const auto s = std::int64_t(last.GetStart()), n = std::int64_t(last.GetSize());

    // Two digits a byte; the character column shows the bytes.
    std::int64_t first = 2 * s, end = 2 * (s + n);
    if (last.GetMask(Address(s)) == zefra::MASK_LOW)
        ++first;
    if (last.GetMask(Address(s + n - 1)) == zefra::MASK_HIGH)
        --end;
    IntervalMap bytes(first, end);
    for (const zefra::SelectedRange::Interval& part : last.GetRanges()) {
        const auto h = std::int64_t(part.begin), l = std::int64_t(part.end);
        switch (part.mask) {
        case zefra::MASK_EXCLUDED:
            bytes.Set(2 * h, 2 * l, false);
            break;
        case zefra::MASK_LOW:
        case zefra::MASK_HIGH:
            // One digit of each byte: the other is excluded.
            for (std::int64_t b = h; b < l; ++b) {
                const bool low = part.mask == zefra::MASK_LOW;
                bytes.Set(2 * b, 2 * b + 1, !low);
                bytes.Set(2 * b + 1, 2 * b + 2, low);
            }
            break;
        default:
            break;
        }
    }
    // A column the user types in keeps its cursor: the selection a run
    // reports again after each typed digit would pull it back.
    if (!m_chars->IsEditing())
        m_chars->SetSelection(ShownBytes(last));
    if (!m_bytes->IsEditing())
        m_bytes->SetSelection(bytes);
    if (m_rebased)
        GoTo(m_currentOffset);
}

bool HexView::Copy()
{
    const auto selected = SelectedAnnotation();
    const zefra::SelectedRange last = selected ? selected->GetLastSelection() : zefra::SelectedRange();
    if (last.IsEmpty() || !m_panel)
        return true;
    std::vector<std::uint8_t> mask;
    if (last.HasMask()) {
        mask.resize(std::size_t(std::min<std::uint64_t>(last.GetSize(), ViewHost::kCopyLimit + 1)));
        for (std::size_t i = 0; i < mask.size(); ++i)
            mask[i] = last.GetMask(last.GetStart() + i);
    }
    const int format = wxWindow::FindFocus() == m_bytes ? 1 : 2;
    m_panel->Copy(last.GetStart(), last.GetSize(), format, mask.empty() ? nullptr : &mask);
    return true;
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const ViewRegistration kRegistration({
    .id = VIEW_HEXA,
    .name = "Hexadecimal",
    .icon = "wxART_VIEW_HEXA",
    .functionKey = 2,
    .pair = VIEW_LAST_DATA,
    .helpPage = "/ui/views/hexadecimal.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool inMainWindow) -> View* {
        return new HexView(workspace, parent, inMainWindow);
    },
    .menu = {2, "&Hexa/Structure", "Switch to data display (text/hexa)"},
});

} // namespace
