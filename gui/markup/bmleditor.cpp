/*
 * Implements the scrolling window that shows a BmlDocument, draws it and reports user input to its
 * owner as BmlEvents. Mouse handlers turn a window position into an element and a group through
 * FindTarget, fill an event from them and send it synchronously, so a handler may rebuild the
 * document before Send returns. Hover, drag, editing and caret state are kept between events, and
 * painting reads the hover, editing and caret part of it to choose each element's look. Fonts set
 * the cell size, on which the scroll rates and the visible rows and columns depend, and Commit and
 * Update pass a changed document size on to the window. PaintArea draws in document coordinates
 * and serves both the screen and the SVG and bitmap exports.
 */
#include "gui/markup/bmleditor.h"

#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/dcsvg.h>
#include <wx/ffile.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/log.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace {

// The ids tie each timer to its EVT_TIMER row in the event table below, so the two must differ
// from each other.
constexpr int CaretTimerId = 678;
constexpr int DwellTimerId = 679;
// Milliseconds between caret flips: one full blink, on and off, takes 666 ms.
constexpr int CaretInterval = 333;
constexpr int DwellDelay = 300;

// Refuses the one impossible combination before any window is created.
wxWindow* CheckedParent(wxWindow* parent, uint8_t styleFlags)
{
    // The call sits in the argument list of the wxScrolled base, so a throw leaves the constructor
    // before that base exists. Either flag alone passes.
    if ((styleFlags & bml::HScroll) && (styleFlags & bml::WordWrap))
        throw std::runtime_error("wordwrap with hscroll");
    return parent;
}

bool IsClearColour(const wxColour& c)
{
    // Just the colour with four zero channels matches: white with alpha 0 does not. IsOk comes
    // first so that an invalid colour gives false before its channels are read.
    return c.IsOk() && c.Red() == 0 && c.Green() == 0 && c.Blue() == 0 && c.Alpha() == 0;
}

// The device contexts here honour alpha; a transparent text colour is meant
// to draw black text, so the alpha channel is dropped.
wxColour Opaque(const wxColour& c)
{
    // For example (200, 0, 0, 128) becomes opaque (200, 0, 0) and (0, 0, 0, 0) becomes opaque
    // black. An invalid colour also ends up black.
    return c.IsOk() ? wxColour(c.Red(), c.Green(), c.Blue()) : *wxBLACK;
}

// The pen that draws nothing.
wxPen* TransparentPen()
{
    // The list owns the pen and hands out the same pointer for the same request, which lets
    // DcCache compare pens by address. Callers must not delete it.
    return wxThePenList->FindOrCreatePen(wxColour(0, 0, 0, 0), 0, wxPENSTYLE_TRANSPARENT);
}

// Switches pens, brushes, text colours and fonts only when they change.
class DcCache
{
public:
    // The cache knows just what went through it. A pen set directly on the DC, or through a second
    // cache, makes its memory stale, so caches on one DC must be used one after the other, as
    // PaintArea does with those of PaintBackground and PaintPolylines. The DC must outlive the
    // cache.
    explicit DcCache(wxDC& dc) : m_dc(dc) {}
    void Pen(wxPen* pen)
    {
        // Compared by address, not by look: two equal pens at different addresses cost one
        // needless SetPen, but draw the same.
        if (pen != m_pen) {
            m_dc.SetPen(*pen);
            m_pen = pen;
        }
    }
    void Brush(wxBrush* brush)
    {
        if (brush != m_brush) {
            m_dc.SetBrush(*brush);
            m_brush = brush;
        }
    }
    void Text(const wxColour& colour)
    {
        // Alpha is dropped before the comparison, so colours that differ in alpha alone cause no
        // switch.
        const wxColour opaque = Opaque(colour);
        if (!m_textSet || opaque != m_text) {
            m_dc.SetTextForeground(opaque);
            m_text = opaque;
            m_textSet = true;
        }
    }
    void Font(const wxFont& font, bool bold)
    {
        // The bold flag stands in for the font itself. This holds as long as false comes with
        // m_font and true with m_boldFont throughout the life of one cache.
        if (!m_fontSet || bold != m_bold) {
            m_dc.SetFont(font);
            m_bold = bold;
            m_fontSet = true;
        }
    }

private:
    wxDC& m_dc;
    wxPen* m_pen = nullptr;
    wxBrush* m_brush = nullptr;
    wxColour m_text;
    bool m_textSet = false;
    bool m_bold = false;
    bool m_fontSet = false;
};

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(BinaryMarkupEditor, wxScrolled<wxWindow>)
    EVT_SIZE(BinaryMarkupEditor::OnSize)
    EVT_CHAR(BinaryMarkupEditor::OnChar)
    EVT_KEY_DOWN(BinaryMarkupEditor::OnKeyDownUp)
    EVT_KEY_UP(BinaryMarkupEditor::OnKeyDownUp)
    EVT_MOTION(BinaryMarkupEditor::OnMouseMove)
    EVT_LEAVE_WINDOW(BinaryMarkupEditor::OnMouseLeave)
    EVT_LEFT_DOWN(BinaryMarkupEditor::OnLeftDown)
    EVT_LEFT_UP(BinaryMarkupEditor::OnLeftUp)
    EVT_LEFT_DCLICK(BinaryMarkupEditor::OnLeftDClick)
    EVT_RIGHT_UP(BinaryMarkupEditor::OnRightUp)
    EVT_SET_FOCUS(BinaryMarkupEditor::OnSetFocus)
    EVT_KILL_FOCUS(BinaryMarkupEditor::OnKillFocus)
    EVT_ERASE_BACKGROUND(BinaryMarkupEditor::OnEraseBackground)
    EVT_PAINT(BinaryMarkupEditor::OnPaint)
    EVT_TIMER(CaretTimerId, BinaryMarkupEditor::OnCaretTimer)
    EVT_TIMER(DwellTimerId, BinaryMarkupEditor::OnDwellTimer)
    EVT_SHOW(BinaryMarkupEditor::OnShow)
wxEND_EVENT_TABLE()
// clang-format on

BinaryMarkupEditor::BinaryMarkupEditor(wxWindow* parent, uint8_t styleFlags,
                                       const MarkupStyle& defaultStyle,
                                       const MarkupStyle& groupLabelStyle,
                                       const MarkupStyle& selectionStyle,
                                       const MarkupStyle& excludedStyle, const wxFont& font,
                                       const wxFont& boldFont, int maxWrapColumns, bool readOnly)
    : wxScrolled<wxWindow>(CheckedParent(parent, styleFlags), wxID_ANY, wxDefaultPosition,
                           wxDefaultSize,
                           wxVSCROLL | wxHSCROLL | wxBORDER_NONE | wxWANTS_CHARS |
                               wxFULL_REPAINT_ON_RESIZE,
                           "panel"),
      BmlDocument(styleFlags, maxWrapColumns),
      m_style(styleFlags),
      m_readOnly(readOnly),
      m_caretTimer(this, CaretTimerId),
      m_dwellTimer(this, DwellTimerId)
{
    m_checkThread = true;
    SetDefaultStyle(defaultStyle);
    SetGroupLabelStyle(groupLabelStyle);
    SetSelectionStyles(selectionStyle, excludedStyle);
    SetFonts(font, boldFont);
    // wxAutoBufferedPaintDC in OnPaint requires this style. It also keeps the system from erasing
    // the background before a paint, which would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetCursor(wxCursor(wxCURSOR_ARROW));
    Clear();
    Commit();
    UpdateScrolling();
    // The system's composited drawing is a Windows switch; GTK has none and
    // the back buffer below does the same job.
}

BinaryMarkupEditor::~BinaryMarkupEditor()
{
    // Both timers name this window as their owner, so they are stopped before it is torn down.
    m_caretTimer.Stop();
    m_dwellTimer.Stop();
}

void BinaryMarkupEditor::UpdateScrolling()
{
    // One scroll unit is a cell across and a line down, and a rate of 0 switches a direction off.
    // With VScroll alone and a line height of 17 the rates are 0 and 17. Run this again whenever
    // the metrics change, as SetFonts does.
    if (m_style & (bml::HScroll | bml::VScroll))
        SetScrollRate((m_style & bml::HScroll) ? GetCellWidth() : 0,
                      (m_style & bml::VScroll) ? GetLineHeight() : 0);
    else
        SetScrollRate(0, 0);
}

void BinaryMarkupEditor::SetDefaultStyle(const MarkupStyle& look)
{
    BmlDocument::SetDefaultStyle(look);
    // The window's own colours follow the document's default style. The brush must not be null; an
    // invalid text colour leaves the former foreground in place.
    SetBackgroundColour(look.brush->GetColour());
    if (look.text.IsOk())
        SetForegroundColour(look.text);
}

void BinaryMarkupEditor::SetGroupLabelStyle(const MarkupStyle& look)
{
    BmlDocument::SetGroupLabelStyle(look);
    // The pen of the label style also gives the shadow its colour, and an invalid colour turns the
    // shadow off. Black then merely gives the brush list a valid colour to work with.
    const wxColour shadow = look.pen->GetColour();
    m_labelShadow = shadow.IsOk();
    m_labelShadowBrush = wxTheBrushList->FindOrCreateBrush(shadow.IsOk() ? shadow : *wxBLACK,
                                                           wxBRUSHSTYLE_SOLID);
    m_labelRadius = FromDIP(5);
}

void BinaryMarkupEditor::SetFonts(const wxFont& font, const wxFont& boldFont, bool refresh)
{
    m_font = font.IsOk() ? font : *wxNORMAL_FONT;
    // Derived from m_font, not from the parameter, so the fallback above must already have been
    // applied.
    m_boldFont = boldFont.IsOk() ? boldFont : m_font.Bold();
    // Measuring 64 characters at once keeps fractions of a pixel that would be rounded away on a
    // single one.
    const wxString zeros(wxUniChar('0'), 64);
    int w = 0, h = 0;
    GetTextExtent(zeros, &w, &h, nullptr, nullptr, &m_font);
    // Take a width of 480 for the 64 zeros: a cell would be 7.5 pixels, so the factor is 7 / 7.5 =
    // 0.933 and a 10 point font becomes about 9.33 points. The zeros then measure about 448, a
    // cell of 7. Below 64 pixels the factor would be 0 and leave a font without size, hence the
    // second test.
    if (w % 64 != 0 && w >= 64) {
        // Scale both fonts so that a cell is a whole number of pixels.
        const double factor = double(w / 64) / (w / 64.0);
        m_font.SetFractionalPointSize(m_font.GetFractionalPointSize() * factor);
        m_boldFont.SetFractionalPointSize(m_boldFont.GetFractionalPointSize() * factor);
        GetTextExtent(zeros, &w, &h, nullptr, nullptr, &m_font);
    }
    // The division drops any remainder that the scaling left. The extra pixel adds room to the
    // height of each line.
    SetMetrics(w / 64, h + 1);
    SetFont(m_font);
    // The scroll rates are counted in cells and lines, so they are taken again once the new
    // metrics are set.
    UpdateScrolling();
    Clear();
    Commit(refresh);
}

void BinaryMarkupEditor::Commit(bool refresh)
{
    BmlDocument::Commit(refresh);
    if (m_style & (bml::HScroll | bml::VScroll))
        SetVirtualSize(GetDocumentSize());
    // wxWidgets caches the best size. Without this a sizer would go on using the size of the
    // former document.
    InvalidateBestSize();
    if (refresh)
        Refresh();
}

void BinaryMarkupEditor::Update(bool scrollToEnd)
{
    // This method hides wxWindow::Update, which is why the immediate repaint at the end has to
    // name its class.
    BmlDocument::Update(scrollToEnd);
    if (m_style & (bml::HScroll | bml::VScroll))
        SetVirtualSize(GetDocumentSize());
    InvalidateBestSize();
    // The virtual size is set before this point because Scroll limits the position to it. The
    // division rounds up: a height of 1005 with 20 pixels a unit gives (1005 + 19) / 20 = 51, past
    // the last full unit. The -1 keeps the horizontal position.
    if (scrollToEnd && GetLineHeight() > 0) {
        int ppuX = 0, ppuY = 0;
        GetScrollPixelsPerUnit(&ppuX, &ppuY);
        if (ppuY > 0)
            Scroll(-1, (GetDocumentHeight() + ppuY - 1) / ppuY);
    }
    Refresh();
    // Paints the area just invalidated at once instead of waiting for the event loop.
    wxWindow::Update();
}

bool BinaryMarkupEditor::SetGroupHighlight(uint32_t group, bool on)
{
    // The group list is indexed after the base class has accepted the change. A refusal repaints
    // nothing, and an accepted change repaints just the group's rectangle.
    if (!BmlDocument::SetGroupHighlight(group, on))
        return false;
    RefreshDocRect(GetGroups()[group].Rect());
    return true;
}

bool BinaryMarkupEditor::SetGroupMarkup(uint32_t group, uint8_t markup)
{
    if (!BmlDocument::SetGroupMarkup(group, markup))
        return false;
    RefreshDocRect(GetGroups()[group].Rect());
    return true;
}

void BinaryMarkupEditor::HighlightText(const wxString& text, int markup)
{
    BmlDocument::HighlightText(text, markup);
    Refresh();
}

wxSize BinaryMarkupEditor::DoGetBestSize() const
{
    // A window larger than X11 can place draws nothing at all: a document
    // that long asks for no more than the bound and the rest is cut.
    const wxSize size = GetDocumentSize();
    return wxSize(std::min(size.x, bml::MaxBestSide), std::min(size.y, bml::MaxBestSide));
}

int BinaryMarkupEditor::MeasureTextWidth(const wxString& text) const
{
    int w = 0, h = 0;
    // The font is passed explicitly, after any scaling by SetFonts, so the width agrees with the
    // cell size whatever font the window itself has.
    GetTextExtent(text, &w, &h, nullptr, nullptr, &m_font);
    return w;
}

// CallAfter queues the report and returns without waiting. The lambda captures nothing, so it may
// still run after this window is gone.
void BinaryMarkupEditor::OnForeignThreadAppend()
{
    // A message box cannot be opened off the GUI thread here: the report
    // goes to the status line through the GUI thread instead.
    if (wxTheApp)
        wxTheApp->CallAfter([] { wxLogStatus("Error!"); });
}

void BinaryMarkupEditor::RefreshDocRect(const wxRect& docRect)
{
    wxRect r(CalcScrolledPosition(docRect.GetTopLeft()), docRect.GetSize());
    // A border is drawn on the edge and may spill over it, so a pixel is added on each side: a 30
    // x 17 rectangle at (10, 20) becomes 32 x 19 at (9, 19).
    r.Inflate(1);
    RefreshRect(r, false);
}

// Delivers events that handlers have queued now, not at the next turn of the event loop. They may
// change the document, so indices and references taken before this call must be checked or fetched
// again.
void BinaryMarkupEditor::ProcessPending()
{
    if (wxTheApp)
        wxTheApp->ProcessPendingEvents();
}

void BinaryMarkupEditor::Send(BmlEvent& event)
{
    event.SetEventObject(this);
    event.SetId(0);
    // The handlers have run by the time this returns. They may have replaced the elements and
    // groups, so callers copy what they still need or compare indices with the lists again. Events
    // carry id 0, which leaves the event object to tell editors apart.
    ProcessWindowEvent(event);
}

void BinaryMarkupEditor::FillElement(BmlEvent& event, uint32_t element, bool withText) const
{
    // An index beyond the list leaves the event as it was. Callers that need no text pass false
    // and save building the string.
    if (element >= GetElementCount())
        return;
    const BmlElement& e = GetElements()[element];
    event.m_rect = e.Rect();
    event.m_value = e.value;
    event.m_markup = e.markup;
    event.m_data = e.data;
    if (withText)
        event.m_text = GetElementText(element);
}

void BinaryMarkupEditor::FillGroup(BmlEvent& event, uint32_t group) const
{
    // Callers may pass the group of a Target unchecked: one beyond the list leaves the event's
    // group fields untouched.
    if (group >= GetGroups().size())
        return;
    event.m_groupMarkup = GetGroups()[group].markup;
    event.m_groupValue = GetGroups()[group].value;
}

BinaryMarkupEditor::Target BinaryMarkupEditor::FindTarget(const wxPoint& windowPos,
                                                          uint8_t forwardFlags) const
{
    Target t;
    // Elements and groups are kept in document coordinates, so the scroll position is added once
    // here.
    const wxPoint p = CalcUnscrolledPosition(windowPos);
    const auto& els = GetElements();
    const uint32_t n = uint32_t(els.size());
    const uint32_t idx = HitTest(p);
    if (idx >= n)
        return t;
    // The candidate is what HitTest names, even where the point lies outside that element's
    // rectangle. OnRightUp uses it to tell such a place from one where nothing was found.
    t.candidate = idx;
    const BmlElement& c = els[idx];
    // The group is tested on its own rectangle, before the element's. A point in the blank part of
    // a group thus yields a group and no element.
    if (c.group != bml::None && c.group < GetGroups().size() && GetGroups()[c.group].Rect().Contains(p))
        t.group = c.group;
    if (!c.Rect().Contains(p))
        return t;
    uint32_t target = idx;
    // Elements without a value pass the click on to the next one. If element 4 has NoValue and
    // Selectable and element 5 lacks NoValue, a click on 4 gives element 5, while candidate and
    // group still come from 4. Running off the end gives bml::None.
    if (forwardFlags) {
        while (target < n) {
            const uint8_t flags = GetMarkup(els[target].markup).flags;
            if ((flags & bml::NoValue) && (flags & forwardFlags))
                ++target;
            else
                break;
        }
    }
    t.element = target < n ? target : bml::None;
    return t;
}

void BinaryMarkupEditor::OnMouseMove(wxMouseEvent& event)
{
    // A move with the button down but no drag in progress is dropped, hover included. That happens
    // when the press began elsewhere or when it followed a link.
    if (event.LeftIsDown()) {
        if (!m_dragging)
            return;
        DragStep(event);
    }
    Hover(event.GetPosition(), event.ShiftDown());
}

void BinaryMarkupEditor::Hover(const wxPoint& windowPos, bool shift)
{
    // No forwarding here: hover belongs to the element under the pointer itself, unlike a click.
    // What was left is reported before what is entered, the group before the element each time.
    const Target t = FindTarget(windowPos, 0);
    const uint32_t element = t.element;
    const uint32_t group = t.group;
    const bool left = wxGetMouseState().LeftIsDown();
    bool sent = false;

    const auto& groups = GetGroups();
    if (m_hoverGroup != bml::None && m_hoverGroup != group) {
        const uint32_t old = m_hoverGroup;
        // Cleared before the event goes out, so a handler that leads back into Hover does not
        // report the same leave twice. The old index is then compared with the list, since the
        // document may have shrunk since it was stored.
        m_hoverGroup = bml::None;
        if (old < groups.size()) {
            const MarkupEntry& m = GetMarkup(groups[old].markup);
            // Copied before Send, because the handler may replace the groups and the old place
            // still needs its repaint.
            const wxRect rect = groups[old].Rect();
            if (m.flags & bml::Hover) {
                BmlEvent e(EVT_BML_GROUP_LEAVE);
                FillGroup(e, old);
                e.m_rect = rect;
                e.m_leftDown = left;
                e.m_shiftDown = shift;
                Send(e);
                sent = true;
            }
            if (m.hover.DrawsAnything())
                RefreshDocRect(rect);
        }
    }
    if (m_hoverElement != bml::None && m_hoverElement != element) {
        const uint32_t old = m_hoverElement;
        m_hoverElement = bml::None;
        if (old < GetElementCount()) {
            const MarkupEntry& m = GetMarkup(GetElements()[old].markup);
            const wxRect rect = GetElements()[old].Rect();
            if (m.flags & bml::Hover) {
                // The timer is started for elements with the Hover flag alone, so stopping it
                // under the same flag is enough.
                m_dwellTimer.Stop();
                BmlEvent e(EVT_BML_ELEMENT_LEAVE);
                FillElement(e, old, false);
                e.m_leftDown = left;
                e.m_shiftDown = shift;
                Send(e);
                sent = true;
            }
            if (m.hover.DrawsAnything())
                RefreshDocRect(rect);
        }
    }
    // The owner may have rebuilt the document in a handler.
    if (group != bml::None && group < GetGroups().size() && m_hoverGroup != group) {
        m_hoverGroup = group;
        const MarkupEntry& m = GetMarkup(GetGroups()[group].markup);
        const wxRect rect = GetGroups()[group].Rect();
        if (m.flags & bml::Hover) {
            BmlEvent e(EVT_BML_GROUP_ENTER);
            FillGroup(e, group);
            e.m_rect = rect;
            e.m_leftDown = left;
            e.m_shiftDown = shift;
            Send(e);
            sent = true;
        }
        if (m.hover.DrawsAnything())
            RefreshDocRect(rect);
    }
    if (element != bml::None && element < GetElementCount() && m_hoverElement != element) {
        m_hoverElement = element;
        const MarkupEntry& m = GetMarkup(GetElements()[element].markup);
        const wxRect rect = GetElements()[element].Rect();
        if (m.flags & bml::Hover) {
            // The delay counts from entering the element: further moves inside it do not come
            // here, as m_hoverElement already equals element. Entering another Hover element
            // starts the 300 ms anew.
            m_dwellTimer.StartOnce(DwellDelay);
            BmlEvent e(EVT_BML_ELEMENT_HOVER);
            FillElement(e, element, true);
            FillGroup(e, group);
            e.m_leftDown = left;
            e.m_shiftDown = shift;
            Send(e);
            sent = true;
        }
        if (m.hover.DrawsAnything())
            RefreshDocRect(rect);
    }
    // Queued events are handled before the cursor and tooltip are chosen, so both match the
    // document as the handlers left it. That is why the stored indices are tested again below.
    if (sent)
        ProcessPending();

    // The group is asked first and the element can still say yes: a group with Link and NoHand
    // around an element with plain Link shows the hand.
    bool hand = false;
    if (m_hoverGroup != bml::None && m_hoverGroup < GetGroups().size()) {
        const uint8_t f = GetMarkup(GetGroups()[m_hoverGroup].markup).flags;
        hand = (f & bml::Link) && !(f & bml::NoHand);
    }
    if (!hand && m_hoverElement != bml::None && m_hoverElement < GetElementCount()) {
        const uint8_t f = GetMarkup(GetElements()[m_hoverElement].markup).flags;
        hand = (f & bml::Link) && !(f & bml::NoHand);
    }
    // Set on a change alone, which spares a new cursor for each mouse move.
    if (hand != m_handCursor) {
        m_handCursor = hand;
        SetCursor(wxCursor(hand ? wxCURSOR_HAND : wxCURSOR_ARROW));
    }

    // A cut element shows its whole text as a tooltip; so does a line that
    // runs past the right edge of a window that cannot scroll there.
    wxString tip;
    if (m_hoverElement < GetElementCount()) {
        tip = GetElidedTip(m_hoverElement);
        if (tip.empty() && !(m_style & (bml::HScroll | bml::WordWrap)))
            tip = GetCutLineTip(m_hoverElement, CalcUnscrolledPosition(wxPoint(GetClientSize().x, 0)).x);
    }
    // The tooltip is touched just when its text changes; setting it on each move would keep
    // disturbing the one on display.
    if (tip != m_elidedTip) {
        m_elidedTip = tip;
        if (tip.empty())
            UnsetToolTip();
        else
            SetToolTip(tip);
    }
}

void BinaryMarkupEditor::OnMouseLeave(wxMouseEvent& event)
{
    event.Skip();
    m_dwellTimer.Stop();
    // A point just outside the client area sends the leave events, the cursor and the tooltip
    // through the same code as a move.
    Hover(wxPoint(-1, -1), event.ShiftDown());
}

void BinaryMarkupEditor::OnLeftDown(wxMouseEvent& event)
{
    event.Skip();
    m_dwellTimer.Stop();
    // Set before anything is sent. A link click takes it back below, so that moving on with the
    // button held does not select in the page the link opened.
    m_dragging = true;
    const bool shift = event.ShiftDown(), ctrl = event.ControlDown();
    const Target t = FindTarget(event.GetPosition(), bml::Link | bml::Selectable);
    bool linkSent = false;
    bool selectable = false;
    BmlEvent base;
    base.m_shiftDown = shift;
    base.m_leftDown = true;

    if (t.element != bml::None) {
        // A copy, not a reference: the link handler may rebuild the element list, and value and
        // span are still needed for the selection.
        const BmlElement e = GetElements()[t.element];
        const uint8_t flags = GetMarkup(e.markup).flags;
        selectable = (flags & bml::Selectable) != 0;
        FillElement(base, t.element, true);
        // Shift turns the link off, so a Shift click on a linked element goes straight to the
        // selection.
        if ((flags & bml::Link) && !shift) {
            BmlEvent link(base);
            link.SetEventType(EVT_BML_LINK);
            FillGroup(link, t.group);
            m_dragging = false;
            linkSent = true;
            // Comparing this count after Send tells whether the handler rebuilt the document, even
            // if the new one has as many elements as the old.
            const uint64_t build = GetBuildCount();
            Send(link);
            Refresh();
            // A link that replaced the document (another function, another
            // place) leaves the new one as it is: the clicked element and
            // its value belong to the old one.
            if (GetBuildCount() != build)
                return;
        }
        if (selectable) {
            IntervalMap result;
            int64_t anchor = -1;
            const bool differs = ClickSelection(e.value, e.span, ctrl, shift, m_editing, result, anchor);
            // The anchor is stored even when the selection stays the same; the event goes out for
            // a real difference alone.
            AssignSelection(differs ? result : GetSelection(), anchor);
            if (differs) {
                BmlEvent sel(base);
                sel.SetEventType(EVT_BML_SELECTION);
                if (!ctrl)
                    FillGroup(sel, t.group);
                Send(sel);
                Refresh();
            }
        }
    }
    // The group click comes last. It is left out after a link event, and for a Ctrl or Shift click
    // on a selectable element, which was meant for the selection. The index is compared with the
    // list again because the selection handler may have changed the groups.
    if (t.group != bml::None && t.group < GetGroups().size() && !linkSent &&
        !((ctrl || shift) && selectable)) {
        const BmlGroup& g = GetGroups()[t.group];
        if (GetMarkup(g.markup).flags & bml::Link) {
            BmlEvent click(base);
            click.SetEventType(EVT_BML_GROUP_CLICK);
            // A click in the blank part of a group has no element to take a rectangle from, so the
            // group's own is sent.
            if (t.element == bml::None)
                click.m_rect = g.Rect();
            FillGroup(click, t.group);
            Send(click);
            Refresh();
        }
    }
}

void BinaryMarkupEditor::DragStep(const wxMouseEvent& event)
{
    // A drag extends a selection that a plain click has begun. With Ctrl or Shift held, or while
    // editing, the selection stays as it is.
    if (!m_dragging || m_editing || event.ControlDown() || event.ShiftDown() || !HasSelection())
        return;
    const Target t = FindTarget(event.GetPosition(), bml::Link | bml::Selectable);
    if (t.element == bml::None)
        return;
    const BmlElement& e = GetElements()[t.element];
    if (!(GetMarkup(e.markup).flags & bml::Selectable))
        return;
    IntervalMap result;
    if (!DragSelection(e.value, e.span, result))
        return;
    // The anchor is handed back unchanged, so the steps of one drag share the same starting point.
    AssignSelection(result, GetAnchor());
    BmlEvent sel(EVT_BML_SELECTION);
    sel.m_leftDown = event.LeftIsDown();
    Send(sel);
    // The event has no element fields: a handler reads the new selection from the editor. Painting
    // at once keeps the selection under the pointer while further moves are arriving.
    ProcessPending();
    Refresh();
    wxWindow::Update();
}

void BinaryMarkupEditor::OnLeftUp(wxMouseEvent& event)
{
    event.Skip();
    // Takes in the place of release. It must come before the flag is cleared, since DragStep
    // returns at once without it.
    DragStep(event);
    m_dragging = false;
}

void BinaryMarkupEditor::OnLeftDClick(wxMouseEvent& event)
{
    event.Skip();
    if (event.ShiftDown() || m_editing)
        return;
    const Target t = FindTarget(event.GetPosition(), bml::Link | bml::Selectable);
    if (t.element == bml::None)
        return;
    const IntervalMap& sel = GetSelection();
    // End lies one past the last value, so a difference of 1 means a single selected value, such
    // as [5, 6). ToggleEditing then finds its element from the selection, not from the place
    // clicked.
    if ((GetMarkup(GetElements()[t.element].markup).flags & bml::Editable) && !sel.IsEmpty() &&
        sel.End() - sel.First() == 1)
        ToggleEditing();
}

void BinaryMarkupEditor::OnRightUp(wxMouseEvent& event)
{
    m_dwellTimer.Stop();
    const Target t = FindTarget(event.GetPosition(), bml::ContextMenu);
    if (t.candidate == bml::None)
        return;
    BmlEvent menu(EVT_BML_CONTEXT_MENU);
    menu.m_rect = wxRect(event.GetPosition(), wxSize(1, 1));
    menu.m_shiftDown = event.ShiftDown();
    uint8_t flags = 0;
    if (t.element != bml::None) {
        const BmlElement& e = GetElements()[t.element];
        FillElement(menu, t.element, true);
        menu.m_sizeX = e.width;
        menu.m_sizeY = e.height;
        flags = GetMarkup(e.markup).flags;
        // Marks the target as hovered without sending an enter event. Painting uses the index for
        // the hover look, and a later Hover over the same element reports nothing new.
        m_hoverElement = t.element;
    }
    uint8_t groupFlags = 0;
    if (t.group != bml::None) {
        FillGroup(menu, t.group);
        m_hoverGroup = t.group;
        if (t.element == bml::None)
            menu.m_rect = GetGroups()[t.group].Rect();
        groupFlags = GetMarkup(GetGroups()[t.group].markup).flags;
    }
    // A flag on either the element or its group is enough for a menu.
    if (!((flags | groupFlags) & bml::ContextMenu))
        return;
    if (t.element != bml::None && (flags & bml::Selectable)) {
        const BmlElement e = GetElements()[t.element];
        // A right click outside the selection moves it to the clicked element first and reports
        // that, so the menu handler finds the selection its menu is about. Value 100 with span 4
        // selects [100, 104). A click inside the selection leaves it whole.
        if (!GetSelection().Contains(e.value)) {
            AssignSelection(IntervalMap(e.value, e.value + e.span), e.value);
            BmlEvent sel(menu);
            sel.SetEventType(EVT_BML_SELECTION);
            Send(sel);
            Refresh();
        }
    }
    Send(menu);
}

void BinaryMarkupEditor::OnChar(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // Without a selection Escape falls through to the tests below and, outside editing, is passed
    // on.
    if (key == WXK_ESCAPE && HasSelection()) {
        if (m_editing)
            EndEdit(true);
        ClearSelection(true);
        return;
    }
    if (key == WXK_INSERT) {
        ToggleEditing();
        return;
    }
    const wxChar ch = event.GetUnicodeKey();
    // A key held with a modifier other than Shift is a shortcut (Alt+1 goes
    // to a bookmark), never a character typed over the element.
    const bool shortcut = (event.GetModifiers() & ~wxMOD_SHIFT) != 0;
    if (!m_editing || ch == WXK_NONE || shortcut) {
        // Key events stop at the window they are sent to. With ForwardKeys the propagation level
        // is raised, so the parent windows can handle the key as well.
        event.Skip();
        if (m_style & bml::ForwardKeys)
            event.ResumePropagation(wxEVENT_PROPAGATE_MAX);
        return;
    }
    if (!HasSelection())
        return;
    const uint32_t idx = FindEditable(GetSelection().First(), true);
    if (idx == bml::None)
        return;
    BmlEvent edit(EVT_BML_ELEMENT_EDIT);
    // The element's own text is left out because m_text carries the typed character. Nothing is
    // written here: the owner receives the value and the character and acts on them.
    FillElement(edit, idx, false);
    edit.m_text = wxString(ch);
    Send(edit);
    ProcessPending();
}

void BinaryMarkupEditor::OnKeyDownUp(wxKeyEvent& event)
{
    // Skipping a key-down lets the toolkit go on to make the character event from it. Without this
    // OnChar would not be called for that key.
    event.Skip();
    if (m_style & bml::ForwardKeys)
        event.ResumePropagation(wxEVENT_PROPAGATE_MAX);
}

void BinaryMarkupEditor::OnSetFocus(wxFocusEvent& event)
{
    event.Skip();
}

void BinaryMarkupEditor::OnKillFocus(wxFocusEvent& event)
{
    // The focus is not taken back here, as that would pull it away from the window the user has
    // just gone to.
    if (m_editing)
        EndEdit(false);
    // A drag goes on while the button is held (the toolkit keeps sending
    // this window the pointer's moves): a preview that takes the focus
    // meanwhile must not cut it short. The button's release ends it.
    event.Skip();
}

void BinaryMarkupEditor::OnEraseBackground(wxEraseEvent&)
{
    // Painting covers every pixel through the back buffer.
}

void BinaryMarkupEditor::OnSize(wxSizeEvent& event)
{
    // Lets wxScrolled do its own work for the new size.
    event.Skip();
    // Guards the divisions below against metrics that are not set yet.
    if (GetCellWidth() <= 0 || GetLineHeight() <= 0)
        return;
    const wxSize cs = GetClientSize();
    // Whole cells count, a cut one does not: 805 pixels at 8 a cell make 100 columns. A resize by
    // a few pixels thus often changes nothing and ends at the next test, without a new wrap or
    // event.
    const int cols = std::max(0, cs.x / GetCellWidth());
    const int rows = std::max(0, cs.y / GetLineHeight());
    if (cols == GetVisibleColumns() && rows == GetVisibleRows())
        return;
    SetVisibleSize(cols, rows);
    // The width changes the layout just when lines wrap. The resize event goes out in either mode,
    // after the new wrap, so its handler sees the document already laid out.
    if (m_style & bml::WordWrap) {
        Rewrap();
        if (m_style & (bml::HScroll | bml::VScroll))
            SetVirtualSize(GetDocumentSize());
        InvalidateBestSize();
        Refresh();
    }
    BmlEvent resize(EVT_BML_RESIZE);
    resize.m_sizeX = cols;
    resize.m_sizeY = rows;
    Send(resize);
}

void BinaryMarkupEditor::OnShow(wxShowEvent& event)
{
    event.Skip();
    // The button may be released while the window is hidden and the release not be seen here, so
    // showing or hiding ends a drag.
    m_dragging = false;
    m_dwellTimer.Stop();
}

void BinaryMarkupEditor::OnCaretTimer(wxTimerEvent&)
{
    // ElementLook reads this flag for the selected elements while editing, so the blink is a plain
    // repaint.
    m_caretVisible = !m_caretVisible;
    if (HasSelection())
        Refresh();
}

void BinaryMarkupEditor::OnDwellTimer(wxTimerEvent&)
{
    m_dwellTimer.Stop();
    // The document may have been replaced by a shorter one since the timer was started.
    if (m_hoverElement == bml::None || m_hoverElement >= GetElementCount())
        return;
    BmlEvent dwell(EVT_BML_ELEMENT_DWELL);
    FillElement(dwell, m_hoverElement, true);
    FillGroup(dwell, GetElements()[m_hoverElement].group);
    Send(dwell);
}

void BinaryMarkupEditor::SetSelection(const IntervalMap& selection)
{
    // No event goes out, unlike for a click or a drag, so a selection handler may call this
    // without setting itself off again.
    if (!ReplaceSelection(selection))
        return;
    Refresh();
    wxWindow::Update();
}

void BinaryMarkupEditor::ClearSelection(bool notify)
{
    ResetSelection();
    // The event carries no element; a handler learns from the editor itself that nothing is
    // selected.
    if (notify) {
        BmlEvent sel(EVT_BML_SELECTION);
        Send(sel);
        ProcessPending();
    }
    Refresh();
    wxWindow::Update();
}

void BinaryMarkupEditor::SelectNextEditable()
{
    if (!SelectNextEditableValue())
        return;
    // A step onto the next element is the user's like a click: the view that
    // owns the column follows it, so a page drawn again after the write (the
    // run it starts reports the selection anew) keeps the cursor where typing
    // goes on.
    if (HasSelection()) {
        BmlEvent sel(EVT_BML_SELECTION);
        Send(sel);
        ProcessPending();
    }
    Refresh();
}

// The counterpart of the last part of ToggleEditing: flag, caret and timer change together, so the
// caret timer does not run on after editing.
void BinaryMarkupEditor::EndEdit(bool takeFocus)
{
    m_editing = false;
    m_caretVisible = false;
    m_caretTimer.Stop();
    Refresh();
    if (takeFocus)
        SetFocus();
}

void BinaryMarkupEditor::ToggleEditing()
{
    if (m_editing) {
        EndEdit(true);
        return;
    }
    // Tested after the branch that ends editing, so a read-only editor refuses the start alone.
    if (m_readOnly)
        return;
    const uint32_t idx = FindEditable(HasSelection() ? GetSelection().First() : -1, false);
    if (idx == bml::None)
        return;
    // Copied before the event is sent, as the handler may rebuild the elements.
    const int64_t v = GetElements()[idx].value;
    if (ReplaceSelection(IntervalMap(v, v + 1))) {
        // The cursor typing starts on is the selection now, as after a
        // click: the view that owns the column follows it, so a page it
        // draws again after a write keeps the cursor where typing goes on.
        BmlEvent sel(EVT_BML_SELECTION);
        Send(sel);
        ProcessPending();
    }
    // Set after the event, so a selection handler still finds editing off. The caret starts
    // visible, and the first tick 333 ms later turns it off.
    m_editing = true;
    m_caretVisible = true;
    m_caretTimer.Start(CaretInterval);
    Refresh();
    // Editing may be started by a call from outside, and typed characters arrive here just while
    // the window has the focus.
    SetFocus();
}

// --- painting --------------------------------------------------------------

void BinaryMarkupEditor::OnPaint(wxPaintEvent&)
{
    const wxSize cs = GetClientSize();
    if (cs.x <= 0 || cs.y <= 0) {
        // A paint handler must create its paint DC even with nothing to draw. On Windows the area
        // would otherwise stay invalid and the paint event come again and again.
        wxPaintDC dc(this);
        return;
    }
    // The toolkit buffers the window's painting already: a buffer of our own
    // would be filled and then copied once more, and a new one costs most of
    // a window's first paint.
    wxAutoBufferedPaintDC dc(this);
    // Shifts the DC by the scroll position, so that the drawing below uses document coordinates.
    DoPrepareDC(dc);
    // Kept from the first paint, because ExportSvg needs the resolution at a time when it has no
    // window DC.
    if (m_screenPpi == wxSize())
        m_screenPpi = dc.GetPPI();
    const auto run = (m_style & bml::SelectionRun) ? FindSelectionRun()
                                                   : std::make_pair(bml::None, bml::None);
    // Each damaged rectangle is drawn by itself, turned into document coordinates, so a small
    // RefreshDocRect costs a small paint. The selection run does not depend on the area and is
    // found once for them.
    for (wxRegionIterator it(GetUpdateRegion()); it; ++it) {
        const wxRect r = it.GetRect();
        PaintArea(dc, wxRect(CalcUnscrolledPosition(r.GetTopLeft()), r.GetSize()), run, true);
    }
}

void BinaryMarkupEditor::PaintDocument(wxDC& dc, const wxRect& area)
{
    // Exports leave out the selection run and draw arrow heads at their unscaled size.
    PaintArea(dc, area, {bml::None, bml::None}, false);
}

void BinaryMarkupEditor::PaintArea(wxDC& dc, const wxRect& area,
                                   std::pair<uint32_t, uint32_t> run, bool screen)
{
    dc.SetClippingRegion(area);
    // Must come before the cache below is created: it sets pens and brushes through a cache of its
    // own. From here the layers go up in order: group backgrounds, element backgrounds and text,
    // group borders, labels, polylines.
    PaintBackground(dc, area);
    DcCache cache(dc);
    const MarkupStyle& def = GetDefaultStyle();
    wxPen* noPen = TransparentPen();
    wxBrush* noBrush = wxTheBrushList->FindOrCreateBrush(wxColour(0, 0, 0, 0), wxBRUSHSTYLE_TRANSPARENT);

    // Text in the normal font.
    cache.Font(m_font, false);

    const auto& els = GetElements();
    const auto& groups = GetGroups();
    const uint32_t n = uint32_t(els.size());
    const int lh = GetLineHeight();
    const uint32_t start = FirstPaintedElement(area);

    // A text run: consecutive elements painted with one call.
    struct Run
    {
        bool active = false;
        uint32_t group = bml::None;
        int x = 0, y = 0, endX = 0;
        wxColour text;
        bool bold = false;
        wxBrush* brush = nullptr;
        bool background = false;
        uint32_t firstText = 0, endText = 0;
        // True while the characters of the run lie side by side in the text buffer, so that
        // firstText and endText enclose them without a gap.
        bool contiguous = true;
        bool blanks = true;     ///< only blank elements
        bool blankSeen = false; ///< a blank element among them
        bool elided = false;    ///< one cut element, drawn alone
        uint32_t first = 0, last = 0;
    } textRun;
    // Declared outside flush so that its memory is reused from run to run.
    std::wstring scratch;

    // Text goes straight to the graphics context where the DC has one: the
    // DC's own DrawText measures every text once more for its bounding box,
    // which nothing here reads (that measuring took as long as the drawing).
    // Multi-line text and an opaque text background stay with the DC.
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    const auto drawText = [&](const wxString& text, int x, int y) {
        if (gc && dc.GetBackgroundMode() == wxBRUSHSTYLE_TRANSPARENT && text.find('\n') == wxString::npos)
            gc->DrawText(text, x, y);
        else
            dc.DrawText(text, x, y);
    };

    // Draws the pending run. It has to be called before any shape is drawn directly, otherwise the
    // run's background would later land on top of that shape.
    const auto flush = [&] {
        if (!textRun.active)
            return;
        // Cleared first, so the early returns below do not leave a finished run pending.
        textRun.active = false;
        // A fully transparent fill paints nothing here: skip the call.
        if (textRun.background && textRun.brush->GetColour().Alpha() != 0) {
            cache.Pen(noPen);
            cache.Brush(textRun.brush);
            dc.DrawRectangle(textRun.x, textRun.y, textRun.endX - textRun.x, lh);
        }
        const wxFont& font = textRun.bold ? m_boldFont : m_font;
        const bool decorated = font.GetUnderlined() || font.GetStrikethrough();
        if (textRun.blanks && !decorated)
            return;
        // Blank elements keep no characters in the text buffer; blanks that
        // end a run draw nothing unless the font draws lines.
        std::wstring_view chars;
        if (textRun.elided) {
            scratch = GetShownText(textRun.first).ToStdWstring();
            chars = scratch;
        } else if (textRun.contiguous && !els[textRun.first].blank && !(decorated && textRun.blankSeen)) {
            // A view into the document's own buffer, with no copy. It needs a first element that
            // is not blank, because firstText was taken from that one. A blank at the end is
            // simply not covered.
            chars = std::wstring_view(GetElementChars(els[textRun.first]), textRun.endText - textRun.firstText);
        } else {
            // Gathers the run element by element, blanks included, so that words keep their
            // distance and an underline goes on beneath the spaces.
            scratch.clear();
            for (uint32_t k = textRun.first; k <= textRun.last; ++k)
                scratch.append(GetElementChars(els[k]), els[k].textLength);
            chars = scratch;
        }
        // Blanks between tokens, before columns and at line ends draw
        // nothing: a text call each would cost as much as a word.
        if (chars.find_first_not_of(L' ') == std::wstring_view::npos && !font.GetUnderlined() &&
            !font.GetStrikethrough())
            return;
        cache.Text(textRun.text);
        cache.Font(font, textRun.bold);
        drawText(wxString(chars.data(), chars.size()), textRun.x, textRun.y);
    };

    const auto drawLabel = [&](const wxString& label, const wxRect& box) {
        const MarkupStyle& look = GetGroupLabelStyle();
        // The shadow lies one pixel further right and down than the label. For a 40 x 17 box at
        // the origin it spans columns 2 to 39 and the label 1 to 38, which leaves a rim of one
        // pixel.
        if (m_labelShadow) {
            cache.Pen(noPen);
            cache.Brush(m_labelShadowBrush);
            dc.DrawRoundedRectangle(box.x + 2, box.y + 2, box.width - 2, box.height - 2, m_labelRadius);
        }
        cache.Pen(look.pen);
        cache.Brush(look.brush);
        dc.DrawRoundedRectangle(box.x + 1, box.y + 1, box.width - 2, box.height - 2, m_labelRadius);
        cache.Text(look.text.IsOk() ? look.text : def.text);
        cache.Font(m_font, false);
        drawText(label, box.x, box.y);
    };

    // Counts the groups begun but not yet ended. A group's border is drawn at its last element, so
    // the loop goes on below the area until the open groups are closed.
    int openGroups = 0;
    for (uint32_t i = start; i < n; ++i) {
        const BmlElement& e = els[i];
        if (openGroups <= 0 && e.y > area.GetBottom())
            break;

        const BmlGroup* g = e.group < groups.size() ? &groups[e.group] : nullptr;
        const MarkupStyle* groupLook = nullptr;
        if (g) {
            const MarkupEntry& gm = GetMarkup(g->markup);
            groupLook = (g->highlighted || e.group == m_hoverGroup) ? &gm.hover : &gm.normal;
            if (i == g->first) {
                ++openGroups;
                if (!groupLook->noRect) {
                    // Text waiting from before the group has to be on the page before the group's
                    // background is.
                    flush();
                    cache.Pen(noPen);
                    cache.Brush(groupLook->brush);
                    if (g->multiLine)
                        dc.DrawPolygon(8, g->outline, 0, 0, wxODDEVEN_RULE);
                    else
                        dc.DrawRectangle(g->Rect());
                }
            }
        }

        const ElementPaint paint = ElementLook(i, e, groupLook, run);
        const MarkupStyle* look = paint.look;
        wxBrush* brush = paint.brush;
        const wxColour& text = paint.text;
        wxPen* pen = paint.pen;
        const bool drawRect = paint.drawRect;
        const bool runBackground = paint.runBackground;
        // A rectangle with a visible border or a pattern needs a call of its own. Plain fills wait
        // and are drawn in flush as one strip for the whole run.
        if (drawRect && !runBackground) {
            flush();
            cache.Pen(pen);
            cache.Brush(brush);
            dc.DrawRectangle(e.Rect());
        }

        // Text runs.
        const bool same = textRun.active && !textRun.elided && !e.elided && textRun.group == e.group &&
                          textRun.y == e.y &&
                          textRun.endX == e.x && textRun.text == text && textRun.bold == look->bold &&
                          textRun.brush == brush && textRun.background == runBackground;
        // A new line, group or look starts a new run, and so does a horizontal gap. A cut element
        // stands alone, since its shown text is not what the buffer holds.
        if (!same) {
            flush();
            textRun.active = true;
            textRun.group = e.group;
            textRun.x = e.x;
            textRun.y = e.y;
            textRun.text = text;
            textRun.bold = look->bold;
            textRun.brush = brush;
            textRun.background = runBackground;
            textRun.firstText = e.textOffset;
            textRun.endText = e.textOffset;
            textRun.contiguous = true;
            textRun.blanks = true;
            textRun.blankSeen = false;
            textRun.elided = e.elided;
            textRun.first = i;
        }
        if (e.blank) {
            textRun.blankSeen = true;
        } else {
            // With "mov" at offset 10 and "ax" at 13, endText is 13 and the run stays contiguous.
            // A blank counts against it just when more text follows, so a blank at the end of a
            // run costs no copy.
            if (textRun.blankSeen || textRun.endText != e.textOffset)
                textRun.contiguous = false;
            textRun.blanks = false;
            textRun.endText = e.textOffset + e.textLength;
        }
        textRun.endX = e.x + e.width;
        textRun.last = i;

        if (g && i == g->last) {
            // The last run has to be drawn first, or its background would cover the border.
            // FirstPaintedElement begins at the group's first element, so the count raised there
            // is lowered here.
            flush();
            --openGroups;
            if (!groupLook->noBorder) {
                cache.Pen(groupLook->pen);
                cache.Brush(noBrush);
                if (g->multiLine)
                    dc.DrawPolygon(8, g->outline);
                else
                    dc.DrawRectangle(g->Rect());
            }
        }
    }
    // No further element comes to push out the last run.
    flush();

    // Group labels, beside the text they name (never over it).
    for (const auto& [group, box] : LayOutGroupLabels(GetLabelLimit()))
        if (box.Intersects(area))
            drawLabel(groups[group].label, box);

    PaintPolylines(dc, area, screen);
    dc.DestroyClippingRegion();
}

// Chooses the look in rising order of rank: normal, highlighted, hovered, selected. What that look
// leaves open is then filled from the group and after that from the default style.
BinaryMarkupEditor::ElementPaint BinaryMarkupEditor::ElementLook(uint32_t i, const BmlElement& e,
                                                                const MarkupStyle* groupLook,
                                                                std::pair<uint32_t, uint32_t> run) const
{
    const MarkupStyle& def = GetDefaultStyle();
    const IntervalMap& selection = GetSelection();
    const MarkupEntry& m = GetMarkup(e.markup);
    const MarkupStyle* look = i == m_hoverElement ? &m.hover
                              : e.highlighted     ? &GetSelectionStyle()
                                                  : &m.normal;
    const bool ownSelected =
        !selection.IsEmpty() && (m.flags & bml::Selectable) && MeetsSelection(e.value, e.span);
    // Both ends belong to the run. It also takes in elements that are not selectable themselves,
    // so the selection looks unbroken.
    const bool runSelected = run.first != bml::None && i >= run.first && i <= run.second;
    if (ownSelected || runSelected) {
        // Tells whether a value counts as included. Values before the first segment, and a
        // selection without segments, count as included. An element that begins before the
        // selection is tested at the selection's first value: one at 96 with a selection from 100
        // is tested at 100.
        const auto flagAt = [&](int64_t v) {
            return selection.Segments().empty() || v < selection.Segments().front().start ? true
                                                                                           : selection.At(v);
        };
        // While editing, the caret blinks between the element's own look
        // and the selection-border look.
        if (m_editing) {
            if (!m_caretVisible)
                look = &GetSelectionBorderStyle();
        } else if (ownSelected && !flagAt(std::max(selection.First(), e.value)))
            look = &GetExcludedStyle();
        else
            look = &GetSelectionStyle();
    }

    ElementPaint paint;
    paint.look = look;
    // An element without a rectangle still needs the brush of what lies beneath it, because a
    // change of brush ends a text run.
    paint.brush = look->noRect ? ((groupLook && !groupLook->noRect) ? groupLook->brush : def.brush) : look->brush;
    paint.text = look->text;
    if (look->noText || !paint.text.IsOk())
        paint.text = (groupLook && !groupLook->noText && groupLook->text.IsOk()) ? groupLook->text : def.text;
    paint.pen = look->noBorder ? def.pen : look->pen;
    paint.drawRect = !look->noRect;
    // With a clear pen and a solid brush, neighbouring fills can be joined into one rectangle
    // without a visible difference.
    paint.runBackground = paint.drawRect && IsClearColour(paint.pen->GetColour()) &&
                          paint.brush->GetStyle() == wxBRUSHSTYLE_SOLID;
    return paint;
}

void BinaryMarkupEditor::PaintBackground(wxDC& dc, const wxRect& area)
{
    // Plain, or in column bands.
    DcCache cache(dc);
    cache.Pen(TransparentPen());
    // Negative widths count as 0 here and in the loop below, so the two agree on the length of one
    // round of bands.
    int bandsWidth = 0;
    for (const auto& band : m_bands)
        bandsWidth += std::max(0, band.first);
    if (!m_useBands || bandsWidth <= 0 || m_bands.empty()) {
        cache.Brush(GetDefaultStyle().brush);
        dc.DrawRectangle(area);
        return;
    }
    // Finds the left edge of the round that holds area.x. With bands of 30 and 50 and area.x at
    // 100, x becomes 80. Division rounds towards zero, so for area.x at -10 it gives 0, which the
    // next test moves back to -80.
    int x = (area.x / bandsWidth) * bandsWidth;
    if (x > area.x)
        x -= bandsWidth;
    // The bands repeat to the right edge. The loop ends because one round adds bandsWidth to x,
    // which is above 0 here.
    for (size_t b = 0; x <= area.GetRight(); b = (b + 1) % m_bands.size()) {
        const int w = std::max(0, m_bands[b].first);
        const wxRect band = wxRect(x, area.y, w, area.height).Intersect(area);
        if (w > 0 && !band.IsEmpty() && m_bands[b].second) {
            cache.Brush(m_bands[b].second);
            dc.DrawRectangle(band);
        }
        x += w;
    }
}

uint32_t BinaryMarkupEditor::FirstPaintedElement(const wxRect& area) const
{
    // A group's background lies under its elements: painting starts at the
    // first element of the group of the first element in the area.
    const auto& els = GetElements();
    const auto& groups = GetGroups();
    uint32_t start = HitTest(area.GetTopLeft());
    if (start < els.size() && els[start].group < groups.size())
        start = std::min(start, groups[els[start].group].first);
    // In float mode a group may reach into the area from above without holding the element that
    // was hit, so the groups starting higher up are looked through as well.
    if (IsFloatMode()) {
        for (const BmlGroup& g : groups)
            if (!g.IsEmpty() && g.y < area.y && g.Rect().Intersects(area))
                start = std::min(start, g.first);
    }
    return start;
}

void BinaryMarkupEditor::PaintPolylines(wxDC& dc, const wxRect& area, bool screen)
{
    // Each with its arrow head.
    DcCache cache(dc);
    for (const BmlPolyline& p : GetPolylines()) {
        // A line needs two points, and the arrow head takes its direction from the last two.
        if (p.count < 2 || !p.bounds.Intersects(area))
            continue;
        const MarkupStyle& look = GetMarkup(p.markup).normal;
        cache.Pen(look.pen);
        dc.DrawLines(int(p.count), p.points);
        int len = look.bold ? 7 : 5, width = look.bold ? 7 : 4;
        // Screen sizes follow the window's DPI; an export keeps the plain numbers.
        if (screen) {
            len = FromDIP(len);
            width = FromDIP(width);
        }
        wxPoint head[3];
        if (len > 0 && ComputeArrowHead(p.points[p.count - 2], p.points[p.count - 1], len, width, head)) {
            cache.Brush(look.brush);
            dc.DrawPolygon(3, head);
        }
    }
}

// --- exports ---------------------------------------------------------------

int BinaryMarkupEditor::GetLabelLimit() const
{
    // Labels take the room the window gives right of the lines.
    return std::max(GetDocumentWidth(), CalcUnscrolledPosition(wxPoint(GetClientSize().x, 0)).x);
}

wxSize BinaryMarkupEditor::GetExportSize() const
{
    // Labels may stand right of the text, so the area grows to hold them. PaintArea lays them out
    // with the same limit, which keeps the measured boxes and the drawn ones alike.
    wxRect all(wxPoint(0, 0), GetDocumentSize());
    for (const auto& [group, box] : LayOutGroupLabels(GetLabelLimit()))
        all.Union(box);
    return all.GetSize();
}

bool BinaryMarkupEditor::ExportSvg(const wxString& path)
{
    // Logical pixels are device-independent on GTK, so the document's
    // coordinates need no conversion for the export.
    const wxSize size = GetExportSize();
    {
        wxLogNull quiet;
        // Finds out whether the path can be written before any drawing is done. Mode "w" empties
        // an existing file, and the inner scope closes the probe before the SVG context opens the
        // same path.
        wxFFile probe(path, "w");
        if (!probe.IsOpened())
            return false;
    }
    // Before the first paint no resolution is known, and 96 is used.
    const double ppi = m_screenPpi.y > 0 ? m_screenPpi.y : 96;
    {
        wxSVGFileDC dc(path, std::max(size.x, 1), std::max(size.y, 1), ppi, "Quorix export");
        if (!dc.IsOk())
            return false;
        // The scope ends right after this so that the context's destructor finishes the file
        // before its presence is checked.
        PaintDocument(dc, wxRect(0, 0, size.x, size.y));
    }
    return wxFileExists(path);
}


bool BinaryMarkupEditor::ExportBitmap(const wxString& path)
{
    m_exportError.clear();
    const wxSize size = GetExportSize();
    // Later steps rely on both sides being positive, as the byte count converts them to unsigned.
    // It widens them before multiplying, because 50,000 x 50,000 pixels would already overflow an
    // int.
    if (size.x <= 0 || size.y <= 0) {
        m_exportError = "the document is empty";
        return false;
    }
    // The image is held whole in memory (3 bytes a pixel) before it is
    // written; a document beyond that is refused rather than half written.
    if (std::uint64_t(size.x) * std::uint64_t(size.y) * 3 > kMaxExportImageBytes) {
        m_exportError = wxString::Format("the document is too large for an image (%d x %d pixels)", size.x, size.y);
        return false;
    }
    wxLogNull quiet;
    // The false leaves the pixels uncleared, which is enough because the tiles pasted below cover
    // the whole image.
    wxImage image(size.x, size.y, false);
    if (!image.IsOk()) {
        m_exportError = "not enough memory for the image";
        return false;
    }
    // Drawing surfaces stop at 32,767 pixels a side (beyond, they stay black
    // without a word): the document is painted in tiles well below that.
    const int tile = kExportTileSize;
    for (int y = 0; y < size.y; y += tile) {
        for (int x = 0; x < size.x; x += tile) {
            // Tiles at the right and bottom edges are cut to what is left: were a tile 1,000 wide,
            // an image of 2,500 would end with one of 500.
            const wxRect area(x, y, std::min(tile, size.x - x), std::min(tile, size.y - y));
            wxBitmap bitmap(area.GetSize());
            if (!bitmap.IsOk()) {
                m_exportError = "cannot create a drawing surface";
                return false;
            }
            {
                wxMemoryDC dc(bitmap);
                if (!dc.IsOk()) {
                    m_exportError = "cannot draw the document";
                    return false;
                }
                // Moves the tile's corner in the document to the corner of the bitmap, so
                // PaintDocument keeps using document coordinates for each tile.
                dc.SetDeviceOrigin(-area.x, -area.y);
                dc.SetFont(GetFont());
                PaintDocument(dc, area);
                // The bitmap must be released by the DC before it is converted to an image.
                dc.SelectObject(wxNullBitmap);
            }
            image.Paste(bitmap.ConvertToImage(), area.x, area.y);
        }
    }
    // The format follows from the extension of the path, so an unknown extension ends here too.
    if (!image.SaveFile(path)) {
        m_exportError = "cannot write " + path;
        return false;
    }
    return true;
}
