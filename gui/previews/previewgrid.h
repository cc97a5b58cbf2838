// The property grid that most previews are built around: the theme's
// colours, vertical scrolling only, columns refitted at every resize; and
// the read-only rows they fill it with.
#pragma once

#include <wx/propgrid/propgrid.h>

#include <cstddef>
#include <functional>

class DisasmApp;
class WrapFitText;
class wxBoxSizer;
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

/// Rows listed a page at a time: a rule can match, a statement hit, many
/// thousand times, and a grid of that many rows is slow to build. Puts the
/// rows `first` up to a page of `page` rows of `count` under `parent` (not
/// the root), from its child position `at` on (its end when past it), each
/// made by `makeRow` (a property not yet in a grid; it is made read-only);
/// when rows remain, a read-only row "... and N more: select to list the
/// next M" follows. Its selection, passed on by the grid's owner to
/// ListMoreRows, puts the next page in its place, so that every row can be
/// reached.
void AppendPagedRows(wxPropertyGrid& grid, wxPGProperty* parent, std::size_t count, std::size_t page,
                     std::function<wxPGProperty*(std::size_t index)> makeRow, std::size_t first = 0,
                     std::size_t at = std::size_t(-1));

/// When `row` is the "more" row of a paged list: lists the next page in its
/// place (once the grid's event is over) and returns true; false for any
/// other row.
bool ListMoreRows(wxPropertyGrid& grid, wxPGProperty* row);

/// What the rule and anomaly previews are built on: the window takes the
/// theme's normal colours; an italic description text, added to `sizer`,
/// and the grid below it (not added: each preview adds it its own way).
struct DescribedGrid
{
    WrapFitText* description;
    wxPropertyGrid* grid;
};
DescribedGrid CreateDescribedGrid(wxWindow* preview, DisasmApp* app, wxBoxSizer* sizer, wxWindowID gridId,
                                  const wxFont* font = nullptr);
