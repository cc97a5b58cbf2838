/*
 * Shows one evaluated rule in a property grid: metadata first, then catalogue entries, then one
 * category per match with its statement tree. ShowElement takes the first rule of a scan's note to
 * Update, which stores the handles, empties the grid and has AppendRuleRows and AppendMatches fill
 * it again. AddStatement walks a match's results recursively and leaves the listing of several
 * hits to AppendHits, which pages them. Rows that have a place carry its address as client data,
 * and OnPropertySelected reads it back to move the current project there. The append methods use
 * m_analysis and m_evaluation, so both are set before they run.
 */
#include "gui/previews/capapreview.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/previews/xrefpanel.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/capaview.h"
#include "gui/workspace/clientdata.h"
#include "gui/workspace/projectpanel.h"

#include <wx/button.h>
#include <wx/log.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/sizer.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace {

enum { ID_GRID = 5, ID_OPEN_RULE = 6 };

// Names the statement rows of every preview of the process; never reset, so
// a statement row's name is never used twice.
std::uint32_t g_statementCounter = 0;

// The place a row leads to; the whole file (all ones) leads nowhere.
void SetTarget(wxPGProperty* row, std::uint64_t address)
{
    // Without client data the row can still be selected, but OnPropertySelected finds no target
    // and stays where it is.
    if (address != zefra::kNoAddress)
        row->SetClientObject(new AddressClientData(address));
}

wxString FromUtf8(const std::string& text)
{
    return wxString::FromUTF8(text);
}

// One ATT&CK or behaviour-catalogue entry: the row labels and names of its
// four parts, and their values.
using EntryRows = std::array<std::pair<const char*, const char*>, 4>;
// The order of the pairs must follow the array that Values() returns for the same entry type,
// because labels and values are joined by index alone.
constexpr EntryRows kAttackRows = {{{"ID", "aid"}, {"Tactic", "atactic"}, {"Technique", "atechnique"},
                                    {"Sub-technique", "astechnique"}}};
constexpr EntryRows kMbcRows = {{{"ID", "mid"}, {"Objective", "mobj"}, {"Behavior", "mbeh"}, {"Method", "mmeth"}}};

// One overload per entry type, so that the generic lambda in AppendRuleRows can treat both
// catalogues alike. The order is that of kAttackRows.
std::array<std::string, 4> Values(const zefra::capa::RuleAttackTechnique& entry)
{
    return {entry.id, entry.tactic, entry.technique, entry.subTechnique};
}

std::array<std::string, 4> Values(const zefra::capa::RuleMbcBehavior& entry)
{
    return {entry.id, entry.objective, entry.behavior, entry.method};
}

} // namespace

wxBEGIN_EVENT_TABLE(CapaPreview, Preview)
    EVT_PG_SELECTED(ID_GRID, CapaPreview::OnPropertySelected)
    EVT_BUTTON(ID_OPEN_RULE, CapaPreview::OnOpenRule)
wxEND_EVENT_TABLE()

CapaPreview::CapaPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const DescribedGrid made = CreateDescribedGrid(this, app, sizer, ID_GRID);
    m_description = made.description;
    m_grid = made.grid;
    sizer->Add(m_grid, 1, wxEXPAND, 0);
    sizer->Add(new wxButton(this, ID_OPEN_RULE, "Open rule", wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button"),
               0, wxEXPAND | wxALL, FromDIP(15));
    SetSizer(sizer);
}

CapaPreview::~CapaPreview() = default;

void CapaPreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::CapaScan> capa,
                         const zefra::capa::RuleEvaluation* evaluation)
{
    // An incomplete request leaves the rule shown before untouched. Past this check
    // m_evaluation->rule is not null, which AppendRuleRows and OnOpenRule rely on.
    if (!analysis || !evaluation || !evaluation->rule)
        return;
    m_analysis = std::move(analysis);
    // The scan owns what m_evaluation points into, so the two are always replaced together;
    // keeping the pointer without the handle could leave it dangling.
    m_capa = std::move(capa);
    m_evaluation = evaluation;
    m_grid->Clear();

    const std::string description = m_evaluation->rule->GetDescription();
    if (!description.empty())
        m_description->SetLabel(FromUtf8(description));
    // A rule without a description hides the label, so the text left in it from an earlier rule is
    // not seen.
    m_description->Show(!description.empty());
    AppendRuleRows();
    AppendMatches();
    // The description may have appeared, vanished or changed its length, which moves the space
    // left for the grid.
    Layout();
}

wxString CapaPreview::Address(std::uint64_t address) const
{
    return wxString(m_analysis->ppa(address, true, false));
}

void CapaPreview::AppendRuleRows()
{
    const zefra::capa::RuleDefinition& rule = *m_evaluation->rule;
    // Each line holds the row's label, the base of its name in the grid, and its value.
    const std::array<std::array<wxString, 3>, 5> top = {{
        {"rule name", "rname", FromUtf8(rule.GetName())},
        {"namespace", "ns", FromUtf8(rule.GetNamespace())},
        {"author(s)", "author", FromUtf8(rule.GetAuthor())},
        {"file", "file", wxString(rule.GetRuleFilePath().wstring())},
        {"scope", "scope", FromUtf8(rule.GetStaticScope())},
    }};
    for (const auto& [label, name, value] : top)
        AppendReadOnlyRow(*m_grid, nullptr, label, UniqueRowName(*m_grid, name), value);

    const auto appendEntries = [this](const wxString& label, const wxString& name, const auto& entries,
                                      const EntryRows& parts) {
        // A rule without entries in this catalogue gets no empty heading.
        if (entries.empty())
            return;
        wxPGProperty* group = m_grid->Append(new wxPropertyCategory(label, UniqueRowName(*m_grid, name)));
        for (const auto& entry : entries) {
            const wxString text = FromUtf8(entry.text);
            // The entry's own text serves as the base of the name. Two entries may have the same
            // text, hence the detour through UniqueRowName.
            wxPGProperty* category =
                m_grid->AppendIn(group, new wxPropertyCategory(text, UniqueRowName(*m_grid, text)));
            const auto values = Values(entry);
            for (std::size_t i = 0; i < parts.size(); ++i)
                AppendReadOnlyRow(*m_grid, category, parts[i].first, UniqueRowName(*m_grid, parts[i].second),
                                  FromUtf8(values[i]));
        }
    };
    appendEntries("Att&ck", "Att&ck", rule.GetAttackTechniques(), kAttackRows);
    appendEntries("Malware Behavior Catalogue", "MBC", rule.GetMbcBehaviors(), kMbcRows);
}

void CapaPreview::AppendMatches()
{
    // Null matches are skipped without leaving a row. A match on the whole file has no address to
    // print and is labelled "Match (file)".
    for (const auto& match : m_evaluation->matches) {
        if (!match)
            continue;
        const wxString label =
            match->address == zefra::kNoAddress ? wxString("Match (file)") : "Match at " + Address(match->address);
        wxPGProperty* category = m_grid->Append(new wxPropertyCategory(label, UniqueRowName(*m_grid, label)));
        SetTarget(category, match->address);
        AddStatement(category, match->result, 0);
    }
}

void CapaPreview::AddStatement(wxPGProperty* parent, const zefra::capa::StatementResult& result, unsigned depth)
{
    // The number is taken before the statement is checked, so a result without a statement uses
    // one up too. The same number names the row and its hits: statement 7 gives "stmt7", and its
    // hits "stmt7_0", "stmt7_1" and so on.
    const std::uint32_t number = ++g_statementCounter;
    // Returning here also drops the children of such a result, since they would have no row to
    // hang under.
    if (!result.statement)
        return;
    const wxString label = FromUtf8(result.statement->ToString());
    const wxString name = UniqueRowName(*m_grid, wxString::Format("stmt%u", number));
    const auto& hits = result.locations;
    wxPGProperty* row = nullptr;
    // Exactly one hit shows its address as the value. With none or several there is no single
    // address to show, so the row becomes a read-only check box holding the match result.
    if (hits.size() == 1) {
        row = AppendReadOnlyRow(*m_grid, parent, label, name, Address(*hits.begin()));
    } else {
        row = m_grid->AppendIn(parent, new wxBoolProperty(label, name, result.matched));
        row->SetAttribute(wxPG_BOOL_USE_CHECKBOX, true);
        m_grid->SetPropertyReadOnly(row, true);
    }
    // The set is ordered, so a row with several hits leads to the lowest address.
    if (!hits.empty())
        SetTarget(row, *hits.begin());
    // The hits get rows of their own only when their count differs from that of the children: 3
    // hits with 2 children are listed, 3 hits with 3 children are not.
    if (hits.size() > 1 && hits.size() != result.children.size())
        AppendHits(row, number, hits);
    // The children hang under this statement's row, so the grid nests as the statements do. The
    // depth is only passed on and limits nothing.
    for (const auto& child : result.children)
        AddStatement(row, child, depth + 1);
}

void CapaPreview::AppendHits(wxPGProperty* row, std::uint32_t number, const std::set<std::uint64_t>& hits)
{
    // A statement can hit at every instruction of a big file: the hits are
    // listed a page at a time, as many as the cross-references list at once.
    auto ordered = std::make_shared<const std::vector<std::uint64_t>>(hits.begin(), hits.end());
    // The callback makes the row of one index on demand. It shares ownership of the vector because
    // later pages can be asked for after this method has returned, and it needs a vector because a
    // set has no access by index.
    AppendPagedRows(*m_grid, row, ordered->size(), XRefPanel::kMaxListed, [this, ordered, number](std::size_t index) {
        const std::uint64_t hit = (*ordered)[index];
        auto* hitRow = new wxStringProperty(wxString::Format("hit #%zu", index),
                                            UniqueRowName(*m_grid, wxString::Format("stmt%u_%zu", number, index)),
                                            Address(hit));
        SetTarget(hitRow, hit);
        return hitRow;
    });
}

void CapaPreview::OnPropertySelected(wxPropertyGridEvent& event)
{
    wxPGProperty* row = event.GetProperty();
    // A row that stands for further hits is handled first: selecting it extends the list and must
    // not be taken for a jump.
    if (ListMoreRows(*m_grid, row))
        return;
    const auto* target = row ? dynamic_cast<const AddressClientData*>(row->GetClientObject()) : nullptr;
    if (!target || !IsShown())
        return;
    MainFrame* window = m_app->GetWindow();
    if (ProjectPanel* project = window ? window->GetCurrentProject() : nullptr)
        project->ViewAs(target->GetAddress(), VIEW_AUTOMATIC, true, true);
}

void CapaPreview::OnOpenRule(wxCommandEvent&)
{
    MainFrame* window = m_app->GetWindow();
    ProjectPanel* project = window ? window->GetCurrentProject() : nullptr;
    if (!project)
        return;
    // The project switches to the rule view even when no rule has been shown here yet; only the
    // opening in the editor needs one.
    CapaView* view = project->GetCapaView();
    project->SwitchView(VIEW_CAPA, true, true);
    if (!view || !m_evaluation)
        return;
    // The view's own entry of the rule when it holds one, so that its list
    // selects the row.
    const zefra::capa::RuleEvaluation* held = view->FindRule(m_evaluation->rule->GetName());
    view->ShowRuleInEditor(held ? *held : *m_evaluation);
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool CapaPreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::CapaNote*>(&note) != nullptr;
}

void CapaPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                              const std::shared_ptr<zefra::Annotation>& annotation, const zefra::Note& note,
                              std::uint64_t)
{
    const auto* match = dynamic_cast<const zefra::CapaNote*>(&note);
    if (!match)
        return;
    // Only a scan's own note names the rule it matched.
    const auto scan = std::dynamic_pointer_cast<zefra::CapaScan>(annotation);
    // A note can name several rules, and the preview shows the first. The scan is handed on with
    // it to keep the evaluation alive.
    if (scan && !match->entries.empty())
        Update(analysis, scan, match->entries.front());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed during static initialisation, which is how the preview gets known without a call
// from elsewhere in this code.
const PreviewRegistration<CapaPreview> kRegistration({
    .order = 110,
    .caption = "Capa rule",
    .accepts = &CapaPreview::Accepts,
});

} // namespace
