/*
 * Draws the counts as bars, joining neighbouring bins until the bars are wide enough, and labels
 * the one under the pointer. OnPaint rebuilds m_bars when it draws the chart; OnMotion tests the
 * pointer against those rectangles and stores an index into them. A change of that index asks for
 * a repaint of the label strip alone. New counts reset the index, since the old bar may no longer
 * fit them.
 */
#include "gui/toolkit/histogram.h"

#include <wx/dcclient.h>

#include <algorithm>
#include <cmath>

wxBEGIN_EVENT_TABLE(wxHistogram, wxWindow)
    EVT_PAINT(wxHistogram::OnPaint)
    EVT_SIZE(wxHistogram::OnSize)
    EVT_MOTION(wxHistogram::OnMotion)
    EVT_LEAVE_WINDOW(wxHistogram::OnLeave)
    EVT_LEFT_DOWN(wxHistogram::OnClick)
    EVT_LEFT_UP(wxHistogram::OnClick)
wxEND_EVENT_TABLE()

wxHistogram::wxHistogram(wxWindow* parent, const wxPoint& pos, const wxSize& size)
    : wxWindow(parent, wxID_ANY, pos, size, 0, "panel"), counts(256, 0), lineColour(*wxBLACK)
{
    m_labelHeight = GetTextExtent("y1t").y + FromDIP(2);
    SetMinClientSize(wxSize(FromDIP(64), FromDIP(10) + m_labelHeight));
}

void wxHistogram::Reset()
{
    counts.assign(256, 0);
    m_hovered = size_t(-1);
    Refresh();
}

void wxHistogram::SetCounts(const std::vector<std::uint32_t>& values)
{
    counts = values;
    m_hovered = size_t(-1);
    Refresh();
}

wxString wxHistogram::GetLabel(const Bar& bar) const
{
    double total = 0;
    for (std::uint32_t c : counts)
        total += c;
    // Nothing counted (an empty range): every bar holds none of it.
    const double share = total > 0 ? 100.0 * bar.sum / total : 0.0;
    return wxString::Format("[0x%02X-0x%02X[ = %u (%.2f%%)", bar.first, bar.end, unsigned(bar.sum), share);
}

void wxHistogram::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    const wxSize client = GetClientSize();
    const int W = client.x, H = client.y;
    const int C = std::max(H - m_labelHeight, FromDIP(10));
    const wxRect box = GetUpdateRegion().GetBox();

    // Holds for a repaint confined to the strip below the bars, such as RefreshLabel asks for.
    if (box.GetTop() >= C && m_hovered < m_bars.size()) {
        const wxString label = GetLabel(m_bars[m_hovered]);
        dc.SetTextForeground(lineColour);
        dc.SetFont(GetFont());
        const wxSize extent = dc.GetTextExtent(label);
        dc.DrawText(label, (W - extent.x) / 2, C + FromDIP(1));
    }

    // A repaint that misses this point at the left edge leaves the drawn bars and m_bars as they
    // are.
    if (!box.Contains(wxPoint(0, m_labelHeight + 1)))
        return;
    dc.SetPen(wxPen(lineColour, 1, wxPENSTYLE_SOLID));
    dc.SetBrush(wxBrush(GetForegroundColour(), wxBRUSHSTYLE_SOLID));
    const unsigned bins = unsigned(counts.size());
    m_bars.clear();
    if (bins > 0) {
        unsigned m = 1;
        // Doubles the bins per bar until the pitch reaches 11 pixels. At W = 640 with 256 bins, m
        // = 1, 2, 4 and 8 give about 2.5, 5.0, 9.8 and 19.4, so 8 bins share a bar.
        auto pitch = [&] { return float(std::max(W, 21)) / float(bins / m + 1); };
        float P = pitch();
        while (P < 11 && m < bins) {
            m *= 2;
            P = pitch();
        }
        std::uint32_t maximum = 0;
        for (unsigned start = 0; start < bins; start += m) {
            std::uint32_t sum = 0;
            for (unsigned b = start; b < std::min(start + m, bins); ++b)
                sum += counts[b];
            maximum = std::max(maximum, sum);
        }
        // With all counts zero, this keeps the height scale below from dividing by zero.
        if (maximum == 0)
            maximum = 1;
        for (unsigned i = 0; i * m < bins; ++i) {
            const unsigned first = i * m, end = std::min((i + 1) * m, bins);
            std::uint32_t sum = 0;
            for (unsigned b = first; b < end; ++b)
                sum += counts[b];
            const int x = int(i * P);
            // Rounding up gives even a tiny non-zero sum one pixel of height.
            const int height = int(std::ceil(sum * (float(C) / float(maximum))));
            const int y = C - height;
            // Leaves a gap of about two pixels: with P near 19.4, bar 0 covers 0 to 16 and bar 1
            // starts at 19.
            const int width = int(i * P + P - 3) - x + 1;
            const wxRect rect(x, y, width, C - y);
            dc.DrawRectangle(rect);
            m_bars.push_back({rect, first, end, sum});
        }
    }
    dc.DrawLine(0, C - 1, W, C - 1);
}

void wxHistogram::OnSize(wxSizeEvent& event)
{
    Refresh();
    event.Skip();
}

void wxHistogram::RefreshLabel()
{
    const wxSize client = GetClientSize();
    RefreshRect(wxRect(0, client.y - m_labelHeight, client.x, m_labelHeight));
}

void wxHistogram::OnMotion(wxMouseEvent& event)
{
    size_t found = size_t(-1);
    for (size_t i = 0; i < m_bars.size(); ++i) {
        if (m_bars[i].rect.Contains(event.GetPosition())) {
            found = i;
            break;
        }
    }
    // RefreshLabel just marks the strip for painting, so m_hovered has its new value by the time
    // the label is drawn.
    if (found != m_hovered)
        RefreshLabel();
    m_hovered = found;
}

void wxHistogram::OnLeave(wxMouseEvent&)
{
    m_hovered = size_t(-1);
    RefreshLabel();
}
