#include "gui/views/tilmarexview.h"

#include "engine/code/cfg.h"
#include "engine/core/analysis.h"
#include "engine/core/mapping.h"
#include "engine/core/text.h"
#include "engine/data/components.h"
#include "engine/lookup/lookup.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/format.h"
#include "gui/toolkit/theme.h"
#include "gui/toolkit/treeview.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/itemattr.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
#include <wx/textctrl.h>

#include <charconv>
#include <string>

namespace {

constexpr const char* kShowCleanKey = "GUI/Tilmarex/ShowClean";
constexpr const char* kShowUnknownKey = "GUI/Tilmarex/ShowUnknown";
constexpr const char* kShowLibraryKey = "GUI/Tilmarex/ShowLibrary";
constexpr const char* kFuzzyKey = "GUI/Tilmarex/FuzzyMatching";

// The list of every hit shows the identification in its fourth column,
// which Copy takes from it.
constexpr int kAllHitsCopiedColumn = 3;

std::string KindText(zefra::TilmarexKind kind)
{
    return std::string(zefra::TilmarexKindText(kind));
}

std::string LevelText(zefra::SimilarityLevel level)
{
    return std::string(zefra::SimilarityLevelName(level));
}

wxString Confidence(float score)
{
    return wxString::Format("%.3f", static_cast<double>(score));
}

// The text the search looks at beside a hit's label: the name of the
// function holding a function hit, the text of the string at a string hit.
class HitNames
{
public:
    explicit HitNames(zefra::Analysis& analysis)
        : m_functions(analysis.GetOrCreate<zefra::Functions>())
        , m_strings(analysis.GetOrCreate<zefra::Strings>())
    {
    }

    std::wstring NameOf(const zefra::TilmarexMatch& hit) const
    {
        if (hit.GetKind() == zefra::TilmarexKind::Function) {
            if (const zefra::Function* function = m_functions->FindContaining(hit.GetItemStart()))
                return function->GetName();
        } else if (hit.GetKind() == zefra::TilmarexKind::String) {
            const auto& index = m_strings->GetIndex();
            const auto it = index.find(hit.GetItemStart());
            if (it != index.end())
                if (const auto* string = dynamic_cast<const zefra::String*>(it->second))
                    return string->GetText();
        }
        return std::wstring();
    }

private:
    std::shared_ptr<zefra::Functions> m_functions;
    std::shared_ptr<zefra::Strings> m_strings;
};

// A list of the notebook. The notebook gives the keyboard to the page it
// selects, also to the first page while the view is made; views are made
// while the user works in another one, whose keyboard must stay where it is.
class HitList : public wxDataViewListCtrl
{
public:
    using wxDataViewListCtrl::wxDataViewListCtrl;

    void SetFocus() override
    {
        if (m_focusable)
            wxDataViewListCtrl::SetFocus();
    }
    void AllowFocus() { m_focusable = true; }

private:
    bool m_focusable = false;
};

} // namespace

TilmarexView::TilmarexView(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_TILMAREX)
    , m_analysisId(m_analysis->GetId())
{
    SetFont(m_hub->GetFont());
    wxConfigBase* cache = m_hub->GetCache();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);

    auto* bar = new wxBoxSizer(wxHORIZONTAL);
    m_search = new wxSearchCtrl(this, ID_SEARCH);
    m_search->ShowCancelButton(true);
    bar->Add(m_search, 1, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
    const auto addSwitch = [&](int id, const wxString& label, const char* key, bool def) {
        auto* box = new wxCheckBox(this, id, label);
        box->SetValue(ReadBool(cache, key, def));
        bar->Add(box, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(4));
        box->Bind(wxEVT_CHECKBOX, &TilmarexView::OnSwitch, this);
        return box;
    };
    m_showClean = addSwitch(ID_SHOW_CLEAN, "Show clean", kShowCleanKey, true);
    m_showUnknown = addSwitch(ID_SHOW_UNKNOWN, "Show unknown", kShowUnknownKey, true);
    m_showLibrary = addSwitch(ID_SHOW_LIBRARY, "Show library", kShowLibraryKey, true);
    m_fuzzy = addSwitch(ID_FUZZY, "Fuzzy matching", kFuzzyKey, false);
    sizer->Add(bar, 0, wxEXPAND);

    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_LIVE_UPDATE);
    splitter->SetMinimumPaneSize(FromDIP(80));
    // The lists take what the window gains; the text pane keeps its width.
    splitter->SetSashGravity(1.0);
    auto* notebook = new wxNotebook(splitter, wxID_ANY);
    const int flags = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE;
    const int addressWidth = GetTextExtent("0x0000000000000000").x + FromDIP(10);
    const int levelWidth = GetTextExtent("MALICIOUS").x + FromDIP(20);
    const int confidenceWidth = GetTextExtent("Confidence").x + FromDIP(20);
    const auto addList = [&](ListIndex index, int id, const wxString& page, const std::vector<wxString>& titles) {
        auto* list = new HitList(notebook, id, wxDefaultPosition, wxDefaultSize,
                                 wxDV_MULTIPLE | wxDV_ROW_LINES | wxDV_VERT_RULES);
        list->SetFont(m_hub->GetFont());
        KeepMenuShortcuts(list);
        for (const wxString& title : titles) {
            int width = FromDIP(250);
            if (title == "Address")
                width = addressWidth;
            else if (title == "Level")
                width = levelWidth;
            else if (title == "Confidence")
                width = confidenceWidth;
            else if (title == "Type")
                width = GetTextExtent("function").x + FromDIP(20);
            list->AppendTextColumn(title, wxDATAVIEW_CELL_INERT, width, wxALIGN_LEFT, flags);
        }
        list->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &TilmarexView::OnSelectionChanged, this);
        list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &TilmarexView::OnItemActivated, this);
        list->Bind(wxEVT_SET_FOCUS, &TilmarexView::OnListFocus, this);
        if (wxWindow* main = list->GetMainWindow(); main && main != list)
            main->Bind(wxEVT_SET_FOCUS, &TilmarexView::OnListFocus, this);
        notebook->AddPage(list, page);
        m_lists[index] = list;
    };
    addList(LIST_FUNCTIONS, ID_FUNCTIONS, "Functions",
            {"Function name", "Address", "Level", "Confidence", "Identification"});
    addList(LIST_STRINGS, ID_STRINGS, "Strings", {"String", "Address", "Level", "Confidence", "Identification"});
    addList(LIST_ALL, ID_ALL_HITS, "All hits", {"Type", "Address", "Level", "Identification", "Confidence"});
    for (wxDataViewListCtrl* list : m_lists)
        static_cast<HitList*>(list)->AllowFocus();
    notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this, notebook](wxBookCtrlEvent& event) {
        event.Skip();
        // Turning to a list's page makes it the one the commands act on.
        if (event.GetSelection() >= 0 && event.GetSelection() < LIST_COUNT)
            m_current = m_lists[event.GetSelection()];
    });
    m_details = new wxTextCtrl(splitter, ID_DETAILS, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
    m_details->SetFont(m_hub->GetFont());
    splitter->SplitVertically(notebook, m_details, -FromDIP(320));
    sizer->Add(splitter, 1, wxEXPAND);

    m_search->Bind(wxEVT_TEXT, &TilmarexView::OnFilterChanged, this);
    m_search->Bind(wxEVT_SEARCH_CANCEL, [this](wxCommandEvent& event) {
        m_search->Clear();
        OnFilterChanged(event);
    });

    ApplyTheme();
    Refill();
    BindHub(true);
}

TilmarexView::~TilmarexView()
{
    BindHub(false);
}

void TilmarexView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &TilmarexView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &TilmarexView::OnThemeChanged, this, wxID_ANY);
}

bool TilmarexView::IsFuzzyMatching() const
{
    return m_fuzzy->GetValue();
}

std::vector<const zefra::TilmarexMatch*> TilmarexView::FilteredHits(const zefra::Tilmarex& hits) const
{
    const bool showClean = m_showClean->GetValue();
    const bool showUnknown = m_showUnknown->GetValue();
    const bool showLibrary = m_showLibrary->GetValue();
    const zefra::NoCaseMatcher matcher(m_search->GetValue().ToStdWstring());
    std::unique_ptr<HitNames> names;
    std::vector<const zefra::TilmarexMatch*> kept;
    for (const auto& [address, hit] : hits.GetElements()) {
        const zefra::SimilarityLevel level = hit.GetLevel();
        if ((level == zefra::SimilarityLevel::Clean && !showClean) ||
            (level == zefra::SimilarityLevel::Unknown && !showUnknown) ||
            (level == zefra::SimilarityLevel::Library && !showLibrary))
            continue;
        if (!matcher.IsEmpty() && !matcher.In(hit.GetLabel())) {
            if (!names)
                names = std::make_unique<HitNames>(*m_analysis);
            if (!matcher.In(names->NameOf(hit)))
                continue;
        }
        kept.push_back(&hit);
    }
    return kept;
}

void TilmarexView::Refill()
{
    const std::shared_ptr<const zefra::Tilmarex> hits = m_analysis->GetOrCreate<zefra::Tilmarex>();
    const auto mapping = m_analysis->GetOrCreate<zefra::MappingAnnotation>();
    for (wxDataViewListCtrl* list : m_lists)
        list->DeleteAllItems();
    for (const zefra::TilmarexMatch* hit : FilteredHits(*hits)) {
        const wxString address =
            wxString::Format("0x%llx", static_cast<unsigned long long>(mapping->Ea2Va(hit->GetStart())));
        const wxString level = LevelText(hit->GetLevel());
        const wxString confidence = Confidence(hit->GetScore());
        const wxString identification(hit->GetIdentification());
        const wxUIntPtr data = static_cast<wxUIntPtr>(hit->GetStart());
        const auto append = [data](wxDataViewListCtrl* list, std::initializer_list<wxString> cells) {
            wxVector<wxVariant> values;
            for (const wxString& cell : cells)
                values.push_back(wxVariant(cell));
            list->AppendItem(values, data);
        };
        if (hit->GetKind() == zefra::TilmarexKind::Function)
            append(m_lists[LIST_FUNCTIONS], {wxString(hit->GetLabel()), address, level, confidence, identification});
        else if (hit->GetKind() == zefra::TilmarexKind::String)
            append(m_lists[LIST_STRINGS], {wxString(hit->GetLabel()), address, level, confidence, identification});
        append(m_lists[LIST_ALL], {KindText(hit->GetKind()), address, level, identification, confidence});
    }
    m_families.clear();
    if (!hits->GetFamilies().empty()) {
        m_families = "Families:\n";
        for (const auto& [name, score] : hits->GetFamilies())
            m_families += wxString::Format("  %s: %.1f\n", wxString(zefra::ConvertFromUtf8Lossy(name)),
                                           static_cast<double>(score));
    }
    m_details->ChangeValue(m_families);
}

std::uint64_t TilmarexView::AddressOf(const wxDataViewListCtrl* list, const wxDataViewItem& item)
{
    return static_cast<std::uint64_t>(list->GetItemData(item));
}

wxDataViewListCtrl* TilmarexView::ListOf(const wxObject* object) const
{
    for (wxDataViewListCtrl* list : m_lists)
        if (object == list || (list && object == list->GetMainWindow()))
            return list;
    return nullptr;
}

int TilmarexView::CopiedColumn(const wxDataViewListCtrl* list) const
{
    return list == m_lists[LIST_ALL] ? kAllHitsCopiedColumn : 0;
}

void TilmarexView::ShowDetails(const wxDataViewListCtrl* list, const wxDataViewItem& item)
{
    wxString text = m_families;
    const auto hits = m_analysis->GetOrCreate<zefra::Tilmarex>();
    if (const zefra::TilmarexMatch* hit = item.IsOk() ? hits->FindAt(AddressOf(list, item)) : nullptr) {
        const auto mapping = m_analysis->GetOrCreate<zefra::MappingAnnotation>();
        if (!text.empty())
            text += "\n";
        text += wxString::Format("Type: %s\nAddress: 0x%llx\nLevel: %s\nConfidence: %s\nLabel: %s\n"
                                 "Identification: %s\n",
                                 wxString(KindText(hit->GetKind())),
                                 static_cast<unsigned long long>(mapping->Ea2Va(hit->GetStart())),
                                 wxString(LevelText(hit->GetLevel())), Confidence(hit->GetScore()), wxString(hit->GetLabel()),
                                 wxString(hit->GetIdentification()));
    }
    m_details->ChangeValue(text);
}

void TilmarexView::OnFilterChanged(wxCommandEvent&)
{
    Refill();
}

void TilmarexView::OnSwitch(wxCommandEvent& event)
{
    wxConfigBase* cache = m_hub->GetCache();
    switch (event.GetId()) {
    case ID_SHOW_CLEAN: cache->Write(kShowCleanKey, m_showClean->GetValue()); break;
    case ID_SHOW_UNKNOWN: cache->Write(kShowUnknownKey, m_showUnknown->GetValue()); break;
    case ID_SHOW_LIBRARY: cache->Write(kShowLibraryKey, m_showLibrary->GetValue()); break;
    case ID_FUZZY: cache->Write(kFuzzyKey, m_fuzzy->GetValue()); return; // the next lookup's, not the lists'
    default: return;
    }
    Refill();
}

void TilmarexView::OnSelectionChanged(wxDataViewEvent& event)
{
    wxDataViewListCtrl* list = ListOf(event.GetEventObject());
    if (!list)
        return;
    m_current = list;
    ShowDetails(list, event.GetItem().IsOk() ? event.GetItem() : list->GetSelection());
}

void TilmarexView::OnListFocus(wxFocusEvent& event)
{
    event.Skip();
    if (wxDataViewListCtrl* list = ListOf(event.GetEventObject()))
        m_current = list;
}

void TilmarexView::OnItemActivated(wxDataViewEvent& event)
{
    wxDataViewListCtrl* list = ListOf(event.GetEventObject());
    if (!list || !event.GetItem().IsOk())
        return;
    m_panel->ViewAs(AddressOf(list, event.GetItem()), VIEW_AUTOMATIC, true, true);
}

void TilmarexView::OnAnnotationFinished(AnnotationEvent& event)
{
    event.Skip();
    if (event.GetTag() == zefra::Tilmarex::tag)
        Refill();
}

void TilmarexView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}

void TilmarexView::ApplyTheme()
{
    const Theme& theme = m_hub->GetTheme();
    // The filter row (labels and switches on the view itself) and the
    // lists' headers take the program's own colours.
    ApplyGuiColours(this, theme);
    const wxItemAttr header(theme.gui.foreground, theme.gui.background, m_hub->GetFont());
    for (wxDataViewListCtrl* list : m_lists) {
        list->SetBackgroundColour(theme.GetNormalBackground());
        list->SetForegroundColour(theme.GetNormalForeground());
        list->SetAlternateRowColour(theme.GetNormalBackgroundAlt());
        list->SetHeaderAttr(header);
        list->Refresh();
    }
    m_details->SetBackgroundColour(theme.GetNormalBackground());
    m_details->SetForegroundColour(theme.GetNormalForeground());
    m_details->Refresh();
}

bool TilmarexView::Copy()
{
    wxString text;
    if (wxWindow::FindFocus() == m_details && !m_details->GetStringSelection().empty()) {
        text = m_details->GetStringSelection();
    } else if (m_current) {
        wxDataViewItemArray selection;
        m_current->GetSelections(selection);
        const int column = CopiedColumn(m_current);
        for (const wxDataViewItem& item : selection) {
            const int row = m_current->ItemToRow(item);
            if (row == wxNOT_FOUND)
                continue;
            if (!text.empty())
                text += "\n";
            text += m_current->GetTextValue(row, column);
        }
    }
    if (text.empty())
        return true;
    CopyTextToClipboard(text);
    wxLogStatus("%zu bytes copied", text.length());
    return true;
}

bool TilmarexView::Find()
{
    m_search->SetFocus();
    return true;
}

bool TilmarexView::Transform()
{
    if (!m_current)
        return true;
    const auto hits = m_analysis->GetOrCreate<zefra::Tilmarex>();
    wxDataViewItemArray selection;
    m_current->GetSelections(selection);
    for (const wxDataViewItem& item : selection)
        if (const zefra::TilmarexMatch* hit = hits->FindAt(AddressOf(m_current, item)))
            m_panel->DecodeSelection(hit);
    return true;
}

bool TilmarexView::SelectAll()
{
    if (m_current)
        m_current->SelectAll();
    return true;
}

bool TilmarexView::Export()
{
    const wxString path = AskCsvPath(
        this, "Save tilmarex hits as", ReadText(m_hub->GetCache(), "LastCwd", m_panel->GetDefaultDirectory()),
        "tilmarex.csv");
    if (!path.empty())
        ExportTo(path);
    return true;
}

bool TilmarexView::ExportTo(const wxString& path)
{
    return WriteCsvExport(this, path, "Type,Address (VA),Address (EA),Level,Confidence,Identification\n",
                          [this](CsvWriter& csv) {
        const std::shared_ptr<const zefra::Tilmarex> hits = m_analysis->GetOrCreate<zefra::Tilmarex>();
        const auto mapping = m_analysis->GetOrCreate<zefra::MappingAnnotation>();
        for (const zefra::TilmarexMatch* hit : FilteredHits(*hits)) {
            // Six decimals with a point whatever the user's locale: a decimal
            // comma would split the field.
            char confidence[64];
            const auto end = std::to_chars(confidence, confidence + sizeof confidence - 1,
                                           static_cast<double>(hit->GetScore()), std::chars_format::fixed, 6);
            *end.ptr = '\0';
            const std::string line = KindText(hit->GetKind()) + "," +
                                     std::to_string(mapping->Ea2Va(hit->GetStart())) + "," +
                                     std::to_string(hit->GetStart()) + "," + LevelText(hit->GetLevel()) + "," +
                                     confidence + "," +
                                     zefra::ConvertToUtf8(zefra::CsvEscape(hit->GetIdentification())) + "\n";
            if (!csv.Write(line))
                return;
        }
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

const ViewRegistration kRegistration({
    .id = VIEW_TILMAREX,
    .name = "Tilmarex lookup",
    .icon = "wxART_VIEW_TILMAREX",
    .functionKey = 11,
    .helpPage = "/ui/views/tilmarex.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new TilmarexView(workspace, parent);
    },
    .menu = {12, "&Tilmarex lookup", "Tilmarex functions and strings hash lookup"},
    .frontTag = zefra::Tilmarex::tag,
    .frontStatus = [](const zefra::Annotation& result) {
        return CountHitsOf<zefra::TilmarexOnline>(result, "tilmarex hits");
    },
});

} // namespace
