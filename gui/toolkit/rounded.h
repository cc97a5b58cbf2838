// Boxes with a coloured title bar and rounded corners, built from plain
// windows so that their users draw nothing themselves.
#pragma once

#include <wx/dc.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/window.h>

// One quarter of a rounded box: position 0 top-left, 1 top-right,
// 2 bottom-right, 3 bottom-left. Foreground fills the corner, background
// surrounds it.
class PanelCorner : public wxWindow
{
public:
    PanelCorner(wxWindow* parent, int corner, const wxPoint& pos, const wxSize& size, const wxColour& outline);

    void SetOutlineColour(const wxColour& colour) { m_outline = colour; }
    const wxColour& GetOutlineColour() const { return m_outline; }
    int GetCorner() const { return m_corner; }

protected:
    virtual void OnPaint(wxPaintEvent& event) = 0;

    int m_corner;
    wxColour m_outline;

private:
    void OnPaintEvent(wxPaintEvent& event) { OnPaint(event); }
    wxDECLARE_EVENT_TABLE();
};

/// Draws what a RoundedCorner at `rect` shows: `background` around a
/// quarter circle of `fill`, edged with `outline` (invalid: no edge; fully
/// transparent: the background's colour).
void DrawRoundedCorner(wxDC& dc, const wxRect& rect, int corner, const wxColour& background, const wxColour& fill,
                       const wxColour& outline);

class RoundedCorner : public PanelCorner
{
public:
    using PanelCorner::PanelCorner;

protected:
    void OnPaint(wxPaintEvent& event) override;
};

class RoundedTitlePanel : public wxWindow
{
public:
    RoundedTitlePanel(wxWindow* parent, wxWindowID id, const wxString& title,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    // Colour around and inside the box; the right and bottom edges get a
    // darker shade of it.
    bool SetBackgroundColour(const wxColour& colour) override;
    // Colour of the frame: title bar, side strips, bottom strip and corners.
    bool SetForegroundColour(const wxColour& colour) override;
    // Sets the title's font only.
    bool SetFont(const wxFont& font) override;
    void SetTitleForegroundColour(const wxColour& colour);

    wxBoxSizer* GetContentSizer() const { return m_content; }
    wxPanel* GetTitleBar() const { return m_titleBar; }
    wxStaticText* GetTitleText() const { return m_title; }
    RoundedCorner* GetCorner(int position) const;

private:
    wxBoxSizer* m_content;
    wxBoxSizer* m_titleControls;
    RoundedCorner* m_topLeft;
    RoundedCorner* m_topRight;
    RoundedCorner* m_bottomLeft;
    RoundedCorner* m_bottomRight;
    wxStaticText* m_title;
    wxPanel* m_titleBar;
    wxWindow* m_left;
    wxWindow* m_right;
    wxWindow* m_bottom;
    wxWindow* m_rightShade;
    wxWindow* m_bottomShade;
};
