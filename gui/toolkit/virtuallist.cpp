/*
 * Shows a list with columns whose cell contents are asked from a VirtualListSource only for the
 * rows being painted. VirtualList holds the shared state: columns, source, row count, selection
 * bits, current row and anchor. Its two child windows, the header and the body, read and change
 * that state through their owner pointer. Mouse and key input changes the state first and is then
 * told to listeners through Notify, except that a cell click is announced before it selects. The
 * row count is cached, so RowsChanged must be called when the source gets more or fewer rows.
 */
#include "gui/toolkit/virtuallist.h"

#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/dcbuffer.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/vscroll.h>

#include <algorithm>
#include <bit>

// In these events a row of -1 means no row, and the column is a column id, not a display position,
// or -1 for none.
wxDEFINE_EVENT(EVT_VLIST_SELECTION_CHANGED, VirtualListEvent);
wxDEFINE_EVENT(EVT_VLIST_ITEM_ACTIVATED, VirtualListEvent);
wxDEFINE_EVENT(EVT_VLIST_CONTEXT_MENU, VirtualListEvent);
wxDEFINE_EVENT(EVT_VLIST_COLUMN_SORTED, VirtualListEvent);
wxDEFINE_EVENT(EVT_VLIST_CELL_CLICKED, VirtualListEvent);

namespace {

// The step of horizontal scrolling, in pixels.
constexpr int kHorizontalUnit = 8;

// A share of 0 gives `a` and 1 gives `b`. The 0.5 makes the cast round to the nearest value: from
// 255 towards 0 with share 0.08 is 234.6, which becomes 235. The result is opaque.
wxColour Blend(const wxColour& a, const wxColour& b, double share)
{
    auto mix = [share](unsigned char x, unsigned char y) {
        return static_cast<unsigned char>(x + (y - x) * share + 0.5);
    };
    return wxColour(mix(a.Red(), b.Red()), mix(a.Green(), b.Green()), mix(a.Blue(), b.Blue()));
}

// The display position of the column under x when the columns are scrolled
// `offset` pixels to the left, -1 past the last; `left` is where it starts.
int ColumnAt(const VirtualList& list, int offset, int x, int& left)
{
    // The right end of a column belongs to the next one. With widths 100 and 50 and an offset of
    // 30, the columns cover -30 to 69 and 70 to 119, so x = 80 gives position 1 with `left` = 70.
    // On a miss `left` is the end of the last column.
    left = -offset;
    for (unsigned i = 0; i < list.GetColumnCount(); ++i) {
        const int width = list.GetColumn(i).width;
        if (x >= left && x < left + width)
            return static_cast<int>(i);
        left += width;
    }
    return -1;
}

// Draws a text in a box, cut with an ellipsis when it is wider, placed by
// `align` across and centred down.
void DrawFitted(wxDC& dc, const wxString& text, const wxRect& box, int align)
{
    wxString shown = text;
    wxCoord width = 0, height = 0;
    dc.GetTextExtent(shown, &width, &height);
    if (width > box.width) {
        // The box can have a negative width when a column is narrower than its margins, hence the
        // lower bound of 0. The shortened text is measured again because the placing below uses
        // its width.
        shown = wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, std::max(box.width, 0));
        dc.GetTextExtent(shown, &width, &height);
    }
    int left = box.x;
    if (align & wxALIGN_RIGHT)
        left = box.x + box.width - width;
    else if (align & wxALIGN_CENTER_HORIZONTAL)
        left = box.x + (box.width - width) / 2;
    dc.DrawText(shown, left, box.y + (box.height - height) / 2);
}

} // namespace

// The header: the columns' titles, drawn in the list's colours (the
// desktop's header buttons keep the desktop's look, whatever the theme). A
// click on a title sorts by its column, a drag of a title's right edge
// resizes the column; it never takes the keyboard focus.
class VirtualListHeader : public wxWindow
{
public:
    explicit VirtualListHeader(VirtualList* owner)
        : wxWindow(owner, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)
        , m_owner(owner)
    {
        // wxAutoBufferedPaintDC needs this style. OnPaint then has to fill the whole window
        // itself.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        SetColours(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX),
                   wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT));
        Bind(wxEVT_PAINT, &VirtualListHeader::OnPaint, this);
        Bind(wxEVT_LEFT_DOWN, &VirtualListHeader::OnLeftDown, this);
        // A second press soon after the first comes as a double click.
        Bind(wxEVT_LEFT_DCLICK, &VirtualListHeader::OnLeftDown, this);
        Bind(wxEVT_LEFT_UP, &VirtualListHeader::OnLeftUp, this);
        Bind(wxEVT_MOTION, &VirtualListHeader::OnMotion, this);
        Bind(wxEVT_LEAVE_WINDOW, &VirtualListHeader::OnLeave, this);
        // The capture is already gone when this event comes, so only the drag is ended and
        // ReleaseMouse must not be called. wxWidgets requires a window that captures the mouse to
        // handle this event.
        Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { m_resizing = -1; });
    }

    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    // The face and the titles' colours follow the rows' background and
    // text.
    void SetColours(const wxColour& background, const wxColour& foreground)
    {
        // The shades are mixed from the two colours, so the header fits light and dark themes
        // alike: the face is close to the background, the title under the pointer a step further,
        // the rules further still.
        m_face = Blend(background, foreground, 0.08);
        m_hoverFace = Blend(background, foreground, 0.16);
        m_rule = Blend(background, foreground, 0.3);
        m_text = foreground;
        Refresh();
    }

    // The rows' horizontal scrolling, in pixels.
    void SetOffset(int offset)
    {
        // The body calls this on each of its paints; stopping at an equal offset keeps those from
        // repainting the header every time.
        if (offset == m_offset)
            return;
        m_offset = offset;
        Refresh();
    }

private:
    wxSize DoGetBestClientSize() const override
    {
        // The cast is there because the renderer takes a non-const window. The font's height sets
        // a lower limit, so larger titles are not cut. The width of -1 leaves the width to the
        // sizer.
        const int height = wxRendererNative::Get().GetHeaderButtonHeight(const_cast<VirtualListHeader*>(this));
        return wxSize(-1, std::max(height, GetCharHeight() + FromDIP(8)));
    }

    int HitColumn(int x, int& left) const { return ColumnAt(*m_owner, m_offset, x, left); }

    // The resizable column whose right edge lies under x, or -1. Near the
    // edge between two columns the one on the left is meant.
    int HitEdge(int x) const
    {
        const int slack = FromDIP(3);
        int right = -m_offset;
        for (unsigned i = 0; i < m_owner->GetColumnCount(); ++i) {
            right += m_owner->GetColumn(i).width;
            // The first edge in reach decides, even when its column cannot be resized; the search
            // does not go on to the next one. An edge at x = 100 with a slack of 3 is hit from 97
            // to 103.
            if (x >= right - slack && x <= right + slack)
                return m_owner->GetColumn(i).resizable ? static_cast<int>(i) : -1;
        }
        return -1;
    }

    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        const wxSize size = GetClientSize();
        dc.SetBackground(wxBrush(m_face));
        dc.Clear();
        dc.SetFont(GetFont());
        dc.SetTextForeground(m_text);
        const int margin = FromDIP(4);
        const int arrow = FromDIP(8); // the sort arrow's width
        int x = -m_offset;
        for (unsigned i = 0; i < m_owner->GetColumnCount(); ++i) {
            const VirtualListColumn& column = m_owner->GetColumn(i);
            const wxRect cell(x, 0, column.width, size.y);
            x += column.width;
            // Columns wholly outside the window are skipped, after x has moved on for the next
            // one.
            if (cell.GetRight() < 0 || cell.GetLeft() >= size.x)
                continue;
            // Only a title that a click would sort lights up, and none does while an edge is
            // dragged.
            if (static_cast<int>(i) == m_hover && column.sortable && m_resizing < 0) {
                dc.SetPen(*wxTRANSPARENT_PEN);
                dc.SetBrush(wxBrush(m_hoverFace));
                dc.DrawRectangle(cell);
            }
            // The sort column is an id, with a negative value for none; that is tested first
            // because the cast would turn -1 into a large id.
            const bool sorted = m_owner->GetSortColumn() >= 0 &&
                                column.id == static_cast<unsigned>(m_owner->GetSortColumn());
            int room = column.width - 2 * margin;
            if (sorted) {
                // The title gives up room for the arrow. At a margin of 4 and an arrow of 8, a
                // column 100 wide leaves 92 for its title, or 80 when it is sorted.
                room -= arrow + margin;
                // Ascending points up.
                const int cx = cell.GetRight() - margin - arrow / 2;
                const int cy = size.y / 2;
                const int h = arrow / 2;
                // With an arrow of 8 and a middle line at 10, the triangle pointing up has its
                // base at y = 12 and its tip at y = 7.
                const wxPoint up[] = {{cx - h, cy + h / 2}, {cx + h, cy + h / 2}, {cx, cy - h / 2 - 1}};
                const wxPoint down[] = {{cx - h, cy - h / 2}, {cx + h, cy - h / 2}, {cx, cy + h / 2 + 1}};
                dc.SetPen(wxPen(m_text));
                dc.SetBrush(wxBrush(m_text));
                dc.DrawPolygon(3, m_owner->IsSortAscending() ? up : down);
            }
            if (!column.title.empty() && room > 0) {
                const wxRect box(cell.x + margin, 0, room, size.y);
                // The clipping ends with this block, so the rule after the column is drawn
                // unclipped.
                wxDCClipper clip(dc, box);
                DrawFitted(dc, column.title, box, column.align);
            }
            // The rule after the column.
            dc.SetPen(wxPen(m_rule));
            dc.DrawLine(cell.GetRight(), FromDIP(4), cell.GetRight(), size.y - FromDIP(4));
        }
        // This line crosses the full width, also beyond the last column.
        dc.SetPen(wxPen(m_rule));
        dc.DrawLine(0, size.y - 1, size.x, size.y - 1);
    }

    void OnLeftDown(wxMouseEvent& event)
    {
        // Edges are tested before titles, so a press within reach of a resizable edge starts a
        // drag and never counts as a click on the title.
        const int edge = HitEdge(event.GetX());
        if (edge >= 0) {
            m_resizing = edge;
            m_dragStart = event.GetX();
            m_startWidth = m_owner->GetColumn(static_cast<unsigned>(edge)).width;
            // With the mouse captured, the drag goes on and its release arrives here even when the
            // pointer is outside the header.
            if (!HasCapture())
                CaptureMouse();
            return;
        }
        int left = 0;
        m_pressed = HitColumn(event.GetX(), left);
    }

    void OnLeftUp(wxMouseEvent& event)
    {
        if (m_resizing >= 0) {
            // The drag is marked as ended before the capture is released, and the return keeps
            // this release from sorting.
            m_resizing = -1;
            if (HasCapture())
                ReleaseMouse();
            return;
        }
        int left = 0;
        const int column = HitColumn(event.GetX(), left);
        // The press is cleared before the owner is told, because HeaderClicked runs the listeners'
        // handlers before it returns.
        const int pressed = m_pressed;
        m_pressed = -1;
        // A click is a press and a release on the same title.
        if (column >= 0 && column == pressed)
            m_owner->HeaderClicked(static_cast<unsigned>(column));
    }

    void OnMotion(wxMouseEvent& event)
    {
        if (m_resizing >= 0) {
            // The button came up without a release reaching this window: the drag ends here, and
            // the move is then treated as plain hovering.
            if (!event.LeftIsDown()) {
                m_resizing = -1;
                if (HasCapture())
                    ReleaseMouse();
            } else {
                // The width is worked out from the start of the drag and not added up step by
                // step, so the edge stays under the pointer after the minimum width has held it
                // back. From width 120 grabbed at x = 200, x = 170 asks for 90; with a minimum of
                // 100 the column grows again once x passes 180.
                m_owner->SetColumnWidth(static_cast<unsigned>(m_resizing),
                                        m_startWidth + event.GetX() - m_dragStart);
                return;
            }
        }
        SetCursor(HitEdge(event.GetX()) >= 0 ? wxCursor(wxCURSOR_SIZEWE) : wxNullCursor);
        int left = 0;
        const int hover = HitColumn(event.GetX(), left);
        if (hover != m_hover) {
            m_hover = hover;
            Refresh();
        }
    }

    void OnLeave(wxMouseEvent& event)
    {
        event.Skip();
        // During a drag the pointer may leave the header, so the state is kept.
        if (m_resizing >= 0)
            return;
        // Leaving with the button down gives up the click, even if the pointer returns before the
        // release.
        m_pressed = -1;
        if (m_hover >= 0) {
            m_hover = -1;
            Refresh();
        }
    }

    VirtualList* m_owner;
    wxColour m_face, m_hoverFace, m_rule, m_text;
    // How far the columns are scrolled to the left, as last reported by the body's painting.
    int m_offset = 0;
    int m_hover = -1;     // the title under the pointer
    int m_pressed = -1;   // the title a press started on
    int m_resizing = -1;  // the column whose edge is dragged
    int m_dragStart = 0;
    int m_startWidth = 0;
};

// The rows: scrolled by rows vertically and by small steps horizontally,
// drawing only the rows in view.
class VirtualListBody : public wxHVScrolledWindow
{
public:
    // wxWANTS_CHARS brings Tab, Enter and the arrow keys to OnKeyDown instead of the parent's
    // keyboard navigation.
    explicit VirtualListBody(VirtualList* owner)
        : wxHVScrolledWindow(owner, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                             wxWANTS_CHARS | wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)
        , m_owner(owner)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        m_background = wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX);
        m_foreground = wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT);
        m_selectedBackground = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
        m_selectedForeground = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
        UpdateRowHeight();
        Bind(wxEVT_PAINT, &VirtualListBody::OnPaint, this);
        Bind(wxEVT_LEFT_DOWN, &VirtualListBody::OnLeftDown, this);
        Bind(wxEVT_LEFT_DCLICK, &VirtualListBody::OnLeftDouble, this);
        Bind(wxEVT_RIGHT_DOWN, &VirtualListBody::OnRightDown, this);
        // A second right click soon after the first comes as a double click.
        Bind(wxEVT_RIGHT_DCLICK, &VirtualListBody::OnRightDown, this);
        Bind(wxEVT_KEY_DOWN, &VirtualListBody::OnKeyDown, this);
        Bind(wxEVT_SET_FOCUS, &VirtualListBody::OnFocus, this);
        Bind(wxEVT_KILL_FOCUS, &VirtualListBody::OnFocus, this);
    }

    // Depends on the window's font, so it has to run again after a font change. The minimum also
    // keeps the height above zero, as other methods divide by it.
    void UpdateRowHeight() { m_rowHeight = std::max(GetCharHeight() + FromDIP(6), FromDIP(16)); }
    int GetRowHeight() const { return m_rowHeight; }
    // What the scrolled window calls columns are steps of kHorizontalUnit pixels, not the list's
    // columns: a first visible step of 5 means 40 pixels.
    int GetOffset() const { return static_cast<int>(GetVisibleColumnsBegin()) * kHorizontalUnit; }
    // Counts whole rows only, but at least one, so that paging still moves in a window lower than
    // a row.
    std::size_t GetFullRows() const
    {
        return static_cast<std::size_t>(std::max(1, GetClientSize().y / m_rowHeight));
    }

    void EnsureRowVisible(std::size_t row)
    {
        const std::size_t first = GetVisibleRowsBegin();
        // Scrolls no further than needed. With first row 10 and 20 full rows, row 35 scrolls to 35
        // + 1 - 20 = 16 and becomes the last full row; a row already in full view moves nothing.
        if (row < first)
            ScrollToRow(row);
        else if (row >= first + GetFullRows())
            ScrollToRow(row + 1 - GetFullRows());
    }

    // The row under a point of the window; -1 for none.
    long HitRow(int y) const
    {
        if (y < 0)
            return -1;
        // The empty space below the last row yields an index at or past the row count and counts
        // as no row.
        const std::size_t row = GetVisibleRowsBegin() + static_cast<std::size_t>(y / m_rowHeight);
        return row < m_owner->m_rowCount ? static_cast<long>(row) : -1;
    }

    int HitColumn(int x, int& left) const { return ColumnAt(*m_owner, GetOffset(), x, left); }

    // Written directly by VirtualList::SetColours. The alternate colour starts out invalid, which
    // means no banding.
    wxColour m_background, m_foreground, m_alternate, m_selectedBackground, m_selectedForeground;

private:
    wxCoord OnGetRowHeight(size_t) const override { return m_rowHeight; }
    wxCoord OnGetColumnWidth(size_t) const override { return kHorizontalUnit; }

    void OnFocus(wxFocusEvent& event)
    {
        // The focus rectangle is drawn only while the body has the focus, so both gaining and
        // losing it need a repaint.
        Refresh();
        event.Skip();
    }

    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        const wxSize size = GetClientSize();
        const int offset = GetOffset();
        // The header follows the rows' horizontal scrolling.
        m_owner->m_header->SetOffset(offset);
        dc.SetBackground(wxBrush(m_background));
        dc.Clear();
        const VirtualListSource* source = m_owner->m_source.get();
        if (!source)
            return;
        dc.SetFont(GetFont());
        const wxColour rules = Blend(m_background, m_foreground, 0.15);
        const std::size_t first = GetVisibleRowsBegin();
        // The 2 covers the remainder of the division, with one row to spare: a height of 205 at 20
        // per row gives 10 + 2 = 12 rows, of which 11 can show. The row count caps it at the end
        // of the list.
        const std::size_t end = std::min(m_owner->m_rowCount, first + static_cast<std::size_t>(size.y / m_rowHeight) + 2);
        const wxRegion& update = GetUpdateRegion();
        const int margin = FromDIP(4);
        const bool focused = HasFocus();
        wxItemAttr attr;
        for (std::size_t row = first; row < end; ++row) {
            const int y = static_cast<int>(row - first) * m_rowHeight;
            const wxRect line(0, y, size.x, m_rowHeight);
            // Rows outside the damaged area are skipped, so repainting a single row does not ask
            // the source for the others.
            if (update.Contains(line) == wxOutRegion)
                continue;
            const bool selected = m_owner->IsSelected(row);
            wxColour rowBackground = m_background;
            // Selection comes before banding. The banding goes by row number and not by place in
            // the window, so the stripes move with the rows when scrolling.
            if (selected)
                rowBackground = m_selectedBackground;
            else if (m_alternate.IsOk() && row % 2 == 1)
                rowBackground = m_alternate;
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.SetBrush(wxBrush(rowBackground));
            dc.DrawRectangle(line);
            int x = -offset;
            for (const VirtualListColumn& column : m_owner->m_columns) {
                const wxRect cell(x, y, column.width, m_rowHeight);
                x += column.width;
                if (cell.GetRight() < 0 || cell.GetLeft() >= size.x)
                    continue;
                // The object is reused for each cell, so it is reset first; otherwise colours set
                // for one cell would carry over to the next.
                attr = wxItemAttr();
                const bool own = source->GetCellAttr(row, column.id, attr);
                wxColour text = selected ? m_selectedForeground : m_foreground;
                // In a selected row the cell's own colours are ignored, which keeps the selection
                // evenly coloured and its text readable on it.
                if (own && !selected) {
                    if (attr.HasBackgroundColour()) {
                        // No outline: a cell drawn before may have left its pen.
                        dc.SetPen(*wxTRANSPARENT_PEN);
                        dc.SetBrush(wxBrush(attr.GetBackgroundColour()));
                        dc.DrawRectangle(cell);
                    }
                    if (attr.HasTextColour())
                        text = attr.GetTextColour();
                }
                dc.SetTextForeground(text);
                // Lasts until the end of this pass, also through the `continue` lines, so neither
                // the source's drawing nor the text runs into the next cell.
                wxDCClipper clip(dc, wxRect(cell));
                // The source may draw the cell itself; when it returns false, the cell's text is
                // drawn instead.
                if (source->DrawCell(dc, *this, cell, row, column.id))
                    continue;
                const wxString value = source->GetCellText(row, column.id);
                if (value.empty())
                    continue;
                DrawFitted(dc, value, wxRect(cell.x + margin, y, column.width - 2 * margin, m_rowHeight), column.align);
            }
            // The rules: a line under the row and one after each column.
            dc.SetPen(wxPen(rules));
            // Drawn after the cells, whose backgrounds would otherwise cover the rules.
            dc.DrawLine(0, y + m_rowHeight - 1, size.x, y + m_rowHeight - 1);
            x = -offset;
            for (const VirtualListColumn& column : m_owner->m_columns) {
                x += column.width;
                dc.DrawLine(x - 1, y, x - 1, y + m_rowHeight);
            }
            // With no current row m_current is -1, which equals no row here.
            if (focused && static_cast<long>(row) == m_owner->m_current)
                wxRendererNative::Get().DrawFocusRect(this, dc, wxRect(line).Deflate(1), 0);
        }
    }

    // The owner's coordinates of a point of this window.
    wxPoint ToOwner(const wxPoint& point) const { return point + GetPosition(); }

    void OnLeftDown(wxMouseEvent& event)
    {
        SetFocus();
        Click(event);
    }

    // A left click: told to the owner, then it selects. Returns the row
    // clicked, or -1.
    long Click(const wxMouseEvent& event)
    {
        const long row = HitRow(event.GetY());
        if (row < 0)
            return -1;
        int left = 0;
        const int column = HitColumn(event.GetX(), left);
        VirtualListEvent click(EVT_VLIST_CELL_CLICKED, m_owner->GetId());
        click.SetEventObject(m_owner);
        click.m_row = row;
        // The id is looked up only for a real column; right of the last one the event carries -1,
        // and `left` is then where the columns end.
        click.m_column = column < 0 ? -1 : static_cast<int>(m_owner->m_columns[column].id);
        click.m_position = ToOwner(event.GetPosition());
        // Top of the row in this window: row 12 with first row 10 and height 20 starts at 40, so a
        // click at y = 47 lies 7 pixels into the cell.
        const int top = static_cast<int>(row - static_cast<long>(GetVisibleRowsBegin())) * m_rowHeight;
        click.m_inCell = wxPoint(event.GetX() - left, event.GetY() - top);
        // The handler runs before anything is selected and can veto the click, on an expander for
        // instance. The selection, anchor and current row then stay as they were, though the row
        // is still returned.
        m_owner->ProcessWindowEvent(click);
        if (!click.IsAllowed())
            return row;
        // Control toggles the row and moves the anchor to it. Shift selects from the anchor, which
        // stays, so a further Shift click stretches the same range. With both keys Control wins,
        // and Shift without an anchor acts as a plain click.
        if (event.ControlDown()) {
            m_owner->Select(static_cast<std::size_t>(row), !m_owner->IsSelected(static_cast<std::size_t>(row)));
            m_owner->m_anchor = row;
        } else if (event.ShiftDown() && m_owner->m_anchor >= 0) {
            SelectRange(m_owner->m_anchor, row);
        } else {
            m_owner->UnselectAll();
            m_owner->Select(static_cast<std::size_t>(row));
            m_owner->m_anchor = row;
        }
        m_owner->m_current = row;
        Refresh();
        m_owner->Notify(EVT_VLIST_SELECTION_CHANGED, row, click.m_column);
        return row;
    }

    void OnLeftDouble(wxMouseEvent& event)
    {
        // The second press of a double click comes only as this event: it
        // is a click too (on an expander, say), then the row is activated.
        const long row = Click(event);
        // After a vetoed click the current row has not moved, so a row is activated only if it
        // already was the current one.
        if (row >= 0 && m_owner->m_current == row)
            m_owner->Notify(EVT_VLIST_ITEM_ACTIVATED, row, -1, ToOwner(event.GetPosition()));
    }

    void OnRightDown(wxMouseEvent& event)
    {
        SetFocus();
        const long row = HitRow(event.GetY());
        // A right click inside the selection keeps it, so the menu can act on all of it. An
        // unselected row is first selected alone, and that change is announced before the menu
        // event.
        if (row >= 0 && !m_owner->IsSelected(static_cast<std::size_t>(row))) {
            m_owner->UnselectAll();
            m_owner->Select(static_cast<std::size_t>(row));
            m_owner->m_anchor = row;
            m_owner->m_current = row;
            Refresh();
            m_owner->Notify(EVT_VLIST_SELECTION_CHANGED, row, -1);
        }
        // Sent for empty space too, with row -1.
        m_owner->Notify(EVT_VLIST_CONTEXT_MENU, row, -1, ToOwner(event.GetPosition()));
    }

    void SelectRange(long from, long to)
    {
        // Both ends are included, in either order: from 7 to 3 selects rows 3 to 7. SetBit
        // repaints nothing, so the caller refreshes once afterwards.
        m_owner->UnselectAll();
        for (long row = std::min(from, to), last = std::max(from, to); row <= last; ++row)
            m_owner->SetBit(static_cast<std::size_t>(row), true);
    }

    // Moves the current row to `target`: alone selected, or extending the
    // selection from the anchor (Shift), or leaving it (Control).
    void MoveTo(long target, const wxKeyEvent& event)
    {
        const long count = static_cast<long>(m_owner->m_rowCount);
        // Must come before the clamp, whose upper bound would be -1 in an empty list.
        if (count == 0)
            return;
        target = std::clamp(target, 0L, count - 1);
        if (event.ShiftDown()) {
            // Without an anchor the range starts at the current row, or at the target when there
            // is none either.
            if (m_owner->m_anchor < 0)
                m_owner->m_anchor = m_owner->m_current < 0 ? target : m_owner->m_current;
            SelectRange(m_owner->m_anchor, target);
        } else if (!event.ControlDown()) {
            m_owner->UnselectAll();
            m_owner->Select(static_cast<std::size_t>(target));
            m_owner->m_anchor = target;
        }
        m_owner->m_current = target;
        EnsureRowVisible(static_cast<std::size_t>(target));
        Refresh();
        // Control alone moves only the current row, so there is no selection change to report.
        if (!event.ControlDown() || event.ShiftDown())
            m_owner->Notify(EVT_VLIST_SELECTION_CHANGED, target, -1);
    }

    void OnKeyDown(wxKeyEvent& event)
    {
        const long current = m_owner->m_current;
        const long page = static_cast<long>(GetFullRows());
        switch (event.GetKeyCode()) {
        case WXK_UP:
        // Targets out of range are allowed here, as MoveTo clamps them. With no current row, Up
        // and Down both lead to row 0.
        case WXK_NUMPAD_UP: MoveTo(current < 0 ? 0 : current - 1, event); return;
        case WXK_DOWN:
        case WXK_NUMPAD_DOWN: MoveTo(current + 1, event); return;
        case WXK_PAGEUP:
        case WXK_NUMPAD_PAGEUP: MoveTo(current - page, event); return;
        case WXK_PAGEDOWN:
        case WXK_NUMPAD_PAGEDOWN: MoveTo(std::max(current, 0L) + page, event); return;
        case WXK_HOME:
        case WXK_NUMPAD_HOME: MoveTo(0, event); return;
        case WXK_END:
        case WXK_NUMPAD_END: MoveTo(static_cast<long>(m_owner->m_rowCount) - 1, event); return;
        case WXK_LEFT:
        case WXK_NUMPAD_LEFT:
            // Four steps of 8 pixels, 32 in all; the current row does not change.
            ScrollColumns(-4);
            return;
        case WXK_RIGHT:
        case WXK_NUMPAD_RIGHT:
            ScrollColumns(4);
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            if (current >= 0)
                m_owner->Notify(EVT_VLIST_ITEM_ACTIVATED, current, -1);
            return;
        case WXK_SPACE:
            // Toggles the current row, which together with Control and the arrows picks separate
            // rows by keyboard. A plain space is passed on.
            if (event.ControlDown() && current >= 0) {
                m_owner->Select(static_cast<std::size_t>(current), !m_owner->IsSelected(static_cast<std::size_t>(current)));
                Refresh();
                m_owner->Notify(EVT_VLIST_SELECTION_CHANGED, current, -1);
                return;
            }
            break;
        case 'A':
            // Asks for Control and nothing else, so the combinations with Shift or Alt are passed
            // on.
            if (event.GetModifiers() == wxMOD_CONTROL) {
                m_owner->SelectAll();
                m_owner->Notify(EVT_VLIST_SELECTION_CHANGED, current, -1);
                return;
            }
            break;
        case WXK_MENU: {
            const wxRect rect = current >= 0 ? m_owner->GetRowRect(static_cast<std::size_t>(current)) : wxRect();
            // The menu goes under the current row, a little in from its left edge, or to the
            // corner of the list when that row is not in full view. GetRowRect already gives the
            // owner's coordinates, so ToOwner is not applied.
            m_owner->Notify(EVT_VLIST_CONTEXT_MENU, current, -1,
                            rect.IsEmpty() ? wxPoint(0, 0) : wxPoint(rect.x + FromDIP(20), rect.GetBottom()));
            return;
        }
        case WXK_TAB:
            // Tab arrives here because of wxWANTS_CHARS; without this call the focus could not
            // leave the list by keyboard.
            Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
            return;
        default: break;
        }
        // Keys not used above go on to other handlers.
        event.Skip();
    }

    VirtualList* m_owner;
    int m_rowHeight = 20;
};

// ---------------------------------------------------------------------------
// VirtualList

VirtualList::VirtualList(wxWindow* parent, wxWindowID id, const wxString& name)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, name)
{
    m_header = new VirtualListHeader(this);
    m_body = new VirtualListBody(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_header, 0, wxEXPAND);
    sizer->Add(m_body, 1, wxEXPAND);
    SetSizer(sizer);
    // Listens to the body and not to the panel, because FitColumns measures the body's client
    // area.
    m_body->Bind(wxEVT_SIZE, &VirtualList::OnSize, this);
}

VirtualList::~VirtualList() = default;

wxWindow* VirtualList::GetBody() const
{
    return m_body;
}

wxWindow* VirtualList::GetHeader() const
{
    return m_header;
}

void VirtualList::AppendColumn(const VirtualListColumn& column)
{
    m_columns.push_back(column);
    // Holds from here on: a column is never narrower than its minimum width, as SetColumnWidth
    // applies the same bound.
    m_columns.back().width = std::max(column.width, column.minWidth);
    ColumnsChanged();
}

void VirtualList::SetColumnWidth(unsigned index, int width)
{
    if (index >= m_columns.size())
        return;
    width = std::max(width, m_columns[index].minWidth);
    // Stopping at an equal width saves the scroll range update and repaints when a resize leaves a
    // filling column as it was.
    if (m_columns[index].width == width)
        return;
    m_columns[index].width = width;
    ColumnsChanged();
}

void VirtualList::ColumnsChanged()
{
    int total = 0;
    for (const VirtualListColumn& column : m_columns)
        total += column.width;
    // Rounded up to whole scroll steps so that the last pixels can be reached: a total of 203
    // gives 26 steps, or 208 pixels.
    m_body->SetColumnCount(static_cast<std::size_t>((total + kHorizontalUnit - 1) / kHorizontalUnit));
    m_body->Refresh();
    m_header->Refresh();
}

void VirtualList::FitColumns()
{
    int others = 0;
    for (const VirtualListColumn& column : m_columns)
        if (!column.fill)
            others += column.width;
    // What the other columns leave of the body's width: 500 with 380 taken leaves 120. It can be
    // negative, and SetColumnWidth then falls back to the minimum width.
    const int room = m_body->GetClientSize().x - others;
    for (unsigned i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].fill)
            SetColumnWidth(i, room);
}

void VirtualList::OnSize(wxSizeEvent& event)
{
    FitColumns();
    // The scrolled window must see the event too, to adjust its own scrolling to the new size.
    event.Skip();
}

// Takes a display position and turns it into the column's id. Only the order is recorded here;
// putting the rows in that order is left to whoever handles the event.
void VirtualList::HeaderClicked(unsigned index)
{
    if (index >= m_columns.size() || !m_columns[index].sortable)
        return;
    const int id = static_cast<int>(m_columns[index].id);
    // A second click on the sorted column turns the order round.
    SetSortColumn(id, m_sortColumn == id ? !m_sortAscending : true);
    Notify(EVT_VLIST_COLUMN_SORTED, -1, id);
}

// Sends no event. A negative column removes the arrow from the header.
void VirtualList::SetSortColumn(int column, bool ascending)
{
    m_sortColumn = column;
    m_sortAscending = ascending;
    m_header->Refresh();
}

// A null source is allowed and gives an empty list.
void VirtualList::SetSource(std::shared_ptr<VirtualListSource> source)
{
    m_source = std::move(source);
    RowsChanged();
}

// Row numbers may now mean other rows, so selection, current row and anchor are dropped, without
// an event. A caller that wants to keep the selection has to read it before and set it again
// after.
void VirtualList::RowsChanged()
{
    m_rowCount = m_source ? m_source->GetRowCount() : 0;
    // One bit per row, rounded up to whole words: 130 rows take (130 + 63) / 64 = 3 words.
    m_selected.assign((m_rowCount + 63) / 64, 0);
    m_selectedCount = 0;
    m_current = -1;
    m_anchor = -1;
    m_body->SetRowCount(m_rowCount);
    m_body->Refresh();
}

// For changed contents with an unchanged number of rows: selection and current row stay.
void VirtualList::RefreshRows()
{
    m_body->Refresh();
}

bool VirtualList::IsSelected(std::size_t row) const
{
    // The row test comes first and keeps the word index in range. Row 70 is bit 6 of word 1.
    return row < m_rowCount && (m_selected[row / 64] >> (row % 64) & 1u);
}

// Changes one bit together with the count and returns true only if the bit really changed, so
// repeated calls do not count a row twice. A row out of range is ignored. Repainting is left to
// the caller.
bool VirtualList::SetBit(std::size_t row, bool on)
{
    if (row >= m_rowCount)
        return false;
    std::uint64_t& word = m_selected[row / 64];
    const std::uint64_t bit = std::uint64_t(1) << (row % 64);
    if (((word & bit) != 0) == on)
        return false;
    // The bit is known to differ from the wanted state, so flipping it is enough both for setting
    // and for clearing.
    word ^= bit;
    if (on)
        ++m_selectedCount;
    else
        --m_selectedCount;
    return true;
}

void VirtualList::Select(std::size_t row, bool select)
{
    // Repaints only this row, and only on a change. No event is sent; callers announce the change
    // themselves.
    if (SetBit(row, select))
        m_body->RefreshRow(row);
}

void VirtualList::SelectAll()
{
    if (m_rowCount == 0)
        return;
    std::fill(m_selected.begin(), m_selected.end(), ~std::uint64_t(0));
    // Clears the bits past the last row, which GetSelectedRows would otherwise return as rows:
    // with 130 rows the last word keeps (1 << 2) - 1 = 3. When the rows fill the last word exactly
    // it stays full, as this mask would empty it.
    if (m_rowCount % 64)
        m_selected.back() = (std::uint64_t(1) << (m_rowCount % 64)) - 1;
    m_selectedCount = m_rowCount;
    m_body->Refresh();
}

void VirtualList::UnselectAll()
{
    if (m_selectedCount == 0)
        return;
    std::fill(m_selected.begin(), m_selected.end(), 0);
    m_selectedCount = 0;
    m_body->Refresh();
}

std::vector<std::size_t> VirtualList::GetSelectedRows() const
{
    std::vector<std::size_t> rows;
    rows.reserve(m_selectedCount);
    // Gives the rows in ascending order. Each pass takes the lowest set bit and `word &= word - 1`
    // clears it: bits 2 and 4 of word 1 give rows 66 and 68. The search ends once all counted rows
    // are found.
    for (std::size_t w = 0; w < m_selected.size() && rows.size() < m_selectedCount; ++w)
        for (std::uint64_t word = m_selected[w]; word; word &= word - 1)
            rows.push_back(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    return rows;
}

void VirtualList::SetSelectedRows(const std::vector<std::size_t>& rows)
{
    UnselectAll();
    // Duplicates and rows past the end do no harm, as SetBit ignores them. Current row and anchor
    // are left alone, and no event is sent.
    for (std::size_t row : rows)
        SetBit(row, true);
    m_body->Refresh();
}

void VirtualList::SetCurrentRow(long row)
{
    // A row out of range clears the current row. The anchor follows, so the next Shift move
    // extends from here; the selection itself does not change.
    m_current = row >= 0 && static_cast<std::size_t>(row) < m_rowCount ? row : -1;
    m_anchor = m_current;
    m_body->Refresh();
}

void VirtualList::EnsureVisible(std::size_t row)
{
    if (row < m_rowCount)
        m_body->EnsureRowVisible(row);
}

std::size_t VirtualList::GetFirstVisibleRow() const
{
    return m_body->GetVisibleRowsBegin();
}

std::size_t VirtualList::GetRowsPerPage() const
{
    return m_body->GetFullRows();
}

wxRect VirtualList::GetRowRect(std::size_t row, int column) const
{
    const std::size_t first = m_body->GetVisibleRowsBegin();
    // Only a row in full view has a rectangle. At a height of 205 and 20 per row, the eleventh row
    // is cut off at the bottom and gives an empty one.
    if (row >= m_rowCount || row < first || row >= first + m_body->GetFullRows())
        return wxRect();
    const int height = m_body->GetRowHeight();
    wxRect rect(0, static_cast<int>(row - first) * height, m_body->GetClientSize().x, height);
    if (column >= 0 && static_cast<unsigned>(column) < m_columns.size()) {
        // The column here is a display position. The rectangle is not cut to the window, so its
        // left edge can be negative when scrolled.
        rect.x = -m_body->GetOffset();
        for (int i = 0; i < column; ++i)
            rect.x += m_columns[i].width;
        rect.width = m_columns[column].width;
    }
    // From the body's coordinates to those of this panel, the same as in the events' positions.
    rect.Offset(m_body->GetPosition());
    return rect;
}

// An invalid alternate colour turns the banding off. The header gets no colours of its own but
// derives them from the rows' background and text.
void VirtualList::SetColours(const wxColour& background, const wxColour& foreground, const wxColour& alternate,
                             const wxColour& selectedBackground, const wxColour& selectedForeground)
{
    SetBackgroundColour(background);
    m_body->m_background = background;
    m_body->m_foreground = foreground;
    m_body->m_alternate = alternate;
    m_body->m_selectedBackground = selectedBackground;
    m_body->m_selectedForeground = selectedForeground;
    m_body->Refresh();
    m_header->SetColours(background, foreground);
}

bool VirtualList::SetFont(const wxFont& font)
{
    const bool changed = wxPanel::SetFont(font);
    m_header->SetFont(font);
    // Without this the sizer would go on using the header height measured for the old font.
    m_header->InvalidateBestSize();
    m_body->SetFont(font);
    // Must follow the body's new font, which it measures. Setting the same row count again then
    // makes the scrolled window work out its range with the new height, and Layout comes last to
    // place both windows.
    m_body->UpdateRowHeight();
    m_body->SetRowCount(m_rowCount);
    Layout();
    return changed;
}

void VirtualList::SetFocus()
{
    // The keys are handled in the body, so it takes the focus for the whole list; HasFocus asks
    // the same window.
    m_body->SetFocus();
}

bool VirtualList::HasFocus() const
{
    return m_body->HasFocus();
}

void VirtualList::Notify(wxEventType type, long row, int column, const wxPoint& position, const wxPoint& inCell)
{
    VirtualListEvent event(type, GetId());
    event.SetEventObject(this);
    event.m_row = row;
    event.m_column = column;
    event.m_position = position;
    event.m_inCell = inCell;
    // Handlers run before this returns, so callers bring selection, current row and anchor up to
    // date first.
    ProcessWindowEvent(event);
}
