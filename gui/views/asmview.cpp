#include "gui/views/asmview.h"

#include "engine/components.h"
#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "gui/app/asmprinter.h"
#include "gui/app/configstore.h"
#include "gui/app/disasmapp.h"
#include "gui/app/events.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/bmlevent.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/theme.h"
#include "gui/views/asmexport.h"
#include "gui/views/entropyscroll.h"
#include "gui/views/viewhost.h"

#include <wx/confbase.h>
#include <wx/scrolbar.h>
#include <wx/sizer.h>

#include <algorithm>

namespace {
constexpr int kWheelLines = 3;
constexpr std::uint64_t kNone = ~std::uint64_t{0};
} // namespace

wxBEGIN_EVENT_TABLE(AsmView, FileView)
    EVT_CHAR(AsmView::OnChar)
    EVT_SCROLL(AsmView::OnScroll)
    EVT_MOUSEWHEEL(AsmView::OnMouseWheel)
    EVT_IDLE(AsmView::OnIdle)
wxEND_EVENT_TABLE()

AsmView::AsmView(ViewHost* workspace, wxWindow* parent, bool interactive)
    : FileView(workspace, parent, VIEW_DISASSEMBLY), m_interactive(interactive)
{
    const Theme& theme = m_hub->GetTheme();
    SetBackgroundColour(theme.GetNormalBackground());
    const wxFont& font = m_hub->GetFont(false);
    const wxFont& bold = m_hub->GetFont(true);
    const MarkupStyle none;
    m_gutter = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, true);
    m_text = new BinaryMarkupEditor(this, bml::ForwardKeys, none, none, none, none, font, bold, 0, !interactive);
    m_scroll = new EntropyScroll(workspace, this);

    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_gutter, 0, wxEXPAND | wxRIGHT, FromDIP(8));
    sizer->Add(m_text, 1, wxEXPAND);
    sizer->Add(m_scroll, 0, wxEXPAND);
    SetSizer(sizer);
    const int gutterWidth = 30 * std::max(m_gutter->GetCellWidth(), 1);
    m_gutter->SetMinSize(wxSize(gutterWidth, std::max(m_gutter->GetLineHeight(), 1)));

    wxCommandEvent settings(EVT_SETTINGS_CHANGED);
    LoadSettings(settings);
    const bool localLabels = m_hub->GetConfig() ? m_hub->GetConfig()->ReadBool("GUI/ASM/LocalLabels", true) : true;
    m_asmPrinter = std::make_unique<AsmPrettyPrinter>(*m_text, m_analysis, m_hub, true, localLabels);
    wxCommandEvent styles(EVT_THEME_CHANGED);
    LoadStyles(styles);

    for (wxWindow* window : {static_cast<wxWindow*>(m_gutter), static_cast<wxWindow*>(m_text),
                             static_cast<wxWindow*>(m_scroll)})
        window->Bind(wxEVT_MOUSEWHEEL, &AsmView::OnMouseWheel, this);
    for (BinaryMarkupEditor* editor : {m_gutter, m_text})
        editor->Bind(EVT_BML_RESIZE, &AsmView::OnResize, this);
    Bind(wxEVT_SIZE, &AsmView::OnSize, this);
    m_hub->Bind(EVT_THEME_CHANGED, &AsmView::LoadStyles, this);
    m_hub->Bind(EVT_SETTINGS_CHANGED, &AsmView::LoadSettings, this);
    if (m_analysis)
        m_hub->Bind(EVT_ANNOTATION_FINISHED, &AsmView::OnAnnotation, this, m_analysis->GetId());
    UpdateLastPosition();
}

AsmView::~AsmView()
{
    m_hub->Unbind(EVT_THEME_CHANGED, &AsmView::LoadStyles, this);
    m_hub->Unbind(EVT_SETTINGS_CHANGED, &AsmView::LoadSettings, this);
    if (m_analysis)
        m_hub->Unbind(EVT_ANNOTATION_FINISHED, &AsmView::OnAnnotation, this, m_analysis->GetId());
    m_asmPrinter.reset();
}

void AsmView::LoadSettings(wxCommandEvent& event)
{
    event.Skip();
    wxConfigBase* config = m_hub->GetConfigStore();
    wxConfigBase* cache = m_hub->GetCacheStore();
    if (cache) {
        m_hexNumbers = cache->ReadBool("GUI/ShowHexadecimalNumbers", true);
        m_rebased = cache->ReadBool("GUI/ShowRebased", false);
        m_physical = cache->ReadBool("GUI/ShowPhysicalAddress", false);
    }
    if (config) {
        m_stackDetails = int(config->ReadLong("GUI/ASM/StackDetails", 1));
        m_quickJumpsEnabled = config->ReadBool("GUI/ASM/QuickJumps", true);
        m_charset = int(config->ReadLong("GUI/Charset", 1));
    }
    if (event.GetEventType() == EVT_SETTINGS_CHANGED && IsShown() && !m_navigationPending)
        m_renderPending = true;
}

void AsmView::LoadStyles(wxCommandEvent& event)
{
    event.Skip();
    const Theme& theme = m_hub->GetTheme();
    const ThemeLooks looks = MakeThemeLooks(theme);
    for (BinaryMarkupEditor* editor : {m_gutter, m_text}) {
        editor->SetDefaultStyle(looks.normal);
        editor->SetGroupLabelStyle(looks.label);
        editor->SetSelectionStyles(looks.selection, looks.excluded);
        UseThemeTextColour(*editor, theme);
    }
    m_markups = RegisterListingMarkups(*m_text, theme);
    RegisterListingMarkups(*m_gutter, theme);
    m_scroll->SetBackgroundColour(theme.GetNormalBackground());
    SetBackgroundColour(theme.GetNormalBackground());
    if (IsShown() && !m_navigationPending)
        m_renderPending = true;
}

void AsmView::OnAnnotation(AnnotationEvent& event)
{
    event.Skip();
    if (m_asmPrinter)
        m_asmPrinter->Refresh(event.GetTag());
    const std::uint32_t tag = event.GetTag();
    if (tag == zefra::MappingAnnotation::tag || tag == zefra::Assembly::tag)
        UpdateLastPosition();
    if (IsShown() && !m_navigationPending)
        m_renderPending = true;
}

void AsmView::UpdateLastPosition()
{
    const std::uint64_t size = m_analysis && m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
    // A 0-byte file must not wrap the last start to all ones.
    const std::uint64_t lastOffset = size > 10 ? size - 10 : 0;
    const std::uint64_t a = AddressOf(lastOffset);
    m_lastPosition = a == kNone ? 0 : a;
    if (m_scroll) {
        m_scroll->SetRange(size);
        m_scroll->SetThumbSize(std::max<std::uint64_t>(1, std::uint64_t(m_lines) * 4));
    }
}

std::uint64_t AsmView::AddressOf(std::uint64_t offset) const
{
    if (!m_analysis)
        return kNone;
    return m_analysis->GetMapping()->Off2Ea(offset);
}

std::uint64_t AsmView::OffsetOf(std::uint64_t address) const
{
    if (!m_analysis)
        return 0;
    auto mapping = m_analysis->GetMapping();
    std::uint64_t o = mapping->Ea2Off(address);
    if (o == kNone)
        o = mapping->Ea2OffNext(address);
    return o == kNone ? 0 : o;
}

std::pair<std::uint64_t, std::uint64_t> AsmView::GetDisplayedRange() const
{
    const std::uint64_t end = AddressOf(m_displayedEnd);
    return {m_currentOffset, end == kNone ? m_currentOffset : end};
}

std::vector<HighlightOption> AsmView::GetHighlightOptions(bool) const
{
    const Theme& theme = m_hub->GetTheme();
    static const char* const names[] = {"JumpsAndCalls", "Xor", "Arithmetic", "Boolean", "Stack", "Fpu", "Mmx"};
    std::vector<HighlightOption> options;
    for (unsigned i = 0; i < 7; ++i)
        options.push_back(HighlightOption(
            names[i], L"",
            MarkupStyle(theme.GetNormalBackground(), theme.GetPaletteContrast(i, theme.GetNormalBackground()),
                        wxNullColour),
            false));
    // Offered and stored; the listing shows data items the same either way.
    options.push_back(HighlightOption("Display data as \"db\"", L"D",
                                      MarkupStyle(theme.GetDimForeground(), theme.GetNormalBackground(), wxNullColour),
                                      false));
    return options;
}

ListingOptions AsmView::RenderOptions() const
{
    ListingOptions options;
    options.charset = m_charset;
    options.maxLines = std::uint32_t(m_lines) + 1;
    options.commentColumn = 80;
    options.rebased = m_rebased;
    options.jumpArrows = true;
    options.hexNumbers = m_hexNumbers;
    options.physical = m_physical;
    options.showBytes = true;
    options.headers = true;
    options.stackDetails = m_stackDetails;
    return options;
}

std::uint64_t AsmView::ShowOffset(std::uint64_t address)
{
    if (!m_analysis)
        return m_currentOffset;
    address = std::min(address, m_lastPosition);
    // Snap to the start of the item holding the address.
    if (auto assembly = m_analysis->GetOrCreate<zefra::Assembly>()) {
        auto it = assembly->find(address);
        if (!it.AtEnd() && it.GetAddress() <= address)
            address = it.GetAddress();
    }
    const std::uint64_t o = OffsetOf(address);
    const std::uint64_t s = AddressOf(o);
    if (s == kNone || s > m_lastPosition)
        return m_currentOffset;
    for (unsigned i = 0; i < AsmPrettyPrinter::HL_COUNT; ++i)
        m_asmPrinter->SetHighlight(i, IsHighlightEnabled(i));
    m_quickJumps.clear();
    m_lineGroups.clear();
    m_text->Clear(true);
    m_gutter->Clear(true);
    m_text->SetVisibleSize(std::max(1, m_text->GetClientSize().x / std::max(1, m_text->GetCellWidth())),
                           m_lines);
    const std::uint64_t size = m_analysis->GetFile() ? m_analysis->GetFile()->GetSize() : 0;
    m_displayedEnd = PrintDisassembly(o, size, *m_analysis, m_gutter, *m_text, *m_asmPrinter, nullptr, m_markups,
                                      m_quickJumpsEnabled ? &m_quickJumps : nullptr, &m_lineGroups, RenderOptions());
    m_text->Commit();
    m_scroll->SetThumbPosition(o);
    m_text->Refresh();
    m_gutter->Commit();
    m_gutter->Refresh();
    m_renderPending = false;
    return s;
}

void AsmView::SetFocus()
{
    m_text->SetFocus();
}

bool AsmView::Copy()
{
    if (!m_analysis)
        return false;
    auto selected = m_analysis->GetOrCreate<zefra::Selected>();
    zefra::SelectedRange range = selected->GetLastSelection();
    if (range.IsEmpty()) {
        if (m_lineGroups.empty())
            return false;
        range = zefra::SelectedRange(m_lineGroups.front().start, m_lineGroups.front().end);
    }
    m_panel->Copy(range.GetStart(), range.GetSize(), 5);
    return true;
}

bool AsmView::Export()
{
    return ExportDisassembly(this, *m_gutter, *m_text, m_hub, m_panel->GetDefaultDirectory());
}

void AsmView::MoveLines(int lines)
{
    for (int i = 0; i < lines; ++i)
        LineDown();
    for (int i = 0; i < -lines; ++i)
        LineUp();
}

void AsmView::LineDown()
{
    if (!m_analysis)
        return;
    std::uint64_t next = kNone;
    if (m_lineGroups.size() >= 2)
        next = m_lineGroups[1].start;
    else if (!m_lineGroups.empty())
        next = m_lineGroups[0].end;
    else
        next = AddressOf(OffsetOf(m_currentOffset) + 1);
    if (next != kNone && next > m_currentOffset && next <= m_lastPosition)
        GoTo(next);
}

void AsmView::LineUp()
{
    if (!m_analysis)
        return;
    const std::uint64_t o = OffsetOf(m_currentOffset);
    if (o == 0)
        return;
    std::uint64_t previous = AddressOf(o - 1);
    if (previous == kNone)
        return;
    auto assembly = m_analysis->GetOrCreate<zefra::Assembly>();
    auto it = assembly->find(previous);
    if (!it.AtEnd() && it.GetAddress() <= previous)
        previous = it.GetAddress();
    GoTo(previous);
}

void AsmView::PageDown()
{
    const std::uint64_t last = AddressOf(m_displayedEnd);
    if (last != kNone && last > m_currentOffset)
        GoTo(std::min(last, m_lastPosition));
}

void AsmView::PageUp()
{
    if (!m_analysis)
        return;
    auto assembly = m_analysis->GetOrCreate<zefra::Assembly>();
    ListingOptions options = RenderOptions();
    options.jumpArrows = false;
    options.showBytes = false;
    options.measureOnly = true;
    options.maxLines = 100000;
    std::uint64_t top = m_currentOffset;
    std::uint64_t total = 0;
    // Steps back one item at a time while the lines from there down to the
    // current top still fit on one screen.
    while (true) {
        const std::uint64_t o = OffsetOf(top);
        if (o == 0)
            break;
        std::uint64_t previous = AddressOf(o - 1);
        if (previous == kNone)
            break;
        auto it = assembly->find(previous);
        if (!it.AtEnd() && it.GetAddress() <= previous)
            previous = it.GetAddress();
        std::uint64_t lines = 0;
        PrintDisassembly(OffsetOf(previous), o, *m_analysis, m_gutter, *m_text, *m_asmPrinter, nullptr, m_markups,
                         nullptr, nullptr, options, &lines);
        if (total + std::max<std::uint64_t>(lines, 1) > std::uint64_t(std::max(m_lines - 1, 1)))
            break;
        total += std::max<std::uint64_t>(lines, 1);
        top = previous;
    }
    GoTo(top);
}

void AsmView::OnChar(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    const int modifiers = event.GetModifiers();
    if (modifiers == wxMOD_NONE || modifiers == wxMOD_SHIFT) {
        switch (key) {
        case WXK_UP:
            LineUp();
            return;
        case WXK_DOWN:
            LineDown();
            return;
        case WXK_PAGEUP:
            PageUp();
            return;
        case WXK_PAGEDOWN:
            PageDown();
            return;
        case WXK_HOME:
            GoTo(0);
            return;
        case WXK_END:
            GoTo(m_lastPosition);
            return;
        default:
            break;
        }
    }
    // Digits 1 to 9 follow the numbered quick jumps.
    if (modifiers == wxMOD_NONE && key >= '1' && key <= '9') {
        const std::size_t i = std::size_t(key - '1');
        if (i < m_quickJumps.size())
            m_panel->ViewAs(m_quickJumps[i], VIEW_DISASSEMBLY, true, false);
        return;
    }
    if (!m_interactive) {
        // Keys of commands that change things are not for this view.
        return;
    }
    OnKeyboard(event);
}

void AsmView::OnScroll(wxScrollEvent& event)
{
    const wxEventType type = event.GetEventType();
    if (type == wxEVT_SCROLL_TOP)
        GoTo(0);
    else if (type == wxEVT_SCROLL_BOTTOM)
        GoTo(m_lastPosition);
    else if (type == wxEVT_SCROLL_LINEUP)
        LineUp();
    else if (type == wxEVT_SCROLL_LINEDOWN)
        LineDown();
    else if (type == wxEVT_SCROLL_PAGEUP)
        PageUp();
    else if (type == wxEVT_SCROLL_PAGEDOWN)
        PageDown();
    else if (type == wxEVT_SCROLL_THUMBTRACK || type == wxEVT_SCROLL_THUMBRELEASE || type == wxEVT_SCROLL_CHANGED) {
        const std::uint64_t o = std::uint64_t(std::max(event.GetPosition(), 0)) * m_scroll->GetScale();
        std::uint64_t a = AddressOf(o);
        if (a == kNone || a > m_lastPosition)
            a = m_lastPosition;
        // ShowOffset snaps to the start of the instruction holding it.
        GoTo(a);
    }
}

void AsmView::OnMouseWheel(wxMouseEvent& event)
{
    if (event.GetWheelRotation() == 0 || event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL)
        return;
    const int notches = std::max(1, std::abs(event.GetWheelRotation()) / std::max(1, event.GetWheelDelta()));
    MoveLines((event.GetWheelRotation() < 0 ? 1 : -1) * notches * kWheelLines);
}

void AsmView::UpdateLineCount()
{
    const int height = m_text->GetClientSize().y;
    m_lines = std::max(1, height / std::max(1, m_text->GetLineHeight()));
}

void AsmView::OnResize(BmlEvent& event)
{
    event.Skip();
    UpdateLineCount();
    m_renderPending = true;
}

void AsmView::OnSize(wxSizeEvent& event)
{
    event.Skip();
    UpdateLineCount();
    if (IsShown() && !m_navigationPending)
        m_renderPending = true;
}

void AsmView::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    if (m_renderPending && IsShown() && !m_navigationPending) {
        m_renderPending = false;
        m_currentOffset = ShowOffset(m_currentOffset);
    }
}
