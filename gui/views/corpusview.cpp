/*
 * Lists the results of a corpus search in a table and lets the user filter, open and export them.
 * A shared pointer to the finished annotation sits in m_corpus; Refill turns it into rows,
 * OnItemActivated leads from a row back to its hit, and ExportTo walks the same three lists with
 * the same path filter. Rows hold a kind and an index instead of a pointer, so they fit only the
 * m_corpus they were built from: a FetchCorpus must be followed by a Refill. The hub's events
 * bring new results and theme changes.
 */
#include "gui/views/corpusview.h"

#include "engine/core/analysis.h"
#include "engine/core/text.h"
#include "engine/lookup/lookup.h"
#include "gui/app/configstore.h"
#include "gui/app/events.h"
#include "gui/app/mainframe.h"
#include "gui/app/settingsread.h"
#include "gui/toolkit/safeopen.h"
#include "gui/toolkit/theme.h"
#include "gui/views/listexport.h"
#include "gui/views/viewhost.h"
#include "gui/views/viewfactory.h"

#include <wx/itemattr.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>
#include <wx/utils.h>

#include <string>
#include <vector>

namespace {

enum Column : unsigned { COLUMN_PATH, COLUMN_TYPE, COLUMN_CORPUS, COLUMN_HITS };

// Item data of a row: the hit's kind in the high half, its index in its
// list in the low half.
wxUIntPtr RowData(int kind, std::size_t index)
{
    // The inner cast keeps the index out of the kind's half. HIT_PROJECT is 1, so its hit 5
    // becomes 0x100000005. The shift needs a wxUIntPtr of 64 bits.
    return (static_cast<wxUIntPtr>(kind) << 32) | static_cast<std::uint32_t>(index);
}

} // namespace

CorpusView::CorpusView(ViewHost* workspace, wxWindow* parent)
    : View(workspace, parent, VIEW_CORPUS)
    , m_analysisId(m_analysis->GetId())
{
    // Set before the columns are made, because their widths are measured with GetTextExtent in
    // this font.
    SetFont(m_hub->GetFont());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    m_search = new wxSearchCtrl(this, ID_SEARCH);
    m_search->ShowCancelButton(true);
    m_search->SetDescriptiveText("Search paths");
    sizer->Add(m_search, 0, wxEXPAND | wxALL, FromDIP(4));
    m_list = new wxDataViewListCtrl(this, ID_LIST, wxDefaultPosition, wxDefaultSize,
                                    wxDV_MULTIPLE | wxDV_ROW_LINES | wxDV_VERT_RULES);
    m_list->SetFont(m_hub->GetFont());
    const int flags = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE;
    m_list->AppendTextColumn("Path", wxDATAVIEW_CELL_INERT, FromDIP(500), wxALIGN_LEFT, flags);
    // "Open project" is the longest of the texts TypeText returns, so the column fits them all.
    m_list->AppendTextColumn("Type", wxDATAVIEW_CELL_INERT, GetTextExtent("Open project").x + FromDIP(20),
                             wxALIGN_LEFT, flags);
    m_list->AppendTextColumn("Corpus", wxDATAVIEW_CELL_INERT, FromDIP(150), wxALIGN_LEFT, flags);
    m_list->AppendTextColumn("Number of hits", wxDATAVIEW_CELL_INERT,
                             GetTextExtent("Number of hits").x + FromDIP(20), wxALIGN_RIGHT, flags);
    sizer->Add(m_list, 1, wxEXPAND);

    m_search->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { Refill(); });
    m_search->Bind(wxEVT_SEARCH_CANCEL, [this](wxCommandEvent&) {
        m_search->Clear();
        Refill();
    });
    m_list->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &CorpusView::OnItemActivated, this);

    ApplyTheme();
    // A result that finished before the view was opened is picked up here; later ones come through
    // OnAnnotationFinished. The hub is bound last, when the controls its handlers use exist.
    FetchCorpus();
    Refill();
    BindHub(true);
}

CorpusView::~CorpusView()
{
    // Unbinding must name the same handler, object and id as the binding did, which is why both go
    // through BindHub and the id is kept in m_analysisId.
    BindHub(false);
    m_corpus.reset();
}

void CorpusView::BindHub(bool bind)
{
    wxEvtHandler* hub = GetHub();
    if (!hub)
        return;
    // Annotation events are taken for this view's analysis alone, whereas a theme change concerns
    // every view and is bound for any id.
    BindToHub(hub, bind, EVT_ANNOTATION_FINISHED, &CorpusView::OnAnnotationFinished, this, m_analysisId);
    BindToHub(hub, bind, EVT_THEME_CHANGED, &CorpusView::OnThemeChanged, this, wxID_ANY);
}

const char* CorpusView::TypeText(int kind)
{
    switch (kind) {
    case HIT_LOCAL: return "Local file";
    case HIT_PROJECT: return "Open project";
    default: return "External";
    }
}

void CorpusView::FetchCorpus()
{
    // m_corpus is replaced only by a result that is really there; otherwise the hits already shown
    // stay.
    if (m_analysis->HasAnnotation(zefra::CorpusMatches::tag))
        if (auto corpus = m_analysis->GetAnnotation<zefra::CorpusMatches>())
            m_corpus = std::move(corpus);
}

void CorpusView::Refill()
{
    // Emptied before the check for a corpus, so that without a result no rows are left over.
    m_list->DeleteAllItems();
    if (!m_corpus)
        return;
    const std::wstring search = m_search->GetValue().ToStdWstring();
    const zefra::NoCaseMatcher matcher(search);
    // The index given to a row is its place in the whole list, not among the matching rows. If
    // only the third local hit matches, the single row carries index 2, and filtering or sorting
    // does not disturb the way back to the hit.
    const auto add = [&](int kind, std::size_t index, const std::wstring& path, const std::wstring& corpus,
                         std::uint64_t hits) {
        if (!matcher.In(path))
            return;
        wxVector<wxVariant> values;
        values.push_back(wxVariant(wxString(path)));
        values.push_back(wxVariant(wxString(TypeText(kind))));
        values.push_back(wxVariant(wxString(corpus)));
        values.push_back(wxVariant(wxString::Format("%llu", static_cast<unsigned long long>(hits))));
        m_list->AppendItem(values, RowData(kind, index));
    };
    const auto& local = m_corpus->GetLocalHits();
    for (std::size_t i = 0; i < local.size(); ++i)
        add(HIT_LOCAL, i, local[i].path, local[i].corpus, local[i].hits);
    const auto& projects = m_corpus->GetProjectHits();
    for (std::size_t i = 0; i < projects.size(); ++i)
        add(HIT_PROJECT, i, projects[i].path, projects[i].corpus, projects[i].hits);
    const auto& external = m_corpus->GetExternalHits();
    // The hits column of an external row is a fixed 0.
    for (std::size_t i = 0; i < external.size(); ++i)
        add(HIT_EXTERNAL, i, external[i].path, external[i].corpus, 0);
}

void CorpusView::OnItemActivated(wxDataViewEvent& event)
{
    if (!m_corpus || !event.GetItem().IsOk())
        return;
    // Undoes RowData: the high half gives the kind, and the cast to 32 bits cuts it off to leave
    // the index.
    const wxUIntPtr data = m_list->GetItemData(event.GetItem());
    const int kind = static_cast<int>(data >> 32);
    const std::size_t index = static_cast<std::uint32_t>(data);
    if (kind == HIT_EXTERNAL) {
        const auto& external = m_corpus->GetExternalHits();
        // A service's answer is not trusted to name a program or a local
        // file: only a web address goes to the browser.
        if (index < external.size())
            OpenWebAddress(wxString(external[index].path));
        return;
    }
    // External hits have returned above, so whatever is not local is a project hit. Both lists
    // hold the same type, which lets one reference stand for either.
    const auto& hits = kind == HIT_LOCAL ? m_corpus->GetLocalHits() : m_corpus->GetProjectHits();
    if (index >= hits.size())
        return;
    if (MainFrame* window = m_hub->GetWindow())
        window->OpenFiles(wxString(hits[index].path), wxString(), true);
}

void CorpusView::OnAnnotationFinished(AnnotationEvent& event)
{
    // Skipped first, so that other handlers bound to the hub see the event even when this view
    // ignores its tag.
    event.Skip();
    if (event.GetTag() != zefra::CorpusMatches::tag)
        return;
    FetchCorpus();
    Refill();
}

void CorpusView::OnThemeChanged(wxCommandEvent& event)
{
    event.Skip();
    ApplyTheme();
}

void CorpusView::ApplyTheme()
{
    const Theme& theme = m_hub->GetTheme();
    m_list->SetBackgroundColour(theme.GetNormalBackground());
    m_list->SetForegroundColour(theme.GetNormalForeground());
    m_list->SetAlternateRowColour(theme.GetNormalBackgroundAlt());
    m_list->SetHeaderAttr(wxItemAttr(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUTEXT),
                                     wxSystemSettings::GetColour(wxSYS_COLOUR_MENU), m_hub->GetFont()));
    m_list->Refresh();
}

bool CorpusView::Export()
{
    const wxString path = AskCsvPath(
        this, "Save corpus hits as", ReadText(m_hub->GetCache(), "LastCwd", m_panel->GetDefaultDirectory()),
        "corpus.csv");
    // An empty path means that no file was chosen; the command still returns true.
    if (!path.empty())
        ExportTo(path);
    return true;
}

bool CorpusView::ExportTo(const wxString& path)
{
    // Rows go out in the order of the lists (local, project, external), whatever sorting the table
    // shows. Without a corpus the callback writes no rows.
    return WriteCsvExport(this, path, "Path,Type,Corpus,Number of hits\n", [this](CsvWriter& csv) {
        if (!m_corpus)
            return;
        const zefra::NoCaseMatcher matcher(m_search->GetValue().ToStdWstring());
        const auto write = [&](int kind, const std::wstring& path, const std::wstring& corpus, std::uint64_t hits) {
            // A row that is filtered out reports success so that its loop goes on; false comes
            // from a failed write and ends the export at once.
            if (!matcher.In(path))
                return true;
            return csv.Write(CsvLine({path, zefra::ConvertFromUtf8Lossy(TypeText(kind)), corpus, std::to_wstring(hits)}));
        };
        for (const zefra::CorpusHit& hit : m_corpus->GetLocalHits())
            if (!write(HIT_LOCAL, hit.path, hit.corpus, hit.hits))
                return;
        for (const zefra::CorpusHit& hit : m_corpus->GetProjectHits())
            if (!write(HIT_PROJECT, hit.path, hit.corpus, hit.hits))
                return;
        for (const zefra::CorpusExternalHit& hit : m_corpus->GetExternalHits())
            if (!write(HIT_EXTERNAL, hit.path, hit.corpus, 0))
                return;
    });
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Built during static initialisation, before the program's main code runs, so the callbacks
// capture nothing and get what they need as arguments.
const ViewRegistration kRegistration({
    .id = VIEW_CORPUS,
    .name = "Corpus search",
    .icon = "wxART_VIEW_CORPUS",
    .functionKey = 9,
    .helpPage = "/ui/views/corpus.html",
    .create = [](ViewHost* workspace, wxWindow* parent, bool) -> View* {
        return new CorpusView(workspace, parent);
    },
    .menu = {10, "&Corpus search", "Corpus search results"},
    .frontTag = zefra::CorpusMatches::tag,
    .frontStatus = [](const zefra::Annotation& result) {
        return CountHitsOf<zefra::CorpusMatches>(result, "corpus hits");
    },
});

} // namespace
