// The markup editor of the text previews (cross-references, function,
// disassembly): the theme's text looks and the application's code fonts.
#pragma once

#include <cstdint>

class BinaryMarkupEditor;
class DisasmApp;
class wxFont;
class wxWindow;

/// A markup editor child of `parent` with style flags `styleFlags`: default
/// look the theme's text on its background, cursor look the group label
/// with its shadow, the selection and excluded looks, borders otherwise
/// transparent; plain text (markup 0) in the theme's text colour so that it
/// reads on a dark theme too.
BinaryMarkupEditor* CreatePreviewEditor(wxWindow* parent, DisasmApp* app, std::uint8_t styleFlags,
                                        const wxFont& font, const wxFont& boldFont);
/// The same with the application's code font and its bold variant.
BinaryMarkupEditor* CreatePreviewEditor(wxWindow* parent, DisasmApp* app, std::uint8_t styleFlags);
