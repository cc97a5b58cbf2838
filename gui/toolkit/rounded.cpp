/*
 * Builds a titled box with rounded corners out of nested sizers and small child windows. The top
 * row holds two corners around the title bar, the middle row the content sizer between side
 * strips, and the bottom row two smaller corners around a strip. Colours set on the panel are
 * handed down to these children, since each paints its own area. A corner's paint event goes
 * through the virtual OnPaint to DrawRoundedCorner.
 */
#include "gui/toolkit/rounded.h"

#include <wx/dcclient.h>

// The table sits in the base class and its handler calls the virtual OnPaint, so a derived corner
// overrides that and needs no event table.
wxBEGIN_EVENT_TABLE(PanelCorner, wxWindow)
    EVT_PAINT(PanelCorner::OnPaintEvent)
wxEND_EVENT_TABLE()

PanelCorner::PanelCorner(wxWindow* parent, int corner, const wxPoint& pos, const wxSize& size,
                         const wxColour& outline)
    : wxWindow(parent, wxID_ANY, pos, size, wxFULL_REPAINT_ON_RESIZE, "panel"), m_corner(corner), m_outline(outline)
{
    // The system no longer erases the background, so the paint code has to cover the whole window;
    // DrawRoundedCorner does so by filling the rectangle first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

void DrawRoundedCorner(wxDC& dc, const wxRect& rect, int corner, const wxColour& background, const wxColour& fill,
                       const wxColour& outline)
{
    const int w = rect.width, h = rect.height;
    // The shape drawn below is twice as wide and high as `rect`; without the clip its other three
    // quarters would spill outside.
    wxDCClipper clip(dc, rect);
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(background));
    dc.DrawRectangle(rect);

    if (!outline.IsOk())
        dc.SetPen(*wxTRANSPARENT_PEN);
    else if (outline == wxColour(0, 0, 0, 0))
        dc.SetPen(wxPen(background, 1));
    else
        dc.SetPen(wxPen(outline, 1));
    dc.SetBrush(wxBrush(fill));

    // Offsets in units of the rectangle's size, which push the unwanted quarters out of the clip.
    // For corner 2 of a 10 by 10 rectangle at (0, 0), the 20 by 20 shape starts at (-10, -10), so
    // its lower right quarter shows. The mask keeps the index within 0 to 3.
    static const wxPoint origins[4] = {{0, 0}, {-1, 0}, {-1, -1}, {0, -1}};
    const wxPoint& o = origins[corner & 3];
    dc.DrawRoundedRectangle(rect.x + o.x * w, rect.y + o.y * h, 2 * w, 2 * h, h);
}

void RoundedCorner::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    const wxSize size = GetClientSize();
    // Colours are read at paint time, so a new colour or outline shows at the next repaint;
    // RoundedTitlePanel refreshes itself after changing them.
    DrawRoundedCorner(dc, wxRect(size), m_corner, GetBackgroundColour(), GetForegroundColour(), m_outline);
}

RoundedTitlePanel::RoundedTitlePanel(wxWindow* parent, wxWindowID, const wxString& title, const wxPoint& pos,
                                     const wxSize& size)
    : wxWindow(parent, wxID_ANY, pos, size, wxBORDER_NONE, "panel")
{
    // An empty title is measured as "Ag" so that the bar still gets a text line's height. At 100%
    // scaling a text 16 pixels high gives t = 26 for the top corners and r = 13 for the bottom
    // ones.
    const int t = GetTextExtent(title.empty() ? wxString("Ag") : title).y + FromDIP(10);
    const int r = t / 2;
    const wxColour transparent(0, 0, 0, 0);
    m_topLeft = new RoundedCorner(this, 0, wxDefaultPosition, wxSize(t, t), transparent);
    m_topRight = new RoundedCorner(this, 1, wxDefaultPosition, wxSize(t, t), transparent);
    m_bottomLeft = new RoundedCorner(this, 3, wxDefaultPosition, wxSize(r, r), transparent);
    m_bottomRight = new RoundedCorner(this, 2, wxDefaultPosition, wxSize(r, r), transparent);
    for (RoundedCorner* corner : {m_topLeft, m_topRight, m_bottomLeft, m_bottomRight})
        corner->SetMinSize(corner->GetSize());

    auto* main = new wxBoxSizer(wxVERTICAL);

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->AddSpacer(1);
    top->Add(m_topLeft, 0, wxEXPAND);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(1);
    m_titleBar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");
    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    // Equal stretch spacers on both sides centre the title in the width that the controls' sizer
    // leaves.
    bar->AddStretchSpacer(1);
    m_title = new wxStaticText(m_titleBar, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "staticText");
    bar->Add(m_title, 0, wxALIGN_CENTER_VERTICAL);
    bar->AddStretchSpacer(1);
    m_titleControls = new wxBoxSizer(wxHORIZONTAL);
    bar->Add(m_titleControls, 0, wxLEFT | wxRIGHT, FromDIP(3));
    m_titleBar->SetSizer(bar);
    column->Add(m_titleBar, 1, wxEXPAND);
    top->Add(column, 1, wxEXPAND);
    top->Add(m_topRight, 0, wxEXPAND);
    main->Add(top, 0, wxEXPAND);

    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    middle->AddSpacer(1);
    m_left = new wxWindow(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(2, 2)));
    m_left->SetMinSize(FromDIP(wxSize(2, 2)));
    middle->Add(m_left, 0, wxEXPAND);
    middle->AddSpacer(0);
    m_content = new wxBoxSizer(wxVERTICAL);
    middle->Add(m_content, 1, wxEXPAND);
    middle->AddSpacer(0);
    m_right = new wxWindow(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(2, 2)));
    m_right->SetMinSize(FromDIP(wxSize(2, 2)));
    middle->Add(m_right, 0, wxEXPAND);
    m_rightShade = new wxWindow(this, wxID_ANY, wxDefaultPosition, wxSize(1, 1));
    middle->Add(m_rightShade, 0, wxEXPAND);
    main->Add(middle, 1, wxEXPAND);

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(m_bottomLeft, 0, wxEXPAND);
    auto* bottomColumn = new wxBoxSizer(wxVERTICAL);
    m_bottom = new wxWindow(this, wxID_ANY);
    // The strip takes the height that the one-pixel shade line below it leaves, so together they
    // fill the row beside the corners.
    bottomColumn->Add(m_bottom, 1, wxEXPAND);
    m_bottomShade = new wxWindow(this, wxID_ANY, wxDefaultPosition, wxSize(1, 1));
    bottomColumn->Add(m_bottomShade, 0, wxEXPAND);
    bottom->Add(bottomColumn, 1, wxEXPAND);
    bottom->Add(m_bottomRight, 0, wxEXPAND);
    main->Add(bottom, 0, wxEXPAND);

    SetSizer(main);
    m_title->SetLabel(title);
}

// Positions run clockwise from the top left; a number outside 0 to 2 answers the bottom-left
// corner.
RoundedCorner* RoundedTitlePanel::GetCorner(int position) const
{
    switch (position) {
    case 0: return m_topLeft;
    case 1: return m_topRight;
    case 2: return m_bottomRight;
    default: return m_bottomLeft;
    }
}

bool RoundedTitlePanel::SetBackgroundColour(const wxColour& colour)
{
    wxWindow::SetBackgroundColour(colour);
    for (RoundedCorner* corner : {m_topLeft, m_topRight, m_bottomLeft, m_bottomRight})
        corner->SetBackgroundColour(colour);
    // A value below 100 darkens: a channel of 200 becomes about 140. The bottom-right corner gets
    // the shade as its outline, which joins the right and bottom shade lines around the curve.
    const wxColour shade = colour.ChangeLightness(70);
    m_rightShade->SetBackgroundColour(shade);
    m_bottomShade->SetBackgroundColour(shade);
    m_bottomRight->SetOutlineColour(shade);
    Refresh();
    return true;
}

bool RoundedTitlePanel::SetForegroundColour(const wxColour& colour)
{
    wxWindow::SetForegroundColour(colour);
    for (RoundedCorner* corner : {m_topLeft, m_topRight, m_bottomLeft, m_bottomRight})
        corner->SetForegroundColour(colour);
    // The strips are plain windows that show just their background, so the frame colour is set as
    // that. The cast gives the list a single element type, as the title bar is a wxPanel.
    for (wxWindow* strip : {static_cast<wxWindow*>(m_titleBar), m_left, m_right, m_bottom})
        strip->SetBackgroundColour(colour);
    Refresh();
    return true;
}

bool RoundedTitlePanel::SetFont(const wxFont& font)
{
    m_title->SetFont(font);
    // The new font changes the space the title needs, so the sizers must place it again. The
    // corners keep the sizes computed in the constructor.
    Layout();
    return true;
}

void RoundedTitlePanel::SetTitleForegroundColour(const wxColour& colour)
{
    m_title->SetForegroundColour(colour);
}
