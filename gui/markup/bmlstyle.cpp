/*
 * Builds a look from colours and flags; an unset colour gets a shared transparent brush or pen,
 * not a null pointer.
 */
#include "gui/markup/bmlstyle.h"

#include <wx/gdicmn.h>

namespace {

wxBrush* NoBrush()
{
    return wxTheBrushList->FindOrCreateBrush(wxColour(0, 0, 0, 0), wxBRUSHSTYLE_TRANSPARENT);
}

wxPen* NoPen()
{
    return wxThePenList->FindOrCreatePen(wxColour(0, 0, 0, 0), 0, wxPENSTYLE_TRANSPARENT);
}

} // namespace

MarkupStyle::MarkupStyle() : brush(NoBrush()), pen(NoPen()) {}

MarkupStyle::MarkupStyle(const wxColour& textColour, const wxColour& background,
                         const wxColour& border, int fontFlags, wxBrushStyle brushStyle,
                         wxPenStyle penStyle, int penWidth)
    : text(textColour), bold((fontFlags & 1) != 0)
{
    noRect = !background.IsOk();
    // Bold alone counts as text: with no colour but `fontFlags` 1, DrawsAnything() is still true.
    noText = !textColour.IsOk() && !bold;
    noBorder = !border.IsOk();
    // A border is drawn as part of the rectangle, so it clears noRect even without a background.
    if (!noBorder)
        noRect = false;
    brush = background.IsOk() ? wxTheBrushList->FindOrCreateBrush(background, brushStyle)
                              : NoBrush();
    pen = border.IsOk() ? wxThePenList->FindOrCreatePen(border, penWidth, penStyle) : NoPen();
}
