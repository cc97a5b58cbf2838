// The property grid that most previews are built around: the theme's
// colours, vertical scrolling only, columns refitted at every resize; and
// the read-only rows they fill it with.
#pragma once

#include <wx/propgrid/propgrid.h>

class DisasmApp;
class wxFont;

/// A grid child of `parent` with the previews' colours (read once from the
/// application's theme), the horizontal scroll rate 0 and a size handler
/// that refits the columns. `font`, when given, becomes the grid's font.
wxPropertyGrid* CreatePreviewGrid(wxWindow* parent, DisasmApp* app, wxWindowID id, long style, long extraStyle,
                                  const wxFont* font = nullptr);

/// Appends a read-only text row under `parent` (the top level when null).
wxPGProperty* AppendReadOnlyRow(wxPropertyGrid& grid, wxPGProperty* parent, const wxString& label,
                                const wxString& name, const wxString& value);

/// `name`, or `name` with "_2", "_3", ... appended when the grid already has
/// a row of that name: the grid finds rows by name, and names taken from a
/// rule's or a file's own texts may repeat.
wxString UniqueRowName(const wxPropertyGrid& grid, const wxString& name);
