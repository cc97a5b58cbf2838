// Looks of the markup control: one look paints an element, a group or a
// polyline; a markup pairs a normal look with a hover look and flags.
#pragma once

#include <wx/brush.h>
#include <wx/colour.h>
#include <wx/pen.h>

#include <cstdint>

/// One look. Pens and brushes come from the toolkit's shared lists and are
/// never owned, so looks copy cheaply and painting compares them by pointer.
struct MarkupStyle
{
    /// A transparent look: draws nothing of its own.
    MarkupStyle();
    /// An invalid (unset) colour means none. Bit 1 of `fontFlags` selects the
    /// bold font (a bool converts to it).
    MarkupStyle(const wxColour& text, const wxColour& background, const wxColour& border,
                int fontFlags = 0, wxBrushStyle brushStyle = wxBRUSHSTYLE_SOLID,
                wxPenStyle penStyle = wxPENSTYLE_SOLID, int penWidth = 1);

    /// True when the look draws anything of its own.
    bool DrawsAnything() const { return !noRect || !noText || !noBorder; }

    bool noRect = true;   ///< neither background nor border colour
    bool noText = true;   ///< neither text colour nor bold
    bool noBorder = true; ///< no border colour
    wxColour text;
    bool bold = false;
    wxBrush* brush = nullptr;
    wxPen* pen = nullptr;
};

/// Flags of a markup entry.
namespace bml {
constexpr uint8_t NoValue = 0x01;     ///< elements carry value -1 and pass clicks on
constexpr uint8_t Link = 0x02;        ///< left clicks send link and group-click events
constexpr uint8_t Hover = 0x04;       ///< hover, leave, dwell, group enter and leave events
constexpr uint8_t Editable = 0x08;    ///< editable in place
constexpr uint8_t Selectable = 0x10;  ///< clicks select
constexpr uint8_t ContextMenu = 0x20; ///< right clicks send context-menu events
constexpr uint8_t NoHand = 0x40;      ///< no hand pointer over a link
constexpr uint8_t NoSplit = 0x80;     ///< markup text is not split at blanks

/// Style flags of the control, fixed at construction.
constexpr uint8_t HScroll = 0x01;
constexpr uint8_t VScroll = 0x02;
constexpr uint8_t WordWrap = 0x04;
constexpr uint8_t ForwardKeys = 0x08;
constexpr uint8_t SelectionRun = 0x10;
constexpr uint8_t KeepSizeOnWrap = 0x20;

/// Index value meaning "no element", "no group".
constexpr uint32_t None = 0xFFFFFFFFu;

/// The widest an element is drawn, in pixels: wider text (a name of
/// thousands of characters from a file) is cut to this with an ellipsis,
/// far inside the 32767 pixels that X11 and cairo can place and draw.
constexpr int MaxElementWidth = 8192;
/// The largest best size a control asks its parent for, on each side.
constexpr int MaxBestSide = 16384;
/// An element cut in a word-wrapped document (narrower than its text while
/// the window is not sized yet) takes this many cells.
constexpr int UnsizedWrapCells = 80;
/// The most characters of a cut element's text its tooltip shows, and the
/// characters per line there.
constexpr size_t MaxTipChars = 8000;
constexpr size_t TipLineChars = 100;
} // namespace bml

/// One entry of the markup table.
struct MarkupEntry
{
    MarkupStyle normal;
    MarkupStyle hover;
    uint8_t flags = 0;
};
