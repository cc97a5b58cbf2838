// Events of the markup control. They are command events: owners bind them on
// the control or on any window above it.
#pragma once

#include <wx/event.h>
#include <wx/gdicmn.h>

#include <cstdint>

class BmlEvent : public wxCommandEvent
{
public:
    explicit BmlEvent(wxEventType type = wxEVT_NULL) : wxCommandEvent(type, 0) {}

    wxEvent* Clone() const override { return new BmlEvent(*this); }

    const wxRect& GetRect() const { return m_rect; }
    /// EVT_BML_RESIZE: visible columns and rows; EVT_BML_CONTEXT_MENU on an
    /// element: its width and height in pixels.
    int GetSizeX() const { return m_sizeX; }
    int GetSizeY() const { return m_sizeY; }
    int64_t GetValue() const { return m_value; }
    uint8_t GetMarkup() const { return m_markup; }
    uint8_t GetGroupMarkup() const { return m_groupMarkup; }
    int64_t GetGroupValue() const { return m_groupValue; }
    uint64_t GetData() const { return m_data; }
    const wxString& GetText() const { return m_text; }
    bool IsLeftDown() const { return m_leftDown; }
    bool IsShiftDown() const { return m_shiftDown; }

    wxRect m_rect;
    int32_t m_sizeX = 0, m_sizeY = 0;
    int64_t m_value = -1;
    uint8_t m_markup = 0;
    uint8_t m_groupMarkup = 0;
    int64_t m_groupValue = 0;
    uint64_t m_data = 0;
    wxString m_text;
    bool m_leftDown = false;
    bool m_shiftDown = false;
};

/// The visible size in cells changed.
wxDECLARE_EVENT(EVT_BML_RESIZE, BmlEvent);
/// The selection changed through the mouse, Escape or ClearSelection.
wxDECLARE_EVENT(EVT_BML_SELECTION, BmlEvent);
/// The pointer entered or left a group whose markup sends hover events.
wxDECLARE_EVENT(EVT_BML_GROUP_ENTER, BmlEvent);
wxDECLARE_EVENT(EVT_BML_GROUP_LEAVE, BmlEvent);
/// A left click inside a group whose markup is a link.
wxDECLARE_EVENT(EVT_BML_GROUP_CLICK, BmlEvent);
/// The pointer entered, left or rested 300 ms on a hover element.
wxDECLARE_EVENT(EVT_BML_ELEMENT_HOVER, BmlEvent);
wxDECLARE_EVENT(EVT_BML_ELEMENT_LEAVE, BmlEvent);
wxDECLARE_EVENT(EVT_BML_ELEMENT_DWELL, BmlEvent);
/// A left click without shift on a link element.
wxDECLARE_EVENT(EVT_BML_LINK, BmlEvent);
/// A character typed while editing in place; the text is the character.
wxDECLARE_EVENT(EVT_BML_ELEMENT_EDIT, BmlEvent);
/// The right button was released over an element or group with a menu.
wxDECLARE_EVENT(EVT_BML_CONTEXT_MENU, BmlEvent);
