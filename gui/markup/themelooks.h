// The looks a markup control takes from the colour theme, built in one place
// for the controls that show the theme's text: the markup viewer, the
// highlight dialog and the data views.
#pragma once

#include "gui/markup/bmlstyle.h"

class BinaryMarkupEditor;
class Theme;

struct ThemeLooks
{
    MarkupStyle normal;    ///< the theme's text on its background
    MarkupStyle label;     ///< group labels, and the cursor of the data views
    MarkupStyle selection; ///< the selection
    MarkupStyle excluded;  ///< the excluded part of a selection
};

/// The four looks. `border` borders the looks to which the theme gives no
/// border: an invalid colour draws none, a transparent one an invisible one.
ThemeLooks MakeThemeLooks(const Theme& theme, const wxColour& border = wxNullColour);

/// Markup 0 and all-transparent colours paint black text, which a dark theme
/// hides: markup 0 takes the theme's text colour instead, so that the plain
/// text and the "normal" and "b" tags read on any background.
void UseThemeTextColour(BinaryMarkupEditor& editor, const Theme& theme);
