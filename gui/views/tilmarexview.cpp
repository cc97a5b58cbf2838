/*
 * Shows an analysis' Tilmarex hits in three lists (functions, strings, all), with a text pane for
 * the families and the hit in view. Everything displayed flows through Refill: it filters the
 * annotation's hits by search text and level switches, builds one row source per list, reapplies
 * each list's sort and resets the pane. Refill runs at construction, after a search or level
 * switch change, and when a new Tilmarex annotation finishes. Rows hold bare pointers into the
 * annotation, so each row source also shares its ownership. Commands such as copy and decode act
 * on the list last used, m_current, while the CSV export filters the annotation afresh.
 */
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
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/srchctrl.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <unordered_set>

namespace {

// Each key names the stored state of one checkbox: the constructor reads it and OnSwitch writes it
// back, so both must use the same key.
constexpr const char* kShowCleanKey = "GUI/Tilmarex/ShowClean";
constexpr const char* kShowUnknownKey = "GUI/Tilmarex/ShowUnknown";
constexpr const char* kShowLibraryKey = "GUI/Tilmarex/ShowLibrary";
constexpr const char* kFuzzyKey = "GUI/Tilmarex/FuzzyMatching";

// The list of every hit shows the identification in its fourth column,
// which Copy takes from it.
constexpr unsigned kAllHitsCopiedColumn = 3;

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
    // Takes the function and string annotations once and holds them, so that a lookup per hit
    // needs no further request to the analysis.
    explicit HitNames(zefra::Analysis& analysis)
        : m_functions(analysis.GetOrCreate<zefra::Functions>())
        , m_strings(analysis.GetOrCreate<zefra::Strings>())
    {
    }

    // Looks up by the item's start, not the hit's own. A function is found from an address
    // anywhere inside it, a string only from its exact index key. Hits of other kinds, and items
    // not found, give an empty text.
    std::wstring NameOf(const zefra::TilmarexMatch& hit) const
    {
        if (hit.GetKind() == zefra::TilmarexKind::Function) {
            if (const zefra::Function* function = m_functions->FindContaining(hit.GetItemStart()))
                return function->GetName();
        } else if (hit.GetKind() == zefra::TilmarexKind::String) {
            const auto& index = m_strings->GetIndex();
            const auto it = index.find(hit.GetItemStart());
            // The index hands out elements through a more general type, so the cast skips an
            // element that is not a String.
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
class HitList : public VirtualList
{
public:
    using VirtualList::VirtualList;

    // Calls are dropped until AllowFocus, which the constructor makes only after every page has
    // been added.
    void SetFocus() override
    {
        if (m_focusable)
            VirtualList::SetFocus();
    }
    void AllowFocus() { m_focusable = true; }

private:
    bool m_focusable = false;
};

} // namespace

// The rows of one list: the hits that passed the filter (kept alive by the
// held annotation), whose cells are written when the list shows them.
// Sorting keeps a permutation of the rows.
class TilmarexRows : public VirtualListSource
{
public:
    // What a column shows. Each list passes its own sequence of these, and a column number is an
    // index into that sequence, so it must match the order of the titles given to addList.
    enum class Field { LABEL, TYPE, ADDRESS, LEVEL, CONFIDENCE, IDENTIFICATION };

    // The row pointers must point into the elements of the hits passed with them, since holding
    // that annotation is what keeps them valid.
    TilmarexRows(std::shared_ptr<const zefra::Tilmarex> hits, std::shared_ptr<const zefra::MappingAnnotation> mapping,
                 std::vector<Field> columns, std::vector<const zefra::TilmarexMatch*> rows)
        : m_hits(std::move(hits))
        , m_mapping(std::move(mapping))
        , m_columns(std::move(columns))
        , m_rows(std::move(rows))
    {
    }

    std::size_t GetRowCount() const override { return m_rows.size(); }

    wxString GetCellText(std::size_t row, unsigned column) const override
    {
        const zefra::TilmarexMatch* hit = GetHit(row);
        return hit ? CellText(*hit, column) : wxString();
    }

    /// The hit of a row as shown; null out of range.
    const zefra::TilmarexMatch* GetHit(std::size_t row) const
    {
        // Callers pass row numbers straight from list events and selections, so the range is
        // checked here and a stale number gives null, not a read past the end.
        if (row >= m_rows.size())
            return nullptr;
        // Translates a shown row to a stored one. With m_order {2, 0, 1}, shown row 0 is
        // m_rows[2]; without an order the two numbers are equal.
        return m_rows[m_order.empty() ? row : m_order[row]];
    }

    /// Orders the rows by a column: addresses and confidences as numbers,
    /// the rest by their text whatever the case; equal rows in address order.
    void Sort(unsigned column, bool ascending)
    {
        // Each sort starts again from the identity order, not from the previous sort, because ties
        // are resolved by the order the stable sort starts with.
        m_order.resize(m_rows.size());
        for (std::size_t i = 0; i < m_order.size(); ++i)
            m_order[i] = i;
        // An unknown column leaves the identity order just set, so the rows appear as they were
        // filtered.
        if (column >= m_columns.size())
            return;
        const Field field = m_columns[column];
        // Computes one key per stored row before sorting, so that a text column formats each cell
        // once and not at every comparison. The keys stay in stored order; only m_order is
        // permuted.
        const auto order = [&](auto keyOf, auto less) {
            using Key = decltype(keyOf(*m_rows.front()));
            std::vector<Key> keys;
            keys.reserve(m_rows.size());
            for (const zefra::TilmarexMatch* hit : m_rows)
                keys.push_back(keyOf(*hit));
            std::stable_sort(m_order.begin(), m_order.end(), [&](std::size_t a, std::size_t b) {
                // Descending swaps the operands and does not reverse the result, which keeps ties
                // in stored order. Scores 0.5, 0.9, 0.5 sorted descending give the order 1, 0, 2.
                return ascending ? less(keys[a], keys[b]) : less(keys[b], keys[a]);
            });
        };
        if (m_rows.empty())
            return;
        switch (field) {
        case Field::ADDRESS:
            // Compares numbers because the shown hexadecimal text is not padded: as text, 0x1000
            // would come before 0x200.
            order([this](const zefra::TilmarexMatch& hit) { return VirtualAddress(hit); }, std::less<>());
            break;
        case Field::CONFIDENCE:
            // Uses the full score, so 0.1231 and 0.1234 are still ordered although both cells read
            // 0.123.
            order([](const zefra::TilmarexMatch& hit) { return hit.GetScore(); }, std::less<>());
            break;
        default: {
            // Levels also come through here, so they sort alphabetically by name and not by
            // severity.
            const auto textLess = [](const wxString& a, const wxString& b) { return a.CmpNoCase(b) < 0; };
            order([this, column](const zefra::TilmarexMatch& hit) { return CellText(hit, column); }, textLess);
            break;
        }
        }
    }

private:
    zefra::Address VirtualAddress(const zefra::TilmarexMatch& hit) const
    {
        // For display and sorting only. Navigation uses the hit's unconverted start, which is also
        // what this returns when there is no mapping.
        return m_mapping ? m_mapping->Ea2Va(hit.GetStart()) : hit.GetStart();
    }
    wxString CellText(const zefra::TilmarexMatch& hit, unsigned column) const
    {
        if (column >= m_columns.size())
            return wxString();
        switch (m_columns[column]) {
        case Field::LABEL: return wxString(hit.GetLabel());
        case Field::TYPE: return KindText(hit.GetKind());
        case Field::ADDRESS: return wxString::Format("0x%llx", static_cast<unsigned long long>(VirtualAddress(hit)));
        case Field::LEVEL: return LevelText(hit.GetLevel());
        case Field::CONFIDENCE: return Confidence(hit.GetScore());
        case Field::IDENTIFICATION: return wxString(hit.GetIdentification());
        }
        return wxString();
    }

    std::shared_ptr<const zefra::Tilmarex> m_hits;
    std::shared_ptr<const zefra::MappingAnnotation> m_mapping;
    std::vector<Field> m_columns;
    std::vector<const zefra::TilmarexMatch*> m_rows;
    std::vector<std::size_t> m_order; // shown row -> row; empty for address order
};

// Builds the controls, then colours and fills them, and binds to the hub last, because the hub's
// handlers use the lists and the text pane. The font is set first since the column widths below
// are measured with it.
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
    // Creates a checkbox with its stored state. The value is set before the handler is bound, so
    // restoring it neither writes the setting back nor refills lists that do not exist yet.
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
    // Wide enough for the longest 64-bit address, 0x and sixteen digits, plus some margin.
    const int addressWidth = GetTextExtent("0x0000000000000000").x + FromDIP(10);
    const int levelWidth = GetTextExtent("MALICIOUS").x + FromDIP(20);
    const int confidenceWidth = GetTextExtent("Confidence").x + FromDIP(20);
    const auto addList = [&](ListIndex index, int id, const wxString& page, const std::vector<wxString>& titles) {
        auto* list = new HitList(notebook, id);
        list->SetFont(m_hub->GetFont());
        for (unsigned column = 0; column < titles.size(); ++column) {
            VirtualListColumn header;
            header.title = titles[column];
            // The id equals the column's position, the same number that selects a Field in the row
            // source.
            header.id = column;
            header.width = FromDIP(250);
            if (header.title == "Address")
                header.width = addressWidth;
            else if (header.title == "Level")
                header.width = levelWidth;
            else if (header.title == "Confidence")
                header.width = confidenceWidth;
            else if (header.title == "Type")
                header.width = GetTextExtent("function").x + FromDIP(20);
            header.minWidth = FromDIP(30);
            list->AppendColumn(header);
        }
        list->Bind(EVT_VLIST_SELECTION_CHANGED, &TilmarexView::OnSelectionChanged, this);
        list->Bind(EVT_VLIST_ITEM_ACTIVATED, &TilmarexView::OnItemActivated, this);
        list->Bind(EVT_VLIST_COLUMN_SORTED, &TilmarexView::OnColumnSorted, this);
        // Focus events do not travel up to parent windows, so the handler sits on the list's body,
        // the window that receives the keyboard. ListOf therefore accepts a body as well as a
        // list.
        list->GetBody()->Bind(wxEVT_SET_FOCUS, &TilmarexView::OnListFocus, this);
        notebook->AddPage(list, page);
        m_lists[index] = list;
    };
    // The page number is used as an index into m_lists below, so the lists must be added in the
    // order of ListIndex. The titles must match the fields Refill passes; note that the last list
    // has its identification before its confidence.
    addList(LIST_FUNCTIONS, ID_FUNCTIONS, "Functions",
            {"Function name", "Address", "Level", "Confidence", "Identification"});
    addList(LIST_STRINGS, ID_STRINGS, "Strings", {"String", "Address", "Level", "Confidence", "Identification"});
    addList(LIST_ALL, ID_ALL_HITS, "All hits", {"Type", "Address", "Level", "Identification", "Confidence"});
    for (VirtualList* list : m_lists)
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
    // A negative position is measured from the right edge, so the text pane starts 320
    // device-independent pixels wide.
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

// One list of bindings serves both directions, so a handler added here is also removed with the
// same event and id. Results are taken for this view's analysis only, theme changes with any id.
// Does nothing without a hub.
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

// Returns the hits that pass the switches and the search, in the annotation's own order. The
// pointers are valid only while the caller holds the annotation passed in.
std::vector<const zefra::TilmarexMatch*> TilmarexView::FilteredHits(const zefra::Tilmarex& hits) const
{
    const bool showClean = m_showClean->GetValue();
    const bool showUnknown = m_showUnknown->GetValue();
    const bool showLibrary = m_showLibrary->GetValue();
    const zefra::NoCaseMatcher matcher(m_search->GetValue().ToStdWstring());
    // Made only when a label fails the search, so a view without search text never requests the
    // functions and strings through here.
    std::unique_ptr<HitNames> names;
    std::vector<const zefra::TilmarexMatch*> kept;
    for (const auto& [address, hit] : hits.GetElements()) {
        const zefra::SimilarityLevel level = hit.GetLevel();
        // Just these three levels can be hidden; a hit of another level passes whatever the
        // switches say.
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
        // The loop binds by reference, so this is the address of the annotation's own element.
        // Binding by value would leave a dangling pointer.
        kept.push_back(&hit);
    }
    return kept;
}

// Replaces the row sources of all lists from a single filter pass. Hits that are neither function
// nor string appear only in the list of every hit, which is why that list is moved away last,
// after the split.
void TilmarexView::Refill()
{
    using Field = TilmarexRows::Field;
    const std::shared_ptr<const zefra::Tilmarex> hits = m_analysis->GetOrCreate<zefra::Tilmarex>();
    const std::shared_ptr<const zefra::MappingAnnotation> mapping =
        m_analysis->GetOrCreate<zefra::MappingAnnotation>();
    std::vector<const zefra::TilmarexMatch*> all = FilteredHits(*hits);
    std::vector<const zefra::TilmarexMatch*> functions, strings;
    for (const zefra::TilmarexMatch* hit : all) {
        if (hit->GetKind() == zefra::TilmarexKind::Function)
            functions.push_back(hit);
        else if (hit->GetKind() == zefra::TilmarexKind::String)
            strings.push_back(hit);
    }
    const std::vector<Field> ofKind{Field::LABEL, Field::ADDRESS, Field::LEVEL, Field::CONFIDENCE,
                                    Field::IDENTIFICATION};
    m_rows[LIST_FUNCTIONS] = std::make_shared<TilmarexRows>(hits, mapping, ofKind, std::move(functions));
    m_rows[LIST_STRINGS] = std::make_shared<TilmarexRows>(hits, mapping, ofKind, std::move(strings));
    m_rows[LIST_ALL] = std::make_shared<TilmarexRows>(
        hits, mapping,
        std::vector<Field>{Field::TYPE, Field::ADDRESS, Field::LEVEL, Field::IDENTIFICATION, Field::CONFIDENCE},
        std::move(all));
    for (int index = 0; index < LIST_COUNT; ++index) {
        // A column sorted before keeps its order over the new rows.
        VirtualList* list = m_lists[index];
        // Sorting comes before the source is handed over, so the list never receives rows in an
        // order that contradicts its sorted column.
        if (list->GetSortColumn() >= 0)
            m_rows[index]->Sort(static_cast<unsigned>(list->GetSortColumn()), list->IsSortAscending());
        list->SetSource(m_rows[index]);
    }
    m_families.clear();
    if (!hits->GetFamilies().empty()) {
        m_families = "Families:\n";
        for (const auto& [name, score] : hits->GetFamilies())
            m_families += wxString::Format("  %s: %.1f\n", wxString(zefra::ConvertFromUtf8Lossy(name)),
                                           static_cast<double>(score));
    }
    // The pane falls back to the families alone, dropping the details of a hit that may no longer
    // be listed. ChangeValue sets the text without sending a text event.
    m_details->ChangeValue(m_families);
}

// Finds the row source with the same index as the list. Null matches no list once the constructor
// has filled m_lists, so callers may pass the result of ListOf unchecked.
TilmarexRows* TilmarexView::RowsOf(const VirtualList* list) const
{
    for (int index = 0; index < LIST_COUNT; ++index)
        if (m_lists[index] == list)
            return m_rows[index].get();
    return nullptr;
}

// Turns the selected row numbers into hits through the current order. The numbers mean something
// else after a sort, so call this before sorting.
std::vector<const zefra::TilmarexMatch*> TilmarexView::SelectedHits(const VirtualList* list) const
{
    std::vector<const zefra::TilmarexMatch*> selected;
    const TilmarexRows* rows = RowsOf(list);
    if (!rows)
        return selected;
    for (const std::size_t row : list->GetSelectedRows())
        if (const zefra::TilmarexMatch* hit = rows->GetHit(row))
            selected.push_back(hit);
    return selected;
}

VirtualList* TilmarexView::ListOf(const wxObject* object) const
{
    for (VirtualList* list : m_lists)
        if (object == list || (list && object == list->GetBody()))
            return list;
    return nullptr;
}

unsigned TilmarexView::CopiedColumn(const VirtualList* list) const
{
    return list == m_lists[LIST_ALL] ? kAllHitsCopiedColumn : 0;
}

// Writes the families and, below them, the hit of the given row. A negative row, or a list without
// rows, leaves the families alone.
void TilmarexView::ShowDetails(const VirtualList* list, long row)
{
    wxString text = m_families;
    const TilmarexRows* rows = RowsOf(list);
    if (const zefra::TilmarexMatch* hit = rows && row >= 0 ? rows->GetHit(static_cast<std::size_t>(row)) : nullptr) {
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

void TilmarexView::OnSelectionChanged(VirtualListEvent& event)
{
    VirtualList* list = ListOf(event.GetEventObject());
    if (!list)
        return;
    m_current = list;
    long row = event.GetRow();
    // The event's row may be one that was just deselected. With rows 2 and 5 selected, deselecting
    // 5 shows the details of row 2; with nothing left selected the row becomes -1.
    if (row < 0 || !list->IsSelected(static_cast<std::size_t>(row))) {
        const std::vector<std::size_t> selected = list->GetSelectedRows();
        row = selected.empty() ? -1 : static_cast<long>(selected.front());
    }
    ShowDetails(list, row);
}

void TilmarexView::OnListFocus(wxFocusEvent& event)
{
    // The control needs the event for its own focus handling, so it must be passed on.
    event.Skip();
    if (VirtualList* list = ListOf(event.GetEventObject()))
        m_current = list;
}

void TilmarexView::OnItemActivated(VirtualListEvent& event)
{
    VirtualList* list = ListOf(event.GetEventObject());
    const TilmarexRows* rows = RowsOf(list);
    const zefra::TilmarexMatch* hit =
        rows && event.GetRow() >= 0 ? rows->GetHit(static_cast<std::size_t>(event.GetRow())) : nullptr;
    if (!hit)
        return;
    // Goes to the hit's own start, not to the converted address the list shows.
    m_panel->ViewAs(hit->GetStart(), VIEW_AUTOMATIC, true, true);
}

// Reorders the rows behind a list whose sort column has changed and restores the selection by hit,
// since row numbers change meaning. If the selected hit moves from row 4 to row 0, row 0 is
// selected afterwards.
void TilmarexView::OnColumnSorted(VirtualListEvent& event)
{
    VirtualList* list = ListOf(event.GetEventObject());
    TilmarexRows* rows = RowsOf(list);
    if (!rows || list->GetSortColumn() < 0) {
        event.Skip();
        return;
    }
    // The selected hits stay selected in the new order.
    const std::vector<const zefra::TilmarexMatch*> selected = SelectedHits(list);
    rows->Sort(static_cast<unsigned>(list->GetSortColumn()), list->IsSortAscending());
    list->RowsChanged();
    if (selected.empty())
        return;
    const std::unordered_set<const zefra::TilmarexMatch*> wanted(selected.begin(), selected.end());
    std::vector<std::size_t> keep;
    // Walks the rows in their new order and stops once every wanted hit is found, so the row
    // numbers collected are ascending.
    for (std::size_t row = 0; row < rows->GetRowCount() && keep.size() < wanted.size(); ++row)
        if (wanted.count(rows->GetHit(row)))
            keep.push_back(row);
    list->SetSelectedRows(keep);
}

void TilmarexView::OnAnnotationFinished(AnnotationEvent& event)
{
    // Lets other handlers of the same hub event run too, whatever the tag.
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
    // The filter row (labels and switches on the view itself) takes the
    // program's own colours.
    ApplyGuiColours(this, theme);
    for (VirtualList* list : m_lists)
        list->SetColours(theme.GetNormalBackground(), theme.GetNormalForeground(), theme.GetNormalBackgroundAlt(),
                         theme.GetSelectedBackground(), theme.GetSelectedForeground());
    m_details->SetBackgroundColour(theme.GetNormalBackground());
    m_details->SetForegroundColour(theme.GetNormalForeground());
    // Setting colours does not by itself repaint a window already on screen.
    m_details->Refresh();
}

// Selected text in the details pane wins if the pane has the keyboard; otherwise one cell per
// selected row of the current list is copied, one a line. With nothing selected the clipboard is
// left as it is, and the result is still true.
bool TilmarexView::Copy()
{
    wxString text;
    if (wxWindow::FindFocus() == m_details && !m_details->GetStringSelection().empty()) {
        text = m_details->GetStringSelection();
    } else if (const TilmarexRows* rows = RowsOf(m_current)) {
        const unsigned column = CopiedColumn(m_current);
        for (const std::size_t row : m_current->GetSelectedRows()) {
            if (!text.empty())
                text += "\n";
            text += rows->GetCellText(row, column);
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

// Hands the selected hits of the current list to the panel, one call per hit.
bool TilmarexView::Transform()
{
    if (!m_current)
        return true;
    for (const zefra::TilmarexMatch* hit : SelectedHits(m_current))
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

// Writes the hits of every kind that pass the current filter, in the annotation's order. Neither
// the selection nor a sorted column matters. Addresses are decimal here, so 0x401000 in the list
// becomes 4198400.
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
            // std::to_chars writes no terminator, so the last byte is held back for it. A finite
            // float always fits: sign, 39 digits, point and six decimals make 47 characters of the
            // 63 available.
            const auto end = std::to_chars(confidence, confidence + sizeof confidence - 1,
                                           static_cast<double>(hit->GetScore()), std::chars_format::fixed, 6);
            *end.ptr = '\0';
            // The identification is the one field escaped, as it is free text that may hold commas
            // or quotes. The order of the fields must follow the header line passed above.
            const std::string line = KindText(hit->GetKind()) + "," +
                                     std::to_string(mapping->Ea2Va(hit->GetStart())) + "," +
                                     std::to_string(hit->GetStart()) + "," + LevelText(hit->GetLevel()) + "," +
                                     confidence + "," +
                                     zefra::ConvertToUtf8(zefra::CsvEscape(hit->GetIdentification())) + "\n";
            // A failed write ends the export; the remaining hits are not tried.
            if (!csv.Write(line))
                return;
        }
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Constructed during static initialisation, so the view is registered without any code here
// calling for it.
const ViewRegistration kRegistration({
    .id = VIEW_TILMAREX,
    .name = "Tilmarex lookup",
    .icon = "wxART_VIEW_TILMAREX",
    .functionKey = 11,
    .helpPage = "/ui/views/tilmarex.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        // The new view is a child of the given window, which destroys it along with itself.
        return new TilmarexView(workspace, parent);
    },
    .menu = {12, "&Tilmarex lookup", "Tilmarex functions and strings hash lookup"},
    .frontTag = zefra::Tilmarex::tag,
    .frontStatus = [](const zefra::Annotation& result) {
        return CountHitsOf<zefra::TilmarexOnline>(result, "tilmarex hits");
    },
});

} // namespace
