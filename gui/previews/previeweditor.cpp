/*
 * Builds markup editors from the application's current theme. The shorter overload only adds the
 * application's normal and bold fonts and forwards to the longer one, so changes to the looks
 * belong there.
 */
#include "gui/previews/previeweditor.h"

#include "gui/app/disasmapp.h"
#include "gui/markup/bmleditor.h"
#include "gui/markup/themelooks.h"
#include "gui/toolkit/theme.h"

BinaryMarkupEditor* CreatePreviewEditor(wxWindow* parent, DisasmApp* app, std::uint8_t styleFlags,
                                        const wxFont& font, const wxFont& boldFont)
{
    const Theme& theme = app->GetTheme();
    // A fully transparent colour is passed so that borders stay invisible by default.
    const ThemeLooks looks = MakeThemeLooks(theme, wxColour(0, 0, 0, wxALPHA_TRANSPARENT));
    auto* editor = new BinaryMarkupEditor(parent, styleFlags, looks.normal, looks.label, looks.selection,
                                          looks.excluded, font, boldFont, 0, false);
    UseThemeTextColour(*editor, theme);
    return editor;
}

BinaryMarkupEditor* CreatePreviewEditor(wxWindow* parent, DisasmApp* app, std::uint8_t styleFlags)
{
    return CreatePreviewEditor(parent, app, styleFlags, app->GetFont(false), app->GetFont(true));
}
