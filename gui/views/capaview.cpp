// The capa view's frame, its rule list and model, its commands and its
// answers to the hub (see capaview.h).
#include "gui/views/capaview.h"

#include "engine/capa/capa.h"
#include "engine/core/analysis.h"
#include "engine/core/text.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/previewpane.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/art.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/summary.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/itemattr.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/wupdlock.h>

#include <algorithm>
#include <string>

namespace {

// The values are matched by position, so their order is part of the meaning. The "%zu" text needs
// a std::size_t argument.
const RuleFileViewTexts kCapaTexts = {
    "Capa",
    "GUI/Capa/OnlyMatching",
    "%zu rules copied",
    "Save current capa file",
    "Create a new capa rule in a new file",
    "Capa files browser",
    "Select the capa folder inside your USER data dir",
    "Create a new empty Capa yaml file in the selected directory",
    "Delete selected Yaml file",
    "Create new empty capa rule file",
    "myrule.yml",
    "capa",
    "YAML files (*.yml; *.yaml)|*.yml;*.yaml|All files (*.*)|*.*",
    wxSTC_MARK_FULLRECT,
    CapaView::ID_ADD_DIRECTORY,
    CapaView::ID_ONLY_MATCHING,
};

} // namespace

CapaView::CapaView(ViewHost* workspace, wxWindow* parent)
    : RuleListView(workspace, parent, VIEW_CAPA, kCapaTexts)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    // GetOrCreate yields a scan object even when none has run yet, so HasRun, not the object's
    // existence, decides between the list and the start button.
    if (m_analysis->GetOrCreate<zefra::CapaScan>()->HasRun()) {
        // Results scanned before the view was made are shown as a finished
        // scan shows them.
        BuildControls();
        // No preview here: making the view should not replace what the preview pane shows.
        RefreshFromAnalysis(false);
    } else {
        m_startScan = new wxButton(this, ID_START_SCAN, "Start Capa scan");
        m_startScan->SetBitmap(GetArtBitmap("wxART_VIEW_CAPA", m_hub->GetIconSize(16)));
        // The click only starts the scan. The button stays until OnAnnotationFinished hears of the
        // result and calls BuildControls.
        m_startScan->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_panel->RunCapa(); });
        sizer->AddStretchSpacer(1);
        sizer->Add(m_startScan, 0, wxALIGN_CENTER);
        sizer->AddStretchSpacer(1);
    }
    // Bound last, so that the handlers find either the button or the full layout in place.
    BindHub(true);
}

CapaView::~CapaView()
{
    // Undoes the constructor's BindHub(true) before members go, so that no hub event reaches a
    // view being destroyed.
    BindHub(false);
    // The list releases the model, which holds its own handle of the results.
    m_results.reset();
}

void CapaView::BuildControls()
{
    // m_list doubles as the mark that the layout exists. Callers rely on this: the constructor,
    // each finished scan and NewRuleFromTemplate call in without asking first.
    if (m_list)
        return;
    wxWindowUpdateLocker freeze(this);
    auto* sizer = static_cast<wxBoxSizer*>(GetSizer());
    // Clear(true) also destroys the button's window, so m_startScan must be reset at once or
    // GetStartButton would hand out a dangling pointer.
    sizer->Clear(true);
    m_startScan = nullptr;
    BuildFrame(sizer);
    m_list->SetAlternateRowColour(m_hub->GetTheme().GetNormalBackgroundAlt());
    Layout();
}

void CapaView::CreateColumns()
{
    const auto add = [this](const wxString& title, wxDataViewRenderer* renderer, unsigned column, int width,
                            wxAlignment align, int flags) {
        AddListColumn(new wxDataViewColumn(title, renderer, column, width, align, flags), width);
    };
    const int sortable = wxDATAVIEW_COL_SORTABLE;
    const int resizable = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE;
    // Measured from a sample identifier, not from the titles: "MBC" is much shorter than the cells
    // below it.
    const int idWidth = ListTextWidth("T1562.M01") + FromDIP(10);
    // The renderer's "bool" has to agree with GetColumnType and with the bool that GetCell stores
    // for this column. Inert, since a hit is a result and not a setting.
    add("Hit", new wxDataViewToggleRenderer("bool", wxDATAVIEW_CELL_INERT, wxALIGN_CENTER), CapaModel::COLUMN_HIT,
        std::max(FromDIP(50), ListTextWidth("Hit") + FromDIP(10)), wxALIGN_CENTER, sortable);
    add("Name", new wxDataViewTextRenderer(), CapaModel::COLUMN_NAME, FromDIP(300), wxALIGN_LEFT, resizable);
    add("ATT&CK", new wxDataViewTextRenderer(), CapaModel::COLUMN_ATTACK, idWidth, wxALIGN_CENTER, resizable);
    add("MBC", new wxDataViewTextRenderer(), CapaModel::COLUMN_MBC, idWidth, wxALIGN_CENTER, resizable);
    add("Namespace", new wxDataViewTextRenderer(), CapaModel::COLUMN_NAMESPACE, FromDIP(200), wxALIGN_CENTER,
        resizable);
    add("Matches", new wxDataViewTextRenderer(), CapaModel::COLUMN_MATCHES,
        ListTextWidth("Patternes") + FromDIP(10), wxALIGN_CENTER, sortable);
}

void CapaView::OnThemeChanged(wxCommandEvent& event)
{
    // The base class handles the event even before the list exists; what follows needs the list.
    RuleListView::OnThemeChanged(event);
    if (!m_list)
        return;
    m_list->SetAlternateRowColour(m_hub->GetTheme().GetNormalBackgroundAlt());
    // The palette cells take the new theme's colours; the selection stays.
    if (CapaModel* model = GetModel()) {
        // An invalid item stands for the root, so its children are all the rows. Reporting them as
        // changed makes their attributes be asked for again without rebuilding the model.
        wxDataViewItemArray items;
        model->GetChildren(wxDataViewItem(), items);
        model->ItemsChanged(items);
    }
}

// ---------------------------------------------------------------------------
// CapaModel

namespace {

std::wstring Wide(const std::string& utf8)
{
    return zefra::ConvertFromUtf8Lossy(utf8);
}

// Serves the ATT&CK and the MBC entries alike, whose types differ but both have an id; the result
// is what FirstOf takes.
template <class Entries>
std::vector<std::string> IdentifiersOf(const Entries& entries)
{
    std::vector<std::string> identifiers;
    identifiers.reserve(entries.size());
    for (const auto& entry : entries)
        identifiers.push_back(entry.id);
    return identifiers;
}

// Stops at the first entry whose text matches; an empty list gives false.
template <class Entries>
bool AnyTextIn(const zefra::NoCaseMatcher& matcher, const Entries& entries)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&matcher](const auto& entry) { return matcher.In(Wide(entry.text)); });
}

} // namespace

// The base class gets the filter and the order as function pointers. ExportTo passes the same
// Keeps, so a change there alters the list and the CSV together.
CapaModel::CapaModel(std::shared_ptr<zefra::CapaScan> scan, const View* view, const std::string& filter,
                     bool onlyMatching)
    : RuleListModel(std::move(scan), view, filter, onlyMatching, &Keeps, &CompareRules)
{
}

bool CapaModel::Keeps(const zefra::capa::RuleEvaluation& rule, const std::string& filter, bool onlyMatching)
{
    // Dropping evaluations without a definition here is what lets CompareRules, GetCell,
    // GetCellAttr and ExportTo dereference rule.rule unchecked.
    if (!rule.rule || (onlyMatching && rule.matches.empty()))
        return false;
    if (filter.empty())
        return true;
    // Wide on both sides, so that letters beyond ASCII match whatever their
    // case too.
    const zefra::NoCaseMatcher matcher(Wide(filter));
    const zefra::capa::RuleDefinition& def = *rule.rule;
    return matcher.In(Wide(def.name)) || matcher.In(Wide(def.nameSpace)) || matcher.In(Wide(def.author)) ||
           matcher.In(Wide(def.description)) || AnyTextIn(matcher, def.attack) || AnyTextIn(matcher, def.mbc);
}

bool CapaModel::CompareRules(const zefra::capa::RuleEvaluation* a, const zefra::capa::RuleEvaluation* b)
{
    // Names count only within a group: a matching "zip" comes before a "aes" without matches,
    // though "aes" sorts first by name. Two rules equal in both respects give false either way
    // round, as a sort needs.
    if (a->matches.empty() != b->matches.empty())
        return !a->matches.empty();
    // std::string compares as unsigned bytes, a prefix first.
    return a->rule->name < b->rule->name;
}

wxString CapaModel::TopNamespace(const std::string& nameSpace)
{
    // "host/file/read" gives "host". A slash at position 0 would leave an empty cell, so such a
    // name is shown whole.
    const std::size_t slash = nameSpace.find('/');
    if (slash == std::string::npos || slash == 0)
        return wxString::FromUTF8(nameSpace);
    return wxString::FromUTF8(nameSpace.substr(0, slash));
}

wxString CapaModel::FirstOf(const std::vector<std::string>& identifiers)
{
    if (identifiers.empty())
        return wxString();
    // Three identifiers "A", "B" and "C" give "A (+2)", one identifier just "A".
    const wxString first = wxString::FromUTF8(identifiers.front());
    return identifiers.size() == 1 ? first : wxString::Format("%s (+%zu)", first, identifiers.size() - 1);
}

std::uint32_t CapaModel::PaletteIndex(const std::string& category)
{
    // The summary's capa matrix colours its categories with the same hash.
    return static_cast<std::uint32_t>(CategoryHash(category));
}

wxString CapaModel::GetColumnType(unsigned int column) const
{
    // Must name the type GetCell stores: a bool for the hit column, text for the others, the match
    // count included.
    return column == COLUMN_HIT ? "bool" : "string";
}

void CapaModel::GetCell(const zefra::capa::RuleEvaluation& rule, unsigned column, wxVariant& value) const
{
    const zefra::capa::RuleDefinition& def = *rule.rule;
    switch (column) {
    case COLUMN_NAMESPACE: value = TopNamespace(def.nameSpace); break;
    case COLUMN_ATTACK: value = FirstOf(IdentifiersOf(def.attack)); break;
    case COLUMN_MBC: value = FirstOf(IdentifiersOf(def.mbc)); break;
    case COLUMN_NAME: value = wxString::FromUTF8(def.name); break;
    case COLUMN_HIT: value = !rule.matches.empty(); break;
    case COLUMN_MATCHES: value = wxString::Format("%zu", rule.matches.size()); break;
    // An unknown column leaves the variant as the caller passed it.
    default: break;
    }
}

bool CapaModel::GetCellAttr(const zefra::capa::RuleEvaluation& rule, unsigned column,
                            wxDataViewItemAttr& attr) const
{
    const zefra::capa::RuleDefinition& def = *rule.rule;
    // Points into the rule's definition instead of copying the name; null means that the cell
    // keeps its default colours. A column other than the two, or an empty reference list, leaves
    // it null.
    const std::string* category = nullptr;
    if (column == COLUMN_ATTACK && !def.attack.empty())
        category = &def.attack.front().tactic;
    else if (column == COLUMN_MBC && !def.mbc.empty())
        category = &def.mbc.front().objective;
    if (!category)
        return false;
    const Theme& theme = GetTheme();
    // One index for both colours, so that the text colour is the one paired with its background.
    const std::uint32_t entry = PaletteIndex(*category);
    attr.SetColour(theme.GetPaletteForeground(entry));
    attr.SetBackgroundColour(theme.GetPaletteBackground(entry));
    return true;
}

// ---------------------------------------------------------------------------
// The list

void CapaView::ShowInPreview(PreviewPane& pane, const zefra::capa::RuleEvaluation& rule)
{
    pane.PreviewCapaRule(m_analysis, m_results, rule);
}

std::shared_ptr<zefra::FindPattern> CapaView::CreateSearchPattern(const zefra::capa::RuleEvaluation& rule) const
{
    // Callers must expect null here: a rule without matches has nothing to search for.
    if (rule.matches.empty())
        return nullptr;
    return std::make_shared<zefra::CapaPattern>(rule.rule->name);
}

std::unique_ptr<wxMenu> CapaView::CreateRuleMenu(const zefra::capa::RuleEvaluation& rule)
{
    return m_panel->CreateCapaRuleMenu(*rule.rule);
}

void CapaView::RefreshFromAnalysis(bool preview)
{
    // Leaves the view as it is when the analysis holds no capa results; the second check covers an
    // annotation that comes back null.
    if (!m_analysis->HasAnnotation(zefra::CapaScan::tag))
        return;
    auto scan = m_analysis->GetAnnotation<zefra::CapaScan>();
    if (!scan)
        return;
    // Has to come before GetModel, so that the rows below belong to the new results. The local
    // handle is moved away and must not be used afterwards.
    TakeResults(std::move(scan));
    const std::vector<const zefra::capa::RuleEvaluation*>& rows = GetModel()->GetRows();
    const std::string current = m_currentRuleName.utf8_string();
    // Searches the rows shown, not all results: a current rule that the filter hides is not found,
    // and FollowScan then gets null. An empty current name picks nothing, even if a rule had an
    // empty name.
    auto picked = std::find_if(rows.begin(), rows.end(), [&current](const zefra::capa::RuleEvaluation* rule) {
        return !current.empty() && rule->rule->name == current;
    });
    m_status->SetLabel(CountsText());
    // The new counts can be wider or narrower than the old ones, so the strip is laid out again.
    m_toolStrip->Layout();
    // The editor stays on a file whose rules the scan left out.
    const zefra::capa::RuleEvaluation* rule = FollowScan(picked == rows.end() ? nullptr : *picked, ShowLoadErrors());
    // FollowScan may give null, for instance when there is no rule to follow.
    if (rule && preview)
        PreviewRule(*rule);
}

void CapaView::OnAnnotationFinished(AnnotationEvent& event)
{
    // Skipped before the tag test, so that other handlers still see the event whichever annotation
    // it is about.
    event.Skip();
    if (event.GetTag() != zefra::CapaScan::tag)
        return;
    wxWindowUpdateLocker freeze(this);
    // The first scan can finish while only the start button stands. RefreshFromAnalysis uses the
    // status label, the tool strip and the model, so the layout must come first.
    BuildControls();
    RefreshFromAnalysis(true);
}

void CapaView::OnAnalysisFinished(AnalysisEvent& event)
{
    event.Skip();
    // The main window sums the run up in the status line after this
    // handler: a rule file of the editor that the scan could not read is
    // said again after that, so that it stays in view.
    if (m_results)
        CallAfter([this] { ShowLoadErrors(); });
    // A rule file saved while the analysis was running had its scan put off; the end of the run is
    // the moment to start it.
    StartWaitingRescan();
}

void CapaView::OnFilterChanged(wxCommandEvent& event)
{
    // The list stands before the first scan once a rule file was opened or
    // written: "Only matching" is kept for the scan to come.
    if (!m_results)
        RememberOnlyMatching();
    RuleListView::OnFilterChanged(event);
}

void CapaView::SetFilter(const wxString& text)
{
    if (!m_filter)
        return;
    // ChangeValue sends no event, so the handler is called directly below with a made-up one. With
    // SetValue the list would be rebuilt twice.
    m_filter->ChangeValue(text);
    wxCommandEvent changed(wxEVT_TEXT, ID_FILTER);
    OnFilterChanged(changed);
    // Clearing the filter leaves the focus, the editor and the preview alone.
    if (text.empty())
        return;
    m_filter->SetFocus();
    const CapaModel* model = GetModel();
    if (!model || model->GetRows().empty())
        return;
    // By the order of CompareRules this is a matching rule whenever the filter keeps one.
    const zefra::capa::RuleEvaluation& first = *model->GetRows().front();
    // False when the user keeps unsaved edits or the file cannot be loaded; the preview then does
    // not move on to a rule the editor refused.
    if (ShowRuleInEditor(first))
        PreviewRule(first);
}

// ---------------------------------------------------------------------------
// Commands

std::wstring CapaView::GetRowName(const wxDataViewItem& item) const
{
    // The item must stand for a rule row: the result of RuleOf is dereferenced without a check.
    return Wide(CapaModel::RuleOf(item)->rule->name);
}

bool CapaView::Export()
{
    return AskAndExport("Save capa hits as", "capa.csv");
}

bool CapaView::ExportTo(const wxString& path)
{
    // The heading and the fields below must stay in step, ten each: name, matching, three ATT&CK,
    // three MBC, namespace and match count.
    return WriteRulesCsv(path, "Name,Matching,Att&ck1,Att&ck2,Att&ck3,MBC1,MBC2,MBC3,Namespace,Matches\n", m_results,
                         &CapaModel::Keeps, [](const auto& rule) {
        const zefra::capa::RuleDefinition& def = *rule.rule;
        std::vector<std::wstring> fields = {Wide(def.name), rule.matches.empty() ? L"no" : L"yes"};
        // Always adds three fields, so that later columns keep their place: one entry gives its
        // text and two empty fields, and a fourth entry is left out.
        const auto firstThree = [&fields](const auto& entries) {
            for (std::size_t i = 0; i < 3; ++i)
                fields.push_back(i < entries.size() ? Wide(entries[i].text) : std::wstring());
        };
        firstThree(def.attack);
        firstThree(def.mbc);
        fields.push_back(Wide(def.nameSpace));
        fields.push_back(std::to_wstring(rule.matches.size()));
        return CsvLine(fields);
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built during static initialisation, which enters the view without any call from elsewhere in
// this code.
const ViewRegistration kRegistration({
    .id = VIEW_CAPA,
    .name = "Capa scanner",
    .icon = "wxART_VIEW_CAPA",
    .functionKey = 7,
    .pair = VIEW_LAST_SIGNATURE,
    .secondOfPair = true,
    .helpPage = "/ui/views/capa.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        // The parent window owns the view, as wxWidgets does for child windows, so the raw pointer
        // needs no delete by the caller.
        return new CapaView(workspace, parent);
    },
});

} // namespace
