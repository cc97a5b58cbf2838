/*
 * Maps theme colours to the four looks, the given border going to all but the label, which takes
 * the group label shadow, and gives markup 0 the theme's normal text colour with no background or
 * border of its own.
 */
#include "gui/markup/themelooks.h"

#include "gui/markup/bmleditor.h"
#include "gui/toolkit/theme.h"

ThemeLooks MakeThemeLooks(const Theme& theme, const wxColour& border)
{
    return {
        MarkupStyle(theme.GetNormalForeground(), theme.GetNormalBackground(), border),
        MarkupStyle(theme.GetGroupLabelForeground(), theme.GetGroupLabelBackground(), theme.GetGroupLabelShadow()),
        MarkupStyle(theme.GetSelectedForeground(), theme.GetSelectedBackground(), border),
        MarkupStyle(theme.GetExcludedForeground(), theme.GetExcludedBackground(), border),
    };
}

void UseThemeTextColour(BinaryMarkupEditor& editor, const Theme& theme)
{
    const MarkupStyle plainText(theme.GetNormalForeground(), wxNullColour, wxNullColour);
    editor.SetMarkup(0, plainText, plainText);
}
