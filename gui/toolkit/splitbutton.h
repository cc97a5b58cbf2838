// An owner-drawn button with a main part (sends wxEVT_BUTTON) and a narrow
// drop-down part on the right that opens a menu built on demand.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

class wxMenu;

class SplitButton : public wxPanel
{
public:
    SplitButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxBitmap& bitmap = wxNullBitmap,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    void ChangeLabel(const wxString& label);
    const wxString& GetButtonLabel() const { return m_label; }
    bool Enable(bool enable = true) override;
    // A new menu for the drop-down part, owned by the caller.
    virtual wxMenu* CreateMenu();

    int GetArrowWidth() const { return m_arrowWidth; }
    int GetButtonState() const { return m_buttonState; }
    int GetMenuState() const { return m_menuState; }

private:
    void UpdateMinSize();
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnFocusLost(wxFocusEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);

    int m_buttonState = 0;
    int m_menuState = 0;
    bool m_enabled = true;
    wxColour m_normalColour;
    wxColour m_disabledColour;
    int m_arrowWidth;
    bool m_leftDown = false;
    wxString m_label;
    wxBitmap m_bitmap;
};
