/*
 * Shows one anomaly record as a description, a property grid and a button for the scanner's
 * script. ShowElement takes the record out of the note and passes it to Update, which refills all
 * the controls and attaches an address and size to each location row. Selecting such a row reads
 * them back, selects the range in the analysis and moves the current project there. The analysis
 * is kept between calls because those clicks come later, while the record is needed only during
 * Update.
 */
#include "gui/previews/anomalypreview.h"

#include "engine/core/analysis.h"
#include "engine/core/components.h"
#include "engine/core/selection.h"
#include "engine/data/components.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/dialogs/pythoneditor.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/view.h"
#include "gui/workspace/projectpanel.h"

#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/sizer.h>

#include <algorithm>
#include <iterator>

namespace {

// The colours are held as pointers to Theme getters, not as values, so each fill of the grid reads
// them from the theme in force at that time.
struct LevelLook
{
    const char* text;
    wxColour (Theme::*background)() const;
    wxColour (Theme::*foreground)() const;
};

// Levels 0 (trace) to 3 (error).
constexpr LevelLook kLevels[] = {
    {"trace", &Theme::GetInfoBackground, &Theme::GetInfoForeground},
    {"odd", &Theme::GetNeutralBackground, &Theme::GetNeutralForeground},
    {"warning", &Theme::GetWarningBackground, &Theme::GetWarningForeground},
    {"error", &Theme::GetErrorBackground, &Theme::GetErrorForeground},
};

} // namespace

// The grid is created with wxID_ANY, so the handler listens for any id. Only rows that carry an
// AnomalyClientData get a reaction.
wxBEGIN_EVENT_TABLE(AnomalyPreview, Preview)
    EVT_PG_SELECTED(wxID_ANY, AnomalyPreview::OnPropertySelected)
wxEND_EVENT_TABLE()

AnomalyPreview::AnomalyPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const DescribedGrid made = CreateDescribedGrid(this, app, sizer, wxID_ANY, &app->GetFont());
    m_description = made.description;
    m_grid = made.grid;
    sizer->Add(m_grid, 1, wxEXPAND | wxALL, FromDIP(1));

    // View-only, and without a file: no label and disabled until an update.
    m_fileButton = new PythonFileEditorButton(wxString(), *app, [app] { return app->GetCurrentAnalysis(); }, this,
                                              wxDefaultPosition, wxDefaultSize, wxString());
    m_fileButton->SetReadOnly(true);
    m_fileButton->SetFile(wxString());
    sizer->Add(m_fileButton, 0, wxEXPAND | wxALL, FromDIP(25));
    SetSizer(sizer);
}

void AnomalyPreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Anomalies> anomalies,
                            const zefra::AnomalyRecord* record)
{
    // Both parameters are moved from here, so the code below must use the members. The local
    // `analysis` is empty from then on.
    m_anomalies = std::move(anomalies);
    m_analysis = std::move(analysis);
    m_grid->Clear();
    m_description->SetLabel(wxString(record->description));
    AppendTypeRow(record->level);
    AppendReadOnlyRow(*m_grid, nullptr, "category", "cat", wxString(record->category));
    AppendReadOnlyRow(*m_grid, nullptr, "name", "name", wxString(record->name));

    const wxString count = wxString::Format("%zu location(s)", record->locations.size());
    wxPGProperty* places = m_grid->Append(new wxPropertyCategory(count, count));
    // Numbering the rows from 1 gives each a distinct string even where labels repeat, or are
    // empty because there is no analysis.
    unsigned index = 0;
    for (const auto& [address, size] : record->locations) {
        const wxString label = m_analysis ? wxString(m_analysis->ppa(address, true, false)) : wxString();
        wxPGProperty* row = AppendReadOnlyRow(*m_grid, places, label, wxString::Format("%u", ++index),
                                              wxString::Format("%llu bytes", static_cast<unsigned long long>(size)));
        // The property takes ownership of the client object and deletes it with the row, so the
        // next Clear frees it.
        row->SetClientObject(new AnomalyClientData(address, size));
    }

    // For a record named Foo the search text is "class Foo", the way a Python class definition
    // begins.
    m_fileButton->SetSearchText(wxString::Format("class %s", wxString(record->name)));
    m_fileButton->SetFile(wxString(record->script));
    // The new description may need a different height, so the sizer has to run again.
    Layout();
}

void AnomalyPreview::AppendTypeRow(int level)
{
    wxPGProperty* row = AppendReadOnlyRow(*m_grid, nullptr, "type", "type", wxString());
    // A level outside the table leaves a type row with an empty value and the grid's own colours.
    // This test must come before the table is indexed; level 2, for example, gives "warning".
    if (level < 0 || level >= static_cast<int>(std::size(kLevels)))
        return;
    const LevelLook& look = kLevels[level];
    const Theme& theme = m_app->GetTheme();
    m_grid->SetPropertyBackgroundColour(row, (theme.*look.background)(), wxPG_RECURSE);
    m_grid->SetPropertyTextColour(row, (theme.*look.foreground)(), wxPG_RECURSE);
    row->SetValue(wxString(look.text), nullptr, wxPG_SETVAL_REFRESH_EDITOR);
}

void AnomalyPreview::OnPropertySelected(wxPropertyGridEvent& event)
{
    wxPGProperty* row = event.GetProperty();
    // The type, category, name and heading rows have no client object, so the cast gives null and
    // a click on them does nothing. The event's property itself can be null when the selection is
    // cleared.
    auto* place = row ? dynamic_cast<AnomalyClientData*>(row->GetClientObject()) : nullptr;
    if (!place || !IsShown() || !m_analysis || place->address == zefra::kNoAddress)
        return;
    // A hostile size cannot wrap the selection's end round to the start.
    const std::uint64_t room = zefra::kNoAddress - place->address;
    // If the address lies 0x10 below kNoAddress and the size is 0x100, room is 0x10 and the range
    // ends exactly at kNoAddress.
    m_analysis->Select(zefra::SelectedRange(place->address, place->address + std::min(place->size, room)));
    MainFrame* window = m_app->GetWindow();
    // The selection is already made at this point; without a window or a current project only the
    // move is left out.
    if (ProjectPanel* project = window ? window->GetCurrentProject() : nullptr)
        project->ViewAs(place->address, ViewFor(place->address), true, true);
}

int AnomalyPreview::ViewFor(std::uint64_t address) const
{
    // Without parsed structures (no 'FSTC') the view is chosen automatically.
    if (!m_analysis->HasAnnotation(zefra::FileStructure::tag))
        return VIEW_AUTOMATIC;
    const auto structures = m_analysis->GetAnnotation<zefra::FileStructure>();
    // A null result is handled like a missing annotation. An empty access path means that no
    // structure covers the address, so the view is again left to the automatic choice.
    return structures && !structures->FullAccess(address).empty() ? VIEW_STRUCTURE : VIEW_AUTOMATIC;
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool AnomalyPreview::Accepts(const zefra::Note& note)
{
    // The pointer form of dynamic_cast yields null for other note types, where the reference form
    // would throw. ShowElement repeats the same test before it uses the note.
    return dynamic_cast<const zefra::AnomalyInstance*>(&note) != nullptr;
}

void AnomalyPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                                 const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                                 std::uint64_t)
{
    const auto* instance = dynamic_cast<const zefra::AnomalyInstance*>(&note);
    if (!instance)
        return;
    // The record outlives the call even if the annotation goes.
    const auto record = instance->GetRecord();
    // Should the annotation be null or of another type, the cast gives an empty pointer, which
    // Update accepts. A note without a record leaves the previous contents in place.
    if (record)
        Update(analysis, std::dynamic_pointer_cast<zefra::Anomalies>(annotation), record.get());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed during static initialisation, so it must not depend on the application object or on
// any window.
const PreviewRegistration<AnomalyPreview> kRegistration({
    .order = 10,
    .caption = "Anomaly",
    .accepts = &AnomalyPreview::Accepts,
});

} // namespace
