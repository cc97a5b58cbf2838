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

const RuleFileViewTexts kYaraTexts = {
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

SignatureView::SignatureView(ViewHost* workspace, wxWindow* parent)
    : RuleFileView(workspace, parent, VIEW_YARA, kYaraTexts)
    , m_analysisId(m_analysis->GetId())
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
    BindHub(false);
    // The list releases the model, which holds its own handle of the results.
    m_signatures.reset();
}

void SignatureView::CreateColumns()
{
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

void SignatureView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_ANALYSIS_FINISHED, &SignatureView::OnAnalysisFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &SignatureView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &SignatureView::OnThemeChanged, this, wxID_ANY);
}

void SignatureView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}

// ---------------------------------------------------------------------------
// SignatureModel

namespace {

std::wstring Wide(const std::string& utf8)
{
    return zefra::ConvertFromUtf8Lossy(utf8);
}

bool Holds(const zefra::Signatures& signatures, const zefra::ScanRule* rule)
{
    const auto& rules = signatures.GetRules();
    return std::any_of(rules.begin(), rules.end(), [rule](const auto& held) { return held.get() == rule; });
}

} // namespace

SignatureModel::SignatureModel(std::shared_ptr<zefra::Signatures> signatures, SignatureView* view,
                               const std::string& filter, bool onlyMatching)
    : m_signatures(std::move(signatures))
    , m_view(view)
{
    for (const auto& rule : m_signatures->GetRules())
        if (Keeps(*rule, filter, onlyMatching))
            m_rows.push_back(rule.get());
    // Stable, so that rules equal on every key keep the engine's order.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const zefra::ScanRule* a, const zefra::ScanRule* b) {
        if (a->matched != b->matched)
            return a->matched;
        if (a->level != b->level)
            return a->level > b->level;
        return PatternsHit(*a) > PatternsHit(*b);
    });
}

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

wxString SignatureModel::GetColumnType(unsigned int column) const
{
    switch (column) {
    case COLUMN_HIT: return "bool";
    case COLUMN_RELIABILITY: return "long";
    default: return "string";
    }
}

void SignatureModel::GetValue(wxVariant& value, const wxDataViewItem& item, unsigned int column) const
{
    const zefra::ScanRule* rule = RuleOf(item);
    if (!rule)
        return;
    switch (column) {
    case COLUMN_NAME: value = NameText(*rule); break;
    case COLUMN_CATEGORY: value = wxString(rule->category); break;
    case COLUMN_LEVEL: value = wxString(std::string(zefra::ScanRule::GetLevelName(rule->level))); break;
    case COLUMN_HIT: value = rule->matched; break;
    case COLUMN_PATTERNS: value = wxString::Format("%u/%zu", PatternsHit(*rule), rule->patterns.size()); break;
    case COLUMN_RELIABILITY: value = static_cast<long>(rule->reliability); break;
    default: break;
    }
}

bool SignatureModel::GetAttr(const wxDataViewItem& item, unsigned int column, wxDataViewItemAttr& attr) const
{
    const zefra::ScanRule* rule = RuleOf(item);
    if (!rule)
        return false;
    if (column == COLUMN_LEVEL) {
        const Theme& theme = m_view->GetHub()->GetTheme();
        attr.SetBackgroundColour(theme.GetLevelBackground(rule->GetLevelByte()));
        attr.SetColour(theme.GetLevelForeground(rule->GetLevelByte()));
        return true;
    }
    if (column == COLUMN_HIT && rule->matched) {
        attr.SetBold(true);
        return true;
    }
    return false;
}

unsigned int SignatureModel::GetChildren(const wxDataViewItem& parent, wxDataViewItemArray& children) const
{
    if (parent.IsOk())
        return 0;
    children.reserve(m_rows.size());
    for (const zefra::ScanRule* rule : m_rows)
        children.push_back(ItemOf(rule));
    return static_cast<unsigned int>(m_rows.size());
}

// ---------------------------------------------------------------------------
// The list

SignatureModel* SignatureView::GetModel() const
{
    return static_cast<SignatureModel*>(m_list->GetModel());
}

void SignatureView::RebuildModel()
{
    if (!m_signatures)
        return;
    auto* model =
        new SignatureModel(m_signatures, this, m_filter->GetValue().utf8_string(), m_onlyMatching->GetValue());
    m_list->AssociateModel(model);
    // The list holds the model from now on and frees it when it takes another.
    model->DecRef();
}

void SignatureView::SelectRule(const zefra::ScanRule* rule)
{
    const SignatureModel* model = GetModel();
    // An item the model does not hold must never reach the list.
    const bool held =
        rule && model && std::find(model->GetRows().begin(), model->GetRows().end(), rule) != model->GetRows().end();
    SelectOnly(held ? SignatureModel::ItemOf(rule) : wxDataViewItem());
}

const zefra::ScanRule* SignatureView::AdoptRule(const zefra::ScanRule& rule)
{
    if (m_signatures && Holds(*m_signatures, &rule))
        return &rule;
    if (m_analysis->HasAnnotation(zefra::Signatures::tag)) {
        auto current = m_analysis->GetAnnotation<zefra::Signatures>();
        if (current && current != m_signatures && Holds(*current, &rule)) {
            TakeSignatures(current);
            return &rule;
        }
    }
    // A rule of older results: the held rule of the same file and identifier.
    return m_signatures ? FindRule(rule.id, rule.file) : nullptr;
}

const zefra::ScanRule* SignatureView::FindRule(const std::string& identifier, const std::filesystem::path& file) const
{
    if (!m_signatures)
        return nullptr;
    const zefra::ScanRule* found = nullptr;
    for (const auto& rule : m_signatures->GetRules()) {
        if (rule->id != identifier)
            continue;
        if (rule->file == file)
            return rule.get();
        if (!found)
            found = rule.get();
    }
    return found;
}

void SignatureView::PreviewRule(const zefra::ScanRule& rule)
{
    if (!IsShown() || !m_signatures)
        return;
    if (PreviewPane* pane = m_panel->GetPreviewPane())
        pane->PreviewYaraMatch(m_analysis, m_signatures, rule);
}

void SignatureView::TakeSignatures(std::shared_ptr<zefra::Signatures> signatures)
{
    // The rule last shown belongs to the results let go here.
    m_selectedRule = nullptr;
    m_signatures = std::move(signatures);
    RebuildModel();
    wxString status = wxString::Format("%zu Yara rules matching / %zu rules total",
                                       m_signatures->GetMatchingRules().size(), m_signatures->GetRules().size());
    // Rule files that did not compile are named, so that their rules do not
    // leave the list unnoticed; the tooltip says why.
    std::set<std::filesystem::path> skipped;
    wxString reasons;
    for (const zefra::RuleFileError& error : m_signatures->GetCompileErrors()) {
        skipped.insert(error.file);
        reasons += wxString::FromUTF8(error.ToString()) + "\n";
    }
    if (!skipped.empty())
        status += wxString::Format(" (%zu rule files left out: they do not compile)", skipped.size());
    m_status->SetLabel(status);
    m_status->SetToolTip(reasons.Trim());
    m_toolStrip->Layout();
}

void SignatureView::RefreshFromAnalysis(bool preview)
{
    auto signatures = m_analysis->GetAnnotation<zefra::Signatures>();
    if (!signatures)
        return;
    TakeSignatures(std::move(signatures));
    const bool compileError = ShowCompileErrors();
    const SignatureModel* model = GetModel();
    // The rule the editor was on, by identifier; one of the edited file first.
    const zefra::ScanRule* current = nullptr;
    if (!m_currentRuleId.empty())
        if (const zefra::ScanRule* rule = FindRule(m_currentRuleId.utf8_string(), zefra::wstring2path(m_currentFilePath.ToStdWstring()));
            rule && SignatureModel::Keeps(*rule, m_filter->GetValue().utf8_string(), m_onlyMatching->GetValue()))
            current = rule;
    const zefra::ScanRule* picked = current;
    if (compileError) {
        // The editor stays on the file whose rules the scan left out.
        SelectRule(current);
    } else {
        if (!picked && model && !model->GetRows().empty())
            picked = model->GetRows().front();
        if (picked) {
            SelectRule(picked);
            ShowRuleInEditor(*picked);
        }
    }
    m_editor->MarkerDeleteAll(kRuleMarker);
    if (!m_currentRuleId.empty() && !PointAtRule(m_currentRuleId.utf8_string()))
        m_currentRuleId.clear();
    if (picked && preview)
        PreviewRule(*picked);
}

void SignatureView::OnFilterChanged(wxCommandEvent&)
{
    if (!m_signatures)
        return;
    m_hub->GetCache()->Write("GUI/Yara/OnlyMatching", m_onlyMatching->GetValue());
    RebuildModel();
}

void SignatureView::OnRuleSelected(wxDataViewEvent& event)
{
    const zefra::ScanRule* rule = SignatureModel::RuleOf(event.GetItem());
    if (!rule || rule == m_selectedRule)
        return;
    if (ShowRuleInEditor(*rule)) {
        PreviewRule(*rule);
        return;
    }
    // The editor kept its file (or found no such rule in the new one): the
    // list shows what the editor shows.
    SelectRule(m_selectedRule);
}

void SignatureView::OnRuleActivated(wxDataViewEvent& event)
{
    const zefra::ScanRule* rule = SignatureModel::RuleOf(event.GetItem());
    if (!rule)
        return;
    try {
        m_analysis->SearchInFile(std::make_shared<zefra::YaraPattern>(rule->GetName(), false));
    } catch (const zefra::InvalidPatternSyntax& e) {
        wxMessageBox(wxString::FromUTF8(e.what()), "Message", wxOK, this);
        return;
    }
    m_hub->RunAnalysis(m_analysis, false);
}

void SignatureView::OnRuleContextMenu(wxDataViewEvent& event)
{
    const zefra::ScanRule* rule = SignatureModel::RuleOf(event.GetItem());
    if (!rule)
        return;
    PopupRuleMenu(m_panel->CreateYaraRuleMenu(*rule), event);
}

void SignatureView::OnAnnotationFinished(AnnotationEvent& event)
{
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
        StartWaitingRescan();
        return;
    }
    // No results to show: the list empties and the filters wait for the
    // next ones, as before the first scan. The editor keeps its text.
    m_list->AssociateModel(nullptr);
    m_signatures.reset();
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
    return Wide(SignatureModel::RuleOf(item)->GetName());
}

bool SignatureView::Export()
{
    return AskAndExport("Save yara hits as", "yara.csv");
}

bool SignatureView::ExportTo(const wxString& path)
{
    return WriteRulesCsv(path,
                         "Name,Matching,Level,Category,Number of patterns hit,Number of patterns total,Reliability\n",
                         m_signatures, &SignatureModel::Keeps, [](const auto& rule) {
        return CsvLine({Wide(rule.GetName()), rule.matched ? L"yes" : L"no",
                        zefra::ConvertFromUtf8Lossy(std::string(zefra::ScanRule::GetLevelName(rule.level))), rule.category,
                        std::to_wstring(SignatureModel::PatternsHit(rule)), std::to_wstring(rule.patterns.size()),
                        std::to_wstring(rule.reliability)});
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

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
