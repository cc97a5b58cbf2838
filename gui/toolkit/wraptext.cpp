/*
 * Shows text wrapped to the window's width: a new size wraps it again, and when the wrapped extent
 * differs from the best size, the parent is asked for a new layout.
 */
#include "gui/toolkit/wraptext.h"

#include <wx/dcclient.h>

wxBEGIN_EVENT_TABLE(WrapFitText, wxWindow)
    EVT_SIZE(WrapFitText::OnSize)
    EVT_PAINT(WrapFitText::OnPaint)
wxEND_EVENT_TABLE()

WrapFitText::WrapFitText(wxWindow* parent, const wxString& text)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE, "panel"), m_wrapped(text)
{
    wxWindow::SetLabel(text);
    SetBackgroundColour(parent->GetBackgroundColour());
    Rewrap(GetSize());
}

void WrapFitText::SetLabel(const wxString& text)
{
    // Matches no real size, so the Rewrap below runs even if the last size was (0, 0).
    m_lastSize = wxSize(-1, -1);
    wxWindow::SetLabel(text);
    Rewrap(wxSize(0, 0));
    Refresh();
}

void WrapFitText::OnSize(wxSizeEvent& event)
{
    Rewrap(event.GetSize());
    event.Skip();
}

void WrapFitText::Rewrap(const wxSize& size)
{
    if (size == m_lastSize)
        return;
    // A layout that gives the same size again stops at the test above, which ends the cycle with
    // the parent.
    m_lastSize = size;
    ++m_wraps;
    m_wrapped = wxWrapper().Wrap(this, GetLabel(), size.x);

    wxClientDC dc(this);
    dc.SetFont(GetFont());
    const wxSize extent = m_wrapped.empty() ? wxSize(0, 0) : dc.GetMultiLineTextExtent(m_wrapped);
    if (extent != GetBestSize()) {
        CacheBestSize(extent);
        if (wxWindow* parent = GetParent()) {
            // Carries the parent's unchanged size; queued, so the parent handles it after the
            // current handler, not inside it.
            wxSizeEvent relayout(parent->GetSize(), parent->GetId());
            relayout.SetEventObject(parent);
            parent->GetEventHandler()->AddPendingEvent(relayout);
        }
    }
}

void WrapFitText::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    dc.SetTextBackground(wxColour(0, 0, 0, 0));
    dc.DrawText(m_wrapped, 0, 0);
}
