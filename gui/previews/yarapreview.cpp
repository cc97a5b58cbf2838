/*
 * Shows one scan rule in a property grid and links its matches to the workspace. Update stores the
 * analysis and the rule, then rebuilds the grid in two parts: fixed and metadata rows, and a
 * category with the places where patterns matched. Each match row carries a MatchClientData, which
 * OnPropertySelected reads to turn the file offset into an address, select the bytes and move the
 * current project. Long lists of matches are added a page at a time and keep pointing into the
 * held rule, so m_rule must live as long as the rows do.
 */
#include "gui/previews/yarapreview.h"

#include "engine/core/analysis.h"
#include "engine/core/file.h"
#include "engine/core/mapping.h"
#include "engine/core/selection.h"
#include "engine/signatures/signatures.h"
#include "gui/app/disasmapp.h"
#include "gui/app/mainframe.h"
#include "gui/previews/previewgrid.h"
#include "gui/previews/previewregistry.h"
#include "gui/previews/xrefpanel.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/wraptext.h"
#include "gui/views/sigview.h"
#include "gui/workspace/projectpanel.h"

#include <wx/button.h>
#include <wx/log.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/sizer.h>

#include <memory>

namespace {

// These ids tie the controls made in the constructor to the handlers in the event table; a control
// created with another id would get no events.
enum { ID_GRID = 5, ID_OPEN_RULE = 6 };

// Gives null while there is no main window or no current project, so callers have to check the
// result.
ProjectPanel* CurrentProject(DisasmApp* app)
{
    MainFrame* window = app->GetWindow();
    return window ? window->GetCurrentProject() : nullptr;
}

// The separator goes in front of each tag once there is text: "a" and "b" give "a, b", and no tags
// give an empty string.
wxString JoinTags(const std::vector<std::string>& tags)
{
    wxString text;
    for (const std::string& tag : tags) {
        if (!text.empty())
            text += ", ";
        text += wxString::FromUTF8(tag);
    }
    return text;
}

} // namespace

wxBEGIN_EVENT_TABLE(YaraPreview, Preview)
    EVT_PG_SELECTED(ID_GRID, YaraPreview::OnPropertySelected)
    EVT_BUTTON(ID_OPEN_RULE, YaraPreview::OnOpenRule)
wxEND_EVENT_TABLE()

YaraPreview::YaraPreview(wxWindow* parent, DisasmApp* app) : Preview(parent, app)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const DescribedGrid made = CreateDescribedGrid(this, app, sizer, ID_GRID);
    m_description = made.description;
    m_grid = made.grid;
    sizer->Add(m_grid, 1, wxEXPAND);
    auto* open = new wxButton(this, ID_OPEN_RULE, "Open rule", wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "button");
    sizer->Add(open, 0, wxEXPAND | wxALL, FromDIP(15));
    SetSizer(sizer);
}

void YaraPreview::Update(std::shared_ptr<zefra::Analysis> analysis, std::shared_ptr<zefra::Signatures> signatures,
                         std::shared_ptr<const zefra::ScanRule> rule)
{
    // The members are set before the rows are built, because MatchText reads the matched bytes
    // through m_analysis.
    m_analysis = std::move(analysis);
    m_signatures = std::move(signatures);
    m_rule = std::move(rule);
    m_grid->Clear();
    // The label is set for a null rule too, so that the description of the rule shown before does
    // not stay.
    m_description->SetLabel(m_rule ? wxString(m_rule->description) : wxString());
    if (m_rule) {
        AppendRuleRows(*m_rule);
        AppendPatternRows(*m_rule);
    }
    Layout();
}

void YaraPreview::AppendRuleRows(const zefra::ScanRule& rule)
{
    // The row is remembered because ColourTags paints it once the other rows are in place.
    wxPGProperty* tags = AppendReadOnlyRow(*m_grid, nullptr, "tags", "tags", JoinTags(rule.tags));
    AppendReadOnlyRow(*m_grid, nullptr, "rule id", "rid", wxString::FromUTF8(rule.id));
    AppendReadOnlyRow(*m_grid, nullptr, "rule name", "rname", wxString::FromUTF8(rule.name));
    AppendReadOnlyRow(*m_grid, nullptr, "rule file", "fname",
                      wxString::Format("%s:%zu", wxString(rule.file.wstring()), static_cast<std::size_t>(rule.line)));
    AppendReadOnlyRow(*m_grid, nullptr, "category", "family", wxString(rule.category));
    AppendReadOnlyRow(*m_grid, nullptr, "reliability", "reliability",
                      wxString::Format("%u/100", static_cast<unsigned>(rule.reliability)));
    // Metadata keys may repeat or repeat a fixed row's name: each row keeps
    // a name of its own, or the grid could not tell them apart.
    for (const auto& [key, value] : rule.metadata) {
        const wxString label = wxString::FromUTF8(key);
        // The label shows the key as it is; just the internal name is made unique, so two metadata
        // entries with the same key look alike but remain separate rows.
        AppendReadOnlyRow(*m_grid, nullptr, label, UniqueRowName(*m_grid, label), wxString(value));
    }
    ColourTags(tags, rule.level);
}

// Paints the tags row by the rule's level. The information colours are the starting point, so a
// level without a case of its own keeps them.
void YaraPreview::ColourTags(wxPGProperty* tags, int level)
{
    const Theme& theme = m_app->GetTheme();
    wxColour background = theme.GetInfoBackground();
    wxColour foreground = theme.GetInfoForeground();
    switch (level) {
    case zefra::ScanRule::ODD:
    case zefra::ScanRule::TOOL:
        background = theme.GetNeutralBackground();
        foreground = theme.GetNeutralForeground();
        break;
    case zefra::ScanRule::SUSPICIOUS:
        background = theme.GetWarningBackground();
        foreground = theme.GetWarningForeground();
        break;
    case zefra::ScanRule::MALICIOUS:
        background = theme.GetErrorBackground();
        foreground = theme.GetErrorForeground();
        break;
    default:
        break;
    }
    m_grid->SetPropertyBackgroundColour(tags, background, wxPG_RECURSE);
    m_grid->SetPropertyTextColour(tags, foreground, wxPG_RECURSE);
}

// Adds one category for the patterns that matched. A pattern with one match becomes a single row,
// one with several becomes a collapsed group, and one with none is left out but still counted in
// the title.
void YaraPreview::AppendPatternRows(const zefra::ScanRule& rule)
{
    // Counts patterns, not places: three patterns with 0, 1 and 5 matches give "2/3 patterns
    // matching".
    std::size_t matching = 0;
    for (const auto& pattern : rule.patterns)
        matching += pattern.matches.empty() ? 0 : 1;
    const wxString title = wxString::Format("%zd/%zd patterns matching", matching, rule.patterns.size());
    wxPGProperty* category = m_grid->Append(new wxPropertyCategory(title, title));
    // Row names run through the rows of all patterns, those of the pages
    // listed later included.
    const auto running = std::make_shared<unsigned>(0);
    // The pages listed later call this lambda after the method has returned. It therefore captures
    // by value, and the shared counter lives on with its copies.
    auto makeRow = [this, running](const wxString& label, std::uint64_t offset, std::uint64_t size) {
        auto* row = new wxStringProperty(label, UniqueRowName(*m_grid, wxString::Format("%u", (*running)++)),
                                         MatchText(offset, size));
        // The row owns this object and deletes it. Its type is how OnPropertySelected tells a
        // match from the rule's other rows.
        row->SetClientObject(new MatchClientData(offset, size));
        return row;
    };
    // Used during this call alone, so capturing by reference is fine here, unlike in makeRow.
    auto append = [&](wxPGProperty* parent, const wxString& label, std::uint64_t offset, std::uint64_t size) {
        wxPGProperty* row = m_grid->AppendIn(parent, makeRow(label, offset, size));
        m_grid->SetPropertyReadOnly(row, true);
        return row;
    };
    for (const auto& pattern : rule.patterns) {
        const auto& matches = pattern.matches;
        if (matches.empty())
            continue;
        // The first match also stands for the whole group: selecting the group's row goes to that
        // place.
        const auto [first, firstSize] = matches.front();
        if (matches.size() == 1) {
            // The label is the file offset in hexadecimal, so offset 4096 shows as "#1000".
            append(category, wxString::Format("#%llx", static_cast<unsigned long long>(first)), first, firstSize);
            continue;
        }
        wxPGProperty* group =
            append(category, wxString::Format("(%zd occurrences)", matches.size()), first, firstSize);
        // A rule can match a file many thousand times: the occurrences are
        // listed a page at a time, so that an update stays quick. The pages
        // read the rule the preview holds until its next update.
        const auto* listed = &matches;
        // The page size is the limit the reference list uses. The callback builds row i from the
        // rule's own list of matches, without a copy of it.
        AppendPagedRows(*m_grid, group, matches.size(), XRefPanel::kMaxListed, [listed, makeRow](std::size_t i) {
            const auto [offset, size] = (*listed)[i];
            return makeRow(wxString::Format("#%llx", static_cast<unsigned long long>(offset)), offset, size);
        });
        // Collapsed, a pattern with many matches takes one line and the next patterns stay in
        // view.
        m_grid->Collapse(group);
    }
}

wxString YaraPreview::MatchText(std::uint64_t offset, std::uint64_t size) const
{
    const zefra::File* file = m_analysis ? m_analysis->GetFile().get() : nullptr;
    // A missing analysis, a missing file and a failed read all end in a null pointer, which is
    // passed on with a length of 0 so that no bytes are touched.
    const std::uint8_t* bytes = file ? file->Read(offset, size) : nullptr;
    return BytesToUtf16Text(bytes, bytes ? static_cast<std::size_t>(size) : 0);
}

void YaraPreview::OnPropertySelected(wxPropertyGridEvent& event)
{
    wxPGProperty* row = event.GetProperty();
    // This comes first because a selected row may be the one that stands for further pages; it is
    // then used up by listing them and is no match.
    if (ListMoreRows(*m_grid, row))
        return;
    const auto* match = row ? dynamic_cast<const MatchClientData*>(row->GetClientObject()) : nullptr;
    // Rows of the rule's data carry no match and stop here. A hidden preview must not move the
    // workspace either.
    if (!match || !IsShown() || !m_analysis || !m_analysis->GetMapping())
        return;
    // Matches are kept as file offsets, while selection and views work with addresses. Bytes of
    // the file that are not mapped have no address, and their row does nothing when selected.
    const zefra::Address address = m_analysis->GetMapping()->Off2Ea(match->GetOffset());
    if (address == zefra::kNoAddress)
        return;
    // The range ends at start plus length: 16 bytes at 0x401000 give 0x401000 and 0x401010.
    m_analysis->Select(zefra::SelectedRange(address, address + match->GetSize()));
    if (ProjectPanel* project = CurrentProject(m_app))
        project->ViewAs(address, VIEW_AUTOMATIC, true, true);
}

void YaraPreview::OnOpenRule(wxCommandEvent&)
{
    ProjectPanel* project = CurrentProject(m_app);
    if (!project)
        return;
    // The view is switched first and asked for afterwards; it may still be null, and without a
    // rule the view is shown but no rule is opened in it.
    project->SwitchView(VIEW_YARA, true, true);
    if (SignatureView* view = project->GetYaraView(); view && m_rule)
        view->ShowRuleInEditor(*m_rule);
}

// ---------------------------------------------------------------------------
// The elements the pane hands over

bool YaraPreview::Accepts(const zefra::Note& note)
{
    return dynamic_cast<const zefra::PatternMatch*>(&note) != nullptr;
}

void YaraPreview::ShowElement(const std::shared_ptr<zefra::Analysis>& analysis,
                              const std::shared_ptr<zefra::Annotation>&, const zefra::Note& note,
                              std::uint64_t)
{
    // A note that is no pattern match leaves the preview as it was.
    const auto* match = dynamic_cast<const zefra::PatternMatch*>(&note);
    if (!match)
        return;
    // The match shares its rule, so the rule stays whatever 'SIGN' is now.
    Update(analysis, analysis->GetAnnotation<zefra::Signatures>(), match->GetSharedRule());
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const PreviewRegistration<YaraPreview> kRegistration({
    .order = 100,
    .caption = "Yara rule",
    .accepts = &YaraPreview::Accepts,
});

} // namespace
