// Bar chart of byte-value counts with the hovered bar named below the bars.
#pragma once

#include <wx/window.h>

#include <cstdint>
#include <vector>

class wxHistogram : public wxWindow
{
public:
    struct Bar
    {
        wxRect rect;
        unsigned first;
        unsigned end; // exclusive
        std::uint32_t sum;
    };

    wxHistogram(wxWindow* parent, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    // All 256 counts to zero.
    void Reset();
    // Replaces the counts, forgets the hovered bar and repaints.
    void SetCounts(const std::vector<std::uint32_t>& counts);

    const std::vector<Bar>& GetBars() const { return m_bars; }
    // Position of the hovered bar in GetBars(), or -1.
    int GetHovered() const { return m_hovered < m_bars.size() ? int(m_hovered) : -1; }
    int GetLabelHeight() const { return m_labelHeight; }
    // The label text of a bar, as drawn under the chart.
    wxString GetLabel(const Bar& bar) const;

    std::vector<std::uint32_t> counts;
    wxColour lineColour; // outlines, base line and label text

private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);
    void OnClick(wxMouseEvent&) {}
    void RefreshLabel();

    std::vector<Bar> m_bars;
    size_t m_hovered = size_t(-1);
    int m_labelHeight = 0;

    wxDECLARE_EVENT_TABLE();
};
