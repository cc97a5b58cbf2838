#include "gui/previews/previewgrid.h"

#include "gui/app/disasmapp.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"

#include <wx/propgrid/props.h>
#include <wx/sizer.h>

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
    grid->SetScrollRate(0, rateY);
    grid->Bind(wxEVT_SIZE, [grid](wxSizeEvent& event) {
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
    for (unsigned n = 2; grid.GetPropertyByName(candidate); ++n)
        candidate = wxString::Format("%s_%u", name, n);
    return candidate;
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
    auto* grid = CreatePreviewGrid(preview, app, gridId,
                                   wxPG_SPLITTER_AUTO_CENTER | wxPG_LIMITED_EDITING | wxBORDER_NONE,
                                   wxPG_EX_HELP_AS_TOOLTIPS, font);
    return {description, grid};
}
