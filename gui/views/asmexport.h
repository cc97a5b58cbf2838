// The disassembly view's export: the page shown, as an HTML document (the
// address gutter beside the listing), an SVG drawing or a pixel image of
// the listing. The listing holds names and strings from the file; the HTML
// and SVG documents carry them as escaped text only.
#pragma once

#include <wx/string.h>

class BinaryMarkupEditor;
class DisasmApp;
class wxColour;
class wxWindow;

/// Writes `text` to `path` in UTF-8; false when the file could not be
/// written whole.
bool WriteUtf8(const wxString& path, const wxString& text);

/// Asks where to save ("Save disassembly as", starting in the folder last
/// used or `defaultFolder`) and writes the export the file's extension
/// chooses: ".html" a page of `gutter` and `listing`, ".svg" a drawing of
/// `listing`, anything else an image of `listing` in the format of the
/// extension. A failure is told in an "Error" box. Returns true: the view
/// handled the command, also when the user cancelled.
bool ExportDisassembly(wxWindow* parent, BinaryMarkupEditor& gutter, BinaryMarkupEditor& listing, DisasmApp* hub,
                       const wxString& defaultFolder);

/// Writes the export to `path` as ExportDisassembly does, without asking or
/// telling; false, with the message for the user in `error`, when the file
/// could not be written whole. `background` is the page's colour.
bool WriteDisassemblyExport(const wxString& path, BinaryMarkupEditor& gutter, BinaryMarkupEditor& listing,
                            const wxColour& background, wxString& error);
