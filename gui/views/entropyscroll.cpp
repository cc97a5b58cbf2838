/*
 * Scrolls through 64-bit positions with a native control that holds only int values. SetRange
 * picks a scale, the setters divide by it and GetThumbPosition multiplies by it again, so a
 * position read back is rounded down to a multiple of the scale. The two strips receive the
 * undivided range. Keys typed into the child windows are handed on to the parent of this control.
 */
#include "gui/views/entropyscroll.h"

#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "gui/app/events.h"
#include "gui/views/notemapper.h"

#include <wx/scrolbar.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>

namespace {

constexpr std::uint64_t NativeLimit = 2147483647u; // 2^31 - 1

} // namespace

std::uint64_t ScrollScaleFor(std::uint64_t range)
{
    if (range < NativeLimit)
        return 1;
    unsigned k = 1;
    // A range of 4294967296 gives 2147483648 for k = 1, still too large, then 1073741824 for k =
    // 2, so the scale is 4.
    while ((range >> k) >= NativeLimit)
        ++k;
    return std::uint64_t(1) << k;
}

EntropyScroll::EntropyScroll(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_LAST_DATA), m_mapping(m_analysis->GetMapping()), m_analysisId(m_analysis->GetId())
{
    m_annotationStrip = new NoteMapper(workspace, this);
    m_entropyStrip = new NoteMapper(workspace, this);
    m_scrollBar = new wxScrollBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSB_VERTICAL | wxWANTS_CHARS,
                                  wxDefaultValidator, "scrollBar");
    // The strips span exactly the track of the scroll bar, between its arrows.
    const int arrow = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_ARROW_Y, this), 1);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_annotationStrip, 3, wxEXPAND | wxTOP | wxBOTTOM, arrow);
    sizer->AddSpacer(FromDIP(1));
    sizer->Add(m_entropyStrip, 3, wxEXPAND | wxTOP | wxBOTTOM, arrow);
    sizer->Add(m_scrollBar, 4, wxEXPAND | wxLEFT, 1);
    SetSizer(sizer);

    if (wxEvtHandler* hub = GetHub())
        hub->Bind(EVT_ANALYSIS_FINISHED, &EntropyScroll::OnAnalysisFinished, this, m_analysisId);
    for (wxWindow* child : {static_cast<wxWindow*>(m_scrollBar), static_cast<wxWindow*>(m_annotationStrip),
                            static_cast<wxWindow*>(m_entropyStrip)})
        child->Bind(wxEVT_CHAR, &EntropyScroll::ForwardChar, this);
    SetRange(m_mapping ? m_mapping->GetEnd() : 0);
}

EntropyScroll::~EntropyScroll()
{
    // Unbind must be given the same id as Bind, so both use the copy kept in m_analysisId.
    if (wxEvtHandler* hub = GetHub())
        hub->Unbind(EVT_ANALYSIS_FINISHED, &EntropyScroll::OnAnalysisFinished, this, m_analysisId);
}

void EntropyScroll::SetRange(std::uint64_t range)
{
    if (range == m_range)
        return;
    // Position and size are turned back into full positions while m_scale still holds the old
    // scale. When the scale goes from 1 to 4, a thumb at 1000 must move to the native 250.
    const std::uint64_t oldPosition = std::uint64_t(std::max(m_scrollBar->GetThumbPosition(), 0)) * m_scale;
    const std::uint64_t oldSize = std::uint64_t(std::max(m_scrollBar->GetThumbSize(), 0)) * m_scale;
    m_range = range;
    m_scale = ScrollScaleFor(range);
    // Rounded up, so that the last partial unit can still be reached: 4294967297 at scale 4 gives
    // 1073741825. The result still fits an int, because range / m_scale is below NativeLimit.
    const std::uint64_t nativeRange = (range + m_scale - 1) / m_scale;
    m_scrollBar->SetScrollbar(m_scrollBar->GetThumbPosition(), m_scrollBar->GetThumbSize(), int(nativeRange),
                              m_scrollBar->GetPageSize());
    m_scrollBar->SetThumbPosition(int(std::min(oldPosition, range) / m_scale));
    // Divides by m_scale, so it has to come after the new scale is set.
    SetThumbSize(oldSize);
    // The strips convert positions through the mapping, so they take the
    // full range.
    m_annotationStrip->SetRange(range);
    m_entropyStrip->SetRange(range);
}

void EntropyScroll::SetThumbPosition(std::uint64_t position)
{
    // The cap keeps the conversion to int in range for a position far beyond the end. At scale 4,
    // position 1003 becomes 250 and reads back as 1000.
    m_scrollBar->SetThumbPosition(int(std::min<std::uint64_t>(position / m_scale, NativeLimit)));
}

void EntropyScroll::SetThumbSize(std::uint64_t size)
{
    m_scrollBar->SetScrollbar(m_scrollBar->GetThumbPosition(), int(std::min<std::uint64_t>(size / m_scale, NativeLimit)),
                              m_scrollBar->GetRange(), m_scrollBar->GetPageSize());
}

std::uint64_t EntropyScroll::GetThumbPosition() const
{
    // A negative native value would turn into a huge unsigned position, so it counts as 0.
    return std::uint64_t(std::max(m_scrollBar->GetThumbPosition(), 0)) * m_scale;
}

void EntropyScroll::SetAnnotations(std::shared_ptr<const zefra::Annotation> annotation)
{
    m_annotationStrip->SetAnnotations(std::move(annotation));
}

void EntropyScroll::SetEntropy(std::shared_ptr<const zefra::Annotation> annotation)
{
    m_entropyStrip->SetAnnotations(std::move(annotation));
}

bool EntropyScroll::SetBackgroundColour(const wxColour& colour)
{
    View::SetBackgroundColour(colour);
    for (NoteMapper* strip : {m_annotationStrip, m_entropyStrip}) {
        strip->SetBackgroundColour(colour);
        strip->Invalidate();
    }
    return true;
}

bool EntropyScroll::SetForegroundColour(const wxColour& colour)
{
    View::SetForegroundColour(colour);
    for (NoteMapper* strip : {m_annotationStrip, m_entropyStrip}) {
        strip->SetForegroundColour(colour);
        strip->Invalidate();
    }
    return true;
}

void EntropyScroll::OnAnalysisFinished(AnalysisEvent& event)
{
    // The run may have replaced the mapping.
    m_mapping = m_analysis->GetMapping();
    // Without Skip the event would end here and the hub's remaining handlers for it would not run.
    event.Skip();
}

void EntropyScroll::ForwardChar(wxKeyEvent& event)
{
    // Key events do not travel up to parent windows by themselves in wxWidgets, so the parent's
    // handler is called directly.
    if (wxWindow* parent = GetParent())
        parent->GetEventHandler()->ProcessEvent(event);
}
