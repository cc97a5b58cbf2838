/*
 * Draws a two-part button and turns mouse events into a click or a menu. The handlers record the
 * look of each part in m_buttonState and m_menuState as wxCONTROL flags and request a repaint, and
 * OnPaint hands those flags to the native renderer. The parts meet at the width minus
 * m_arrowWidth. The arrow part acts on the press, the main part on the release.
 */
#include "gui/toolkit/splitbutton.h"

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/renderer.h>

SplitButton::SplitButton(wxWindow* parent, wxWindowID, const wxString& label, const wxBitmap& bitmap,
                         const wxPoint&, const wxSize&)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "panel"),
      m_label(label), m_bitmap(bitmap)
{
    // Needed by the buffered paint DC in OnPaint, which draws the entire area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Saved now because OnPaint overwrites the window's foreground colour with one of these two. A
    // value above 100 lightens: black becomes a dark grey of about 51 per channel.
    m_normalColour = GetForegroundColour();
    m_disabledColour = m_normalColour.ChangeLightness(120);
    m_arrowWidth = FromDIP(20);
    UpdateMinSize();
    Bind(wxEVT_PAINT, &SplitButton::OnPaint, this);
    Bind(wxEVT_LEFT_UP, &SplitButton::OnLeftUp, this);
    Bind(wxEVT_LEFT_DOWN, &SplitButton::OnLeftDown, this);
    Bind(wxEVT_KILL_FOCUS, &SplitButton::OnFocusLost, this);
    Bind(wxEVT_LEAVE_WINDOW, &SplitButton::OnLeave, this);
    Bind(wxEVT_ENTER_WINDOW, &SplitButton::OnEnter, this);
}

void SplitButton::UpdateMinSize()
{
    // At 100% scaling, a label 60 pixels wide without a bitmap gives 60 + 0 + 20 + 30 = 110.
    const int bitmapWidth = m_bitmap.IsOk() ? m_bitmap.GetWidth() : 0;
    SetMinSize(wxSize(GetTextExtent(m_label).x + bitmapWidth + m_arrowWidth + FromDIP(30),
                      wxButton::GetDefaultSize(this).y));
}

void SplitButton::ChangeLabel(const wxString& label)
{
    m_label = label;
    UpdateMinSize();
    Refresh();
}

bool SplitButton::Enable(bool enable)
{
    m_enabled = enable;
    wxPanel::Enable(enable);
    m_buttonState = m_menuState = enable ? 0 : int(wxCONTROL_DISABLED);
    Refresh();
    Update();
    return enable;
}

wxMenu* SplitButton::CreateMenu()
{
    return new wxMenu;
}

void SplitButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxSize size = GetSize();
    const int H = size.y, M = size.x - m_arrowWidth;
    wxRendererNative& renderer = wxRendererNative::Get();
    // The parts overlap so that no gap shows between them. At width 110 and 100% scaling M is 90:
    // the main part covers 0 to 92, and the arrow part, drawn later and so on top, starts at 88.
    renderer.DrawPushButton(this, dc, wxRect(0, 0, M + FromDIP(2), H), m_buttonState);

    wxRect label(0, 0, M, H);
    if (m_bitmap.IsOk()) {
        const int w = m_bitmap.GetWidth(), h = m_bitmap.GetHeight();
        label.x += w;
        label.width -= w;
        dc.DrawBitmap(m_bitmap, FromDIP(2), H > h ? (H - h) / 2 : 0, true);
    }
    SetForegroundColour(m_enabled ? m_normalColour : m_disabledColour);
    dc.SetTextForeground(GetForegroundColour());
    dc.SetFont(GetFont());
    // The alignment used below is horizontal only, so the rectangle is moved down to centre the
    // text vertically.
    label.y += (H - GetCharHeight()) / 2;
    dc.DrawLabel(m_label, label, wxALIGN_CENTER_HORIZONTAL);

    const wxRect arrow(M - FromDIP(2), 0, m_arrowWidth, H);
    renderer.DrawPushButton(this, dc, arrow, m_menuState);
    renderer.DrawDropArrow(this, dc, arrow, m_menuState);
}

void SplitButton::OnLeftDown(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_leftDown = true;
    m_menuState = wxCONTROL_PRESSED;
    if (event.GetX() < GetSize().x - m_arrowWidth) {
        m_buttonState = wxCONTROL_PRESSED;
        Refresh();
        return;
    }
    m_buttonState = 0;
    Refresh();
    std::unique_ptr<wxMenu> menu(CreateMenu());
    // The menu opens at the button's lower edge. PopupMenu returns once the menu has closed, so
    // the menu can be deleted when this handler ends and the arrow part reset right after.
    PopupMenu(menu.get(), 0, GetSize().y);
    m_menuState = 0;
    Refresh();
}

void SplitButton::OnLeftUp(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = 0;
    Refresh();
    if (event.GetX() < GetSize().x - m_arrowWidth) {
        // The click is sent after this mouse handler has returned, so whatever its receiver does,
        // such as opening a dialog, does not run inside the mouse event.
        CallAfter([this] {
            wxCommandEvent click(wxEVT_BUTTON, GetId());
            click.SetEventObject(this);
            GetEventHandler()->ProcessEvent(click);
        });
    }
    m_leftDown = false;
}

void SplitButton::OnFocusLost(wxFocusEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = wxCONTROL_CURRENT;
    Refresh();
}

void SplitButton::OnEnter(wxMouseEvent& event)
{
    event.Skip();
    // Leaving early while disabled keeps the disabled look that Enable has set.
    if (!m_enabled)
        return;
    m_buttonState = m_menuState = wxCONTROL_CURRENT;
    Refresh();
}

void SplitButton::OnLeave(wxMouseEvent& event)
{
    event.Skip();
    if (!m_enabled)
        return;
    // Also clears a pressed look when the pointer is dragged off the button.
    m_buttonState = m_menuState = 0;
    Refresh();
}
