/*
 * Builds the themed property grid of the previews and fills it with read-only rows. Long lists go
 * in page by page: AppendPagedRows inserts one page and, if rows remain, a "more" row whose client
 * data holds all that is needed to go on. ListMoreRows recognises that row when selected and,
 * after the event, replaces it with the next page by calling AppendPagedRows again. Rows are found
 * by name, so names must be unique within a grid.
 */
#include "gui/previews/previewgrid.h"

#include "gui/app/disasmapp.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"

#include <wx/propgrid/props.h>
#include <wx/sizer.h>
#include <wx/wupdlock.h>

#include <algorithm>

wxPropertyGrid* CreatePreviewGrid(wxWindow* parent, DisasmApp* app, wxWindowID id, long style, long extraStyle,
                                  const wxFont* font)
{
    const Theme& theme = app->GetTheme();
    auto* grid = new wxPropertyGrid(parent, id, wxDefaultPosition, wxDefaultSize, style, "wxPropertyGrid");
    if (extraStyle)
        grid->SetExtraStyle(extraStyle);
    if (font)
        grid->SetFont(*font);
    grid->SetCaptionTextColour(theme.GetNormalForeground());
    grid->SetCellTextColour(theme.GetNormalForeground());
    grid->SetCellBackgroundColour(theme.GetNormalBackground());
    grid->SetCellDisabledTextColour(theme.GetDimForeground());
    grid->SetCaptionBackgroundColour(theme.GetNormalBackgroundAlt());
    grid->SetEmptySpaceColour(theme.GetNormalBackground());
    grid->SetLineColour(theme.gui.border);
    grid->SetMarginColour(theme.gui.border);
    grid->SetBackgroundColour(theme.gui.background);
    grid->SetForegroundColour(theme.gui.foreground);
    int rateX = 0, rateY = 0;
    grid->GetScrollPixelsPerUnit(&rateX, &rateY);
    // A horizontal rate of 0 turns sideways scrolling off, while the vertical rate read above is
    // kept.
    grid->SetScrollRate(0, rateY);
    grid->Bind(wxEVT_SIZE, [grid](wxSizeEvent& event) {
        // Skipping lets the grid's own size handling run as well; without it this handler would
        // swallow the event.
        event.Skip();
        grid->FitColumns();
    });
    return grid;
}

wxPGProperty* AppendReadOnlyRow(wxPropertyGrid& grid, wxPGProperty* parent, const wxString& label,
                                const wxString& name, const wxString& value)
{
    auto* row = new wxStringProperty(label, name, value);
    if (parent)
        grid.AppendIn(parent, row);
    else
        grid.Append(row);
    grid.SetPropertyReadOnly(row, true);
    return row;
}

wxString UniqueRowName(const wxPropertyGrid& grid, const wxString& name)
{
    wxString candidate = name;
    // With "key" and "key_2" present the result is "key_3". The row must be added before the next
    // name is asked for, or both get the same one.
    for (unsigned n = 2; grid.GetPropertyByName(candidate); ++n)
        candidate = wxString::Format("%s_%u", name, n);
    return candidate;
}

namespace {

// What the "more" row of a paged list keeps to list the next page.
struct MoreRowsData : public wxClientData
{
    MoreRowsData(std::size_t count, std::size_t page, std::size_t next,
                 std::function<wxPGProperty*(std::size_t)> makeRow)
        : count(count), page(page), next(next), makeRow(std::move(makeRow))
    {
    }
    std::size_t count, page, next;
    std::function<wxPGProperty*(std::size_t)> makeRow;
};

} // namespace

void AppendPagedRows(wxPropertyGrid& grid, wxPGProperty* parent, std::size_t count, std::size_t page,
                     std::function<wxPGProperty*(std::size_t index)> makeRow, std::size_t first, std::size_t at)
{
    // A page of 0 would list nothing and leave a "more" row that never advances.
    page = std::max<std::size_t>(page, 1);
    first = std::min(first, count);
    // Since first is at most count, the subtraction cannot wrap. With 250 rows and pages of 100, a
    // start at 200 ends at 250.
    const std::size_t end = first + std::min(page, count - first);
    // The default position is the largest size_t, which this clamps to the end of the children.
    std::size_t position = std::min<std::size_t>(at, parent->GetChildCount());
    const auto put = [&](wxPGProperty* row) {
        grid.Insert(parent, int(position++), row);
        grid.SetPropertyReadOnly(row, true);
        return row;
    };
    for (std::size_t i = first; i < end; ++i)
        put(makeRow(i));
    if (end >= count)
        return;
    // For 250 rows in pages of 100 the first call announces 150 more and the next 100, the second
    // 50 more and the next 50, and the third returns above without such a row.
    const std::size_t left = count - end;
    wxPGProperty* more = put(new wxStringProperty(
        wxString::Format("... and %zu more: select to list the next %zu", left, std::min(left, page)),
        UniqueRowName(grid, "more"), wxString()));
    // The row owns this data. Moving makeRow is fine here because the loop above has finished with
    // it. It may be called much later, so whatever it captures must live as long as the row.
    more->SetClientObject(new MoreRowsData(count, page, end, std::move(makeRow)));
}

bool ListMoreRows(wxPropertyGrid& grid, wxPGProperty* row)
{
    if (!row || !dynamic_cast<MoreRowsData*>(row->GetClientObject()))
        return false;
    // The row goes when the grid is done with the event that selected it;
    // by then the grid may hold other rows: it is found again by name.
    const wxString name = row->GetName();
    wxPropertyGrid* target = &grid;
    grid.CallAfter([target, name] {
        wxPGProperty* more = target->GetPropertyByName(name);
        // The row may have been removed or replaced in the meantime, so both its existence and its
        // data are checked again.
        auto* data = more ? dynamic_cast<MoreRowsData*>(more->GetClientObject()) : nullptr;
        if (!data)
            return;
        wxPGProperty* parent = more->GetParent();
        const std::size_t at = more->GetIndexInParent();
        // Parent, position and data are taken before DeleteProperty, which destroys the row
        // together with its client data.
        const MoreRowsData kept = *data;
        // Holds back repainting until the lambda ends, so the swap appears as one step.
        wxWindowUpdateLocker freeze(target);
        target->DeleteProperty(more);
        AppendPagedRows(*target, parent, kept.count, kept.page, kept.makeRow, kept.next, at);
    });
    return true;
}

DescribedGrid CreateDescribedGrid(wxWindow* preview, DisasmApp* app, wxBoxSizer* sizer, wxWindowID gridId,
                                  const wxFont* font)
{
    const Theme& theme = app->GetTheme();
    preview->SetBackgroundColour(theme.GetNormalBackground());
    preview->SetForegroundColour(theme.GetNormalForeground());
    auto* description = new WrapFitText(preview, wxString());
    description->SetForegroundColour(theme.GetNormalForeground());
    description->SetFont(app->GetInterfaceFont().Italic());
    sizer->Add(description, 0, wxEXPAND | wxALL, preview->FromDIP(25));
    // The grid is made a child of the preview but gets no place in the layout here; the caller
    // must add it to a sizer.
    auto* grid = CreatePreviewGrid(preview, app, gridId,
                                   wxPG_SPLITTER_AUTO_CENTER | wxPG_LIMITED_EDITING | wxBORDER_NONE,
                                   wxPG_EX_HELP_AS_TOOLTIPS, font);
    return {description, grid};
}
