// The Yara view's frame, its rule list and model, its commands and its
// answers to the hub (see sigview.h).
#include "gui/views/sigview.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"
#include "engine/data/search.h"
#include "engine/signatures/signatures.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/previewpane.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/bmpbuttn.h>
#include <wx/checkbox.h>
#include <wx/dirctrl.h>
#include <wx/itemattr.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

// Shows the rules of the analysis' Signatures annotation in a list and keeps the list, the status
// label and the editor in step with the scans. A finished annotation leads to RefreshFromAnalysis,
// which swaps the held results through TakeSignatures, finds the editor's rule again and moves its
// marker; a run that ends without results empties the list. Rules travel as raw pointers into
// m_results, so they last only as long as those results are held, and AdoptRule maps a rule of
// other results onto a held one. SignatureModel supplies the filter, the order and the cells, and
// the CSV export uses the same filter.
const RuleFileViewTexts kYaraTexts = {
    "Yara",
    "GUI/Yara/OnlyMatching",
    "%zu signatures copied",
    "Save current yara file",
    "Create a new yara rule at the end of the current file",
    "Yara files browser",
    "Select the signatures folder inside your USER data dir",
    "Create a new empty Yara file in the selected directory",
    "Delete selected Yara file",
    "Create new empty Yara file",
    "myrules.yar",
    "signatures",
    "Yara files (*.yar; *.yara)|*.yar;*.yara|All files (*.*)|*.*",
    wxSTC_MARK_BACKGROUND,
    SignatureView::ID_ADD_DIRECTORY,
    SignatureView::ID_ONLY_MATCHING,
};

} // namespace

// The frame is built first, because the refresh writes to the list, the editor and the status
// label. The preview stays untouched here, and the hub is bound last, once the view can answer its
// events.
SignatureView::SignatureView(ViewHost* workspace, wxWindow* parent)
    : RuleListView(workspace, parent, VIEW_YARA, kYaraTexts)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    BuildFrame(sizer);
    SetSizer(sizer);
    // Results scanned before the view was made are shown as a finished scan
    // shows them.
    if (m_analysis->HasAnnotation(zefra::Signatures::tag))
        RefreshFromAnalysis(false);
    BindHub(true);
}

SignatureView::~SignatureView()
{
    // Unbound first, so that no hub event reaches the view while its results are being released.
    BindHub(false);
    // The list releases the model, which holds its own handle of the results.
    m_results.reset();
}

void SignatureView::CreateColumns()
{
    // The columns are added in display order, which differs from the Column enum: the check comes
    // first although COLUMN_HIT is not 0. Each column therefore names its model column. Widths are
    // measured from the heading or a long cell text, plus padding scaled to the display.
    const auto textWidth = [this](const wxString& text) { return ListTextWidth(text); };
    const auto add = [this](wxDataViewColumn* column, int width) { AddListColumn(column, width); };
    const int hitWidth = std::max(FromDIP(50), textWidth("Hit") + FromDIP(10));
    add(new wxDataViewColumn("Hit", new wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_INERT, wxALIGN_CENTER),
                             SignatureModel::COLUMN_HIT, hitWidth, wxALIGN_CENTER, wxDATAVIEW_COL_SORTABLE),
        hitWidth);
    add(new wxDataViewColumn("Name", new wxDataViewTextRenderer(), SignatureModel::COLUMN_NAME, FromDIP(300),
                             wxALIGN_LEFT, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE),
        FromDIP(300));
    const int levelWidth = FromDIP(10) + std::max(textWidth("SUSPICIOUS"), textWidth("Level / Tag"));
    add(new wxDataViewColumn("Level / Tag", new wxDataViewTextRenderer(), SignatureModel::COLUMN_LEVEL, levelWidth,
                             wxALIGN_CENTER, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE),
        levelWidth);
    const int categoryWidth = FromDIP(10) + textWidth("lateral movement");
    add(new wxDataViewColumn("Category", new wxDataViewTextRenderer(), SignatureModel::COLUMN_CATEGORY,
                             categoryWidth, wxALIGN_CENTER, wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE),
        categoryWidth);
    const int patternsWidth = FromDIP(10) + textWidth("Patterns");
    add(new wxDataViewColumn("Patterns", new wxDataViewTextRenderer(), SignatureModel::COLUMN_PATTERNS,
                             patternsWidth, wxALIGN_CENTER, wxDATAVIEW_COL_SORTABLE),
        patternsWidth);
    const int reliabilityWidth = FromDIP(10) + textWidth("Reliability");
    add(new wxDataViewColumn("Reliability", new wxDataViewProgressRenderer(), SignatureModel::COLUMN_RELIABILITY,
                             reliabilityWidth, wxALIGN_LEFT, wxDATAVIEW_COL_SORTABLE),
        reliabilityWidth);
}

// ---------------------------------------------------------------------------
// SignatureModel

namespace {

std::wstring Wide(const std::string& utf8)
{
    return zefra::ConvertFromUtf8Lossy(utf8);
}

// Compares addresses and does not look into `rule`, so a rule of other results with the same
// identifier does not count as held. The search walks all rules in turn.
bool Holds(const zefra::Signatures& signatures, const zefra::ScanRule* rule)
{
    const auto& rules = signatures.GetRules();
    return std::any_of(rules.begin(), rules.end(), [rule](const auto& held) { return held.get() == rule; });
}

} // namespace

SignatureModel::SignatureModel(std::shared_ptr<zefra::Signatures> signatures, const View* view,
                               const std::string& filter, bool onlyMatching)
    : RuleListModel(std::move(signatures), view, filter, onlyMatching, &Keeps, &CompareRules)
{
}

// A rule must pass both tests. The text may be found in any one of four fields, so the filter
// "load" keeps a rule whose name lacks it but whose category is "loader".
bool SignatureModel::Keeps(const zefra::ScanRule& rule, const std::string& filter, bool onlyMatching)
{
    if (onlyMatching && !rule.matched)
        return false;
    if (filter.empty())
        return true;
    // Wide on both sides, so that letters beyond ASCII match whatever their
    // case too.
    const zefra::NoCaseMatcher matcher(Wide(filter));
    return matcher.In(Wide(rule.name)) || matcher.In(Wide(rule.id)) || matcher.In(rule.description) ||
           matcher.In(rule.category);
}

// A matching rule of a low level comes before an unmatched one of a high level, since the later
// keys are asked only on a tie. Rules equal in all three give false both ways, as a sort
// comparison must.
bool SignatureModel::CompareRules(const zefra::ScanRule* a, const zefra::ScanRule* b)
{
    if (a->matched != b->matched)
        return a->matched;
    if (a->level != b->level)
        return a->level > b->level;
    return PatternsHit(*a) > PatternsHit(*b);
}

// Counts patterns, not matches: three patterns with 0, 1 and 5 matches give 2, which the Patterns
// cell shows as "2/3".
unsigned SignatureModel::PatternsHit(const zefra::ScanRule& rule)
{
    return static_cast<unsigned>(std::count_if(rule.patterns.begin(), rule.patterns.end(),
                                               [](const auto& pattern) { return !pattern.matches.empty(); }));
}

wxString SignatureModel::NameText(const zefra::ScanRule& rule)
{
    const wxString name = wxString::FromUTF8(rule.name);
    return rule.id == rule.name ? name : wxString::Format("%s (%s)", name, wxString::FromUTF8(rule.id));
}

// These names must agree with the variant GetCell fills and with what the column's renderer
// expects: the check takes a bool and the progress bar a long.
wxString SignatureModel::GetColumnType(unsigned int column) const
{
    switch (column) {
    case COLUMN_HIT: return "bool";
    case COLUMN_RELIABILITY: return "long";
    default: return "string";
    }
}

void SignatureModel::GetCell(const zefra::ScanRule& rule, unsigned column, wxVariant& value) const
{
    switch (column) {
    case COLUMN_NAME: value = NameText(rule); break;
    case COLUMN_CATEGORY: value = wxString(rule.category); break;
    case COLUMN_LEVEL: value = wxString(std::string(zefra::ScanRule::GetLevelName(rule.level))); break;
    case COLUMN_HIT: value = rule.matched; break;
    case COLUMN_PATTERNS: value = wxString::Format("%u/%zu", PatternsHit(rule), rule.patterns.size()); break;
    // The cast picks the variant's long type, the one the progress renderer takes.
    case COLUMN_RELIABILITY: value = static_cast<long>(rule.reliability); break;
    default: break;
    }
}

bool SignatureModel::GetCellAttr(const zefra::ScanRule& rule, unsigned column, wxDataViewItemAttr& attr) const
{
    if (column == COLUMN_LEVEL) {
        const Theme& theme = GetTheme();
        attr.SetBackgroundColour(theme.GetLevelBackground(rule.GetLevelByte()));
        attr.SetColour(theme.GetLevelForeground(rule.GetLevelByte()));
        return true;
    }
    if (column == COLUMN_HIT && rule.matched) {
        attr.SetBold(true);
        return true;
    }
    // False leaves the cell with the list's default look.
    return false;
}

// ---------------------------------------------------------------------------
// The list

void SignatureView::ShowInPreview(PreviewPane& pane, const zefra::ScanRule& rule)
{
    pane.PreviewYaraMatch(m_analysis, m_results, rule);
}

std::shared_ptr<zefra::FindPattern> SignatureView::CreateSearchPattern(const zefra::ScanRule& rule) const
{
    return std::make_shared<zefra::YaraPattern>(rule.GetName(), false);
}

std::unique_ptr<wxMenu> SignatureView::CreateRuleMenu(const zefra::ScanRule& rule)
{
    return m_panel->CreateYaraRuleMenu(rule);
}

// Tries the cheapest answer first: the rule is already held, then it belongs to the analysis'
// newer results, which the view takes over, and last a held rule stands in for it. The last step
// reads the identifier and file of `rule`, so the caller must keep it alive until this returns.
const zefra::ScanRule* SignatureView::AdoptRule(const zefra::ScanRule& rule)
{
    if (m_results && Holds(*m_results, &rule))
        return &rule;
    if (m_analysis->HasAnnotation(zefra::Signatures::tag)) {
        auto current = m_analysis->GetAnnotation<zefra::Signatures>();
        if (current && current != m_results && Holds(*current, &rule)) {
            // Taking the results first makes m_results an owner of the rule, so the pointer
            // returned stays valid after the local handle is gone.
            TakeSignatures(current);
            return &rule;
        }
    }
    // A rule of older results: the held rule of the same file and identifier.
    return m_results ? FindRule(rule.id, rule.file) : nullptr;
}

const zefra::ScanRule* SignatureView::FindRule(const std::string& identifier, const std::filesystem::path& file) const
{
    if (!m_results)
        return nullptr;
    const zefra::ScanRule* found = nullptr;
    for (const auto& rule : m_results->GetRules()) {
        if (rule->id != identifier)
            continue;
        if (rule->file == file)
            return rule.get();
        if (!found)
            found = rule.get();
    }
    return found;
}

void SignatureView::TakeSignatures(std::shared_ptr<zefra::Signatures> signatures)
{
    TakeResults(std::move(signatures));
    wxString status = CountsText();
    // Rule files that did not compile are named, so that their rules do not
    // leave the list unnoticed; the tooltip says why.
    std::set<std::filesystem::path> skipped;
    // A file with two errors adds two lines to the tooltip but counts once in the label, because
    // `skipped` is a set of paths.
    wxString reasons;
    for (const zefra::RuleFileError& error : m_results->GetCompileErrors()) {
        skipped.insert(error.file);
        reasons += wxString::FromUTF8(error.ToString()) + "\n";
    }
    if (!skipped.empty())
        status += wxString::Format(" (%zu rule files left out: they do not compile)", skipped.size());
    m_status->SetLabel(status);
    m_status->SetToolTip(reasons.Trim());
    // The label's text has changed its width, so the strip is laid out again.
    m_toolStrip->Layout();
}

void SignatureView::RefreshFromAnalysis(bool preview)
{
    auto signatures = m_analysis->GetAnnotation<zefra::Signatures>();
    if (!signatures)
        return;
    // The new results come first, because the lookup below must return a pointer into them and not
    // into the ones being replaced.
    TakeSignatures(std::move(signatures));
    const bool compileError = ShowCompileErrors();
    // The rule the editor was on, by identifier; one of the edited file first.
    const zefra::ScanRule* current = nullptr;
    // A rule that the filter now hides is not offered as the current one, since the list has no
    // row for it.
    if (!m_currentRuleId.empty())
        if (const zefra::ScanRule* rule = FindRule(m_currentRuleId.utf8_string(), zefra::wstring2path(m_currentFilePath.ToStdWstring()));
            rule && SignatureModel::Keeps(*rule, GetFilterText(), IsOnlyMatching()))
            current = rule;
    // The editor stays on a file whose rules the scan left out.
    const zefra::ScanRule* picked = FollowScan(current, compileError);
    // All markers go first, so none is left behind when the identifier is empty or its rule is
    // gone from the text. In the latter case the identifier is cleared as well, and the next
    // refresh does not look for it again.
    m_editor->MarkerDeleteAll(kRuleMarker);
    if (!m_currentRuleId.empty() && !PointAtRule(m_currentRuleId.utf8_string()))
        m_currentRuleId.clear();
    if (picked && preview)
        PreviewRule(*picked);
}

void SignatureView::OnAnnotationFinished(AnnotationEvent& event)
{
    // Skipped so that other handlers of the event still run. The tag test below ignores the
    // annotations of other engines.
    event.Skip();
    if (event.GetTag() == zefra::Signatures::tag)
        RefreshFromAnalysis(true);
}

void SignatureView::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    if (m_analysis->HasAnnotation(zefra::Signatures::tag)) {
        // The main window sums the run up in the status line after this
        // handler: a compile error of the edited file is said again after
        // that, so that it stays in view.
        CallAfter([this] { ShowCompileErrors(); });
        // A save made during the run left its scan waiting; both ways out of this handler start it
        // now that the run is over.
        StartWaitingRescan();
        return;
    }
    // No results to show: the list empties and the filters wait for the
    // next ones, as before the first scan. The editor keeps its text.
    m_list->AssociateModel(nullptr);
    m_results.reset();
    m_selectedRule = nullptr;
    m_currentFilePath.clear();
    m_currentRuleId.clear();
    m_status->SetLabel(wxString());
    StartWaitingRescan();
}

// ---------------------------------------------------------------------------
// Commands

std::wstring SignatureView::GetRowName(const wxDataViewItem& item) const
{
    // The item must stand for a row, since the rule is used without a null test.
    return Wide(SignatureModel::RuleOf(item)->GetName());
}

bool SignatureView::Export()
{
    return AskAndExport("Save yara hits as", "yara.csv");
}

bool SignatureView::ExportTo(const wxString& path)
{
    // The seven cells of each line follow the order of the seven headings, so a new column needs
    // an entry in both. Name here is the rule's own name, without the identifier that NameText
    // adds in the list.
    return WriteRulesCsv(path,
                         "Name,Matching,Level,Category,Number of patterns hit,Number of patterns total,Reliability\n",
                         m_results, &SignatureModel::Keeps, [](const auto& rule) {
        return CsvLine({Wide(rule.GetName()), rule.matched ? L"yes" : L"no",
                        zefra::ConvertFromUtf8Lossy(std::string(zefra::ScanRule::GetLevelName(rule.level))), rule.category,
                        std::to_wstring(SignatureModel::PatternsHit(rule)), std::to_wstring(rule.patterns.size()),
                        std::to_wstring(rule.reliability)});
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built during static initialization, so the registration needs no call from elsewhere in this
// code. The view is created with `new` and given a parent, which in wxWidgets deletes its child
// windows.
const ViewRegistration kRegistration({
    .id = VIEW_YARA,
    .name = "Yara scanner",
    .icon = "wxART_VIEW_SIGS",
    .functionKey = 7,
    .pair = VIEW_LAST_SIGNATURE,
    .helpPage = "/ui/views/yara.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new SignatureView(workspace, parent);
    },
    .menu = {8, "Yara/Capa Si&gnatures", "Display signatures (yara/capa)"},
});

} // namespace
